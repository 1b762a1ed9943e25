// The registration steps of the module body, one per group, in the module's fixed order.
// Each adds its functions and classes to the module and returns 0, or -1 with an exception set.
#pragma once

#include <Python.h>

namespace tervalo {
namespace physics { int register_group(PyObject* module); }
namespace anchor { int register_group(PyObject* module); }
namespace batch { int register_group(PyObject* module); }
namespace sim_data {
int add_failure_event_class(PyObject* module);
int add_sim_frame_class(PyObject* module);
int add_sim_frame_data_class(PyObject* module);
int add_pendulum_result_class(PyObject* module);
}  // namespace sim_data
namespace world { int add_world_class(PyObject* module); }
namespace py_v3 { int register_group(PyObject* module); }
namespace nonlinear { int register_group(PyObject* module); }
namespace capstan { int register_group(PyObject* module); }
namespace two_body { int register_group(PyObject* module); }
}  // namespace tervalo

#include "python/groups.hpp"

namespace tervalo::sim_data {

int add_failure_event_class(PyObject*) { return 0; }
int add_sim_frame_class(PyObject*) { return 0; }
int add_sim_frame_data_class(PyObject*) { return 0; }
int add_pendulum_result_class(PyObject*) { return 0; }

}  // namespace tervalo::sim_data

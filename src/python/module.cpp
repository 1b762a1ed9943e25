// The extension module's entry: multi-phase initialisation with one execution slot, and the
// module body that runs every group's registration in the module's fixed order.
#include <Python.h>

#include "python/binding/frame.hpp"
#include "python/groups.hpp"

namespace tervalo {
namespace {

using Step = int (*)(PyObject*);

// The module body, named after the module: the twelve registration steps, in order, stopping
// at the first failure.
int _nativecore(PyObject* module) {
    static constexpr Step steps[] = {
        physics::register_group,
        anchor::register_group,
        batch::register_group,
        sim_data::add_failure_event_class,
        sim_data::add_sim_frame_class,
        sim_data::add_sim_frame_data_class,
        world::add_world_class,
        sim_data::add_pendulum_result_class,
        py_v3::register_group,
        nonlinear::register_group,
        capstan::register_group,
        two_body::register_group,
    };
    for (Step step : steps) {
        if (step(module) < 0) return -1;
    }
    return 0;
}

int exec_module(PyObject* module) {
    PyObject* result = py::guarded(nullptr, "tervalo._nativecore", [&]() -> PyObject* {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "expected a module object");
            return nullptr;
        }
        if (_nativecore(module) < 0) return nullptr;
        return Py_None;
    });
    return result ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_nativecore",
    "tervalo._nativecore\n"
    "\n"
    "Accelerated physics core of the tervalo library.\n"
    "Do not import this module directly \u2014 use the public Python API instead.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tervalo

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__nativecore() {
    return PyModuleDef_Init(&tervalo::module_def);
}

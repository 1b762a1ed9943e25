// The record classes of the world, added by the module body itself.
#include "python/groups.hpp"
#include "python/world_records.hpp"

namespace tervalo::sim_data {

namespace {
template <class T>
int add(PyObject* module) {
    return py::add_entries(module, {py::cls<T>()});
}
}  // namespace

int add_failure_event_class(PyObject* module) { return add<FailureEvent>(module); }
int add_sim_frame_class(PyObject* module) { return add<SimFrame>(module); }
int add_sim_frame_data_class(PyObject* module) { return add<SimFrameData>(module); }
int add_pendulum_result_class(PyObject* module) { return add<world::PendulumResult>(module); }

}  // namespace tervalo::sim_data

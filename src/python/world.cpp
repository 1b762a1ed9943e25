// The Python world class: one TervaloWorld and the registry of the bodies Python has been
// given, named by their position in it. Every conversion and registry check runs before the
// world is touched; a refusal inside the world is an internal fault.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <source_location>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "python/groups.hpp"
#include "python/world_records.hpp"
#include "world/owner.hpp"
#include "world/pendulum.hpp"
#include "world/world.hpp"

namespace tervalo::world {
namespace {

struct PyWorld {
    std::unique_ptr<TervaloWorld> world;
    HandleTable handles;  // the registry
};

using py::Point;
using EdgeContactArg = std::tuple<Point, double>;

// What add_rock_face and add_ledge return: never a registry position.
constexpr uint64_t NO_HANDLE = UINT64_MAX;

// A refusal inside the world is an internal fault, reported at the operation that met it.
template <class T>
T or_fault(Expected<T> result, std::source_location where = std::source_location::current()) {
    if (!result.ok()) throw py::Fault(result.error(), where);
    return std::move(result.value());
}

// The body at a registry position, or the ValueError "{what}{position}".
Expected<BodyHandle> registered(const PyWorld& self, uint64_t position, const char* what) {
    if (const auto body = self.handles.find(position)) return *body;
    return ModelError{what + std::to_string(position)};
}

// What a rope link costs the Python side beyond the world: its registry entry and its position
// as an int object in the returned list.
constexpr uint64_t BYTES_PER_REGISTERED_LINK =
    sizeof(BodyHandle) + sizeof(PyObject*) + py::SMALL_OBJECT_BYTES;

// A call refused by the world for its memory raises MemoryError saying what it asked for.
template <class Call>
auto memory_checked(const char* function, Call&& call) {
    try {
        return call();
    } catch (const MemoryRefused& r) {
        py::refuse_memory(function, r.count, r.counted, r.need_bytes, r.available_bytes);
    }
}

PyWorld make(double gravity) {
    return memory_checked("PyTervaloWorld", [&] {
        return PyWorld{std::make_unique<TervaloWorld>(gravity), {}};
    });
}

// The list of positions is made once the rope is granted and before its first link goes in:
// making it polls, and a handler that raises there must find no part of the rope added. It is
// made under the rope's claim, so a handler that claims memory meanwhile does not count what
// the list still needs as free. The positions are the registry's next ones, known before the
// links are: nothing else can register a body while add_rope holds the world.
PyObject* add_rope(PyWorld& self, const Point& start_pos, const Point& end_pos, double length_m,
                   double mass_per_meter, double link_length_m, double stiffness,
                   double damping) {
    const uint64_t first = self.handles.size();
    StopCheck stop = py::signal_check();
    py::Ref list;
    const auto make_room = [&](uint64_t count) {
        self.handles.reserve(count);
        list = py::Ref::steal(py::make_list_of(
            count, stop, [first](uint64_t i) { return py::to_python(first + i); }));
        if (!list) stop.stop_now();  // its error is set: the world must add nothing
    };
    memory::Claim owner_share;
    auto links = self.world->add_rope(start_pos, end_pos, length_m, mass_per_meter,
                                      link_length_m, stiffness, damping, stop,
                                      BYTES_PER_REGISTERED_LINK, make_room, &owner_share);
    if (stop.stopped()) throw py::ErrorAlreadySet{};
    for (const BodyHandle link : or_fault(std::move(links))) self.handles.push(link);
    return list.release();
}

uint64_t add_bolt(PyWorld& self, const Point& position, double mbs_kn,
                  const std::string& bolt_type) {
    return memory_checked("PyTervaloWorld.add_bolt", [&] {
        return self.handles.enrol(
            [&] { return self.world->add_bolt(position, bolt_type, mbs_kn); });
    });
}

uint64_t add_cam(PyWorld& self, const Point& position, double mbs_kn, double placement_quality,
                 const Point& pull_out_direction) {
    return memory_checked("PyTervaloWorld.add_cam", [&] {
        return self.handles.enrol([&] {
            return self.world->add_cam(position, pull_out_direction, mbs_kn, placement_quality);
        });
    });
}

Expected<uint64_t> add_climber(PyWorld& self, uint64_t rope_handle, double mass_kg) {
    const auto rope = registered(self, rope_handle, "invalid rope_handle ");
    if (!rope.ok()) return ModelError{rope.error()};
    return memory_checked("PyTervaloWorld.add_climber", [&] {
        return self.handles.enrol(
            [&] { return self.world->add_climber(rope.value(), mass_kg); });
    });
}

// A face stopped by a signal handler adds nothing and raises the handler's exception.
uint64_t add_face(const char* function, PyWorld& self, const std::vector<Point>& vertices,
                  double friction, std::source_location where) {
    StopCheck stop = py::signal_check();
    auto added = memory_checked(
        function, [&] { return self.world->add_rock_face(vertices, friction, stop); });
    if (stop.stopped()) throw py::ErrorAlreadySet{};
    or_fault(std::move(added), where);
    return NO_HANDLE;
}

uint64_t add_rock_face(PyWorld& self, const std::vector<Point>& vertices, double friction) {
    return add_face("PyTervaloWorld.add_rock_face", self, vertices, friction,
                    std::source_location::current());
}

// A ledge is a rock face, with its own name in a refusal and a fault report.
uint64_t add_ledge(PyWorld& self, const std::vector<Point>& vertices, double friction) {
    return add_face("PyTervaloWorld.add_ledge", self, vertices, friction,
                    std::source_location::current());
}

uint64_t add_belayer(PyWorld& self, const Point& position, double mass_kg,
                     const std::string& device, bool dynamic) {
    return memory_checked("PyTervaloWorld.add_belayer", [&] {
        return self.handles.enrol(
            [&] { return self.world->add_belayer(position, device, dynamic, mass_kg); });
    });
}

// rope_link_index counts the world's rope links, not the registry; the world ignores one
// past its links.
PyObject* clip_rope_to_gear(PyWorld& self, uint64_t rope_link_index, uint64_t gear_handle) {
    const auto gear = registered(self, gear_handle, "invalid gear_handle ");
    if (!gear.ok()) {
        py::raise_value_error(gear.error());
        return nullptr;
    }
    memory_checked("PyTervaloWorld.clip_rope_to_gear",
                   [&] { self.world->clip_rope_to_gear(rope_link_index, gear.value()); });
    Py_RETURN_NONE;
}

// A call stopped by a signal handler changes no link and raises the handler's exception.
void set_rope_edge_contacts(PyWorld& self, const std::vector<EdgeContactArg>& contacts) {
    std::vector<EdgeContact> edges;
    edges.reserve(contacts.size());
    for (const auto& [point, factor] : contacts) edges.push_back(EdgeContact{point, factor});
    StopCheck stop = py::signal_check();
    self.world->set_rope_edge_contacts(edges, stop);
    if (stop.stopped()) throw py::ErrorAlreadySet{};
}

void step(PyWorld& self, double dt) {
    memory_checked("PyTervaloWorld.step", [&] { self.world->step(dt); });
}

// A run stopped by a signal handler drops its frames and raises the handler's exception; the
// world keeps the steps it made.
sim_data::SimFrameData step_n(PyWorld& self, uint64_t n, double dt) {
    // Reading `frames` makes an object per frame holding a copy of the frame's lists.
    const uint64_t lists = self.world->frame_bytes() - sizeof(sim_data::SimFrame);
    const uint64_t read = sizeof(py::Object<sim_data::SimFrame>) + sizeof(PyObject*) + lists;
    StopCheck stop = py::signal_check();
    sim_data::SimFrameData run = memory_checked(
        "PyTervaloWorld.step_n", [&] { return self.world->step_n(n, dt, stop, read); });
    if (stop.stopped()) throw py::ErrorAlreadySet{};
    return run;
}

std::vector<Vec3> get_rope_positions(const PyWorld& self) {
    return self.world->get_rope_positions();
}

// Only gear has a force: any other registered body reads 0.0, an unclipped piece -0.0.
Expected<double> get_force_at_gear(const PyWorld& self, uint64_t handle) {
    const auto body = registered(self, handle, "invalid gear handle ");
    if (!body.ok()) return ModelError{body.error()};
    return gear_force_kn(*self.world, body.value());
}

double get_force_at_anchor(const PyWorld& self) { return self.world->anchor_force_kn(); }

Vec3 get_climber_velocity(const PyWorld& self) { return self.world->climber_velocity(); }

Vec3 get_climber_position(const PyWorld& self) { return self.world->climber_position(); }

std::vector<sim_data::FailureEvent> check_failures(const PyWorld& self) {
    return self.world->failures();
}

// The pendulum's rope is the world's, not the registry's. The result's object is made here,
// under the owner's share of the run's claim.
PyObject* pendulum_fall(PyWorld& self, const Point& climber_pos, const Point& last_piece_pos,
                        double lateral_offset_m) {
    StopCheck stop = py::signal_check();
    memory::Claim owner_share;
    auto result = memory_checked("PyTervaloWorld.simulate_pendulum_fall", [&] {
        return world::simulate_pendulum_fall(*self.world, climber_pos, last_piece_pos,
                                             lateral_offset_m, stop,
                                             sizeof(py::Object<PendulumResult>), &owner_share);
    });
    if (stop.stopped()) throw py::ErrorAlreadySet{};
    return py::to_python(or_fault(std::move(result)));
}

}  // namespace
}  // namespace tervalo::world

namespace tervalo::py {

template <>
struct PyClass<world::PyWorld> {
    using W = world::PyWorld;
    static constexpr const char* name = "tervalo._nativecore.PyTervaloWorld";
    static constexpr const char* doc = nullptr;
    static inline PyGetSetDef getset[] = {{}};

    static constexpr auto new_sig = signature("PyTervaloWorld", {"gravity"});
    static constexpr Constructor construct = constructor<new_sig, &world::make>();

    static constexpr const char* C = "PyTervaloWorld";
    static constexpr auto add_rope_sig = method_signature(
        C, "add_rope",
        {"start_pos", "end_pos", "length_m", "mass_per_meter", "link_length_m", "stiffness",
         "damping"});
    static constexpr auto add_bolt_sig =
        method_signature(C, "add_bolt", {"position", "mbs_kn", "bolt_type"});
    static constexpr auto add_cam_sig = method_signature(
        C, "add_cam", {"position", "mbs_kn", "placement_quality", "pull_out_direction"});
    static constexpr auto add_climber_sig =
        method_signature(C, "add_climber", {"rope_handle", "mass_kg"});
    static constexpr auto add_rock_face_sig =
        method_signature(C, "add_rock_face", {"vertices", "friction"});
    static constexpr auto add_ledge_sig = method_signature(C, "add_ledge", {"vertices", "friction"});
    static constexpr auto add_belayer_sig =
        method_signature(C, "add_belayer", {"position", "mass_kg", "device", "dynamic"});
    static constexpr auto clip_sig =
        method_signature(C, "clip_rope_to_gear", {"rope_link_index", "gear_handle"});
    static constexpr auto edges_sig = method_signature(C, "set_rope_edge_contacts", {"contacts"});
    static constexpr auto step_sig = method_signature(C, "step", {"dt"});
    static constexpr auto step_n_sig = method_signature(C, "step_n", {"n", "dt"});
    static constexpr auto rope_positions_sig = method_signature(C, "get_rope_positions", {});
    static constexpr auto gear_force_sig = method_signature(C, "get_force_at_gear", {"handle"});
    static constexpr auto anchor_force_sig = method_signature(C, "get_force_at_anchor", {});
    static constexpr auto climber_velocity_sig = method_signature(C, "get_climber_velocity", {});
    static constexpr auto climber_position_sig = method_signature(C, "get_climber_position", {});
    static constexpr auto failures_sig = method_signature(C, "check_failures", {});
    static constexpr auto pendulum_sig = method_signature(
        C, "simulate_pendulum_fall", {"climber_pos", "last_piece_pos", "lateral_offset_m"});

    static constexpr Access E = Access::Exclusive;
    static constexpr Access S = Access::Shared;
    static inline PyMethodDef methods[] = {
        method<add_rope_sig, &world::add_rope, E>(),
        method<add_bolt_sig, &world::add_bolt, E>(),
        method<add_cam_sig, &world::add_cam, E>(),
        method<add_climber_sig, &world::add_climber, E>(),
        method<add_rock_face_sig, &world::add_rock_face, E>(),
        method<add_ledge_sig, &world::add_ledge, E>(),
        method<add_belayer_sig, &world::add_belayer, E>(),
        method<clip_sig, &world::clip_rope_to_gear, E>(),
        method<edges_sig, &world::set_rope_edge_contacts, E>(),
        method<step_sig, &world::step, E>(),
        method<step_n_sig, &world::step_n, E>(),
        method<rope_positions_sig, &world::get_rope_positions, S>(),
        method<gear_force_sig, &world::get_force_at_gear, S>(),
        method<anchor_force_sig, &world::get_force_at_anchor, S>(),
        method<climber_velocity_sig, &world::get_climber_velocity, S>(),
        method<climber_position_sig, &world::get_climber_position, S>(),
        method<failures_sig, &world::check_failures, S>(),
        method<pendulum_sig, &world::pendulum_fall, E>(),
        {}};
};

}  // namespace tervalo::py

namespace tervalo::world {
namespace {

// Raised once, to learn that the hook below was added: an earlier hook may refuse it silently.
constexpr char HOOK_ADDED[] = "tervalo._nativecore.limits_watched";

// The interpreter's resource module reports every change it makes to the process's limits, so
// the world's additions need not ask the limits themselves on every call.
int on_audit_event(const char* event, PyObject*, void*) {
    if (std::strncmp(event, "resource.", 9) == 0) {
        if (std::strcmp(event + 9, "setrlimit") == 0 || std::strcmp(event + 9, "prlimit") == 0)
            memory::limits_changing();
    } else if (std::strcmp(event, HOOK_ADDED) == 0) {
        memory::limit_changes_reported();
    }
    return 0;
}

int watch_limits() {
    static std::atomic<bool> added{false};
    if (added.exchange(true)) return 0;
    if (PySys_AddAuditHook(&on_audit_event, nullptr) < 0) return -1;
    if (PySys_Audit(HOOK_ADDED, nullptr) == 0) return 0;
    // An earlier hook refused the event, so ours never heard it: the limits are asked as before.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace

int add_world_class(PyObject* module) {
    if (watch_limits() < 0) return -1;
    return py::add_entries(module, {py::cls<PyWorld>()});
}

}  // namespace tervalo::world

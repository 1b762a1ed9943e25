// The fall-simulation world: ropes of jointed capsule links, a climber, a belayer, gear and
// rock faces on a single-precision rigid-body engine, stepped with gear-failure detection.
//
// Units: m, kg, s, N inside; forces reported in kN. Every number entering the world is
// narrowed to float, every reading widened back to double. The world owns all engine state;
// callers name bodies by BodyHandle. Bodies only go when a stopped rope build takes its links
// back out, before any handle to them was given; their slots are taken again under a new
// generation, so a handle never names a body other than its own.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>
#include <vector>

#include "core/memory.hpp"
#include "core/result.hpp"
#include "core/stop.hpp"
#include "world/sim_data.hpp"
#include "world/step_load.hpp"

namespace tervalo::world {

class Engine;  // the engine under a world (engine.hpp)
class StepCount;  // what the last count of a step's pairs holds for (accounting.hpp)

using Vec3 = std::array<double, 3>;

// A body's slot in the world's registry and the generation of that slot when the body took it.
struct BodyHandle {
    uint32_t index = 0;
    uint32_t generation = 0;
    friend bool operator==(const BodyHandle&, const BodyHandle&) = default;
};

// One bolt or cam.
struct GearRecord {
    BodyHandle body;
    float strength_n = 0.0f;         // rated strength, N
    float placement_quality = 1.0f;  // factor on the strength; 1 for a bolt
    bool failed = false;             // set once by the failure check, never cleared

    // Failure threshold in N (float product, as the check compares it).
    float threshold_n() const { return placement_quality * strength_n; }
};

// A point where the rope runs over an edge, and a factor on the damping it adds there.
struct EdgeContact {
    Vec3 point;  // m
    double factor = 0.0;
};

// The triangles of a fan around vertex 0, three indices each: (0,1,2), (0,2,3), ...,
// (0,n-2,n-1), appended to `indices` (room for them taken first). Polls `stop` as it goes; a
// stopped fan is cut short.
void fan_triangles(std::size_t vertex_count, std::vector<int>& indices, StopCheck& stop);

// Room for `more` entries in a vector: the one growth rule of every list the world and its
// owners keep, the engine's own (capacity doubled, or more where that is not enough), so that
// many small additions stay linear and growth_bytes() bounds what a growth allocates. Taken
// before the engine holds what the entries will record, so a refused allocation leaves neither.
template <class T>
[[gnu::noinline]] void reserve_grown(std::vector<T>& v, std::size_t more) {
    if (more > v.max_size() - v.size()) throw std::length_error("more entries than a list holds");
    v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}
template <class T>
inline void reserve_more(std::vector<T>& v, std::size_t more) {
    if (more != 0 && more > v.capacity() - v.size()) reserve_grown(v, more);
}

// Links of a rope: ceil(length_m / link_length_m), saturated, and at least 2.
uint64_t rope_link_count(double length_m, double link_length_m);

// What the engine allocates as a world is made: its pools of 4,096 contact manifolds and as
// many collision algorithms, the broadphase and the solver (4.4 MB measured through its
// allocator), counted with a margin.
inline constexpr uint64_t ENGINE_BYTES = uint64_t{6} << 20;

// What a rock face holds at its peak while it is made, per triangle of its fan beyond its
// vertices (12 bytes each, in float): our copy of its indices and the engine's tree over them,
// whose arrays double as it is built. Measured through the engine's allocator: 61 to 78 bytes,
// the most for a count just past a power of two; counted with a margin.
inline constexpr uint64_t ROCK_FACE_TRIANGLE_BYTES = 96;

// The most triangles the engine's compressed tree can number in one mesh part (21 bits); a
// larger face is given to it as several parts over its one vertex array, each an entry the
// engine allocates (counted beside the triangles).
inline constexpr uint64_t ROCK_FACE_PART_TRIANGLES = uint64_t{1} << 21;

// Bytes one rope link holds in the world: its body, capsule and joint, and what the engine's
// broadphase, pair cache and solver keep for it once stepped (measured about 3.1 KB after
// building and 5.4 KB after stepping; counted with a margin).
inline constexpr uint64_t ROPE_LINK_BYTES = 6144;

// Thrown, with the world untouched, by a call whose memory the process cannot get: `count`
// things (`counted`: "steps", "contact pairs") needing `need_bytes`, of which `available_bytes`
// could be had. A std::bad_alloc for every caller that needs no more.
struct MemoryRefused : std::bad_alloc {
    uint64_t count = 0;
    const char* counted = "";
    uint64_t need_bytes = 0;
    uint64_t available_bytes = 0;

    MemoryRefused(uint64_t count, const char* counted, const memory::Refusal& refusal)
        : count(count),
          counted(counted),
          need_bytes(refusal.asked),
          available_bytes(refusal.available) {}
    const char* what() const noexcept override { return "the world's memory was refused"; }
};

// The world's one way to ask the memory budget: `bytes` more for `count` `counted`, a refusal
// thrown as MemoryRefused. The caller holds the claim while it makes that memory, so a call
// started meanwhile (a handler, another thread through the C interface) does not count it as
// free. What the engine makes is checked at every size: it cannot survive a refusal. A claim
// rests on a recent reading of the system only where the reading says it is far from every
// limit, and takes the resource limits as last read only where their changes are reported or
// `reading` says a recent reading of them will do (a new world, which is dropped again should
// the engine fall back on its spare).
memory::Claim claim(uint64_t bytes, uint64_t count, const char* counted,
                    memory::Small small = memory::Small::checked,
                    memory::Reading reading = memory::Reading::limits);

// What the allocator adds to each block it hands out (bytes).
inline constexpr uint64_t HEAP_BLOCK_BYTES = 16;

// What the engine holds for contacts: broadphase pairs and contact manifolds.
struct ContactLoad {
    uint64_t pairs = 0;
    uint64_t manifolds = 0;
};

class TervaloWorld {
public:
    // A new empty world whose gravity is (0, -g, 0), g narrowed to float first. Throws
    // MemoryRefused when the engine's own memory cannot be had.
    explicit TervaloWorld(double gravity);
    ~TervaloWorld();
    TervaloWorld(const TervaloWorld&) = delete;
    TervaloWorld& operator=(const TervaloWorld&) = delete;

    // Ropes, climber, clipping.
    // Refused, with nothing added, when the link count cannot be allocated or its links, and
    // the broadphase pairs of those that overlap, do not fit in the memory the process can get.
    Expected<std::vector<BodyHandle>> add_rope(const Vec3& start_pos, const Vec3& end_pos,
                                               double length_m, double mass_per_meter,
                                               double link_length_m, double stiffness,
                                               double damping);
    // The same, polling `stop` while the links are made; a stopped build adds nothing and
    // returns no links. The owner's own bytes per link (its handles) count in the budget, and
    // `make_room(count)`, once the rope is granted and before anything is added, takes the
    // owner's room for them: a std::bad_alloc it throws refuses the rope. It may poll `stop`
    // or stop it (making what the owner returns for the links takes long for a long rope),
    // and a rope stopped there adds nothing. Once granted, the owner's share of the claim
    // moves to `owner_claim` when given, so that it stays promised while the owner makes what
    // it counts.
    Expected<std::vector<BodyHandle>> add_rope(
        const Vec3& start_pos, const Vec3& end_pos, double length_m, double mass_per_meter,
        double link_length_m, double stiffness, double damping, StopCheck& stop,
        uint64_t owner_bytes_per_link, const std::function<void(uint64_t)>& make_room = {},
        memory::Claim* owner_claim = nullptr);
    BodyHandle add_climber(BodyHandle rope_body, double mass_kg);
    // An index past the rope links does nothing.
    void clip_rope_to_gear(uint64_t rope_link_index, BodyHandle gear_body);
    std::vector<Vec3> get_rope_positions() const;
    // Raises, once, the linear damping of every rope link within 0.3 m of an edge contact by
    // 3 x factor at the contact point, falling linearly to nothing at 0.3 m. Raises add up.
    void set_rope_edge_contacts(const std::vector<EdgeContact>& contacts);
    // The same, polling `stop` between contacts: a stopped call changes no link.
    void set_rope_edge_contacts(const std::vector<EdgeContact>& contacts, StopCheck& stop);

    // Belayer, gear, rock faces. The texts and the pull-out direction do not affect the world.
    // Each body, climber and clip above included, throws MemoryRefused with nothing added when
    // what the engine makes for it (the body, its joint, its place in the engine's arrays and
    // the broadphase pairs it makes as it goes in) does not fit.
    BodyHandle add_belayer(const Vec3& position, std::string_view device, bool dynamic,
                           double mass_kg);
    BodyHandle add_bolt(const Vec3& position, std::string_view bolt_type, double mbs_kn);
    BodyHandle add_cam(const Vec3& position, const Vec3& pull_out_direction, double mbs_kn,
                       double placement_quality);
    // Refused, with nothing added, for fewer than three vertices; throws MemoryRefused, with
    // nothing added, when the face and the engine's tree over it do not fit.
    Expected<std::monostate> add_rock_face(const std::vector<Vec3>& vertices, double friction);
    // The same, polling `stop` while the face is laid out, and once after the engine has built
    // its tree (which it cannot stop): a stopped call adds nothing.
    Expected<std::monostate> add_rock_face(const std::vector<Vec3>& vertices, double friction,
                                           StopCheck& stop);

    // One engine step of dt seconds, then the anchor force and the failure check. Throws
    // MemoryRefused, before the step, when what the engine would allocate for it does not fit:
    // a contact manifold for every pair of bodies whose boxes overlap and which may collide,
    // solver rows for their contact points, and the solver's room for each moving body and
    // joint where the scene has grown since the last step.
    void step(double dt);
    // n steps of dt, each recorded as a frame after it. Room for all frames is taken before
    // the first step: frames that do not fit in the memory the process can get throw
    // MemoryRefused (need_bytes memory::UNLIMITED for a count beyond counting), a count the
    // run's list cannot hold std::length_error, both with the world untouched. A
    // step refused for its contacts throws MemoryRefused and the world keeps the steps made.
    sim_data::SimFrameData step_n(uint64_t n, double dt);
    // The same, polling `stop` before each step: a stopped run returns no frames and the world
    // keeps the steps it made. The owner's own bytes per frame (what it makes of a frame)
    // count in the budget.
    sim_data::SimFrameData step_n(uint64_t n, double dt, StopCheck& stop,
                                  uint64_t owner_bytes_per_frame);
    // Bytes one recorded frame of this world holds: the record, its rope points and gear
    // forces (failure events, at most one per gear over a whole run, are not counted).
    uint64_t frame_bytes() const;
    // The engine's contacts now.
    ContactLoad contact_load() const;
    // Momentum of the rope links pinned to the body, over the step length, in N.
    // -0.0 when no rope link is jointed to it.
    float estimate_gear_force_n(BodyHandle gear_body) const;

    // Engine reads and changes the owners need; a body not found gives nullopt / no change.
    std::optional<Vec3> body_position(BodyHandle body) const;
    std::optional<Vec3> body_linear_velocity(BodyHandle body) const;
    void set_body_linear_velocity(BodyHandle body, float vx, float vy, float vz);  // wakes it
    // Linear damping coefficient, 1/s.
    std::optional<float> body_linear_damping(BodyHandle body) const;
    void set_body_linear_damping(BodyHandle body, float damping);

    const std::vector<BodyHandle>& rope_links() const { return rope_links_; }
    const std::vector<GearRecord>& gear() const { return gear_; }
    const std::vector<sim_data::FailureEvent>& failures() const { return failures_; }
    double elapsed_s() const { return elapsed_s_; }
    double anchor_force_kn() const { return anchor_force_kn_; }
    std::optional<BodyHandle> climber_body() const { return climber_body_; }
    // The climber's position and linear velocity; zeros without a climber or its body.
    Vec3 climber_position() const;
    Vec3 climber_velocity() const;
    std::array<float, 3> gravity() const { return gravity_; }
    float step_length_s() const { return dt_; }

private:
    friend Engine& engine_of(TervaloWorld& world);  // tests and benchmarks only

    struct RopeBuild;
    class Admission;  // an addition admitted whole or not at all (accounting.hpp)

    // A bolt or cam: a fixed body of `Shape` with `half` extents (m) and its gear record.
    template <class Shape>
    BodyHandle add_gear(const char* call, const char* counted, const Vec3& position,
                        const std::array<float, 3>& half, float volume, double mbs_kn,
                        float placement_quality);
    // Makes the links of a rope counted, claimed and given room by add_rope.
    std::vector<BodyHandle> build_rope(RopeBuild build, StopCheck& stop);
    // Refuses (MemoryRefused) a step of dt whose contacts and the solver's working arrays do
    // not fit; the claim returned is held while the step makes them.
    memory::Claim claim_step(float dt);
    void update_anchor_force(const std::array<float, 3>& velocity_before);
    void check_gear_failures();

    std::unique_ptr<Engine> engine_;
    float dt_ = 1.0f / 240.0f;  // length of the latest step, s
    std::array<float, 3> gravity_{};
    std::vector<BodyHandle> rope_links_;
    std::vector<GearRecord> gear_;
    std::vector<sim_data::FailureEvent> failures_;
    double elapsed_s_ = 0.0;
    double anchor_force_kn_ = 0.0;
    std::optional<BodyHandle> climber_body_;
    // What the engine's working arrays for a step were last granted room for, and whether the
    // first step's own (its broadphase walking stacks) was.
    StepLoad step_granted_;
    bool stepped_ = false;
    std::unique_ptr<StepCount> counted_;
};

}  // namespace tervalo::world

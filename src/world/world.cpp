// The world's operations over its engine: ropes, climber, belayer, gear and rock faces put in,
// steps with the anchor force and the failure check, recorded runs and the readings. What each
// change makes in the engine is counted and claimed in accounting, the engine itself kept in
// engine.
#include "world/world.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "core/common.hpp"
#include "core/memory.hpp"
#include "world/accounting.hpp"
#include "world/allocator.hpp"
#include "world/contact_estimate.hpp"
#include "world/engine.hpp"

namespace tervalo::world {
namespace {

// Rope link: capsule along y.
constexpr float LINK_RADIUS_M = 0.005f;
constexpr float LINK_FRICTION = 0.4f;
constexpr float LINK_RESTITUTION = 0.05f;
constexpr float LINK_LINEAR_DAMPING = 0.05f;   // 1/s
constexpr float LINK_ANGULAR_DAMPING = 0.5f;   // 1/s

constexpr float CLIMBER_HALF_HEIGHT_M = 0.4f;
constexpr float CLIMBER_RADIUS_M = 0.15f;
constexpr float CLIMBER_FRICTION = 0.3f;
constexpr float CLIMBER_HANG_M = 0.5f;  // below the rope body's origin

constexpr float BELAYER_HALF_HEIGHT_M = 0.4f;
constexpr float BELAYER_RADIUS_M = 0.2f;

constexpr float BOLT_HALF_HEIGHT_M = 0.01f;
constexpr float BOLT_RADIUS_M = 0.008f;
constexpr float CAM_HALF_EXTENTS_M[3] = {0.02f, 0.03f, 0.02f};

// Bullet has no density, so gear gets that of water, which makes a released bolt about 4 g and
// a cam about 96 g.
constexpr float DEFAULT_DENSITY_KG_M3 = 1000.0f;

// Rope over an edge: links within this distance of a contact get extra damping, up to
// this much (1/s) per unit of the contact's factor at the contact point itself.
constexpr float EDGE_REACH_M = 0.3f;
constexpr float EDGE_DAMPING_PER_FACTOR = 3.0f;

}  // namespace

namespace {

btVector3 narrow(const Vec3& v) {
    return btVector3(static_cast<float>(v[0]), static_cast<float>(v[1]),
                     static_cast<float>(v[2]));
}

Vec3 widen(const btVector3& v) { return {v.x(), v.y(), v.z()}; }

// 1 / inverse mass, and 0 for a body the engine treats as immovable.
float mass_of(const btRigidBody& rb) {
    const float inverse = rb.getInvMass();
    return inverse != 0.0f ? 1.0f / inverse : 0.0f;
}

ModelError rope_refused(uint64_t count) {
    return ModelError{"a rope of " + std::to_string(count) + " links cannot be allocated"};
}

}  // namespace

// A leaf of the engine's compressed tree keeps the part number above the triangle's bits, and
// the largest face it is given must stay within the parts it can number.
static_assert(ROCK_FACE_PART_TRIANGLES == uint64_t{1} << (31 - MAX_NUM_PARTS_IN_BITS));
static_assert((INT_MAX / 3 - 2) / ROCK_FACE_PART_TRIANGLES < uint64_t{1} << MAX_NUM_PARTS_IN_BITS);

void fan_triangles(std::size_t vertex_count, std::vector<int>& indices, StopCheck& stop) {
    if (vertex_count < 3) return;
    indices.reserve(indices.size() + 3 * (vertex_count - 2));
    for (std::size_t i = 1; i + 1 < vertex_count; ++i) {
        if (stop.stop_requested_after(1)) return;
        indices.push_back(0);
        indices.push_back(static_cast<int>(i));
        indices.push_back(static_cast<int>(i + 1));
    }
}

TervaloWorld::TervaloWorld(double gravity) : engine_(claimed_engine()) {
    const float g = static_cast<float>(gravity);
    gravity_ = {0.0f, -g, 0.0f};
    engine_->world.setGravity(btVector3(gravity_[0], gravity_[1], gravity_[2]));
}

TervaloWorld::~TervaloWorld() = default;

// For tests and benchmarks: the engine under a world.
Engine& engine_of(TervaloWorld& w) { return *w.engine_; }

uint64_t rope_link_count(double length_m, double link_length_m) {
    return std::max<uint64_t>(saturating_u64(std::ceil(length_m / link_length_m)), 2);
}

uint64_t TervaloWorld::frame_bytes() const {
    uint64_t bytes = sizeof(sim_data::SimFrame);
    if (!rope_links_.empty())
        bytes += memory::times(rope_links_.size(), sizeof(sim_data::Point)) + HEAP_BLOCK_BYTES;
    if (!gear_.empty()) bytes += memory::times(gear_.size(), sizeof(double)) + HEAP_BLOCK_BYTES;
    return bytes;
}


// A rope between its count and its last link: where the links go, what they are made of, and
// their handles with room for all.
struct TervaloWorld::RopeBuild {
    uint64_t count = 0;
    btVector3 start{0, 0, 0};
    btVector3 span{0, 0, 0};  // from the first link's centre to the last's
    float half_height = 0.0f;
    float link_mass = 0.0f;
    float stiffness = 0.0f;
    float damping = 0.0f;
    std::vector<BodyHandle> links;
};

Expected<std::vector<BodyHandle>> TervaloWorld::add_rope(const Vec3& start_pos,
                                                         const Vec3& end_pos, double length_m,
                                                         double mass_per_meter,
                                                         double link_length_m,
                                                         double stiffness, double damping) {
    StopCheck never;
    return add_rope(start_pos, end_pos, length_m, mass_per_meter, link_length_m, stiffness,
                    damping, never, 0);
}

Expected<std::vector<BodyHandle>> TervaloWorld::add_rope(
    const Vec3& start_pos, const Vec3& end_pos, double length_m, double mass_per_meter,
    double link_length_m, double stiffness, double damping, StopCheck& stop,
    uint64_t owner_bytes_per_link, const std::function<void(uint64_t)>& make_room,
    memory::Claim* owner_claim) {
    const allocator::CallScope scope("add_rope");
    Engine& e = *engine_;
    const uint64_t count = rope_link_count(length_m, link_length_m);
    // The engine indexes its arrays with int.
    if (count > static_cast<uint64_t>(INT_MAX) - e.bodies.size()) return rope_refused(count);

    RopeBuild build;
    build.count = count;
    build.start = narrow(start_pos);
    build.span = narrow(end_pos) - build.start;
    build.half_height = static_cast<float>(link_length_m) * 0.5f;
    build.link_mass = static_cast<float>(mass_per_meter * link_length_m);
    build.stiffness = static_cast<float>(stiffness);
    build.damping = static_cast<float>(damping);

    // Everything the rope needs is counted, claimed and reserved before the first body is
    // made, so a rope that cannot be held leaves the world untouched: its links, and the
    // broadphase pairs the engine makes as they go in for every other body a link's box
    // overlaps. The admission holds the claim until the last link is in, however the build
    // ends, and takes back out whatever went in of a rope that does not end whole.
    std::optional<Admission> admission;
    try {
        // The pairs each link makes as it goes in, among the links and with every other body.
        // A link's box: its capsule along y, widened by the engine's reach.
        const btScalar reach = pair_reach();
        const btVector3 half(LINK_RADIUS_M + reach, build.half_height + LINK_RADIUS_M + reach,
                             LINK_RADIUS_M + reach);
        const float last = static_cast<float>(count - 1);
        Addition rope;
        rope.engine.bodies = count;
        rope.engine.moving = count;
        rope.engine.joints = count - 1;
        rope.engine.pairs = rope_pairs(count, build.start, build.span / last, half, e.boxes(dt_));
        rope.bytes = memory::times(count, memory::plus(ROPE_LINK_BYTES, owner_bytes_per_link));
        rope.bytes = memory::plus(rope.bytes, memory::times(count, sizeof(BodyHandle)));  // links
        // Each link walks the broadphase's trees as it goes in, as a walk over the whole rope's
        // box does; the links' own margin covers the tree they deepen.
        Box span{build.start, build.start};
        span.lo.setMin(build.start + build.span);
        span.hi.setMax(build.start + build.span);
        span.lo -= half;
        span.hi += half;
        widen_box(span, 0);
        rope.bytes = memory::plus(rope.bytes, e.pairs_met(span, true).walk_bytes);
        rope.rope_links = count;
        rope.count = count;
        rope.counted = "links";
        admission.emplace(*this, rope);
        if (owner_claim)
            *owner_claim = admission->claim().split(memory::times(count, owner_bytes_per_link));
        if (make_room) make_room(count);
        build.links.reserve(count);
        std::vector<BodyHandle> links = build_rope(std::move(build), stop);
        if (!stop.stopped()) admission->confirm();
        return links;
    } catch (const std::bad_alloc&) {
        return rope_refused(count);
    } catch (const std::length_error&) {
        return rope_refused(count);
    }
}

std::vector<BodyHandle> TervaloWorld::build_rope(RopeBuild build, StopCheck& stop) {
    Engine& e = *engine_;
    const uint64_t count = build.count;
    const btVector3& p = build.start;
    const btVector3& d = build.span;
    const float half_height = build.half_height;
    const float last = static_cast<float>(count - 1);
    std::vector<BodyHandle>& links = build.links;
    const Material material{LINK_FRICTION, LINK_RESTITUTION, LINK_LINEAR_DAMPING,
                            LINK_ANGULAR_DAMPING};

    const Engine::Counts before = e.counts();
    for (uint64_t i = 0; i < count; ++i) {
        // Inserting into the engine's broadphase slows down as a rope grows, so a long rope
        // polls. A stopped build is taken out again, leaving no part of the rope.
        if (stop.stop_requested()) {
            e.remove_since(before);
            return std::vector<BodyHandle>{};
        }
        const float t = static_cast<float>(i) / last;
        const btVector3 position(t * d.x() + p.x(), t * d.y() + p.y(), t * d.z() + p.z());
        const BodyHandle link = e.insert_body(
            position, std::make_unique<btCapsuleShape>(LINK_RADIUS_M, 2.0f * half_height), true,
            build.link_mass, material);
        if (i > 0)
            e.insert_link_joint(links.back(), link, half_height, build.stiffness, build.damping);
        links.push_back(link);
    }
    for (const BodyHandle link : links) {
        e.set_rope_link_position(link, rope_links_.size());
        rope_links_.push_back(link);
    }
    e.make_fixed(links.front());
    return std::move(links);
}

BodyHandle TervaloWorld::add_climber(BodyHandle rope_body, double mass_kg) {
    const allocator::CallScope scope("add_climber");
    Engine& e = *engine_;
    btVector3 position(0, 0, 0);
    if (const Engine::Body* rope = e.find(rope_body))
        position = rope->rigid->getWorldTransform().getOrigin();
    position.setY(position.y() + -CLIMBER_HANG_M);
    const btScalar height = 2.0f * CLIMBER_HALF_HEIGHT_M;
    Addition climber = body_addition(e, btCapsuleShape(CLIMBER_RADIUS_M, height), position,
                                     true, 1, "climbers");
    climber.bytes = memory::plus(climber.bytes, e.joint_list_growth_bytes(rope_body));
    Admission admitted(*this, climber);
    const BodyHandle body =
        e.insert_body(position, std::make_unique<btCapsuleShape>(CLIMBER_RADIUS_M, height), true,
                      static_cast<float>(mass_kg),
                      Material{CLIMBER_FRICTION, DEFAULT_RESTITUTION, 0, 0});
    e.insert_pin(rope_body, btVector3(0, -CLIMBER_HANG_M, 0), body,
                 btVector3(0, CLIMBER_HALF_HEIGHT_M, 0));
    climber_body_ = body;
    admitted.confirm();
    return body;
}

void TervaloWorld::clip_rope_to_gear(uint64_t rope_link_index, BodyHandle gear_body) {
    const allocator::CallScope scope("clip_rope_to_gear");
    if (rope_link_index >= rope_links_.size()) return;
    Engine& e = *engine_;
    const BodyHandle link = rope_links_[rope_link_index];
    btVector3 link_position(0, 0, 0);
    btVector3 gear_position(0, 0, 0);
    if (const Engine::Body* b = e.find(link))
        link_position = b->rigid->getWorldTransform().getOrigin();
    if (const Engine::Body* b = e.find(gear_body))
        gear_position = b->rigid->getWorldTransform().getOrigin();
    // A piece of gear holds lists of every clip to it, which grow with them.
    Addition clip;
    clip.engine.joints = 1;
    clip.bytes = memory::plus(PIN_BYTES, e.joint_list_growth_bytes(link));
    clip.bytes = memory::plus(clip.bytes, e.joint_list_growth_bytes(gear_body));
    clip.counted = "clips";
    Admission admitted(*this, clip);
    // The anchor on the link is the present offset, so the pin holds the link where it is.
    e.insert_pin(link, gear_position - link_position, gear_body, btVector3(0, 0, 0));
    admitted.confirm();
}

std::vector<Vec3> TervaloWorld::get_rope_positions() const {
    std::vector<Vec3> positions;
    positions.reserve(rope_links_.size());
    for (const BodyHandle link : rope_links_)
        if (const Engine::Body* b = engine_->find(link))
            positions.push_back(widen(b->rigid->getWorldTransform().getOrigin()));
    return positions;
}

void TervaloWorld::set_rope_edge_contacts(const std::vector<EdgeContact>& contacts) {
    StopCheck never;
    set_rope_edge_contacts(contacts, never);
}

void TervaloWorld::set_rope_edge_contacts(const std::vector<EdgeContact>& contacts,
                                          StopCheck& stop) {
    // Everything below is single precision, the input narrowed first.
    struct Contact {
        btVector3 point;
        float factor;
    };
    std::vector<Contact> narrowed;
    narrowed.reserve(contacts.size());
    for (const EdgeContact& c : contacts) {
        if (stop.stop_requested_after(1)) return;
        narrowed.push_back({narrow(c.point), static_cast<float>(c.factor)});
    }
    if (narrowed.empty() || rope_links_.empty()) return;

    // Each link's damping is raised in a copy, in the order the raises come, and set only
    // once every contact is done: a stopped call changes no link.
    struct Link {
        BodyHandle handle;
        btVector3 position;
        float damping;  // 1/s
        bool raised;
    };
    Engine& e = *engine_;
    std::vector<Link> links;
    links.reserve(rope_links_.size());
    for (const BodyHandle link : rope_links_)
        if (const Engine::Body* b = e.find(link))
            links.push_back({link, b->rigid->getWorldTransform().getOrigin(), b->linear_damping,
                             false});
    for (const Contact& c : narrowed) {
        if (stop.stop_requested_after(links.size())) return;
        for (Link& link : links) {
            const btVector3& p = link.position;
            const float dx = p.x() - c.point.x();
            const float dy = p.y() - c.point.y();
            const float dz = p.z() - c.point.z();
            const float d = std::sqrt((dx * dx + dy * dy) + dz * dz);
            if (!(d < EDGE_REACH_M)) continue;  // a NaN distance is out of reach
            const float raise = ((1.0f - d / EDGE_REACH_M) * c.factor) * EDGE_DAMPING_PER_FACTOR;
            link.damping = link.damping + raise;
            link.raised = true;
        }
    }
    for (const Link& link : links)
        if (link.raised) set_body_linear_damping(link.handle, link.damping);
}

sim_data::SimFrameData TervaloWorld::step_n(uint64_t n, double dt) {
    StopCheck never;
    return step_n(n, dt, never, 0);
}

sim_data::SimFrameData TervaloWorld::step_n(uint64_t n, double dt, StopCheck& stop,
                                            uint64_t owner_bytes_per_frame) {
    // Every frame of a run holds the same number of rope points and gear forces. Asked first:
    // a count no machine could hold is refused as that, with what it asked.
    const memory::Claim held =
        claim(memory::times(n, memory::plus(frame_bytes(), owner_bytes_per_frame)), n, "steps",
              memory::Small::unchecked);
    sim_data::SimFrameData run;
    if (n > run.frames.max_size()) throw std::length_error("more frames than a run can hold");
    run.frames.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        if (stop.stop_requested()) return {};
        step(dt);
        sim_data::SimFrame frame;
        frame.per_gear_forces.reserve(gear_.size());
        for (const GearRecord& g : gear_)
            frame.per_gear_forces.push_back(estimate_gear_force_n(g.body) / 1000.0f);
        frame.timestamp_ms = elapsed_s_ * 1000.0;
        frame.rope_positions = get_rope_positions();
        frame.climber_position = climber_position();
        frame.climber_velocity = climber_velocity();
        frame.failures = failures_;
        frame.anchor_force_kn = anchor_force_kn_;
        run.frames.push_back(std::move(frame));
    }
    run.dt_seconds = dt;
    run.total_time_seconds = static_cast<double>(n) * dt;
    return run;
}

BodyHandle TervaloWorld::add_belayer(const Vec3& position, std::string_view /*device*/,
                                     bool dynamic, double mass_kg) {
    const allocator::CallScope scope("add_belayer");
    Engine& e = *engine_;
    const btScalar height = 2.0f * BELAYER_HALF_HEIGHT_M;
    Admission admitted(*this, body_addition(e, btCapsuleShape(BELAYER_RADIUS_M, height),
                                            narrow(position), dynamic, 0, "belayers"));
    const BodyHandle belayer =
        e.insert_body(narrow(position), std::make_unique<btCapsuleShape>(BELAYER_RADIUS_M, height),
                      dynamic, static_cast<float>(mass_kg), Material{});
    if (dynamic) {
        // Only vertical travel: it drops onto what is below and is lifted only by contacts.
        btRigidBody& rb = *e.find(belayer)->rigid;
        rb.setLinearFactor(btVector3(0, 1, 0));
        rb.setAngularFactor(btVector3(0, 0, 0));
    }
    admitted.confirm();
    return belayer;
}

template <class Shape>
BodyHandle TervaloWorld::add_gear(const char* call, const char* counted, const Vec3& position,
                                  const std::array<float, 3>& half, float volume, double mbs_kn,
                                  float placement_quality) {
    const allocator::CallScope scope(call);
    const btVector3 extents(half[0], half[1], half[2]);
    Addition addition =
        body_addition(*engine_, Shape(extents), narrow(position), false, 0, counted);
    addition.gear = 1;
    Admission admitted(*this, addition);
    const BodyHandle gear =
        engine_->insert_body(narrow(position), std::make_unique<Shape>(extents), false,
                             DEFAULT_DENSITY_KG_M3 * volume, Material{});
    gear_.push_back(
        GearRecord{gear, static_cast<float>(mbs_kn * 1000.0), placement_quality, false});
    admitted.confirm();
    return gear;
}

BodyHandle TervaloWorld::add_bolt(const Vec3& position, std::string_view /*bolt_type*/,
                                  double mbs_kn) {
    const float volume =
        static_cast<float>(PI) * BOLT_RADIUS_M * BOLT_RADIUS_M * (2.0f * BOLT_HALF_HEIGHT_M);
    return add_gear<btCylinderShape>("add_bolt", "bolts", position,
                                     {BOLT_RADIUS_M, BOLT_HALF_HEIGHT_M, BOLT_RADIUS_M}, volume,
                                     mbs_kn, 1.0f);
}

BodyHandle TervaloWorld::add_cam(const Vec3& position, const Vec3& /*pull_out_direction*/,
                                 double mbs_kn, double placement_quality) {
    const float* h = CAM_HALF_EXTENTS_M;
    const float volume = (2.0f * h[0]) * (2.0f * h[1]) * (2.0f * h[2]);
    return add_gear<btBoxShape>("add_cam", "cams", position, {h[0], h[1], h[2]}, volume, mbs_kn,
                                static_cast<float>(placement_quality));
}

Expected<std::monostate> TervaloWorld::add_rock_face(const std::vector<Vec3>& vertices,
                                                     double friction) {
    StopCheck never;
    return add_rock_face(vertices, friction, never);
}

Expected<std::monostate> TervaloWorld::add_rock_face(const std::vector<Vec3>& vertices,
                                                     double friction, StopCheck& stop) {
    const allocator::CallScope scope("add_rock_face");
    if (vertices.size() < 3)
        return ModelError{"a rock face needs at least three vertices"};
    // The engine counts triangle indices with int.
    if (vertices.size() > static_cast<std::size_t>(INT_MAX / 3))
        return ModelError{"a rock face of " + std::to_string(vertices.size()) +
                          " vertices cannot be allocated"};
    Engine& e = *engine_;
    const uint64_t triangle_count = vertices.size() - 2;
    const uint64_t parts =
        (triangle_count + ROCK_FACE_PART_TRIANGLES - 1) / ROCK_FACE_PART_TRIANGLES;

    // The face's box, as the broadphase will see it, before anything is made: the pairs it
    // makes as it goes in are claimed with the rest. A vertex the engine cannot place puts it
    // everywhere.
    Box box{btVector3(BT_INFINITY, BT_INFINITY, BT_INFINITY),
            btVector3(-BT_INFINITY, -BT_INFINITY, -BT_INFINITY)};
    for (const Vec3& v : vertices) {
        if (stop.stop_requested_after(1)) return std::monostate{};
        const btVector3 p = narrow(v);
        box.lo.setMin(p);
        box.hi.setMax(p);
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) {
            box = Box{btVector3(-BT_INFINITY, -BT_INFINITY, -BT_INFINITY),
                      btVector3(BT_INFINITY, BT_INFINITY, BT_INFINITY)};
            break;
        }
    }
    widen_box(box, pair_reach());
    Addition addition;
    addition.engine.faces = 1;
    const Engine::Met met = e.pairs_met(box, false);  // filed as static
    addition.engine.pairs = met.pairs;
    addition.bytes = memory::plus(met.walk_bytes, memory::times(vertices.size(), 3 * sizeof(btScalar)));
    addition.bytes =
        memory::plus(addition.bytes, memory::times(triangle_count, ROCK_FACE_TRIANGLE_BYTES));
    addition.bytes = memory::plus(addition.bytes, memory::times(parts, sizeof(btIndexedMesh)));
    addition.bytes = memory::plus(addition.bytes, BODY_BYTES);
    addition.count = vertices.size();
    addition.counted = "vertices";
    Admission admitted(*this, addition);

    Engine::RockFace face;
    face.vertices.reserve(vertices.size() * 3);
    for (const Vec3& v : vertices) {
        if (stop.stop_requested_after(1)) return std::monostate{};
        for (double x : v) face.vertices.push_back(static_cast<float>(x));
    }
    fan_triangles(vertices.size(), face.indices, stop);
    if (stop.stopped()) return std::monostate{};

    // Parts of the one index array, each over the whole vertex array, so the tree can number
    // every triangle.
    face.mesh = std::make_unique<btTriangleIndexVertexArray>();
    face.mesh->getIndexedMeshArray().reserve(static_cast<int>(parts));
    for (uint64_t first = 0; first < triangle_count; first += ROCK_FACE_PART_TRIANGLES) {
        btIndexedMesh part;
        part.m_numTriangles =
            static_cast<int>(std::min(ROCK_FACE_PART_TRIANGLES, triangle_count - first));
        part.m_triangleIndexBase =
            reinterpret_cast<const unsigned char*>(face.indices.data() + 3 * first);
        part.m_triangleIndexStride = 3 * sizeof(int);
        part.m_numVertices = static_cast<int>(vertices.size());
        part.m_vertexBase = reinterpret_cast<const unsigned char*>(face.vertices.data());
        part.m_vertexStride = 3 * sizeof(btScalar);
        face.mesh->addIndexedMesh(part, PHY_INTEGER);
    }
    // The engine builds its tree over the triangles here, in one piece it cannot stop.
    face.shape = std::make_unique<btBvhTriangleMeshShape>(face.mesh.get(), true);
    if (stop.stop_requested()) return std::monostate{};
    face.object = std::make_unique<btCollisionObject>();
    face.object->setCollisionShape(face.shape.get());
    face.object->setFriction(static_cast<float>(friction));
    face.object->setRestitution(DEFAULT_RESTITUTION);
    btCollisionObject* object = face.object.get();
    e.rock_faces.push_back(std::move(face));
    e.world.addCollisionObject(object);
    admitted.confirm();
    return std::monostate{};
}

void TervaloWorld::step(double dt) {
    Engine& e = *engine_;
    const allocator::CallScope scope("step");
    const memory::Claim contacts = claim_step(static_cast<float>(dt));
    dt_ = static_cast<float>(dt);
    failures_.clear();
    btVector3 before(0, 0, 0);
    if (climber_body_)
        if (const Engine::Body* climber = e.find(*climber_body_))
            before = climber->rigid->getLinearVelocity();
    // One step of exactly dt_, no substeps (Bullet skips a step shorter than its epsilon).
    e.world.stepSimulation(dt_, 0, dt_);
    elapsed_s_ += dt;
    update_anchor_force({before.x(), before.y(), before.z()});
    check_gear_failures();
}

void TervaloWorld::update_anchor_force(const std::array<float, 3>& u) {
    if (!climber_body_) {
        anchor_force_kn_ = 0.0;
        return;
    }
    const Engine::Body* climber = engine_->find(*climber_body_);
    if (climber == nullptr) return;
    const btVector3& v = climber->rigid->getLinearVelocity();
    const float m = mass_of(*climber->rigid);
    const auto [gx, gy, gz] = gravity_;
    // |g| is added along +y whatever the direction of gravity.
    const float g = std::sqrt((gx * gx + gy * gy) + gz * gz);
    const float fx = ((v.x() - u[0]) / dt_) * m;
    const float fy = ((v.y() - u[1]) / dt_ + g) * m;
    const float fz = ((v.z() - u[2]) / dt_) * m;
    anchor_force_kn_ = std::sqrt((fx * fx + fy * fy) + fz * fz) / 1000.0f;
}

void TervaloWorld::check_gear_failures() {
    const double t_ms = elapsed_s_ * 1000.0;
    // Estimates read this step's velocities; a release changes no link velocity, so gear
    // released here affects the others only from the next step on.
    // Only gear the step's count found may fail: the rest reads -0.0 against a threshold of
    // at least 0.
    for (const uint32_t i : counted_->may_fail) {
        GearRecord& g = gear_[i];
        if (g.failed) continue;
        const float threshold = g.threshold_n();
        const float force = estimate_gear_force_n(g.body);
        if (!(force > threshold)) continue;  // a NaN force breaks nothing
        g.failed = true;
        failures_.push_back(sim_data::FailureEvent{i, t_ms, force / 1000.0f, threshold / 1000.0f});
        engine_->make_dynamic(g.body);
    }
}

float TervaloWorld::estimate_gear_force_n(BodyHandle gear_body) const {
    const Engine& e = *engine_;
    float sum = -0.0f;
    const Engine::Body* gear = e.find(gear_body);
    if (gear == nullptr) return sum;
    // Each rope link pinned to the gear adds once, however often it is clipped, in rope-link
    // order.
    for (const uint64_t position : gear->pinned_links) {
        const btRigidBody& link = *e.find(rope_links_[position])->rigid;
        const btVector3& v = link.getLinearVelocity();
        const float speed = std::sqrt((v.x() * v.x() + v.y() * v.y()) + v.z() * v.z());
        sum = sum + (speed * mass_of(link)) / dt_;
    }
    return sum;
}

Vec3 TervaloWorld::climber_position() const {
    if (!climber_body_) return {0.0, 0.0, 0.0};
    return body_position(*climber_body_).value_or(Vec3{0.0, 0.0, 0.0});
}

Vec3 TervaloWorld::climber_velocity() const {
    if (!climber_body_) return {0.0, 0.0, 0.0};
    return body_linear_velocity(*climber_body_).value_or(Vec3{0.0, 0.0, 0.0});
}

std::optional<Vec3> TervaloWorld::body_position(BodyHandle body) const {
    if (const Engine::Body* b = engine_->find(body))
        return widen(b->rigid->getWorldTransform().getOrigin());
    return std::nullopt;
}

std::optional<Vec3> TervaloWorld::body_linear_velocity(BodyHandle body) const {
    if (const Engine::Body* b = engine_->find(body)) return widen(b->rigid->getLinearVelocity());
    return std::nullopt;
}

void TervaloWorld::set_body_linear_velocity(BodyHandle body, float vx, float vy, float vz) {
    if (Engine::Body* b = engine_->find(body)) {
        b->rigid->setLinearVelocity(btVector3(vx, vy, vz));
        b->rigid->activate();
    }
}

std::optional<float> TervaloWorld::body_linear_damping(BodyHandle body) const {
    if (const Engine::Body* b = engine_->find(body)) return b->linear_damping;
    return std::nullopt;
}

void TervaloWorld::set_body_linear_damping(BodyHandle body, float damping) {
    if (Engine::Body* b = engine_->find(body)) {
        b->linear_damping = damping;
        b->rigid->setDamping(bullet_damping(damping), b->rigid->getAngularDamping());
    }
}

}  // namespace tervalo::world

#include "world/engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "core/memory.hpp"
#include "world/allocator.hpp"

namespace tervalo::world {
namespace {

// A body that never sleeps. The engine's default puts a body to sleep after it has moved slowly
// for a while and zeroes its velocity in one step: a climber caught mid-bounce would read that
// stop as its largest force. Every moving body of the world is simulated as the engine computes
// it instead.
void keep_awake(btRigidBody& rb) { rb.forceActivationState(DISABLE_DEACTIVATION); }

// The position in the world's body list of the body behind a broadphase entry; -1 for a rock
// face.
int body_index(const btBroadphaseProxy& proxy) {
    return static_cast<const btCollisionObject*>(proxy.m_clientObject)->getUserIndex();
}

static_assert(CACHED_PAIR_BYTES == sizeof(btBroadphasePair) + 2 * sizeof(int));

}  // namespace

Box box_of(const btCollisionObject& o, btScalar dt, const btScalar* known_radius,
           btScalar* swept) {
    Box box;
    if (swept != nullptr) *swept = 0;
    o.getCollisionShape()->getAabb(o.getWorldTransform(), box.lo, box.hi);
    bool refitted = o.isActive();
    const btRigidBody* rb = btRigidBody::upcast(&o);
    if (refitted && rb != nullptr && !rb->isStaticObject()) {
        btVector3 center;
        btScalar radius = 0;
        if (known_radius != nullptr)
            radius = *known_radius;
        else
            o.getCollisionShape()->getBoundingSphere(center, radius);
        const btScalar travel = (rb->getLinearVelocity().length() +
                                 rb->getAngularVelocity().length() * radius) *
                                std::fabs(dt);
        box.lo -= btVector3(travel, travel, travel);
        box.hi += btVector3(travel, travel, travel);
        if (swept != nullptr) *swept = travel;
        refitted = (box.hi - box.lo).length2() < btScalar(1e12);
    }
    const btBroadphaseProxy* entry = o.getBroadphaseHandle();
    if (!refitted && entry != nullptr) {
        box.lo = entry->m_aabbMin;
        box.hi = entry->m_aabbMax;
    }
    widen_box(box, pair_reach());
    if (entry != nullptr) {
        box.group = entry->m_collisionFilterGroup;
        box.mask = entry->m_collisionFilterMask;
    }
    const btCollisionShape& shape = *o.getCollisionShape();
    box.kind = shape.isConcave()                              ? ShapeKind::mesh
               : shape.getShapeType() == BOX_SHAPE_PROXYTYPE ? ShapeKind::box
                                                             : ShapeKind::convex;
    return box;
}

float bullet_damping(float rate_per_s) { return 1.0f - std::exp(-rate_per_s); }

std::unique_ptr<Engine> make_engine() {
    allocator::hook();
    return std::make_unique<Engine>();
}

Engine::~Engine() {
    pairs.drop_pairs(&dispatcher, [](const btBroadphaseProxy&) { return true; });
}

BodyHandle Engine::insert_body(const btVector3& position,
                               std::unique_ptr<btCollisionShape> shape, bool dynamic, float mass,
                               const Material& material) {
    Body body;
    body.mass = mass;
    shape->calculateLocalInertia(mass, body.local_inertia);
    btRigidBody::btRigidBodyConstructionInfo info(
        dynamic ? mass : 0.0f, nullptr, shape.get(),
        dynamic ? body.local_inertia : btVector3(0, 0, 0));
    info.m_startWorldTransform.setIdentity();
    info.m_startWorldTransform.setOrigin(position);
    info.m_friction = material.friction;
    info.m_restitution = material.restitution;
    info.m_linearDamping = bullet_damping(material.linear_damping);
    info.m_angularDamping = bullet_damping(material.angular_damping);
    body.linear_damping = material.linear_damping;
    body.shape = std::move(shape);
    body.rigid = std::make_unique<btRigidBody>(info);
    body.rigid->setUserIndex(static_cast<int>(bodies.size()));
    if (dynamic) keep_awake(*body.rigid);
    const auto index = static_cast<uint32_t>(bodies.size());
    if (index == generations.size()) generations.push_back(0);
    ++revision;
    bodies.push_back(std::move(body));
    world.addRigidBody(bodies.back().rigid.get());
    return BodyHandle{index, generations[index]};
}

std::size_t Engine::JointedPairs::home(uint64_t key) const {
    // Fibonacci hashing: the top bits of the product, as many as the table has places.
    const auto bits = static_cast<unsigned>(std::countr_zero(slots_.size()));
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - bits));
}

bool Engine::JointedPairs::add(uint32_t a, uint32_t b) {
    if (2 * (used_ + 1) > slots_.size()) {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        used_ = 0;
        for (const Slot& s : old) {
            if (s.joints == 0) continue;
            std::size_t i = home(s.key);
            while (slots_[i].joints != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
            ++used_;
        }
    }
    const uint64_t key = uint64_t{std::min(a, b)} << 32 | std::max(a, b);
    std::size_t i = home(key);
    for (; slots_[i].joints != 0; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i].key == key) {
            ++slots_[i].joints;
            return false;
        }
    }
    slots_[i] = Slot{key, 1};
    ++used_;
    return true;
}

bool Engine::JointedPairs::remove(uint32_t a, uint32_t b) {
    if (slots_.empty()) return false;
    const uint64_t key = uint64_t{std::min(a, b)} << 32 | std::max(a, b);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = home(key);
    for (; slots_[i].joints != 0 && slots_[i].key != key; i = (i + 1) & mask) {
    }
    if (slots_[i].joints == 0) return false;
    if (--slots_[i].joints != 0) return false;
    // The run after the hole closes up: an entry moves back into it unless its home lies
    // between the hole and where it is.
    for (std::size_t j = (i + 1) & mask; slots_[j].joints != 0; j = (j + 1) & mask) {
        const std::size_t h = home(slots_[j].key);
        if (((j - h) & mask) >= ((j - i) & mask)) {
            slots_[i] = slots_[j];
            slots_[j].joints = 0;
            i = j;
        }
    }
    slots_[i].joints = 0;
    --used_;
    return true;
}

namespace {

// The first of `list`, sorted by `less`, that is not less than the key `less` tests against:
// searched as clips are made, where a mispredicted branch at each halving would cost more than
// the search, so it halves without one.
template <class T, class Less>
typename std::vector<T>::iterator first_not_less(std::vector<T>& list, Less less) {
    if (list.empty()) return list.end();
    T* base = list.data();
    for (std::size_t n = list.size(); n > 1; ) {
        const std::size_t half = n / 2;
        base = less(base[half]) ? base + half : base;
        n -= half;
    }
    return list.begin() + ((base - list.data()) + (less(*base) ? 1 : 0));
}

// Adds a rope link's place to a body's pinned links, or takes it out; once either way.
void note_pinned(std::vector<uint64_t>& pinned, uint64_t position, bool add) {
    if (position == NOT_A_ROPE_LINK) return;
    const auto at = first_not_less(pinned, [&](uint64_t p) { return p < position; });
    const bool there = at != pinned.end() && *at == position;
    if (add && !there)
        pinned.insert(at, position);
    else if (!add && there)
        pinned.erase(at);
}

// Notes a joint of the two bodies in what the step's count and the gear's force read: the
// pinned links change only with a pair's first joint or its last.
void note_joint(Engine& e, BodyHandle first, BodyHandle second, bool add) {
    Engine::Body* a = e.find(first);
    Engine::Body* b = e.find(second);
    if (a == nullptr || b == nullptr) return;
    const bool changed = add ? e.jointed.add(first.index, second.index)
                             : e.jointed.remove(first.index, second.index);
    if (!changed) return;
    note_pinned(a->pinned_links, b->rope_link_position, add);
    if (a != b) note_pinned(b->pinned_links, a->rope_link_position, add);
}

}  // namespace

void Engine::insert_joint(Joint joint) {
    btTypedConstraint* c = joint.constraint.get();
    // Noted before the joint goes in, where a refusal leaves no joint behind.
    note_joint(*this, joint.first, joint.second, true);
    ++revision;
    joints.push_back(std::move(joint));
    world.addConstraint(c, true);
    c->getRigidBodyA().activate();
    c->getRigidBodyB().activate();
}

void Engine::insert_pin(BodyHandle first, const btVector3& anchor_first, BodyHandle second,
                        const btVector3& anchor_second) {
    Body* a = find(first);
    Body* b = find(second);
    if (a == nullptr || b == nullptr) return;  // no body, nothing to pin
    Joint joint;
    joint.first = first;
    joint.second = second;
    joint.constraint = std::make_unique<btPoint2PointConstraint>(*a->rigid, *b->rigid,
                                                                 anchor_first, anchor_second);
    insert_joint(std::move(joint));
}

void Engine::insert_link_joint(BodyHandle first, BodyHandle second, float half_height,
                               float stiffness, float damping) {
    Body& a = *find(first);
    Body& b = *find(second);
    btTransform frame_a;
    frame_a.setIdentity();
    frame_a.setOrigin(btVector3(0, -half_height, 0));
    btTransform frame_b;
    frame_b.setIdentity();
    frame_b.setOrigin(btVector3(0, half_height, 0));
    auto c = std::make_unique<btGeneric6DofSpring2Constraint>(*a.rigid, *b.rigid, frame_a,
                                                              frame_b, RO_XYZ);
    c->setLinearLowerLimit(btVector3(0, 0, 0));
    c->setLinearUpperLimit(btVector3(0, 0, 0));
    // Lower above upper leaves the rotation free; only the springs act on it.
    c->setAngularLowerLimit(btVector3(1, 1, 1));
    c->setAngularUpperLimit(btVector3(-1, -1, -1));
    for (int axis = 3; axis < 6; ++axis) {
        c->enableSpring(axis, true);
        c->setEquilibriumPoint(axis, 0.0f);
    }
    Joint joint;
    joint.first = first;
    joint.second = second;
    joint.constraint = std::move(c);
    joint.motor = true;
    joint.stiffness = stiffness;
    joint.damping = damping;
    scale_motor(joint);
    insert_joint(std::move(joint));
}

void Engine::set_rope_link_position(BodyHandle h, uint64_t position) {
    Body* b = find(h);
    if (b == nullptr) return;
    b->rope_link_position = position;
    // The engine lists each joint once per body, once for a body pinned to itself.
    btRigidBody& rb = *b->rigid;
    for (int i = 0; i < rb.getNumConstraintRefs(); ++i) {
        const btTypedConstraint& c = *rb.getConstraintRef(i);
        const btRigidBody& other =
            &c.getRigidBodyA() == &rb ? c.getRigidBodyB() : c.getRigidBodyA();
        note_pinned(bodies[static_cast<std::size_t>(other.getUserIndex())].pinned_links, position,
                    true);
    }
}

void Engine::remove_since(const Counts& since) {
    ++revision;
    for (size_t j = since.joints; j < joints.size(); ++j)
        note_joint(*this, joints[j].first, joints[j].second, false);
    if (since.bodies < bodies.size()) {
        pairs.drop_pairs(&dispatcher, [&](const btBroadphaseProxy& p) {
            const int index = body_index(p);
            return index >= 0 && static_cast<size_t>(index) >= since.bodies;
        });
    }
    for (size_t j = since.joints; j < joints.size(); ++j)
        world.removeConstraint(joints[j].constraint.get());
    for (size_t b = since.bodies; b < bodies.size(); ++b) {
        world.removeRigidBody(bodies[b].rigid.get());
        ++generations[b];
    }
    pairs.settled();
    joints.resize(since.joints);  // the joints point at the bodies: they go first
    bodies.resize(since.bodies);
    // A face is taken out alone: its few pairs go as the engine finds them.
    for (size_t f = rock_faces.size(); f > since.faces; --f)
        world.removeCollisionObject(rock_faces[f - 1].object.get());
    rock_faces.resize(since.faces);
}

void Engine::scale_motor(Joint& joint) {
    auto& c = static_cast<btGeneric6DofSpring2Constraint&>(*joint.constraint);
    const btVector3 inverse = c.getRigidBodyA().getInvInertiaDiagLocal() +
                              c.getRigidBodyB().getInvInertiaDiagLocal();
    for (int k = 0; k < 3; ++k) {
        const float inertia = inverse[k] != 0.0f ? 1.0f / inverse[k] : 0.0f;
        c.setStiffness(3 + k, joint.stiffness * inertia);
        c.setDamping(3 + k, joint.damping * inertia);
    }
}

void Engine::make_fixed(BodyHandle h) {
    Body* b = find(h);
    if (b == nullptr) return;
    btRigidBody& rb = *b->rigid;
    ++revision;
    world.removeRigidBody(&rb);
    rb.setMassProps(0.0f, btVector3(0, 0, 0));
    rb.setLinearVelocity(btVector3(0, 0, 0));
    rb.setAngularVelocity(btVector3(0, 0, 0));
    rb.updateInertiaTensor();
    // A body kept awake refuses every other state; the engine files static bodies asleep.
    rb.forceActivationState(ACTIVE_TAG);
    world.addRigidBody(&rb);
    rescale_motors_of(h);
}

void Engine::make_dynamic(BodyHandle h) {
    Body* b = find(h);
    if (b == nullptr) return;
    btRigidBody& rb = *b->rigid;
    ++revision;
    world.removeRigidBody(&rb);
    rb.setMassProps(b->mass, b->local_inertia);
    rb.updateInertiaTensor();
    world.addRigidBody(&rb);
    rb.activate();
    keep_awake(rb);
    rescale_motors_of(h);
}

std::vector<Box> Engine::boxes(btScalar dt, const std::vector<bool>* releasing) const {
    std::vector<Box> out;
    const btCollisionObjectArray& objects = world.getCollisionObjectArray();
    out.reserve(static_cast<std::size_t>(objects.size()));
    for (int i = 0; i < objects.size(); ++i) {
        const btCollisionObject& o = *objects[i];
        Box box = box_of(o, dt);
        const int index = o.getUserIndex();
        box.releasing = releasing != nullptr && btRigidBody::upcast(&o) != nullptr &&
                        index >= 0 && static_cast<std::size_t>(index) < releasing->size() &&
                        (*releasing)[static_cast<std::size_t>(index)];
        out.push_back(box);
    }
    return out;
}

void Engine::rescale_motors_of(BodyHandle h) {
    for (Joint& j : joints)
        if (j.motor && (j.first == h || j.second == h)) scale_motor(j);
}

}  // namespace tervalo::world

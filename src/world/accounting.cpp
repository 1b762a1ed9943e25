// What the engine will make for each change to the world, counted before it is made: the
// claim every change takes, the bodies' and pins' share of the engine's arrays, and a step's
// contacts and working memory. The geometry of the count is contact_estimate's; the world's
// operations call in here before they touch the engine.
#include "world/accounting.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "world/contact_estimate.hpp"
#include "world/engine.hpp"

namespace tervalo::world {
namespace {

// Counts the broadphase entries a box query meets that a new entry of the given filter would
// pair with: the filter test the pair cache makes before it adds a pair.
struct Counter final : btBroadphaseAabbCallback {
    int group = 0;
    int mask = 0;
    uint64_t count = 0;
    bool process(const btBroadphaseProxy* p) override {
        if ((p->m_collisionFilterGroup & mask) != 0 && (group & p->m_collisionFilterMask) != 0)
            ++count;
        return true;
    }
};

}  // namespace

uint64_t growth_bytes(uint64_t size, uint64_t capacity, uint64_t more, uint64_t element) {
    return doubling_bytes(capacity, memory::plus(size, more), element);
}

uint64_t Engine::growth_bytes(const Adding& adding) const {
    using world::growth_bytes;
    const uint64_t objects = memory::plus(adding.bodies, adding.faces);
    uint64_t bytes = growth_bytes(world.getCollisionObjectArray(), objects);
    bytes = memory::plus(bytes, growth_bytes(world.getNonStaticRigidBodies(), adding.moving));
    bytes = memory::plus(bytes, growth_bytes(bodies, adding.bodies));
    bytes = memory::plus(bytes, growth_bytes(generations, adding.bodies));
    bytes = memory::plus(bytes, growth_bytes(joints, adding.joints));
    bytes = memory::plus(bytes, growth_bytes(world.constraints(), adding.joints));
    bytes = memory::plus(bytes, growth_bytes(rock_faces, adding.faces));
    // A new pair is only a record in the pair cache until a step collides it: its record array
    // and its two hash arrays grow together.
    const btBroadphasePairArray& held = pairs.getOverlappingPairArray();
    return memory::plus(bytes, growth_bytes(static_cast<uint64_t>(held.size()),
                                            static_cast<uint64_t>(held.capacity()),
                                            adding.pairs, CACHED_PAIR_BYTES));
}

uint64_t Engine::pairs_met(const Box& box, bool moving) {
    Counter met;
    met.group = moving ? btBroadphaseProxy::DefaultFilter : btBroadphaseProxy::StaticFilter;
    met.mask = moving ? btBroadphaseProxy::AllFilter
                      : btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter;
    // The insertion tests the new box against the broadphase's tree as this query does.
    broadphase.aabbTest(box.lo, box.hi, met);
    return met.count;
}

uint64_t Engine::joint_list_growth_bytes(BodyHandle h) const {
    const Body* b = find(h);
    if (b == nullptr) return 0;
    // The engine grows the list one joint at a time and never shrinks it.
    const auto size = static_cast<uint64_t>(b->rigid->getNumConstraintRefs());
    return world::growth_bytes(size, std::bit_ceil(size), 1, sizeof(btTypedConstraint*));
}


memory::Claim claim(uint64_t bytes, uint64_t count, const char* counted, memory::Small small) {
    memory::Granted granted = memory::claim(bytes, small);
    if (granted.refused()) throw MemoryRefused(count, counted, granted.refusal());
    return granted.take();
}

std::unique_ptr<Engine> claimed_engine() {
    const memory::Claim held = claim(ENGINE_BYTES, 1, "worlds");
    return make_engine();
}

// Where the broadphase will see a new collision object of `shape` at `position`: its box,
// widened by the engine's reach.
Box box_at(const btCollisionShape& shape, const btVector3& position) {
    btTransform at;
    at.setIdentity();
    at.setOrigin(position);
    Box box;
    shape.getAabb(at, box.lo, box.hi);
    widen_box(box, pair_reach());
    return box;
}

// The world's claim for one body of `shape` at `position` and `pins` pins to it: the body and
// the pins themselves, their places in the engine's arrays and the registry, the broadphase
// pairs the body makes as it goes in, and `own_bytes` of the world's own records. Held while
// they go in.
memory::Claim claim_body(Engine& e, const btCollisionShape& shape, const btVector3& position,
                         bool dynamic, uint64_t pins, uint64_t own_bytes, const char* counted) {
    Engine::Adding adding;
    adding.bodies = 1;
    adding.moving = dynamic ? 1 : 0;
    adding.joints = pins;
    adding.pairs = e.pairs_met(box_at(shape, position), dynamic);
    uint64_t bytes = memory::plus(BODY_BYTES, memory::times(pins, PIN_BYTES));
    bytes = memory::plus(bytes, e.growth_bytes(adding));
    return claim(memory::plus(bytes, own_bytes), 1, counted);
}

namespace {

bool within(const Box& inner, const Box& outer) {
    for (int k = 0; k < 3; ++k)
        if (!(inner.lo[k] >= outer.lo[k] && inner.hi[k] <= outer.hi[k])) return false;
    return true;
}

// The jointed pairs among the counted boxes: the engine pairs them but never lets them
// collide. Each two bodies once, however many joints they share.
PairCount jointed_pairs(const Engine& e, const std::vector<Box>& boxes) {
    PairCount count;
    for (const Engine::JointedPair& j : e.jointed) {
        if (j.second >= boxes.size()) continue;
        const Box& a = boxes[j.first];
        const Box& b = boxes[j.second];
        if (!may_pair(a, b)) continue;
        ++count.contacts;
        count.new_points += points_gained(a, b);
    }
    return count;
}

// Sorts the boxes that stay fixed once for the engine as it now is, flags the gear that may
// fail, and promises what releasing it makes.
void recount_fixed(const Engine& e, const std::vector<GearRecord>& gear, StepCount& c,
                   btScalar dt) {
    const std::vector<bool> releasing = releasable_gear(e, gear);
    const std::vector<Box> all = e.boxes(dt, &releasing);
    const btCollisionObjectArray& objects = e.world.getCollisionObjectArray();
    c.boxes.assign(e.bodies.size(), Box{});
    c.radii.assign(e.bodies.size(), 0);
    c.releasing.clear();
    c.may_fail.clear();
    for (std::size_t g = 0; g < gear.size(); ++g)
        if (gear[g].body.index < releasing.size() && releasing[gear[g].body.index])
            c.may_fail.push_back(static_cast<uint32_t>(g));
    std::vector<Box> fixed;
    uint64_t released = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const int index = objects[static_cast<int>(i)]->getUserIndex();
        if (index >= 0 && static_cast<std::size_t>(index) < c.boxes.size()) {
            c.boxes[static_cast<std::size_t>(index)] = all[i];
            btVector3 centre;
            objects[static_cast<int>(i)]->getCollisionShape()->getBoundingSphere(
                centre, c.radii[static_cast<std::size_t>(index)]);
        }
        if (all[i].releasing) {
            c.releasing.push_back(all[i]);
            ++released;
        } else if (stays_fixed(all[i])) {
            fixed.push_back(all[i]);
        }
    }
    c.fixed = FixedBoxes(std::move(fixed));
    c.joint_rows = 0;
    for (const Engine::Joint& j : e.joints) c.joint_rows += j.motor ? 6 : 3;

    uint64_t bytes = 0;
    if (released > 0) {
        bytes = growth_bytes(e.world.getNonStaticRigidBodies(), released);
        bytes = memory::plus(bytes, memory::times(released, RELEASED_GEAR_BYTES));
        bytes = memory::plus(bytes, RELEASE_STACK_BYTES);
    }
    if (bytes != c.release_bytes) {
        c.release = {};  // given back first: the new promise replaces it
        c.release_bytes = 0;
        // Refused as the step's own bodies are: the step cannot be made without it.
        if (bytes > 0)
            c.release = claim(bytes, static_cast<uint64_t>(e.world.getNumCollisionObjects()),
                              "bodies");
        c.release_bytes = bytes;
    }
}

// Counts the pairs again with every moving body's box widened to where it will be counted.
void recount_moving(const Engine& e, StepCount& c) {
    std::vector<Box>& moving = c.moving;
    for (std::size_t i = 0; i < moving.size(); ++i)
        widen_box(moving[i], COUNT_MARGIN + COUNT_STEPS_AHEAD * c.swept[i]);
    const btAlignedObjectArray<btRigidBody*>& bodies = e.world.getNonStaticRigidBodies();
    for (int i = 0; i < bodies.size(); ++i) {
        const auto index = static_cast<std::size_t>(bodies[i]->getUserIndex());
        if (index < c.boxes.size()) c.boxes[index] = moving[static_cast<std::size_t>(i)];
    }
    moving.insert(moving.end(), c.releasing.begin(), c.releasing.end());
    PairCount pairs = count_moving(moving);
    uint64_t budget = SWEEP_CANDIDATES;
    PairCount against;
    for (const Box& m : moving)
        if (!c.fixed.count_against(m, against, budget)) {
            uint64_t bound = 0;
            for (const Box& n : moving) bound = memory::plus(bound, c.fixed.candidates(n));
            against = PairCount{bound, memory::times(bound, MANIFOLD_POINTS), 0};
            break;
        }
    pairs += against;
    const PairCount held_apart = jointed_pairs(e, c.boxes);
    pairs.contacts -= std::min(pairs.contacts, held_apart.contacts);
    pairs.new_points -= std::min(pairs.new_points, held_apart.new_points);
    pairs.cache_only = memory::plus(pairs.cache_only, held_apart.contacts);
    c.pairs = pairs;
}

}  // namespace

ContactLoad TervaloWorld::contact_load() const {
    return {static_cast<uint64_t>(engine_->pairs.getNumOverlappingPairs()),
            static_cast<uint64_t>(engine_->dispatcher.getNumManifolds())};
}

std::vector<bool> releasable_gear(const Engine& e, const std::vector<GearRecord>& gear) {
    std::vector<bool> flags;
    if (std::all_of(gear.begin(), gear.end(), [](const GearRecord& g) { return g.failed; }))
        return flags;
    flags.assign(e.bodies.size(), false);
    for (const GearRecord& g : gear)
        if (const Engine::Body* b = g.failed ? nullptr : e.find(g.body))
            flags[g.body.index] = g.threshold_n() < 0.0f || !b->pinned_links.empty();
    return flags;
}

memory::Claim TervaloWorld::claim_step(float dt) {
    using memory::plus;
    using memory::times;
    const Engine& e = *engine_;
    if (!counted_) counted_ = std::make_unique<StepCount>();
    StepCount& c = *counted_;
    const btAlignedObjectArray<btRigidBody*>& bodies = e.world.getNonStaticRigidBodies();
    const bool changed =
        c.revision != e.revision || c.objects != e.world.getNumCollisionObjects();
    if (changed) recount_fixed(e, gear_, c, dt);
    // The count holds while every moving body's box stays where it was counted.
    const auto count = static_cast<std::size_t>(bodies.size());
    c.moving.resize(count);
    c.swept.resize(count);
    bool left = changed;
    for (std::size_t i = 0; i < count; ++i) {
        const btRigidBody& body = *bodies[static_cast<int>(i)];
        const auto index = static_cast<std::size_t>(body.getUserIndex());
        c.moving[i] = box_of(body, dt, &c.radii[index], &c.swept[i]);
        left = left || !within(c.moving[i], c.boxes[index]);
    }
    if (left) {
        recount_moving(e, c);
        c.revision = e.revision;
        c.objects = e.world.getNumCollisionObjects();
    }
    const PairCount& pairs = c.pairs;
    const ContactLoad now = contact_load();

    // A manifold keeps its points from step to step and gains at most a pair's share in one;
    // its points are summed only where that could pass what the solver holds.
    StepLoad contacts;
    contacts.manifolds = std::max(pairs.contacts, now.manifolds);
    const uint64_t most = times(pairs.contacts, MANIFOLD_POINTS);
    if (std::min(plus(times(now.manifolds, MANIFOLD_POINTS), pairs.new_points), most) <=
        step_granted_.points) {
        contacts.points = step_granted_.points;
    } else {
        uint64_t points = 0;
        for (int i = 0; i < e.dispatcher.getNumManifolds(); ++i)
            points += static_cast<uint64_t>(
                e.dispatcher.getManifoldByIndexInternal(i)->getNumContacts());
        contacts.points = std::min(plus(points, pairs.new_points), most);
    }
    StepLoad working;
    working.bodies = static_cast<uint64_t>(bodies.size());
    working.joints = e.joints.size();
    working.joint_rows = c.joint_rows;

    // The pair cache grows for pairs beyond its arrays; manifolds and their algorithms come
    // from the heap once the pools are used; the working arrays grow past what they hold.
    StepLoad held = step_granted_;
    const btBroadphasePairArray& cache = e.pairs.getOverlappingPairArray();
    uint64_t contact_bytes =
        doubling_bytes(static_cast<uint64_t>(cache.capacity()),
                       std::max(pairs.total(), now.pairs), CACHED_PAIR_BYTES);
    const uint64_t made = std::max(now.manifolds, POOLED_MANIFOLDS);
    if (pairs.contacts > made)
        contact_bytes = plus(contact_bytes, times(pairs.contacts - made, MANIFOLD_BYTES));
    contact_bytes = plus(contact_bytes, step_growth_bytes(contacts, held));
    uint64_t working_bytes = step_growth_bytes(working, held);
    if (!stepped_) working_bytes = plus(working_bytes, STEP_BASE_BYTES);
    const uint64_t bytes = plus(contact_bytes, working_bytes);
    if (bytes == 0) return {};  // a steady scene: the engine holds all it will use

    memory::Claim granted =
        contact_bytes >= working_bytes && pairs.total() > 0
            ? claim(bytes, pairs.total(), "contact pairs")
            : claim(bytes, static_cast<uint64_t>(e.world.getNumCollisionObjects()), "bodies");
    engine_->solver.hold(held);
    step_granted_ = held;
    stepped_ = true;
    return granted;
}

}  // namespace tervalo::world

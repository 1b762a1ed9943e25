// What the engine will make for each change to the world, counted before it is made: the
// claim every change takes, the bodies' and pins' share of the engine's arrays, and a step's
// contacts and working memory. The geometry of the count is contact_estimate's; the world's
// operations call in here before they touch the engine.
#include "world/accounting.hpp"

#include <algorithm>
#include <climits>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "world/allocator.hpp"
#include "world/contact_estimate.hpp"
#include "world/engine.hpp"

namespace tervalo::world {
namespace {

// Entries the engine's walks of its trees keep on a stack of their own before they take one
// from the heap.
constexpr uint64_t ENGINE_WALK_ENTRIES = 64;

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
    if (adding.pairs == 0) return bytes;
    // A new pair is only a record in the pair cache until a step collides it: its record array
    // and its two hash arrays grow together.
    const btBroadphasePairArray& held = pairs.getOverlappingPairArray();
    return memory::plus(bytes, growth_bytes(static_cast<uint64_t>(held.size()),
                                            static_cast<uint64_t>(held.capacity()),
                                            adding.pairs, CACHED_PAIR_BYTES));
}

Engine::Met Engine::pairs_met(const Box& box, bool moving) const {
    // The filter test the pair cache makes before it adds a pair.
    const int group = moving ? btBroadphaseProxy::DefaultFilter : btBroadphaseProxy::StaticFilter;
    const int mask = moving ? btBroadphaseProxy::AllFilter
                            : btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter;
    const btDbvtVolume volume = btDbvtVolume::FromMM(box.lo, box.hi);
    // Counted by a walk like the engine's, on a stack of our own, so the count makes nothing in
    // the engine.
    Met met;
    uint64_t deepest = 0;
    std::vector<std::pair<const btDbvtNode*, uint64_t>>& stack = walk_stack;
    for (const btDbvt& tree : broadphase.m_sets) {
        if (tree.m_root != nullptr) stack.emplace_back(tree.m_root, 1);
        while (!stack.empty()) {
            const auto [node, depth] = stack.back();
            stack.pop_back();
            if (!Intersect(node->volume, volume)) continue;
            deepest = std::max(deepest, depth);
            if (node->isinternal()) {
                stack.emplace_back(node->childs[0], depth + 1);
                stack.emplace_back(node->childs[1], depth + 1);
                continue;
            }
            const auto* p = static_cast<const btBroadphaseProxy*>(node->data);
            if ((p->m_collisionFilterGroup & mask) != 0 && (group & p->m_collisionFilterMask) != 0)
                ++met.pairs;
        }
    }
    // The engine puts the new entry into its tree of moving entries first, beside the leaf its
    // descent picks (by the boxes' centres, which widening keeps), and then walks both trees for
    // its pairs, depth first, a node's two children stacked where it overlaps the box: the
    // stack holds at most the depth reached, plus one, and that walk reaches the new leaf.
    uint64_t inserted = 1;
    if (const btDbvtNode* node = broadphase.m_sets[0].m_root) {
        for (; node->isinternal(); ++inserted)
            node = node->childs[Select(volume, node->childs[0]->volume, node->childs[1]->volume)];
        ++inserted;
    }
    met.walk_bytes = doubling_bytes(ENGINE_WALK_ENTRIES, std::max(deepest, inserted) + 1,
                                    sizeof(btDbvtNode*));
    return met;
}

Engine::Met Engine::pairs_bound(bool moving) const {
    // A fixed body pairs only with the moving ones; a tree of n leaves is at most n deep, and the
    // new entry's tree has one leaf more.
    const auto entries = static_cast<uint64_t>(world.getNumCollisionObjects());
    Met met;
    met.pairs = moving ? entries : static_cast<uint64_t>(world.getNonStaticRigidBodies().size());
    const auto leaves = [&](int set) {
        return static_cast<uint64_t>(std::max(broadphase.m_sets[set].m_leaves, 0));
    };
    const uint64_t deepest = std::max(leaves(0) + 1, leaves(1));
    met.walk_bytes = doubling_bytes(ENGINE_WALK_ENTRIES, deepest + 1, sizeof(btDbvtNode*));
    return met;
}

uint64_t Engine::walk_entries() const {
    const auto depth = static_cast<uint64_t>(btDbvt::maxdepth(broadphase.m_sets[0].m_root) +
                                             btDbvt::maxdepth(broadphase.m_sets[1].m_root));
    return memory::plus(memory::times(3, depth), 8);
}

uint64_t Engine::walk_growth_bytes(uint64_t entries) const {
    uint64_t bytes = 0;
    for (const btDbvt& tree : broadphase.m_sets)
        if (entries > static_cast<uint64_t>(tree.m_stkStack.capacity()))
            bytes = memory::plus(bytes, memory::times(entries, sizeof(btDbvt::sStkNN)));
    return bytes;
}

void Engine::hold_walks(uint64_t entries) {
    const auto room = static_cast<int>(std::min<uint64_t>(entries, INT_MAX));
    for (btDbvt& tree : broadphase.m_sets)
        if (room > tree.m_stkStack.capacity()) tree.m_stkStack.reserve(room);
}

uint64_t Engine::joint_list_growth_bytes(BodyHandle h) const {
    const Body* b = find(h);
    if (b == nullptr) return 0;
    // Each joint goes into two lists on the body, its joints and the bodies it no longer
    // collides with, one pointer each: they grow one at a time, together, and never shrink.
    const auto size = static_cast<uint64_t>(b->rigid->getNumConstraintRefs());
    static_assert(sizeof(btTypedConstraint*) == sizeof(const btCollisionObject*));
    return 2 * world::growth_bytes(size, std::bit_ceil(size), 1, sizeof(btTypedConstraint*));
}

namespace {

memory::Granted try_claim(uint64_t bytes, memory::Small small, memory::Reading reading) {
    // A recent reading serves only where a wrong one cannot end the process: the engine's
    // allocator then falls back on its spare block, which must be whole and hold the call.
    if (reading == memory::Reading::recent &&
        (bytes > allocator::SPARE_BYTES ||
         (!allocator::spare_whole() && !allocator::restore_spare())))
        reading = memory::Reading::limits;
    return memory::claim(bytes, small, reading);
}

}  // namespace

memory::Claim claim(uint64_t bytes, uint64_t count, const char* counted, memory::Small small,
                    memory::Reading reading) {
    memory::Granted granted = try_claim(bytes, small, reading);
    if (granted.refused()) throw MemoryRefused(count, counted, granted.refusal());
    allocator::allow(bytes);
    return granted.take();
}

void refuse_afresh(uint64_t bytes, uint64_t count, const char* counted) {
    memory::forget_reading();
    const memory::Granted fresh =
        memory::claim(bytes, memory::Small::checked, memory::Reading::fresh);
    throw MemoryRefused(count, counted,
                        fresh.refused() ? fresh.refusal()
                                        : memory::Refusal{bytes, memory::available_bytes()});
}

std::unique_ptr<Engine> claimed_engine() {
    allocator::hook();  // its spare block first: the claim may rest on it
    const allocator::CallScope scope("PyTervaloWorld");
    memory::Claim held = claim(ENGINE_BYTES, 1, "worlds", memory::Small::checked,
                               memory::Reading::recent);
    const uint64_t mark = allocator::fallback_mark();
    std::unique_ptr<Engine> engine = make_engine();
    if (!allocator::fell_back_since(mark)) return engine;
    engine.reset();
    held = {};
    refuse_afresh(ENGINE_BYTES, 1, "worlds");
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

Addition body_addition(Engine& e, const btCollisionShape& shape, const btVector3& position,
                       bool dynamic, uint64_t pins, const char* counted) {
    Addition a;
    a.engine.bodies = 1;
    a.engine.moving = dynamic ? 1 : 0;
    a.engine.joints = pins;
    const Engine::Met bound = e.pairs_bound(dynamic);
    a.engine.pairs = bound.pairs;
    a.walk_bytes = bound.walk_bytes;
    a.box = box_at(shape, position);
    a.bytes = memory::plus(BODY_BYTES, memory::times(pins, PIN_BYTES));
    a.counted = counted;
    return a;
}

TervaloWorld::Admission::Admission(TervaloWorld& world, const Addition& addition)
    : world_(world), count_(addition.count), counted_(addition.counted) {
    Engine& e = *world.engine_;
    const Engine::Adding& adding = addition.engine;
    // The engine's arrays, the pair cache and our lists grow with what the world already
    // holds, not with the addition alone.
    const auto bytes_for = [&](const Engine::Adding& engine, uint64_t walk_bytes) {
        uint64_t bytes = memory::plus(addition.bytes, walk_bytes);
        bytes = memory::plus(bytes, e.growth_bytes(engine));
        bytes = memory::plus(bytes, growth_bytes(world.gear_, addition.gear));
        return memory::plus(bytes, growth_bytes(world.rope_links_, addition.rope_links));
    };
    bytes_ = bytes_for(adding, addition.walk_bytes);
    // The limits are as last read only where every change to them is reported: one lowered
    // since must refuse the addition before the engine makes anything, as it always has.
    constexpr auto checked = memory::Small::checked;
    constexpr auto limits = memory::Reading::limits;
    memory::Granted granted = try_claim(bytes_, checked, limits);
    uint64_t allowed = bytes_;
    if (addition.box && (granted.refused() || allocator::GUARDED)) {
        // Where a body's bounds do not fit, its pairs are counted where it goes in. The test
        // builds' guard holds the engine to the count and to the bound both.
        Engine::Adding exact = adding;
        const Engine::Met met = e.pairs_met(*addition.box, adding.moving > 0);
        exact.pairs = met.pairs;
        const uint64_t exact_bytes = bytes_for(exact, met.walk_bytes);
        if (granted.refused()) {
            bytes_ = exact_bytes;
            granted = try_claim(bytes_, checked, limits);
        }
        allowed = std::min(bytes_, exact_bytes);
    }
    if (granted.refused()) throw MemoryRefused(count_, counted_, granted.refusal());
    claim_ = granted.take();
    allocator::allow(allowed);
    reserve_more(e.bodies, adding.bodies);
    reserve_more(e.generations, adding.bodies);
    reserve_more(e.joints, adding.joints);
    reserve_more(e.rock_faces, adding.faces);
    reserve_more(world.gear_, addition.gear);
    reserve_more(world.rope_links_, addition.rope_links);
    before_ = e.counts();
    gear_ = world.gear_.size();
    rope_links_ = world.rope_links_.size();
    climber_ = world.climber_body_;
    fallback_mark_ = allocator::fallback_mark();
}

TervaloWorld::Admission::~Admission() {
    if (!settled_) undo();
}

void TervaloWorld::Admission::confirm() {
    settled_ = true;
    if (!allocator::fell_back_since(fallback_mark_)) return;
    undo();
    claim_ = {};
    refuse_afresh(bytes_, count_, counted_);
}

void TervaloWorld::Admission::undo() {
    world_.engine_->remove_since(before_);
    world_.gear_.resize(gear_);
    world_.rope_links_.resize(rope_links_);
    world_.climber_body_ = climber_;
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
    e.jointed.for_each([&](uint32_t first, uint32_t second) {
        if (first == second || second >= boxes.size()) return;
        const Box& a = boxes[first];
        const Box& b = boxes[second];
        if (!may_pair(a, b)) return;
        ++count.contacts;
        count.new_points += points_gained(a, b);
    });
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
    const bool resized = c.moving.size() != count;
    c.moving.resize(count);
    c.swept.resize(count);
    c.at.resize(count);
    bool left = changed;
    const btVector3 still(0, 0, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const btRigidBody& body = *bodies[static_cast<int>(i)];
        // A body at rest where its box was made last step has that box still, inside the box
        // it was counted in.
        if (!changed && !resized && body.getLinearVelocity() == still &&
            body.getAngularVelocity() == still && body.getWorldTransform() == c.at[i] &&
            c.swept[i] == 0)
            continue;
        const auto index = static_cast<std::size_t>(body.getUserIndex());
        c.moving[i] = box_of(body, dt, &c.radii[index], &c.swept[i]);
        c.at[i] = body.getWorldTransform();
        left = left || !within(c.moving[i], c.boxes[index]);
    }
    if (left) {
        // The trees change as bodies move: how deep they are is read where the count is made.
        c.walk_entries = e.walk_entries();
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
    working.objects = static_cast<uint64_t>(e.world.getNumCollisionObjects());
    working.joints = e.joints.size();
    working.joint_rows = c.joint_rows;

    // The pair cache grows for pairs beyond its arrays; manifolds and their algorithms come
    // from the heap once the pools are used; the working arrays grow past what they hold.
    StepLoad held = step_granted_;
    const btBroadphasePairArray& cache = e.pairs.getOverlappingPairArray();
    const auto capacity = static_cast<uint64_t>(cache.capacity());
    const uint64_t cached = std::max(pairs.total(), now.pairs);
    uint64_t cache_bytes = 0;
    if (capacity != c.cache_capacity || cached > c.cache_pairs) {
        c.cache = {};  // given back first: a new promise replaces it
        c.cache_bytes = 0;
        c.cache_pairs = cached;
        c.cache_capacity = capacity;
        cache_bytes = doubling_bytes(capacity, cached, CACHED_PAIR_BYTES);
    }
    // What the standing promises cover, the engine may make in this step.
    allocator::allow(plus(plus(c.cache_bytes, c.release_bytes), c.arrays_bytes));
    uint64_t contact_bytes = cache_bytes;
    const uint64_t made = std::max(now.manifolds, POOLED_MANIFOLDS);
    if (pairs.contacts > made)
        contact_bytes = plus(contact_bytes, times(pairs.contacts - made, MANIFOLD_BYTES));
    const uint64_t contact_arrays = step_growth_bytes(contacts, held);
    contact_bytes = plus(contact_bytes, contact_arrays);
    uint64_t working_bytes = step_growth_bytes(working, held);
    working_bytes = plus(working_bytes, e.walk_growth_bytes(c.walk_entries));
    if (!stepped_) working_bytes = plus(working_bytes, STEP_BASE_BYTES);
    const uint64_t arrays = plus(contact_arrays, working_bytes);
    const uint64_t bytes = plus(contact_bytes, working_bytes);
    if (bytes == 0) return {};  // a steady scene: the engine holds all it will use

    memory::Claim granted =
        contact_bytes >= working_bytes && pairs.total() > 0
            ? claim(bytes, pairs.total(), "contact pairs")
            : claim(bytes, static_cast<uint64_t>(e.world.getNumCollisionObjects()), "bodies");
    // The cache's share stands until the count or the cache changes.
    c.cache = granted.split(cache_bytes);
    c.cache_bytes = cache_bytes;
    c.arrays.merge(granted.split(arrays));
    c.arrays_bytes = plus(c.arrays_bytes, arrays);
    engine_->solver.hold(held);
    engine_->hold_walks(c.walk_entries);
    step_granted_ = held;
    stepped_ = true;
    return granted;
}

}  // namespace tervalo::world

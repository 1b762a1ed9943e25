// What the engine will make for each change to the world, counted before it is made: the
// claim every change takes, the bodies' and pins' share of the engine's arrays, and a step's
// contacts and working memory. The geometry of the count is contact_estimate's; the world's
// operations call in here before they touch the engine.
#include "world/accounting.hpp"

#include <algorithm>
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
    // The insertion walks each tree as this does, depth first, a node's two children stacked
    // where it overlaps the box: its stack holds at most the depth reached, plus one. Walked
    // here on a stack of our own, so the count makes nothing in the engine.
    Met met;
    uint64_t deepest = 0;
    std::vector<std::pair<const btDbvtNode*, uint64_t>> stack;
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
    // The new entry goes into its tree before the walk, which may then reach one deeper.
    met.walk_bytes = doubling_bytes(ENGINE_WALK_ENTRIES, deepest + 2, sizeof(btDbvtNode*));
    return met;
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

memory::Claim claim(uint64_t bytes, uint64_t count, const char* counted, memory::Small small,
                    memory::Reading reading) {
    // A recent reading serves only where a wrong one cannot end the process: the engine's
    // allocator then falls back on its spare block, which must be whole and hold the call.
    if (reading == memory::Reading::recent &&
        (bytes > allocator::SPARE_BYTES ||
         (!allocator::spare_whole() && !allocator::restore_spare())))
        reading = memory::Reading::limits;
    memory::Granted granted = memory::claim(bytes, small, reading);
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
    const uint64_t fallbacks = allocator::fallbacks();
    std::unique_ptr<Engine> engine = make_engine();
    if (allocator::fallbacks() == fallbacks) return engine;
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
    const Engine::Met met = e.pairs_met(box_at(shape, position), dynamic);
    a.engine.pairs = met.pairs;
    a.bytes = memory::plus(BODY_BYTES, memory::times(pins, PIN_BYTES));
    a.bytes = memory::plus(a.bytes, met.walk_bytes);
    a.counted = counted;
    return a;
}

TervaloWorld::Admission::Admission(TervaloWorld& world, const Addition& addition)
    : world_(world), count_(addition.count), counted_(addition.counted) {
    Engine& e = *world.engine_;
    const Engine::Adding& adding = addition.engine;
    // The engine's arrays, the pair cache and our lists grow with what the world already
    // holds, not with the addition alone.
    uint64_t bytes = memory::plus(addition.bytes, e.growth_bytes(adding));
    bytes = memory::plus(bytes, growth_bytes(world.gear_, addition.gear));
    bytes = memory::plus(bytes, growth_bytes(world.rope_links_, addition.rope_links));
    bytes_ = bytes;
    claim_ = world::claim(bytes, addition.count, addition.counted, memory::Small::checked,
                          memory::Reading::recent);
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
    fallbacks_ = allocator::fallbacks();
}

TervaloWorld::Admission::~Admission() {
    if (!settled_) undo();
}

void TervaloWorld::Admission::confirm() {
    settled_ = true;
    if (allocator::fallbacks() == fallbacks_) return;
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

// The pairs of jointed bodies that the count of pairs takes to collide: the engine pairs them
// but never lets them collide. Each two bodies once, however many joints they share. `boxes`
// are in the order of the engine's objects, as Engine::boxes() gives them.
PairCount jointed_pairs(const Engine& e, const std::vector<Box>& boxes) {
    std::vector<std::pair<uint32_t, uint32_t>> jointed;
    jointed.reserve(e.joints.size());
    for (const Engine::Joint& j : e.joints) {
        const auto [first, second] = std::minmax(j.first.index, j.second.index);
        if (first != second) jointed.emplace_back(first, second);  // pinned to itself: no pair
    }
    std::sort(jointed.begin(), jointed.end());
    jointed.erase(std::unique(jointed.begin(), jointed.end()), jointed.end());
    const auto box_of_body = [&](uint32_t body) -> const Box* {
        if (body >= e.bodies.size()) return nullptr;
        const auto at = static_cast<std::size_t>(e.bodies[body].rigid->getWorldArrayIndex());
        return at < boxes.size() ? &boxes[at] : nullptr;
    };
    PairCount count;
    for (const auto& [first, second] : jointed) {
        const Box* a = box_of_body(first);
        const Box* b = box_of_body(second);
        if (a == nullptr || b == nullptr || !may_pair(*a, *b)) continue;
        ++count.contacts;
        count.new_points += points_gained(*a, *b);
    }
    return count;
}

}  // namespace

ContactLoad TervaloWorld::contact_load() const {
    return {static_cast<uint64_t>(engine_->pairs.getNumOverlappingPairs()),
            static_cast<uint64_t>(engine_->dispatcher.getNumManifolds())};
}

uint64_t TervaloWorld::pair_bound() const {
    const std::vector<bool> releasing = releasable_gear();
    std::vector<Box> boxes = engine_->boxes(dt_, &releasing);
    return std::max(count_pairs(boxes).total(),
                    static_cast<uint64_t>(engine_->pairs.getNumOverlappingPairs()));
}

std::vector<bool> TervaloWorld::releasable_gear() const {
    const Engine& e = *engine_;
    std::vector<bool> flags;
    if (std::all_of(gear_.begin(), gear_.end(), [](const GearRecord& g) { return g.failed; }))
        return flags;
    // Gear fails when the rope links pinned to it pull harder than its threshold. With none
    // pinned its force reads -0.0, which passes only a threshold below zero.
    std::vector<bool> pinned(e.bodies.size(), false);
    for (const Engine::Joint& j : e.joints) {
        const Engine::Body* a = e.find(j.first);
        const Engine::Body* b = e.find(j.second);
        if (a == nullptr || b == nullptr) continue;
        if (b->rope_link_position != NOT_A_ROPE_LINK) pinned[j.first.index] = true;
        if (a->rope_link_position != NOT_A_ROPE_LINK) pinned[j.second.index] = true;
    }
    flags.assign(e.bodies.size(), false);
    for (const GearRecord& g : gear_)
        if (!g.failed && e.find(g.body) != nullptr)
            flags[g.body.index] = g.threshold_n() < 0.0f || pinned[g.body.index];
    return flags;
}

memory::Claim TervaloWorld::claim_step(float dt) {
    using memory::plus;
    using memory::times;
    const Engine& e = *engine_;
    const std::vector<bool> releasing = releasable_gear();
    std::vector<Box> boxes = e.boxes(dt, &releasing);
    const PairCount held_apart = jointed_pairs(e, boxes);  // before the count reorders them
    PairCount pairs = count_pairs(boxes);
    pairs.contacts -= std::min(pairs.contacts, held_apart.contacts);
    pairs.new_points -= std::min(pairs.new_points, held_apart.new_points);
    pairs.released = memory::plus(pairs.released, held_apart.contacts);  // held, never colliding
    const ContactLoad now = contact_load();

    // A manifold keeps its points from step to step and gains at most a pair's share in one.
    uint64_t points = 0;
    for (int i = 0; i < e.dispatcher.getNumManifolds(); ++i) {
        const btPersistentManifold& manifold = *e.dispatcher.getManifoldByIndexInternal(i);
        points += static_cast<uint64_t>(manifold.getNumContacts());
    }
    StepLoad contacts;
    contacts.manifolds = std::max(pairs.contacts, now.manifolds);
    contacts.points =
        std::min(plus(points, pairs.new_points), times(pairs.contacts, MANIFOLD_POINTS));
    StepLoad working;
    working.bodies = static_cast<uint64_t>(e.world.getNonStaticRigidBodies().size());
    working.joints = e.joints.size();
    for (const Engine::Joint& j : e.joints) working.joint_rows += j.motor ? 6 : 3;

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

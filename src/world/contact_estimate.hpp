// The count of what the engine will hold for contacts, made before it makes them: the boxes
// its broadphase sees, how far beyond them it pairs, the pairs of overlapping boxes among a
// set and those a straight rope makes as its links go in, and the bytes the engine keeps per
// pair and per contact. Pure geometry over boxes: no world, no engine state.
#pragma once

#include <BulletCollision/BroadphaseCollision/btBroadphaseProxy.h>
#include <LinearMath/btVector3.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "world/step_load.hpp"

// The estimates, and the world's readings, are single-precision arithmetic.
#ifdef BT_USE_DOUBLE_PRECISION
#error "the world needs the single-precision build of Bullet"
#endif
static_assert(sizeof(btScalar) == sizeof(float));

namespace tervalo::world {

// What decides how many contact points a pair can gain in one step: the engine's box-box test
// and the triangles of a mesh give up to four at once, any other two convex shapes one.
// Measured: a pile of cams made 4 points a pair in its first step of contact, links, bolts and
// belayers 1.
enum class ShapeKind : uint8_t { convex, box, mesh };

// A body's box as the engine's broadphase sees it, with what decides its pairs.
struct Box {
    btVector3 lo;
    btVector3 hi;
    // The broadphase filter: two boxes pair only when each one's group is in the other's mask,
    // which keeps static bodies (rock faces included) from pairing with one another.
    int group = btBroadphaseProxy::DefaultFilter;
    int mask = btBroadphaseProxy::AllFilter;
    ShapeKind kind = ShapeKind::box;  // the most points where nothing is known
    // Fixed gear that may fail in the step: it goes back in as a moving body after it, pairing
    // with every box it overlaps.
    bool releasing = false;
};

// How far beyond a body's own box the engine pairs it (m): every box is widened by the
// contact breaking threshold, and a broadphase tree leaf, widened by its margin, is refitted
// only once the box has left it, so it can reach twice the margin beyond the box.
btScalar pair_reach();

// Grows the box by `by` on every side. A box the engine cannot place (a NaN bound) overlaps
// everything.
void widen_box(Box& box, btScalar by);

// As the engine tests: touching boxes overlap.
bool overlap(const Box& a, const Box& b);

// Whether the engine pairs two boxes: they overlap and each one's group is in the other's mask.
bool may_pair(const Box& a, const Box& b);

// Contact points a pair of these boxes can gain in one step: none unless they come within the
// contact breaking threshold of each other.
uint64_t points_gained(const Box& a, const Box& b);

// Candidates a sweep checks before it settles for a bound.
inline constexpr uint64_t SWEEP_CANDIDATES = uint64_t{1} << 26;

// The pairs a step can hold among a set of boxes.
struct PairCount {
    uint64_t contacts = 0;    // pairs that may collide in the step
    uint64_t new_points = 0;  // contact points those can gain in the step
    // Pairs the pair cache keeps that never collide: jointed bodies, and those released gear
    // makes after the step as it goes back in.
    uint64_t cache_only = 0;
    uint64_t total() const { return contacts + cache_only; }
    PairCount& operator+=(const PairCount& more);
};

// A static box that stays static: it pairs with no other such box.
bool stays_fixed(const Box& b);

// Boxes that stay fixed (stays_fixed()), sorted once along the axis on which they spread
// widest, so that boxes which move are counted against them without going through them all.
// The few much longer than the rest (rock faces) are kept aside and checked against each box.
class FixedBoxes {
public:
    FixedBoxes() = default;
    explicit FixedBoxes(std::vector<Box> boxes);
    // Adds the pairs `box`, which does not stay fixed, makes with these to `count`, unless
    // that means checking more than `budget` candidates: then it adds none and returns false.
    // `budget` is lowered by the candidates checked.
    bool count_against(const Box& box, PairCount& count, uint64_t& budget) const;
    // The candidates count_against() checks for `box`: no count exceeds them.
    uint64_t candidates(const Box& box) const;
    bool empty() const { return sorted_.empty() && long_.empty(); }

private:
    std::pair<std::vector<Box>::const_iterator, std::vector<Box>::const_iterator> near(
        const Box& box) const;
    int axis_ = 0;
    btScalar longest_ = 0;  // the longest of sorted_ along the axis
    std::vector<Box> sorted_;
    std::vector<Box> long_;
};

// Pairs among boxes none of which stays fixed: a sort and sweep along the axis on which they
// spread widest, each candidate checked on all three; where that would check more than
// SWEEP_CANDIDATES, a uniform grid of cells about as large as most boxes, which does not
// degrade where many boxes share one coordinate (a lattice). Where that too would check more,
// a bound: the fewest candidates of either, each gaining the most points. Reorders `boxes`.
PairCount count_moving(std::vector<Box>& boxes);

// Pairs of overlapping boxes whose filters let them pair: those that stay fixed are never
// checked against each other; the rest are counted among themselves (count_moving()) and
// against the fixed ones (FixedBoxes). Reorders `boxes`.
PairCount count_pairs(std::vector<Box>& boxes);

// The overlapping pairs that `count` boxes of half extents `half` centred on p + i g (i from 0)
// make among themselves and with `others`, counted without making the boxes. The rope's link
// positions are single-precision rounding of these: every range of links is taken one link
// wider.
uint64_t rope_pairs(uint64_t count, const btVector3& p, const btVector3& g, const btVector3& half,
                    const std::vector<Box>& others);

// What the engine holds for each pair of bodies whose boxes overlap (bytes): the pair cache
// keeps a 32-byte record and 8 bytes of hash links per pair, in arrays that double.
inline constexpr uint64_t CACHED_PAIR_BYTES = 40;

// From its first step a pair that may collide has a contact manifold (880 bytes) and a
// collision algorithm (at most 120), from the engine's pools of 4,096 each and then from the
// heap: 1,016 bytes with the allocator's own, measured.
inline constexpr uint64_t POOLED_MANIFOLDS = 4096;
inline constexpr uint64_t MANIFOLD_BYTES = 1024;
// Points a manifold holds at most.
inline constexpr uint64_t MANIFOLD_POINTS = 4;

// Bytes the step's working arrays allocate at their peak to grow from holding `held` to
// `need`, and `held` raised to what they then hold. Measured through the engine's allocator:
// a solver body of 248 bytes for each moving body and one more, in an array made to size, with
// an 8-byte entry for it in the island search and in two lists that double; for each joint
// row a 160-byte row and its 4-byte place, and 16 bytes a joint, in arrays made to size; for
// each contact point a row and a friction row of 160 bytes and two 4-byte places, the rows in
// arrays that double; for each manifold an 8-byte entry in three lists that double. The first
// step also makes the broadphase trees' walking stacks, STEP_BASE_BYTES in all.
uint64_t step_growth_bytes(const StepLoad& need, StepLoad& held);
inline constexpr uint64_t STEP_BASE_BYTES = uint64_t{16} << 10;

// Bytes an array that doubles from `capacity` (from 1 when empty) allocates at its peak to
// hold `needed` entries of `element` bytes: the last block, and the one before it where that
// too was made on the way.
uint64_t doubling_bytes(uint64_t capacity, uint64_t needed, uint64_t element);
// What such an array holds once it has grown from `capacity` to hold `needed`.
uint64_t doubled_capacity(uint64_t capacity, uint64_t needed);

}  // namespace tervalo::world

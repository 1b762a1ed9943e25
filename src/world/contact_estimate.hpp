// The count of what the engine will hold for contacts, made before it makes them: the boxes
// its broadphase sees, how far beyond them it pairs, the pairs of overlapping boxes among a
// set and those a straight rope makes as its links go in, and the bytes the engine keeps per
// pair and per contact. Pure geometry over boxes: no world, no engine state.
#pragma once

#include <LinearMath/btVector3.h>

#include <cstdint>
#include <vector>

// The estimates, and the world's readings, are single-precision arithmetic.
#ifdef BT_USE_DOUBLE_PRECISION
#error "the world needs the single-precision build of Bullet"
#endif
static_assert(sizeof(btScalar) == sizeof(float));

namespace tervalo::world {

// A body's box as the engine's broadphase sees it.
struct Box {
    btVector3 lo;
    btVector3 hi;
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

// Candidates a sweep checks before it settles for a bound.
inline constexpr uint64_t SWEEP_CANDIDATES = uint64_t{1} << 26;

// Pairs of overlapping boxes: a sort and sweep along the axis on which the boxes spread widest,
// each candidate checked on all three. Where that would check more than SWEEP_CANDIDATES it
// gives instead the fewest candidates on any one axis, which no count exceeds. Sorts `boxes`.
uint64_t overlapping_pairs(std::vector<Box>& boxes);

// The overlapping pairs that `count` boxes of half extents `half` centred on p + i g (i from 0)
// make among themselves and with `others`, counted without making the boxes. The rope's link
// positions are single-precision rounding of these: every range of links is taken one link
// wider.
uint64_t rope_pairs(uint64_t count, const btVector3& p, const btVector3& g, const btVector3& half,
                    const std::vector<Box>& others);

// What the engine holds for each pair of bodies whose boxes overlap (bytes). The pair cache
// keeps a 32-byte record and 8 bytes of hash links per pair in arrays that double: up to
// 3 x 40 while one grows. From the first step a pair that may collide also has a contact
// manifold (880 bytes) and its collision algorithm (120) from the heap once the engine's pools
// of 4,096 are used, and the solver two 160-byte rows per contact point. Measured: links 0.5 m
// long 1 mm apart held 1.36 KB per pair at their peak over three steps (2,000 links, 1.09
// million pairs), and 1.67 mm apart 1.51 KB (6,000 links, 2.27 million pairs).
inline constexpr uint64_t PAIR_BYTES = 128;
inline constexpr uint64_t CONTACT_BYTES = 1536;

}  // namespace tervalo::world

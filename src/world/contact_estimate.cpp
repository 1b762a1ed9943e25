#include "world/contact_estimate.hpp"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/NarrowPhaseCollision/btPersistentManifold.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/memory.hpp"

namespace tervalo::world {

btScalar pair_reach() { return gContactBreakingThreshold + 2 * gDbvtMargin; }

void widen_box(Box& box, btScalar by) {
    box.lo -= btVector3(by, by, by);
    box.hi += btVector3(by, by, by);
    // A box the engine cannot place overlaps everything; NaN would also break the sort.
    for (int k = 0; k < 3; ++k) {
        if (std::isnan(box.lo[k])) box.lo[k] = -BT_INFINITY;
        if (std::isnan(box.hi[k])) box.hi[k] = BT_INFINITY;
    }
}

bool overlap(const Box& a, const Box& b) {
    for (int k = 0; k < 3; ++k)
        if (a.lo[k] > b.hi[k] || a.hi[k] < b.lo[k]) return false;
    return true;
}

namespace {

// Whether two boxes' filters let the engine pair them.
bool filters_pair(const Box& a, const Box& b) {
    return (a.group & b.mask) != 0 && (b.group & a.mask) != 0;
}

// A static box that stays static: it pairs with no other such box.
bool stays_fixed(const Box& b) {
    return b.group == btBroadphaseProxy::StaticFilter &&
           (b.mask & btBroadphaseProxy::StaticFilter) == 0 && !b.releasing;
}

// The box of released gear: in the default group, pairing with everything.
Box released(Box b) {
    if (b.releasing) {
        b.group = btBroadphaseProxy::DefaultFilter;
        b.mask = btBroadphaseProxy::AllFilter;
    }
    return b;
}

void count_pair(const Box& a, const Box& b, PairCount& count) {
    if (!overlap(a, b)) return;
    if (filters_pair(a, b)) {
        ++count.contacts;
        count.new_points += points_gained(a, b);
    } else if ((a.releasing || b.releasing) && filters_pair(released(a), released(b))) {
        ++count.released;
    }
}

using Boxes = std::vector<Box>::iterator;

// The boxes of [first, last), sorted by start on the axis, that start within [lo, hi], or
// within (lo, hi] when `after_lo`.
std::pair<Boxes, Boxes> starting_within(Boxes first, Boxes last, int axis, btScalar lo,
                                        btScalar hi, bool after_lo) {
    const auto before = [axis](const Box& b, btScalar x) { return b.lo[axis] < x; };
    const auto not_after = [axis](btScalar x, const Box& b) { return x < b.lo[axis]; };
    const Boxes from = after_lo ? std::upper_bound(first, last, lo, not_after)
                                : std::lower_bound(first, last, lo, before);
    return {from, std::upper_bound(from, last, hi, not_after)};
}

// Candidates on one axis alone, moving boxes [first, mid) against each other and the fixed
// [mid, last): every overlapping pair counted at least once. Sorts both parts on the axis.
uint64_t bipartite_candidates(Boxes first, Boxes mid, Boxes last, int axis) {
    const auto by_start = [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; };
    std::sort(first, mid, by_start);
    std::sort(mid, last, by_start);
    uint64_t candidates = 0;
    for (Boxes m = first; m != mid; ++m) {
        const auto [a, b] = starting_within(first, mid, axis, m->lo[axis], m->hi[axis], false);
        const auto [c, d] = starting_within(mid, last, axis, m->lo[axis], m->hi[axis], false);
        candidates += static_cast<uint64_t>(b - a) - 1 + static_cast<uint64_t>(d - c);
    }
    for (Boxes f = mid; f != last; ++f) {
        const auto [a, b] = starting_within(first, mid, axis, f->lo[axis], f->hi[axis], true);
        candidates += static_cast<uint64_t>(b - a);
    }
    return candidates;
}

}  // namespace

bool may_pair(const Box& a, const Box& b) { return overlap(a, b) && filters_pair(a, b); }

uint64_t points_gained(const Box& a, const Box& b) {
    // A point is made only within the contact breaking threshold: the boxes less the
    // broadphase margins beyond it must still overlap.
    const btScalar inset = pair_reach() - gContactBreakingThreshold;
    for (int k = 0; k < 3; ++k)
        if (a.lo[k] + inset > b.hi[k] - inset || a.hi[k] - inset < b.lo[k] + inset) return 0;
    const bool many = a.kind == ShapeKind::mesh || b.kind == ShapeKind::mesh ||
                      (a.kind == ShapeKind::box && b.kind == ShapeKind::box);
    return many ? MANIFOLD_POINTS : 1;
}

PairCount count_pairs(std::vector<Box>& boxes) {
    PairCount count;
    // Static boxes never pair with each other: only the moving ones are swept, among
    // themselves and against the static ones.
    const Boxes first = boxes.begin(), last = boxes.end();
    const Boxes mid = std::partition(first, last, [](const Box& b) { return !stays_fixed(b); });
    if (mid == first || boxes.size() < 2) return count;
    int axis = 0;
    btScalar widest = -1;
    for (int k = 0; k < 3; ++k) {
        btScalar lo = BT_INFINITY, hi = -BT_INFINITY;
        for (const Box& b : boxes) {
            lo = std::min(lo, b.lo[k]);
            hi = std::max(hi, b.lo[k]);
        }
        if (hi - lo > widest) {
            widest = hi - lo;
            axis = k;
        }
    }
    const auto by_start = [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; };
    std::sort(first, mid, by_start);
    std::sort(mid, last, by_start);
    uint64_t checked = 0;
    const auto beyond_limit = [&](std::ptrdiff_t more) {
        checked += static_cast<uint64_t>(more);
        return checked > SWEEP_CANDIDATES;
    };
    bool settled = true;
    for (Boxes m = first; m != mid && settled; ++m) {
        for (Boxes o = m + 1; settled && o != mid && o->lo[axis] <= m->hi[axis]; ++o) {
            settled = !beyond_limit(1);
            if (settled) count_pair(*m, *o, count);
        }
        if (mid == last) continue;
        const auto [c, d] = starting_within(mid, last, axis, m->lo[axis], m->hi[axis], false);
        if (beyond_limit(d - c)) settled = false;
        for (Boxes f = c; f != d && settled; ++f) count_pair(*m, *f, count);
    }
    for (Boxes f = mid; f != last && settled; ++f) {
        const auto [a, b] = starting_within(first, mid, axis, f->lo[axis], f->hi[axis], true);
        if (beyond_limit(b - a)) settled = false;
        for (Boxes m = a; m != b && settled; ++m) count_pair(*m, *f, count);
    }
    if (settled) return count;
    uint64_t bound = UINT64_MAX;
    for (int k = 0; k < 3; ++k) bound = std::min(bound, bipartite_candidates(first, mid, last, k));
    return PairCount{bound, memory::times(bound, MANIFOLD_POINTS), 0};
}

uint64_t doubled_capacity(uint64_t capacity, uint64_t needed) {
    uint64_t grown = std::max<uint64_t>(capacity, 1);
    while (grown < needed && grown <= memory::UNLIMITED / 2) grown *= 2;
    return grown < needed ? memory::UNLIMITED : grown;
}

uint64_t doubling_bytes(uint64_t capacity, uint64_t needed, uint64_t element) {
    if (needed <= capacity) return 0;
    const uint64_t grown = doubled_capacity(capacity, needed);
    // The block before the last was made on the way too, unless it is the one held.
    const uint64_t before = grown / 2 > capacity ? grown / 2 : 0;
    return memory::times(memory::plus(grown, before), element);
}

namespace {

constexpr uint64_t SOLVER_BODY_BYTES = 248;
constexpr uint64_t ROW_BYTES = 160;
constexpr uint64_t ENTRY_BYTES = 8;  // a pointer, or an island search's pair of ints
constexpr uint64_t PLACE_BYTES = 4;  // an int

}  // namespace

uint64_t step_growth_bytes(const StepLoad& need, StepLoad& held) {
    using memory::plus;
    using memory::times;
    uint64_t bytes = 0;
    if (need.bodies > held.bodies) {
        bytes = plus(bytes, times(plus(need.bodies, 1), SOLVER_BODY_BYTES));
        bytes = plus(bytes, times(need.bodies, ENTRY_BYTES));
        bytes = plus(bytes, times(2, doubling_bytes(held.bodies, need.bodies, ENTRY_BYTES)));
        held.bodies = need.bodies;  // the solver's bodies are made to size
    }
    if (need.joint_rows > held.joint_rows || need.joints > held.joints) {
        const uint64_t rows = std::max(need.joint_rows, held.joint_rows);
        const uint64_t joints = std::max(need.joints, held.joints);
        bytes = plus(bytes, times(rows, ROW_BYTES + PLACE_BYTES));
        bytes = plus(bytes, times(joints, 2 * ENTRY_BYTES));
        bytes = plus(bytes, doubling_bytes(held.joints, joints, ENTRY_BYTES));
        held.joint_rows = rows;
        held.joints = joints;
    }
    if (need.points > held.points) {
        // A row array and a friction row array, grown in turn: at the peak one has its last
        // block and the other its last two.
        bytes = plus(bytes, doubling_bytes(held.points, need.points, ROW_BYTES));
        bytes = plus(bytes, times(doubled_capacity(held.points, need.points), ROW_BYTES));
        bytes = plus(bytes, times(need.points, 2 * PLACE_BYTES));
        held.points = doubled_capacity(held.points, need.points);
    }
    if (need.manifolds > held.manifolds) {
        bytes = plus(bytes, times(3, doubling_bytes(held.manifolds, need.manifolds, ENTRY_BYTES)));
        held.manifolds = doubled_capacity(held.manifolds, need.manifolds);
    }
    return bytes;
}

uint64_t rope_pairs(uint64_t count, const btVector3& p, const btVector3& g, const btVector3& half,
                    const std::vector<Box>& others) {
    const double n = static_cast<double>(count);
    for (int k = 0; k < 3; ++k)
        if (!std::isfinite(p[k]) || !std::isfinite(g[k]))  // nowhere in particular: all of them
            return memory::plus(memory::times(count, count / 2),
                                memory::times(count, others.size()));
    // Links i and i + m overlap up to the least gap m on any axis.
    double reach = n - 1;
    for (int k = 0; k < 3; ++k)
        if (g[k] != 0) reach = std::min(reach, std::floor(2.0 * half[k] / std::fabs(g[k])) + 1);
    const auto m = static_cast<uint64_t>(reach);
    uint64_t pairs = memory::times(m, count) - m * (m + 1) / 2;
    // With another box: the links whose centre lies within its box grown by a link's half
    // extents, on every axis.
    for (const Box& o : others) {
        double first = 0, last = n - 1;
        for (int k = 0; k < 3 && first <= last; ++k) {
            const double lo = static_cast<double>(o.lo[k]) - half[k] - p[k];
            const double hi = static_cast<double>(o.hi[k]) + half[k] - p[k];
            if (g[k] == 0) {
                if (lo > 0 || hi < 0) last = -1;
                continue;
            }
            const double a = lo / g[k], b = hi / g[k];
            first = std::max(first, std::ceil(std::min(a, b)) - 1);
            last = std::min(last, std::floor(std::max(a, b)) + 1);
        }
        if (first <= last) pairs = memory::plus(pairs, static_cast<uint64_t>(last - first) + 1);
    }
    return pairs;
}

}  // namespace tervalo::world

#include "world/contact_estimate.hpp"

#include <BulletCollision/BroadphaseCollision/btDbvtBroadphase.h>
#include <BulletCollision/NarrowPhaseCollision/btPersistentManifold.h>

#include <algorithm>
#include <cmath>

#include "core/memory.hpp"

namespace tervalo::world {
namespace {

// Pairs of boxes along one axis whose intervals overlap, each counted at least once.
uint64_t axis_candidates(const std::vector<Box>& boxes, int axis) {
    std::vector<btScalar> starts;
    starts.reserve(boxes.size());
    for (const Box& b : boxes) starts.push_back(b.lo[axis]);
    std::sort(starts.begin(), starts.end());
    uint64_t candidates = 0;
    for (const Box& b : boxes) {
        const auto first = std::lower_bound(starts.begin(), starts.end(), b.lo[axis]);
        const auto past = std::upper_bound(first, starts.end(), b.hi[axis]);
        candidates += static_cast<uint64_t>(past - first) - 1;  // less the box itself
    }
    return candidates;
}

}  // namespace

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

uint64_t overlapping_pairs(std::vector<Box>& boxes) {
    if (boxes.size() < 2) return 0;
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
    std::sort(boxes.begin(), boxes.end(),
              [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; });
    uint64_t pairs = 0;
    uint64_t checked = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        for (std::size_t j = i + 1; j < boxes.size() && boxes[j].lo[axis] <= boxes[i].hi[axis];
             ++j) {
            if (++checked > SWEEP_CANDIDATES)
                return std::min({axis_candidates(boxes, 0), axis_candidates(boxes, 1),
                                 axis_candidates(boxes, 2)});
            if (overlap(boxes[i], boxes[j])) ++pairs;
        }
    }
    return pairs;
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

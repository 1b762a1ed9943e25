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
        ++count.cache_only;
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

// Candidates on one axis alone among boxes [first, last): every overlapping pair counted at
// least once. Sorts them on the axis.
uint64_t axis_candidates(Boxes first, Boxes last, int axis) {
    const auto by_start = [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; };
    std::sort(first, last, by_start);
    uint64_t candidates = 0;
    for (Boxes m = first; m != last; ++m) {
        const auto [a, b] = starting_within(m + 1, last, axis, m->lo[axis], m->hi[axis], false);
        candidates += static_cast<uint64_t>(b - a);
    }
    return candidates;
}

// The axis on which the starts of `boxes` spread widest.
int widest_axis(const std::vector<Box>& boxes) {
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
    return axis;
}

// Sort and sweep along the widest axis; false, with `count` partly made, past `budget`.
bool sweep(std::vector<Box>& boxes, PairCount& count, uint64_t budget) {
    const int axis = widest_axis(boxes);
    const auto by_start = [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; };
    std::sort(boxes.begin(), boxes.end(), by_start);
    for (Boxes m = boxes.begin(); m != boxes.end(); ++m)
        for (Boxes o = m + 1; o != boxes.end() && o->lo[axis] <= m->hi[axis]; ++o) {
            if (budget-- == 0) return false;
            count_pair(*m, *o, count);
        }
    return true;
}

// A cell of the grid.
struct Cell {
    int64_t at[3];
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

// Cells a box spans on each axis at most to be filed in the grid; a longer one is checked
// against every box.
constexpr int64_t GRID_SPAN = 2;
// Where a cell's number stays exact in float and fits its integer.
constexpr btScalar GRID_REACH = btScalar(1 << 22);

// The grid count: each box filed in every cell it touches, each pair checked in the one cell
// holding the low corner of the two boxes' common part, so once. Past `budget` candidates it
// gives instead the candidates it would check, false.
bool grid(const std::vector<Box>& boxes, PairCount& count, uint64_t budget, uint64_t& bound) {
    // Cells as long as the typical box's longest side: most boxes span at most two a side.
    std::vector<btScalar> sides;
    sides.reserve(boxes.size());
    for (const Box& b : boxes) {
        const btVector3 d = b.hi - b.lo;
        const btScalar side = std::max({d.x(), d.y(), d.z()});
        if (std::isfinite(side)) sides.push_back(side);
    }
    if (sides.empty()) return false;
    std::nth_element(sides.begin(), sides.begin() + sides.size() / 2, sides.end());
    const btScalar size = std::max(sides[sides.size() / 2], btScalar(1e-3));
    const auto cell_of = [size](btScalar x) { return static_cast<int64_t>(std::floor(x / size)); };

    std::vector<std::pair<Cell, uint32_t>> filed;
    std::vector<uint32_t> large;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const Box& b = boxes[i];
        Cell lo{}, hi{};
        bool fits = true;
        for (int k = 0; k < 3 && fits; ++k) {
            fits = std::fabs(b.lo[k] / size) < GRID_REACH && std::fabs(b.hi[k] / size) < GRID_REACH;
            if (!fits) break;
            lo.at[k] = cell_of(b.lo[k]);
            hi.at[k] = cell_of(b.hi[k]);
            fits = hi.at[k] - lo.at[k] < GRID_SPAN;
        }
        if (!fits) {
            large.push_back(static_cast<uint32_t>(i));
            continue;
        }
        for (int64_t x = lo.at[0]; x <= hi.at[0]; ++x)
            for (int64_t y = lo.at[1]; y <= hi.at[1]; ++y)
                for (int64_t z = lo.at[2]; z <= hi.at[2]; ++z)
                    filed.push_back({Cell{{x, y, z}}, static_cast<uint32_t>(i)});
    }
    std::sort(filed.begin(), filed.end());
    // Candidates first: a pair shares at least one cell, or one of them is large.
    uint64_t candidates = memory::times(large.size(), boxes.size());
    for (std::size_t r = 0; r < filed.size();) {
        std::size_t e = r;
        while (e < filed.size() && filed[e].first == filed[r].first) ++e;
        candidates = memory::plus(candidates, memory::times(e - r, (e - r - 1)) / 2);
        r = e;
    }
    if (candidates > budget) {
        bound = candidates;
        return false;
    }
    for (std::size_t r = 0; r < filed.size();) {
        std::size_t e = r;
        while (e < filed.size() && filed[e].first == filed[r].first) ++e;
        for (std::size_t i = r; i < e; ++i)
            for (std::size_t j = i + 1; j < e; ++j) {
                const Box& a = boxes[filed[i].second];
                const Box& b = boxes[filed[j].second];
                bool here = true;
                for (int k = 0; k < 3 && here; ++k)
                    here = cell_of(std::max(a.lo[k], b.lo[k])) == filed[r].first.at[k];
                if (here) count_pair(a, b, count);
            }
        r = e;
    }
    std::vector<bool> is_large(boxes.size(), false);
    for (const uint32_t l : large) is_large[l] = true;
    for (const uint32_t l : large)
        for (std::size_t i = 0; i < boxes.size(); ++i)
            if (i != l && (!is_large[i] || i > l)) count_pair(boxes[l], boxes[i], count);
    return true;
}

}  // namespace

PairCount& PairCount::operator+=(const PairCount& more) {
    contacts = memory::plus(contacts, more.contacts);
    new_points = memory::plus(new_points, more.new_points);
    cache_only = memory::plus(cache_only, more.cache_only);
    return *this;
}

bool stays_fixed(const Box& b) {
    return b.group == btBroadphaseProxy::StaticFilter &&
           (b.mask & btBroadphaseProxy::StaticFilter) == 0 && !b.releasing;
}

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

FixedBoxes::FixedBoxes(std::vector<Box> boxes) {
    if (boxes.empty()) return;
    axis_ = widest_axis(boxes);
    const int axis = axis_;
    // Much longer than most along the axis (or without end): kept aside, so that the search
    // window of the rest stays as short as they are.
    std::vector<btScalar> lengths;
    lengths.reserve(boxes.size());
    for (const Box& b : boxes) lengths.push_back(b.hi[axis] - b.lo[axis]);
    std::nth_element(lengths.begin(), lengths.begin() + lengths.size() / 2, lengths.end());
    const btScalar limit = 4 * lengths[lengths.size() / 2];
    for (Box& b : boxes) {
        const btScalar length = b.hi[axis] - b.lo[axis];
        if (length <= limit) {
            longest_ = std::max(longest_, length);
            sorted_.push_back(b);
        } else {
            long_.push_back(b);
        }
    }
    std::sort(sorted_.begin(), sorted_.end(),
              [axis](const Box& a, const Box& b) { return a.lo[axis] < b.lo[axis]; });
}

std::pair<std::vector<Box>::const_iterator, std::vector<Box>::const_iterator> FixedBoxes::near(
    const Box& box) const {
    const int axis = axis_;
    const auto before = [axis](const Box& b, btScalar x) { return b.lo[axis] < x; };
    const auto not_after = [axis](btScalar x, const Box& b) { return x < b.lo[axis]; };
    const auto from =
        std::lower_bound(sorted_.begin(), sorted_.end(), box.lo[axis] - longest_, before);
    return {from, std::upper_bound(from, sorted_.end(), box.hi[axis], not_after)};
}

uint64_t FixedBoxes::candidates(const Box& box) const {
    const auto [a, b] = near(box);
    return static_cast<uint64_t>(b - a) + long_.size();
}

bool FixedBoxes::count_against(const Box& box, PairCount& count, uint64_t& budget) const {
    const auto [a, b] = near(box);
    const uint64_t checked = static_cast<uint64_t>(b - a) + long_.size();
    if (checked > budget) return false;
    budget -= checked;
    for (auto f = a; f != b; ++f) count_pair(box, *f, count);
    for (const Box& f : long_) count_pair(box, f, count);
    return true;
}

PairCount count_moving(std::vector<Box>& boxes) {
    PairCount count;
    if (boxes.size() < 2) return count;
    if (sweep(boxes, count, SWEEP_CANDIDATES)) return count;
    count = PairCount{};
    uint64_t bound = UINT64_MAX;
    if (grid(boxes, count, SWEEP_CANDIDATES, bound)) return count;
    for (int k = 0; k < 3; ++k)
        bound = std::min(bound, axis_candidates(boxes.begin(), boxes.end(), k));
    return PairCount{bound, memory::times(bound, MANIFOLD_POINTS), 0};
}

PairCount count_pairs(std::vector<Box>& boxes) {
    // Fixed boxes never pair with each other: only the others are counted, among themselves
    // and against the fixed ones.
    const auto mid = std::partition(boxes.begin(), boxes.end(),
                                    [](const Box& b) { return !stays_fixed(b); });
    const FixedBoxes fixed(std::vector<Box>(mid, boxes.end()));
    std::vector<Box> moving(boxes.begin(), mid);
    PairCount count = count_moving(moving);
    uint64_t budget = SWEEP_CANDIDATES;
    PairCount against;
    for (const Box& m : moving)
        if (!fixed.count_against(m, against, budget)) {
            uint64_t bound = 0;
            for (const Box& n : moving) bound = memory::plus(bound, fixed.candidates(n));
            against = PairCount{bound, memory::times(bound, MANIFOLD_POINTS), 0};
            break;
        }
    return count += against;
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
    if (need.objects > held.objects) {
        // The island search's union-find: one entry for every object, made to size.
        bytes = plus(bytes, times(need.objects, ENTRY_BYTES));
        held.objects = need.objects;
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

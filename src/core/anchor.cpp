/*
 * Shares a hanging load among anchor bolts and then plays out bolt failures under overload. The
 * two-bolt rigs depend only on the opening angle, through one shared formula. The cordelette and
 * the 2D resolution work in three steps: find a reference point from the bolt list, weight each
 * bolt by its direction from that point relative to the load, then scale the weights so they sum
 * to the load. The sweep repeats the 2D resolution over evenly spaced angles. Each list function
 * has a twin without a stop check, which passes a local check that is never asked to stop.
 */
#include "core/anchor.hpp"

#include <cmath>
#include <cstddef>
#include <new>
#include <numbers>

#include "core/common.hpp"

namespace tervalo::anchor {

namespace {

constexpr double PI = std::numbers::pi;

// Opening angles are capped just short of 180 degrees, where the force is unbounded.
constexpr double SLIDING_X_CAP_DEG = 170.0;
// The Quad's limiter knots stop the legs opening past this angle.
constexpr double QUAD_LIMITER_CAP_DEG = 60.0;
constexpr double MIN_HALF_ANGLE_COS = 0.01;  // only a NaN angle reaches it
// Zero or negative sling lengths are read as this length, so each 1/len weight in the master point
// stays finite, at most 100.
constexpr double MIN_SLING_LENGTH_M = 0.01;
// Below this sum of pull shares the load points into the anchor: share it evenly.
constexpr double MIN_PULL_SHARE_SUM = 1e-9;
// Every cordelette strand carries something, however far off the load's line it lies.
constexpr double CORDELETTE_BASE_WEIGHT = 0.1;

constexpr const char* EMPTY_BOLTS = "bolt_positions must not be empty";

// Each of two equal legs carries load / (2 cos(theta/2)). With 10 kN, 60 degrees gives 10 / (2 *
// 0.866) = 5.77 kN per bolt, 120 degrees gives 10 kN, and the 170-degree cap gives about 57 kN. A
// negative angle is clamped to 0 and gives load / 2.
double two_bolt_force(double load_kn, double angle_deg, double cap_deg) {
    const double theta = clamp(angle_deg, 0.0, cap_deg);
    const double c = floor_at(std::cos(theta * PI / 180.0 * 0.5), MIN_HALF_ANGLE_COS);
    return load_kn / (2.0 * c);
}

}  // namespace

BoltPair sliding_x_distribution(double load_kn, double angle_deg) {
    const double f = two_bolt_force(load_kn, angle_deg, SLIDING_X_CAP_DEG);
    return {f, f};
}

// With the limiter, any angle above 60 degrees is read as 60. So 10 kN at 90 degrees gives 5.77 kN
// per bolt instead of the 7.07 kN without it.
BoltPair quad_anchor_distribution(double load_kn, double angle_deg, bool extension_limiter) {
    const double cap = extension_limiter ? QUAD_LIMITER_CAP_DEG : SLIDING_X_CAP_DEG;
    const double f = two_bolt_force(load_kn, angle_deg, cap);
    return {f, f};
}

Expected<std::vector<double>> cordelette_distribution(std::span<const BoltPosition> bolts,
                                                      double load_kn, double load_angle_deg) {
    StopCheck never;
    return cordelette_distribution(bolts, load_kn, load_angle_deg, never);
}

Expected<std::vector<double>> cordelette_distribution(std::span<const BoltPosition> bolts,
                                                      double load_kn, double load_angle_deg,
                                                      StopCheck& stop) {
    // An empty list is an error, which also keeps the divisions by n below away from zero.
    if (bolts.empty()) return ModelError{EMPTY_BOLTS};
    const double n = static_cast<double>(bolts.size());
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (const auto& b : bolts) {
        // A stop returns an empty but successful vector, not an error. The caller tells the two
        // apart through stop.stopped().
        if (stop.stop_requested_after(1)) return std::vector<double>{};
        sum_x += b.x;
        sum_y += b.y;
    }
    const double cx = sum_x / n;
    const double cy = sum_y / n;
    // The bolts opposite the load's pull take the most.
    const double phi = load_angle_deg * PI / 180.0 - PI;

    std::vector<double> forces;
    forces.reserve(bolts.size());
    double total_weight = 0.0;
    // Each weight is the squared cosine between the bolt's direction from the centroid and phi,
    // negatives floored to 0, plus 0.1. For a straight-down load (-90) phi points up. A bolt
    // straight above the centroid weighs 1.1 and one level with it 0.1. Bolts at (-1, 0) and (1,
    // 0) both weigh 0.1, so they split 10 kN as 5 and 5.
    for (const auto& b : bolts) {
        if (stop.stop_requested_after(1)) return std::vector<double>{};
        // A bolt exactly on the centroid gets atan2(0, 0) = 0, as if it lay to its right.
        const double alpha = std::atan2(b.y - cy, b.x - cx);
        const double g = floor_at(std::cos(alpha - phi), 0.0);
        const double w = g * g + CORDELETTE_BASE_WEIGHT;
        forces.push_back(w);
        total_weight += w;
    }
    // Every weight is at least 0.1, so total_weight is positive and the forces sum to load_kn.
    for (double& f : forces) f = f * load_kn / total_weight;
    return forces;
}

Expected<std::vector<double>> resolve_anchor_forces_2d(std::span<const BoltPosition> bolts,
                                                       std::span<const double> sling_lengths,
                                                       double load_kn, double load_angle_deg) {
    StopCheck never;
    return resolve_anchor_forces_2d(bolts, sling_lengths, load_kn, load_angle_deg, never);
}

Expected<std::vector<double>> resolve_anchor_forces_2d(std::span<const BoltPosition> bolts,
                                                       std::span<const double> sling_lengths,
                                                       double load_kn, double load_angle_deg,
                                                       StopCheck& stop) {
    if (bolts.empty()) return ModelError{EMPTY_BOLTS};
    if (sling_lengths.size() != bolts.size()) {
        return ModelError{"sling_lengths must have the same length as bolt_positions"};
    }
    const std::size_t n = bolts.size();

    // Master point: centroid weighted by inverse sling length, so short slings pull it close.
    double sum_x = 0.0;
    double sum_y = 0.0;
    double sum_inv = 0.0;
    // Example: bolts at x = 0 and x = 1 with slings of 1 m and 0.5 m weigh 1 and 2, so mx = 2 / 3
    // = 0.67.
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.stop_requested_after(1)) return std::vector<double>{};
        const double len = floor_at(sling_lengths[i], MIN_SLING_LENGTH_M);
        sum_x += bolts[i].x / len;
        sum_y += bolts[i].y / len;
        sum_inv += 1.0 / len;
    }
    const double mx = sum_x / sum_inv;
    const double my = sum_y / sum_inv;

    const double a = load_angle_deg * PI / 180.0;
    const double s = std::sin(a);
    const double c = std::cos(a);

    // A bolt's share is how directly the load pulls away from it along its sling.
    std::vector<double> forces;
    forces.reserve(n);
    double pull_sum = 0.0;
    for (const auto& b : bolts) {
        if (stop.stop_requested_after(1)) return std::vector<double>{};
        const double theta = std::atan2(b.y - my, b.x - mx);
        // d equals sin(a - theta), so t = max(sin(theta - a), 0). For a = 0, a bolt straight above
        // the master point gets 1 and one level with it gets 0. For a = 30 degrees, a level bolt
        // on the left (theta 180) gets sin 150 = 0.5, and one on the right gets 0.
        const double d = std::cos(theta) * s - std::sin(theta) * c;
        const double t = floor_at(-d, 0.0);
        forces.push_back(t);
        pull_sum += t;
    }
    // Two bolts at one height with equal slings put the master point between them. Their shares
    // for a straight-down load are 0 and a rounding-sized sin(pi), so the threshold sends them to
    // an even split. A NaN sum also fails this test and splits evenly.
    if (pull_sum > MIN_PULL_SHARE_SUM) {
        for (double& f : forces) f = f * load_kn / pull_sum;
    } else {
        const double even = load_kn / static_cast<double>(n);
        for (double& f : forces) f = even;
    }
    return forces;
}

Expected<std::vector<double>> compute_anchor_load_sweep(std::span<const BoltPosition> bolts,
                                                        double load_kn, double angle_start_deg,
                                                        double angle_end_deg, uint64_t steps) {
    StopCheck never;
    return compute_anchor_load_sweep(bolts, load_kn, angle_start_deg, angle_end_deg, steps, never);
}

Expected<std::vector<double>> compute_anchor_load_sweep(std::span<const BoltPosition> bolts,
                                                        double load_kn, double angle_start_deg,
                                                        double angle_end_deg, uint64_t steps,
                                                        StopCheck& stop) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    // Equal slings make the master point the plain centroid of the bolts.
    const std::vector<double> unit_slings(bolts.size(), 1.0);

    const std::size_t n = bolts.size();
    std::vector<double> out;
    // With no bolts nothing is reserved, and the first row's call then reports the empty-bolts
    // error.
    if (n != 0) {
        // A size that cannot exist is an allocation that cannot succeed.
        if (steps > out.max_size() / n) throw std::bad_alloc();
        out.reserve(static_cast<std::size_t>(steps) * n);
    }
    for (uint64_t i = 0; i < steps; ++i) {
        // Each row counts as n units of work here, and the inner call polls once per bolt as well.
        if (stop.stop_requested_after(n)) return std::vector<double>{};
        const double angle = sweep_point(i, steps, angle_start_deg, angle_end_deg);
        // A row over a long list of bolts is long work of its own.
        auto row = resolve_anchor_forces_2d(bolts, unit_slings, load_kn, angle, stop);
        if (!row.ok()) return ModelError{row.error()};
        // A stopped inner call returns an empty, successful row. Without this check the sweep
        // would carry on with that row missing.
        if (stop.stopped()) return std::vector<double>{};
        out.insert(out.end(), row.value().begin(), row.value().end());
    }
    return out;
}

Expected<FailureResult> simulate_component_failure(std::span<const double> bolt_forces,
                                                   std::span<const double> bolt_mbs) {
    StopCheck never;
    return simulate_component_failure(bolt_forces, bolt_mbs, never);
}

Expected<FailureResult> simulate_component_failure(std::span<const double> bolt_forces,
                                                   std::span<const double> bolt_mbs,
                                                   StopCheck& stop) {
    if (bolt_forces.size() != bolt_mbs.size()) {
        return ModelError{"bolt_forces and bolt_mbs must have the same length"};
    }
    const std::size_t n = bolt_forces.size();
    // Forces start as a copy of the inputs and failed_indices starts empty.
    FailureResult result{{}, {bolt_forces.begin(), bolt_forces.end()}, false};
    std::vector<double>& force = result.redistributed_forces;
    std::vector<bool> failed(n, false);

    while (true) {
        // Every comparison of a pass sees the loads as they stood when the pass began.
        bool any_new = false;
        for (std::size_t i = 0; i < n; ++i) {
            // A stopped run returns a value-initialised FailureResult, with empty lists and no
            // cascade.
            if (stop.stop_requested_after(1)) return FailureResult{};
            // A bolt fails only when its load is strictly above its strength, so a load equal to
            // its strength holds.
            if (!failed[i] && force[i] > bolt_mbs[i]) {
                failed[i] = true;
                result.failed_indices.push_back(i);
                any_new = true;
            }
        }
        // Each pass either records at least one new failure or ends the loop, so there are at most
        // n + 1 passes.
        if (!any_new) break;

        std::size_t survivors = 0;
        for (std::size_t i = 0; i < n; ++i) survivors += failed[i] ? 0 : 1;
        if (survivors == 0) break;  // nobody to take it: the last failures keep their loads

        // A failed bolt holds at most its strength; the rest goes to the survivors.
        double excess = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            if (stop.stop_requested_after(1)) return FailureResult{};
            if (!failed[k]) continue;
            // Bolts that failed in earlier passes already sit at their strength and add 0.
            excess += force[k] - bolt_mbs[k];
            force[k] = bolt_mbs[k];
        }
        // Load is moved, never lost. Example: forces (6, 5, 2) against strengths (4, 5.5, 8). Pass
        // one fails bolt 0 and moves 2 kN, giving (4, 6, 3). Pass two fails bolt 1 and moves 0.5
        // kN to bolt 2, giving (4, 5.5, 3.5). Pass three finds no new failure.
        const double share = excess / static_cast<double>(survivors);
        for (std::size_t k = 0; k < n; ++k) {
            if (stop.stop_requested_after(1)) return FailureResult{};
            if (!failed[k]) force[k] = force[k] + share;
        }
    }
    // Two or more failures count as a cascade, whether they came in one pass or several. The
    // example above gives failed_indices (0, 1) and true.
    result.cascade_occurred = result.failed_indices.size() >= 2;
    return result;
}

}  // namespace tervalo::anchor

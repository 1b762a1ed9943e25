// How a load hanging from an anchor is shared among its bolts, and how overloaded bolts
// give way one after another. Forces in kN, positions and sling lengths in m, angles in
// degrees (each function says from where its angle is measured).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/stop.hpp"

namespace tervalo::anchor {

// A bolt on the cliff face: x to the right, y upward, in m.
struct BoltPosition {
    double x;
    double y;
};

struct BoltPair {
    double bolt_a_kn;
    double bolt_b_kn;
};

// Self-equalising two-bolt rig; angle_deg is the opening angle between the sling legs.
BoltPair sliding_x_distribution(double load_kn, double angle_deg);

// Pre-equalised two-bolt rig; the limiter knots cap the effective opening angle.
BoltPair quad_anchor_distribution(double load_kn, double angle_deg, bool extension_limiter);

// The functions over a caller's list of bolts poll `stop` as they go, since a list can be long:
// a stopped call drops what it made and returns no forces (the caller reads stop.stopped()).
// Their overloads without a check never stop.

// Cordelette tied for one load direction; load_angle_deg is counter-clockwise from +x, so a
// straight-down load is -90.
Expected<std::vector<double>> cordelette_distribution(std::span<const BoltPosition> bolts,
                                                      double load_kn, double load_angle_deg,
                                                      StopCheck& stop);
Expected<std::vector<double>> cordelette_distribution(std::span<const BoltPosition> bolts,
                                                      double load_kn, double load_angle_deg);

// Per-bolt forces from the geometry; load_angle_deg is measured from straight down,
// positive to the right.
Expected<std::vector<double>> resolve_anchor_forces_2d(std::span<const BoltPosition> bolts,
                                                       std::span<const double> sling_lengths,
                                                       double load_kn, double load_angle_deg,
                                                       StopCheck& stop);
Expected<std::vector<double>> resolve_anchor_forces_2d(std::span<const BoltPosition> bolts,
                                                       std::span<const double> sling_lengths,
                                                       double load_kn, double load_angle_deg);

// The resolution over `steps` load angles with equal slings: row-major, steps x n_bolts.
// An impossible size throws std::bad_alloc.
Expected<std::vector<double>> compute_anchor_load_sweep(std::span<const BoltPosition> bolts,
                                                        double load_kn, double angle_start_deg,
                                                        double angle_end_deg, uint64_t steps,
                                                        StopCheck& stop);
Expected<std::vector<double>> compute_anchor_load_sweep(std::span<const BoltPosition> bolts,
                                                        double load_kn, double angle_start_deg,
                                                        double angle_end_deg, uint64_t steps);

struct FailureResult {
    std::vector<uint64_t> failed_indices;       // in order of failure
    std::vector<double> redistributed_forces;  // final load per bolt
    bool cascade_occurred;                     // two or more bolts failed
};

// Bolts loaded beyond their strength fail pass by pass; what a failed bolt cannot hold is
// shared equally by the bolts still standing. A stopped run returns an empty result.
Expected<FailureResult> simulate_component_failure(std::span<const double> bolt_forces,
                                                   std::span<const double> bolt_mbs,
                                                   StopCheck& stop);
Expected<FailureResult> simulate_component_failure(std::span<const double> bolt_forces,
                                                   std::span<const double> bolt_mbs);

}  // namespace tervalo::anchor

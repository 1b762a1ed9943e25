// The catch of a lead fall with a belayer who can be lifted: the rope runs from the climber
// over the top piece (capstan friction) down to the belayer. Semi-implicit Euler on the two
// masses. Units: kg, m, kN at the interface (N inside), degrees, time step in ms outside and
// s inside.
#pragma once

#include <vector>

#include "core/result.hpp"

namespace tervalo::two_body {

struct TwoBodyRun {
    std::vector<double> force_curve;  // climber-side tension, kN per step
    double peak_climber_kn;
    double peak_belay_kn;
    double peak_top_piece_kn;  // climber plus belayer side
    double max_belayer_lift_m;
};

struct TwoBodyResult {
    double peak_climber_kn;
    double peak_belay_kn;
    double peak_top_piece_kn;
    double max_belayer_lift_m;
    double peak_fixed_anchor_kn;  // the same fall held by a rigid anchor
    double reduction_pct;         // how much the liftable belayer lowers the climber's peak
    std::vector<double> force_curve_kn;
    double timestep_ms;  // the step actually used
};

// One run; belayer_kg = +inf stands for a rigid anchor. r is the fraction of the climber-side
// tension that reaches the belayer side; dt in s.
TwoBodyRun integrate(double climber_kg, double belayer_kg, double fall_distance_m,
                     double climber_side_rope_m, double rope_stiffness_kn, double damping_ratio,
                     double r, double dt);

// Runs the catch with the belayer and again with a rigid anchor. Refuses non-positive masses,
// rope length or stiffness (NaN passes); clamps the rest.
Expected<TwoBodyResult> simulate_two_body_fall(double climber_kg, double belayer_kg,
                                               double fall_distance_m,
                                               double climber_side_rope_m,
                                               double rope_stiffness_kn, double damping_ratio,
                                               double mu_top, double theta_top_deg,
                                               double timestep_ms);

}  // namespace tervalo::two_body

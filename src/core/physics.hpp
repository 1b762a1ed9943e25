// Rope-fall models of a rope arresting a fall and the loads around it.
// Units: kg, m, kN (rope stiffness k is the length-normalised stiffness in kN), %, degC, m/s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tervalo::physics {

// Fall factor clamp(fall / rope_out, 0, 2); nullopt when rope_out <= 0 (NaN passes).
std::optional<double> compute_fall_factor(double fall_distance, double rope_out);

// Linear-rope peak force by the energy balance, in kN.
double compute_impact_force_uiaa(double mass_kg, double fall_factor, double rope_stiffness_kn,
                                 double belay_friction);

// Elongated rope length in m, interpolated between static and dynamic elongation.
double compute_elongation(double rope_static_elongation_pct, double rope_dynamic_elongation_pct,
                          double applied_force_kn, double rope_length_m);

// Rope diameter in mm under an axial load.
double compute_diameter_under_load(double nominal_diameter_mm, double sheath_percentage,
                                   double applied_force_kn);

double apply_wet_modifier(double impact_force_kn, bool is_wet);
double apply_temperature_modifier(double stiffness_kn, double temp_celsius);

// Length-normalised stiffness in kN implied by a rope's standard-test impact force.
double compute_stiffness_from_spec(double impact_force_kn, double mass_kg);

// Static elongation in m under a hanging load.
double compute_static_elongation_under_weight(double static_elongation_pct, double load_kg,
                                              double rope_length_m);

double compute_top_rope_impact(double rope_stiffness_kn, double climber_mass_kg, double slack_m,
                               double rope_length_m, double belay_friction);

// Anchor load in kN while rappelling.
double compute_rappel_load(double climber_mass_kg, double device_friction,
                           double rappel_speed_mps, bool sudden_stop);

// RK4 force-time curve of a lead fall on a damped linear rope: free fall to the catch, then
// a spring k = stiffness * 1000 / L (N/m) with damping ratio damping_coeff. One sample in kN
// per time step from the moment the rope comes tight, until the rope is slack with the
// climber rising or the sample limit is reached. Pure: the sweeps run it on worker threads.
std::vector<double> compute_force_curve(double mass_kg, double fall_distance_m, double rope_out_m,
                                        double rope_stiffness_kn, double damping_coeff,
                                        double timestep_ms);

// The set-up that every RK4 curve shares (the nonlinear rope's too).
inline constexpr std::size_t CURVE_INITIAL_RESERVE = 1500;
// Integration step in s from a step in ms, floored at 1 us (NaN gives 1 us).
double curve_step_s(double timestep_ms);
// Samples of a curve: 3 s worth of steps, but at least 3000 and at most 3,000,000.
uint64_t curve_sample_limit(double dt_s);

}  // namespace tervalo::physics

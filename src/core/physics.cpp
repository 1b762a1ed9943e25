/*
 * Closed-form rope and rigging models, each clamping or flooring its inputs instead of rejecting
 * them, plus the linear force-time curve. compute_force_curve builds its spring-damper sample and
 * acceleration as lambdas and hands them to integrate_rope_curve, with curve_step_s and
 * curve_sample_limit giving the step and sample cap that the nonlinear curve shares.
 */
#include "core/physics.hpp"

#include <algorithm>
#include <cmath>

#include "core/common.hpp"

namespace tervalo::physics {

std::optional<double> compute_fall_factor(double fall_distance, double rope_out) {
    // A NaN rope_out fails this test and passes on.
    if (rope_out <= 0.0) return std::nullopt;
    return clamp(fall_distance / rope_out, 0.0, 2.0);
}

double compute_impact_force_uiaa(double mass_kg, double fall_factor, double rope_stiffness_kn,
                                 double belay_friction) {
    const double w = weight_kn(mass_kg);
    const double ff = clamp(fall_factor, 0.0, 2.0);
    const double k = floor_at(rope_stiffness_kn, 0.0);
    const double bf = clamp(belay_friction, 0.0, 0.9);
    // Example: W = 0.8, ff = 1, k = 20 give 0.8 + sqrt(0.64 + 32) ≈ 6.51 kN; a friction of 0.3
    // leaves ≈ 4.56 kN.
    return (w + std::sqrt(w * w + 2.0 * w * ff * k)) * (1.0 - bf);
}

double compute_elongation(double rope_static_elongation_pct, double rope_dynamic_elongation_pct,
                          double applied_force_kn, double rope_length_m) {
    // span_kn is high_kn - low_kn, the width of the interpolation.
    constexpr double low_kn = 0.784, high_kn = 10.0, span_kn = 9.216;
    const double f = applied_force_kn;
    double pct;
    if (f <= low_kn) {
        pct = rope_static_elongation_pct;
    } else if (f >= high_kn) {
        pct = rope_dynamic_elongation_pct;
    } else {
        // Example: 8 % static, 32 % dynamic and 5.392 kN sit halfway, so 20 %, and a 50 m rope
        // returns 60 m, the whole length, not the stretch.
        pct = rope_static_elongation_pct +
              (rope_dynamic_elongation_pct - rope_static_elongation_pct) * ((f - low_kn) / span_kn);
    }
    return rope_length_m * (pct / 100.0 + 1.0);
}

double compute_diameter_under_load(double nominal_diameter_mm, double sheath_percentage,
                                   double applied_force_kn) {
    const double d = nominal_diameter_mm;
    const double s = clamp(sheath_percentage / 100.0, 0.2, 0.6);
    // The thinning grows with the load and shrinks with the sheath share. Example: d = 10, sheath
    // 40 % gives 0.02 mm per kN, 9.9 mm at 5 kN; at 100 kN the 2 mm is capped to 1.5, leaving 8.5
    // mm.
    const double r = (1.0 - 0.5 * s) * 0.0025 * d * applied_force_kn;
    const double capped = min_nan_other(r, 0.15 * d);
    return max_nan_other(d - capped, 0.7 * d);
}

double apply_wet_modifier(double impact_force_kn, bool is_wet) {
    return is_wet ? impact_force_kn * 1.12 : impact_force_kn;
}

double apply_temperature_modifier(double stiffness_kn, double temp_celsius) {
    const double t = temp_celsius;
    double f;
    // The three pieces meet at 20 and 0 degrees (1.0 and 1.1), so the factor is continuous; it
    // ranges from 0.94 above 40 degrees to 1.7 below -30.
    if (t >= 20.0) {
        f = 1.0 - 0.003 * std::fmin(t - 20.0, 20.0);
    } else if (t >= 0.0) {
        f = 1.0 + 0.005 * (20.0 - t);
    } else {
        f = 1.1 + 0.02 * std::fmin(-t, 30.0);  // fmin: a NaN -t gives 30
    }
    return stiffness_kn * floor_at(f, 0.1);
}

double compute_stiffness_from_spec(double impact_force_kn, double mass_kg) {
    const double w = weight_kn(mass_kg);
    // Inverts the UIAA formula at the test fall factor, (F - W)^2 = W^2 + 2 W ff k; flooring F
    // just above W keeps F - W positive.
    const double fc = max_nan_other(impact_force_kn, w + 0.01);
    const double num = (fc - w) * (fc - w) - w * w;
    const double den = 2.0 * w * EN892_TEST_FALL_FACTOR;
    // A force at or below twice the weight leaves num non-positive, and the fixed 40 kN stiffness
    // is returned.
    if (den <= 0.0 || num <= 0.0) return 40.0;
    return floor_at(num / den, 1.0);
}

double compute_static_elongation_under_weight(double static_elongation_pct, double load_kg,
                                              double rope_length_m) {
    // The static elongation scales with the load relative to the test mass; a negative ratio is
    // floored to none.
    return static_elongation_pct * floor_at(load_kg / EN892_TEST_MASS_KG, 0.0) / 100.0 *
           rope_length_m;
}

double compute_top_rope_impact(double rope_stiffness_kn, double climber_mass_kg, double slack_m,
                               double rope_length_m, double belay_friction) {
    // Slack lets the climber drop twice its length; example: 1 m of slack on 20 m gives ff = 0.1.
    const double fall = floor_at(2.0 * slack_m, 0.01);
    const double length = floor_at(rope_length_m, 0.1);
    double ff = fall / length;
    if (ff > 2.0) ff = 2.0;
    return compute_impact_force_uiaa(climber_mass_kg, ff, rope_stiffness_kn, belay_friction);
}

double compute_rappel_load(double climber_mass_kg, double device_friction,
                           double rappel_speed_mps, bool sudden_stop) {
    const double w = GRAVITY_MPS2 * climber_mass_kg / 1000.0;
    double load = w * (1.0 + clamp(device_friction, 0.0, 2.0));
    // The sudden stop adds the momentum arrested over 0.3 s, in kN: 80 kg at 2 m/s adds 0.53 kN.
    if (sudden_stop) load += climber_mass_kg * rappel_speed_mps / 0.3 / 1000.0;
    return load;
}

double curve_step_s(double timestep_ms) { return floor_at(timestep_ms / 1000.0, 1e-6); }

uint64_t curve_sample_limit(double dt_s) {
    const uint64_t steps = saturating_u64(std::ceil(3.0 / dt_s));
    return std::min<uint64_t>(std::max<uint64_t>(steps, 3000), 3000000);
}

uint64_t curve_blocks_room(uint64_t samples, uint64_t limit) {
    // Returning before std::clamp, whose bounds 1 and 0 would be reversed.
    if (limit == 0) return 0;
    // A curve has a sample at least, and none past its limit.
    samples = std::clamp<uint64_t>(samples, 1, limit);
    uint64_t room = 0;
    while (room < samples) room += curve_block_room(room, limit);
    return room;
}

std::vector<double> compute_force_curve(double mass_kg, double fall_distance_m, double rope_out_m,
                                        double rope_stiffness_kn, double damping_coeff,
                                        double timestep_ms) {
    const double dt = curve_step_s(timestep_ms);
    const double m = floor_at(mass_kg, 1.0);
    const double rope_out = floor_at(rope_out_m, 0.01);
    const double k = rope_stiffness_kn * 1000.0 / rope_out;  // N/m
    // Damping ratio times the critical damping 2 sqrt(m k). Example: 20 kN over 10 m gives k =
    // 2000 N/m; with 80 kg, sqrt(m k) = 400, and a ratio of 0.1 gives c = 80.
    const double c = 2.0 * damping_coeff * std::sqrt(m * k);  // N s/m
    const double v0 = std::sqrt(floor_at(fall_distance_m, 0.0) * TWO_G);
    const auto sample_kn = [=](double x, double v) {
        return (x > 0.0 ? floor_at(k * x + c * v, 0.0) : 0.0) / 1000.0;
    };
    // Unlike the sample, the spring-damper force inside the integration is not floored: on
    // the rebound the damper may pull the climber down faster than gravity.
    const auto accel = [=](double x, double v) {
        return x > 0.0 ? GRAVITY_MPS2 - (k * x + c * v) / m : GRAVITY_MPS2;
    };
    return integrate_rope_curve(dt, curve_sample_limit(dt), v0, sample_kn, accel);
}

EnergyBudget compute_energy_budget(double mass_kg, double fall_distance_m, double peak_force_kn,
                                   double rope_elongation_m, double belay_friction) {
    const double mg = mass_kg * GRAVITY_MPS2;
    EnergyBudget out{};
    out.potential_energy_j = mg * (fall_distance_m + rope_elongation_m);
    out.kinetic_energy_j = mg * fall_distance_m;
    // Work of a force rising linearly from 0 to the peak over the elongation.
    out.rope_absorption_j = peak_force_kn * 0.5 * 1000.0 * rope_elongation_m;
    const double bf = clamp(belay_friction, 0.0, 0.9);
    // The device is taken to absorb half of its friction share of the potential energy.
    out.belay_device_j = bf * out.potential_energy_j * 0.5;
    out.residual_j =
        floor_at(out.potential_energy_j - out.rope_absorption_j - out.belay_device_j, 0.0);
    return out;
}

HaulResult compute_haul_system_force(double load_kg, HaulSystem system, double friction_loss) {
    const double fl = clamp(friction_loss, 0.0, 0.5);
    const HaulRig& rig = haul_rig(system);
    // A rig whose losses would leave less than 1:1 still gives 1:1.
    const double actual = floor_at(rig.ideal_ma * powi(1.0 - fl, rig.redirects), 1.0);
    const double w = load_kg * GRAVITY_MPS2;
    return HaulResult{rig.ideal_ma, actual, w / actual, w + w / actual};
}

}  // namespace tervalo::physics

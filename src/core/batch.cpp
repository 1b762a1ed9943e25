#include "core/batch.hpp"

#include <algorithm>
#include <cmath>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::batch {

void FallFactorItems::operator()(uint64_t i, double* out) const {
    *out = physics::compute_impact_force_uiaa(mass_kg, ff_values[i], stiffness_kn, belay_friction);
}

void RopeOutItems::operator()(uint64_t i, double* out) const {
    const double rope_out = sweep_point(i, steps, rope_out_min_m, rope_out_max_m);
    // Unclamped here: the force model caps the factor at 2.
    const double ff = fall_distance_m / rope_out;
    *out = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
}

void ClimberHeightItems::operator()(uint64_t i, double* row) const {
    const double height = sweep_point(i, steps, height_min_m, height_max_m);
    const double above_pro = height - last_pro_height_m;
    const double fall = max_nan_other(above_pro + above_pro, 0.01);
    const double ff = min_nan_other(fall / rope_out_m, 2.0);
    row[0] = height;
    row[1] = fall;
    row[2] = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
}

Expected<RopeOutItems> rope_out_items(double mass_kg, double fall_distance_m,
                                      double rope_out_min_m, double rope_out_max_m,
                                      uint64_t steps, double stiffness_kn, double belay_friction) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    // "<= 0" lets NaN bounds through: they give NaN forces rather than an error.
    if (rope_out_min_m <= 0.0 || rope_out_max_m <= 0.0) {
        return ModelError{"rope_out values must be > 0"};
    }
    return RopeOutItems{mass_kg,      fall_distance_m, rope_out_min_m, rope_out_max_m,
                        steps,        stiffness_kn,    belay_friction};
}

Expected<ClimberHeightItems> climber_height_items(double mass_kg, double belay_height_m,
                                                  double last_pro_height_m, double height_min_m,
                                                  double height_max_m, uint64_t steps,
                                                  double stiffness_kn, double belay_friction) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    const double rope_out = max_nan_other(last_pro_height_m - belay_height_m, 0.5);
    return ClimberHeightItems{mass_kg,      rope_out, last_pro_height_m, height_min_m,
                              height_max_m, steps,    stiffness_kn,      belay_friction};
}

std::vector<double> force_curve(const CurveParams& p) {
    return physics::compute_force_curve(p.mass_kg, p.fall_distance_m, p.rope_out_m,
                                        p.stiffness_kn, p.damping_ratio, p.timestep_ms);
}

void CurveItems::run_item(const void* state, uint64_t i, uint64_t) {
    const CurveItems& items = *static_cast<const CurveItems*>(state);
    items.curves[i] = force_curve(items.params[i]);
}

uint64_t force_curve_blocks_room(const CurveParams& p, uint64_t samples) {
    const double dt = physics::curve_step_s(p.timestep_ms);
    return physics::curve_blocks_room(samples, physics::curve_sample_limit(dt));
}

uint64_t force_curve_length_bound(const CurveParams& p) {
    const double dt = physics::curve_step_s(p.timestep_ms);
    const uint64_t limit = physics::curve_sample_limit(dt);
    // The model's floors and spring: stretch y about the rest point x_eq obeys
    // y'' + 2 zeta w y' + w^2 y = 0 while the rope is tight, from y = -x_eq, y' = v0.
    const double m = floor_at(p.mass_kg, 1.0);
    const double k = p.stiffness_kn * 1000.0 / floor_at(p.rope_out_m, 0.01);
    const double zeta = p.damping_ratio;
    const double v0 = std::sqrt(floor_at(p.fall_distance_m, 0.0) * TWO_G);
    if (!(k > 0.0 && k < 1e300) || !(zeta >= 0.0 && zeta < 1.0) || !(v0 > 0.0 && v0 < 1e300)) {
        return limit;
    }
    const double w = std::sqrt(k / m);
    // Coarser steps than this may let the integrated path stray from the exact one.
    if (!(w * dt <= 0.05)) return limit;
    const double wd = w * std::sqrt(1.0 - zeta * zeta);
    const double x_eq = GRAVITY_MPS2 / (w * w);
    const double b = (v0 - zeta * w * x_eq) / wd;
    // The stretch itself; it can only come back to 0 within the first period, where its first
    // minimum is the deepest.
    const auto stretch = [&](double t) {
        return x_eq + std::exp(-zeta * w * t) * (-x_eq * std::cos(wd * t) + b * std::sin(wd * t));
    };
    const double period = 2.0 * 3.141592653589793 / wd;
    constexpr int SCAN = 256;
    double before = 0.0;
    for (int j = 1; j <= SCAN; ++j) {
        double after = period * j / SCAN;
        // A graze the integration might not reproduce counts as no return.
        if (stretch(after) >= -1e-3 * x_eq) {
            before = after;
            continue;
        }
        for (int it = 0; it < 100; ++it) {
            const double mid = 0.5 * (before + after);
            (stretch(mid) > 0.0 ? before : after) = mid;
        }
        const double steps = after / dt;
        if (!(steps < static_cast<double>(limit))) return limit;
        return std::min<uint64_t>(limit, static_cast<uint64_t>(steps * 1.01) + 16);
    }
    return limit;
}

}  // namespace tervalo::batch

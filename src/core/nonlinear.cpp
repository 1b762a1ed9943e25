/*
 * Calibrates a cubic rope law from a rope's rated impact force and dynamic elongation, then uses
 * the NonlinearRope in two ways: a peak force from an energy balance solved by bisection, and a
 * force-time curve run by the shared RK4 integrator in physics. force_at_strain and strain_energy
 * are the law and its integral that both paths evaluate.
 */
#include "core/nonlinear.hpp"

#include <cmath>
#include <limits>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::nonlinear {
namespace {

constexpr const char* kSpecRange =
    "impact_force_kn > 0, 1 <= dynamic_elongation_pct <= 60, mass_kg > 0 required";
constexpr const char* kSpecInconsistent =
    "spec inconsistent: derived initial stiffness non-positive";

// The cubic's value at the calibration strain, where the linear extension starts.
double force_at_eps_star(const NonlinearRope& r) {
    return r.a_kn * r.eps_star + r.b_kn * powi(r.eps_star, 3);
}

}  // namespace

double force_at_strain(const NonlinearRope& r, double eps) {
    if (eps <= 0.0) return 0.0;
    if (eps <= r.eps_star) return r.a_kn * eps + r.b_kn * powi(eps, 3);
    // The line starts at the cubic's value at eps_star, so the force stays continuous; a NaN
    // strain fails both tests above and reaches this line as NaN.
    return force_at_eps_star(r) + r.tangent_kn * (eps - r.eps_star);
}

double strain_energy(const NonlinearRope& r, double eps) {
    if (eps <= 0.0) return 0.0;
    const double x = min_nan_other(eps, r.eps_star);
    double u = r.a_kn * (x * x) / 2.0 + r.b_kn * powi(x, 4) / 4.0;
    if (eps > r.eps_star) {
        const double beyond = eps - r.eps_star;
        // Beyond eps_star the energy adds the rectangle under F(eps_star) and the triangle under
        // the tangent slope.
        u = u + force_at_eps_star(r) * beyond + r.tangent_kn * (beyond * beyond) / 2.0;
    }
    return u;
}

Expected<NonlinearRope> calibrate_nonlinear_rope(double impact_force_kn,
                                                 double dynamic_elongation_pct, double mass_kg) {
    const double f = impact_force_kn;
    const double pct = dynamic_elongation_pct;
    if (f <= 0.0 || !(pct >= 1.0 && pct <= 60.0) || mass_kg <= 0.0) {
        return ModelError{kSpecRange};
    }
    const double e = pct / 100.0;
    const double w = weight_kn(mass_kg);
    // Four times the test drop's energy per metre of rope.
    const double e4 = (EN892_TEST_FALL_FACTOR + e) * w * 4.0;
    // Four times U(e) = W (ff + e) gives 2 a e^2 + b e^4 = e4, and e times F(e) = F* gives a e^2 +
    // b e^4 = F* e; subtracting leaves a e^2 = e4 - F* e. Example: e = 0.3, F* = 9, e4 = 8 give a
    // = 5.3 / 0.09 ≈ 58.9.
    const double a = (e4 - f * e) / (e * e);
    if (a <= 0.0) return ModelError{kSpecInconsistent};
    // Back-substituting a into F(e) = F*; in the example b = -2.6 / 0.0081 ≈ -321, and 58.9 * 0.3
    // - 321 * 0.027 ≈ 9.
    const double b = (2.0 * f * e - e4) / ((e * e) * (e * e));
    // The cubic's slope at e; in the example 58.9 - 86.7 ≈ -27.8, floored to 1.
    const double tangent = floor_at(3.0 * b * e * e + a, 1.0);
    return NonlinearRope{a, b, e, tangent};
}

double compute_impact_force_nonlinear(double mass_kg, double fall_factor,
                                      const NonlinearRope& rope, double belay_friction) {
    const double w = weight_kn(mass_kg);
    const double ff = clamp(fall_factor, 0.0, 2.0);
    const double bf = clamp(belay_friction, 0.0, 0.9);
    const auto fall_energy = [&](double eps) { return w * (ff + eps); };

    // Grows the bracket until the rope holds the fall energy; with eps_star = 0.3 it tests up to
    // 76.8, then doubles to 153.6 and returns NaN untested.
    double hi = max_nan_other(rope.eps_star, 0.1);
    while (fall_energy(hi) > strain_energy(rope, hi)) {
        hi *= 2.0;
        if (hi > 100.0) return std::numeric_limits<double>::quiet_NaN();
    }
    double lo = 1e-9;
    // 200 halvings shrink the bracket far below a double's resolution.
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) * 0.5;
        if (strain_energy(rope, mid) < fall_energy(mid)) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return force_at_strain(rope, (lo + hi) * 0.5) * (1.0 - bf);
}

std::vector<double> compute_force_curve_nonlinear(double mass_kg, double fall_distance_m,
                                                  double rope_out_m, const NonlinearRope& rope,
                                                  double damping_coeff, double timestep_ms) {
    const double dt = physics::curve_step_s(timestep_ms);
    const double m = floor_at(mass_kg, 1.0);
    const double rope_out = floor_at(rope_out_m, 0.01);
    // The small-strain stiffness a * 1000 / L (N/m) sets the damping.
    const double c = 2.0 * damping_coeff * std::sqrt((rope.a_kn * 1000.0 / rope_out) * m);
    const double v0 = std::sqrt(floor_at(fall_distance_m, 0.0) * TWO_G);
    // Dividing the stretch by rope_out gives the strain the law takes; times 1000 turns kN into N.
    const auto force_n = [=, &rope](double x, double v) {
        if (x <= 0.0) return 0.0;
        return floor_at(c * v + 1000.0 * force_at_strain(rope, x / rope_out), 0.0);
    };
    const auto sample_kn = [=](double x, double v) { return force_n(x, v) / 1000.0; };
    const auto accel = [=](double x, double v) { return GRAVITY_MPS2 - force_n(x, v) / m; };
    return physics::integrate_rope_curve(dt, physics::curve_sample_limit(dt), v0, sample_kn,
                                         accel);
}

}  // namespace tervalo::nonlinear

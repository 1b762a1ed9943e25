/*
 * Simulates a lead fall caught by a rope whose far side, reduced by the top piece's friction,
 * pulls on a belayer who stays grounded until that pull exceeds their weight. integrate() steps
 * climber and belayer together and records the climber-side tension at every step.
 * simulate_two_body_fall() clamps the inputs, derives the friction fraction and runs integrate()
 * twice: once with the real belayer and once with infinite belayer mass. It then reports how far
 * the movable belayer lowers the climber's peak.
 */
#include "core/two_body.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/common.hpp"

namespace tervalo::two_body {
namespace {

// A running maximum that ignores a NaN candidate.
void raise_to(double& peak, double candidate) {
    if (candidate > peak) peak = candidate;
}

}  // namespace

TwoBodyRun integrate(double climber_kg, double belayer_kg, double fall_distance_m,
                     double climber_side_rope_m, double rope_stiffness_kn, double damping_ratio,
                     double r, double dt) {
    // Step cap is ceil(5 / dt), kept between 3000 and 5,000,000; dt = 0.001 s gives 5000 steps and
    // dt = 0.0001 s gives 50,000.
    const uint64_t limit =
        std::min<uint64_t>(std::max<uint64_t>(saturating_u64(std::ceil(5.0 / dt)), 3000),
                           5000000);  // five seconds of simulated time
    const double m_c = climber_kg;
    const double m_b = belayer_kg;
    const double big_k = rope_stiffness_kn * 1000.0;  // N at unit strain
    const double rope = climber_side_rope_m;
    // The damping uses the unlifted length; the spring the length the lift adds.
    const double c = std::sqrt((big_k / rope) * m_c) * 2.0 * damping_ratio;
    const double belayer_weight_n = GRAVITY_MPS2 * m_b;
    // An infinite belayer mass, as in the rigid-anchor run, keeps the belayer at zero lift for the
    // whole run.
    const bool belayer_moves = std::isfinite(m_b);

    double x_c = 0.0;  // climber travel below the taut point, down positive
    // The climber starts where the rope goes taut, moving down at the speed of the preceding free
    // fall; a negative fall distance counts as zero.
    double v_c = std::sqrt(floor_at(fall_distance_m, 0.0) * TWO_G);
    double y_b = 0.0;  // belayer lift, up positive
    double v_b = 0.0;

    TwoBodyRun run{};
    run.force_curve.reserve(2048);
    while (true) {
        const double stretch = x_c - y_b;
        double t = 0.0;
        if (stretch > 0.0) {
            // Tension exists only while the rope is stretched and is floored at zero, so a
            // recoiling rope whose damping term goes negative never pushes; spring stiffness is
            // big_k over the current climber-side length, floored at 1 cm.
            t = floor_at(c * (v_c - v_b) + (big_k / floor_at(rope + y_b, 0.01)) * stretch, 0.0);
        }
        const double t_b = r * t;
        run.force_curve.push_back(t / 1000.0);
        raise_to(run.peak_climber_kn, t / 1000.0);
        raise_to(run.peak_belay_kn, t_b / 1000.0);
        raise_to(run.peak_top_piece_kn, (t + t_b) / 1000.0);
        raise_to(run.max_belayer_lift_m, y_b);
        // Peaks and the curve are recorded before this test, so the final sample is the step at
        // which the climber rebounds on a slack rope.
        if (v_c < 0.0 && stretch <= 0.0) break;  // climber rising on a slack rope

        // The belayer leaves the ground only once the rope outweighs them.
        if (belayer_moves && (y_b > 0.0 || t_b > belayer_weight_n)) {
            // Semi-implicit Euler: the velocity is updated first, then the position with the new
            // velocity; once lifted, the belayer stays in flight until back at zero lift.
            v_b += (t_b / m_b - GRAVITY_MPS2) * dt;
            y_b += v_b * dt;
            // Landing clamps the lift to the ground and cancels only downward velocity.
            if (y_b <= 0.0) {
                y_b = 0.0;
                if (v_b < 0.0) v_b = 0.0;
            }
        }
        // The climber uses the tension from the start of the step, unaffected by the belayer
        // update above.
        v_c += (GRAVITY_MPS2 - t / m_c) * dt;
        x_c += v_c * dt;

        // Checked after push_back, so the curve never holds more than limit samples even if the
        // climber never rebounds.
        if (run.force_curve.size() == limit) break;
    }
    return run;
}

Expected<TwoBodyResult> simulate_two_body_fall(double climber_kg, double belayer_kg,
                                               double fall_distance_m,
                                               double climber_side_rope_m,
                                               double rope_stiffness_kn, double damping_ratio,
                                               double mu_top, double theta_top_deg,
                                               double timestep_ms) {
    if (climber_kg <= 0.0 || belayer_kg <= 0.0 || climber_side_rope_m <= 0.0 ||
        rope_stiffness_kn <= 0.0) {
        return ModelError{"masses, climber_side_rope_m and rope_stiffness_kn must be > 0"};
    }
    // The step is in seconds, kept in [1e-6, 0.001]; 5 ms becomes 0.001 s, and this clamped value
    // is what timestep_ms reports.
    const double dt = clamp(timestep_ms / 1000.0, 1e-6, 0.001);
    const double mu = floor_at(mu_top, 0.0);
    const double theta_deg = theta_top_deg < 0.0 ? 0.0 : theta_top_deg;
    const double theta = theta_deg > 180.0 ? PI : theta_deg * DEG_TO_RAD;
    // Negative friction and angles count as zero and angles past 180 degrees as 180; mu 0.3 at 180
    // degrees gives r = exp(-0.94), about 0.39.
    const double r = std::exp(theta * -mu);

    TwoBodyRun run = integrate(climber_kg, belayer_kg, fall_distance_m, climber_side_rope_m,
                               rope_stiffness_kn, damping_ratio, r, dt);
    // The rigid-anchor reference is the same fall with infinite belayer mass; only its
    // climber-side peak is kept.
    const double fixed_peak =
        integrate(climber_kg, std::numeric_limits<double>::infinity(), fall_distance_m,
                  climber_side_rope_m, rope_stiffness_kn, damping_ratio, r, dt)
            .peak_climber_kn;

    TwoBodyResult out{};
    out.peak_climber_kn = run.peak_climber_kn;
    out.peak_belay_kn = run.peak_belay_kn;
    out.peak_top_piece_kn = run.peak_top_piece_kn;
    out.max_belayer_lift_m = run.max_belayer_lift_m;
    out.peak_fixed_anchor_kn = fixed_peak;
    // A fixed peak of 8 kN and a run peak of 6 kN give 25; a fixed peak at or below 1e-9 kN gives
    // 0 instead of dividing.
    out.reduction_pct = fixed_peak > 1e-9 ? (1.0 - run.peak_climber_kn / fixed_peak) * 100.0 : 0.0;
    out.force_curve_kn = std::move(run.force_curve);
    out.timestep_ms = dt * 1000.0;
    return out;
}

}  // namespace tervalo::two_body

#include "core/py_v3.hpp"

#include <algorithm>
#include <cmath>

#include "core/belay.hpp"
#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::py_v3 {
namespace {

// The strand that is not arresting the fall still drags through its clips.
constexpr double IDLE_STRAND_SHARE = 0.04;

constexpr double RETIREMENT_SCORE = 0.85;
constexpr double NO_MEASURABLE_WEAR = 1e-9;
constexpr uint64_t FALLS_UNBOUNDED = 4294967295u;

// Peak force of the fall on one rope of the given stiffness, caught without belay slip.
double arrest_force(double mass_kg, double fall_factor, double stiffness_kn) {
    return physics::compute_impact_force_uiaa(mass_kg, fall_factor, stiffness_kn, 0.0);
}

VisualRating rate(double score) {
    if (score < 0.05) return VisualRating::New;
    if (score < 0.45) return VisualRating::Good;
    if (score < RETIREMENT_SCORE) return VisualRating::Worn;
    return VisualRating::Critical;
}

}  // namespace

Expected<StrandForces> compute_half_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                                double mass_kg, double fall_factor,
                                                uint8_t active_rope) {
    if (active_rope > 1) return ModelError{"active_rope must be 0 or 1"};
    if (active_rope == 0) {
        const double f = arrest_force(mass_kg, fall_factor, stiffness_a_kn);
        return StrandForces{f, IDLE_STRAND_SHARE * f};
    }
    const double f = arrest_force(mass_kg, fall_factor, stiffness_b_kn);
    return StrandForces{IDLE_STRAND_SHARE * f, f};
}

StrandForces compute_twin_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                      double mass_kg, double fall_factor,
                                      double inter_rope_friction) {
    const double a = floor_at(stiffness_a_kn, 0.0);
    const double b = floor_at(stiffness_b_kn, 0.0);
    const double mu = clamp(inter_rope_friction, 0.0, 1.0);
    const double k = floor_at(a + b, 1e-9);  // both strands slack still leaves a divisor
    const double f0 = arrest_force(mass_kg, fall_factor, k);
    // Friction between the strands absorbs up to about 11 % of the peak...
    const double f = ((1.0 - std::exp(-3.0 * mu)) * -0.12 + 1.0) * f0;
    // ...and evens out the split, which without friction follows the stiffnesses.
    const double r = a / k;
    const double s = (0.5 - r) * ((1.0 - std::exp(-2.0 * mu)) * 0.5) + r;
    return {f * s, (1.0 - s) * f};
}

double compute_dynamic_belay_reduction(double climber_mass_kg, double belayer_mass_kg,
                                       BelayDevice belay_device, bool belayer_standing,
                                       bool soft_catch_technique) {
    const double mc = floor_at(climber_mass_kg, 1.0);
    const double mb = floor_at(belayer_mass_kg, 1.0);
    const double r = clamp(mc / mb, 0.2, 3.0);
    // A seated belayer is barely lifted; a soft catch adds a deliberate hop.
    const double t = belayer_standing ? 1.0 : 0.45;
    double m = ((r - 0.2) * 0.5 / 0.8) * t;
    if (soft_catch_technique) m = m + t * 0.55;
    m = clamp(m, 0.0, 1.5);
    const double lift = clamp((m * (mb * GRAVITY_MPS2)) / (4.0 * (mc * GRAVITY_MPS2)), 0.0, 0.35);
    const double c = soft_catch_technique ? 1.3 : 1.0;
    const double y = clamp((1.0 - lift) - c * belay::device_factor(belay_device), 0.3, 1.0);
    return clamp(std::sqrt(y), 0.55, 1.0);
}

SheathCondition accumulate_sheath_wear(double current_score, double increment,
                                       double sheath_pct) {
    const double s = clamp(current_score, 0.0, 1.0);
    const double p = clamp(sheath_pct, 20.0, 55.0);
    // 37 % is the typical sheath share; a thinner sheath wears through faster.
    const double g = clamp(37.0 / p, 0.65, 1.85);
    const double i = min_nan_other(floor_at(increment, 0.0) * g, 1.0);
    const double score = min_nan_other(s + i, 1.0);
    uint64_t falls = FALLS_UNBOUNDED;
    if (i > NO_MEASURABLE_WEAR) {
        // The 1e-9 keeps a quotient a rounding error short of a whole number at that number.
        const double q = std::floor(floor_at(RETIREMENT_SCORE - score, 0.0) / i + 1e-9);
        falls = std::min(saturating_u64(q), FALLS_UNBOUNDED);
    }
    const VisualRating rating = rate(score);
    return {score, falls, rating, score >= RETIREMENT_SCORE};
}

}  // namespace tervalo::py_v3

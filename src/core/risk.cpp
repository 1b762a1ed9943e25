/*
 * Turns climbing grades into a per-attempt fall probability and measures expected falls against a
 * rope's rated falls. Each fall counts as its severity, which is the peak force over 7 kN clamped
 * to [0.05, 2], so a 14 kN fall uses two rated falls. The helpers rated_falls and consumed_pct
 * keep every share finite and capped at 100 %. The daily exposure is summed pitch by pitch, and
 * its short overload runs the long one with a StopCheck that has no poll and so never stops.
 */
#include "core/risk.hpp"

#include <algorithm>
#include <cmath>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::risk {
namespace {

constexpr double SEVERITY_REFERENCE_KN = 7.0;

// A fall's weight against the rope's rated falls: its peak force relative to 7 kN.
double severity(double peak_force_kn) {
    return clamp(peak_force_kn / SEVERITY_REFERENCE_KN, 0.05, 2.0);
}

// A rope never counts fewer than one rated fall, so the shares below stay finite.
double rated_falls(uint32_t rope_rated_falls) {
    return rope_rated_falls == 0 ? 1.0 : static_cast<double>(rope_rated_falls);
}

// The share of the rated falls used, capped at 100 %; NaN reads as used up.
double consumed_pct(double used, double rated) {
    const double pct = used / rated * 100.0;
    return pct < 100.0 ? pct : 100.0;
}

}  // namespace

double compute_fall_probability(double route_grade_numeric, double climber_grade_numeric,
                                ClimbingStyle style) {
    const double offset = STYLE_OFFSETS[style];
    const double z = (route_grade_numeric - climber_grade_numeric) * 3.0 + offset;
    // The curve is logistic in three times the grade gap plus the style shift: equal grades give
    // 0.5 for sport, and the trad shift of -0.72 gives about 0.33.
    const double p = 1.0 / (std::exp(-z) + 1.0);
    return clamp(p, 0.01, 0.95);
}

CumulativeRiskResult compute_cumulative_risk(double fall_probability, uint32_t num_attempts,
                                             double peak_force_kn, uint32_t rope_rated_falls,
                                             uint32_t falls_taken_so_far) {
    const double rated = rated_falls(rope_rated_falls);
    const double p = clamp(fall_probability, 0.0, 1.0);
    const double expected = p * static_cast<double>(num_attempts);
    const double s = severity(peak_force_kn);
    const double force = floor_at(peak_force_kn, 0.0) * expected;
    const double weighted = s * expected;
    const double used = static_cast<double>(falls_taken_so_far) + weighted;
    // With no measurable wear per series the divisor stays tiny, not zero, and the count
    // saturates below.
    const double per_series = weighted > 1e-9 ? weighted : 1e-9;
    // This counts the rated falls still left, in whole series like this one. For example, p 0.5,
    // 10 attempts and 7 kN give 5 expected and 5 weighted falls; with 10 rated and none taken, 5
    // are used, 50 % is consumed, and floor(5 / 5) = 1 series remains.
    const double r = std::floor(floor_at(rated - used, 0.0) / per_series);
    // A quotient past the uint32_t range saturates at UINT32_MAX instead of going through the
    // cast.
    const uint32_t remaining = r > 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(r);
    return {expected, force, consumed_pct(used, rated), remaining};
}

DegradedRope degrade_rope(double rope_stiffness_kn, uint32_t falls_taken,
                          uint32_t rope_rated_falls) {
    const double taken = static_cast<double>(falls_taken);
    const double rated = rated_falls(rope_rated_falls);
    const RopeState state = taken >= rated         ? RopeState::Retired
                            : taken >= 0.8 * rated ? RopeState::NearRetirement
                                                   : RopeState::InService;
    // For example, 8 of 10 rated falls gives NearRetirement and stiffness times 1.16; with 0
    // rated, a single fall already retires the rope.
    return {(std::min(taken / rated, 1.0) * 0.2 + 1.0) * rope_stiffness_kn, state};
}

double standard_drop_force_kn(double rope_stiffness_kn) {
    return physics::compute_impact_force_uiaa(EN892_TEST_MASS_KG, EN892_TEST_FALL_FACTOR,
                                              rope_stiffness_kn, 0.0);
}

DailyExposureReport compute_daily_exposure(std::span<const Pitch> pitches, double peak_force_kn,
                                           uint32_t rope_rated_falls,
                                           uint32_t falls_taken_so_far) {
    StopCheck never;
    return compute_daily_exposure(pitches, peak_force_kn, rope_rated_falls, falls_taken_so_far,
                                  never);
}

DailyExposureReport compute_daily_exposure(std::span<const Pitch> pitches, double peak_force_kn,
                                           uint32_t rope_rated_falls,
                                           uint32_t falls_taken_so_far, StopCheck& stop) {
    const double rated = rated_falls(rope_rated_falls);
    double used = static_cast<double>(falls_taken_so_far);
    double total = 0.0;
    int32_t critical = -1;
    const double s = severity(peak_force_kn);
    for (size_t i = 0; i < pitches.size(); ++i) {
        // Each pitch counts as one piece, so the clock is read at most once per 4096 pitches.
        if (stop.stop_requested_after(1)) return DailyExposureReport{};
        const double e = static_cast<double>(pitches[i].attempts) *
                         clamp(pitches[i].fall_probability, 0.0, 1.0);
        total = total + e;
        used = used + e * s;
        // Only the first pitch whose running total reaches the rated falls is kept.
        if (critical == -1 && used >= rated) critical = static_cast<int32_t>(i);
    }
    return {total, floor_at(peak_force_kn, 0.0) * total, consumed_pct(used, rated), critical,
            used >= rated};
}

}  // namespace tervalo::risk

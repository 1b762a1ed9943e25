// Fall probability and what repeated falls cost a rope: a route's attempts, a day's pitches.
// Forces in kN; probabilities in [0, 1]; counts of falls and attempts are whole numbers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/names.hpp"
#include "core/stop.hpp"

namespace tervalo::risk {

enum class ClimbingStyle : uint8_t { Sport = 0, Trad = 1, Boulder = 2 };

}  // namespace tervalo::risk

namespace tervalo {

// Styles are named like knots and devices, so they share the lookup rule and its message.
template <>
struct NameTable<risk::ClimbingStyle> {
    static constexpr std::size_t count = 3;
    static constexpr std::string_view unknown_prefix = "unknown style: ";
    static constexpr std::array<NamedMember<risk::ClimbingStyle>, 3> names{{
        {"sport", risk::ClimbingStyle::Sport},
        {"trad", risk::ClimbingStyle::Trad},
        {"boulder", risk::ClimbingStyle::Boulder},
    }};
};

static_assert(detail::table_is_sound<risk::ClimbingStyle>());

}  // namespace tervalo

namespace tervalo::risk {

// Shift of the logistic fall curve, by ClimbingStyle code.
inline constexpr auto STYLE_OFFSETS = per_member<ClimbingStyle>({0.0, -0.72, 0.6});

// Probability of falling on one attempt, in [0.01, 0.95]; NaN grades give NaN.
double compute_fall_probability(double route_grade_numeric, double climber_grade_numeric,
                                ClimbingStyle style);

struct CumulativeRiskResult {
    double expected_falls;
    double expected_total_force_kn;
    double rope_life_consumed_pct;
    uint32_t retirement_climbs_remaining;
};

CumulativeRiskResult compute_cumulative_risk(double fall_probability, uint32_t num_attempts,
                                             double peak_force_kn, uint32_t rope_rated_falls,
                                             uint32_t falls_taken_so_far);

// How near its rated falls use has brought a rope.
enum class RopeState : int32_t { InService = 0, NearRetirement = 1, Retired = 2 };

struct DegradedRope {
    double stiffness_kn;
    RopeState state;
};

// A rope after `falls_taken` of its rated falls (0 rated counts as 1): stiffened by up to 20 %
// over them, near retirement from 80 % of them, retired from the rated number on.
DegradedRope degrade_rope(double rope_stiffness_kn, uint32_t falls_taken,
                          uint32_t rope_rated_falls);

// The peak force in kN of the standard test drop (80 kg, fall factor 1.772) on a rope of this
// stiffness, caught without belay friction.
double standard_drop_force_kn(double rope_stiffness_kn);

struct Pitch {
    double fall_probability;
    uint32_t attempts;
};

struct DailyExposureReport {
    double total_expected_falls;
    double total_expected_force_kn;
    double rope_life_consumed_pct;
    int32_t critical_pitch_index;  // -1 when the rated falls are never reached
    bool retirement_projected;
};

DailyExposureReport compute_daily_exposure(std::span<const Pitch> pitches, double peak_force_kn,
                                           uint32_t rope_rated_falls,
                                           uint32_t falls_taken_so_far);
// As above, polling `stop` over a long list of pitches: a stopped call returns an empty
// report (the caller reads stop.stopped()).
DailyExposureReport compute_daily_exposure(std::span<const Pitch> pitches, double peak_force_kn,
                                           uint32_t rope_rated_falls,
                                           uint32_t falls_taken_so_far, StopCheck& stop);

}  // namespace tervalo::risk

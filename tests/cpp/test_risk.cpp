/*
 * Checks the climbing-risk functions against hand-worked numbers: the fall probability of one
 * attempt in each style, style names read without regard to ASCII case, the cumulative and daily
 * projections of falls, force and rope life, and rope wear measured against the rated falls. The
 * cases pin down each clamp and the fallbacks for NaN, zero and out-of-range input, so moving any
 * bound changes a number here. Two daily-exposure tests hand compute_daily_exposure a StopCheck
 * and count how often it is polled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/risk.hpp"

namespace tervalo::risk {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Sport at equal grades sits at the midpoint 0.5. Results stay within 0.01 to 0.95 even for
// infinite gaps, and a NaN grade comes back as NaN.
TEST(FallProbability, StylesAndBounds) {
    EXPECT_EQ(compute_fall_probability(10.1, 10.1, ClimbingStyle::Sport), 0.5);
    EXPECT_EQ(compute_fall_probability(10.1, 10.1, ClimbingStyle::Trad), 0.32739298293223956);
    EXPECT_EQ(compute_fall_probability(10.1, 10.1, ClimbingStyle::Boulder), 0.6456563062257954);
    EXPECT_EQ(compute_fall_probability(11, 10, ClimbingStyle::Sport), 0.95);
    EXPECT_EQ(compute_fall_probability(8, 10, ClimbingStyle::Sport), 0.01);
    EXPECT_EQ(compute_fall_probability(INF, 10, ClimbingStyle::Trad), 0.95);
    EXPECT_EQ(compute_fall_probability(-INF, 10, ClimbingStyle::Boulder), 0.01);
    EXPECT_TRUE(std::isnan(compute_fall_probability(NaN, 10, ClimbingStyle::Sport)));
    // A grade gap of 0.1 in sport gives the logistic of 0.3, so the sport slope is three per grade
    // unit.
    EXPECT_NEAR(compute_fall_probability(10.5, 10.4, ClimbingStyle::Sport),
                1 / (std::exp(-0.3) + 1), 1e-12);
}

TEST(FallProbability, StyleNames) {
    EXPECT_EQ(from_name<ClimbingStyle>("sport"), ClimbingStyle::Sport);
    EXPECT_EQ(from_name<ClimbingStyle>("SPORT"), ClimbingStyle::Sport);
    EXPECT_EQ(from_name<ClimbingStyle>("Trad"), ClimbingStyle::Trad);
    EXPECT_EQ(from_name<ClimbingStyle>("bOuLdEr"), ClimbingStyle::Boulder);
    // A name must match a style exactly apart from ASCII case, so padding, a prefix, a longer word
    // and a non-ASCII letter are all refused.
    for (const char* refused : {"", " sport", "sport ", "bouldering", "spor", "tr\xc3\xa0" "d"}) {
        EXPECT_FALSE(from_name<ClimbingStyle>(refused).has_value()) << refused;
    }
    // parse_name puts the refused text between escaped quotes in its error, spaces and empty text
    // included.
    auto bad = parse_name<ClimbingStyle>(" Sport");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "unknown style: \" Sport\"");
    EXPECT_EQ(parse_name<ClimbingStyle>("").error(), "unknown style: \"\"");
}

TEST(CumulativeRisk, Projections) {
    struct Case {
        double p;
        uint32_t attempts;
        double peak;
        uint32_t rated, taken;
        double falls, force, pct;
        uint32_t remaining;
    };
    // The cases fit these rules. Falls are clamp(p, 0, 1) × attempts, and force is falls ×
    // max(peak, 0). Severity is peak / 7, held within 0.05 and 2. Life used is (taken + falls ×
    // severity) / max(rated, 1), capped at 100 %. Climbs left are the rated falls not yet used,
    // divided by falls × severity and floored. In the first row life used is (1 + 3) / 100 = 4 %,
    // and climbs left are (100 − 4) / 3 = 32. A count past uint32_t becomes 4294967295.
    const Case cases[] = {
        {0.3, 10, 7, 100, 1, 3.0, 21.0, 4.0, 32},
        {0.3, 10, 7, 5, 1, 3.0, 21.0, 80.0, 0},
        {0.2, 5, 3.5, 200, 10, 1.0, 3.5, 5.25, 379},
        // Nothing measurable per series: the divisor bottoms out at 1e-9.
        {0.3, 0, 7, 1, 0, 0, 0, 0, 999999999},
        {0, 10, 7, 5, 0, 0, 0, 0, 4294967295u},
        // Zero rated falls count as one; the severity tops out at 2.
        {0.5, 4, 20, 0, 0, 2.0, 40.0, 100.0, 0},
        {1.5, 2, 7, 10, 0, 2.0, 14.0, 20.0, 4},
        {-0.2, 2, 7, 10, 0, 0, 0, 0, 4294967295u},
        {0.5, 2, -3, 10, 0, 1.0, 0, 0.5, 198},  // 9.95 / 0.05 falls just short of 199
        {0.5, 2, 7, 10, 12, 1.0, 7.0, 100.0, 0},
    };
    for (const Case& c : cases) {
        const CumulativeRiskResult r = compute_cumulative_risk(c.p, c.attempts, c.peak, c.rated,
                                                               c.taken);
        EXPECT_NEAR(r.expected_falls, c.falls, 1e-12) << c.p << " " << c.rated;
        EXPECT_NEAR(r.expected_total_force_kn, c.force, 1e-12) << c.p << " " << c.rated;
        EXPECT_NEAR(r.rope_life_consumed_pct, c.pct, 1e-12) << c.p << " " << c.rated;
        EXPECT_EQ(r.retirement_climbs_remaining, c.remaining) << c.p << " " << c.rated;
    }
}

// A NaN probability leaves falls and force NaN, while a NaN peak only zeroes the force. Either way
// the rope counts as used up, with no climbs left.
TEST(CumulativeRisk, NaNInputs) {
    const CumulativeRiskResult p = compute_cumulative_risk(NaN, 10, 7, 100, 0);
    EXPECT_TRUE(std::isnan(p.expected_falls));
    EXPECT_TRUE(std::isnan(p.expected_total_force_kn));
    EXPECT_EQ(p.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(p.retirement_climbs_remaining, 0u);

    const CumulativeRiskResult f = compute_cumulative_risk(0.3, 10, NaN, 100, 0);
    EXPECT_EQ(f.expected_total_force_kn, 0.0);
    EXPECT_EQ(f.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(f.retirement_climbs_remaining, 0u);
}

TEST(DailyExposure, ALongDayStopsWhenAsked) {
    // Twice PIECES_PER_POLL pitches give the check its chance to be polled. It says stop on its
    // first poll, so the report totals zero and the check is polled exactly once.
    const std::vector<Pitch> day(2 * StopCheck::PIECES_PER_POLL, Pitch{0.1, 3});
    int polls = 0;
    StopCheck stop([](void* count) { return ++*static_cast<int*>(count) > 0; }, &polls);
    const DailyExposureReport r = compute_daily_exposure(day, 8.0, 5, 0, stop);
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(r.total_expected_falls, 0.0);
}

TEST(DegradeRope, StateAndStiffnessAgainstTheRatedFalls) {
    struct Case {
        uint32_t taken, rated;
        RopeState state;
        double stiffness_kn;  // of a 20 kN rope
    };
    // Stiffness rises as base × (1 + 0.2 × min(taken / rated, 1)), so 7 of 10 gives 20 × 1.14 =
    // 22.8 kN. The state turns NearRetirement at 80 % of the rated falls and Retired at 100 %.
    const std::vector<Case> cases = {
        {0, 10, RopeState::InService, 20.0},
        {7, 10, RopeState::InService, 22.8},
        {8, 10, RopeState::NearRetirement, 23.2},  // 80 % of the rated falls
        {10, 10, RopeState::Retired, 24.0},
        {25, 10, RopeState::Retired, 24.0},        // stiffening stops at 20 %
        {0, 0, RopeState::InService, 20.0},        // no rated falls counts as one
        {1, 0, RopeState::Retired, 24.0},
    };
    for (const Case& c : cases) {
        const DegradedRope r = degrade_rope(20.0, c.taken, c.rated);
        EXPECT_EQ(r.state, c.state) << c.taken << " of " << c.rated;
        EXPECT_NEAR(r.stiffness_kn, c.stiffness_kn, 1e-12) << c.taken << " of " << c.rated;
    }
    // A NaN base stiffness stays NaN after wear is applied.
    EXPECT_TRUE(std::isnan(degrade_rope(NaN, 3, 10).stiffness_kn));
    // A NaN stiffness counts as none: the drop is caught by the climber's weight alone.
    EXPECT_NEAR(standard_drop_force_kn(NaN), 2 * 0.7848, 1e-15);
}

TEST(DailyExposure, FirstPitchThatReachesTheRatedFalls) {
    // With a 7 kN peak, pitches of 0.5 × 2 and 0.25 × 4 expect 2 falls and 14 kN. The running
    // total first reaches the 2 rated falls on pitch 1, which becomes the critical index.
    const std::vector<Pitch> two = {{0.5, 2}, {0.25, 4}};
    const DailyExposureReport a = compute_daily_exposure(two, 7, 2, 0);
    EXPECT_EQ(a.total_expected_falls, 2.0);
    EXPECT_EQ(a.total_expected_force_kn, 14.0);
    EXPECT_EQ(a.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(a.critical_pitch_index, 1);
    EXPECT_TRUE(a.retirement_projected);

    // Three pitches expect 3 falls, 15 % of 20 rated falls. No pitch reaches the rating, and -1
    // stands for none.
    const std::vector<Pitch> three = {{0.5, 2}, {0.25, 4}, {0.1, 10}};
    const DailyExposureReport b = compute_daily_exposure(three, 7, 20, 0);
    EXPECT_NEAR(b.total_expected_falls, 3.0, 1e-12);
    EXPECT_NEAR(b.total_expected_force_kn, 21.0, 1e-12);
    EXPECT_NEAR(b.rope_life_consumed_pct, 15.0, 1e-12);
    EXPECT_EQ(b.critical_pitch_index, -1);
    EXPECT_FALSE(b.retirement_projected);

    // Reached exactly on the first pitch, and never moved by later pitches.
    const DailyExposureReport c = compute_daily_exposure(three, 7, 1, 0);
    EXPECT_EQ(c.critical_pitch_index, 0);
}

TEST(DailyExposure, RopeAlreadyPastItsRatedFalls) {
    // A rope whose 6 taken falls already pass its 5 rated ones is projected to retire even with no
    // pitches and a NaN peak. With no pitch to name, the index stays -1.
    const DailyExposureReport empty = compute_daily_exposure({}, NaN, 5, 6);
    EXPECT_EQ(empty.total_expected_falls, 0.0);
    EXPECT_EQ(empty.total_expected_force_kn, 0.0);
    EXPECT_EQ(empty.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(empty.critical_pitch_index, -1);
    EXPECT_TRUE(empty.retirement_projected);

    // Once the rope is past its rating, the first pitch is critical even when it adds no falls.
    const std::vector<Pitch> idle = {{0, 3}, {0.5, 2}};
    const DailyExposureReport r = compute_daily_exposure(idle, 7, 5, 6);
    EXPECT_EQ(r.critical_pitch_index, 0);
    EXPECT_TRUE(r.retirement_projected);
}

TEST(DailyExposure, NaNStopsTheCount) {
    // A NaN pitch makes both totals NaN and marks the rope used up. Yet no critical pitch is found
    // and no retirement is projected, not even from the later pitch of 100 falls.
    const std::vector<Pitch> pitches = {{0.1, 1}, {NaN, 1}, {1, 100}};
    const DailyExposureReport p = compute_daily_exposure(pitches, 7, 2, 0);
    EXPECT_TRUE(std::isnan(p.total_expected_falls));
    EXPECT_TRUE(std::isnan(p.total_expected_force_kn));
    EXPECT_EQ(p.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(p.critical_pitch_index, -1);
    EXPECT_FALSE(p.retirement_projected);

    // A NaN peak zeroes the force but keeps the falls. Life used reads 100 %, while no pitch is
    // marked and no retirement is projected.
    const std::vector<Pitch> fine = {{1, 100}};
    const DailyExposureReport f = compute_daily_exposure(fine, NaN, 2, 0);
    EXPECT_EQ(f.total_expected_falls, 100.0);
    EXPECT_EQ(f.total_expected_force_kn, 0.0);
    EXPECT_EQ(f.rope_life_consumed_pct, 100.0);
    EXPECT_EQ(f.critical_pitch_index, -1);
    EXPECT_FALSE(f.retirement_projected);
}

}  // namespace
}  // namespace tervalo::risk

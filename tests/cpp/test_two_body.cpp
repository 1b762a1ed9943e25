/*
 * Checks simulate_two_body_fall, a climber and a belayer joined by a rope running over a top
 * piece. It compares the catch with a fixed-anchor catch and with the UIAA energy balance. It also
 * pins down how the step, the friction and the wrap angle are clamped, how many samples are kept,
 * and which sizes are refused. catch_with fixes the climber, the fall, the rope and the stiffness
 * and passes the other inputs through.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/physics.hpp"
#include "core/two_body.hpp"

namespace tervalo::two_body {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An 80 kg leader 4 m above the last piece on 10 m of a 20 kN rope; the optional arguments at
// their usual values unless a test changes them.
TwoBodyResult catch_with(double belayer_kg, double timestep_ms = 0.1, double fall_m = 4.0,
                         double mu = 0.25, double theta = 170.0, double zeta = 0.15) {
    // value() needs a successful result, so catch_with is only given sizes the call accepts.
    return simulate_two_body_fall(80, belayer_kg, fall_m, 10, 20, zeta, mu, theta, timestep_ms)
        .value();
}

TEST(TwoBody, LightBelayerSoftensTheCatch) {
    // A 60 kg belayer is lifted, so the climber's peak falls below the fixed-anchor peak by
    // exactly the reported reduction percentage.
    const auto r = catch_with(60);
    EXPECT_GT(r.max_belayer_lift_m, 0.5);
    EXPECT_LT(r.peak_climber_kn, r.peak_fixed_anchor_kn);
    EXPECT_NEAR(r.reduction_pct, (1.0 - r.peak_climber_kn / r.peak_fixed_anchor_kn) * 100.0,
                1e-12);
    EXPECT_GT(r.reduction_pct, 10.0);
    // Friction over the top piece: the belayer side carries less than the climber side.
    EXPECT_LT(r.peak_belay_kn, r.peak_climber_kn);
    EXPECT_GT(r.peak_top_piece_kn, r.peak_climber_kn);
    EXPECT_EQ(r.force_curve_kn.front(), 0.0);
    EXPECT_EQ(r.force_curve_kn.back(), 0.0);  // climber rebounds to a slack rope
    EXPECT_LE(r.force_curve_kn.size(), 50000u);
    EXPECT_DOUBLE_EQ(r.timestep_ms, 0.1);
}

TEST(TwoBody, RigidAnchorMatchesTheEnergyBalance) {
    // With zeta 0 and a 0.01 ms step, the fixed-anchor peak matches the UIAA formula for a fall
    // factor of 4 / 10 = 0.4 to within 1e-3 kN.
    const auto r = catch_with(60, 0.01, 4.0, 0.25, 170.0, 0.0);
    EXPECT_NEAR(r.peak_fixed_anchor_kn, physics::compute_impact_force_uiaa(80, 0.4, 20, 0.0),
                1e-3);
}

TEST(TwoBody, UnliftedBelayerEqualsTheAnchor) {
    // A belayer too heavy to lift, whether finite or infinite, gives the fixed-anchor result
    // exactly and a reduction of 0.
    for (double belayer : {1e6, kInf}) {
        const auto r = catch_with(belayer);
        EXPECT_EQ(r.max_belayer_lift_m, 0.0);
        EXPECT_EQ(r.peak_climber_kn, r.peak_fixed_anchor_kn);
        EXPECT_EQ(r.reduction_pct, 0.0);
    }
}

TEST(TwoBody, StepClamp) {
    struct Case {
        double step_ms, used_ms;
    };
    // The step is held within 0.001 to 1 ms; a zero or negative step takes the lower bound, while
    // NaN passes through unchanged.
    for (const auto c : {Case{5.0, 1.0}, Case{0.0, 0.001}, Case{-2.0, 0.001}}) {
        const auto r = catch_with(60, c.step_ms);
        EXPECT_DOUBLE_EQ(r.timestep_ms, c.used_ms) << c.step_ms;
    }
    EXPECT_TRUE(std::isnan(catch_with(60, kNaN).timestep_ms));
}

TEST(TwoBody, SampleLimit) {
    // Starting at rest on a tight rope the climber never rebounds: five seconds of samples.
    EXPECT_EQ(catch_with(60, 0.1, 0.0).force_curve_kn.size(), 50000u);
    EXPECT_EQ(catch_with(60, 1.0, -1.0).force_curve_kn.size(), 5000u);
    // integrate takes its step directly: 1e-6 gives 5,000,000 samples and a NaN step gives 3,000.
    EXPECT_EQ(integrate(80, 60, 0, 10, 20, 0.15, 1, 1e-6).force_curve.size(), 5000000u);
    EXPECT_EQ(integrate(80, 60, 0, 10, 20, 0.15, 1, kNaN).force_curve.size(), 3000u);
}

TEST(TwoBody, TopPieceClamps) {
    const auto at_180 = catch_with(60, 0.1, 4.0, 0.25, 180.0);
    const auto beyond = catch_with(60, 0.1, 4.0, 0.25, 250.0);
    // A wrap angle above 180 degrees gives the same curve as 180, and a negative angle the same
    // belay peak as 0.
    EXPECT_EQ(beyond.peak_climber_kn, at_180.peak_climber_kn);
    EXPECT_EQ(beyond.force_curve_kn, at_180.force_curve_kn);

    // No friction: the belayer side carries the full tension.
    for (const auto& r : {catch_with(60, 0.1, 4.0, -0.5), catch_with(60, 0.1, 4.0, kNaN)}) {
        EXPECT_EQ(r.peak_belay_kn, r.peak_climber_kn);
        EXPECT_EQ(r.peak_top_piece_kn, 2.0 * r.peak_climber_kn);
    }
    EXPECT_EQ(catch_with(60, 0.1, 4.0, 0.25, -10.0).peak_belay_kn,
              catch_with(60, 0.1, 4.0, 0.25, 0.0).peak_belay_kn);
}

TEST(TwoBody, RefusedInputs) {
    const char* message = "masses, climber_side_rope_m and rope_stiffness_kn must be > 0";
    struct Case {
        double climber, belayer, rope, stiffness;
    };
    for (const auto c : {Case{0, 60, 10, 20}, Case{80, 0, 10, 20}, Case{80, 60, -1, 20},
                         Case{80, 60, 10, -20}}) {
        const auto r = simulate_two_body_fall(c.climber, c.belayer, 4, c.rope, c.stiffness, 0.15,
                                              0.25, 170, 0.1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), message);
    }
    // Only the masses, the rope length and the stiffness are checked, so a negative fall height
    // and a NaN climber mass are both accepted.
    EXPECT_TRUE(simulate_two_body_fall(80, 60, -1, 10, 20, 0.15, 0.25, 170, 0.1).ok());
    EXPECT_TRUE(simulate_two_body_fall(kNaN, 60, 4, 10, 20, 0.15, 0.25, 170, 0.1).ok());
}

}  // namespace
}  // namespace tervalo::two_body

/*
 * Checks the multi-strand and wear models in tervalo::py_v3: half- and twin-rope strand forces
 * built on the single-rope impact force, a dynamic-belay reduction factor, and sheath abrasion
 * scoring with its rating. Where the models reuse physics::compute_impact_force_uiaa, results are
 * compared with it; elsewhere they are compared with hand-worked numbers. Half-rope forces come in
 * a checked result that refuses a bad strand code, while the other functions return plain values
 * and clamp or pass on NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/physics.hpp"
#include "core/py_v3.hpp"

namespace tervalo::py_v3 {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Unwraps a half-rope result for cases that are expected to succeed.
StrandForces half(double ka, double kb, double mass, double ff, uint8_t active) {
    auto r = compute_half_rope_forces(ka, kb, mass, ff, active);
    EXPECT_TRUE(r.ok());
    return r.value();
}

TEST(HalfRope, ArrestingStrandTakesThePeakAndTheOtherFourPercent) {
    const double f_a = physics::compute_impact_force_uiaa(80, 1, 8, 0);
    // Strand a arrests with its own stiffness, 0.7848 + sqrt(0.6159 + 2·0.7848·8) = 4.414, and the
    // idle strand reads 4 % of that.
    const StrandForces a = half(8, 9, 80, 1, 0);
    EXPECT_EQ(a.a, f_a);
    EXPECT_EQ(a.b, 0.04 * f_a);
    EXPECT_NEAR(a.a, 4.414, 5e-4);
    EXPECT_NEAR(a.b, 0.1766, 5e-5);

    // With b active its 9 kN/m gives 0.7848 + sqrt(0.6159 + 14.1264) = 4.624.
    const StrandForces b = half(8, 9, 80, 1, 1);
    EXPECT_NEAR(b.a, 0.1850, 5e-5);
    EXPECT_NEAR(b.b, 4.624, 5e-4);
    EXPECT_EQ(b.a, 0.04 * b.b);
}

TEST(HalfRope, ClampsAndIgnoresTheIdleStrand) {
    const double w = 80 * 9.81 / 1000;
    EXPECT_EQ(half(8, 9, 80, 5, 0).a, half(8, 9, 80, 2, 0).a);
    // A negative or NaN stiffness counts as 0, leaving 2W. The fall factor is capped at 2, and the
    // idle strand's stiffness never enters.
    EXPECT_EQ(half(-3, 9, 80, 1, 0).a, 2 * w);
    EXPECT_EQ(half(NaN, 9, 80, 1, 0).a, 2 * w);
    EXPECT_EQ(half(8, 1, 80, 1, 0).a, half(8, 100, 80, 1, 0).a);
    EXPECT_EQ(half(1, 9, 80, 1, 1).b, half(100, 9, 80, 1, 1).b);
}

TEST(HalfRope, StrandCodeAboveOneIsRefused) {
    for (uint8_t code : {2, 3, 255}) {
        auto r = compute_half_rope_forces(8, 9, 80, 1, code);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "active_rope must be 0 or 1");
    }
}

TEST(TwinRope, SplitFollowsStiffnessAndFrictionEvensIt) {
    struct Case {
        double ka, kb, mu, a, b;
    };
    // Friction 0.5 lowers both strands and narrows their ratio from 0.889 to about 0.923.
    for (const Case& c : {Case{8, 9, 0, 2.828, 3.182}, Case{8, 9, 0.5, 2.615, 2.834}}) {
        const StrandForces f = compute_twin_rope_forces(c.ka, c.kb, 80, 1, c.mu);
        EXPECT_NEAR(f.a, c.a, 5e-4) << c.mu;
        EXPECT_NEAR(f.b, c.b, 5e-4) << c.mu;
    }
    // Without friction the pair arrests like one rope of the summed stiffness.
    const StrandForces f = compute_twin_rope_forces(8, 9, 80, 1, 0);
    // The total 0.7848 + sqrt(0.6159 + 26.6832) = 6.0097 splits as 8/17 and 9/17, giving 2.828 and
    // 3.182.
    EXPECT_NEAR(f.a + f.b, physics::compute_impact_force_uiaa(80, 1, 17, 0), 1e-12);
    EXPECT_NEAR(f.a / f.b, 8.0 / 9.0, 1e-12);
}

TEST(TwinRope, SlackStrandsAndOutOfRangeFriction) {
    // With both strands slack the total is 2W ≈ 1.570, all of it on b; NaN and negative stiffness
    // behave as 0.
    const StrandForces slack = compute_twin_rope_forces(0, 0, 80, 1, 0);
    EXPECT_EQ(slack.a, 0.0);
    EXPECT_NEAR(slack.b, 1.570, 5e-4);
    const StrandForces neg = compute_twin_rope_forces(NaN, -5, 80, 1, 0);
    EXPECT_EQ(neg.a, slack.a);
    EXPECT_EQ(neg.b, slack.b);

    // Friction is capped at 1, and NaN friction spreads to the result.
    const StrandForces hi = compute_twin_rope_forces(8, 9, 80, 1, 7);
    const StrandForces one = compute_twin_rope_forces(8, 9, 80, 1, 1);
    EXPECT_EQ(hi.a, one.a);
    EXPECT_EQ(hi.b, one.b);
    EXPECT_TRUE(std::isnan(compute_twin_rope_forces(8, 9, 80, 1, NaN).a));
}

TEST(DynamicBelay, Examples) {
    struct Case {
        double climber, belayer;
        BelayDevice device;
        bool standing, soft;
        double expected;
    };
    // NaN and negative masses give the same factor as the zero-mass case.
    const Case cases[] = {
        {80, 60, BelayDevice::Atc, true, false, 0.8644},
        {80, 60, BelayDevice::Grigri, false, true, 0.9316},
        {0, 0, BelayDevice::Atc, false, false, 0.9076},
        {NaN, -4, BelayDevice::Atc, false, false, 0.9076},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(compute_dynamic_belay_reduction(c.climber, c.belayer, c.device, c.standing,
                                                    c.soft),
                    c.expected, 5e-5)
            << c.climber << " " << c.belayer;
    }
}

TEST(DynamicBelay, StaysWithinItsBounds) {
    // Samples every pairing of masses from 1 kg to 1e6 kg with device codes 0 to 10 and both
    // flags, tracking the lowest and highest factor.
    double lo = 1, hi = 0;
    for (double mc : {1.0, 40.0, 80.0, 150.0, 1e6}) {
        for (double mb : {1.0, 40.0, 80.0, 150.0, 1e6}) {
            for (int d = 0; d <= 10; ++d) {
                for (int flags = 0; flags < 4; ++flags) {
                    const double r = compute_dynamic_belay_reduction(
                        mc, mb, static_cast<BelayDevice>(d), flags & 1, flags & 2);
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
            }
        }
    }
    EXPECT_GE(lo, 0.55);
    EXPECT_LE(hi, 1.0);
    // A light climber on a heavy belayer lifts nobody; only the device slip is left.
    EXPECT_EQ(compute_dynamic_belay_reduction(40, 1e6, BelayDevice::Grigri, true, false),
              std::sqrt(1.0 - 0.02));
    // Two infinite masses give NaN, not a value in the bounds.
    EXPECT_TRUE(
        std::isnan(compute_dynamic_belay_reduction(INF, INF, BelayDevice::Atc, true, true)));
}

TEST(SheathWear, RatingsAndFallsRemaining) {
    struct Case {
        double score, increment, sheath_pct;
        double new_score;
        uint64_t falls;
        VisualRating rating;
    };
    // A zero increment leaves the count at this value, the largest 32-bit unsigned number.
    constexpr uint64_t unbounded = 4294967295u;
    // 0.0499 rates New while 0.05 is Good, 0.44 is Good while 0.45 is Worn, and from 0.85 on the
    // rope is Critical with no falls left. Scores are held in [0, 1], with NaN reading 1. A NaN
    // sheath share also gives 1, a NaN increment adds nothing, and a 20 % sheath scales the
    // increment by 37 / 20 = 1.85.
    const Case cases[] = {
        // (0.85 - 0.05) / 0.05 lands a rounding error below 16.
        {0, 0.05, 37, 0.05, 16, VisualRating::Good},
        {0, 0.0499, 37, 0.0499, 16, VisualRating::New},
        {0.84, 0, 37, 0.84, unbounded, VisualRating::Worn},
        {0.5, 0.1, 20, 0.5 + 0.1 * 1.85, 0, VisualRating::Worn},
        {0.44, 0, 37, 0.44, unbounded, VisualRating::Good},
        {0.45, 0, 37, 0.45, unbounded, VisualRating::Worn},
        {0.85, 0, 37, 0.85, unbounded, VisualRating::Critical},
        {0.8, 0.1, 37, 0.9, 0, VisualRating::Critical},
        {0.9, 5, 37, 1, 0, VisualRating::Critical},
        {7, 0, 37, 1, unbounded, VisualRating::Critical},
        {-3, 0, 37, 0, unbounded, VisualRating::New},
        {NaN, 0, 37, 1, unbounded, VisualRating::Critical},
        {0, 0.1, NaN, 1, 0, VisualRating::Critical},
        {0, NaN, 37, 0, unbounded, VisualRating::New},
    };
    for (const Case& c : cases) {
        const SheathCondition s = accumulate_sheath_wear(c.score, c.increment, c.sheath_pct);
        EXPECT_EQ(s.abrasion_score, c.new_score) << c.score << " " << c.increment;
        EXPECT_EQ(s.estimated_falls_remaining, c.falls) << c.score << " " << c.increment;
        EXPECT_EQ(s.visual_rating, c.rating) << c.score << " " << c.increment;
        // Retirement is flagged exactly when the rating is Critical.
        EXPECT_EQ(s.needs_retirement, c.rating == VisualRating::Critical);
    }
}

TEST(SheathWear, SheathShareScalesTheIncrement) {
    // The sheath share is held in [20, 55] and the increment is scaled by 37 over it, so 10 reads
    // as 20 and 80 as 55.
    EXPECT_EQ(accumulate_sheath_wear(0, 0.1, 10).abrasion_score,
              accumulate_sheath_wear(0, 0.1, 20).abrasion_score);
    EXPECT_EQ(accumulate_sheath_wear(0, 0.1, 80).abrasion_score,
              accumulate_sheath_wear(0, 0.1, 55).abrasion_score);
    EXPECT_EQ(accumulate_sheath_wear(0, 0.1, 55).abrasion_score, 0.1 * (37.0 / 55.0));
    // The rating text is the upper-case name.
    EXPECT_EQ(rating_text(VisualRating::New), "NEW");
    EXPECT_EQ(rating_text(VisualRating::Critical), "CRITICAL");
}

}  // namespace
}  // namespace tervalo::py_v3

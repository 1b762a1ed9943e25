/*
 * Checks the closed-form rope models in tervalo::physics against hand-worked values, with most
 * cases aimed at their clamps and at what NaN, zero and negative inputs turn into. Each test calls
 * the functions directly with literal inputs, and no state is shared between tests. The numeric
 * helpers that the models are built on are checked last, including results that must match to the
 * last bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::physics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The factor is fall over rope out, held in [0, 2], so 5 / 2 = 2.5 reads 2. Zero or negative rope
// out gives no value, but NaN rope out still gives a value, itself NaN.
TEST(FallFactor, ClampsAndRefusesNonPositiveRopeOut) {
    EXPECT_EQ(*compute_fall_factor(3.0, 2.0), 1.5);
    EXPECT_EQ(*compute_fall_factor(5.0, 2.0), 2.0);
    EXPECT_EQ(*compute_fall_factor(-1.0, 2.0), 0.0);
    EXPECT_FALSE(compute_fall_factor(1.0, 0.0).has_value());
    EXPECT_FALSE(compute_fall_factor(1.0, -1.0).has_value());
    EXPECT_TRUE(std::isnan(*compute_fall_factor(1.0, kNaN)));
}

TEST(ImpactForce, EnergyBalanceWithClamps) {
    // With W = 80 × 9.81 / 1000 = 0.7848 kN the force is W + sqrt(W² + 2·W·k·f) = 0.7848 +
    // sqrt(0.6159 + 31.392) = 6.4424.
    EXPECT_NEAR(compute_impact_force_uiaa(80, 1.0, 20, 0), 6.4424, 1e-4);
    // The fall factor is capped at 2 and the last argument, which scales the force by (1 − x), at
    // 0.9, so the 8.7472 of f = 2 becomes 0.8747.
    EXPECT_EQ(compute_impact_force_uiaa(80, 3.0, 20, 1.0), compute_impact_force_uiaa(80, 2.0, 20, 0.9));
    EXPECT_NEAR(compute_impact_force_uiaa(80, 3.0, 20, 1.0), 0.8747, 1e-4);
    // A negative or NaN stiffness counts as 0, leaving 2W = 1.5696.
    EXPECT_DOUBLE_EQ(compute_impact_force_uiaa(80, 1.0, -5, 0), 1.5696);
    EXPECT_EQ(compute_impact_force_uiaa(80, 1.0, kNaN, 0), compute_impact_force_uiaa(80, 1.0, 0, 0));
    EXPECT_TRUE(std::isnan(compute_impact_force_uiaa(80, kNaN, 20, 0)));
    EXPECT_TRUE(std::isnan(compute_impact_force_uiaa(80, 1.0, 20, kNaN)));
}

TEST(TemperatureModifier, PiecewiseFactor) {
    const std::pair<double, double> cases[] = {{-40, 1.7}, {-30, 1.7}, {-10, 1.3}, {0, 1.1},
                                               {10, 1.05}, {20, 1.0},  {30, 0.97}, {40, 0.94},
                                               {60, 0.94}, {kNaN, 1.7}};
    // NaN takes the coldest factor, 1.7, and above 40 °C the factor stays at 0.94.
    for (auto [t, f] : cases) EXPECT_NEAR(apply_temperature_modifier(1.0, t), f, 1e-12) << t;
}

TEST(Elongation, InterpolatesBetweenBounds) {
    // The percentage runs from the lower to the upper bound as the force goes from 0.784 to 10 kN;
    // 5.392 is halfway, so 20 % on 10 m gives 12 m.
    EXPECT_NEAR(compute_elongation(5, 35, 5.392, 10), 12.0, 1e-12);
    EXPECT_EQ(compute_elongation(5, 35, 0.784, 10), 10 * (5 / 100.0 + 1));
    EXPECT_EQ(compute_elongation(5, 35, 10.0, 10), 10 * (35 / 100.0 + 1));
    EXPECT_TRUE(std::isnan(compute_elongation(5, 35, kNaN, 10)));
}

TEST(DiameterUnderLoad, CapsAndNaN) {
    // The loss is capped at 1.5 mm, and NaN in either argument also gives the capped 8.5; a
    // negative force is not floored and reads wider than nominal.
    EXPECT_NEAR(compute_diameter_under_load(10, 40, 8), 9.84, 1e-12);
    EXPECT_NEAR(compute_diameter_under_load(10, 40, 100), 8.5, 1e-12);
    EXPECT_NEAR(compute_diameter_under_load(10, 10, 8), 9.82, 1e-12);
    EXPECT_NEAR(compute_diameter_under_load(10, 40, kNaN), 8.5, 1e-12);
    EXPECT_NEAR(compute_diameter_under_load(10, kNaN, 8), 8.5, 1e-12);
    EXPECT_GT(compute_diameter_under_load(10, 40, -8), 10.0);
}

TEST(StiffnessFromSpec, BackCalculation) {
    // 22.877 = (F² − 2FW) / (2W × 1.772) with F = 8.8 and W = 0.7848. A force below 2W or a
    // non-positive mass falls back to 40, while a NaN mass gives 1.
    EXPECT_NEAR(compute_stiffness_from_spec(8.8, 80), 22.877, 1e-3);
    EXPECT_EQ(compute_stiffness_from_spec(0.5, 80), 40.0);
    EXPECT_EQ(compute_stiffness_from_spec(8.8, 0), 40.0);
    EXPECT_EQ(compute_stiffness_from_spec(8.8, -3), 40.0);
    EXPECT_EQ(compute_stiffness_from_spec(8.8, kNaN), 1.0);
}

TEST(SmallModels, StaticTopRopeRappelWet) {
    // 5 % of 30 m is 1.5 m; a negative or NaN mass gives no stretch.
    EXPECT_DOUBLE_EQ(compute_static_elongation_under_weight(5, 80, 30), 1.5);
    EXPECT_EQ(compute_static_elongation_under_weight(5, -10, 30), 0.0);
    EXPECT_EQ(compute_static_elongation_under_weight(5, kNaN, 30), 0.0);
    // The fall is twice the slack, 1 m over 20 m, so f = 0.05 and 2.2631 × (1 − 0.35) = 1.4710;
    // zero slack becomes a 0.01 m fall.
    EXPECT_NEAR(compute_top_rope_impact(20, 80, 0.5, 20, 0.35), 1.4710, 1e-4);
    EXPECT_EQ(compute_top_rope_impact(20, 80, 0, 20, 0.35),
              compute_impact_force_uiaa(80, 0.01 / 20, 20, 0.35));
    // 0.7848 kN × 1.5 = 1.1772, the flag adds 0.4 kN, and the second argument is capped at 2.
    EXPECT_DOUBLE_EQ(compute_rappel_load(80, 0.5, 1.5, false), 1.1772);
    EXPECT_DOUBLE_EQ(compute_rappel_load(80, 0.5, 1.5, true), 1.5772);
    EXPECT_EQ(compute_rappel_load(80, 3.0, 1.5, false), compute_rappel_load(80, 2.0, 1.5, false));
    // Wet rope multiplies the value by 1.12.
    EXPECT_NEAR(apply_wet_modifier(8.0, true), 8.96, 1e-12);
    EXPECT_EQ(apply_wet_modifier(8.0, false), 8.0);
}

TEST(CommonRules, ClampFloorPowiSweep) {
    // clamp passes NaN through, while floor_at replaces it with the floor.
    EXPECT_TRUE(std::isnan(clamp(kNaN, 0, 1)));
    EXPECT_EQ(floor_at(kNaN, 0.5), 0.5);
    // powi multiplies by squaring, so only the product order (0.9·0.9)·(0.9·0.9) matches exactly;
    // a negative exponent gives the reciprocal.
    EXPECT_EQ(powi(0.9, 4), 0.9 * 0.9 * (0.9 * 0.9));
    EXPECT_EQ(powi(2.0, -2), 0.25);
    EXPECT_EQ(powi(5.0, 0), 1.0);
    // Negative and NaN values convert to 0, and values too large saturate at the maximum.
    EXPECT_EQ(saturating_u64(-1.0), 0u);
    EXPECT_EQ(saturating_u64(kNaN), 0u);
    EXPECT_EQ(saturating_u64(1e300), std::numeric_limits<uint64_t>::max());
    // The expected value is one rounding step below 0.9, which pins the exact floating-point
    // expression.
    EXPECT_EQ(sweep_point(1, 2, 0.2, 0.9), 0.8999999999999999);
    EXPECT_EQ(sweep_point(0, 1, 2.0, 4.0), 3.0);
}

}  // namespace
}  // namespace tervalo::physics

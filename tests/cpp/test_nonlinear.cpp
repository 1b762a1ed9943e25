#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/nonlinear.hpp"
#include "core/physics.hpp"

namespace tervalo::nonlinear {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kRangeMessage =
    "impact_force_kn > 0, 1 <= dynamic_elongation_pct <= 60, mass_kg > 0 required";

NonlinearRope datasheet_rope() { return calibrate_nonlinear_rope(9.0, 33.0, 80.0).value(); }

TEST(Calibration, SingleRopeDatasheet) {
    const auto r = datasheet_rope();
    EXPECT_NEAR(r.a_kn, 33.3204628, 1e-7);
    EXPECT_NEAR(r.b_kn, -55.5347615, 1e-7);
    EXPECT_EQ(r.eps_star, 0.33);
    EXPECT_NEAR(r.tangent_kn, 15.1772561, 1e-7);
}

TEST(Calibration, ForceLaw) {
    const auto r = datasheet_rope();
    EXPECT_NEAR(force_at_strain(r, 0.33), 9.0, 1e-12);  // the rated force comes back
    EXPECT_NEAR(force_at_strain(r, 0.4), 10.0624079, 1e-7);
    EXPECT_EQ(force_at_strain(r, -0.1), 0.0);
    EXPECT_EQ(force_at_strain(r, 0.0), 0.0);
    EXPECT_TRUE(std::isnan(force_at_strain(r, kNaN)));
    // The energy at the test elongation is the test drop's energy per metre of rope.
    EXPECT_NEAR(strain_energy(r, 0.33), 80 * 9.81 / 1000 * (1.772 + 0.33), 1e-12);
}

TEST(Calibration, RefusedSpecs) {
    struct Case {
        double force, pct, mass;
        const char* message;
    };
    const Case cases[] = {
        {9.0, 0.5, 80, kRangeMessage},
        {9.0, 61, 80, kRangeMessage},
        {9.0, kNaN, 80, kRangeMessage},
        {0.0, 33, 80, kRangeMessage},
        {9.0, 33, 0, kRangeMessage},
        {25.0, 33, 80, "spec inconsistent: derived initial stiffness non-positive"},
    };
    for (const auto& c : cases) {
        const auto r = calibrate_nonlinear_rope(c.force, c.pct, c.mass);
        ASSERT_FALSE(r.ok()) << c.force << " " << c.pct << " " << c.mass;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(Calibration, EdgeSpecsAccepted) {
    EXPECT_TRUE(calibrate_nonlinear_rope(9.0, 1.0, 80).ok());
    EXPECT_TRUE(calibrate_nonlinear_rope(9.0, 60.0, 80).ok());

    const auto soft = calibrate_nonlinear_rope(2.0, 33.0, 80).value();
    EXPECT_LT(soft.b_kn, 0.0);
    EXPECT_EQ(soft.tangent_kn, 1.0);  // the cubic's slope at eps* is below 1

    const auto nan_force = calibrate_nonlinear_rope(kNaN, 33.0, 80).value();
    EXPECT_TRUE(std::isnan(nan_force.a_kn));
    EXPECT_TRUE(std::isnan(nan_force.b_kn));
    EXPECT_EQ(nan_force.eps_star, 0.33);
    EXPECT_EQ(nan_force.tangent_kn, 1.0);
}

TEST(ImpactForce, EnergyBalance) {
    const auto r = datasheet_rope();
    const double test_drop = compute_impact_force_nonlinear(80, 1.772, r, 0.0);
    EXPECT_NEAR(test_drop, 9.0, 1e-9);
    EXPECT_NEAR(compute_impact_force_nonlinear(80, 1.772, r, 1.5), test_drop * (1.0 - 0.9), 1e-12);
    const double capped = compute_impact_force_nonlinear(80, 2.0, r, 0.0);
    EXPECT_NEAR(capped, 9.3241780, 1e-7);
    EXPECT_EQ(compute_impact_force_nonlinear(80, 5.0, r, 0.0), capped);
    EXPECT_TRUE(std::isnan(compute_impact_force_nonlinear(100000, 1.0, r, 0.0)));  // no bracket
    EXPECT_TRUE(std::isnan(compute_impact_force_nonlinear(80, 1.0, r, kNaN)));
}

TEST(NonlinearCurve, UndampedPeakMatchesEnergyBalance) {
    const auto r = datasheet_rope();
    const auto curve = compute_force_curve_nonlinear(80, 4, 10, r, 0.0, 0.1);
    EXPECT_EQ(curve.front(), 0.0);
    EXPECT_EQ(curve.back(), 0.0);
    EXPECT_LT(curve.size(), 30000u);
    const double peak = *std::max_element(curve.begin(), curve.end());
    EXPECT_NEAR(peak, compute_impact_force_nonlinear(80, 0.4, r, 0.0), 5e-3);
}

TEST(NonlinearCurve, SharesTheLinearSetUp) {
    const auto r = datasheet_rope();
    // Rope tight from the start: runs to the limit that the linear curve uses.
    EXPECT_EQ(compute_force_curve_nonlinear(80, 0, 10, r, 0.1, 0.1).size(), 30000u);
    EXPECT_EQ(compute_force_curve_nonlinear(80, 0, 10, r, 0.1, 5.0).size(), 3000u);
    EXPECT_EQ(compute_force_curve_nonlinear(0.0, 2, 0.0, r, 0.1, 1.0),
              compute_force_curve_nonlinear(1.0, 2, 0.01, r, 0.1, 1.0));
}

TEST(NonlinearCurve, DampedRebound) {
    const auto r = datasheet_rope();
    // Light damping: the rope reads 0 for a while before the climber leaves it rising
    // (a slack rope with the climber rising ends the curve, so these are stretched samples).
    const auto light = compute_force_curve_nonlinear(80, 4, 10, r, 0.1, 0.1);
    EXPECT_EQ(light.back(), 0.0);
    EXPECT_GT(std::count(light.begin() + 1, light.end() - 1, 0.0), 100);

    // Heavier damping: the damper outweighs the spring on the rebound, the force reads 0 while
    // the rope is still stretched, gravity turns the climber round and the rope pulls again.
    const auto curve = compute_force_curve_nonlinear(80, 4, 10, r, 0.4, 0.1);
    bool zero_then_pull = false;
    for (size_t i = 1; i + 1 < curve.size(); ++i) {
        if (curve[i] == 0.0 && curve[i + 1] > 0.0) zero_then_pull = true;
    }
    EXPECT_TRUE(zero_then_pull);
    EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](double f) { return f >= 0.0; }));
}

}  // namespace
}  // namespace tervalo::nonlinear

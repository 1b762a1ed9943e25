/*
 * Checks how a fall's energy is split between the rope, the belay device and a residual, and how
 * haul rigs turn a load into hauler effort and anchor load under a per-pulley loss. The rig table
 * returned by haul_rig supplies the ideal advantage, which compute_haul_system_force reduces by
 * the loss and then floors. Each test compares literal inputs with hand-worked numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/physics.hpp"

namespace tervalo::physics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(EnergyBudget, SplitsTheFallEnergy) {
    // Potential energy uses the fall plus the fourth argument, 80 × 9.81 × 4.5 = 3531.6, and
    // kinetic energy uses the fall alone. Friction 0.3 gives the belay 0.15 of the potential,
    // 529.74, and the residual is 3531.6 − 500 − 529.74 = 2501.86.
    const auto b = compute_energy_budget(80, 4, 2, 0.5, 0.3);
    EXPECT_DOUBLE_EQ(b.potential_energy_j, 3531.6);
    EXPECT_DOUBLE_EQ(b.kinetic_energy_j, 3139.2);
    EXPECT_DOUBLE_EQ(b.rope_absorption_j, 500.0);
    EXPECT_DOUBLE_EQ(b.belay_device_j, 529.74);
    EXPECT_DOUBLE_EQ(b.residual_j, 2501.86);
}

TEST(EnergyBudget, ResidualNeverNegative) {
    // Rope and belay shares together pass the potential energy (4000 + 588.6 > 3924), so the
    // residual is floored at 0.
    const auto b = compute_energy_budget(80, 4, 8, 1.0, 0.3);
    EXPECT_DOUBLE_EQ(b.potential_energy_j, 3924.0);
    EXPECT_DOUBLE_EQ(b.rope_absorption_j, 4000.0);
    EXPECT_DOUBLE_EQ(b.belay_device_j, 588.6);
    EXPECT_EQ(b.residual_j, 0.0);
}

TEST(EnergyBudget, BelayFrictionClamp) {
    // Friction is held in [0, 0.9]. NaN reaches the belay share, and the residual's floor turns it
    // into 0.
    const auto capped = compute_energy_budget(80, 4, 2, 0.5, 0.9);
    EXPECT_EQ(compute_energy_budget(80, 4, 2, 0.5, 1.5).belay_device_j, capped.belay_device_j);
    EXPECT_EQ(compute_energy_budget(80, 4, 2, 0.5, -0.2).belay_device_j, 0.0);
    const auto nan = compute_energy_budget(80, 4, 2, 0.5, kNaN);
    EXPECT_TRUE(std::isnan(nan.belay_device_j));
    EXPECT_EQ(nan.residual_j, 0.0);
}

TEST(HaulSystem, RigTable) {
    EXPECT_EQ(haul_rig(HaulSystem::ThreeToOne).name, "ThreeToOne");
    EXPECT_EQ(haul_rig(HaulSystem::Piggyback).ideal_ma, 9.0);
    // The enumerator value is pinned, so reordering the enum fails this test.
    EXPECT_EQ(static_cast<int>(HaulSystem::Piggyback), 3);
}

TEST(HaulSystem, ThreeToOneWithScrewGateLoss) {
    // Each pulley keeps 0.9 of the force: 3 × 0.9² = 2.43. The 100 kg load is 981 N, the effort is
    // 981 / 2.43, and the anchor carries the load plus the effort.
    const auto r = compute_haul_system_force(100, HaulSystem::ThreeToOne, 0.1);
    EXPECT_EQ(r.theoretical_ma, 3.0);
    EXPECT_DOUBLE_EQ(r.actual_ma, 2.43);
    EXPECT_DOUBLE_EQ(r.hauler_effort_n, 981.0 / 2.43);
    EXPECT_DOUBLE_EQ(r.anchor_load_n, 981.0 + 981.0 / 2.43);
}

TEST(HaulSystem, ActualAdvantageByRigAndLoss) {
    struct Case {
        HaulSystem rig;
        double loss, actual;
    };
    // The exponents differ by rig: 2 for ThreeToOne, 3 for FiveToOne and SixToOne (5 × 0.729, 6 ×
    // 0.729), and 4 for Piggyback (9 × 0.6561).
    const Case cases[] = {
        {HaulSystem::ThreeToOne, 0.1, 2.43},  {HaulSystem::FiveToOne, 0.1, 3.645},
        {HaulSystem::SixToOne, 0.1, 4.374},   {HaulSystem::Piggyback, 0.1, 5.9049},
        {HaulSystem::ThreeToOne, 0.0, 3.0},   {HaulSystem::FiveToOne, 0.0, 5.0},
        {HaulSystem::SixToOne, 0.0, 6.0},     {HaulSystem::Piggyback, 0.0, 9.0},
        {HaulSystem::Piggyback, 0.5, 1.0},    // 9 * 0.5^4 = 0.5625, floored
        {HaulSystem::ThreeToOne, 0.7, 1.0},   // counts as 0.5: 0.75, floored
        {HaulSystem::SixToOne, -0.3, 6.0},    // counts as 0
        {HaulSystem::FiveToOne, kNaN, 1.0},
    };
    for (const auto& c : cases) {
        const auto r = compute_haul_system_force(100, c.rig, c.loss);
        EXPECT_DOUBLE_EQ(r.actual_ma, c.actual)
            << haul_rig(c.rig).name << " loss " << c.loss;
    }
}

TEST(HaulSystem, FlooredAdvantageLoadsTheAnchorTwice) {
    // With the advantage floored at 1 the hauler pulls the full 981 N, and the anchor sees twice
    // the load.
    const auto r = compute_haul_system_force(100, HaulSystem::Piggyback, 0.5);
    EXPECT_EQ(r.hauler_effort_n, 981.0);
    EXPECT_EQ(r.anchor_load_n, 1962.0);
    // A negative load is passed through unchecked, giving a negative effort.
    const auto neg = compute_haul_system_force(-100, HaulSystem::ThreeToOne, 0.0);
    EXPECT_LT(neg.hauler_effort_n, 0.0);  // the load is not limited
}

}  // namespace
}  // namespace tervalo::physics

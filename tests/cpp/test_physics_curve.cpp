#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/physics.hpp"

namespace tervalo::physics {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double peak(const std::vector<double>& curve) {
    return *std::max_element(curve.begin(), curve.end());
}

struct CurveCase {
    double mass, fall, rope_out, stiffness, zeta, step_ms;
    size_t samples;
    double peak_kn;  // NaN: not checked
};

// Falls of an 80 kg climber on 10 m of a 20 kN rope.
TEST(ForceCurve, SampleCountsAndPeaks) {
    const CurveCase cases[] = {
        {80, 4, 10, 20, 0.1, 0.1, 7413, 3.842},
        {80, 4, 10, 20, 0.0, 1.0, 717, 4.414},
        {80, 4, 10, 20, 0.1, 5.0, 150, kNaN},
        // Rope tight from the start: the climber settles and never goes slack, so the curve
        // runs to the limit of 3 s.
        {80, 0, 10, 20, 0.1, 0.1, 30000, kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "zeta " << c.zeta << " step " << c.step_ms
                                        << " fall " << c.fall);
        const auto curve =
            compute_force_curve(c.mass, c.fall, c.rope_out, c.stiffness, c.zeta, c.step_ms);
        EXPECT_EQ(curve.size(), c.samples);
        EXPECT_EQ(curve.front(), 0.0);
        EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](double f) { return f >= 0.0; }));
        if (!std::isnan(c.peak_kn)) {
            EXPECT_NEAR(peak(curve), c.peak_kn, 5e-4);
        }
        if (c.fall > 0) {
            EXPECT_EQ(curve.back(), 0.0);  // ended by the slack-rope rule
        }
    }
}

TEST(ForceCurve, DampingForceAtTheCatch) {
    const auto curve = compute_force_curve(80, 4, 10, 20, 0.1, 0.1);
    EXPECT_NEAR(curve[1], 0.711, 5e-4);
}

TEST(ForceCurve, UndampedPeakMatchesEnergyBalance) {
    const auto curve = compute_force_curve(80, 4, 10, 20, 0.0, 0.1);
    EXPECT_NEAR(peak(curve), compute_impact_force_uiaa(80, 0.4, 20, 0.0), 1e-3);
}

// Under a constant deceleration of 1 m/s^2 with steps of 6 s every RK4 stage is exact in
// integers: from v0 = 6K - 3 the stretch comes back to 0, rising, after 2K - 1 steps, so the
// curve holds 2K samples, and sample i, here the velocity, is v0 - 6 i. Curves made in blocks
// must end and join exactly at the blocks' edges.
TEST(ForceCurve, SamplesAreWholeAcrossBlockEdges) {
    const auto velocity = [](double, double v) { return v; };
    const auto decelerate = [](double, double) { return -1.0; };
    constexpr uint64_t B = CURVE_BLOCK_SAMPLES;
    constexpr uint64_t NEVER = 1'000'000;  // samples to the slack rope beyond any limit here
    // `room`: what its blocks have room for, held beside the curve at its end.
    struct EdgeCase {
        uint64_t to_slack, limit, samples, room;
    };
    const EdgeCase cases[] = {
        // Ended by the slack rope just before, on and after the edge of a block.
        {B - 2, 3 * B, B - 2, B},
        {B, 3 * B, B, B},
        {B + 2, 3 * B, B + 2, 2 * B},
        {2 * B, 3 * B, 2 * B, 2 * B},
        {4 * B, 5 * B, 4 * B, 4 * B},
        // Ended by the limit.
        {NEVER, B, B, B},
        {NEVER, B + 1, B + 1, B + 1},
        {NEVER, 2 * B, 2 * B, 2 * B},
        {NEVER, 4 * B + 1, 4 * B + 1, 4 * B + 1},
        {B + 2, B + 1, B + 1, B + 1},
        // Both on the same sample.
        {B, B, B, B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "to slack " << c.to_slack << " limit " << c.limit);
        const double v0 = 3.0 * static_cast<double>(c.to_slack) - 3.0;
        const auto curve = integrate_rope_curve(6.0, c.limit, v0, velocity, decelerate);
        ASSERT_EQ(curve.size(), c.samples);
        uint64_t wrong = 0;
        for (uint64_t i = 0; i < curve.size(); ++i) {
            wrong += curve[i] != v0 - 6.0 * static_cast<double>(i);
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(curve_blocks_room(c.samples, c.limit), c.room);
    }
    // At the smallest step: a full-length curve has 24 MB of blocks beside its 24 MB copy, and
    // one just past a block's edge nearly twice its length.
    EXPECT_EQ(curve_blocks_room(3'000'000, 3'000'000), 3'000'000u);
    EXPECT_EQ(curve_blocks_room(1'100'000, 3'000'000), 2'097'152u);
    EXPECT_EQ(curve_blocks_room(2'100'000, 3'000'000), 3'000'000u);
}

TEST(ForceCurve, StepAndLimit) {
    EXPECT_EQ(curve_step_s(0.1), 0.1 / 1000.0);
    for (double ms : {0.0, -3.0, kNaN, 1e-9}) EXPECT_EQ(curve_step_s(ms), 1e-6) << ms;
    EXPECT_EQ(curve_sample_limit(1e-3), 3000u);
    EXPECT_EQ(curve_sample_limit(1e-4), 30000u);
    EXPECT_EQ(curve_sample_limit(5e-3), 3000u);  // a long step still takes 3000 samples
    EXPECT_EQ(curve_sample_limit(1e-6), 3000000u);
    EXPECT_EQ(curve_sample_limit(1e-7), 3000000u);
    EXPECT_EQ(curve_sample_limit(kNaN), 3000u);
}

TEST(ForceCurve, SmallestStepRunsToTheCap) {
    EXPECT_EQ(compute_force_curve(80, 0, 10, 20, 0.1, kNaN).size(), 3000000u);
}

TEST(ForceCurve, MassAndRopeOutFloors) {
    const auto one_kg = compute_force_curve(1.0, 2, 10, 20, 0.1, 1.0);
    EXPECT_EQ(compute_force_curve(0.0, 2, 10, 20, 0.1, 1.0), one_kg);
    EXPECT_EQ(compute_force_curve(-50.0, 2, 10, 20, 0.1, 1.0), one_kg);
    EXPECT_EQ(compute_force_curve(kNaN, 2, 10, 20, 0.1, 1.0), one_kg);
    const auto short_rope = compute_force_curve(80, 0.01, 0.01, 20, 0.1, 1.0);
    EXPECT_EQ(compute_force_curve(80, 0.01, 0.0, 20, 0.1, 1.0), short_rope);
    EXPECT_EQ(compute_force_curve(80, 0.01, kNaN, 20, 0.1, 1.0), short_rope);
}

TEST(ForceCurve, NegativeOrNanFallStartsAtRest) {
    const auto at_rest = compute_force_curve(80, 0, 10, 20, 0.1, 1.0);
    EXPECT_EQ(compute_force_curve(80, -2, 10, 20, 0.1, 1.0), at_rest);
    EXPECT_EQ(compute_force_curve(80, kNaN, 10, 20, 0.1, 1.0), at_rest);
}

TEST(ForceCurve, NanStiffnessOrDampingGivesZerosToTheLimit) {
    for (auto [k, zeta] : {std::pair{kNaN, 0.1}, std::pair{20.0, kNaN}}) {
        const auto curve = compute_force_curve(80, 4, 10, k, zeta, 1.0);
        EXPECT_EQ(curve.size(), 3000u);
        EXPECT_TRUE(std::all_of(curve.begin(), curve.end(), [](double f) { return f == 0.0; }));
    }
}

}  // namespace
}  // namespace tervalo::physics

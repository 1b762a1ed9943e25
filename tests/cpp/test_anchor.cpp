/*
 * Tests the anchor load models. The two-bolt rigs take a load and an angle and give one force per
 * bolt. cordelette_distribution and resolve_anchor_forces_2d take bolt positions, a load and a
 * pull angle, and report errors as text through ok(), value() and error().
 * compute_anchor_load_sweep is expected to lay resolve_anchor_forces_2d rows out one after
 * another. A StopCheck, polled as the work goes on, ends long runs with an ok but empty result.
 * simulate_component_failure is checked pass by pass as bolts over their MBS fail and shed load
 * onto the rest.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "core/anchor.hpp"

namespace tervalo::anchor {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Two bolts at equal height, symmetric about x = 0. TRIANGLE adds a third bolt at (0, 1), above
// their midpoint.
const std::vector<BoltPosition> LEVEL = {{-1.0, 0.0}, {1.0, 0.0}};
const std::vector<BoltPosition> TRIANGLE = {{-1.0, 0.0}, {0.0, 1.0}, {1.0, 0.0}};

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

struct RigCase {
    double angle_deg;
    double per_bolt_kn;  // for a 10 kN load
};

TEST(TwoBoltRigs, SlidingXAngles) {
    // The values fit load / (2·cos(angle/2)) with the angle held to [0, 170]. For example, 60°
    // gives 10 / (2·cos 30°) = 5.7735, 120° gives 10 / (2·0.5) = 10 up to rounding, and 170° gives
    // 57.37. With the cosine floored at 0.01, NaN gives 10 / 0.02 = 500.
    const RigCase cases[] = {
        {0.0, 5.0},
        {60.0, 5.773502691896257},
        {120.0, 9.999999999999998},
        {170.0, 57.3685662283493},
        {179.0, 57.3685662283493},  // capped at 170
        {INF, 57.3685662283493},
        {-30.0, 5.0},
        {-INF, 5.0},
        {NaN, 500.0},  // only NaN reaches the cosine floor 0.01
    };
    for (const auto& c : cases) {
        const BoltPair p = sliding_x_distribution(10.0, c.angle_deg);
        EXPECT_EQ(p.bolt_a_kn, c.per_bolt_kn) << c.angle_deg;
        EXPECT_EQ(p.bolt_b_kn, c.per_bolt_kn) << c.angle_deg;
    }
}

// With the limiter on, 60° and every wider angle give the 60° value 5.7735. Below 60°, and with
// the limiter off at any angle, the quad result must equal sliding X.
TEST(TwoBoltRigs, QuadLimiterCapsAt60AndOtherwiseIsSlidingX) {
    for (double angle : {60.0, 90.0, 170.0, INF}) {
        EXPECT_EQ(quad_anchor_distribution(10.0, angle, true).bolt_a_kn, 5.773502691896257);
    }
    EXPECT_EQ(quad_anchor_distribution(10.0, 30.0, true).bolt_b_kn,
              sliding_x_distribution(10.0, 30.0).bolt_b_kn);
    for (double angle : {-5.0, 0.0, 45.0, 120.0, 175.0, NaN}) {
        EXPECT_EQ(quad_anchor_distribution(10.0, angle, false).bolt_a_kn,
                  sliding_x_distribution(10.0, angle).bolt_a_kn);
    }
}

TEST(TwoBoltRigs, LoadIsNotClamped) {
    EXPECT_EQ(sliding_x_distribution(-10.0, 0.0).bolt_a_kn, -5.0);
    EXPECT_TRUE(std::isnan(sliding_x_distribution(NaN, 0.0).bolt_b_kn));
}

TEST(Cordelette, SharesFollowTheLoadDirection) {
    auto f = cordelette_distribution(LEVEL, 12.0, 0.0).value();
    EXPECT_NEAR(f[0], 11.0, 1e-12);  // load pulls toward +x: the left bolt holds it
    EXPECT_NEAR(f[1], 1.0, 1e-12);

    // A pull at 90° is symmetric about LEVEL's two bolts, so they must get equal shares.
    f = cordelette_distribution(LEVEL, 10.0, 90.0).value();
    EXPECT_NEAR(f[0], 5.0, 1e-12);
    EXPECT_NEAR(f[1], 5.0, 1e-12);

    // -90° and 270° differ by 360° and must give the same split. TRIANGLE's raised middle bolt
    // takes 11 of the 13, and the outer bolts take 1 each.
    for (double down : {-90.0, 270.0}) {
        f = cordelette_distribution(TRIANGLE, 13.0, down).value();
        EXPECT_NEAR(f[0], 1.0, 1e-12);
        EXPECT_NEAR(f[1], 11.0, 1e-12);
        EXPECT_NEAR(f[2], 1.0, 1e-12);
        EXPECT_NEAR(sum(f), 13.0, 1e-12);
    }
}

TEST(Cordelette, DegenerateInputs) {
    EXPECT_NEAR(cordelette_distribution(std::vector<BoltPosition>{{3.0, 4.0}}, 7.0, 15.0)
                    .value()[0],
                7.0, 1e-12);
    // NaN angle or coordinate: every bolt falls back to the base weight, so equal shares.
    const auto by_angle = cordelette_distribution(TRIANGLE, 9.0, NaN).value();
    EXPECT_NEAR(by_angle[0], 3.0, 1e-12);
    EXPECT_EQ(by_angle, std::vector<double>(3, by_angle[0]));
    const std::vector<BoltPosition> nan_bolt = {{NaN, 0.0}, {1.0, 0.0}};
    const auto by_coord = cordelette_distribution(nan_bolt, 9.0, 0.0).value();
    EXPECT_NEAR(by_coord[0], 4.5, 1e-12);
    EXPECT_EQ(by_coord[1], by_coord[0]);

    const auto empty = cordelette_distribution({}, 10.0, 0.0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "bolt_positions must not be empty");
}

TEST(Resolve, Examples) {
    const std::vector<double> equal2 = {1.0, 1.0};
    const std::vector<double> equal3 = {1.0, 1.0, 1.0};
    // Straight down on level bolts: the pull shares sum to ~1.2e-16, so the load is split.
    EXPECT_EQ(resolve_anchor_forces_2d(LEVEL, equal2, 10.0, 0.0).value(),
              (std::vector<double>{5.0, 5.0}));
    // At 90° the whole load goes to LEVEL's first bolt. At 0° on TRIANGLE it all goes to the
    // middle bolt. A NaN angle splits the load evenly.
    EXPECT_EQ(resolve_anchor_forces_2d(LEVEL, equal2, 10.0, 90.0).value(),
              (std::vector<double>{10.0, 0.0}));
    EXPECT_EQ(resolve_anchor_forces_2d(TRIANGLE, equal3, 10.0, 0.0).value(),
              (std::vector<double>{0.0, 10.0, 0.0}));
    EXPECT_EQ(resolve_anchor_forces_2d(TRIANGLE, equal3, 9.0, NaN).value(),
              (std::vector<double>{3.0, 3.0, 3.0}));
    const std::vector<BoltPosition> one = {{0.5, 2.0}};
    // A single bolt is expected to carry the whole 4 at every angle and with any sling length.
    for (double angle : {-170.0, -45.0, 0.0, 30.0, 90.0, 180.0}) {
        EXPECT_NEAR(resolve_anchor_forces_2d(one, std::vector<double>{0.7}, 4.0, angle).value()[0],
                    4.0, 1e-12)
            << angle;
    }
}

TEST(Resolve, ForcesAreNonNegativeAndAddUpToTheLoad) {
    // Sweeps 49 angles, every 7.5° from -180° to 180°. Each angle must give no negative share and
    // a total within 1e-12 of 6.
    const std::vector<BoltPosition> bolts = {{-0.4, 0.1}, {0.0, 0.5}, {0.6, 0.0}, {0.2, -0.3}};
    const std::vector<double> slings = {0.8, 0.5, 1.2, 0.9};
    for (double angle = -180.0; angle <= 180.0; angle += 7.5) {
        const auto f = resolve_anchor_forces_2d(bolts, slings, 6.0, angle).value();
        for (double x : f) EXPECT_GE(x, 0.0) << angle;
        EXPECT_NEAR(sum(f), 6.0, 1e-12) << angle;
    }
}

TEST(Resolve, ShortSlingsPullTheMasterPoint) {
    // Loaded down and to the right, the left and top bolts share; shortening the top sling
    // lifts the master point toward it, so the top bolt's share grows.
    const auto even =
        resolve_anchor_forces_2d(TRIANGLE, std::vector<double>{1.0, 1.0, 1.0}, 10.0, 45.0);
    const auto short_top =
        resolve_anchor_forces_2d(TRIANGLE, std::vector<double>{1.0, 0.25, 1.0}, 10.0, 45.0);
    // Shortening the top sling from 1.0 to 0.25 raises its share from about 6.13 to about 7.83 and
    // leaves the right bolt nothing.
    EXPECT_NEAR(even.value()[1], 6.13, 0.01);
    EXPECT_NEAR(short_top.value()[1], 7.83, 0.01);
    EXPECT_EQ(short_top.value()[2], 0.0);
    // Zero, negative and NaN lengths all count as the 0.01 m floor.
    const auto floored =
        resolve_anchor_forces_2d(TRIANGLE, std::vector<double>{0.01, 0.01, 1.0}, 10.0, 45.0);
    // The floored lengths must give exactly the same doubles as an explicit 0.01.
    EXPECT_EQ(
        resolve_anchor_forces_2d(TRIANGLE, std::vector<double>{0.0, NaN, 1.0}, 10.0, 45.0).value(),
        floored.value());
    EXPECT_EQ(
        resolve_anchor_forces_2d(TRIANGLE, std::vector<double>{-3.0, 0.0, 1.0}, 10.0, 45.0).value(),
        floored.value());
}

TEST(Resolve, Errors) {
    // The bolt list is checked before the sling count: this empty list with one sling is reported
    // as empty, not as a length mismatch.
    const auto empty = resolve_anchor_forces_2d({}, std::vector<double>{1.0}, 10.0, 0.0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "bolt_positions must not be empty");
    const auto mismatch =
        resolve_anchor_forces_2d(LEVEL, std::vector<double>{1.0, 1.0, 1.0}, 10.0, 0.0);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "sling_lengths must have the same length as bolt_positions");
}

TEST(LoadSweep, RowMajorRowsAreResolutionsAtTheSweepAngles) {
    const std::vector<BoltPosition> bolts = {{-0.4, 0.1}, {0.0, 0.5}, {0.6, 0.0}};
    const std::vector<double> unit = {1.0, 1.0, 1.0};
    // Five steps from -30° to 50° are 20° apart, giving 5 rows of 3 forces (15 values). Each row
    // must equal a unit-sling resolution at its angle.
    const auto flat = compute_anchor_load_sweep(bolts, 8.0, -30.0, 50.0, 5).value();
    ASSERT_EQ(flat.size(), 15u);
    const double angles[] = {-30.0, -10.0, 10.0, 30.0, 50.0};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto row = resolve_anchor_forces_2d(bolts, unit, 8.0, angles[i]).value();
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(flat[i * 3 + k], row[k]) << i << "," << k;
    }
    // Descending sweep ends exactly where it was asked to.
    const auto down = compute_anchor_load_sweep(bolts, 8.0, 50.0, -30.0, 5).value();
    // The descending sweep's last row starts at offset 4·3 = 12 and lies at -30°, so it must match
    // the ascending sweep's first row.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(down[12 + k], flat[k]);
}

TEST(LoadSweep, SingleStepAndFlatRange) {
    // A sweep of one step is expected to return the single row at the range's midpoint, (0 + 90) /
    // 2 = 45°.
    const auto mid = compute_anchor_load_sweep(LEVEL, 10.0, 0.0, 90.0, 1).value();
    const auto at45 = resolve_anchor_forces_2d(LEVEL, std::vector<double>{1.0, 1.0}, 10.0, 45.0);
    EXPECT_EQ(mid, at45.value());

    const auto flat = compute_anchor_load_sweep(TRIANGLE, 10.0, 12.0, 12.0, 5).value();
    ASSERT_EQ(flat.size(), 15u);
    for (std::size_t i = 1; i < 5; ++i) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(flat[i * 3 + k], flat[k]);
    }
}

// Counts each poll through the int behind the pointer. The counter starts at 0, so the very first
// poll already asks to stop.
bool stop_at_once(void* polls) { return ++*static_cast<int*>(polls) > 0; }

TEST(LongBoltLists, AStopEndsTheWorkWithNothingKept) {
    // Enough bolts that every loop over them reaches a poll.
    const std::vector<BoltPosition> bolts(3 * StopCheck::PIECES_PER_POLL, {1.0, 2.0});
    const std::vector<double> ones(bolts.size(), 1.0);
    const std::vector<double> half(bolts.size(), 0.5);
    int polls = 0;
    StopCheck a(&stop_at_once, &polls);
    // Each call stops at its first poll and returns an ok result holding nothing, so a stop is not
    // an error. The shared counter ends at 3, one poll per call.
    EXPECT_TRUE(resolve_anchor_forces_2d(bolts, ones, 10.0, 20.0, a).value().empty());
    StopCheck b(&stop_at_once, &polls);
    EXPECT_TRUE(cordelette_distribution(bolts, 10.0, 20.0, b).value().empty());
    StopCheck c(&stop_at_once, &polls);
    const FailureResult failed = simulate_component_failure(ones, half, c).value();
    EXPECT_TRUE(failed.failed_indices.empty() && failed.redistributed_forces.empty());
    EXPECT_TRUE(a.stopped() && b.stopped() && c.stopped());
    EXPECT_EQ(polls, 3);
}

TEST(LoadSweep, AStoppedSweepKeepsNoRows) {
    // Stops at its first poll, which comes once PIECES_PER_POLL values are made.
    int polls = 0;
    StopCheck stop(&stop_at_once, &polls);
    // A million steps of 3 forces would be three million values. The result must be ok, hold none
    // of them, and cost exactly one poll.
    const auto r = compute_anchor_load_sweep(TRIANGLE, 10.0, 0.0, 90.0, 1'000'000, stop);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(polls, 1);

    // A check that never stops leaves the rows as they are.
    int asked = 0;
    // The counter only grows from 0, so this check never stops. Polling must then leave the rows
    // identical to those of an unchecked sweep.
    StopCheck go_on([](void* count) { return ++*static_cast<int*>(count) < 0; }, &asked);
    const auto all = compute_anchor_load_sweep(TRIANGLE, 10.0, -20.0, 70.0, 5000, go_on);
    EXPECT_EQ(all.value(), compute_anchor_load_sweep(TRIANGLE, 10.0, -20.0, 70.0, 5000).value());
    EXPECT_GT(asked, 0);
}

TEST(LoadSweep, ALongRowPollsAsItGoes) {
    // One row over many bolts: the first poll, at the row's start, lets the work go on and
    // lets the poll period pass; the second, which can only come from inside the row, stops.
    const std::vector<BoltPosition> bolts(3 * StopCheck::PIECES_PER_POLL, {1.0, 2.0});
    int polls = 0;
    StopCheck stop(
        [](void* count) {
            if (++*static_cast<int*>(count) > 1) return true;
            std::this_thread::sleep_for(StopCheck::PERIOD + std::chrono::milliseconds(5));
            return false;
        },
        &polls);
    const auto r = compute_anchor_load_sweep(bolts, 10.0, 0.0, 90.0, 1, stop);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().empty());
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(polls, 2);
}

TEST(LoadSweep, Errors) {
    // The step count is checked before the bolts.
    auto r = compute_anchor_load_sweep({}, 10.0, 0.0, 90.0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "steps must be > 0");
    r = compute_anchor_load_sweep({}, 10.0, 0.0, 90.0, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bolt_positions must not be empty");
    // A size beyond any memory is refused before anything is written.
    EXPECT_THROW(compute_anchor_load_sweep(TRIANGLE, 10.0, 0.0, 90.0, UINT64_MAX),
                 std::bad_alloc);
    // 2^62 steps of 3 doubles is 3·2^65 bytes, beyond a 64-bit size. Like UINT64_MAX steps, it
    // must throw std::bad_alloc rather than return an error.
    EXPECT_THROW(compute_anchor_load_sweep(TRIANGLE, 10.0, 0.0, 90.0, uint64_t{1} << 62),
                 std::bad_alloc);
}

// failed lists bolt indices in the order they failed. final_forces are the forces after the last
// pass. In every case below, cascade is true exactly when two or more bolts failed.
struct CascadeCase {
    std::vector<double> forces;
    std::vector<double> mbs;
    std::vector<uint64_t> failed;
    std::vector<double> final_forces;
    bool cascade;
};

TEST(ComponentFailure, Cascades) {
    // The tables fit this rule: a bolt above its MBS fails, is shown at its MBS, and its excess is
    // split evenly over the bolts not yet failed. For example, {6,3,3} at MBS 5 sheds 1, giving
    // 3.5 each. With no bolt left to take it, as after {9,4,4} becomes {5,6,6}, the last failures
    // keep their forces.
    const CascadeCase cases[] = {
        {{3, 3}, {5, 5}, {}, {3, 3}, false},
        {{6, 3, 3}, {5, 5, 5}, {0}, {5, 3.5, 3.5}, false},
        {{6, 6, 1}, {5, 5, 5}, {0, 1}, {5, 5, 3}, true},           // two in one pass
        {{8, 4.5, 2}, {5, 5, 5}, {0, 1}, {5, 5, 4.5}, true},       // second pass
        {{9, 4, 4}, {5, 5, 5}, {0, 1, 2}, {5, 6, 6}, true},        // last pass leaves nobody
        {{6}, {5}, {0}, {6}, false},
        {{5, 5}, {5, 5}, {}, {5, 5}, false},                       // equal to MBS holds
        {{4, 8, 3}, {5, 5, 5}, {1, 0}, {5, 5, 5}, true},           // listed pass by pass
        {{}, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        const FailureResult r = simulate_component_failure(c.forces, c.mbs).value();
        EXPECT_EQ(r.failed_indices, c.failed);
        EXPECT_EQ(r.redistributed_forces, c.final_forces);
        EXPECT_EQ(r.cascade_occurred, c.cascade);
    }
}

TEST(ComponentFailure, NaNNeverFails) {
    const FailureResult r = simulate_component_failure(std::vector<double>{NaN, 9.0},
                                                       std::vector<double>{5.0, 5.0})
                                .value();
    // A NaN force is never found above its MBS, so bolt 0 survives. It then takes bolt 1's excess
    // of 4 and stays NaN.
    EXPECT_EQ(r.failed_indices, (std::vector<uint64_t>{1}));
    EXPECT_TRUE(std::isnan(r.redistributed_forces[0]));
    EXPECT_EQ(r.redistributed_forces[1], 5.0);
    EXPECT_FALSE(r.cascade_occurred);

    const FailureResult m = simulate_component_failure(std::vector<double>{9.0, 9.0},
                                                       std::vector<double>{NaN, 5.0})
                                .value();
    EXPECT_EQ(m.failed_indices, (std::vector<uint64_t>{1}));
    EXPECT_EQ(m.redistributed_forces, (std::vector<double>{13.0, 5.0}));
}

TEST(ComponentFailure, LengthMismatch) {
    for (auto [nf, nm] : {std::pair{2u, 3u}, std::pair{0u, 1u}}) {
        const auto r = simulate_component_failure(std::vector<double>(nf, 1.0),
                                                  std::vector<double>(nm, 1.0));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "bolt_forces and bolt_mbs must have the same length");
    }
}

}  // namespace
}  // namespace tervalo::anchor

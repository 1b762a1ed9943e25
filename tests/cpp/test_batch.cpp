#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/batch.hpp"
#include "core/common.hpp"
#include "core/physics.hpp"
#include "pool/pool.hpp"

namespace tervalo::batch {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Executor kPool = &pool::for_ranges;

// Results are compared bit for bit: NaN == NaN, and 0.0 != -0.0.
std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
}

double uiaa(double mass, double ff, double k, double bf) {
    return physics::compute_impact_force_uiaa(mass, ff, k, bf);
}

// An executor that must never be reached: a sweep that fails does so before any work.
std::atomic<int> forbidden_runs{0};
void forbidden(uint64_t, RangeBody, const void*) { ++forbidden_runs; }

TEST(SweepPoint, EndsMidpointAndDescent) {
    EXPECT_EQ(sweep_point(0, 1, 2.0, 4.0), 3.0);
    EXPECT_EQ(sweep_point(0, 2, 0.2, 0.9), 0.2);
    EXPECT_EQ(sweep_point(1, 2, 0.2, 0.9), 0.8999999999999999);  // (hi - lo) + lo, not hi
    EXPECT_EQ(sweep_point(0, 3, 10.0, 4.0), 10.0);
    EXPECT_EQ(sweep_point(1, 3, 10.0, 4.0), 7.0);
    EXPECT_EQ(sweep_point(2, 3, 10.0, 4.0), 4.0);
}

struct RopeOutCase {
    const char* name;
    double fall, lo, hi;
    uint64_t steps;
    std::vector<double> rope_outs;  // the expected sweep points
};

TEST(SweepRopeOut, PointsAndForcesMatchTheSingleModel) {
    const RopeOutCase cases[] = {
        {"one step at the midpoint", 4.0, 5.0, 15.0, 1, {10.0}},
        {"two steps end at (hi - lo) + lo", 1.0, 0.2, 0.9, 2, {0.2, 0.8999999999999999}},
        {"descending", 4.0, 20.0, 10.0, 3, {20.0, 15.0, 10.0}},
        {"shorter than half the fall caps at ff 2", 10.0, 1.0, 3.0, 3, {1.0, 2.0, 3.0}},
        {"negative fall gives ff 0", -1.0, 1.0, 2.0, 2, {1.0, 2.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = batch_sweep_rope_out(80.0, c.fall, c.lo, c.hi, c.steps, 20.0, 0.3, kPool);
        ASSERT_TRUE(r.ok());
        std::vector<double> want;
        for (double rope_out : c.rope_outs) {
            want.push_back(uiaa(80.0, c.fall / rope_out, 20.0, 0.3));
        }
        EXPECT_EQ(bits(r.value()), bits(want));
    }
    // Fall factor 2 exactly where the rope out is below half the fall.
    auto r = batch_sweep_rope_out(80.0, 10.0, 1.0, 3.0, 3, 20.0, 0.0, kPool);
    EXPECT_EQ(r.value()[0], uiaa(80.0, 2.0, 20.0, 0.0));
    EXPECT_EQ(r.value()[1], uiaa(80.0, 2.0, 20.0, 0.0));
}

TEST(SweepRopeOut, NaNBoundsPassTheChecksAndGiveNaN) {
    for (auto [lo, hi] : {std::pair{kNaN, 5.0}, std::pair{5.0, kNaN}}) {
        auto r = batch_sweep_rope_out(80.0, 4.0, lo, hi, 3, 20.0, 0.3, kPool);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().size(), 3u);
        for (double f : r.value()) EXPECT_TRUE(std::isnan(f));
    }
}

TEST(SweepRopeOut, ChecksInOrderBeforeAnyWork) {
    struct Case {
        double lo, hi;
        uint64_t steps;
        const char* message;
    };
    const Case cases[] = {
        {0.0, 5.0, 0, "steps must be > 0"},  // steps is tested first
        {0.0, 5.0, 3, "rope_out values must be > 0"},
        {5.0, -1.0, 3, "rope_out values must be > 0"},
        {-kInf, 5.0, 1, "rope_out values must be > 0"},
    };
    forbidden_runs = 0;
    for (const auto& c : cases) {
        auto r = batch_sweep_rope_out(80.0, 4.0, c.lo, c.hi, c.steps, 20.0, 0.3, &forbidden);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(forbidden_runs, 0);
}

// Row (height, fall, force) of a lead fall, written out from the model's rules.
std::vector<double> climber_row(double mass, double belay, double pro, double height, double k,
                                double bf) {
    const double rope_out = std::fmax(pro - belay, 0.5);
    const double fall = std::fmax(2.0 * (height - pro), 0.01);
    return {height, fall, uiaa(mass, std::fmin(fall / rope_out, 2.0), k, bf)};
}

TEST(SweepClimberHeight, RowsInOrder) {
    auto r = sweep_climber_height(80.0, 0.0, 10.0, 11.0, 14.0, 4, 20.0, 0.3, kPool);
    ASSERT_TRUE(r.ok());
    std::vector<double> want;
    for (double h : {11.0, 12.0, 13.0, 14.0}) {
        for (double x : climber_row(80.0, 0.0, 10.0, h, 20.0, 0.3)) want.push_back(x);
    }
    EXPECT_EQ(bits(r.value()), bits(want));
    EXPECT_EQ(r.value()[1], 2.0);  // 1 m above the last piece falls 2 m
}

TEST(SweepClimberHeight, FloorsOfFallAndRopeOut) {
    // At or below the last piece the fall is 0.01 m; a belay at or above it gives 0.5 m of rope.
    auto low = sweep_climber_height(80.0, 0.0, 10.0, 10.0, 8.0, 2, 20.0, 0.0, kPool);
    EXPECT_EQ(low.value()[1], 0.01);
    EXPECT_EQ(low.value()[4], 0.01);
    EXPECT_EQ(low.value()[2], uiaa(80.0, 0.01 / 10.0, 20.0, 0.0));

    auto high_belay = sweep_climber_height(80.0, 12.0, 10.0, 10.2, 10.2, 1, 20.0, 0.0, kPool);
    EXPECT_EQ(high_belay.value()[1], 10.2 - 10.0 + (10.2 - 10.0));
    EXPECT_EQ(high_belay.value()[2], uiaa(80.0, high_belay.value()[1] / 0.5, 20.0, 0.0));

    // NaN heights and a NaN last piece take the floors too.
    auto nan_pro = sweep_climber_height(80.0, 0.0, kNaN, 5.0, 5.0, 1, 20.0, 0.0, kPool);
    EXPECT_EQ(nan_pro.value()[1], 0.01);
    EXPECT_EQ(nan_pro.value()[2], uiaa(80.0, 0.01 / 0.5, 20.0, 0.0));
}

TEST(SweepClimberHeight, ZeroStepsIsTheOnlyCheck) {
    forbidden_runs = 0;
    auto r = sweep_climber_height(80.0, 0.0, 10.0, 11.0, 14.0, 0, 20.0, 0.3, &forbidden);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "steps must be > 0");
    EXPECT_EQ(forbidden_runs, 0);
}

TEST(Sweeps, UnallocatableResultFailsBeforeAnyWork) {
    forbidden_runs = 0;
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // Too large to represent, and (3 x steps) overflowing 64 bits: both an allocation failure.
    EXPECT_THROW(batch_sweep_rope_out(80, 4, 5, 10, max, 20, 0.3, &forbidden), std::bad_alloc);
    EXPECT_THROW(sweep_climber_height(80, 0, 10, 11, 14, max / 2, 20, 0.3, &forbidden),
                 std::bad_alloc);
#ifndef __SANITIZE_ADDRESS__  // its allocator ends the process instead of failing the request
    // Representable, but far more than any machine has.
    EXPECT_THROW(batch_sweep_rope_out(80, 4, 5, 10, uint64_t{1} << 56, 20, 0.3, &forbidden),
                 std::bad_alloc);
#endif
    EXPECT_EQ(forbidden_runs, 0);
}

TEST(FallFactorForces, EmptyAndClampedFactors) {
    EXPECT_TRUE(fall_factor_forces(80.0, {}, 20.0, 0.3, kPool).empty());
    const std::vector<double> ff = {-1.0, 0.0, 0.5, 2.0, 3.0, kNaN};
    const auto f = fall_factor_forces(80.0, ff, 20.0, 0.3, kPool);
    ASSERT_EQ(f.size(), ff.size());
    EXPECT_EQ(f[0], f[1]);  // a negative factor counts as 0
    EXPECT_EQ(f[3], f[4]);  // above 2 counts as 2
    EXPECT_EQ(f[2], uiaa(80.0, 0.5, 20.0, 0.3));
    EXPECT_TRUE(std::isnan(f[5]));
}

TEST(ForceCurves, EmptyAndOrderWhateverTheLengths) {
    EXPECT_TRUE(force_curves({}, kPool).empty());
    // Curves of very different lengths, the longest first, so that late items finish early.
    const std::vector<CurveParams> params = {
        {80, 0, 10, 20, 0.1, 0.1}, {80, 4, 10, 20, 0.1, 5.0}, {80, 4, 10, 20, 0.0, 1.0},
        {80, 4, 10, 20, 0.1, 0.1}, {60, 2, 8, 25, 0.2, 1.0}};
    const auto curves = force_curves(params, kPool);
    ASSERT_EQ(curves.size(), params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        EXPECT_EQ(bits(curves[i]),
                  bits(physics::compute_force_curve(p.mass_kg, p.fall_distance_m, p.rope_out_m,
                                                    p.stiffness_kn, p.damping_ratio,
                                                    p.timestep_ms)))
            << "curve " << i;
    }
    EXPECT_EQ(curves[0].size(), 30000u);
    EXPECT_EQ(curves[1].size(), 150u);
}

// Many random items on the pool give exactly the item-by-item serial values, in order.
TEST(Sweeps, PoolMatchesItemByItemEvaluation) {
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> u(-5.0, 120.0);
    for (int round = 0; round < 20; ++round) {
        const double mass = u(rng), k = u(rng) / 4.0, bf = u(rng) / 100.0;
        const double fall = u(rng) / 5.0;
        const double lo = std::fabs(u(rng)) + 0.1, hi = std::fabs(u(rng)) + 0.1;
        const double belay = u(rng) / 10.0, pro = u(rng) / 5.0;
        const uint64_t steps = 1 + rng() % 50000;

        std::vector<double> ff(steps);
        for (double& x : ff) x = u(rng) / 40.0;
        std::vector<double> want;
        for (double x : ff) want.push_back(uiaa(mass, x, k, bf));
        EXPECT_EQ(bits(fall_factor_forces(mass, ff, k, bf, kPool)), bits(want));

        want.clear();
        for (uint64_t i = 0; i < steps; ++i) {
            want.push_back(uiaa(mass, fall / sweep_point(i, steps, lo, hi), k, bf));
        }
        EXPECT_EQ(bits(batch_sweep_rope_out(mass, fall, lo, hi, steps, k, bf, kPool).value()),
                  bits(want));

        want.clear();
        for (uint64_t i = 0; i < steps; ++i) {
            for (double x : climber_row(mass, belay, pro, sweep_point(i, steps, lo, hi), k, bf)) {
                want.push_back(x);
            }
        }
        EXPECT_EQ(bits(sweep_climber_height(mass, belay, pro, lo, hi, steps, k, bf, kPool).value()),
                  bits(want));
    }
}

TEST(Pool, SizeFromEnvironment) {
    struct Case {
        const char* value;
        std::optional<int> size;
    };
    const int most = pool::max_size();
    const Case cases[] = {{"1", 1},
                          {"0", std::nullopt},
                          {"-3", std::nullopt},
                          {"+4", std::nullopt},
                          {"", std::nullopt},
                          {"4 ", std::nullopt},
                          {" 4", std::nullopt},
                          {"2.5", std::nullopt},
                          {"four", std::nullopt},
                          // Above the maximum, however far: the maximum.
                          {"9000000", most},
                          {"99999999999", most},
                          {"99999999999999999999999", most}};
    for (const auto& c : cases) EXPECT_EQ(pool::size_from_environment(c.value), c.size) << c.value;
    EXPECT_EQ(pool::size_from_environment(std::to_string(most - 1)), most - 1);
    EXPECT_GE(most, 4);
    EXPECT_LE(most, 256);
}

struct Coverage {
    std::vector<std::atomic<int>>* hits;
    std::thread::id caller;
    std::atomic<bool>* off_caller;
};

void count_hits(const void* state, uint64_t begin, uint64_t end) {
    const auto& c = *static_cast<const Coverage*>(state);
    if (std::this_thread::get_id() != c.caller) *c.off_caller = true;
    for (uint64_t i = begin; i < end; ++i) ++(*c.hits)[i];
}

TEST(Pool, EveryIndexExactlyOnceAndSmallSweepsOnTheCaller) {
    EXPECT_GE(pool::size(), 1);
    for (uint64_t n : {0u, 1u, 2u, 3u, 1000u, 100000u}) {
        std::vector<std::atomic<int>> hits(n);
        std::atomic<bool> off_caller{false};
        const Coverage c{&hits, std::this_thread::get_id(), &off_caller};
        pool::for_ranges(n, &count_hits, &c);
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
        }
        if (n < 2) {
            EXPECT_FALSE(off_caller) << n;
        }
    }
}

void throw_at_seven(const void*, uint64_t begin, uint64_t end) {
    if (begin <= 7 && 7 < end) throw std::bad_alloc();
}

TEST(Pool, ItemExceptionReachesTheCaller) {
    EXPECT_THROW(pool::for_ranges(100000, &throw_at_seven, nullptr), std::bad_alloc);
    // The pool is still usable afterwards.
    EXPECT_EQ(fall_factor_forces(80.0, std::vector<double>(1000, 1.0), 20.0, 0.0, kPool)[999],
              uiaa(80.0, 1.0, 20.0, 0.0));
}

}  // namespace
}  // namespace tervalo::batch

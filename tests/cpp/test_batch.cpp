/*
 * Tests the batch sweeps and the pool that runs them. Each sweep builds an items object and wraps
 * it in ItemBlocks. run_all hands its run_block to pool::run_in_order, which calls the body over
 * index ranges on the pool's threads, passes each finished index in order to a collect callback,
 * and asks a stop callback whether to go on. Sweep results are compared bit for bit with the
 * single-point physics functions called in a plain loop. The pool tests cover once-only execution
 * of every index, thread use, stopping, waiting and exceptions thrown by items.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <set>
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
// The poll period passed to every run_in_order call here. Run::wait takes it as its timeout in the
// waiting test.
constexpr std::chrono::milliseconds kPeriod{20};

// Runs items [0, n) on the pool the way the Python sweeps do, collecting nothing.
void run_all(uint64_t n, pool::RangeBody body, const void* state) {
    // Collects nothing and never stops, so the run must complete and return true. run_all returns
    // only once that run is over.
    ASSERT_TRUE(pool::run_in_order(n, body, state, kPeriod, [](uint64_t) {}, [] { return false; }));
}

// A sweep's values, run in the blocks the Python sweeps hand out.
template <class Items>
std::vector<double> values(const Items& items, uint64_t count) {
    // Each item writes VALUES_PER_ITEM doubles, laid out back to back. ItemBlocks hands the pool
    // whole blocks of items, not single ones.
    std::vector<double> out(count * Items::VALUES_PER_ITEM);
    const ItemBlocks<Items> blocks{items, count, out.data()};
    run_all(blocks.blocks(), &ItemBlocks<Items>::run_block, &blocks);
    return out;
}

// A building error is returned unchanged, so this sweep's input checks are exactly those of
// rope_out_items.
Expected<std::vector<double>> rope_out_sweep(double mass, double fall, double lo, double hi,
                                             uint64_t steps, double k, double bf) {
    auto items = rope_out_items(mass, fall, lo, hi, steps, k, bf);
    if (!items.ok()) return ModelError{items.error()};
    return values(items.value(), steps);
}

Expected<std::vector<double>> climber_sweep(double mass, double belay, double pro, double lo,
                                            double hi, uint64_t steps, double k, double bf) {
    auto items = climber_height_items(mass, belay, pro, lo, hi, steps, k, bf);
    if (!items.ok()) return ModelError{items.error()};
    return values(items.value(), steps);
}

std::vector<double> fall_factor_sweep(double mass, const std::vector<double>& ff, double k,
                                      double bf) {
    // The factors are read through ff.data(), so ff must outlive the run. Here the run is over
    // before values returns.
    return values(FallFactorItems{mass, ff.data(), k, bf}, ff.size());
}

std::vector<std::vector<double>> curves_sweep(const std::vector<CurveParams>& params) {
    // One output vector per curve, written at that curve's index. The curves differ in length, so
    // they are not laid out flat like the other sweeps.
    std::vector<std::vector<double>> out(params.size());
    const CurveItems job{params.data(), out.data()};
    run_all(params.size(), &CurveItems::run_item, &job);
    return out;
}

// Results are compared bit for bit: NaN == NaN, and 0.0 != -0.0.
std::vector<uint64_t> bits(const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<uint64_t>(x));
    return out;
}

double uiaa(double mass, double ff, double k, double bf) {
    return physics::compute_impact_force_uiaa(mass, ff, k, bf);
}

TEST(SweepPoint, EndsMidpointAndDescent) {
    // The points fit lo + i·(hi − lo)/(n − 1), with the midpoint when n = 1. For example, (2 +
    // 4)/2 = 3, and 10 to 4 over 3 steps gives 10, 7, 4.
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
    // Each expected force is the UIAA force at fall / rope_out. In the capped case a 10 m fall
    // over 1 m and 2 m of rope out gives factors 10 and 5, which must come out as a factor of 2.
    const RopeOutCase cases[] = {
        {"one step at the midpoint", 4.0, 5.0, 15.0, 1, {10.0}},
        {"two steps end at (hi - lo) + lo", 1.0, 0.2, 0.9, 2, {0.2, 0.8999999999999999}},
        {"descending", 4.0, 20.0, 10.0, 3, {20.0, 15.0, 10.0}},
        {"shorter than half the fall caps at ff 2", 10.0, 1.0, 3.0, 3, {1.0, 2.0, 3.0}},
        {"negative fall gives ff 0", -1.0, 1.0, 2.0, 2, {1.0, 2.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = rope_out_sweep(80.0, c.fall, c.lo, c.hi, c.steps, 20.0, 0.3);
        ASSERT_TRUE(r.ok());
        std::vector<double> want;
        for (double rope_out : c.rope_outs) {
            want.push_back(uiaa(80.0, c.fall / rope_out, 20.0, 0.3));
        }
        EXPECT_EQ(bits(r.value()), bits(want));
    }
    // Fall factor 2 exactly where the rope out is below half the fall.
    auto r = rope_out_sweep(80.0, 10.0, 1.0, 3.0, 3, 20.0, 0.0);
    EXPECT_EQ(r.value()[0], uiaa(80.0, 2.0, 20.0, 0.0));
    EXPECT_EQ(r.value()[1], uiaa(80.0, 2.0, 20.0, 0.0));
}

// A NaN bound is accepted, and it makes all 3 sweep points, and so all 3 forces, NaN.
TEST(SweepRopeOut, NaNBoundsPassTheChecksAndGiveNaN) {
    for (auto [lo, hi] : {std::pair{kNaN, 5.0}, std::pair{5.0, kNaN}}) {
        auto r = rope_out_sweep(80.0, 4.0, lo, hi, 3, 20.0, 0.3);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.value().size(), 3u);
        for (double f : r.value()) EXPECT_TRUE(std::isnan(f));
    }
}

TEST(SweepRopeOut, ChecksInOrder) {
    struct Case {
        double lo, hi;
        uint64_t steps;
        const char* message;
    };
    // 0.0 and -inf fail because the ends must be strictly positive. A negative hi fails even with
    // a valid lo, so both ends are checked.
    const Case cases[] = {
        {0.0, 5.0, 0, "steps must be > 0"},  // steps is tested first
        {0.0, 5.0, 3, "rope_out values must be > 0"},
        {5.0, -1.0, 3, "rope_out values must be > 0"},
        {-kInf, 5.0, 1, "rope_out values must be > 0"},
    };
    for (const auto& c : cases) {
        auto r = rope_out_items(80.0, 4.0, c.lo, c.hi, c.steps, 20.0, 0.3);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

// Row (height, fall, force) of a lead fall, written out from the model's rules.
std::vector<double> climber_row(double mass, double belay, double pro, double height, double k,
                                double bf) {
    // For example, a belay at 0, a piece at 10 and a height of 12 give 10 of rope out, a 4 m fall
    // and factor 0.4. The floors 0.5 and 0.01 and the cap 2 only act at the edges.
    const double rope_out = std::fmax(pro - belay, 0.5);
    const double fall = std::fmax(2.0 * (height - pro), 0.01);
    return {height, fall, uiaa(mass, std::fmin(fall / rope_out, 2.0), k, bf)};
}

TEST(SweepClimberHeight, RowsInOrder) {
    // Four steps from 11 to 14 give heights 11, 12, 13 and 14, and three values per row, so 12
    // values in all.
    auto r = climber_sweep(80.0, 0.0, 10.0, 11.0, 14.0, 4, 20.0, 0.3);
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
    auto low = climber_sweep(80.0, 0.0, 10.0, 10.0, 8.0, 2, 20.0, 0.0);
    EXPECT_EQ(low.value()[1], 0.01);
    EXPECT_EQ(low.value()[4], 0.01);
    EXPECT_EQ(low.value()[2], uiaa(80.0, 0.01 / 10.0, 20.0, 0.0));

    // A belay at 12, above the piece at 10, leaves the 0.5 floor for rope out. A height of 10.2
    // falls twice 10.2 − 10.
    auto high_belay = climber_sweep(80.0, 12.0, 10.0, 10.2, 10.2, 1, 20.0, 0.0);
    EXPECT_EQ(high_belay.value()[1], 10.2 - 10.0 + (10.2 - 10.0));
    EXPECT_EQ(high_belay.value()[2], uiaa(80.0, high_belay.value()[1] / 0.5, 20.0, 0.0));

    // NaN heights and a NaN last piece take the floors too.
    auto nan_pro = climber_sweep(80.0, 0.0, kNaN, 5.0, 5.0, 1, 20.0, 0.0);
    EXPECT_EQ(nan_pro.value()[1], 0.01);
    EXPECT_EQ(nan_pro.value()[2], uiaa(80.0, 0.01 / 0.5, 20.0, 0.0));
}

TEST(SweepClimberHeight, ZeroStepsIsTheOnlyCheck) {
    // Unlike the rope-out sweep, no height bound is checked here. Only a zero step count is
    // refused.
    auto r = climber_height_items(80.0, 0.0, 10.0, 11.0, 14.0, 0, 20.0, 0.3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "steps must be > 0");
}

TEST(FallFactorForces, EmptyAndClampedFactors) {
    // An empty factor list runs nothing and must give an empty vector.
    EXPECT_TRUE(fall_factor_sweep(80.0, {}, 20.0, 0.3).empty());
    const std::vector<double> ff = {-1.0, 0.0, 0.5, 2.0, 3.0, kNaN};
    const auto f = fall_factor_sweep(80.0, ff, 20.0, 0.3);
    ASSERT_EQ(f.size(), ff.size());
    EXPECT_EQ(f[0], f[1]);  // a negative factor counts as 0
    EXPECT_EQ(f[3], f[4]);  // above 2 counts as 2
    EXPECT_EQ(f[2], uiaa(80.0, 0.5, 20.0, 0.3));
    EXPECT_TRUE(std::isnan(f[5]));
}

TEST(ForceCurves, EmptyAndOrderWhateverTheLengths) {
    EXPECT_TRUE(curves_sweep({}).empty());
    // Curves of very different lengths, the longest first, so that late items finish early.
    const std::vector<CurveParams> params = {
        {80, 0, 10, 20, 0.1, 0.1}, {80, 4, 10, 20, 0.1, 5.0}, {80, 4, 10, 20, 0.0, 1.0},
        {80, 4, 10, 20, 0.1, 0.1}, {60, 2, 8, 25, 0.2, 1.0}};
    const auto curves = curves_sweep(params);
    ASSERT_EQ(curves.size(), params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const auto& p = params[i];
        EXPECT_EQ(bits(curves[i]),
                  bits(physics::compute_force_curve(p.mass_kg, p.fall_distance_m, p.rope_out_m,
                                                    p.stiffness_kn, p.damping_ratio,
                                                    p.timestep_ms)))
            << "curve " << i;
    }
    // 30000 samples against 150: this two-hundredfold spread is what makes later items finish
    // before earlier ones.
    EXPECT_EQ(curves[0].size(), 30000u);
    EXPECT_EQ(curves[1].size(), 150u);
}

// The bound holds every curve, and stays close to the curves that come back to a slack rope.
TEST(ForceCurves, LengthBoundHoldsAndIsClose) {
    // Each of these curves is expected to run to physics::curve_sample_limit for its step, so its
    // bound must equal that limit exactly.
    const CurveParams never_slack[] = {
        {80, 0, 10, 20, 0.1, 0.1},   // no fall: hangs on the rope
        {80, 2, 20, 20, 1.5, 0.1},   // overdamped
        {80, 1e9, 1, 0, 0, 1e-9},    // no spring
        {80, 2, 20, kNaN, 0.1, 0.1}, {80, 2, 20, 20, -0.2, 0.1}, {80, 2, 20, 20, 0.1, 500.0}};
    for (const auto& p : never_slack) {
        EXPECT_EQ(force_curve_length_bound(p),
                  physics::curve_sample_limit(physics::curve_step_s(p.timestep_ms)));
    }
    // A fixed seed makes the 300 random curves the same on every run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<CurveParams> params = {{80, 2, 20, 20, 0.1, 0.1},
                                       {80, 4, 10, 20, 3.0, 0.01},
                                       {80, 4, 10, 20, 0.0, 1.0},
                                       {1, 0.001, 0.01, 1e6, 0.5, 0.001}};
    for (int i = 0; i < 300; ++i) {
        params.push_back({40 + 80 * u(rng), 8 * u(rng), 2 + 40 * u(rng), 5 + 30 * u(rng),
                          u(rng) * 1.1, 0.05 + 2 * u(rng)});
    }
    int close = 0;
    for (const auto& p : params) {
        const uint64_t length = force_curve(p).size();
        const uint64_t bound = force_curve_length_bound(p);
        ASSERT_GE(bound, length) << p.mass_kg << " " << p.fall_distance_m << " " << p.rope_out_m
                                 << " " << p.stiffness_kn << " " << p.damping_ratio << " "
                                 << p.timestep_ms;
        // A bound counts as close when it exceeds a curve of at least 500 samples by no more than
        // 5% plus 16. For a length of 1000, that allows a bound up to 1066.
        if (length >= 500 && bound <= length + length / 20 + 16) ++close;
    }
    // With integer arithmetic, the first curve's bound must be within 5% of its length, rounded
    // down.
    EXPECT_LE(force_curve_length_bound(params[0]), force_curve(params[0]).size() * 105 / 100);
    // More than 100 of the 304 curves must have a close bound.
    EXPECT_GT(close, 100);
}

// Many random items on the pool give exactly the item-by-item serial values, in order.
TEST(Sweeps, PoolMatchesItemByItemEvaluation) {
    // A fixed seed. u spans -5 to 120, so masses, stiffnesses, falls and belays include negatives
    // and values near zero.
    std::mt19937_64 rng(20240601);
    std::uniform_real_distribution<double> u(-5.0, 120.0);
    for (int round = 0; round < 20; ++round) {
        const double mass = u(rng), k = u(rng) / 4.0, bf = u(rng) / 100.0;
        const double fall = u(rng) / 5.0;
        // fabs plus 0.1 keeps both sweep bounds strictly positive, so rope_out_items accepts them.
        const double lo = std::fabs(u(rng)) + 0.1, hi = std::fabs(u(rng)) + 0.1;
        const double belay = u(rng) / 10.0, pro = u(rng) / 5.0;
        const uint64_t steps = 1 + rng() % 50000;

        std::vector<double> ff(steps);
        for (double& x : ff) x = u(rng) / 40.0;
        std::vector<double> want;
        for (double x : ff) want.push_back(uiaa(mass, x, k, bf));
        // The pool's values must equal the loop above bit for bit, however the run is split into
        // blocks.
        EXPECT_EQ(bits(fall_factor_sweep(mass, ff, k, bf)), bits(want));

        want.clear();
        for (uint64_t i = 0; i < steps; ++i) {
            want.push_back(uiaa(mass, fall / sweep_point(i, steps, lo, hi), k, bf));
        }
        EXPECT_EQ(bits(rope_out_sweep(mass, fall, lo, hi, steps, k, bf).value()),
                  bits(want));

        want.clear();
        for (uint64_t i = 0; i < steps; ++i) {
            for (double x : climber_row(mass, belay, pro, sweep_point(i, steps, lo, hi), k, bf)) {
                want.push_back(x);
            }
        }
        EXPECT_EQ(bits(climber_sweep(mass, belay, pro, lo, hi, steps, k, bf).value()),
                  bits(want));
    }
}

TEST(Pool, SizeFromEnvironment) {
    struct Case {
        const char* value;
        std::optional<int> size;
    };
    // The maximum is expected to lie between 4 and 256. Values above it are clamped to it, however
    // many digits they have.
    const int most = pool::max_size();
    // Only plain unsigned decimal digits are accepted. A sign, a space, a decimal point, empty
    // text or zero gives nullopt.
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
    // One below the maximum is kept as is, so the clamp applies only above the maximum.
    EXPECT_EQ(pool::size_from_environment(std::to_string(most - 1)), most - 1);
    EXPECT_GE(most, 4);
    EXPECT_LE(most, 256);
}

// What the items of a run saw: how often each index ran, and on which threads.
struct Seen {
    // hits counts how often a body ran each index, and is atomic because helpers write to it
    // concurrently. threads is guarded by mu.
    explicit Seen(uint64_t n) : hits(n) {}
    std::vector<std::atomic<int>> hits;
    std::mutex mu;
    std::set<std::thread::id> threads;

    // A pool::RangeBody over the half-open range [begin, end). The const is cast away because the
    // body must write into Seen.
    static void record(const void* state, uint64_t begin, uint64_t end) {
        auto& s = *const_cast<Seen*>(static_cast<const Seen*>(state));
        {
            std::lock_guard lock(s.mu);
            s.threads.insert(std::this_thread::get_id());
        }
        for (uint64_t i = begin; i < end; ++i) ++s.hits[i];
    }
};

TEST(Pool, EveryIndexExactlyOnceAndSmallRunsOnTheCaller) {
    EXPECT_GE(pool::size(), 1);
    // Sizes 0 to 3 cover the smallest runs; 1000 and 100000 cover larger ones.
    for (uint64_t n : {0u, 1u, 2u, 3u, 1000u, 100000u}) {
        Seen seen(n);
        uint64_t collected = 0;
        EXPECT_TRUE(pool::run_in_order(
            n, &Seen::record, &seen, kPeriod,
            [&](uint64_t i) {
                // The collect callback must see indices 0, 1, 2 and so on in order, each already
                // run exactly once when it arrives.
                EXPECT_EQ(i, collected++);
                EXPECT_EQ(seen.hits[i], 1);  // collected once done, in order
            },
            [] { return false; }));
        EXPECT_EQ(collected, n);
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(seen.hits[i], 1) << "n=" << n << " i=" << i;
        // A run of fewer than 2 items, or any run on a pool of one thread, must stay on the
        // calling thread. threads is empty when n is 0.
        if (n < 2 || pool::size() == 1) {
            EXPECT_TRUE(seen.threads.empty() ||
                        seen.threads == std::set{std::this_thread::get_id()});
        }
    }
}

int threads_of_this_process() {
    // On Linux, each entry under /proc/self/task is one thread of this process.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

// Each item waits until every helper has run one, so a helper left out would leave the run
// hanging until the deadline: the count below does not depend on how busy the machine is.
TEST(Pool, EveryHelperRunsItemsAndNoOtherThreadIsStarted) {
    // The test expects pool::size to count the caller too, so the helpers number one fewer.
    const int helpers = pool::size() - 1;
    if (helpers < 1) GTEST_SKIP() << "a pool of one thread";
    struct Meeting {
        Seen seen{256};
        std::size_t expected = 0;
        std::chrono::steady_clock::time_point deadline;
    } meeting;
    meeting.expected = static_cast<std::size_t>(helpers);
    // A 60 s deadline keeps a missing helper from hanging the test forever. The count check below
    // fails instead.
    meeting.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    run_all(
        256,
        [](const void* state, uint64_t begin, uint64_t end) {
            auto& m = *const_cast<Meeting*>(static_cast<const Meeting*>(state));
            Seen::record(&m.seen, begin, end);
            // Each body returns once as many distinct threads as there are helpers have recorded.
            // No helper can therefore finish all 256 items before the others join.
            while (std::chrono::steady_clock::now() < m.deadline) {
                {
                    std::lock_guard lock(m.seen.mu);
                    if (m.seen.threads.size() >= m.expected) return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        &meeting);
    EXPECT_EQ(meeting.seen.threads.size(), static_cast<std::size_t>(helpers));
    // The caller is expected to run none of the 256 items itself.
    EXPECT_FALSE(meeting.seen.threads.contains(std::this_thread::get_id()));
    // The helpers and this thread, nothing started by the pool library.
    EXPECT_EQ(threads_of_this_process(), helpers + 1);
}

TEST(Pool, StoppingCancelsWhatHasNotStartedAndWaitsForTheRest) {
    constexpr uint64_t n = 100000;
    struct Job {
        std::atomic<uint64_t> started{0}, finished{0};
        std::atomic<bool> stopped{false};
    } job;
    // Items past the third hold on until the caller has stopped, so that the helpers cannot
    // finish the run before the stop, however the threads are scheduled.
    const pool::RangeBody body = [](const void* state, uint64_t i, uint64_t) {
        auto& j = *const_cast<Job*>(static_cast<const Job*>(state));
        ++j.started;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (i >= 3 && !j.stopped && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ++j.finished;
    };
    uint64_t collected = 0;
    const bool completed = pool::run_in_order(
        n, body, &job, kPeriod, [&](uint64_t) { ++collected; },
        [&] { return job.stopped = collected == 3; });
    EXPECT_FALSE(completed);
    EXPECT_EQ(collected, 3u);
    EXPECT_LT(job.started, n);
    // started equal to finished means no item is still running when run_in_order returns.
    EXPECT_EQ(job.started.load(), job.finished.load());  // nothing is left running

    // The pool takes the next run whole.
    Seen seen(1000);
    run_all(1000, &Seen::record, &seen);
    for (const auto& h : seen.hits) ASSERT_EQ(h, 1);
}

TEST(Pool, WaitTimesOutWhileTheItemRuns) {
    if (pool::size() == 1) GTEST_SKIP() << "the caller runs the item itself";
    std::atomic<bool> release{false};
    // Two items whose body spins until release is set. wait(i, timeout) is expected to report
    // whether item i has finished within the timeout.
    pool::Run run(
        2,
        [](const void* state, uint64_t, uint64_t) {
            const auto& r = *static_cast<const std::atomic<bool>*>(state);
            while (!r) std::this_thread::yield();
        },
        &release);
    // Item 0 cannot finish while release is false, so a 1 ms wait must time out.
    EXPECT_FALSE(run.wait(0, std::chrono::milliseconds(1)));
    release = true;
    while (!run.wait(0, kPeriod)) {
    }
    while (!run.wait(1, kPeriod)) {
    }
}

void throw_at_seven(const void*, uint64_t begin, uint64_t end) {
    // Throws in whichever range holds index 7. With n = 8 that is the last item; with 100000 it
    // falls early in a long run.
    if (begin <= 7 && 7 < end) throw std::bad_alloc();
}

TEST(Pool, ItemExceptionReachesTheCaller) {
    for (uint64_t n : {8u, 100000u}) {
        EXPECT_THROW(pool::run_in_order(
                         n, &throw_at_seven, nullptr, kPeriod, [](uint64_t) {},
                         [] { return false; }),
                     std::bad_alloc);
    }
    // The pool is still usable afterwards.
    EXPECT_EQ(fall_factor_sweep(80.0, std::vector<double>(1000, 1.0), 20.0, 0.0)[999],
              uiaa(80.0, 1.0, 20.0, 0.0));
}

}  // namespace
}  // namespace tervalo::batch

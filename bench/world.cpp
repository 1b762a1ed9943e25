// Steps per second of a lead fall: a 100-link rope from the belay up to the climber, clipped
// to five bolts, and the share of a step the world spends on its own bookkeeping (the anchor
// force and the gear-failure check) against the engine step; and what dropping a world and
// taking back a stopped rope cost against building them, for links that overlap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "world/world.hpp"

namespace tervalo::world {
namespace {

constexpr double DT = 1.0 / 240.0;
constexpr int FALL_STEPS = 2400;  // 10 s of simulated time

struct LeadFall {
    LeadFall() : w(9.81) {
        // 10 m of rope in 0.1 m links: 100 links, the first fixed at the belay.
        links = w.add_rope({0, 0, 0}, {0, 10, 0}, 10.0, 0.065, 0.1, 50.0, 5.0).value();
        const int clipped[] = {20, 40, 60, 80, 90};
        for (int link : clipped) {
            const Vec3 at = w.get_rope_positions()[link];
            const BodyHandle bolt = w.add_bolt({at[0] + 0.05, at[1], at[2]}, "glue-in", 25.0);
            w.clip_rope_to_gear(link, bolt);
        }
        w.add_climber(links.back(), 80.0);
    }

    // What the world's step does besides the engine step, done once more on the same state.
    void bookkeeping() const {
        const Vec3 v = w.body_linear_velocity(*w.climber_body()).value();
        const float g = 9.81f;
        const float fy = ((static_cast<float>(v[1]) - 0.0f) / w.step_length_s() + g) * 80.0f;
        benchmark::DoNotOptimize(fy);
        for (const GearRecord& gear : w.gear()) {
            if (gear.failed) continue;
            const bool fails = w.estimate_gear_force_n(gear.body) > gear.threshold_n();
            benchmark::DoNotOptimize(fails);
        }
    }

    TervaloWorld w;
    std::vector<BodyHandle> links;
};

void BM_WorldLeadFall(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double step_s = 0;
    double bookkeeping_s = 0;
    int64_t steps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LeadFall fall;
        state.ResumeTiming();
        for (int i = 0; i < FALL_STEPS; ++i) {
            const auto t0 = Clock::now();
            fall.w.step(DT);
            const auto t1 = Clock::now();
            fall.bookkeeping();
            const auto t2 = Clock::now();
            step_s += std::chrono::duration<double>(t1 - t0).count();
            bookkeeping_s += std::chrono::duration<double>(t2 - t1).count();
        }
        steps += FALL_STEPS;
        benchmark::DoNotOptimize(fall.w.anchor_force_kn());
    }
    state.counters["steps_per_s"] = static_cast<double>(steps) / step_s;
    // Bookkeeping against the engine step (the step's time less its own bookkeeping).
    const double share = bookkeeping_s / (step_s - bookkeeping_s);
    state.counters["bookkeeping_share"] = share;
}
BENCHMARK(BM_WorldLeadFall)->Unit(benchmark::kMillisecond)->Iterations(3);

// 6,000 links of 0.5 m over 10 m: each overlaps about 600 others.
constexpr double OVERLAPPING_ROPE_M = 3000.0;

void BM_WorldTeardown(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double built_s = 0;
    double dropped_s = 0;
    double stopped_build_s = 0;
    double taken_back_s = 0;
    for (auto _ : state) {
        auto w = std::make_unique<TervaloWorld>(9.81);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(
            w->add_rope({0, 10, 0}, {0, 0, 0}, OVERLAPPING_ROPE_M, 0.065, 0.5, 50.0, 5.0));
        const auto t1 = Clock::now();
        w.reset();
        built_s += seconds(t1 - t0);
        dropped_s += seconds(Clock::now() - t1);

        // The same rope, twice as dense, stopped after as long as the whole rope took.
        TervaloWorld again(9.81);
        struct Deadline {
            Clock::time_point at;
            Clock::time_point seen{};
        } deadline{Clock::now() + (t1 - t0)};
        StopCheck stop([](void* d) {
            auto& self = *static_cast<Deadline*>(d);
            self.seen = Clock::now();
            return self.seen >= self.at;
        }, &deadline);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(again.add_rope({0, 10, 0}, {0, 0, 0}, 2 * OVERLAPPING_ROPE_M,
                                                0.065, 0.5, 50.0, 5.0, stop, 0));
        const auto t3 = Clock::now();
        stopped_build_s += seconds(deadline.seen - t2);
        taken_back_s += seconds(t3 - deadline.seen);
    }
    const double drop = dropped_s / built_s;
    const double take_back = taken_back_s / stopped_build_s;
    state.counters["drop_share"] = drop;
    state.counters["take_back_share"] = take_back;
}
BENCHMARK(BM_WorldTeardown)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tervalo::world

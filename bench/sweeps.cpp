// The sweeps' items alone, without Python, on the process-wide pool. The pool's size comes from
// TERVALO_NUM_THREADS, so bench/bench_sweeps.py runs these with 1 and with every processor and
// prints the speed-up of the item stage.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "core/batch.hpp"
#include "pool/pool.hpp"

namespace {

using tervalo::batch::CurveParams;

// Items [0, n) on the pool as the Python sweeps run them: the calling thread waits for each in
// order (it has nothing to convert here).
void run_items(uint64_t n, tervalo::pool::RangeBody body, const void* state) {
    tervalo::pool::run_in_order(
        n, body, state, std::chrono::milliseconds(20), [](uint64_t) {}, [] { return false; });
}

std::vector<std::vector<double>> force_curves(const std::vector<CurveParams>& params) {
    std::vector<std::vector<double>> out(params.size());
    const tervalo::batch::CurveItems job{params.data(), out.data()};
    run_items(params.size(), &tervalo::batch::CurveItems::run_item, &job);
    return out;
}

// In the blocks the Python sweep hands out.
std::vector<double> fall_factor_forces(const std::vector<double>& ff) {
    using tervalo::batch::FallFactorItems;
    std::vector<double> out(ff.size());
    const FallFactorItems items{80.0, ff.data(), 20.0, 0.3};
    const tervalo::batch::ItemBlocks<FallFactorItems> blocks{items, ff.size(), out.data()};
    run_items(blocks.blocks(), &tervalo::batch::ItemBlocks<FallFactorItems>::run_block, &blocks);
    return out;
}

// 256 everyday falls: 60-100 kg, 1-7 m falls on 8-28 m of rope, 0.1 ms steps (mirrored by
// bench/bench_sweeps.py).
std::vector<CurveParams> falls() {
    std::vector<CurveParams> p;
    for (int i = 0; i < 256; ++i) {
        p.push_back({60.0 + (i % 9) * 5.0, 1.0 + (i % 7), 8.0 + (i % 11) * 2.0,
                     15.0 + (i % 5) * 3.0, 0.05 + (i % 4) * 0.05, 0.1});
    }
    return p;
}

void BM_ForceCurves256(benchmark::State& state) {
    const auto params = falls();
    for (auto _ : state) {
        auto curves = force_curves(params);
        benchmark::DoNotOptimize(curves.data());
    }
    state.counters["threads"] = tervalo::pool::size();
}
BENCHMARK(BM_ForceCurves256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FallFactors1M(benchmark::State& state) {
    std::vector<double> ff(1000000);
    for (size_t i = 0; i < ff.size(); ++i) ff[i] = static_cast<double>(i % 2001) / 1000.0;
    for (auto _ : state) {
        auto forces = fall_factor_forces(ff);
        benchmark::DoNotOptimize(forces.data());
    }
    state.counters["threads"] = tervalo::pool::size();
}
BENCHMARK(BM_FallFactors1M)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

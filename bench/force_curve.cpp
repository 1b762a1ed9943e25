// The RK4 force curve without the interpreter: where the time of a Python call goes.
#include <benchmark/benchmark.h>

#include "core/physics.hpp"

namespace {

// Rope tight from the start: the full 3 s, 30,000 samples at 0.1 ms.
void BM_ForceCurve30k(benchmark::State& state) {
    for (auto _ : state) {
        auto curve = tervalo::physics::compute_force_curve(80.0, 0.0, 10.0, 20.0, 0.1, 0.1);
        benchmark::DoNotOptimize(curve.data());
    }
    state.SetItemsProcessed(state.iterations() * 30000);
}
BENCHMARK(BM_ForceCurve30k)->Unit(benchmark::kMillisecond);

}  // namespace

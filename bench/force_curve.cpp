// The RK4 force curve without the interpreter, and the floor it is measured against: the chain
// of operations each RK4 step must wait for, whatever the loop around it does.
#include <benchmark/benchmark.h>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace {

constexpr int STEPS = 30000;

// Rope tight from the start: the full 3 s, 30,000 samples at 0.1 ms.
void BM_ForceCurve30k(benchmark::State& state) {
    for (auto _ : state) {
        auto curve = tervalo::physics::compute_force_curve(80.0, 0.0, 10.0, 20.0, 0.1, 0.1);
        benchmark::DoNotOptimize(curve.data());
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
}
BENCHMARK(BM_ForceCurve30k)->Unit(benchmark::kMillisecond);

// Each stage's velocity needs the previous stage's acceleration (a multiply by the damping, an
// add, the division by the mass, a subtraction from g), then a multiply and an add; the next
// step's velocity needs all four accelerations, summed in their written order. The stretch,
// the spring force k x and the sample are ready before they are needed, so they are left out.
void BM_Rk4StepChain(benchmark::State& state) {
    double m = 80.0;
    double c = 2.0 * 0.1 * 1264.9;
    double kx = 1000.0;
    double g = tervalo::GRAVITY_MPS2;
    double dt = 1e-4;
    benchmark::DoNotOptimize(m);  // unknown to the compiler: nothing is folded or reordered
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(kx);
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(dt);
    const double h = dt / 2.0;
    const double sixth = dt / 6.0;
    for (auto _ : state) {
        double v = 0.0;
        for (int i = 0; i < STEPS; ++i) {
            const double a1 = g - (kx + c * v) / m;
            const double v2 = v + h * a1;
            const double a2 = g - (kx + c * v2) / m;
            const double v3 = v + h * a2;
            const double a3 = g - (kx + c * v3) / m;
            const double v4 = v + dt * a3;
            const double a4 = g - (kx + c * v4) / m;
            v = v + sixth * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * STEPS);
}
BENCHMARK(BM_Rk4StepChain)->Unit(benchmark::kMillisecond);

}  // namespace

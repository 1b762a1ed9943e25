// The RK4 force curve without the interpreter, and the floor it is measured against: the chain
// of operations each RK4 step must wait for, whatever the loop around it does.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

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

// The chain's inputs are the constants of BM_ForceCurve30k's curve: m = 80 kg, k = 20 kN over
// 10 m of rope = 2000 N/m, c = 2 * 0.1 * sqrt(m k) = 80 N s/m, a step of 0.1 ms; the spring force
// is held at 1000 N (0.5 m of stretch). They are volatile so that the compiler can neither fold
// them nor hoist the chain out of the timed loop: each pass reads them afresh.
volatile double chain_m = 80.0;
volatile double chain_c = 80.0;
volatile double chain_kx = 1000.0;
volatile double chain_g = tervalo::GRAVITY_MPS2;
volatile double chain_dt = 1e-4;
volatile double chain_v = 0.0;  // each pass's final velocity, stored so that none is dropped

// Each stage's velocity needs the previous stage's acceleration (a multiply by the damping, an
// add, the division by the mass, a subtraction from g), then a multiply and an add; the next
// step's velocity needs all four accelerations, summed in their written order. The stretch,
// the spring force k x and the sample are ready before they are needed, so they are left out.
double rk4_chain(double m, double c, double kx, double g, double dt) {
    const double h = dt / 2.0;
    const double sixth = dt / 6.0;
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
    return v;
}

void BM_Rk4StepChain(benchmark::State& state) {
    for (auto _ : state) chain_v = rk4_chain(chain_m, chain_c, chain_kx, chain_g, chain_dt);
    state.SetItemsProcessed(state.iterations() * STEPS);
    // dv/dt = g - (kx + c v) / m from rest is v(t) = v_end (1 - e^(-c t / m)), v_end the
    // velocity at which the forces balance. RK4's error over these steps is far below 1e-12 of
    // it; a chain run on other values than these misses it by orders more.
    const double m = chain_m, c = chain_c, t = STEPS * chain_dt;
    const double v_end = (chain_g * m - chain_kx) / c;
    const double want = v_end * -std::expm1(-c * t / m);
    const double got = chain_v;
    if (!(std::fabs(got - want) <= 1e-9 * std::fabs(v_end))) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "the chain ran on other values than its constants: final velocity %.9g m/s, "
                      "%.9g m/s expected",
                      got, want);
        state.SkipWithError(why);
    }
}
BENCHMARK(BM_Rk4StepChain)->Unit(benchmark::kMillisecond);

}  // namespace

"""The RK4 force curve, in C++ and through Python, against the chain of dependent operations
that each RK4 step must wait for, measured in the same run."""
import array
import sys
import timeit
from pathlib import Path

import tervalo._nativecore as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from reference_curve import python_curve  # noqa: E402
from _report import NATIVE_BENCH, exit_if_broken, native_runs, target_line  # noqa: E402

# The rope is tight from the start, so the curve runs its full 3 s: 30,000 samples at 0.1 ms
# (bench/force_curve.cpp times the same curve and the chain).
ARGS = (80.0, 0.0, 10.0, 20.0, 0.1, 0.1)
REPEAT = 5
# Each RK4 step is four dependent stages, each ending in a division by the mass, in an order of
# operations fixed to the last bit: no loop can run a step faster than that chain.
TARGET = 1.35
# Under this, the loop would beat its own floor by more than noise: the floor timed something else.
BROKEN_BELOW = 0.8


def best_seconds(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=REPEAT)) / number


native = m.compute_force_curve(*ARGS)
assert len(native) == 30_000 and native == python_curve(*ARGS), "the two loops disagree"
steps = len(native)
doubles = array.array("d", native)
del native

t_call = best_seconds(lambda: m.compute_force_curve(*ARGS), 20)
t_making = best_seconds(doubles.tolist, 20)  # the samples as Python floats, alone
t_python = best_seconds(lambda: python_curve(*ARGS), 1)
ns = 1e9 / steps
print(f"compute_force_curve, {steps} steps: {t_call * 1e3:.3f} ms, {t_call * ns:.1f} ns per step")
if NATIVE_BENCH.exists():
    runs = native_runs("BM_ForceCurve30k|BM_Rk4StepChain", repetitions=3)
    chain = runs["BM_Rk4StepChain"]["seconds"]
    in_cpp = runs["BM_ForceCurve30k"]["seconds"]
    print(f"  the chain of one RK4 step {chain * ns:.1f} ns; the curve in C++ {in_cpp * ns:.1f} ns; "
          f"making a sample's Python float {t_making * ns:.1f} ns")
    target_line("the curve in C++ per step against the chain", in_cpp / chain, "<=", TARGET,
                broken_below=BROKEN_BELOW)
    target_line("compute_force_curve per step against the chain + making its float",
                t_call / (chain + t_making), "<=", TARGET, broken_below=BROKEN_BELOW)
else:
    print(f"  {NATIVE_BENCH} not built: the chain of one RK4 step not measured")
# Information only: the ratio is bound by the interpreter's speed, not by this loop.
print(f"  for information, the same loop in pure Python: {t_python * ns:.0f} ns per step, "
      f"{t_python / t_call:.0f}x the call")
exit_if_broken()

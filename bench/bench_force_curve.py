"""A 30,000-sample compute_force_curve against the same RK4 loop written in pure Python."""
import sys
import timeit
from pathlib import Path

import tervalo._nativecore as m

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from reference_curve import python_curve  # noqa: E402
from _report import target_line  # noqa: E402

# The rope is tight from the start, so the curve runs its full 3 s: 30,000 samples at 0.1 ms.
ARGS = (80.0, 0.0, 10.0, 20.0, 0.1, 0.1)
REPEAT = 5


native = m.compute_force_curve(*ARGS)
reference = python_curve(*ARGS)
assert len(native) == 30_000 and native == reference, "the two loops disagree"

env = {"native": m.compute_force_curve, "python": python_curve, "args": ARGS}
t_native = min(timeit.repeat("native(*args)", globals=env, number=20, repeat=REPEAT)) / 20
t_python = min(timeit.repeat("python(*args)", globals=env, number=1, repeat=REPEAT))
print(f"compute_force_curve, {len(native)} samples: {t_native * 1e3:8.3f} ms")
print(f"pure-Python loop, same samples:     {t_python * 1e3:8.3f} ms")
# Each RK4 step is four dependent stages ending in a division by the mass, in a fixed order of
# operations: the native loop is bound by that chain's latency.
target_line("pure-Python loop / native curve", t_python / t_native, ">=", 100.0, digits=0)

"""Call overhead of compute_impact_force_uiaa, positional and by keyword, against CPython's own
math functions called the same way in the same run."""
import math
import timeit

import tervalo._nativecore as m
from _report import target_line

N = 1_000_000
REPEAT = 7

ENV = {"f": m.compute_impact_force_uiaa, "hypot": math.hypot, "isclose": math.isclose,
       "a": 80.0, "b": 0.4, "c": 20.0, "d": 0.35}
CALLS = {
    "positional": "f(a, b, c, d)",
    "hypot": "hypot(a, b, c, d)",
    "keyword": "f(mass_kg=a, fall_factor=b, rope_stiffness_kn=c, belay_friction=d)",
    "isclose": "isclose(a=a, b=b, rel_tol=c, abs_tol=d)",
}


def best_ns():
    """The best of REPEAT rounds per call, the calls taking turns so drift hits each alike."""
    timers = {k: timeit.Timer(stmt, globals=ENV) for k, stmt in CALLS.items()}
    best = dict.fromkeys(CALLS, math.inf)
    for _ in range(REPEAT):
        for k, t in timers.items():
            best[k] = min(best[k], t.timeit(N) / N * 1e9)
    return best


ns = best_ns()
print("compute_impact_force_uiaa, four floats:")
print(f"  positional {ns['positional']:.1f} ns, math.hypot {ns['hypot']:.1f} ns; "
      f"by keyword {ns['keyword']:.1f} ns, math.isclose by keyword {ns['isclose']:.1f} ns")
target_line("positional call / math.hypot", ns["positional"] / ns["hypot"], "<=", 1.0)
target_line("keyword call / math.isclose by keyword", ns["keyword"] / ns["isclose"], "<=", 1.5)

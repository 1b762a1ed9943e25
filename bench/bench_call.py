"""Call overhead: compute_impact_force_uiaa against math.hypot, both with four floats."""
import math
import timeit

import tervalo._nativecore as m

N = 1_000_000
REPEAT = 7


def best(stmt, env):
    return min(timeit.repeat(stmt, globals=env, number=N, repeat=REPEAT)) / N


env = {"f": m.compute_impact_force_uiaa, "h": math.hypot, "a": 80.0, "b": 0.4, "c": 20.0, "d": 0.35}
ours = best("f(a, b, c, d)", env)
base = best("h(a, b, c, d)", env)
kw = best("f(mass_kg=a, fall_factor=b, rope_stiffness_kn=c, belay_friction=d)", env)
print(f"compute_impact_force_uiaa: {ours * 1e9:7.1f} ns/call")
print(f"math.hypot (4 floats):     {base * 1e9:7.1f} ns/call")
print(f"  ratio {ours / base:.2f}x  (target <= 1.30)")
print(f"  by keyword: {kw * 1e9:.1f} ns/call, ratio {kw / base:.2f}x")

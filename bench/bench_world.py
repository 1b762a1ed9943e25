"""The world's step for a lead fall (bench/world.cpp): its own bookkeeping against the engine
step it wraps."""
from _report import NATIVE_BENCH, native_runs, target_line

# The anchor force and the gear-failure check read a few bodies per step; the engine step
# solves every joint and contact. Bookkeeping beyond a fifth of that would be the world's cost.
TARGET = 0.2

if NATIVE_BENCH.exists():
    run = native_runs("BM_WorldLeadFall")["BM_WorldLeadFall"]
    print(f"world lead fall (100-link rope, climber, 5 clipped bolts): "
          f"{run['steps_per_s']:.0f} steps per second")
    target_line("the world's bookkeeping against the engine step", run["bookkeeping_share"],
                "<=", TARGET, unit="", digits=3)
else:
    print(f"{NATIVE_BENCH} not built: the world's step not measured")

"""The world (bench/world.cpp): its own bookkeeping in a lead fall's step against the engine
step it wraps, and dropping a world or taking back a stopped rope against building it."""
from _report import NATIVE_BENCH, native_runs, target_line

# The anchor force and the gear-failure check read a few bodies per step; the engine step
# solves every joint and contact. Bookkeeping beyond a fifth of that would be the world's cost.
TARGET = 0.2
# Teardown and take-back must cost no more than a small share of what building cost: each body
# leaves in time independent of how many pairs overlap it.
TEARDOWN_TARGET = 0.2

if NATIVE_BENCH.exists():
    run = native_runs("BM_WorldLeadFall")["BM_WorldLeadFall"]
    print(f"world lead fall (100-link rope, climber, 5 clipped bolts): "
          f"{run['steps_per_s']:.0f} steps per second")
    target_line("the world's bookkeeping against the engine step", run["bookkeeping_share"],
                "<=", TARGET, unit="", digits=3)
    run = native_runs("BM_WorldTeardown")["BM_WorldTeardown"]
    print("a rope of 6,000 overlapping links (0.5 m links over 10 m):")
    target_line("dropping the world against building it", run["drop_share"], "<=",
                TEARDOWN_TARGET, unit="", digits=3)
    target_line("taking back a stopped rope against building it", run["take_back_share"], "<=",
                TEARDOWN_TARGET, unit="", digits=3)
else:
    print(f"{NATIVE_BENCH} not built: the world's step not measured")

"""Sweeps: parallel_force_curves against its floor and its pool speed-up, and
batch_sweep_fall_factors against NumPy and against its floor.

The pool's size is fixed per process, so the one-thread and all-processor runs each happen in
a child process with TERVALO_NUM_THREADS set or unset. Every ratio below is measured in this
one run.
"""
import array
import json
import os
import subprocess
import sys
import timeit

import numpy as np

import tervalo._nativecore as m
from _report import NATIVE_BENCH, env_with_threads, native_runs, target_line

CORES = len(os.sched_getaffinity(0))

# 256 everyday falls (mirrors bench/sweeps.cpp): 60-100 kg, 1-7 m falls on 8-28 m of rope.
CURVES = [(60.0 + (i % 9) * 5.0, 1.0 + (i % 7), 8.0 + (i % 11) * 2.0, 15.0 + (i % 5) * 3.0,
           0.05 + (i % 4) * 0.05, 0.1) for i in range(256)]

CHILD = r"""
import json, sys, timeit
import tervalo._nativecore as m
params = [tuple(p) for p in json.loads(sys.argv[1])]
m.parallel_force_curves(params)  # the pool is made here
print(min(timeit.repeat(lambda: m.parallel_force_curves(params), number=1, repeat=7)))
"""


def whole_call_seconds(threads):
    out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(CURVES)],
                         env=env_with_threads(threads), capture_output=True, text=True, check=True)
    return float(out.stdout)


def item_stage_seconds(threads):
    """The items alone (bench/sweeps.cpp), without the result's conversion to Python floats:
    {"curves": 256 force curves, "fall_factors": 1e6 fall factors}, in seconds."""
    runs = native_runs("BM_ForceCurves256|BM_FallFactors1M", threads, repetitions=5)
    return {"curves": runs["BM_ForceCurves256"]["seconds"],
            "fall_factors": runs["BM_FallFactors1M"]["seconds"]}


def independent_processes_speedup():
    """What the machine gives the pool's work run independently: the curves' items on one
    thread in as many processes at once as there are processors, against one such process; the
    throughput of all together over one's, from each process's mean of five runs."""
    cmd = [str(NATIVE_BENCH), "--benchmark_filter=BM_ForceCurves256", "--benchmark_format=json",
           "--benchmark_repetitions=5"]

    def mean_seconds(out):
        for run in json.loads(out)["benchmarks"]:
            if run.get("run_type") == "aggregate" and run.get("aggregate_name") == "mean":
                return run["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[
                    run["time_unit"]]
        sys.exit(f"{NATIVE_BENCH.name}: no mean in its output")

    def run(count):
        procs = [subprocess.Popen(cmd, env=env_with_threads(1), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True) for _ in range(count)]
        return [mean_seconds(p.communicate()[0]) for p in procs]

    alone = run(1)[0]
    together = run(CORES)
    return CORES * alone / (sum(together) / CORES)


def report_curves(items):
    curves = m.parallel_force_curves(CURVES)
    print(f"parallel_force_curves, 256 curves ({sum(map(len, curves))} samples), "
          f"{CORES} processors:")
    # The floor: making the result alone (doubles to lists of floats on one thread), or the
    # compute spread over every processor, whichever is longer.
    doubles = [array.array("d", c) for c in curves]
    del curves
    making = best_seconds(lambda: [d.tolist() for d in doubles])
    whole = best_seconds(lambda: m.parallel_force_curves(CURVES))
    target = 0.7 * CORES
    compute_share = 0.0
    if items:
        one, all_ = items[1]["curves"], items[None]["curves"]
        compute_share = one / CORES
        print(f"  items on the pool:  1 thread {one * 1e3:7.1f} ms, all {all_ * 1e3:7.1f} ms")
        target_line("items on the pool, all threads against one", one / all_, ">=", target)
        print(f"  for information, the same items in {CORES} one-thread processes at once: "
              f"{independent_processes_speedup():.2f}x one process's throughput (what the "
              f"machine gives independent work)")
    else:
        print(f"  items on the pool:  {NATIVE_BENCH} not built, compute share not measured")
    floor = max(making, compute_share)
    print(f"  result-making {making * 1e3:.1f} ms, compute / threads {compute_share * 1e3:.1f} ms, "
          f"whole call {whole * 1e3:.1f} ms")
    target_line("parallel_force_curves x256 against its floor", whole / floor, "<=", 1.15)
    one = whole_call_seconds(1)
    print(f"  for information, the whole call with 1 thread {one * 1e3:.1f} ms: "
          f"speed-up {one / whole:.2f}x")


def numpy_uiaa(ff, mass_kg, stiffness_kn, belay_friction):
    """compute_impact_force_uiaa vectorised, same operations in the same order, in place."""
    w = mass_kg * 9.81 / 1000.0
    k = max(stiffness_kn, 0.0)
    bf = min(max(belay_friction, 0.0), 0.9)
    x = np.clip(ff, 0.0, 2.0)
    np.multiply(x, 2.0 * w, out=x)  # 2 w ff
    np.multiply(x, k, out=x)        # 2 w ff k
    np.add(x, w * w, out=x)
    np.sqrt(x, out=x)
    np.add(x, w, out=x)
    np.multiply(x, 1.0 - bf, out=x)
    return x


def best_seconds(fn, repeat=7):
    return min(timeit.repeat(fn, number=1, repeat=repeat))


def report_fall_factors(items):
    n = 1_000_000
    ff_list = np.random.default_rng(1).uniform(-0.2, 2.2, n).tolist()
    ff_array = np.array(ff_list)
    args = (80.0, 20.0, 0.3)

    ours_values = m.batch_sweep_fall_factors(80.0, ff_list, 20.0, 0.3)
    assert ours_values == numpy_uiaa(ff_array, *args).tolist(), "NumPy version differs"
    doubles = array.array("d", ours_values)
    del ours_values

    ours = best_seconds(lambda: m.batch_sweep_fall_factors(80.0, ff_list, 20.0, 0.3))
    same_io = best_seconds(lambda: numpy_uiaa(np.array(ff_list, dtype=np.float64), *args).tolist())
    kernel = best_seconds(lambda: numpy_uiaa(ff_array, *args))
    print(f"batch_sweep_fall_factors, {n:,} fall factors (list in, list of floats out):")
    print(f"  ours {ours * 1e3:7.1f} ms; NumPy list -> array -> list {same_io * 1e3:7.1f} ms")
    target_line("batch_sweep_fall_factors x1e6, NumPy's time / ours", same_io / ours, ">", 1.0)
    # The floor: reading the list, then making the result's floats or the items on the pool,
    # whichever is longer (the calling thread makes floats while the pool computes).
    reading = best_seconds(lambda: array.array("d", ff_list))
    making = best_seconds(doubles.tolist)
    pool = items[None]["fall_factors"] if items else 0.0
    print(f"  reading the list {reading * 1e3:.1f} ms, result-making {making * 1e3:.1f} ms, "
          f"items on the pool {pool * 1e3:.1f} ms")
    target_line("batch_sweep_fall_factors x1e6 against its floor",
                ours / (reading + max(making, pool)), "<=", 1.15)
    print(f"  for information, NumPy array -> array alone (no Python floats made) "
          f"{kernel * 1e3:.1f} ms: {kernel / ours:.2f} of ours")


if __name__ == "__main__":
    # The pool's size is fixed per process: each thread count is a run of its own.
    ITEMS = ({t: item_stage_seconds(t) for t in (1, None)} if NATIVE_BENCH.exists() else None)
    report_curves(ITEMS)
    report_fall_factors(ITEMS)

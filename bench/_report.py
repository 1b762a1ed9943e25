"""The one line each benchmark figure is printed on: the figure, its target, met or missed; and
the C++ benchmarks' figures, read from their JSON form."""
import json
import operator
import os
import subprocess
import sys
from pathlib import Path

_TESTS = {"<=": operator.le, "<": operator.lt, ">=": operator.ge, ">": operator.gt}

NATIVE_BENCH = Path(__file__).resolve().parents[1] / "build" / "py" / "tervalo_bench"
_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def target_line(label, value, op, target, unit="x", digits=2, broken_below=None):
    """Prints "  label: 0.56x  (target <= 1.00x)  met" and returns whether the target was met.

    A value below `broken_below` cannot be true (a loop faster than its own floor): it is printed
    as a broken measurement, never as met, and exit_if_broken() then fails the script."""
    if broken_below is not None and value < broken_below:
        BROKEN.append(label)
        verdict = (f"broken measurement (under {broken_below:.{digits}f}{unit}: "
                   "faster than its own floor)")
        met = False
    else:
        met = _TESTS[op](value, target)
        verdict = "met" if met else "missed"
    print(f"  {label}: {value:.{digits}f}{unit}  (target {op} {target:.{digits}f}{unit})  "
          f"{verdict}")
    return met


BROKEN = []


def exit_if_broken():
    """Fails the script, after all its lines are printed, if any figure could not be true."""
    if BROKEN:
        sys.exit("broken measurement: " + "; ".join(BROKEN))


def env_with_threads(threads):
    """The environment with TERVALO_NUM_THREADS set to `threads`, or unset for None."""
    env = dict(os.environ)
    env.pop("TERVALO_NUM_THREADS", None)
    if threads is not None:
        env["TERVALO_NUM_THREADS"] = str(threads)
    return env


def native_runs(pattern, threads=None, repetitions=1):
    """Runs the C++ benchmarks whose names match `pattern` and returns, per name, the best
    repetition: its wall time per iteration in seconds under "seconds", beside the JSON record.
    A benchmark that reports an error (its result checked and found wrong) ends the script.

    The JSON form leaves out the console's context lines, among them Google Benchmark's
    "Library was built as DEBUG" warning, which is about Debian's build of that library (without
    NDEBUG), not about the code it times, which is ours, built with -O2. `threads` sets
    TERVALO_NUM_THREADS for the pool's size (None: the default, every processor)."""
    out = subprocess.run([str(NATIVE_BENCH), f"--benchmark_filter={pattern}",
                          "--benchmark_format=json",
                          f"--benchmark_repetitions={repetitions}"],
                         env=env_with_threads(threads), capture_output=True, text=True, check=True)
    best = {}
    for run in json.loads(out.stdout)["benchmarks"]:
        if run.get("run_type") != "iteration":
            continue
        name = run.get("run_name", run["name"]).split("/")[0]
        if run.get("error_occurred"):
            # A benchmark that found its own result wrong has timed nothing worth printing.
            sys.exit(f"{NATIVE_BENCH.name} {name}: {run.get('error_message', 'failed')}")
        seconds = run["real_time"] * _SECONDS[run["time_unit"]]
        if name not in best or seconds < best[name]["seconds"]:
            best[name] = dict(run, seconds=seconds)
    return best

"""The one line each benchmark figure is printed on: the figure, its target, met or missed; and
the C++ benchmarks' figures, read from their JSON form."""
import json
import operator
import os
import subprocess
from pathlib import Path

_TESTS = {"<=": operator.le, "<": operator.lt, ">=": operator.ge, ">": operator.gt}

NATIVE_BENCH = Path(__file__).resolve().parents[1] / "build" / "py" / "tervalo_bench"
_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def target_line(label, value, op, target, unit="x", digits=2):
    """Prints "  label: 0.56x  (target <= 1.00x)  met" and returns whether the target was met."""
    met = _TESTS[op](value, target)
    print(f"  {label}: {value:.{digits}f}{unit}  (target {op} {target:.{digits}f}{unit})  "
          f"{'met' if met else 'missed'}")
    return met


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
        seconds = run["real_time"] * _SECONDS[run["time_unit"]]
        if name not in best or seconds < best[name]["seconds"]:
            best[name] = dict(run, seconds=seconds)
    return best

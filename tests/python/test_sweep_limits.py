"""Sweeps under hostile sizes, signals, thread limits and fork: each case runs in a child
process, so that a fault ends the child and not the test run."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import tervalo._nativecore as m
from watched_child import RSS_LIMIT, rss_bytes

SANITIZED = bool(os.environ.get("TERVALO_SANITIZED"))


def child_env(threads=None):
    env = dict(os.environ)
    env.pop("TERVALO_NUM_THREADS", None)
    if threads is not None:
        env["TERVALO_NUM_THREADS"] = threads
    return env


def run_watched(script, *args, timeout=60, env=None):
    """Runs a child, killing it if its resident memory passes RSS_LIMIT; returns its
    JSON output."""
    p = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, env=env or child_env())
    deadline = time.monotonic() + timeout
    while p.poll() is None:
        if rss_bytes(p.pid) > RSS_LIMIT or time.monotonic() > deadline:
            p.kill()
            p.wait()
            pytest.fail("the child held too much memory or took too long")
        time.sleep(0.005)
    out, err = p.communicate()
    assert p.returncode == 0, err
    return json.loads(out)


# Each asks for far more than the machine has (~100 GB and up), native and Python together.
OVERSIZED = {
    "rope_out": "m.batch_sweep_rope_out(2.0, 1.0, 180.0, 89.0, 2147483648, 22.0, 0.3)",
    "climber_height": "m.sweep_climber_height(80, 0, 10, 11, 14, 2**31, 20, 0.3)",
    "anchor_sweep": "m.compute_anchor_load_sweep([(0, 0), (1, 0)], 10, 0, 90, 2**31)",
    "curves": "m.parallel_force_curves([(80, 1e9, 1, 0, 0, 1e-9)] * 1000)",  # 8 KB of input
}

# The same calls at sizes that fit this machine but not 1 GB of address space (1.5-3 GB each).
MEDIUM = {
    "rope_out": "m.batch_sweep_rope_out(2.0, 1.0, 180.0, 89.0, 40_000_000, 22.0, 0.3)",
    "climber_height": "m.sweep_climber_height(80, 0, 10, 11, 14, 15_000_000, 20, 0.3)",
    "anchor_sweep": "m.compute_anchor_load_sweep([(0, 0), (1, 0)], 10, 0, 90, 20_000_000)",
    "curves": "m.parallel_force_curves([(80, 4, 10, 20, 0.1, 0.001)] * 12)",
    # A list of one repeated float is 8 bytes an item; its result needs seven times that.
    "fall_factors": "m.batch_sweep_fall_factors(80, ff, 20, 0.3)",
}

REFUSAL = r"""
import json, resource, sys, time
import tervalo._nativecore as m
m.batch_sweep_rope_out(80, 4, 5, 10, 100000, 20, 0.3)  # the pool exists before any limit
ff = [0.5] * 30_000_000
if sys.argv[2] == "address-space":
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
start = time.monotonic()
try:
    eval(sys.argv[1])
    outcome = "returned"
except MemoryError:
    outcome = "MemoryError"
seconds = time.monotonic() - start
alive = m.batch_sweep_rope_out(80, 4, 5, 10, 3, 20, 0.3) == m.batch_sweep_rope_out(
    80, 4, 5, 10, 3, 20, 0.3)
print(json.dumps([outcome, seconds, alive]))
"""


@pytest.mark.parametrize("call", OVERSIZED.values(), ids=OVERSIZED.keys())
def test_oversized_sweep_is_refused_at_once(call):
    outcome, seconds, alive = run_watched(REFUSAL, call, "machine")
    assert outcome == "MemoryError" and seconds < 1.0 and alive


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
@pytest.mark.parametrize("call", MEDIUM.values(), ids=MEDIUM.keys())
def test_sweep_beyond_the_address_space_limit_is_refused(call):
    outcome, seconds, alive = run_watched(REFUSAL, call, "address-space")
    assert outcome == "MemoryError" and seconds < 1.0 and alive


INTERRUPTED = r"""
import json, sys, time
import tervalo._nativecore as m
params = [(80, 0, 10, 20, 0.1, 0.6)] * 4000  # 5000 samples each: a few seconds in all
m.parallel_force_curves(params[:8])
print("ready", flush=True)
try:
    m.parallel_force_curves(params)
    print(json.dumps(["returned"]), flush=True)
except KeyboardInterrupt:
    print(json.dumps(["KeyboardInterrupt", time.monotonic()]), flush=True)
after = m.parallel_force_curves(params[:3])
print(json.dumps(after == [m.compute_force_curve(*p) for p in params[:3]]), flush=True)
"""


@pytest.mark.parametrize("threads", [None, "1"])
def test_ctrl_c_stops_a_sweep_and_the_pool_stays_usable(threads):
    p = subprocess.Popen([sys.executable, "-c", INTERRUPTED], stdout=subprocess.PIPE,
                         text=True, env=child_env(threads))
    try:
        assert p.stdout.readline() == "ready\n"
        time.sleep(0.3)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        outcome = json.loads(p.stdout.readline())
        assert outcome[0] == "KeyboardInterrupt"
        assert outcome[1] - sent < 0.5
        assert json.loads(p.stdout.readline()) is True
    finally:
        p.kill()
        p.wait()


FORKED = r"""
import json, multiprocessing, os, time
import tervalo._nativecore as m
PARAMS = [(80, 0, 10, 20, 0.1, 0.05)] * 48

def timed(_):
    m.parallel_force_curves(PARAMS[:2])
    wall, cpu = time.perf_counter(), time.process_time()
    m.parallel_force_curves(PARAMS)
    return time.perf_counter() - wall, time.process_time() - cpu

if __name__ == "__main__":
    timed(0)  # the parent's pool exists when it forks
    with multiprocessing.get_context("fork").Pool(1) as pool:
        print(json.dumps(min(pool.map(timed, range(3)))))
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs several processors")
def test_a_forked_child_sweeps_on_the_whole_pool():
    results = {}
    for threads in ("1", "4"):
        done = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True,
                              env=child_env(threads), timeout=120)
        assert done.returncode == 0, done.stderr
        results[threads] = json.loads(done.stdout)
    (wall_1, cpu_1), (wall_4, cpu_4) = results["1"], results["4"]
    # Several threads at work in the child: more processor time than wall time, and faster.
    assert cpu_4 > 1.4 * wall_4, results
    assert wall_4 < 0.85 * wall_1, results

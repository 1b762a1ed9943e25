"""Sweeps under hostile sizes, signals, thread and memory limits and fork: each case runs in a
child process, so that a fault ends the child and not the test run. Nothing here depends on
how busy the machine is: the children prove their point by results, counts and states, and the
few time limits are far above what the work needs."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

import tervalo._nativecore as m
from watched_child import (CAN_FAKE_MEMINFO, SANITIZED, THREAD_LIMIT, Child, child_env,
                           meminfo_prefix)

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
    "curves": "m.parallel_force_curves([(80, 4, 10, 20, 0.1, 0.001)] * 48)",  # 741,186 each
    # A list of one repeated float is 8 bytes an item; its result needs seven times that.
    "fall_factors": "m.batch_sweep_fall_factors(80, ff, 20, 0.3)",
}

# What was asked and what is available, whatever the machine has.
REFUSAL_MESSAGE = re.compile(r"(\w+): [0-9]+ (steps|curves|fall factors) need "
                             r"([0-9.]+ [GM]B; about [0-9.]+ [GM]B is available|"
                             r"more than any machine has)")

# Sets RLIMIT_AS to this process's address space now plus HEADROOM bytes.
ADDRESS_SPACE = r"""
def limit_address_space(headroom):
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
"""

REFUSAL = r"""
import json, resource, sys
import tervalo._nativecore as m
""" + ADDRESS_SPACE + r"""
m.batch_sweep_rope_out(80, 4, 5, 10, 100000, 20, 0.3)  # the pool exists before any limit
ff = [0.5] * 30_000_000
if sys.argv[2] == "address-space":
    limit_address_space(1 << 30)
try:
    eval(sys.argv[1])
    outcome = ["returned", ""]
except MemoryError as e:
    outcome = ["MemoryError", str(e)]
alive = m.batch_sweep_rope_out(80, 4, 5, 10, 3, 20, 0.3) == m.batch_sweep_rope_out(
    80, 4, 5, 10, 3, 20, 0.3)
print(json.dumps(outcome + [alive]))
"""


# A refusal that came late would show as a child killed for its memory.
@pytest.mark.parametrize("call", OVERSIZED.values(), ids=OVERSIZED.keys())
def test_oversized_sweep_is_refused_at_once_saying_what_it_needs(call):
    outcome, message, alive = Child(REFUSAL, call, "machine").result()
    assert outcome == "MemoryError" and alive
    found = REFUSAL_MESSAGE.fullmatch(message)
    assert found, message
    assert found[1] == call[2:call.index("(")]


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
@pytest.mark.parametrize("call", MEDIUM.values(), ids=MEDIUM.keys())
def test_sweep_beyond_the_address_space_limit_is_refused(call):
    outcome, message, alive = Child(REFUSAL, call, "address-space").result()
    assert outcome == "MemoryError" and alive
    assert REFUSAL_MESSAGE.fullmatch(message), message


# parallel_force_curves is budgeted by its curves' own lengths (about 12,150 samples each
# here), not by their 30,000-sample limit: 2,000 curves (about 1 GB) fit in 2 GiB, 8,000 do not.
CURVES_IN_2_GIB = r"""
import json, resource, sys
import tervalo._nativecore as m
""" + ADDRESS_SPACE + r"""
p = (80.0, 2.0, 20.0, 20.0, 0.1, 0.1)
one = m.compute_force_curve(*p)
m.parallel_force_curves([p] * 64)  # the pool and its threads exist before the limit
limit_address_space(2 << 30)
try:
    curves = m.parallel_force_curves([p] * int(sys.argv[1]))
    outcome = ["returned", all(c == one for c in curves)]
    del curves
except MemoryError as e:
    outcome = ["MemoryError", str(e)]
outcome.append(m.parallel_force_curves([p] * 3) == [one] * 3)
print(json.dumps(outcome))
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
def test_curves_are_refused_only_when_their_result_cannot_fit():
    assert Child(CURVES_IN_2_GIB, 2000).result() == ["returned", True, True]
    outcome, message, alive = Child(CURVES_IN_2_GIB, 8000).result()
    assert outcome == "MemoryError" and alive
    assert REFUSAL_MESSAGE.fullmatch(message), message


# The pool is made under the limit, so the system may refuse some or all of its threads.
UNDER_ADDRESS_SPACE_LIMIT = r"""
import json, os, resource, sys
import tervalo._nativecore as m
""" + ADDRESS_SPACE + r"""
ff = [0.5] * 100_000
want = m.compute_impact_force_uiaa(80.0, 0.5, 20.0, 0.35)
limit_address_space(int(sys.argv[1]) << 20)
try:
    outcome = m.batch_sweep_fall_factors(80.0, ff, 20.0, 0.35) == [want] * len(ff)
except MemoryError:
    outcome = "MemoryError"
print(json.dumps([outcome, len(os.listdir("/proc/self/task"))]))
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
@pytest.mark.parametrize("threads", ["32", None])
def test_an_address_space_limit_never_ends_the_process(threads):
    seen = {}
    for headroom_mb in (200, 300, 500, 700, 1000, 1500):
        child = Child(UNDER_ADDRESS_SPACE_LIMIT, headroom_mb, env=child_env(threads))
        outcome, tasks = child.result()  # a child ended by a signal fails here
        assert outcome in (True, "MemoryError"), headroom_mb
        seen[headroom_mb] = outcome, tasks
    assert seen[1500][0] is True, seen


# The first sweep of a process whose address space is limited from the start: it makes the
# pool, whose helpers map their arenas, and then its result no longer fits.
FIRST_SWEEP = r"""
import json, resource, sys
import tervalo._nativecore as m
""" + ADDRESS_SPACE + r"""
limit_address_space(400 << 20)
outcome = []
for steps in (2_000_000, 2_000_000, 100_000):  # 294, 294 and 15 MB
    try:
        outcome.append(len(m.sweep_climber_height(80, 0, 5, 1, 10, steps, 20, 0.3)))
    except MemoryError as e:
        outcome.append(str(e))
print(json.dumps(outcome))
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
def test_the_first_sweep_is_refused_up_front_when_the_pool_leaves_it_no_room():
    first, second, small = Child(FIRST_SWEEP, env=child_env(32)).result()
    assert REFUSAL_MESSAGE.fullmatch(first), first
    assert first.startswith("sweep_climber_height: 2000000 steps need 294 MB")
    assert second == first or REFUSAL_MESSAGE.fullmatch(second), second
    assert small == 300_000


# The first sweep makes the pool under the limit; the program then wants much of what it had.
ROOM_LEFT = r"""
import json, os, resource, sys
import tervalo._nativecore as m
""" + ADDRESS_SPACE + r"""
def headroom():
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    return resource.getrlimit(resource.RLIMIT_AS)[0] - used

p = (80.0, 4.0, 10.0, 20.0, 0.1, 0.01)
one = m.compute_force_curve(*p)
limit_address_space(int(sys.argv[1]) << 20)
before = headroom()
right = m.parallel_force_curves([p] * 16) == [one] * 16
try:
    data = bytearray(int(0.4 * before))
    room = True
except MemoryError:
    room = False
print(json.dumps([right, room, len(os.listdir("/proc/self/task"))]))
"""


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer reserves more address space than any limit")
@pytest.mark.parametrize("headroom_mb", [500, 1000])
def test_the_pool_leaves_most_of_the_address_space_to_the_program(headroom_mb):
    right, room, tasks = Child(ROOM_LEFT, headroom_mb, env=child_env(32)).result()
    assert right and room
    assert tasks > 1  # the pool still has helpers


# Child-script code: how many of `wanted` more threads the program can start now.
START_THREADS = r"""
def start_threads(wanted):
    release = threading.Event()
    started = []
    try:
        for _ in range(wanted):
            t = threading.Thread(target=release.wait)
            t.start()
            started.append(t)
    except RuntimeError:
        pass
    release.set()
    for t in started:
        t.join()
    return len(started)
"""


# Under a limit of 19 more threads, in a user of its own so that no other process shares it.
THREADS_LEFT = r"""
import json, os, resource, threading
import tervalo._nativecore as m
ff = [0.5] * 100_000
want = m.compute_impact_force_uiaa(80.0, 0.5, 20.0, 0.35)
""" + THREAD_LIMIT.replace("EXTRA", "19").replace("65534", "(100000 + os.getpid())") + r"""
right = m.batch_sweep_fall_factors(80.0, ff, 20.0, 0.35) == [want] * len(ff)
helpers = len(os.listdir("/proc/self/task")) - 1
""" + START_THREADS + r"""
print(json.dumps([right, helpers, start_threads(helpers)]))
"""


def test_a_pool_under_a_thread_limit_leaves_the_program_as_many_as_it_keeps():
    right, helpers, started = Child(THREADS_LEFT, env=child_env(32)).result()
    assert right and helpers > 0
    assert started == helpers


# Under a limit of 11 more threads, with a pool that wants 7 helpers, which the system would
# grant: the program can still start more threads of its own after its first sweep than the
# pool took.
THREADS_PLANNED = r"""
import json, os, resource, threading
import tervalo._nativecore as m
""" + THREAD_LIMIT.replace("EXTRA", "11").replace("65534", "(100000 + os.getpid())") + r"""
rows = m.sweep_climber_height(80, 0, 5, 1, 10, 200_000, 20, 0.3)
right = rows[-3:] == m.sweep_climber_height(80, 0, 5, 10, 10, 1, 20, 0.3)
helpers = len(os.listdir("/proc/self/task")) - 1
""" + START_THREADS + r"""
print(json.dumps([right, helpers, start_threads(50)]))
"""


def test_the_pool_plans_from_the_thread_limit_before_it_starts():
    right, helpers, started = Child(THREADS_PLANNED, env=child_env(8)).result()
    assert right and 0 < helpers <= 5
    assert started > helpers


# Root of a user namespace of its own, as in a rootless container: its root is user
# 100000 + pid outside, which the kernel holds to the thread limit like any user. A process
# still outside writes the map, as only it may. Everything is imported first: the interpreter's
# files may not be readable by that user.
USER_NAMESPACE_ROOT = r'''
import json, os, resource, threading
import tervalo._nativecore as m
me = os.getpid()
outer = 100000 + me
ready_r, ready_w = os.pipe()
done_r, done_w = os.pipe()
if os.fork() == 0:
    os.read(ready_r, 1)
    for name, text in [("uid_map", f"0 {outer} 1"), ("setgroups", "deny"),
                       ("gid_map", f"0 {outer} 1")]:
        with open(f"/proc/{me}/{name}", "w") as f:
            f.write(text)
    os.write(done_w, b"x")
    os._exit(0)
try:
    os.unshare(os.CLONE_NEWUSER)
except (PermissionError, OSError):  # a container that allows no user namespaces
    os.write(ready_w, b"x")
    print(json.dumps(None))
    raise SystemExit(0)
os.write(ready_w, b"x")
os.read(done_r, 1)
os.wait()
os.setgid(0)  # until now the process was still the outer root, whom the map leaves out
os.setuid(0)
assert os.getuid() == 0
resource.setrlimit(resource.RLIMIT_NPROC, (12, 12))
rows = m.sweep_climber_height(80, 0, 5, 1, 10, 200_000, 20, 0.3)
right = rows[-3:] == m.sweep_climber_height(80, 0, 5, 10, 10, 1, 20, 0.3)
helpers = len(os.listdir("/proc/self/task")) - 1
''' + START_THREADS + r'''
print(json.dumps([right, helpers, start_threads(50)]))
'''


@pytest.mark.skipif(os.geteuid() != 0, reason="mapping another user needs the superuser")
def test_root_of_a_user_namespace_is_planned_under_the_thread_limit():
    outcome = Child(USER_NAMESPACE_ROOT, env=child_env(8)).result()
    if outcome is None:
        pytest.skip("no user namespaces here")
    right, helpers, started = outcome
    # 11 more tasks allowed: at most 5 helpers, and more than that left to the program.
    assert right and 0 < helpers <= 5
    assert started > helpers


# The child's own mount namespace, so that what it mounts over /proc only it sees; it prints
# null and ends where the container allows none.
PRIVATE_MOUNTS = r"""
try:
    os.unshare(os.CLONE_NEWNS)
except PermissionError:  # a container that keeps mount namespaces from its superuser
    print(json.dumps(None))
    sys.exit(0)
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
"""


# A limit the pool cannot see: /proc is hidden, and 15 of the 19 more threads the limit allows
# are taken after the module was loaded. The system refuses the pool's fifth helper.
THREADS_UNSEEN = r"""
import json, os, resource, subprocess, sys, threading
""" + PRIVATE_MOUNTS + r"""
subprocess.run(["mount", "-t", "tmpfs", "none", "/proc"], check=True)
import tervalo._nativecore as m
ff = [0.5] * 100_000
want = m.compute_impact_force_uiaa(80.0, 0.5, 20.0, 0.35)
os.setgid(100000 + os.getpid())
os.setuid(100000 + os.getpid())
resource.setrlimit(resource.RLIMIT_NPROC, (20, 20))
release = threading.Event()
taken = [threading.Thread(target=release.wait) for _ in range(15)]
for t in taken:
    t.start()
right = m.batch_sweep_fall_factors(80.0, ff, 20.0, 0.35) == [want] * len(ff)
""" + START_THREADS + r"""
started = start_threads(50)
release.set()
print(json.dumps([right, started]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a private mount namespace needs the superuser")
def test_a_pool_refused_a_thread_gives_back_half_of_those_it_started():
    outcome = Child(THREADS_UNSEEN, env=child_env(32)).result()
    if outcome is None:
        pytest.skip("no private mount namespace here")
    right, started = outcome
    # 4 helpers started before the refusal, 2 of them kept: 2 left to the program.
    assert right and started == 2


# /proc/meminfo says 256 MB can be had; only this child's mount namespace sees it.
MEMORY_LEFT = r"""
import json, os, subprocess, sys
""" + PRIVATE_MOUNTS + r"""
subprocess.run(["mount", "--bind", sys.argv[1], "/proc/meminfo"], check=True)
import tervalo._nativecore as m
ff = [0.5] * 100_000
want = m.compute_impact_force_uiaa(80.0, 0.5, 20.0, 0.35)
right = m.batch_sweep_fall_factors(80.0, ff, 20.0, 0.35) == [want] * len(ff)
print(json.dumps([right, len(os.listdir("/proc/self/task")) - 1]))
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="a private mount namespace needs the superuser")
def test_the_pool_takes_at_most_half_of_the_memory_it_finds(tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text("MemTotal: 1048576 kB\nMemFree: 262144 kB\n"
                       "MemAvailable: 262144 kB\nSwapFree: 0 kB\n")
    outcome = Child(MEMORY_LEFT, meminfo, env=child_env(32)).result()
    if outcome is None:
        pytest.skip("no private mount namespace here")
    right, helpers = outcome
    # Each helper counts 8 MB of memory: its stack and what it uses of its malloc arena.
    assert right and 0 < helpers and helpers * 8 <= 256 // 2


# Five processes make their first sweep at once while sharing a limit of 20 processes and
# threads: together they cannot start the 31 helpers each asks for.
SHARED_THREAD_LIMIT = r"""
import json, os, resource, sys
import tervalo._nativecore as m
ff = [0.5] * 100_000
want = m.compute_impact_force_uiaa(80.0, 0.5, 20.0, 0.35)
""" + THREAD_LIMIT.replace("EXTRA", "19") + r"""
sys.stdin.readline()
print(json.dumps(m.batch_sweep_fall_factors(80.0, ff, 20.0, 0.35) == [want] * len(ff)))
"""


def test_processes_sharing_a_thread_limit_all_finish():
    children = [Child(SHARED_THREAD_LIMIT, env=child_env(32), stdin=subprocess.PIPE)
                for _ in range(5)]
    for child in children:
        child.proc.stdin.write("go\n")
        child.proc.stdin.flush()
    assert [child.result() for child in children] == [True] * 5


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

# The largest sweep a user might start: 150 million values, Ctrl-C 0.05 s into the call.
INTERRUPTED_EARLY = r"""
import json, time
import tervalo._nativecore as m
m.sweep_climber_height(80.0, 0.0, 10.0, 10.5, 30.0, 1000, 22.0, 0.3)
print("ready", flush=True)
try:
    m.sweep_climber_height(80.0, 0.0, 10.0, 10.5, 30.0, 50_000_000, 22.0, 0.3)
    print(json.dumps(["returned"]), flush=True)
except KeyboardInterrupt:
    print(json.dumps(["KeyboardInterrupt", time.monotonic()]), flush=True)
except MemoryError:
    print(json.dumps(["MemoryError", time.monotonic()]), flush=True)
print(json.dumps(m.sweep_climber_height(80, 0, 10, 11, 14, 4, 20, 0.3)[-3] == 14.0), flush=True)
"""


# An anchor load sweep of two rows over 16 million bolts: half a second to read the bolts,
# about a second a row, Ctrl-C in the first row.
ANCHOR_ROW_INTERRUPTED = r"""
import json, time
import tervalo._nativecore as m
bolts = [(0.0, 0.0), (1.0, 0.0)] * 8_000_000
print("ready", flush=True)
try:
    m.compute_anchor_load_sweep(bolts, 10, -90, 90, 2)
    print(json.dumps(["returned"]), flush=True)
except KeyboardInterrupt:
    print(json.dumps(["KeyboardInterrupt", time.monotonic()]), flush=True)
except MemoryError:
    print(json.dumps(["MemoryError", time.monotonic()]), flush=True)
after = m.compute_anchor_load_sweep(bolts[:2], 10, 0, 90, 3)
print(json.dumps(after == [5.0, 5.0, 10.0, 0.0, 10.0, 0.0]), flush=True)
"""


@pytest.mark.parametrize("script, delay, threads", [
    (INTERRUPTED, 0.3, None), (INTERRUPTED, 0.3, "1"),
    (INTERRUPTED_EARLY, 0.05, None), (INTERRUPTED_EARLY, 0.05, "1"),
    (ANCHOR_ROW_INTERRUPTED, 1.0, None)])
def test_ctrl_c_stops_a_sweep_and_the_pool_stays_usable(script, delay, threads):
    child = Child(script, env=child_env(threads))
    try:
        assert child.line() == "ready"
        time.sleep(delay)
        sent = time.monotonic()
        child.proc.send_signal(signal.SIGINT)
        outcome = json.loads(child.line())
        if outcome[0] == "MemoryError":
            pytest.skip("the machine has no room for this sweep now")
        assert outcome[0] == "KeyboardInterrupt"
        # The floats already made are freed before the call returns, through the sanitizer's
        # allocator when it is loaded: several times slower.
        assert outcome[1] - sent < (2.0 if SANITIZED else 0.5)
        assert json.loads(child.line()) is True
    finally:
        child.kill()


# Long work on the calling thread polls as it goes: a timer's handler runs during the call, and
# on its third run it sends SIGINT, which the call answers at its next poll. A call that did not
# poll would run its handler once, after it had returned.
POLLED = r"""
import json, os, signal, sys
import tervalo._nativecore as m
bends = [10.0] * 30_000_000
route = m.compute_route_friction(5.0, bends[:10_000_000], 0.3)
w = m.PyTervaloWorld(0.0)
w.add_rope([0, 10, 0], [0, 9.5, 0], 1.0, 0.065, 0.5, 50.0, 5.0)
run = w.step_n(300_000, 0.001) if "run." in sys.argv[1] else None
runs = []
def tick(*_):
    runs.append(1)
    if len(runs) == 3:
        os.kill(os.getpid(), signal.SIGINT)
signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
# Compiled first: eval() of a text that raises KeyboardInterrupt sets the exit status to 130.
call = compile(sys.argv[1], "<call>", "eval")
try:
    eval(call)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
signal.setitimer(signal.ITIMER_REAL, 0)
after = m.compute_anchor_load_sweep([(0, 0), (1, 0)], 10, 0, 90, 3)
print(json.dumps([outcome, len(runs) >= 3, after == [5.0, 5.0, 10.0, 0.0, 10.0, 0.0]]))
"""


@pytest.mark.parametrize("call", [
    "m.compute_anchor_load_sweep([(0, 0), (1, 0)], 10, -90, 90, 3_000_000)",  # rows, then list
    "m.route_transmission_fraction(bends, 0.3)",  # a long list argument
    "route.segment_tensions_kn",  # a long result list
    "run.to_json()",  # a long text
], ids=["anchor-sweep", "list-in", "list-out", "json"])
def test_long_work_on_the_calling_thread_answers_ctrl_c(call):
    assert Child(POLLED, call).result() == ["interrupted", True, True]


# A signal handler forks while the sweep runs: the child returns into the sweep, whose items
# the parent's helpers had taken. The child must finish it (or raise), right, and sweep again.
FORK_IN_HANDLER = r"""
import json, os, signal, time
import tervalo._nativecore as m
params = [(80.0, 4.0, 10.0, 20.0, 3.0, 0.01)] * 60
want = [m.compute_force_curve(*p) for p in params[:2]]
state = {"forked": False}

def fork(*_):
    state["forked"] = True
    state["pid"] = os.fork()

signal.signal(signal.SIGALRM, fork)
runs = []
for _ in range(5):
    state.update(forked=False, pid=None)
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    curves = m.parallel_force_curves(params)
    right = curves == want * 30
    if state["pid"] == 0:  # the forked child
        again = m.parallel_force_curves(params[:4]) == want * 2
        os._exit(0 if right and again else 1)
    deadline = time.monotonic() + 100
    status = None
    while state["pid"] and time.monotonic() < deadline:
        pid, status = os.waitpid(state["pid"], os.WNOHANG)
        if pid:
            break
        time.sleep(0.01)
    else:
        if state["pid"]:
            os.kill(state["pid"], signal.SIGKILL)
            os.waitpid(state["pid"], 0)
            status = "hung"
    runs.append([state["forked"], right, status])
print(json.dumps(runs))
"""


def test_a_fork_in_a_signal_handler_during_a_sweep_never_hangs_the_child():
    for forked, right, status in Child(FORK_IN_HANDLER).result():
        assert right
        # The alarm may come after a quick sweep; when it came during one, the child finished
        # that sweep and another with the right results.
        assert status == 0 or (not forked and status is None), status


FORKED = r"""
import json, multiprocessing, os
import tervalo._nativecore as m
PARAMS = [(80, 0, 10, 20, 0.1, 0.5)] * 48

def child(_):
    curves = m.parallel_force_curves(PARAMS)
    return curves == [m.compute_force_curve(*PARAMS[0])] * 48, len(os.listdir("/proc/self/task"))

if __name__ == "__main__":
    m.parallel_force_curves(PARAMS)  # the parent's pool exists when it forks
    with multiprocessing.get_context("fork").Pool(1) as pool:
        print(json.dumps(pool.map(child, range(3))))
"""


def test_a_forked_child_sweeps_on_the_whole_pool():
    # The child's threads after its sweep: its own pool of four, the caller and three helpers,
    # and no thread the pool library started.
    for right, tasks in Child(FORKED, env=child_env(4)).result():
        assert right and tasks == 4


def test_the_pool_size_counts_the_calling_thread():
    script = r"""
        import json, os
        import tervalo._nativecore as m
        m.batch_sweep_rope_out(80, 4, 5, 10, 100000, 20, 0.3)
        print(json.dumps(len(os.listdir("/proc/self/task"))))
    """
    for threads, tasks in (("1", 1), ("2", 2), ("5", 5)):
        assert Child(script, env=child_env(threads)).result() == tasks


# A handler that walks the heap while the result is being made, and reads the last item of any
# list of the result's length: an empty slot there ends the process.
HEAP_WALK = r"""
import gc, json, signal, sys
import tervalo._nativecore as m
n = int(sys.argv[2])
runs = []
def walk(*_):
    runs.append([o[-1] for o in gc.get_objects() if type(o) is list and len(o) == n])
signal.signal(signal.SIGALRM, walk)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
result = eval(sys.argv[1])
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps([len(runs), len(result) == n]))
"""


@pytest.mark.parametrize("call, n", [
    ("m.sweep_climber_height(80.0, 0.0, 10.0, 5.0, 20.0, 2_000_000, 20.0, 0.3)", 6_000_000),
    ("m.parallel_force_curves([(80.0, 4.0, 10.0, 20.0, 0.1, 0.1)] * 1000)", 1000),
], ids=["sweep", "curves"])
def test_no_handler_ever_sees_a_result_list_before_it_is_full(call, n):
    runs, right = Child(HEAP_WALK, call, n).result()
    assert runs > 0 and right


# With 2 GiB said to be available, a 1.3 GB sweep is started from a signal handler while a
# call of about 1.2 GB is still making its result, then the same sweep once the call has
# ended, however it ended.
NESTED = r"""
import json, signal, sys
import tervalo._nativecore as m
INNER = "m.sweep_climber_height(80.0, 0.0, 10.0, 5.0, 20.0, 9_000_000, 20.0, 0.3)"
w = m.PyTervaloWorld(9.81)
w.add_rope([0, 10, 0], [10, 10, 0], 1.0, 0.065, 0.1, 50.0, 5.0)
inner = []
def handler(*_):
    try:
        eval(INNER)
        inner.append("accepted")
    except MemoryError:
        inner.append("MemoryError")
    if sys.argv[2] == "interrupt":
        raise KeyboardInterrupt
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    eval(sys.argv[1])
    outer = "returned"
except KeyboardInterrupt:
    outer = "interrupted"
print(json.dumps([inner, outer, len(eval(INNER))]))
"""


@pytest.mark.skipif(not CAN_FAKE_MEMINFO, reason="needs the superuser and unshare")
@pytest.mark.parametrize("outer, ending", [
    ("m.sweep_climber_height(80.0, 0.0, 10.0, 5.0, 20.0, 8_000_000, 20.0, 0.3)", "returned"),
    ("m.sweep_climber_height(80.0, 0.0, 10.0, 5.0, 20.0, 8_000_000, 20.0, 0.3)", "interrupt"),
    ("m.parallel_force_curves([(80, 4, 10, 20, 0.1, 0.001)] * 34)", "returned"),
    ("w.step_n(1_500_000, 0.001)", "interrupt"),  # 816 bytes a frame
    ("m.compute_anchor_load_sweep([(0, 0), (1, 0)], 10, -90, 90, 13_000_000)", "interrupt"),
], ids=["sweep", "sweep-interrupted", "curves", "world-interrupted", "anchor-interrupted"])
def test_a_call_inside_a_call_counts_what_the_first_still_has_to_make(tmp_path, outer, ending):
    child = Child(NESTED, outer, ending, prefix=meminfo_prefix(tmp_path, 2 << 30))
    inner, how, after = child.result()
    assert inner == ["MemoryError"]
    assert how == ("interrupted" if ending == "interrupt" else "returned")
    assert after == 27_000_000

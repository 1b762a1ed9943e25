"""The world under oversized counts and Ctrl-C: each call runs in a child process that the
parent watches, so a missing refusal shows as a killed child instead of a dead test run."""
import re
import shutil
import signal
import subprocess
import textwrap
import time

import pytest
from watched_child import CAN_FAKE_MEMINFO, SANITIZED, Child, meminfo_prefix


# Growth of a process's peak resident memory (MB) while a refused call ran: a refusal made
# before any work leaves it near 0, whatever the machine's load.
PEAK_GROWTH = """
import resource
def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
"""
NO_WORK_MB = 64

# Child-script code: the address space held at `headroom` bytes above what the child maps now,
# or lifted again (None); and a statement run under such a limit, printing the text of the
# MemoryError it raises ("no refusal" if none).
ADDRESS_SPACE = """
import resource
def limit_address_space(headroom):
    if headroom is None:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        return
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
def print_refusal_within(headroom, statement):
    code = compile(statement, "statement", "exec")
    limit_address_space(headroom)
    try:
        exec(code, globals())
        print("no refusal", flush=True)
    except MemoryError as e:
        print(str(e), flush=True)
    limit_address_space(None)
"""

# Each oversized call, what it raises, and the call that shows the world unchanged after it.
OVERSIZED = PEAK_GROWTH + """
import tervalo._nativecore as m
w = m.PyTervaloWorld(9.81)
before = peak_mb()
try:
    {call}
    print("no refusal")
except BaseException as e:
    print(type(e).__name__, peak_mb() - before, str(e))
# Nothing was added or stepped, and the object answers.
assert w.get_rope_positions() == []
assert w.add_bolt([0, 0, 0], 1.0, "") == 0
assert w.step_n(2, 0.5).frames[1].timestamp_ms == 1000.0
print("alive")
"""

CASES = [
    ("w.step_n(10**8, 1 / 240)", "MemoryError",
     r"PyTervaloWorld\.step_n: 100000000 steps need [0-9.]+ GB; about [0-9.]+ [GM]B is available"),
    *[(f"w.step_n({n}, 0.01)", "MemoryError",
       re.escape(f"PyTervaloWorld.step_n: {n} steps need more than any machine has"))
      for n in (2**62, 2**63, 2**64 - 1)],
    ("w.add_rope([0, 0, 0], [0, -1, 0], 1e7, 0.065, 0.1, 50.0, 5.0)", "InternalFault",
     re.escape("a rope of 100000000 links cannot be allocated")),
    ("w.simulate_pendulum_fall([0, 1e7, 0], [0, 0, 0], 1)", "InternalFault",
     re.escape("a rope of 125000000 links cannot be allocated")),
]


@pytest.mark.parametrize("call, error, message", CASES)
def test_oversized_calls_are_refused_at_once(call, error, message):
    child = Child(OVERSIZED.format(call=call))
    name, grown_mb, text = child.line().split(" ", 2)
    assert name == error
    assert float(grown_mb) < NO_WORK_MB
    assert re.fullmatch(message, text), text
    assert child.line() == "alive"
    child.finish()


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
def test_oversized_calls_are_refused_under_an_address_space_limit():
    # Sizes that physical memory would hold but a limit 512 MB above the current use would not.
    script = PEAK_GROWTH + textwrap.dedent("""
        import tervalo._nativecore as m
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20), resource.RLIM_INFINITY))
        w = m.PyTervaloWorld(9.81)
        for call in (lambda: w.step_n(4 * 10**6, 1 / 240),
                     lambda: w.add_rope([0, 0, 0], [0, -1, 0], 1e4, 0.065, 0.1, 50.0, 5.0)):
            before = peak_mb()
            try:
                call()
                print("no refusal")
            except BaseException as e:
                print(type(e).__name__, peak_mb() - before)
        assert w.get_rope_positions() == []
        assert len(w.add_rope([0, 0, 0], [0, -1, 0], 1.0, 0.065, 0.1, 50.0, 5.0)) == 10
        assert len(w.step_n(1000, 1 / 240).frames) == 1000
        print("alive")
    """)
    child = Child(script)
    for error in ("MemoryError", "InternalFault"):
        name, grown_mb = child.line().split()
        assert name == error and float(grown_mb) < NO_WORK_MB
    assert child.line() == "alive"
    child.finish()


# Scenes under an address-space limit a little above what the child holds, each running one
# call there and then checking that the world is as it was.
#
# An empty world, and a level disc of a million triangles: nothing of a face was added.
LITTLE_LEFT = ADDRESS_SPACE + """
import math
import tervalo._nativecore as m
disc = [(0.0, 0.0, 0.0)] + [(2 * math.cos(a), 0.0, 2 * math.sin(a))
                            for a in (2 * math.pi * i / 999_999 for i in range(1_000_000))]
w = m.PyTervaloWorld(9.81)
print_refusal_within({headroom}, {call!r})
# Nothing of a face was added: a slack rope that would drape over the disc falls as in a world
# without it.
def fall(world):
    world.add_rope([1.0, 0.3, 0.0], [2.0, 0.3, 0.0], 1.5, 0.065, 0.1, 50.0, 5.0)
    return world.step_n(240, 1 / 240).frames[-1].rope_positions
assert fall(w) == fall(m.PyTervaloWorld(9.81))
print("alive", flush=True)
"""

# A climber on a short rope: no rope was added, nothing stepped.
PENDULUM_LITTLE_LEFT = ADDRESS_SPACE + """
import tervalo._nativecore as m
w = m.PyTervaloWorld(9.81)
w.add_climber(w.add_rope([0, 10, 0], [0, 9, 0], 1.0, 0.065, 0.25, 50.0, 5.0)[-1], 80.0)
before = w.get_rope_positions()
print_refusal_within({headroom}, {call!r})
assert w.get_rope_positions() == before
assert w.step_n(1, 1 / 240).frames[0].timestamp_ms == 1000 / 240
print("alive", flush=True)
"""


# A lead fall never stepped: it steps as a twin once the limit is lifted.
FIRST_STEP = ADDRESS_SPACE + """
import tervalo._nativecore as m
def scene():
    w = m.PyTervaloWorld(9.81)
    links = w.add_rope([0, 0, 0], [0, 10, 0], 10.0, 0.065, 0.1, 50.0, 5.0)
    for k in (20, 40, 60, 80, 90):
        w.clip_rope_to_gear(k, w.add_bolt([0.05, k / 10, 0], 25.0, ""))
    w.add_climber(links[-1], 80.0)
    return w
w = scene()
built = w.get_rope_positions()
print_refusal_within({headroom}, {call!r})
assert w.get_rope_positions() == built
assert w.step_n(3, 1 / 240).to_json() == scene().step_n(3, 1 / 240).to_json()
print("alive", flush=True)
"""

# Each scene's call, the headroom it has and the refusal it ends with. What the engine makes
# for a world (4.4 MB of pools) and for a face (a tree over a million triangles) does not fit;
# the list's conversion takes 24 MB and our copy of the face 24 MB, the tree not in what is
# left. The first step of a lead fall makes the engine's working memory for its 106 bodies, its
# joints and contacts, about 150 KB. A pendulum run's result is claimed before its rope.
WORLD = r"PyTervaloWorld: 1 world needs [0-9.]+ MB; about [0-9.]+ ([KM]B|bytes) is available"
FACE = r"PyTervaloWorld\.{}: 1000001 vertices need [0-9.]+ MB; about [0-9.]+ MB is available"
FIRST_STEP_REFUSED = (r"PyTervaloWorld\.{}: 106 bodies need [0-9]+ KB; "
                      r"about [0-9]+ (bytes|KB) is available")
LITTLE_MEMORY_CASES = {
    "world_1MB": (LITTLE_LEFT, "w = m.PyTervaloWorld(9.81)", 1 << 20, WORLD),
    "world_3MB": (LITTLE_LEFT, "w = m.PyTervaloWorld(9.81)", 3 << 20, WORLD),
    **{name: (LITTLE_LEFT, f"w.{name}(disc, 0.7)", 90 << 20, FACE.format(name))
       for name in ("add_rock_face", "add_ledge")},
    **{f"{function}_{kb}KB": (FIRST_STEP, call, kb << 10, FIRST_STEP_REFUSED.format(function))
       for call, function in (("w.step(1 / 240)", "step"), ("w.step_n(3, 1 / 240)", "step_n"))
       for kb in (0, 4)},
    "pendulum": (PENDULUM_LITTLE_LEFT, "w.simulate_pendulum_fall([1, 8, 0], [0, 10, 0], 0.5)",
                 4 << 10, r"PyTervaloWorld\.simulate_pendulum_fall: 1200 steps need [0-9]+ KB; "
                          r"about [0-9]+ (bytes|KB) is available"),
}


# Each call is refused with the usual text before the engine makes anything, no fault is
# reported, and the child's check shows the world as it was.
@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
@pytest.mark.parametrize("script, call, headroom, message", LITTLE_MEMORY_CASES.values(),
                         ids=LITTLE_MEMORY_CASES.keys())
def test_what_the_engine_makes_is_refused_when_little_memory_is_left(script, call, headroom,
                                                                    message):
    child = Child(script.format(call=call, headroom=headroom))
    text = child.line()
    assert re.fullmatch(message, text), text
    assert child.line() == "alive"
    child.finish()
    assert "internal fault" not in child.proc.stderr.read()


# Every block malloc gives under an address-space limit is taken, and a few KB given back: the
# process is at the edge, where the engine's allocator would end it on its first refusal. The
# world and a C world each hold a short rope and a bolt; one call is made at the edge, the limit
# lifted, and the child says how the call ended, then how many rope links and registry entries
# each world holds (the C world's: the number its next bolt gets).
AT_THE_EDGE = ADDRESS_SPACE + """
import ctypes
import tervalo._nativecore as m
lib = ctypes.CDLL(m.__file__)
D, I, P = ctypes.c_double, ctypes.c_int32, ctypes.c_void_p
for name, res, args in [("create", P, [D]), ("add_rope", I, [P, P, P, D, D, D, D, D]),
                        ("add_bolt", I, [P, P, I, D]), ("add_cam", I, [P, P, P, D, D]),
                        ("add_belayer", I, [P, P, I, I, D]), ("clip_rope", None, [P, I, I]),
                        ("add_ledge", I, [P, P, I, D]), ("step", None, [P, D]),
                        ("get_rope_positions", I, [P, P, I])]:
    f = getattr(lib, "tervalo_world_" + name)
    f.restype, f.argtypes = res, args
    globals()["c_" + name] = f
def points(*xs):
    return (D * len(xs))(*xs)
w = m.PyTervaloWorld(9.81)
links = w.add_rope([0, 10, 0], [0, 9, 0], 1.0, 0.065, 0.5, 50.0, 5.0)
w.add_bolt([1, 9, 0], 25.0, "")
cw = c_create(9.81)
top, bottom, here, up = points(0, 10, 0), points(0, 9, 0), points(1, 9, 0), points(0, 1, 0)
c_add_rope(cw, top, bottom, 1.0, 0.065, 0.5, 50.0, 5.0)
c_add_bolt(cw, here, 0, 25.0)
face = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 0.0, 1.0)] * 3000
c_face = points(*[x for p in face for x in p])
out = points(*[0.0] * 30)
call = compile({call!r}, "call", "exec")
libc = ctypes.CDLL(None)
libc.malloc.restype, libc.malloc.argtypes = P, [ctypes.c_size_t]
libc.free.argtypes = [P]
N = 1 << 22
blocks, sizes = (P * N)(), (ctypes.c_size_t * N)()
lifted = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)  # made before the edge
limit_address_space(64 << 20)
n, size = 0, 1 << 20
while size >= 16 and n < N:
    if p := libc.malloc(size):
        blocks[n], sizes[n], n = p, size, n + 1
    else:
        size //= 2
given = 0
while given < 16 << 10:
    n -= 1
    libc.free(blocks[n])
    given += sizes[n]
ended = "made"
try:
    exec(call)
except BaseException as e:
    ended = type(e).__name__
resource.setrlimit(resource.RLIMIT_AS, lifted)
print(ended, len(w.get_rope_positions()), w.add_bolt([2, 9, 0], 25.0, ""),
      c_get_rope_positions(cw, out, 30) // 3, c_add_bolt(cw, here, 0, 25.0), flush=True)
w.step(1 / 240)
c_step(cw, 1 / 240)
"""

# Each call at the edge and the Python exception it ends with ("made" for a C call, which
# returns its failure value). Whatever it is, neither world holds more after it: 2 rope links
# and 3 registry entries in the Python world, 2 links and 2 handle numbers in the C world.
EDGE_CASES = [
    ("w.add_bolt([0, 0, 0], 25.0, '')", "MemoryError"),
    ("w.add_cam([0, 0, 0], 12.0, 1.0, [0, 0, 1])", "MemoryError"),
    ("w.add_belayer([0, 0, 0], 70.0, 'atc', True)", "MemoryError"),
    ("w.add_climber(links[-1], 80.0)", "MemoryError"),
    ("w.clip_rope_to_gear(0, 2)", "MemoryError"),
    ("w.add_rope([0, 0, 0], [0, -10, 0], 10.0, 0.065, 0.1, 50.0, 5.0)", "InternalFault"),
    ("w.add_rock_face(face, 0.5)", "MemoryError"),
    ("assert c_add_bolt(cw, here, 0, 25.0) == -1", "made"),
    ("assert c_add_cam(cw, here, up, 12.0, 1.0) == -1", "made"),
    ("assert c_add_belayer(cw, here, 0, 1, 70.0) == -1", "made"),
    ("c_clip_rope(cw, 0, 1)", "made"),
    ("assert c_add_rope(cw, top, bottom, 10.0, 0.065, 0.1, 50.0, 5.0) == -1", "made"),
    ("assert c_add_ledge(cw, c_face, 9000, 0.5) == -1", "made"),
]


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
@pytest.mark.parametrize("call, ended", EDGE_CASES)
def test_what_the_engine_makes_is_refused_at_the_edge_of_memory_whatever_its_size(call, ended):
    child = Child(AT_THE_EDGE.format(call=call))
    word, *counts = child.line().split()
    assert (word, list(map(int, counts))) == (ended, [2, 3, 2, 2])
    child.finish()


# The same edge, reached by a limit lowered where the interpreter does not see it (the C
# library's own setrlimit): the world's claims rest on the limits as last read, so each call
# is made from what malloc still holds, or falls back on the spare block and is refused whole.
UNSEEN_LIMIT = """
def limit_address_space(headroom):
    import ctypes
    class Limit(ctypes.Structure):
        _fields_ = [("soft", ctypes.c_ulong), ("hard", ctypes.c_ulong)]
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * resource.getpagesize()
    limit = Limit(used + headroom, resource.RLIM_INFINITY)
    assert ctypes.CDLL(None).setrlimit(resource.RLIMIT_AS, ctypes.byref(limit)) == 0
"""


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
@pytest.mark.parametrize("call", [call.removeprefix("assert ").removesuffix(" == -1")
                                  for call, _ in EDGE_CASES])
def test_a_limit_lowered_unseen_leaves_every_call_made_or_refused_whole(call):
    child = Child(AT_THE_EDGE.replace(ADDRESS_SPACE, ADDRESS_SPACE + UNSEEN_LIMIT, 1)
                  .format(call=call))
    word, *counts = child.line().split()
    assert word in {"made", "MemoryError", "InternalFault"}
    if word != "made":
        assert list(map(int, counts)) == [2, 3, 2, 2]
    child.finish()


# SIGINT during long work: the child reports when KeyboardInterrupt reached it, then runs a
# check on the world it was working on.
INTERRUPTED = """
    import json, time, tervalo._nativecore as m
    DT = 1 / 240

    def scene():
        w = m.PyTervaloWorld(9.81)
        # A rope held out sideways: it swings and stays awake, so every step costs.
        links = w.add_rope([0, 10, 0], [10, 10, 0], 10.0, 0.065, 0.1, 50.0, 5.0)
        w.add_climber(links[-1], 80.0)
        return w

    w = scene()
    print("ready", flush=True)
    try:
        {call}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
"""

# The world has made k whole steps and no others: a fresh scene stepped k times records the
# same next frame, bit for bit.
STEPS_KEPT = """
    after = w.step_n(1, DT).frames[0]
    k = round(after.timestamp_ms / (DT * 1000)) - 1
    assert k > 0
    twin = scene()
    twin.step_n(k, DT)
    again = twin.step_n(1, DT)
    assert json.dumps(after.rope_positions) == json.dumps(again.frames[0].rope_positions)
    assert after.timestamp_ms == again.frames[0].timestamp_ms
    assert after.climber_velocity == again.frames[0].climber_velocity
"""

# Nothing of the unfinished rope is in the world or the registry, and the world still steps.
NOTHING_ADDED = """
    assert len(w.get_rope_positions()) == 100
    assert w.add_bolt([0, 0, 0], 1.0, "") == 101
    assert w.step_n(1, DT).frames[0].timestamp_ms == DT * 1000
"""

# Each call, what shows the world right after it, how long it runs before the signal and how
# soon it must answer (s). The overlapping rope's 12,000 links of 0.5 m lie 0.8 mm apart, over
# the scene's own rope: every link overlaps hundreds of others, and all those pairs go with it.
INTERRUPTIONS = [
    ("w.step_n(10**6, DT)", STEPS_KEPT, 0.5, 0.5),
    ("w.add_rope([0, 0, 0], [0, -10000, 0], 10000.0, 0.065, 0.1, 50.0, 5.0)", NOTHING_ADDED,
     0.5, 0.5),
    ("w.add_rope([0, 10, 0], [0, 0, 0], 6000.0, 0.065, 0.5, 50.0, 5.0)", NOTHING_ADDED, 1.0, 1.0),
    ("w.simulate_pendulum_fall([0, -4000, 0], [0, 0, 0], 1.0)", NOTHING_ADDED, 0.5, 0.5),
]


@pytest.mark.parametrize("call, check, into, within", INTERRUPTIONS,
                         ids=["step_n", "add_rope", "add_rope_overlapping", "pendulum"])
def test_ctrl_c_interrupts_long_work_and_the_world_answers_after(call, check, into, within):
    child = Child(textwrap.dedent(INTERRUPTED.format(call=call)) + textwrap.dedent(check) +
                  'print("alive", flush=True)\n')
    assert child.line() == "ready"
    time.sleep(into)
    sent = time.monotonic()
    child.proc.send_signal(signal.SIGINT)
    word, when = child.line().split()
    assert word == "interrupted"
    assert float(when) - sent < within
    assert child.line() == "alive"
    child.finish()


# Two billion distance tests: 10,000 level links of 1 cm and 200,000 contacts at the rope's
# middle, each damping the links within 0.3 m of it.
EDGES_INTERRUPTED = """
    import json, time, tervalo._nativecore as m
    def scene():
        w = m.PyTervaloWorld(9.81)
        w.add_rope([0, 10, 0], [100, 10, 0], 100.0, 0.065, 0.01, 50.0, 5.0)
        return w
    w = scene()
    contacts = [([50.0, 10.0, 0.0], 0.5)] * 200_000
    print("ready", flush=True)
    try:
        w.set_rope_edge_contacts(contacts)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    # No link's damping changed: the world moves as an untouched twin, bit for bit.
    twin = scene()
    assert w.step_n(10, 1 / 240).to_json() == twin.step_n(10, 1 / 240).to_json()
    print("alive", flush=True)
"""


def test_ctrl_c_stops_edge_contacts_and_changes_no_link():
    child = Child(textwrap.dedent(EDGES_INTERRUPTED))
    assert child.line() == "ready"
    time.sleep(1.0)
    sent = time.monotonic()
    child.proc.send_signal(signal.SIGINT)
    word, when = child.line().split()
    assert word == "interrupted"
    assert float(when) - sent < 1.0
    assert child.line() == "alive"
    child.finish()


def test_dropping_a_world_costs_no_more_than_building_it():
    # 6,000 links of 0.5 m over 10 m: each overlaps about 600 others. Taking the links out one
    # by one once made the engine walk all of those pairs for each link.
    child = Child("""
        import time, tervalo._nativecore as m
        w = m.PyTervaloWorld(9.81)
        t = time.monotonic()
        w.add_rope([0, 10, 0], [0, 0, 0], 3000.0, 0.065, 0.5, 50.0, 5.0)
        built = time.monotonic() - t
        t = time.monotonic()
        del w
        print(built, time.monotonic() - t)
    """)
    built, dropped = map(float, child.line().split())
    assert dropped < 2 * built
    child.finish()


# Links 0.5 m long packed 1 mm apart: 2,000 of them give the engine about a million pairs, and
# the first step a contact manifold for each, 1.5 GB in all. With about 1 GB to be had, every
# call that would step them is refused before its work, and the rope that would bring ten
# million pairs is refused before it is built.
PACKED = PEAK_GROWTH + """
import tervalo._nativecore as m
w = m.PyTervaloWorld(9.81)
w.add_rope([0, 10, 0], [0, 8, 0], 1000.0, 0.065, 0.5, 50.0, 5.0)
built = w.get_rope_positions()
before = peak_mb()
for call in (lambda: w.step(1 / 240), lambda: w.step_n(3, 1 / 240),
             lambda: w.simulate_pendulum_fall([1, 9, 0], [0, 10, 0], 0.5),
             lambda: w.add_rope([0, 10, 0], [0, 0, 0], 6000.0, 0.065, 0.5, 50.0, 5.0)):
    try:
        call()
        print("no refusal", flush=True)
    except BaseException as e:
        print(type(e).__name__, str(e), flush=True)
# Nothing stepped: the links are where they were built, the pendulum's rope after them.
assert w.get_rope_positions()[:2000] == built
print(peak_mb() - before, peak_mb(), flush=True)
"""

FAKE_MEMINFO = "MemTotal: 2097152 kB\\nMemFree: 1048576 kB\\nMemAvailable: 1048576 kB\\n"


def packed_child(limit):
    if limit == "meminfo":
        # 1 GiB said to be available, through a made-up /proc/meminfo seen by the child alone.
        return Child(f"""
            import os, subprocess, tempfile
            with tempfile.NamedTemporaryFile("w", suffix="meminfo", delete=False) as f:
                f.write("{FAKE_MEMINFO}")
            os.unshare(os.CLONE_NEWNS)
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
            subprocess.run(["mount", "--bind", f.name, "/proc/meminfo"], check=True)
            os.unlink(f.name)
            exec({PACKED!r})
        """)
    return Child(textwrap.dedent("""
        import resource
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
    """) + PACKED)


def can_mount_privately():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-m", "true"], stderr=subprocess.DEVNULL).returncode == 0


@pytest.mark.parametrize("limit", [
    pytest.param("meminfo", marks=pytest.mark.skipif(
        not can_mount_privately(), reason="no private mount namespace can be made here")),
    pytest.param("address_space", marks=pytest.mark.skipif(
        SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")),
])
def test_contacts_that_do_not_fit_are_refused_before_the_step(limit):
    child = packed_child(limit)
    refusal = (r"PyTervaloWorld\.{} [0-9]+ contact pairs need [0-9.]+ GB; "
               r"about [0-9.]+ [GM]B is available")
    for function in ("step:", "step_n:", "simulate_pendulum_fall:"):
        name, text = child.line().split(" ", 1)
        assert name == "MemoryError"
        assert re.fullmatch(refusal.format(function), text), text
    assert child.line() == "InternalFault a rope of 12000 links cannot be allocated"
    grown_mb, peak_mb = map(float, child.line().split())
    assert grown_mb < NO_WORK_MB
    # The sanitizer's own memory counts in the peak.
    assert SANITIZED or peak_mb < 1024
    child.finish()


@pytest.mark.skipif(SANITIZED, reason="the address sanitizer reserves more than any RLIMIT_AS")
def test_a_rope_holds_its_memory_claim_until_it_is_built():
    # A signal handler asks for nearly all the address space left while a rope builds. The
    # rope's memory is still promised to it, so one of the two is refused; neither may take
    # what the other is making, which ended the process when the engine found nothing left.
    child = Child("""
        import resource, signal
        resource.setrlimit(resource.RLIMIT_AS, (650_000 << 10, resource.RLIM_INFINITY))
        import tervalo._nativecore as m
        vm = lambda: int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        m.sweep_climber_height(80, 0, 5, 1, 10, 2_000_000, 20, 0.3)
        kept = []
        def handler(*_):
            steps = int((650_000 * 1024 - vm()) * 0.97) // 144
            kept.append(m.sweep_climber_height(80, 0, 5, 1, 10, steps, 20, 0.3))
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            m.PyTervaloWorld(9.81).add_rope([0, 10, 0], [0, 0, 0], 3000.0, 0.065, 0.5, 50.0, 5.0)
            print("built")
        except BaseException as e:
            print(type(e).__name__, str(e).split(":")[0])
    """)
    assert child.line() in ("built", "MemoryError sweep_climber_height",
                            "InternalFault a rope of 6000 links cannot be allocated")
    child.finish()


# A handler runs at every poll of add_rope, the list it returns included, and asks for a sweep
# that fits in what /proc/meminfo is said to hold only if the list's share of the rope's claim,
# 49 bytes a link, is counted as free. It sets its signal pending again from C each time, so the
# call's next poll runs it; once add_rope has returned, the world answers and it stops.
ROPE_LIST_CLAIM = r"""
import _thread, functools, json, signal
import tervalo._nativecore as m

LINKS = 5_000  # the list polls at its 4096th item
steps = ((512 << 20) - LINKS * 49 // 2 - 64) // 147
w = m.PyTervaloWorld(9.81)

class Trip:
    __neg__ = functools.partial(_thread.interrupt_main, signal.SIGUSR1)

trip = Trip()
probes = []
def probe(*_):
    try:
        w.get_rope_positions()
        return
    except RuntimeError:  # add_rope still holds the world
        pass
    try:
        m.sweep_climber_height(80, 0, 5, 1, 10, steps, 20, 0.3)
        probes.append("granted")
    except MemoryError:
        probes.append("refused")
    -trip

signal.signal(signal.SIGUSR1, probe)
-trip
links = w.add_rope([0, 10, 0], [0, -2490, 0], 2500.0, 0.065, 0.5, 50.0, 5.0)
print(json.dumps([len(links), probes]))
"""


@pytest.mark.skipif(not CAN_FAKE_MEMINFO, reason="needs the superuser and unshare")
def test_a_rope_holds_the_claim_on_its_list_until_the_list_is_made(tmp_path):
    links, probes = Child(ROPE_LIST_CLAIM, prefix=meminfo_prefix(tmp_path, 512 << 20)).result()
    assert links == 5000
    assert probes and set(probes) == {"refused"}


# A handler raises at the poll of the list add_rope returns, and only there: that poll is the
# one that finds the list's first 4096 ints made (counted by tracemalloc; the engine's memory
# is not traced). Any earlier poll sets the signal pending again from C, so the next one runs
# it too. The interrupted rope would lie over the first one, so a link of it left in the engine
# would move that rope.
ROPE_LIST_INTERRUPTED = r"""
import _thread, functools, json, signal, tracemalloc
import tervalo._nativecore as m

LINKS = 5_000  # the list polls at its 4096th item
DT = 1 / 240

def scene():
    w = m.PyTervaloWorld(9.81)
    w.add_rope([0, 10, 0], [1, 10, 0], 1.0, 0.065, 0.1, 50.0, 5.0)
    return w

class Trip:
    __neg__ = functools.partial(_thread.interrupt_main, signal.SIGUSR1)

trip = Trip()
w = scene()
before = w.get_rope_positions()
tracemalloc.start()
baseline = tracemalloc.get_traced_memory()[0]
raised_at = []
def handler(*_):
    grown = tracemalloc.get_traced_memory()[0] - baseline
    if grown > LINKS * 8:
        raised_at.append(grown)
        raise KeyboardInterrupt
    -trip

signal.signal(signal.SIGUSR1, handler)
-trip
try:
    w.add_rope([0.5, 10, 0], [0.5, 10 - (LINKS - 1) * 0.5, 0], LINKS * 0.5, 0.065, 0.5, 50.0, 5.0)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
signal.signal(signal.SIGUSR1, signal.SIG_DFL)
tracemalloc.stop()
twin = scene()
twin.add_bolt([0, 0, 0], 1.0, "")
print(json.dumps({
    "outcome": outcome,
    "raised": len(raised_at),
    "rope_kept": w.get_rope_positions() == before,
    "bolt": w.add_bolt([0, 0, 0], 1.0, ""),
    "steps_as_twin": w.step_n(10, DT).to_json() == twin.step_n(10, DT).to_json(),
}))
"""


def test_a_rope_interrupted_while_its_list_is_made_adds_nothing():
    seen = Child(ROPE_LIST_INTERRUPTED).result()
    assert seen == {"outcome": "interrupted", "raised": 1, "rope_kept": True, "bolt": 10,
                    "steps_as_twin": True}

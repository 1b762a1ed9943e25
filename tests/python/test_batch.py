import collections
import json
import math
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tervalo._nativecore as m
from watched_child import SANITIZED, THREAD_LIMIT, child_env

NAN = float("nan")
INF = float("inf")


def hexes(values):
    """Bit-exact comparison form: NaN equals NaN, -0.0 differs from 0.0."""
    return [float(v).hex() for v in values]


def max_other(a, b):
    return b if math.isnan(a) else max(a, b)


def min_other(a, b):
    return b if math.isnan(a) else min(a, b)


def div(a, b):
    """IEEE division: a rounded sweep point can reach 0 (x / 0 is inf or NaN, not an error)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def point(i, steps, lo, hi):
    t = i / (steps - 1) if steps >= 2 else 0.5
    return (hi - lo) * t + lo


def force(mass, ff, k, bf):
    return m.compute_impact_force_uiaa(mass, ff, k, bf)


# Item-by-item serial evaluations, written from the models' rules.
def serial_rope_out(mass, fall, lo, hi, steps, k, bf):
    return [force(mass, div(fall, point(i, steps, lo, hi)), k, bf) for i in range(steps)]


def serial_climber(mass, belay, pro, lo, hi, steps, k, bf):
    rope_out = max_other(pro - belay, 0.5)
    rows = []
    for i in range(steps):
        h = point(i, steps, lo, hi)
        d = h - pro
        fall = max_other(d + d, 0.01)
        rows += [h, fall, force(mass, min_other(div(fall, rope_out), 2.0), k, bf)]
    return rows


def serial_curves(params):
    return [m.compute_force_curve(*p) for p in params]


def test_registration_order_and_signatures():
    names = ["batch_sweep_fall_factors", "batch_sweep_rope_out", "parallel_force_curves",
             "sweep_climber_height"]
    start = m.__all__.index(names[0])
    assert m.__all__[start:start + 4] == names
    assert m.batch_sweep_rope_out.__text_signature__ == (
        "(mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m, steps, stiffness_kn, "
        "belay_friction)")
    assert m.parallel_force_curves.__doc__.startswith(
        "Compute multiple RK4 force-time curves in parallel.")


finite = st.floats(-1e6, 1e6)
anything = st.floats(allow_nan=True, allow_infinity=True)


@settings(max_examples=60, deadline=None)
@given(mass=anything, k=anything, bf=anything, ff=st.lists(anything, max_size=3000))
def test_fall_factors_equal_serial(mass, k, bf, ff):
    assert hexes(m.batch_sweep_fall_factors(mass, ff, k, bf)) == hexes(
        force(mass, x, k, bf) for x in ff)


@settings(max_examples=60, deadline=None)
@given(mass=finite, fall=anything, lo=anything, hi=anything, steps=st.integers(1, 3000),
       k=finite, bf=finite)
def test_rope_out_equals_serial_or_refuses(mass, fall, lo, hi, steps, k, bf):
    if lo <= 0 or hi <= 0:
        with pytest.raises(ValueError, match=r"^rope_out values must be > 0$"):
            m.batch_sweep_rope_out(mass, fall, lo, hi, steps, k, bf)
    else:
        got = m.batch_sweep_rope_out(mass, fall, lo, hi, steps, k, bf)
        assert hexes(got) == hexes(serial_rope_out(mass, fall, lo, hi, steps, k, bf))


@settings(max_examples=60, deadline=None)
@given(mass=finite, belay=anything, pro=anything, lo=anything, hi=anything,
       steps=st.integers(1, 3000), k=finite, bf=finite)
def test_climber_height_equals_serial(mass, belay, pro, lo, hi, steps, k, bf):
    got = m.sweep_climber_height(mass, belay, pro, lo, hi, steps, k, bf)
    assert hexes(got) == hexes(serial_climber(mass, belay, pro, lo, hi, steps, k, bf))


curve_params = st.tuples(st.floats(-10, 150), st.floats(-1, 20), st.floats(-1, 60),
                         st.floats(-5, 40), st.floats(-0.5, 1.5), st.floats(1.0, 20.0))


@settings(max_examples=30, deadline=None)
@given(params=st.lists(curve_params, max_size=24))
def test_force_curves_equal_serial(params):
    got = m.parallel_force_curves(params)
    assert [hexes(c) for c in got] == [hexes(c) for c in serial_curves(params)]


@pytest.mark.parametrize("lo, hi, steps, rope_outs", [
    (5.0, 15.0, 1, [10.0]),                       # one step: the midpoint
    (0.2, 0.9, 2, [0.2, 0.8999999999999999]),     # (hi - lo) + lo, one bit short of hi
    (20.0, 10.0, 3, [20.0, 15.0, 10.0]),          # descending
    (1.0, 3.0, 3, [1.0, 2.0, 3.0]),
])
def test_rope_out_points(lo, hi, steps, rope_outs):
    fall = 4.0
    assert m.batch_sweep_rope_out(80, fall, lo, hi, steps, 20, 0.3) == [
        force(80, fall / r, 20, 0.3) for r in rope_outs]


def test_rope_out_special_values():
    # Shorter than half the fall counts as fall factor 2.
    assert m.batch_sweep_rope_out(80, 10, 1, 5, 2, 20, 0) == [force(80, 2, 20, 0)] * 2
    for lo, hi in [(NAN, 5.0), (5.0, NAN)]:
        assert all(math.isnan(f) for f in m.batch_sweep_rope_out(80, 4, lo, hi, 3, 20, 0.3))


def test_climber_height_floors_and_layout():
    rows = m.sweep_climber_height(80, 0, 10, 11, 14, 4, 20, 0.3)
    assert len(rows) == 12
    assert rows[0::3] == [11, 12, 13, 14] and rows[1::3] == [2, 4, 6, 8]
    # At or below the last piece: a 0.01 m fall; a belay above it: 0.5 m of rope.
    assert m.sweep_climber_height(80, 0, 10, 9, 10, 2, 20, 0)[1::3] == [0.01, 0.01]
    row = m.sweep_climber_height(80, 12, 10, 10.25, 10.25, 1, 20, 0)
    assert row == [10.25, 0.5, force(80, 0.5 / 0.5, 20, 0)]


def test_fall_factors_clamped_and_empty_inputs():
    f = m.batch_sweep_fall_factors(80, [-1.0, 0.0, 2.0, 5.0], 20, 0.3)
    assert f[0] == f[1] and f[2] == f[3]
    assert m.batch_sweep_fall_factors(80, [], 20, 0.3) == []
    assert m.parallel_force_curves([]) == []


def test_other_sequences_follow_the_general_rule():
    ff = [0.1, 0.7, 1.9]
    want = m.batch_sweep_fall_factors(80, ff, 20, 0.3)
    for seq in (tuple(ff), np.array(ff), collections.deque(ff), [np.float64(x) for x in ff]):
        assert m.batch_sweep_fall_factors(80, seq, 20, 0.3) == want
    Curve = collections.namedtuple("Curve", "mass fall rope_out k zeta step")
    p = (80, 4, 10, 20, 0.1, 5.0)
    assert m.parallel_force_curves((Curve(*p),)) == m.parallel_force_curves([p])


def test_curves_in_input_order_whatever_their_lengths():
    params = [(80, 0, 10, 20, 0.1, 0.1), (80, 4, 10, 20, 0.1, 5.0), (80, 4, 10, 20, 0.1, 0.1),
              (80, 4, 10, 20, 0.0, 1.0)]
    assert [len(c) for c in m.parallel_force_curves(params)] == [30000, 150, 7413, 717]


@pytest.mark.parametrize("call, exc, message", [
    (lambda: m.batch_sweep_rope_out(80, 4, 0, 5, 0, 20, 0.3), ValueError,
     r"^steps must be > 0$"),  # steps is checked before the bounds
    (lambda: m.batch_sweep_rope_out(80, 4, 0, 5, 3, 20, 0.3), ValueError,
     r"^rope_out values must be > 0$"),
    (lambda: m.batch_sweep_rope_out(80, 4, 5, -1, 3, 20, 0.3), ValueError,
     r"^rope_out values must be > 0$"),
    (lambda: m.sweep_climber_height(80, 0, 10, 11, 14, 0, 20, 0.3), ValueError,
     r"^steps must be > 0$"),
    # Conversion comes before any check.
    (lambda: m.batch_sweep_rope_out(80, 4, 0, 5, 0, "x", 0.3), TypeError,
     r"^argument 'stiffness_kn': "),
    (lambda: m.batch_sweep_rope_out(80, 4, 5, 10, -1, 20, 0.3), OverflowError, None),
    (lambda: m.sweep_climber_height(80, 0, 10, 11, 14, 2**64, 20, 0.3), OverflowError, None),
    (lambda: m.batch_sweep_rope_out(80, 4, 5, 10, 3.0, 20, 0.3), TypeError,
     r"^argument 'steps': "),
    (lambda: m.batch_sweep_fall_factors(80, "0.5", 20, 0.3), TypeError,
     r"^argument 'ff_values': "),
    (lambda: m.batch_sweep_fall_factors(80, {0.5}, 20, 0.3), TypeError,
     r"^argument 'ff_values': 'set' object is not an instance of 'Sequence'$"),
    (lambda: m.batch_sweep_fall_factors(80, [0.5, None], 20, 0.3), TypeError,
     r"^argument 'ff_values': "),
    (lambda: m.parallel_force_curves([[80, 4, 10, 20, 0.1, 1.0]]), TypeError,
     r"^argument 'params': 'list' object is not an instance of 'tuple'$"),
    (lambda: m.parallel_force_curves([(80, 4, 10, 20, 0.1, 1.0), (80, 4, 10, 20, 0.1)]),
     ValueError, r"^expected tuple of length 6, but got tuple of length 5$"),
    (lambda: m.parallel_force_curves([(80, 4, 10, 20, 0.1, "1")]), TypeError,
     r"^argument 'params': "),
])
def test_bad_input(call, exc, message):
    with pytest.raises(exc, match=message):
        call()


# AddressSanitizer's allocator ends the process on a request it cannot meet.
asks_the_allocator = pytest.mark.skipif(SANITIZED,
                                        reason="AddressSanitizer aborts on a failed allocation")


@pytest.mark.parametrize("call", [
    lambda: m.batch_sweep_rope_out(80, 4, 5, 10, 2**62, 20, 0.3),      # beyond any vector
    lambda: m.sweep_climber_height(80, 0, 10, 11, 14, 2**63, 20, 0.3),  # 3 x steps overflows
    pytest.param(lambda: m.batch_sweep_rope_out(80, 4, 5, 10, 2**50, 20, 0.3),  # 8 PB
                 marks=asks_the_allocator),
    pytest.param(lambda: m.sweep_climber_height(80, 0, 10, 11, 14, 2**45, 20, 0.3),
                 marks=asks_the_allocator),
])
def test_unallocatable_result_is_memory_error(call):
    with pytest.raises(MemoryError, match=r"^(batch_sweep_rope_out|sweep_climber_height): "
                                          r"[0-9]+ steps need "):
        call()
    assert m.batch_sweep_rope_out(80, 4, 5, 10, 3, 20, 0.3)  # still usable


# The same sweeps in a fresh process under a given pool size, as bit-exact hex strings; `setup`
# runs before the first sweep.
SWEEPS_SCRIPT = r"""
import json, os, random, resource
import tervalo._nativecore as m
exec(os.environ.get("SWEEPS_SETUP", ""))
r = random.Random(7)
ff = [r.uniform(-0.5, 2.5) for _ in range(20000)]
params = [(r.uniform(40, 120), r.uniform(0, 8), r.uniform(2, 30), r.uniform(5, 40),
           r.uniform(0, 0.3), r.choice([0.5, 1.0, 2.0])) for _ in range(64)]
out = {
    "ff": m.batch_sweep_fall_factors(80, ff, 22, 0.3),
    "rope": m.batch_sweep_rope_out(75, 6, 0.7, 35, 20001, 21, 0.25),
    "height": m.sweep_climber_height(80, 0.5, 12, 4, 30, 9999, 20, 0.3),
    "curves": [x for c in m.parallel_force_curves(params) for x in c],
}
print(json.dumps({k: [x.hex() for x in v] for k, v in out.items()}))
"""


def run_sweeps(threads, setup=""):
    done = subprocess.run([sys.executable, "-c", SWEEPS_SCRIPT],
                          env=child_env(threads, SWEEPS_SETUP=setup), capture_output=True,
                          text=True, check=True, timeout=120)
    return json.loads(done.stdout)


def test_one_thread_and_several_threads_agree():
    one = run_sweeps("1")
    assert len(one["rope"]) == 20001 and len(one["height"]) == 3 * 9999
    # Several threads, more threads than processors, the processor default, values that are
    # not a positive integer (which fall back to the default), and sizes far above the maximum
    # (clamped to it).
    for threads in ("4", str(3 * (os.cpu_count() or 1)), None, "0", "-2", "lots", "9000000",
                    "100000", "99999999999999999999999"):
        assert run_sweeps(threads) == one, threads


@pytest.mark.parametrize("extra", [0, 2])
def test_a_thread_limit_never_ends_the_process(extra):
    # The pool asks for 15 workers; none, or two, can start.
    limited = run_sweeps("16", THREAD_LIMIT.replace("EXTRA", str(extra)))
    assert limited == run_sweeps("1")


def test_interpreter_lock_is_held_while_the_items_run():
    # A Python thread keeps noting the time. Were the lock released for the items, it would
    # note all through the sweep; held, it notes only around the call (the lock may pass to it
    # just before the call and just after it), so the call shows as one long silence.
    params = [(80, 0, 10, 20, 0.1, 0.005)] * 2  # 600,000 samples each, one per worker
    notes, stop = [], threading.Event()

    def note():
        while not stop.is_set():
            notes.append(time.perf_counter())

    t = threading.Thread(target=note)
    t.start()
    time.sleep(0.02)
    start = time.perf_counter()
    m.parallel_force_curves(params)
    end = time.perf_counter()
    stop.set()
    t.join()
    points = sorted([start, end] + [x for x in notes if start < x < end])
    assert max(b - a for a, b in zip(points, points[1:])) > 0.5 * (end - start)

"""The world class as a Python caller sees it: registry, errors, access, readings."""
import inspect
import math
import re

import pytest

import tervalo._nativecore as m

W = m.PyTervaloWorld
MAX_U64 = 2**64 - 1
SQUARE = [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]]


def rope(w, start=(0, 10, 0), end=(0, 8, 0), length=2.0, link=0.4):
    return w.add_rope(list(start), list(end), length, 0.065, link, 50.0, 5.0)


def is_negative_zero(x):
    return x == 0.0 and math.copysign(1.0, x) < 0


def is_positive_zero(x):
    return x == 0.0 and math.copysign(1.0, x) > 0


def test_class_signatures_and_method_order():
    assert str(inspect.signature(W)) == "(gravity)"
    methods = [n for n in vars(W) if not n.startswith("_")]
    assert methods == [
        "add_rope", "add_bolt", "add_cam", "add_climber", "add_rock_face", "add_ledge",
        "add_belayer", "clip_rope_to_gear", "set_rope_edge_contacts", "step", "step_n",
        "get_rope_positions", "get_force_at_gear", "get_force_at_anchor",
        "get_climber_velocity", "get_climber_position", "check_failures",
        "simulate_pendulum_fall",
    ]
    assert str(inspect.signature(W.step_n)) == "(self, /, n, dt)"
    assert W.step_n.__doc__ is None
    assert str(inspect.signature(W.add_cam)) == (
        "(self, /, position, mbs_kn, placement_quality, pull_out_direction)")
    w = W(9.81)
    assert repr(w).startswith("<tervalo._nativecore.PyTervaloWorld object at ")
    with pytest.raises(AttributeError):
        w.extra = 1


def test_a_new_world_reads_empty():
    w = W(9.81)
    assert w.get_rope_positions() == []
    assert w.get_climber_position() == [0.0, 0.0, 0.0]
    assert w.get_climber_velocity() == [0.0, 0.0, 0.0]
    assert w.get_force_at_anchor() == 0.0
    assert w.check_failures() == []
    with pytest.raises(ValueError) as info:
        w.get_force_at_gear(0)
    assert str(info.value) == "invalid gear handle 0"


def test_constructor_binds_and_converts_gravity():
    assert isinstance(W(gravity=0), W)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'gravity'"):
        W()
    with pytest.raises(TypeError, match=r"^argument 'gravity': "):
        W("down")
    with pytest.raises(TypeError, match=r"takes 1 positional arguments but 2 were given"):
        W(9.81, 1.0)


def test_registry_numbering():
    w = W(9.81)
    assert w.add_belayer([0, 0, 0], 70.0, "grigri", True) == 0
    assert rope(w) == [1, 2, 3, 4, 5]
    assert w.add_rock_face(SQUARE, 0.7) == MAX_U64
    assert w.add_ledge(SQUARE, 0.7) == MAX_U64
    assert w.add_bolt([1, 9, 0], 25.0, "glue-in") == 6
    assert w.add_cam([1, 8, 0], 12.0, 0.5, [0, 0, 1]) == 7
    assert w.add_climber(5, 80.0) == 8
    assert rope(w, (3, 10, 0), (3, 9, 0), 1.0, 0.5) == [9, 10]
    # A pendulum's rope is the world's only: the registry does not grow.
    w.simulate_pendulum_fall([5, 8, 0], [5, 9, 0], 0.0)
    assert w.add_bolt([0, 0, 0], 1.0, "") == 11
    assert len(w.get_rope_positions()) == 5 + 2 + 13


def test_clip_counts_rope_links_not_registry_positions():
    def clipped_force(rope_link_index):
        w = W(9.81)
        w.add_belayer([0, 0, 0], 70.0, "tube", False)
        links = rope(w)  # registry 1..5, rope links 0..4
        bolt = w.add_bolt([0, 9.5, 0], 25.0, "")
        assert w.clip_rope_to_gear(rope_link_index, bolt) is None
        w.step_n(5, 1 / 240)
        return w.get_force_at_gear(bolt), links

    force, links = clipped_force(0)
    assert is_positive_zero(force)  # the rope's fixed first link, not the belayer
    force, _ = clipped_force(1)
    assert force > 0.0  # its second, moving link
    force, _ = clipped_force(5)
    assert is_negative_zero(force)  # registry position 5 is no rope-link index: ignored
    force, _ = clipped_force(1_000_000)
    assert is_negative_zero(force)


def test_force_readings_by_kind_of_body():
    w = W(9.81)
    links = rope(w)
    bolt = w.add_bolt([3, 3, 3], 25.0, "")
    climber = w.add_climber(links[-1], 80.0)
    belayer = w.add_belayer([0, 0, 0], 70.0, "", False)
    w.step(1 / 240)
    assert is_negative_zero(w.get_force_at_gear(bolt))
    for handle in (links[0], links[2], climber, belayer):
        assert is_positive_zero(w.get_force_at_gear(handle))
    assert w.get_force_at_anchor() > 0.0
    assert w.get_climber_position() != [0.0, 0.0, 0.0]


def test_climber_on_a_bolt_hangs_from_the_bolt():
    w = W(9.81)
    bolt = w.add_bolt([1, 5, 2], 25.0, "")
    w.add_climber(bolt, 80.0)
    assert w.get_climber_position() == [1.0, 4.5, 2.0]
    w.step_n(240, 1 / 240)
    x, y, z = w.get_climber_position()
    assert abs(x - 1) < 1e-3 and abs(z - 2) < 1e-3 and 4.0 < y < 4.7  # held, not fallen


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda w, n: w.add_climber(n, 80.0), ValueError, "invalid rope_handle {n}"),
        (lambda w, n: w.add_climber(-1, 80.0), OverflowError, None),
        (lambda w, n: w.add_climber(999, "heavy"), TypeError, "argument 'mass_kg': "),
        (lambda w, n: w.add_climber(1.0, 80.0), TypeError, "argument 'rope_handle': "),
        (lambda w, n: w.clip_rope_to_gear(0, MAX_U64), ValueError,
         "invalid gear_handle 18446744073709551615"),
        (lambda w, n: w.clip_rope_to_gear(0, n), ValueError, "invalid gear_handle {n}"),
        (lambda w, n: w.clip_rope_to_gear(2**64, 0), OverflowError, None),
        (lambda w, n: w.get_force_at_gear(n), ValueError, "invalid gear handle {n}"),
        (lambda w, n: w.add_bolt([0, 0, 0], 25.0, 7), TypeError, "argument 'bolt_type': "),
        (lambda w, n: w.add_bolt([0, 0], 25.0, ""), ValueError,
         "expected a sequence of length 3 (got 2)"),
        (lambda w, n: w.add_belayer([0, 0, 0], 70.0, "tube", 1), TypeError,
         "argument 'dynamic': 'int' object is not an instance of 'bool'"),
        (lambda w, n: w.add_rock_face("abc", 0.5), TypeError, "argument 'vertices': "),
        (lambda w, n: w.set_rope_edge_contacts([([0, 0, 0], 1.0), [[0, 0, 0], 1.0]]),
         TypeError, "argument 'contacts': 'list' object is not an instance of 'tuple'"),
        (lambda w, n: w.set_rope_edge_contacts([([0, 0, 0],)]), ValueError,
         "expected tuple of length 2, but got tuple of length 1"),
        (lambda w, n: w.step_n(-1, 0.1), OverflowError, None),
        (lambda w, n: w.step_n(1, None), TypeError, "argument 'dt': "),
        (lambda w, n: w.step_n(1), TypeError,
         "PyTervaloWorld.step_n() missing 1 required positional argument: 'dt'"),
        (lambda w, n: w.step(dt=0.1, n=1), TypeError,
         "PyTervaloWorld.step() got an unexpected keyword argument 'n'"),
        (lambda w, n: w.simulate_pendulum_fall([0, 0, 0], [0, 0], 1.0), ValueError,
         "expected a sequence of length 3 (got 2)"),
        (lambda w, n: w.get_rope_positions(1), TypeError,
         "PyTervaloWorld.get_rope_positions() takes 0 positional arguments but 1 was given"),
    ],
)
def test_bad_calls_change_nothing(call, exc, message):
    w = W(9.81)
    rope(w, (0, 10, 0), (1, 10, 0), 1.0, 0.25)
    w.add_bolt([0.5, 10, 0], 25.0, "")
    n = 5  # the registry's length
    before = w.get_rope_positions()
    with pytest.raises(exc) as info:
        call(w, n)
    if message is not None:
        assert str(info.value).startswith(message.format(n=n))
    # Nothing was added or stepped, and the object is free again.
    assert w.get_rope_positions() == before
    assert w.add_bolt([0, 0, 0], 1.0, "") == n
    assert w.step_n(1, 0.5).frames[0].timestamp_ms == 500.0


def test_faults_inside_the_world_leave_the_object_usable_and_name_the_operation(capfd):
    w = W(9.81)
    for operation, call in (
            ("add_rock_face", lambda: w.add_rock_face([[0, 0, 0], [1, 0, 0]], 0.5)),
            ("add_ledge", lambda: w.add_ledge([], 0.5)),
            ("add_rope", lambda: w.add_rope([0, 0, 0], [0, 1, 0], 1.0, 0.065, 0.0, 50.0, 5.0)),
            ("pendulum_fall",
             lambda: w.simulate_pendulum_fall([math.inf, 0, 0], [0, 0, 0], 1.0))):
        with pytest.raises(BaseException) as info:
            call()
        assert not isinstance(info.value, Exception)
        report = capfd.readouterr().err
        assert re.fullmatch(r"tervalo\._nativecore: internal fault in thread \d+ at \S*python/"
                            rf"world\.cpp:\d+ \(.*::{operation}\(.*\): (.+)\n", report), report
        assert report.endswith(f": {info.value}\n")
    assert w.get_rope_positions() == []
    assert w.add_bolt([0, 0, 0], 1.0, "") == 0
    w.step(0.1)


def test_count_whose_frames_cannot_be_held_raises_memory_error_before_any_step():
    w = W(9.81)
    rope(w)
    for n in (MAX_U64, 2**62):
        with pytest.raises(MemoryError):
            w.step_n(n, 0.1)
    assert w.step_n(1, 0.5).frames[0].timestamp_ms == 500.0


def test_check_failures_gives_copies_of_the_last_step():
    w = W(9.81)
    w.add_cam([0, 5, 0], 10.0, -1.0, [0, 0, 1])  # a negative threshold fails at once
    w.add_bolt([0, 5, 0], 25.0, "")
    w.step(0.01)
    first, second = w.check_failures(), w.check_failures()
    assert len(first) == 1 and first is not second and first[0] is not second[0]
    e = first[0]
    assert (e.gear_index, e.timestamp_ms, e.mbs_kn) == (0, 10.0, -10.0)
    assert is_negative_zero(e.force_kn)
    assert type(e.gear_index) is int
    assert repr(e) == "FailureEvent(gear=0, t=10.0ms, force=-0.00kN, mbs=-10.00kN)"
    assert [repr(x) for x in second] == [repr(e)]
    with pytest.raises(AttributeError):
        e.force_kn = 1.0
    w.step(0.01)
    assert w.check_failures() == []
    assert repr(e) == "FailureEvent(gear=0, t=10.0ms, force=-0.00kN, mbs=-10.00kN)"


def test_edge_contacts_damp_links_and_a_refused_list_applies_nothing():
    def swing(contacts=None, bad=None):
        w = W(9.81)
        rope(w, (0, 10, 0), (2, 10, 0), 2.0, 0.4)
        if contacts is not None:
            w.set_rope_edge_contacts(contacts)
        if bad is not None:
            with pytest.raises(TypeError):
                w.set_rope_edge_contacts(bad)
        return w.step_n(60, 1 / 240).to_json()

    plain = swing()
    assert swing([]) == plain
    assert swing(bad=[((2, 10, 0), 5.0), [(2, 10, 0), 5.0]]) == plain
    assert swing([((50, 50, 50), 5.0)]) == plain  # out of reach
    assert swing([((2, 10, 0), 5.0)]) != plain


class Reenter:
    """A number whose conversion calls back into the world."""

    def __init__(self, value, action):
        self.value, self.action, self.seen = value, action, []

    def _run(self):
        try:
            self.seen.append(self.action())
        except RuntimeError as e:
            self.seen.append(str(e))

    def __float__(self):
        self._run()
        return float(self.value)

    def __index__(self):
        self._run()
        return int(self.value)


def test_access_is_taken_before_conversion():
    w = W(9.81)
    reads = Reenter(2.0, w.get_rope_positions)
    steps = Reenter(2.0, lambda: w.step(0.1))
    rope(w, length=reads)
    w.add_rope([0, 10, 0], [0, 8, 0], steps, 0.065, 0.4, 50.0, 5.0)
    assert reads.seen == ["Already mutably borrowed"]
    assert steps.seen == ["Already borrowed"]

    bolt = w.add_bolt([0, 9, 0], 25.0, "")
    nested_read = Reenter(bolt, w.get_rope_positions)
    nested_step = Reenter(bolt, lambda: w.step(0.1))
    w.get_force_at_gear(nested_read)
    w.get_force_at_gear(nested_step)
    assert len(nested_read.seen[0]) == 10  # reads nest inside a read
    assert nested_step.seen == ["Already borrowed"]

    # The refusals changed nothing, and the object is free again.
    assert len(w.get_rope_positions()) == 10
    w.step(0.1)
    assert w.step_n(1, 0.1).frames[0].timestamp_ms == pytest.approx(200.0)


def test_a_conversion_that_fails_after_reentry_still_frees_the_object():
    w = W(9.81)

    class Boom:
        def __index__(self):
            raise KeyError("boom")

    for call in (lambda: w.step_n(Boom(), 0.1), lambda: w.get_force_at_gear(Boom())):
        with pytest.raises(KeyError):
            call()
        w.step(0.1)


def test_records_outlive_their_world():
    w = W(9.81)
    links = rope(w)
    w.add_climber(links[-1], 80.0)
    run = w.step_n(3, 0.1)
    pend = w.simulate_pendulum_fall([1, 8, 0], [0, 10, 0], 1.0)
    del w
    assert len(run.frames) == 3 and len(run.frames[2].rope_positions) == 5
    assert len(pend.swing_arc_positions) == 1200


def read_calls():
    """Read system calls this process has made so far (the kernel's own count)."""
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("syscr:")).split()[1])


def reads_during(work):
    """Read system calls `work` makes, beyond those of taking the count itself."""
    idle = -read_calls() + read_calls()
    before = read_calls()
    work()
    return read_calls() - before - idle


# Far from every limit a world call reads no system file in most calls, and a steady step none:
# the memory check costs nothing there. (A reading of the system takes several files, each at
# least one read.)
def test_far_from_every_limit_world_calls_read_nearly_nothing():
    w = W(9.81)
    links = rope(w, start=(0, 10, 0), end=(0, 5, 0), length=5.0, link=0.1)
    bolts = [w.add_bolt([0.05, 10 - 0.1 * k, 0], 1e6, "") for k in range(1, len(links))]
    w.add_climber(links[-1], 80.0)

    def add_and_clip():
        for k in range(2000):
            w.clip_rope_to_gear(1 + k % (len(links) - 1), bolts[k % len(bolts)])
            w.add_bolt([1.0 + 0.3 * (k % 50), 0.3 * (k // 50), 1.0], 25.0, "")

    assert reads_during(add_and_clip) < 200
    w.step_n(600, 1 / 240)  # settled on its clips
    assert reads_during(lambda: w.step_n(200, 1 / 240)) == 0

"""The RK4 force curve, the energy budget and the haul systems through the module."""
import math
import operator
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervalo._nativecore as m
from reference_curve import python_curve as reference_curve
from watched_child import SANITIZED

NAN = float("nan")
H = m.HaulSystem


# ---- compute_force_curve -------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, samples, peak",
    [
        ((80, 4, 10, 20, 0.1, 0.1), 7413, 3.842),
        ((80, 4, 10, 20, 0.0, 1.0), 717, 4.414),
        ((80, 4, 10, 20, 0.1, 5.0), 150, None),
        ((80, 0, 10, 20, 0.1, 0.1), 30000, None),  # tight from the start: never goes slack
    ],
)
def test_force_curve_lengths_and_peaks(args, samples, peak):
    curve = m.compute_force_curve(*args)
    assert type(curve) is list and all(type(f) is float for f in curve)
    assert len(curve) == samples
    assert curve[0] == 0.0
    assert min(curve) >= 0.0
    if peak is not None:
        assert max(curve) == pytest.approx(peak, abs=5e-4)


def test_force_curve_catch_and_energy_balance():
    damped = m.compute_force_curve(80, 4, 10, 20, 0.1, 0.1)
    assert damped[1] == pytest.approx(0.711, abs=5e-4)  # the damper's force at the catch
    assert damped[-1] == 0.0
    undamped = m.compute_force_curve(80, 4, 10, 20, 0.0, 1.0)
    assert max(undamped) == pytest.approx(m.compute_impact_force_uiaa(80, 0.4, 20, 0.0), abs=5e-3)


@pytest.mark.parametrize(
    "args",
    [(80, 4, 10, 20, 0.1, 0.1), (80, 4, 10, 20, 0.0, 1.0), (0.5, 2, 0.0, 20, 0.3, 2.0),
     (80, 1, 10, 20, 0.9, 0.5)],
)
def test_force_curve_matches_the_written_out_integration_bit_for_bit(args):
    assert m.compute_force_curve(*args) == reference_curve(*args)


def test_force_curve_floors_and_nan():
    curve = m.compute_force_curve
    assert curve(0.0, 2, 10, 20, 0.1, 1.0) == curve(1.0, 2, 10, 20, 0.1, 1.0)
    assert curve(-5.0, 2, 0.0, 20, 0.1, 1.0) == curve(1.0, 2, 0.01, 20, 0.1, 1.0)
    assert curve(80, -3, 10, 20, 0.1, 1.0) == curve(80, 0, 10, 20, 0.1, 1.0)
    for stiffness, zeta in [(NAN, 0.1), (20, NAN)]:
        assert curve(80, 4, 10, stiffness, zeta, 1.0) == [0.0] * 3000
    smallest = curve(80, 4, 10, 20, 0.1, 0.001)
    assert len(smallest) > 500_000
    for step in (0.0, -1.0, NAN):
        assert curve(80, 4, 10, 20, 0.1, step) == smallest


def test_force_curve_errors():
    with pytest.raises(TypeError, match="^argument 'timestep_ms': "):
        m.compute_force_curve(80, 4, 10, 20, 0.1, "1")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'timestep_ms'"):
        m.compute_force_curve(80, 4, 10, 20, 0.1)


@pytest.mark.skipif(SANITIZED,
                    reason="AddressSanitizer needs more address space than the limit leaves")
def test_force_curve_allocation_failure_is_memory_error():
    # Under a tight address-space limit the 3,000,000-sample curve cannot be had.
    script = textwrap.dedent("""
        import resource
        import tervalo._nativecore as m
        m.compute_force_curve(80, 4, 10, 20, 0.1, 1.0)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (8 << 20), resource.RLIM_INFINITY))
        try:
            m.compute_force_curve(80, 0, 10, 20, 0.1, 0.0)
        except MemoryError:
            print("MemoryError")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "MemoryError"


# ---- compute_energy_budget -----------------------------------------------------------------

def test_energy_budget():
    b = m.compute_energy_budget(80, 4, 2, 0.5, 0.3)
    assert type(b) is m.EnergyBudget
    assert b.potential_energy_j == pytest.approx(3531.6, rel=1e-14)
    assert b.kinetic_energy_j == pytest.approx(3139.2, rel=1e-14)
    assert b.rope_absorption_j == 500.0
    assert b.belay_device_j == pytest.approx(529.74, rel=1e-14)
    assert b.residual_j == pytest.approx(2501.86, rel=1e-14)
    assert repr(b) == str(b) == "EnergyBudget(PE=3531.6J, rope=500.0J, belay=529.7J, residual=2501.9J)"


def test_energy_budget_residual_floor_and_friction_clamp():
    over = m.compute_energy_budget(80, 4, 8, 1.0, 0.3)
    assert over.potential_energy_j == pytest.approx(3924.0)
    assert over.rope_absorption_j == 4000.0
    assert over.belay_device_j == pytest.approx(588.6)
    assert over.residual_j == 0.0
    capped = m.compute_energy_budget(80, 4, 2, 0.5, 0.9)
    assert m.compute_energy_budget(80, 4, 2, 0.5, 1.5).belay_device_j == capped.belay_device_j
    assert m.compute_energy_budget(80, 4, 2, 0.5, -0.2).belay_device_j == 0.0
    nan = m.compute_energy_budget(80, 4, 2, 0.5, NAN)
    assert math.isnan(nan.belay_device_j) and nan.residual_j == 0.0
    assert repr(nan) == "EnergyBudget(PE=3531.6J, rope=500.0J, belay=NaNJ, residual=0.0J)"


# ---- haul systems --------------------------------------------------------------------------

def test_haul_three_to_one():
    r = m.compute_haul_system_force(100, H.ThreeToOne, 0.1)
    assert type(r) is m.HaulResult
    assert (r.theoretical_ma, r.actual_ma) == (3.0, pytest.approx(2.43))
    assert r.hauler_effort_n == pytest.approx(403.7037037, rel=1e-9)
    assert r.anchor_load_n == pytest.approx(1384.7037037, rel=1e-9)
    assert repr(r) == "HaulResult(ideal=3:1, actual=2.43:1, hauler=403.7N, anchor=1384.7N)"


@pytest.mark.parametrize(
    "system, loss, actual",
    [
        (H.ThreeToOne, 0.1, 2.43), (H.FiveToOne, 0.1, 3.645), (H.SixToOne, 0.1, 4.374),
        (H.Piggyback, 0.1, 5.9049),
        (H.ThreeToOne, 0.0, 3.0), (H.FiveToOne, 0.0, 5.0), (H.SixToOne, 0.0, 6.0),
        (H.Piggyback, 0.0, 9.0),
        (H.Piggyback, 0.5, 1.0),   # 9 * 0.5**4 = 0.5625, floored
        (H.ThreeToOne, 0.7, 1.0),  # counts as 0.5
        (H.SixToOne, -0.2, 6.0),   # counts as 0
        (H.FiveToOne, NAN, 1.0),
    ],
)
def test_haul_actual_advantage(system, loss, actual):
    assert m.compute_haul_system_force(100, system, loss).actual_ma == pytest.approx(actual, rel=1e-14)


def test_haul_floored_advantage():
    r = m.compute_haul_system_force(100, H.Piggyback, 0.5)
    assert (r.hauler_effort_n, r.anchor_load_n) == (981.0, 1962.0)


@pytest.mark.parametrize(
    "system, message",
    [
        (0, "'int' object is not an instance of 'HaulSystem'"),
        ("ThreeToOne", "'str' object is not an instance of 'HaulSystem'"),
        (None, "'None' is not an instance of 'HaulSystem'"),
        (H, "'type' object is not an instance of 'HaulSystem'"),
    ],
)
def test_haul_system_argument_must_be_a_member(system, message):
    with pytest.raises(TypeError) as info:
        m.compute_haul_system_force(100, system, 0.1)
    assert str(info.value) == f"argument 'system': {message}"


def test_haul_system_members():
    members = [H.ThreeToOne, H.FiveToOne, H.SixToOne, H.Piggyback]
    assert [n for n in vars(H) if type(getattr(H, n)) is H] == [
        "ThreeToOne", "FiveToOne", "SixToOne", "Piggyback"]
    assert H.ThreeToOne is H.ThreeToOne
    assert [int(s) for s in members] == [0, 1, 2, 3]
    assert [s.theoretical_ma() for s in members] == [3.0, 5.0, 6.0, 9.0]
    assert [repr(s) for s in members] == [
        "HaulSystem.ThreeToOne (3:1)", "HaulSystem.FiveToOne (5:1)",
        "HaulSystem.SixToOne (6:1)", "HaulSystem.Piggyback (9:1)"]
    assert str(H.Piggyback) == "HaulSystem.Piggyback (9:1)"
    assert H.__doc__ == "Mechanical advantage haul system type."
    assert H.theoretical_ma.__doc__ is None
    with pytest.raises(TypeError):
        H()
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        H.ThreeToOne.theoretical_ma(1)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_haul_system_equality():
    assert H.ThreeToOne == H.ThreeToOne and H.ThreeToOne == 0 and 0 == H.ThreeToOne
    assert not (H.FiveToOne != 1)
    assert H.SixToOne == 2 and H.SixToOne == np.int64(2) and H.SixToOne == Index(2)
    assert H.FiveToOne == True  # noqa: E712 - a bool is an int
    assert H.ThreeToOne != H.FiveToOne and H.Piggyback != 4
    # Floats, names and integers beyond 64 bits fall back to identity.
    for other in (2.0, "SixToOne", 2 + 2**64, None, [2]):
        assert not (H.SixToOne == other)
        assert H.SixToOne != other


class RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class FloatIndex:
    def __index__(self):
        return 2.0


def test_haul_system_equality_with_an_operand_that_is_no_integer_after_all():
    # A TypeError from __index__ says the operand has no integer value: not equal.
    for other in (RaisingIndex(TypeError("no")), FloatIndex()):
        assert not (H.SixToOne == other) and not (other == H.SixToOne)
        assert H.SixToOne != other


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), MemoryError(), ValueError("boom")])
@pytest.mark.parametrize("compare", [
    lambda a, b: a == b, lambda a, b: a != b, lambda a, b: b == a, lambda a, b: b != a])
def test_haul_system_equality_passes_on_other_errors_of_index(exc, compare):
    with pytest.raises(type(exc)) as info:
        compare(H.SixToOne, RaisingIndex(exc))
    assert info.value is exc


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
@pytest.mark.parametrize("other", [H.FiveToOne, 1, 2.0])
def test_haul_system_has_no_ordering(op, other):
    with pytest.raises(TypeError):
        op(H.ThreeToOne, other)


def test_haul_system_is_unhashable_and_has_no_other_number_form():
    assert H.__hash__ is None
    for use in (hash, lambda s: {s}, lambda s: {s: 1}, float, operator.index):
        with pytest.raises(TypeError):
            use(H.ThreeToOne)


@pytest.mark.parametrize(
    "obj, attributes",
    [
        (m.compute_energy_budget(80, 4, 2, 0.5, 0.3),
         ["potential_energy_j", "kinetic_energy_j", "rope_absorption_j", "belay_device_j",
          "residual_j"]),
        (m.compute_haul_system_force(100, H.SixToOne, 0.1),
         ["theoretical_ma", "actual_ma", "hauler_effort_n", "anchor_load_n"]),
    ],
)
def test_result_attributes_in_order_and_read_only(obj, attributes):
    cls = type(obj)
    assert [n for n in vars(cls) if not n.startswith("__")] == attributes
    for name in attributes:
        assert type(getattr(obj, name)) is float
        with pytest.raises(AttributeError):
            setattr(obj, name, 1.0)
    with pytest.raises(TypeError):
        cls()

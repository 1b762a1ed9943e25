"""Anchor force distributions and progressive component failure through the module."""
import inspect
import math

import numpy as np
import pytest

import tervalo._nativecore as m

NAN = float("nan")
INF = float("inf")
LEVEL = [(-1.0, 0.0), (1.0, 0.0)]
TRIANGLE = [(-1.0, 0.0), (0.0, 1.0), (1.0, 0.0)]


def test_registration_order():
    names = [n for n in m.__all__ if n in {
        "resolve_anchor_forces_2d", "sliding_x_distribution", "quad_anchor_distribution",
        "cordelette_distribution", "simulate_component_failure", "compute_anchor_load_sweep",
        "FailureResult"}]
    assert names == [
        "resolve_anchor_forces_2d", "sliding_x_distribution", "quad_anchor_distribution",
        "cordelette_distribution", "simulate_component_failure", "compute_anchor_load_sweep",
        "FailureResult",
    ]


def test_text_signatures():
    assert str(inspect.signature(m.compute_anchor_load_sweep)) == (
        "(bolt_positions, load_kn, angle_start_deg, angle_end_deg, steps)"
    )
    assert str(inspect.signature(m.quad_anchor_distribution)) == (
        "(load_kn, angle_deg, extension_limiter)"
    )
    assert m.sliding_x_distribution.__doc__.startswith("Sliding-X (Magic X) anchor force")
    assert m.sliding_x_distribution.__doc__.endswith("Returns (bolt_a_kn, bolt_b_kn).")


@pytest.mark.parametrize(
    "angle, per_bolt",
    [(0, 5.0), (60, 5.773502691896257), (120, 9.999999999999998), (170, 57.3685662283493),
     (175, 57.3685662283493), (INF, 57.3685662283493), (-10, 5.0), (-INF, 5.0), (NAN, 500.0)],
)
def test_sliding_x(angle, per_bolt):
    result = m.sliding_x_distribution(10, angle)
    assert type(result) is tuple
    assert result == (per_bolt, per_bolt)


def test_quad():
    for angle in (60, 90, 180, INF):
        assert m.quad_anchor_distribution(10, angle, True) == (5.773502691896257,) * 2
    for angle in (-5, 0, 30, 100, 170, 179, NAN):
        assert m.quad_anchor_distribution(10, angle, False) == m.sliding_x_distribution(10, angle)
    assert m.quad_anchor_distribution(10, 0, np.bool_(True)) == (5.0, 5.0)


def test_quad_limiter_must_be_a_bool():
    with pytest.raises(TypeError, match=r"^argument 'extension_limiter': 'int' object is not an "
                                        r"instance of 'bool'$"):
        m.quad_anchor_distribution(10, 30, 1)


def test_cordelette():
    left, right = m.cordelette_distribution(LEVEL, 12, 0)
    assert left == pytest.approx(11.0) and right == pytest.approx(1.0)
    assert m.cordelette_distribution(LEVEL, 10, 90) == pytest.approx([5.0, 5.0])
    forces = m.cordelette_distribution(TRIANGLE, 13, -90)
    assert forces == pytest.approx([1.0, 11.0, 1.0])
    assert m.cordelette_distribution(TRIANGLE, 13, 270) == pytest.approx(forces)
    assert m.cordelette_distribution([(2.0, 3.0)], 7, 33) == pytest.approx([7.0])
    # NaN direction: every strand falls back to the base weight.
    nan_angle = m.cordelette_distribution(TRIANGLE, 9, NAN)
    assert len(set(nan_angle)) == 1 and nan_angle[0] == pytest.approx(3.0)
    nan_coord = m.cordelette_distribution([(NAN, 0.0), (1.0, 0.0)], 9, 0)
    assert nan_coord[0] == nan_coord[1] == pytest.approx(4.5)


def test_resolve_examples():
    assert m.resolve_anchor_forces_2d(LEVEL, [1, 1], 10, 0) == [5.0, 5.0]
    assert m.resolve_anchor_forces_2d(LEVEL, [1, 1], 10, 90) == [10.0, 0.0]
    assert m.resolve_anchor_forces_2d(TRIANGLE, [1, 1, 1], 10, 0) == [0.0, 10.0, 0.0]
    assert m.resolve_anchor_forces_2d(TRIANGLE, [1, 1, 1], 9, NAN) == [3.0, 3.0, 3.0]
    for angle in (-135, -20, 0, 45, 180):
        assert m.resolve_anchor_forces_2d([(0.3, 1.0)], [0.6], 4, angle) == pytest.approx([4.0])
    assert m.resolve_anchor_forces_2d(LEVEL, [1, 1], -10, 90) == [-10.0, 0.0]


def test_resolve_shares_a_positive_load():
    bolts = [(-0.4, 0.1), (0.0, 0.5), (0.6, 0.0), (0.2, -0.3)]
    slings = (0.8, 0.5, 1.2, 0.9)  # any sequence will do
    for angle in np.linspace(-180, 180, 49):
        forces = m.resolve_anchor_forces_2d(bolts, slings, 6.0, angle)
        assert min(forces) >= 0.0
        assert sum(forces) == pytest.approx(6.0)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: m.resolve_anchor_forces_2d([], [1.0, 2.0], 10, 0),
         "bolt_positions must not be empty"),
        (lambda: m.resolve_anchor_forces_2d(LEVEL, [1, 1, 1], 10, 0),
         "sling_lengths must have the same length as bolt_positions"),
        (lambda: m.cordelette_distribution([], 10, 0), "bolt_positions must not be empty"),
        (lambda: m.compute_anchor_load_sweep([], 10, 0, 90, 0), "steps must be > 0"),
        (lambda: m.compute_anchor_load_sweep(LEVEL, 10, 0, 90, 0), "steps must be > 0"),
        (lambda: m.compute_anchor_load_sweep([], 10, 0, 90, 4),
         "bolt_positions must not be empty"),
        (lambda: m.simulate_component_failure([1, 2], [1, 2, 3]),
         "bolt_forces and bolt_mbs must have the same length"),
        (lambda: m.simulate_component_failure([], [1]),
         "bolt_forces and bolt_mbs must have the same length"),
    ],
)
def test_model_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_bolt_positions_conversion():
    with pytest.raises(TypeError, match=r"^argument 'bolt_positions': 'list' object is not an "
                                        r"instance of 'tuple'$"):
        m.cordelette_distribution([[-1.0, 0.0], [1.0, 0.0]], 10, 0)
    with pytest.raises(ValueError) as info:
        m.resolve_anchor_forces_2d([(0.0, 1.0, 2.0)], [1.0], 10, 0)
    assert str(info.value) == "expected tuple of length 2, but got tuple of length 3"
    with pytest.raises(TypeError, match=r"^argument 'bolt_positions': "):
        m.resolve_anchor_forces_2d([(0.0, "y")], [1.0], 10, 0)
    with pytest.raises(TypeError, match=r"^argument 'bolt_positions'"):
        m.cordelette_distribution("ab", 10, 0)
    with pytest.raises(TypeError, match=r"^argument 'bolt_positions'.*'Sequence'"):
        m.cordelette_distribution({(0.0, 0.0)}, 10, 0)
    # A tuple of bolts and a tuple subclass for a bolt are fine.
    class P(tuple):
        pass
    assert m.cordelette_distribution((P((0.0, 0.0)),), 10, 0) == pytest.approx([10.0])


def test_conversion_comes_before_model_checks():
    # An empty bolt list is refused only once every argument has converted.
    with pytest.raises(TypeError, match=r"^argument 'load_kn'"):
        m.cordelette_distribution([], "ten", 0)
    with pytest.raises(TypeError, match=r"^argument 'load_angle_deg'"):
        m.resolve_anchor_forces_2d([], [1, 2], 10, None)
    with pytest.raises(OverflowError):
        m.compute_anchor_load_sweep([], 10, 0, 90, -1)
    with pytest.raises(TypeError, match=r"^argument 'steps'"):
        m.compute_anchor_load_sweep(LEVEL, 10, 0, 90, 3.0)
    with pytest.raises(TypeError, match=r"^argument 'bolt_mbs'"):
        m.simulate_component_failure([1.0], [1.0, "x"])


def test_sweep_rows_are_resolutions_row_major():
    bolts = [(-0.4, 0.1), (0.0, 0.5), (0.6, 0.0)]
    flat = m.compute_anchor_load_sweep(bolts, 8.0, -30.0, 50.0, 5)
    assert len(flat) == 15
    grid = np.array(flat).reshape(5, 3)
    for i, angle in enumerate([-30.0, -10.0, 10.0, 30.0, 50.0]):
        assert list(grid[i]) == m.resolve_anchor_forces_2d(bolts, [1.0] * 3, 8.0, angle)


def test_sweep_single_step_and_flat_range():
    assert m.compute_anchor_load_sweep(LEVEL, 10, 0, 90, 1) == m.resolve_anchor_forces_2d(
        LEVEL, [1, 1], 10, 45)
    rows = np.array(m.compute_anchor_load_sweep(TRIANGLE, 10, 12, 12, 4)).reshape(4, 3)
    assert (rows == rows[0]).all()


def test_sweep_beyond_memory_is_a_memory_error():
    with pytest.raises(MemoryError):
        m.compute_anchor_load_sweep(LEVEL, 10, 0, 90, 2**64 - 1)


@pytest.mark.parametrize(
    "forces, mbs, failed, final, cascade",
    [
        ([3, 3], [5, 5], [], [3.0, 3.0], False),
        ([6, 3, 3], [5, 5, 5], [0], [5.0, 3.5, 3.5], False),
        ([6, 6, 1], [5, 5, 5], [0, 1], [5.0, 5.0, 3.0], True),
        ([8, 4.5, 2], [5, 5, 5], [0, 1], [5.0, 5.0, 4.5], True),
        ([9, 4, 4], [5, 5, 5], [0, 1, 2], [5.0, 6.0, 6.0], True),
        ([6], [5], [0], [6.0], False),
        ([5, 5], [5, 5], [], [5.0, 5.0], False),
        ([4, 8, 3], [5, 5, 5], [1, 0], [5.0, 5.0, 5.0], True),
        ([], [], [], [], False),
    ],
)
def test_component_failure_cascades(forces, mbs, failed, final, cascade):
    r = m.simulate_component_failure(forces, mbs)
    assert type(r) is m.FailureResult
    assert r.failed_indices == failed
    assert r.redistributed_forces == final
    assert r.cascade_occurred is cascade


def test_component_failure_nan_never_fails():
    r = m.simulate_component_failure([NAN, 9], [5, 5])
    assert r.failed_indices == [1]
    assert math.isnan(r.redistributed_forces[0]) and r.redistributed_forces[1] == 5.0
    assert r.cascade_occurred is False


def test_component_failure_leaves_input_alone():
    forces = [8.0, 4.5, 2.0]
    m.simulate_component_failure(forces, [5.0, 5.0, 5.0])
    assert forces == [8.0, 4.5, 2.0]


def test_failure_result_class():
    r = m.simulate_component_failure([6, 1, 6], [5, 5, 5])
    assert repr(r) == "FailureResult(failed=[0, 2], cascade=true)"
    assert repr(m.simulate_component_failure([1], [5])) == "FailureResult(failed=[], cascade=false)"
    assert m.FailureResult.__doc__ == "Result of a component-failure simulation."
    attrs = [a for a in vars(m.FailureResult) if not a.startswith("_")]
    assert attrs == ["failed_indices", "redistributed_forces", "cascade_occurred"]
    # Each read makes a new list, so a caller's change does not stick.
    r.failed_indices.append(99)
    assert r.failed_indices == [0, 2]
    assert r.failed_indices is not r.failed_indices
    with pytest.raises(AttributeError):
        r.cascade_occurred = False
    with pytest.raises(TypeError):
        m.FailureResult()
    with pytest.raises(TypeError):
        class Sub(m.FailureResult):
            pass

"""Capstan route friction through the module."""
import math

import pytest

import tervalo._nativecore as m

NAN = float("nan")


def test_tension_ratio():
    assert m.capstan_tension_ratio(0.3, math.pi) == pytest.approx(2.566, abs=5e-4)
    for mu, theta in [(0.3, -1.0), (-0.3, math.pi), (NAN, math.pi), (0.3, NAN), (0, 5)]:
        assert m.capstan_tension_ratio(mu, theta) == 1.0


def test_route_over_three_quickdraws():
    r = m.compute_route_friction(6.0, [170, 20, 10], 0.3)
    assert type(r) is m.RouteFriction
    assert r.segment_tensions_kn == pytest.approx([6.0, 2.4636, 2.2187, 2.1055], abs=5e-5)
    assert r.piece_loads_kn == pytest.approx([8.4371, 0.8481, 0.3934], abs=5e-5)
    assert r.belay_tension_kn == r.segment_tensions_kn[-1]
    assert r.drag_factor == pytest.approx(2.8497, abs=5e-5)
    assert repr(r) == str(r) == "RouteFriction(pieces=3, belay=2.11 kN, drag\u00d72.85)"
    fraction = m.route_transmission_fraction([170, 20, 10], 0.3)
    assert fraction == pytest.approx(0.35092, abs=5e-6)
    assert fraction == pytest.approx(1 / r.drag_factor, rel=1e-12)


@pytest.mark.parametrize("tension", [4.0, 0.0])
def test_empty_route(tension):
    r = m.compute_route_friction(tension, [], 0.3)
    assert r.segment_tensions_kn == [tension]
    assert r.piece_loads_kn == []
    assert (r.belay_tension_kn, r.drag_factor) == (tension, 1.0)
    assert repr(r) == f"RouteFriction(pieces=0, belay={tension:.2f} kN, drag\u00d71.00)"
    assert m.route_transmission_fraction([], 0.3) == 1.0


def test_zero_tension_and_angle_bounds():
    zero = m.compute_route_friction(0.0, [170, 20], 0.3)
    assert zero.segment_tensions_kn == [0.0, 0.0, 0.0]
    assert zero.piece_loads_kn == [0.0, 0.0]
    assert zero.drag_factor == 1.0

    straight = m.compute_route_friction(5.0, [0.0], 0.3)
    assert straight.piece_loads_kn == [0.0] and straight.segment_tensions_kn == [5.0, 5.0]
    assert m.compute_route_friction(5.0, [180.0], 0.0).piece_loads_kn == [pytest.approx(10.0)]

    clamped = m.compute_route_friction(5.0, [-30.0, 270.0], 0.3)
    bounds = m.compute_route_friction(5.0, [0.0, 180.0], 0.3)
    assert clamped.segment_tensions_kn == bounds.segment_tensions_kn
    assert clamped.piece_loads_kn == bounds.piece_loads_kn
    assert m.route_transmission_fraction([-30.0, 270.0], 0.3) == m.route_transmission_fraction(
        [0.0, 180.0], 0.3)


@pytest.mark.parametrize("tension, mu", [(-1.0, 0.3), (6.0, -0.1), (-0.5, -0.5)])
def test_negative_tension_or_mu_refused(tension, mu):
    with pytest.raises(ValueError) as info:
        m.compute_route_friction(tension, [170.0], mu)
    assert str(info.value) == "climber_tension_kn and mu must be >= 0"


def test_nan_passes_the_check():
    r = m.compute_route_friction(6.0, [170, 20], NAN)
    assert r.segment_tensions_kn[0] == 6.0
    assert all(math.isnan(t) for t in r.segment_tensions_kn[1:])
    assert r.piece_loads_kn == [0.0, 0.0]
    assert r.drag_factor == 1.0
    assert m.compute_route_friction(6.0, [NAN], 0.3).piece_loads_kn == [0.0]
    assert m.route_transmission_fraction([170, 20], -0.5) == 1.0


def test_angle_list_conversion():
    assert m.compute_route_friction(6.0, (170, 20), 0.3).piece_loads_kn == m.compute_route_friction(
        6.0, [170.0, 20.0], 0.3).piece_loads_kn
    with pytest.raises(TypeError, match="^argument 'bend_angles_deg': "):
        m.compute_route_friction(6.0, "170", 0.3)
    with pytest.raises(TypeError) as info:
        m.route_transmission_fraction({170.0}, 0.3)
    assert str(info.value) == (
        "argument 'bend_angles_deg': 'set' object is not an instance of 'Sequence'")
    with pytest.raises(TypeError, match="^argument 'bend_angles_deg': "):
        m.compute_route_friction(6.0, [170.0, "20"], 0.3)
    # Conversion comes before the check of the values.
    with pytest.raises(TypeError, match="^argument 'mu': "):
        m.compute_route_friction(-1.0, [170.0], "0.3")


def test_route_friction_class():
    cls = m.RouteFriction
    assert cls.__doc__ == "Result of propagating a climber-side peak tension down a protected pitch."
    assert [n for n in vars(cls) if not n.startswith("__")] == [
        "segment_tensions_kn", "piece_loads_kn", "belay_tension_kn", "drag_factor"]
    assert cls.segment_tensions_kn.__doc__ == (
        "Tension in each rope segment, kN. Index 0 = climber\u2192top-piece segment;\n"
        "last = bottom-piece\u2192belayer segment. Length = n_pieces + 1.")
    assert cls.drag_factor.__doc__ == (
        "Overall drag factor e^(\u03bc\u00b7\u03a3\u03b8) = climber tension / belay tension.")
    r = m.compute_route_friction(6.0, [170.0], 0.3)
    assert r.piece_loads_kn is not r.piece_loads_kn  # a new list per read
    with pytest.raises(AttributeError):
        r.drag_factor = 2.0

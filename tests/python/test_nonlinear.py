"""The calibrated nonlinear rope through the module."""
import math

import pytest

import tervalo._nativecore as m

NAN = float("nan")
RANGE = "impact_force_kn > 0, 1 <= dynamic_elongation_pct <= 60, mass_kg > 0 required"


@pytest.fixture(scope="module")
def rope():
    return m.calibrate_nonlinear_rope(9.0, 33.0, 80.0)


def test_calibration_from_the_datasheet(rope):
    assert type(rope) is m.NonlinearRope
    assert rope.a_kn == pytest.approx(33.3204628, abs=1e-7)
    assert rope.b_kn == pytest.approx(-55.5347615, abs=1e-7)
    assert rope.eps_star == 0.33
    assert rope.tangent_kn == pytest.approx(15.1772561, abs=1e-7)
    assert repr(rope) == str(rope) == (
        "NonlinearRope(a=33.32 kN, b=-55.53 kN, eps*=0.330, tangent=15.18 kN)")


def test_force_at_strain(rope):
    assert rope.force_at_strain(0.33) == pytest.approx(9.0, abs=1e-12)
    assert rope.force_at_strain(0.4) == pytest.approx(10.0624079, abs=1e-7)
    assert rope.force_at_strain(eps=-0.1) == 0.0
    assert math.isnan(rope.force_at_strain(NAN))
    with pytest.raises(TypeError) as info:
        rope.force_at_strain()
    assert str(info.value) == (
        "NonlinearRope.force_at_strain() missing 1 required positional argument: 'eps'")
    with pytest.raises(TypeError, match="^argument 'eps': "):
        rope.force_at_strain("0.3")


@pytest.mark.parametrize(
    "force, pct, mass, message",
    [
        (9.0, 0.5, 80, RANGE), (9.0, 61, 80, RANGE), (9.0, NAN, 80, RANGE),
        (0.0, 33, 80, RANGE), (-9.0, 33, 80, RANGE), (9.0, 33, 0, RANGE),
        (25.0, 33, 80, "spec inconsistent: derived initial stiffness non-positive"),
    ],
)
def test_calibration_refused(force, pct, mass, message):
    with pytest.raises(ValueError) as info:
        m.calibrate_nonlinear_rope(force, pct, mass)
    assert str(info.value) == message


def test_calibration_edges():
    assert m.calibrate_nonlinear_rope(9.0, 1.0, 80).eps_star == 0.01
    assert m.calibrate_nonlinear_rope(9.0, 60.0, 80).eps_star == 0.6
    soft = m.calibrate_nonlinear_rope(2.0, 33.0, 80)
    assert soft.b_kn < 0 and soft.tangent_kn == 1.0
    nan = m.calibrate_nonlinear_rope(NAN, 33.0, 80)
    assert math.isnan(nan.a_kn) and math.isnan(nan.b_kn)
    assert (nan.eps_star, nan.tangent_kn) == (0.33, 1.0)
    assert repr(nan) == "NonlinearRope(a=NaN kN, b=NaN kN, eps*=0.330, tangent=1.00 kN)"
    with pytest.raises(TypeError, match="^argument 'mass_kg': "):
        m.calibrate_nonlinear_rope(25.0, 33.0, "80")  # conversion before the checks


def test_impact_force(rope):
    f = m.compute_impact_force_nonlinear
    test_drop = f(80, 1.772, rope, 0.0)
    assert test_drop == pytest.approx(9.0, abs=1e-9)
    assert f(80, 1.772, rope, 1.5) == pytest.approx(test_drop / 10, rel=1e-12)
    assert f(80, 2.0, rope, 0.0) == pytest.approx(9.3241780, abs=1e-7)
    assert f(80, 5.0, rope, 0.0) == f(80, 2.0, rope, 0.0)
    assert math.isnan(f(100000, 1.0, rope, 0.0))  # no bracket up to a strain of 100
    assert f(mass_kg=80, fall_factor=1.772, belay_friction=0.0, rope=rope) == test_drop


@pytest.mark.parametrize("bad", [9.0, None, "rope", m.compute_route_friction(1.0, [], 0.0)])
def test_rope_argument_must_be_a_rope(bad):
    with pytest.raises(TypeError) as info:
        m.compute_impact_force_nonlinear(80, 1.0, bad, 0.0)
    name = "None" if bad is None else type(bad).__name__
    inner = ("'None' is not" if bad is None else f"'{name}' object is not")
    assert str(info.value) == f"argument 'rope': {inner} an instance of 'NonlinearRope'"


def test_force_curve(rope):
    curve = m.compute_force_curve_nonlinear(80, 4, 10, rope, 0.0, 0.1)
    assert curve[0] == 0.0 and curve[-1] == 0.0
    assert max(curve) == pytest.approx(m.compute_impact_force_nonlinear(80, 0.4, rope, 0.0), abs=5e-3)
    # The shared set-up: a rope tight from the start runs to 3 s of samples.
    assert len(m.compute_force_curve_nonlinear(80, 0, 10, rope, 0.1, 0.1)) == 30000
    with pytest.raises(TypeError, match="^argument 'rope': "):
        m.compute_force_curve_nonlinear(80, 4, 10, 20.0, 0.1, 0.1)


def test_force_curve_damped_rebound(rope):
    # The damper outweighs the spring on the rebound: the force reads 0 while the rope is still
    # stretched, gravity turns the climber round, and the rope pulls again.
    curve = m.compute_force_curve_nonlinear(80, 4, 10, rope, 0.4, 0.1)
    assert min(curve) == 0.0
    assert any(a == 0.0 and b > 0.0 for a, b in zip(curve[1:], curve[2:]))


def test_nonlinear_rope_class(rope):
    cls = m.NonlinearRope
    assert cls.__doc__ == "Calibrated nonlinear rope. Construct via `calibrate_nonlinear_rope`."
    attributes = [n for n in vars(cls) if not n.startswith("__") and n != "force_at_strain"]
    assert attributes == ["a_kn", "b_kn", "eps_star", "tangent_kn"]
    assert cls.b_kn.__doc__ == "Cubic coefficient b (kN per unit strain\u00b3)"
    assert cls.force_at_strain.__doc__ == "Force (kN) at strain \u03b5 (Python-visible)."
    with pytest.raises(AttributeError):
        rope.a_kn = 1.0
    with pytest.raises(TypeError):
        cls()

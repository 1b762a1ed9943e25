"""Closed-form rope-fall models through the module."""
import math

import pytest

import tervalo._nativecore as m

NAN = float("nan")


def W(mass):
    return mass * 9.81 / 1000


@pytest.mark.parametrize(
    "fall, rope_out, expected",
    [(3.0, 2.0, 1.5), (5.0, 2.0, 2.0), (-1.0, 2.0, 0.0), (1, 2, 0.5)],
)
def test_fall_factor(fall, rope_out, expected):
    assert m.compute_fall_factor(fall, rope_out) == expected


@pytest.mark.parametrize("rope_out", [0.0, -1.0, -0.0])
def test_fall_factor_refuses_non_positive_rope_out(rope_out):
    with pytest.raises(ValueError) as info:
        m.compute_fall_factor(1.0, rope_out)
    assert str(info.value) == "rope_out must be > 0"


def test_fall_factor_nan_rope_out_passes():
    assert math.isnan(m.compute_fall_factor(1.0, NAN))


def test_impact_force():
    f = m.compute_impact_force_uiaa
    w = W(80)
    assert f(80, 1.0, 20, 0) == (w + math.sqrt(w * w + 2 * w * 1.0 * 20)) * (1 - 0)
    assert math.isclose(f(80, 1.0, 20, 0), 6.4424, abs_tol=1e-4)
    assert f(80, 3.0, 20, 1.0) == f(80, 2.0, 20, 0.9)
    assert math.isclose(f(80, 3.0, 20, 1.0), 0.8747, abs_tol=1e-4)
    assert f(80, 1.0, -5, 0) == 2 * w
    assert f(80, 1.0, NAN, 0.35) == 2 * w * (1 - 0.35)
    assert math.isnan(f(80, NAN, 20, 0))
    assert math.isnan(f(80, 1.0, 20, NAN))


@pytest.mark.parametrize(
    "temp, factor",
    [(-40, 1.7), (-30, 1.7), (-10, 1.3), (0, 1.1), (10, 1.05), (20, 1.0), (30, 0.97),
     (40, 0.94), (60, 0.94), (NAN, 1.7)],
)
def test_temperature_modifier(temp, factor):
    assert math.isclose(m.apply_temperature_modifier(1.0, temp), factor, rel_tol=1e-12)


def test_elongation_and_diameter():
    assert math.isclose(m.compute_elongation(5, 35, 5.392, 10), 12.0, rel_tol=1e-12)
    assert m.compute_elongation(5, 35, 0.784, 10) == 10 * (5 / 100 + 1)
    assert m.compute_elongation(5, 35, 10.0, 10) == 10 * (35 / 100 + 1)
    assert math.isnan(m.compute_elongation(5, 35, NAN, 10))
    d = m.compute_diameter_under_load
    assert math.isclose(d(10, 40, 8), 9.84, rel_tol=1e-12)
    assert math.isclose(d(10, 40, 100), 8.5, rel_tol=1e-12)
    assert math.isclose(d(10, 10, 8), 9.82, rel_tol=1e-12)
    assert math.isclose(d(10, 40, NAN), 8.5, rel_tol=1e-12)
    assert d(10, 40, -8) > 10


def test_stiffness_from_spec():
    s = m.compute_stiffness_from_spec
    assert math.isclose(s(8.8, 35.0, 80), 22.877, abs_tol=1e-3)
    assert s(0.5, 35.0, 80) == 40.0
    assert s(8.8, 35.0, 0) == 40.0
    assert s(8.8, 35.0, NAN) == 1.0
    with pytest.raises(TypeError, match="argument '_dynamic_elongation_pct'"):
        s(8.8, "x", 80)


def test_static_top_rope_rappel_wet():
    assert math.isclose(m.compute_static_elongation_under_weight(5, 80, 30), 1.5, rel_tol=1e-15)
    assert m.compute_static_elongation_under_weight(5, -10, 30) == 0.0
    assert math.isclose(m.compute_top_rope_impact(20, 80, 0.5, 20, 0.35), 1.4710, abs_tol=1e-4)
    assert m.compute_top_rope_impact(20, 80, 0, 20, 0) == m.compute_impact_force_uiaa(
        80, 0.01 / 20, 20, 0)
    assert math.isclose(m.compute_rappel_load(80, 0.5, 1.5, False), 1.1772, rel_tol=1e-12)
    assert math.isclose(m.compute_rappel_load(80, 0.5, 1.5, True), 1.5772, rel_tol=1e-12)
    assert m.compute_rappel_load(80, 3.0, 1.5, False) == m.compute_rappel_load(80, 2.0, 1.5, False)
    assert math.isclose(m.apply_wet_modifier(8.0, True), 8.96, rel_tol=1e-12)
    assert m.apply_wet_modifier(8.0, False) == 8.0

import math

import numpy as np
import pytest

import tervalo._nativecore as m
from test_names import UNKNOWN_KNOTS

GROUP = [
    "compute_twin_rope_forces",
    "compute_half_rope_forces",
    "compute_knot_strength_factor",
    "compute_cord_anchor_strength",
    "compute_abrasion_increment",
    "accumulate_sheath_wear",
    "compute_fall_probability",
    "compute_cumulative_risk",
    "compute_daily_exposure",
    "compute_dynamic_belay_reduction",
    "PySheathCondition",
    "PyCumulativeRisk",
    "PyDailyExposureReport",
]
U32_RANGE = "out of range integral type conversion attempted"


def test_group_registers_in_order():
    names = list(m.__all__)
    start = names.index(GROUP[0])
    assert names[start : start + len(GROUP)] == GROUP
    for name in GROUP:
        assert getattr(m, name) is not None


@pytest.mark.parametrize(
    "func, params",
    [
        (m.compute_half_rope_forces, "stiffness_a_kn, stiffness_b_kn, mass_kg, fall_factor, active_rope"),
        (m.compute_twin_rope_forces, "stiffness_a_kn, stiffness_b_kn, mass_kg, fall_factor, inter_rope_friction"),
        (m.compute_dynamic_belay_reduction,
         "climber_mass_kg, belayer_mass_kg, belay_device, belayer_standing, soft_catch_technique"),
        (m.compute_knot_strength_factor, "knot, diameter_mm"),
        (m.compute_cord_anchor_strength, "cord_mbs_kn, knot, num_strands, diameter_mm"),
        (m.compute_abrasion_increment, "rock_type, contact_force_kn, contact_duration_s, rope_velocity_mps"),
        (m.accumulate_sheath_wear, "current_score, increment, sheath_pct"),
        (m.compute_fall_probability, "route_grade_numeric, climber_grade_numeric, style"),
        (m.compute_cumulative_risk,
         "fall_probability, num_attempts, peak_force_kn, rope_rated_falls, falls_taken_so_far"),
        (m.compute_daily_exposure, "pitches, peak_force_kn, rope_rated_falls, falls_taken_so_far"),
    ],
)
def test_signatures(func, params):
    assert func.__text_signature__ == f"({params})"


def test_docstrings_list_the_names_in_code_order():
    knots = ["figure_eight_retrace", "figure_eight_on_bight", "bowline", "clove_hitch",
             "munter_hitch", "double_fishermans", "overhand_on_bight", "alpine_butterfly"]
    rocks = ["granite", "limestone", "sandstone", "basalt", "ice"]
    devices = ["atc", "grigri", "tube", "reverso", "reverso_guide", "megajul", "giga_jul",
               "click_up", "i_device", "sum", "munter"]
    for func, names in ((m.compute_knot_strength_factor, knots),
                        (m.compute_abrasion_increment, rocks),
                        (m.compute_dynamic_belay_reduction, devices)):
        doc = func.__doc__
        positions = [doc.index(n) for n in names]
        assert positions == sorted(positions), func.__name__


# --- rope pairs -------------------------------------------------------------------------------

def test_half_rope_strands():
    a = m.compute_half_rope_forces(8.0, 9.0, 80.0, 1.0, 0)
    assert type(a) is tuple and len(a) == 2
    assert a[0] == m.compute_impact_force_uiaa(80.0, 1.0, 8.0, 0.0)
    assert a == pytest.approx((4.414, 0.1766), abs=5e-4)
    b = m.compute_half_rope_forces(stiffness_a_kn=8, stiffness_b_kn=9, mass_kg=80, fall_factor=1,
                                   active_rope=1)
    assert b == pytest.approx((0.1850, 4.624), abs=5e-4)


@pytest.mark.parametrize(
    "active, exc, message",
    [
        (2, ValueError, "active_rope must be 0 or 1"),
        (255, ValueError, "active_rope must be 0 or 1"),
        (256, OverflowError, U32_RANGE),
        (-1, OverflowError, U32_RANGE),
        (1.0, TypeError, "argument 'active_rope': "),
    ],
)
def test_half_rope_strand_code(active, exc, message):
    with pytest.raises(exc) as info:
        m.compute_half_rope_forces(8.0, 9.0, 80.0, 1.0, active)
    assert str(info.value).startswith(message)


def test_twin_rope_strands():
    assert m.compute_twin_rope_forces(8, 9, 80, 1, 0.0) == pytest.approx((2.828, 3.182), abs=5e-4)
    assert m.compute_twin_rope_forces(8, 9, 80, 1, 0.5) == pytest.approx((2.615, 2.834), abs=5e-4)
    assert m.compute_twin_rope_forces(8, 9, 80, 1, 3.0) == m.compute_twin_rope_forces(8, 9, 80, 1, 1.0)
    a, b = m.compute_twin_rope_forces(0, 0, 80, 1, 0)
    assert a == 0.0 and b == pytest.approx(1.570, abs=5e-4)


# --- dynamic belay ----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, expected",
    [
        ((80, 60, "atc", True, False), 0.8644),
        ((80, 60, "grigri", False, True), 0.9316),
        ((0, 0, "ATC", False, False), 0.9076),
        ((80, 60, "GigaJul", np.bool_(True), np.bool_(False)),
         m.compute_dynamic_belay_reduction(80, 60, "giga_jul", True, False)),
    ],
)
def test_dynamic_belay(args, expected):
    assert m.compute_dynamic_belay_reduction(*args) == pytest.approx(expected, abs=5e-5)


def test_dynamic_belay_bounds_and_nan():
    assert math.isnan(m.compute_dynamic_belay_reduction(math.inf, math.inf, "atc", True, True))
    assert m.compute_dynamic_belay_reduction(300, 40, "munter", False, False) >= 0.55


def test_dynamic_belay_errors():
    with pytest.raises(ValueError) as info:
        m.compute_dynamic_belay_reduction(80, 60, "mega_jul", True, False)
    assert str(info.value) == 'unknown belay device: "mega_jul"'
    # Every argument is converted before the name is looked up.
    with pytest.raises(TypeError, match="^argument 'belayer_mass_kg': "):
        m.compute_dynamic_belay_reduction(80, "heavy", "nope", True, False)
    with pytest.raises(TypeError, match="^argument 'soft_catch_technique': 'int' object is not an instance of 'bool'$"):
        m.compute_dynamic_belay_reduction(80, 60, "nope", True, 1)
    with pytest.raises(TypeError, match="^argument 'belay_device': 'None' is not an instance of 'str'$"):
        m.compute_dynamic_belay_reduction(80, 60, None, True, False)


# --- knots, cord anchors, abrasion ------------------------------------------------------------

def test_knot_factors():
    assert m.compute_knot_strength_factor("bowline", 9.5) == 0.7
    assert m.compute_knot_strength_factor("bOwLiNe", 9.5) == 0.7
    assert m.compute_knot_strength_factor("clove_hitch", 3) == pytest.approx(0.5975, abs=1e-15)
    assert m.compute_knot_strength_factor("figure8_on_bight", 13) == pytest.approx(0.8075, abs=1e-15)
    assert m.compute_knot_strength_factor("munter", 9.5) == 0.68
    assert math.isnan(m.compute_knot_strength_factor("figure_8", math.nan))


@pytest.mark.parametrize("name, shown", UNKNOWN_KNOTS)
def test_unknown_knot_in_a_cord_anchor(name, shown):
    with pytest.raises(ValueError) as info:
        m.compute_cord_anchor_strength(22, name, 2, 7)
    assert str(info.value) == "unknown knot type: " + shown


def test_cord_anchor():
    one = m.compute_cord_anchor_strength(22, "figure_eight_retrace", 1, 7)
    assert one == pytest.approx(16.775, abs=1e-9)
    assert m.compute_cord_anchor_strength(22, "figure_eight_retrace", 0, 7) == one
    assert m.compute_cord_anchor_strength(22, "figure_eight_retrace", 3, 7) == pytest.approx(42.595, abs=1e-3)
    assert m.compute_cord_anchor_strength(22, "figure_eight_retrace", 6, 7) == pytest.approx(70.455, abs=1e-3)
    assert m.compute_cord_anchor_strength(math.nan, "overhand", 3, 7) == 0.0


def test_cord_anchor_error_order():
    with pytest.raises(OverflowError, match=U32_RANGE):
        m.compute_cord_anchor_strength(22, "nope", -1, 7)
    with pytest.raises(OverflowError):
        m.compute_cord_anchor_strength(22, "bowline", 2**32, 7)
    with pytest.raises(TypeError, match="^argument 'diameter_mm': "):
        m.compute_cord_anchor_strength(22, "nope", 2, "7")
    with pytest.raises(TypeError, match="^argument 'knot': "):
        m.compute_cord_anchor_strength(22, b"bowline", 2, 7)
    with pytest.raises(ValueError, match='^unknown knot type: "nope"$'):
        m.compute_cord_anchor_strength(22, "nope", 2, 7)


def test_abrasion():
    assert m.compute_abrasion_increment("ice", 1, 1, 1) == 0.00023
    assert m.compute_abrasion_increment("Granite", 2, 1, 0.5) == pytest.approx(0.002407, abs=5e-7)
    assert m.compute_abrasion_increment("basalt", -1, 1, 1) == 0.0
    assert m.compute_abrasion_increment("sandstone", 1e9, 1e9, 1e9) == 1.0
    assert math.isnan(m.compute_abrasion_increment("granite", math.inf, 0, 1))
    with pytest.raises(ValueError) as info:
        m.compute_abrasion_increment("granite\n", 1, 1, 1)
    assert str(info.value) == 'unknown rock type: "granite\\n"'
    with pytest.raises(TypeError, match="^argument 'rope_velocity_mps': "):
        m.compute_abrasion_increment("marble", 1, 1, None)


# --- sheath wear --------------------------------------------------------------------------------

def test_sheath_condition_fields_and_repr():
    s = m.accumulate_sheath_wear(0.0, 0.05, 37.0)
    assert type(s) is m.PySheathCondition
    assert (s.abrasion_score, s.estimated_falls_remaining, s.visual_rating, s.needs_retirement) == (
        0.05, 16, "GOOD", False)
    assert repr(s) == "SheathCondition(score=0.050, rating=GOOD, retire=false)"


@pytest.mark.parametrize(
    "args, score, falls, rating, retire",
    [
        ((0.84, 0.0, 37.0), 0.84, 4294967295, "WORN", False),
        ((0.5, 0.1, 20.0), 0.5 + 0.1 * 1.85, 0, "WORN", False),
        ((0.8, 0.1, 37.0), 0.9, 0, "CRITICAL", True),
        ((0.01, 0.0, 37.0), 0.01, 4294967295, "NEW", False),
        ((0.0, 0.1, math.nan), 1.0, 0, "CRITICAL", True),
        ((math.nan, 0.0, 37.0), 1.0, 4294967295, "CRITICAL", True),
    ],
)
def test_sheath_ratings(args, score, falls, rating, retire):
    s = m.accumulate_sheath_wear(*args)
    assert (s.abrasion_score, s.estimated_falls_remaining, s.visual_rating, s.needs_retirement) == (
        score, falls, rating, retire)


def test_sheath_repr_critical():
    assert repr(m.accumulate_sheath_wear(0.9, 0.5, 37)) == (
        "SheathCondition(score=1.000, rating=CRITICAL, retire=true)")


# --- fall probability, cumulative risk, daily exposure ------------------------------------------

def test_fall_probability():
    assert m.compute_fall_probability(10.1, 10.1, "SPORT") == 0.5
    assert m.compute_fall_probability(10.1, 10.1, "Trad") == 0.32739298293223956
    assert m.compute_fall_probability(10.1, 10.1, "boulder") == 0.6456563062257954
    assert m.compute_fall_probability(11.0, 10.0, "sport") == 0.95
    assert m.compute_fall_probability(8.0, 10.0, "sport") == 0.01
    assert m.compute_fall_probability(math.inf, 0, "trad") == 0.95
    assert math.isnan(m.compute_fall_probability(math.nan, 10.0, "sport"))


@pytest.mark.parametrize(
    "style, message",
    [
        (" Sport", 'unknown style: " Sport"'),
        ("bouldering", 'unknown style: "bouldering"'),
        ("", 'unknown style: ""'),
        ("sport\x00", 'unknown style: "sport\\0"'),
    ],
)
def test_unknown_style(style, message):
    with pytest.raises(ValueError) as info:
        m.compute_fall_probability(10.0, 10.0, style)
    assert str(info.value) == message


def test_style_checked_after_grades():
    with pytest.raises(TypeError, match="^argument 'climber_grade_numeric': "):
        m.compute_fall_probability(10.0, "5.10a", "nope")


def test_cumulative_risk():
    r = m.compute_cumulative_risk(0.3, 10, 7.0, 100, 1)
    assert type(r) is m.PyCumulativeRisk
    assert (r.expected_falls, r.expected_total_force_kn, r.rope_life_consumed_pct,
            r.retirement_climbs_remaining) == pytest.approx((3.0, 21.0, 4.0, 32))
    assert type(r.retirement_climbs_remaining) is int
    assert repr(r) == "CumulativeRisk(falls=3.00, force=21.0kN, life=4%)"
    assert m.compute_cumulative_risk(0.3, 10, 7.0, 5, 1).retirement_climbs_remaining == 0


@pytest.mark.parametrize(
    "args, falls, force, pct, remaining",
    [
        ((0.2, 5, 3.5, 200, 10), 1.0, 3.5, 5.25, 379),
        ((0.3, 0, 7.0, 1, 0), 0.0, 0.0, 0.0, 999999999),
        ((0.0, 10, 7.0, 5, 0), 0.0, 0.0, 0.0, 4294967295),
        ((0.5, 4, 20.0, 0, 0), 2.0, 40.0, 100.0, 0),
    ],
)
def test_cumulative_risk_cases(args, falls, force, pct, remaining):
    r = m.compute_cumulative_risk(*args)
    assert (r.expected_falls, r.expected_total_force_kn, r.rope_life_consumed_pct) == pytest.approx(
        (falls, force, pct), abs=1e-12)
    assert r.retirement_climbs_remaining == remaining


def test_cumulative_risk_counts_are_unsigned_32_bit():
    with pytest.raises(OverflowError, match=U32_RANGE):
        m.compute_cumulative_risk(0.3, -1, 7.0, 100, 0)
    with pytest.raises(OverflowError, match=U32_RANGE):
        m.compute_cumulative_risk(0.3, 1, 7.0, 2**32, 0)
    with pytest.raises(TypeError, match="^argument 'falls_taken_so_far': "):
        m.compute_cumulative_risk(0.3, 1, 7.0, 100, 1.0)


def test_daily_exposure():
    d = m.compute_daily_exposure([(0.5, 2), (0.25, 4)], 7.0, 2, 0)
    assert type(d) is m.PyDailyExposureReport
    assert (d.total_expected_falls, d.total_expected_force_kn, d.rope_life_consumed_pct,
            d.critical_pitch_index, d.retirement_projected) == (2.0, 14.0, 100.0, 1, True)
    assert repr(d) == "DailyExposureReport(falls=2.00, life=100%, retire=true)"

    d = m.compute_daily_exposure(((0.5, 2), (0.25, 4), (0.1, 10)), 7.0, 20, 0)
    assert (d.total_expected_falls, d.total_expected_force_kn, d.rope_life_consumed_pct) == pytest.approx(
        (3.0, 21.0, 15.0))
    assert (d.critical_pitch_index, d.retirement_projected) == (-1, False)


def test_daily_exposure_rope_already_spent():
    d = m.compute_daily_exposure([], 7.0, 5, 6)
    assert (d.total_expected_falls, d.total_expected_force_kn, d.rope_life_consumed_pct,
            d.critical_pitch_index, d.retirement_projected) == (0.0, 0.0, 100.0, -1, True)
    assert m.compute_daily_exposure([(0.0, 3)], 7.0, 5, 6).critical_pitch_index == 0


@pytest.mark.parametrize(
    "pitches, exc, message",
    [
        ("ab", TypeError, "argument 'pitches': "),
        ({(0.5, 1)}, TypeError, "argument 'pitches': 'set' object is not an instance of 'Sequence'"),
        ([[0.5, 1]], TypeError, "argument 'pitches': 'list' object is not an instance of 'tuple'"),
        ([(0.5, 1, 2)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([(0.5, -1)], OverflowError, U32_RANGE),
        ([(0.5, 1.0)], TypeError, "argument 'pitches': "),
    ],
)
def test_daily_exposure_pitch_errors(pitches, exc, message):
    with pytest.raises(exc) as info:
        m.compute_daily_exposure(pitches, 7.0, 5, 0)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)


# --- result classes -------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "obj, fields",
    [
        (m.accumulate_sheath_wear(0.0, 0.05, 37.0),
         ["abrasion_score", "estimated_falls_remaining", "visual_rating", "needs_retirement"]),
        (m.compute_cumulative_risk(0.3, 10, 7.0, 100, 1),
         ["expected_falls", "expected_total_force_kn", "rope_life_consumed_pct",
          "retirement_climbs_remaining"]),
        (m.compute_daily_exposure([(0.5, 2)], 7.0, 2, 0),
         ["total_expected_falls", "total_expected_force_kn", "rope_life_consumed_pct",
          "critical_pitch_index", "retirement_projected"]),
    ],
)
def test_result_classes_are_read_only(obj, fields):
    cls = type(obj)
    assert cls.__doc__ in (
        "Sheath condition after accumulated abrasion.",
        "Cumulative risk projection over repeated attempts.",
        "Aggregated exposure across a full climbing day.",
    )
    assert [n for n in cls.__dict__ if n in fields] == fields
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(AttributeError):
        setattr(obj, fields[0], 1)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})

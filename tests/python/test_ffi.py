"""The C calculators against the Python functions of the same models, through ctypes on the
module's own library file, and the library's exported symbols."""

import ctypes
import math
import shutil
import struct
import subprocess

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import tervalo._nativecore as m

LIB = ctypes.CDLL(m.__file__)

D, I32, U32 = ctypes.c_double, ctypes.c_int32, ctypes.c_uint32
PD, PI32 = ctypes.POINTER(D), ctypes.POINTER(I32)

SIGNATURES = {
    "tervalo_abi_version": (I32, []),
    "tervalo_abrasion_increment": (D, [U32, D, D, D]),
    "tervalo_accumulate_sheath_wear": (D, [D, D, D, PI32, PI32]),
    "tervalo_compute_fall_factor": (D, [D, D]),
    "tervalo_compute_force_curve": (I32, [D, D, D, D, D, D, PD, I32]),
    "tervalo_compute_impact_force": (D, [D, D, D, D, D, I32]),
    "tervalo_cord_anchor_strength": (D, [D, U32, I32, D]),
    "tervalo_cumulative_risk": (None, [D, I32, D, I32, I32, PD, PD, PD, PI32]),
    "tervalo_degrade_rope": (I32, [D, I32, I32, PD, PD, PI32]),
    "tervalo_dynamic_belay_reduction": (D, [D, D, U32, I32, I32]),
    "tervalo_fall_probability": (None, [D, D, U32, I32, PD, PD]),
    "tervalo_half_rope_forces": (D, [D, D, D, D, I32, PD, PD]),
    "tervalo_haul_forces": (D, [D, U32, D, PD, PD]),
    "tervalo_knot_strength_factor": (D, [U32, D]),
    "tervalo_quad_distribution": (D, [D, D, I32, PD, PD]),
    "tervalo_rappel_load": (D, [D, D]),
    "tervalo_sliding_x_distribution": (D, [D, D, PD, PD]),
    "tervalo_static_elongation": (D, [D, D, D]),
    "tervalo_twin_rope_forces": (None, [D, D, D, D, D, PD, PD]),
}


class C:
    """The calculators with their C signatures."""


for _name, (_res, _args) in SIGNATURES.items():
    _f = getattr(LIB, _name)
    _f.restype, _f.argtypes = _res, _args
    setattr(C, _name.removeprefix("tervalo_"), _f)

ROCKS = ["granite", "limestone", "sandstone", "basalt", "ice"]
KNOTS = ["figure_eight_retrace", "figure_eight_on_bight", "bowline", "clove_hitch",
         "munter_hitch", "double_fishermans", "overhand_on_bight", "alpine_butterfly"]
DEVICES = ["atc", "grigri", "tube", "reverso", "reverso_guide", "megajul", "giga_jul",
           "click_up", "i_device", "sum", "munter"]
STYLES = ["sport", "trad", "boulder"]
RATINGS = ["NEW", "GOOD", "WORN", "CRITICAL"]
HAUL = [m.HaulSystem.ThreeToOne, m.HaulSystem.FiveToOne, m.HaulSystem.SixToOne,
        m.HaulSystem.Piggyback]
INT32_MAX = 2**31 - 1


def same(a, b):
    """Bit for bit: -0.0 differs from 0.0 and NaN equals NaN."""
    return struct.pack("<d", a) == struct.pack("<d", b)


def name_or(table, code, fallback):
    return table[code] if 0 <= code < len(table) else table[fallback]


def u32(code):
    """What a C caller's signed int becomes in an unsigned code parameter."""
    return code & 0xFFFFFFFF


def out_doubles(n):
    return [D(12345.5) for _ in range(n)]


SPECIAL = [0.0, -0.0, 1.0, 0.5, 2.0, 9.5, 20.0, 80.0, -3.0, 1e-12, 1e300, math.inf, -math.inf,
           math.nan]
real = st.one_of(st.sampled_from(SPECIAL), st.floats(-300.0, 300.0), st.floats())
code = st.one_of(st.integers(-2, 12), st.integers(-(2**31), 2**31 - 1))
count = st.one_of(st.integers(-5, 30), st.integers(-(2**31), 2**31 - 1))
table = settings(max_examples=300, derandomize=True, deadline=None)


@table
@given(code, real, real, real)
@example(8, 2.0, 3.0, 0.5)
def test_abrasion_increment(rock, force, duration, speed):
    expected = m.compute_abrasion_increment(name_or(ROCKS, rock, 0), force, duration, speed)
    assert same(C.abrasion_increment(u32(rock), force, duration, speed), expected)


@table
@given(real, real, real)
def test_accumulate_sheath_wear(score, increment, sheath):
    expected = m.accumulate_sheath_wear(score, increment, sheath)
    rating, retire = I32(-1), I32(-1)
    got = C.accumulate_sheath_wear(score, increment, sheath, ctypes.byref(rating),
                                   ctypes.byref(retire))
    assert same(got, expected.abrasion_score)
    assert RATINGS[rating.value] == expected.visual_rating
    assert retire.value == int(expected.needs_retirement)


@table
@given(real, real)
@example(10.0, 2.0)
@example(1.0, 0.0)
@example(1.0, math.nan)
def test_fall_factor(fall, rope_out):
    try:
        expected = m.compute_fall_factor(fall, rope_out)
    except ValueError:
        expected = -1.0
    assert same(C.compute_fall_factor(fall, rope_out), expected)


@settings(max_examples=60, derandomize=True, deadline=None)
@given(real, real, real, real, real,
       st.one_of(st.sampled_from([0.1, 0.5, 1.0, 2.0]), st.floats(0.05, 10.0)))
@example(80.0, 4.0, 10.0, 20.0, 0.1, 1.0)
@example(80.0, 0.0, 10.0, 20.0, 0.0, 1.0)
@example(math.nan, 4.0, 10.0, 20.0, 0.1, 0.5)
def test_force_curve(mass, fall, rope_out, k, damping, step_ms):
    expected = m.compute_force_curve(mass, fall, rope_out, k, damping, step_ms)
    n = len(expected)
    buf = (D * (n + 1))(*([12345.5] * (n + 1)))
    assert C.compute_force_curve(mass, fall, rope_out, k, damping, step_ms, buf, n + 1) == n
    assert bytes(buf)[: 8 * n] == struct.pack(f"<{n}d", *expected)
    assert buf[n] == 12345.5
    if n > 1:
        head = (D * (n - 1))()
        written = C.compute_force_curve(mass, fall, rope_out, k, damping, step_ms, head, n - 1)
        assert written == n - 1
        assert bytes(head) == struct.pack(f"<{n - 1}d", *expected[: n - 1])


@table
@given(real, code, real)
@example(100.0, 0, 0.1)
@example(100.0, 4, 0.1)
@example(100.0, 3, 0.5)
def test_haul_forces(load, system, friction):
    expected = m.compute_haul_system_force(load, HAUL[system] if 0 <= system < 4 else HAUL[0],
                                           friction)
    ma, effort = out_doubles(2)
    ret = C.haul_forces(load, u32(system), friction, ctypes.byref(ma), ctypes.byref(effort))
    assert same(ma.value, expected.actual_ma) and same(ret, expected.actual_ma)
    assert same(effort.value, expected.hauler_effort_n)


@table
@given(real, real, real, real, real, st.sampled_from([0, 1, -1, 2, INT32_MAX]))
@example(80.0, 1.0, 20.0, 0.35, 20.0, 0)
@example(80.0, 1.7, 20.0, 0.35, -40.0, 1)
def test_impact_force(mass, ff, k, friction, temp, wet):
    k_t = m.apply_temperature_modifier(k, temp)
    expected = m.apply_wet_modifier(m.compute_impact_force_uiaa(mass, ff, k_t, friction), wet != 0)
    assert same(C.compute_impact_force(mass, ff, k, friction, temp, wet), expected)


@table
@given(real, code, count, real)
@example(22.0, 8, 0, 7.0)
@example(22.0, -1, -3, 7.0)
def test_cord_anchor_strength(mbs, knot, strands, diameter):
    expected = m.compute_cord_anchor_strength(mbs, name_or(KNOTS, knot, 6), max(strands, 1),
                                              diameter)
    assert same(C.cord_anchor_strength(mbs, u32(knot), strands, diameter), expected)


@table
@given(code, real)
@example(8, 9.5)
def test_knot_strength_factor(knot, diameter):
    expected = m.compute_knot_strength_factor(name_or(KNOTS, knot, 3), diameter)
    assert same(C.knot_strength_factor(u32(knot), diameter), expected)


@table
@given(real, count, real, count, count)
@example(0.3, 0, 8.0, 10, 0)
@example(0.3, 5, 8.0, 10, 12)
@example(0.5, 3, 6.0, 0, 0)
def test_cumulative_risk(p, attempts, peak, rated, taken):
    expected = m.compute_cumulative_risk(p, max(attempts, 0), peak, rated if rated >= 2 else 1,
                                         max(taken, 0))
    falls, force, life = out_doubles(3)
    climbs = I32(-1)
    C.cumulative_risk(p, attempts, peak, rated, taken, ctypes.byref(falls), ctypes.byref(force),
                      ctypes.byref(life), ctypes.byref(climbs))
    assert same(falls.value, expected.expected_falls)
    assert same(force.value, expected.expected_total_force_kn)
    assert same(life.value, expected.rope_life_consumed_pct)
    assert climbs.value == min(expected.retirement_climbs_remaining, INT32_MAX)


# Worked by hand from the model: state 2 from the rated number of falls on, 1 from 80 % of it;
# stiffness x (1 + 0.2 x min(taken / rated, 1)); the standard drop W + sqrt(W^2 + 2 W 1.772 k)
# with W = 80 x 9.81 / 1000 = 0.7848 kN and k the degraded stiffness, 0 when negative or NaN.
# A count below 0 taken is 0, a rated number below 2 is 1.
@pytest.mark.parametrize(
    "k, taken, rated, state, degraded, force",
    [
        (20.0, 0, 10, 0, 20.0, 8.284302319487607),
        (20.0, 7, 10, 0, 22.8, 8.786691176465723),
        (20.0, 8, 10, 1, 23.2, 8.855908652471481),
        (20.0, 4, 5, 1, 23.2, 8.855908652471481),  # 80 % of 5 is exactly 4
        (20.0, 10, 10, 2, 24.0, 8.992592628959384),
        (20.0, 25, 10, 2, 24.0, 8.992592628959384),  # no stiffer past the rated number
        (20.0, -3, 10, 0, 20.0, 8.284302319487607),
        (20.0, 1, 0, 2, 24.0, 8.992592628959384),
        (20.0, 1, -5, 2, 24.0, 8.992592628959384),
        (20.0, 0, 1, 0, 20.0, 8.284302319487607),
        (0.0, 10, 10, 2, 0.0, 1.5696),
        (-50.0, 3, 10, 0, -53.0, 1.5696),
        (math.nan, 3, 10, 0, math.nan, 1.5696),
    ],
)
def test_degrade_rope(k, taken, rated, state, degraded, force):
    stiffness, impact = out_doubles(2)
    got = I32(-1)
    ret = C.degrade_rope(k, taken, rated, ctypes.byref(stiffness), ctypes.byref(impact),
                         ctypes.byref(got))
    assert ret == got.value == state
    assert stiffness.value == pytest.approx(degraded, rel=1e-12, nan_ok=True)
    assert impact.value == pytest.approx(force, rel=1e-12)


@table
@given(real, real, code, st.sampled_from([0, 1, 2, -1]), st.sampled_from([0, 1, -7]))
def test_dynamic_belay_reduction(climber, belayer, device, standing, soft):
    expected = m.compute_dynamic_belay_reduction(climber, belayer, name_or(DEVICES, device, 0),
                                                 standing != 0, soft != 0)
    got = C.dynamic_belay_reduction(climber, belayer, u32(device), standing, soft)
    assert same(got, expected)


@table
@given(real, real, code, count)
@example(11.0, 10.5, 3, -5)
def test_fall_probability(route, climber, style, attempts):
    p = m.compute_fall_probability(route, climber, name_or(STYLES, style, 0))
    prob, falls = out_doubles(2)
    C.fall_probability(route, climber, u32(style), attempts, ctypes.byref(prob),
                       ctypes.byref(falls))
    assert same(prob.value, p)
    assert same(falls.value, p * max(attempts, 0))


@table
@given(real, real, real, real, st.sampled_from([0, 1, 2, -1, 255, 256]))
def test_half_rope_forces(ka, kb, mass, ff, active):
    a_expected, b_expected = m.compute_half_rope_forces(ka, kb, mass, ff, 1 if active == 1 else 0)
    a, b = out_doubles(2)
    ret = C.half_rope_forces(ka, kb, mass, ff, active, ctypes.byref(a), ctypes.byref(b))
    assert same(a.value, a_expected) and same(b.value, b_expected) and same(ret, b_expected)


@table
@given(real, real, real, real, real)
def test_twin_rope_forces(ka, kb, mass, ff, friction):
    a_expected, b_expected = m.compute_twin_rope_forces(ka, kb, mass, ff, friction)
    a, b = out_doubles(2)
    C.twin_rope_forces(ka, kb, mass, ff, friction, ctypes.byref(a), ctypes.byref(b))
    assert same(a.value, a_expected) and same(b.value, b_expected)


@table
@given(real, real)
def test_sliding_x_distribution(load, angle):
    a_expected, b_expected = m.sliding_x_distribution(load, angle)
    a, b = out_doubles(2)
    ret = C.sliding_x_distribution(load, angle, ctypes.byref(a), ctypes.byref(b))
    assert same(a.value, a_expected) and same(b.value, b_expected) and same(ret, a_expected)


@table
@given(real, real, st.sampled_from([0, 1, -1, 2]))
def test_quad_distribution(load, angle, limiter):
    a_expected, b_expected = m.quad_anchor_distribution(load, angle, limiter != 0)
    a, b = out_doubles(2)
    ret = C.quad_distribution(load, angle, limiter, ctypes.byref(a), ctypes.byref(b))
    assert same(a.value, a_expected) and same(b.value, b_expected) and same(ret, a_expected)


@table
@given(real, real, real)
def test_rappel_load_is_the_steady_descent(mass, friction, speed):
    assert same(C.rappel_load(mass, friction), m.compute_rappel_load(mass, friction, speed, False))


@table
@given(real, real, real)
def test_static_elongation(pct, load, length):
    expected = m.compute_static_elongation_under_weight(pct, load, length)
    assert same(C.static_elongation(pct, load, length), expected)


def test_null_out_pointers_are_skipped():
    assert same(C.accumulate_sheath_wear(0.8, 0.1, 37.0, None, None),
                m.accumulate_sheath_wear(0.8, 0.1, 37.0).abrasion_score)
    C.cumulative_risk(0.3, 5, 8.0, 10, 0, None, None, None, None)
    assert C.degrade_rope(20.0, 9, 10, None, None, None) == 1
    C.fall_probability(11.0, 10.5, 0, 3, None, None)
    assert same(C.half_rope_forces(60.0, 50.0, 80.0, 1.0, 1, None, None),
                m.compute_half_rope_forces(60.0, 50.0, 80.0, 1.0, 1)[1])
    C.twin_rope_forces(20.0, 20.0, 80.0, 1.0, 0.2, None, None)


EXPORTS = {
    "PyInit__nativecore",
    "tervalo_abi_version",
    "tervalo_abrasion_increment",
    "tervalo_accumulate_sheath_wear",
    "tervalo_compute_fall_factor",
    "tervalo_compute_force_curve",
    "tervalo_compute_impact_force",
    "tervalo_cord_anchor_strength",
    "tervalo_cumulative_risk",
    "tervalo_degrade_rope",
    "tervalo_dynamic_belay_reduction",
    "tervalo_fall_probability",
    "tervalo_half_rope_forces",
    "tervalo_haul_forces",
    "tervalo_knot_strength_factor",
    "tervalo_quad_distribution",
    "tervalo_rappel_load",
    "tervalo_sliding_x_distribution",
    "tervalo_static_elongation",
    "tervalo_twin_rope_forces",
    "tervalo_world_create",
    "tervalo_world_destroy",
    "tervalo_world_add_rope",
    "tervalo_world_add_bolt",
    "tervalo_world_add_cam",
    "tervalo_world_add_belayer",
    "tervalo_world_add_climber",
    "tervalo_world_add_ledge",
    "tervalo_world_clip_rope",
    "tervalo_world_step",
    "tervalo_world_get_anchor_force",
    "tervalo_world_get_climber_position",
    "tervalo_world_get_force_at_gear",
    "tervalo_world_get_rope_positions",
}


def test_library_exports_only_the_init_function_and_the_c_interface():
    assert len(EXPORTS) == 34
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed to read the library's dynamic symbols"
    out = subprocess.run([nm, "-D", "--defined-only", m.__file__], check=True,
                         capture_output=True, text=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert defined == EXPORTS


def test_abi_version():
    assert C.abi_version() == 3


WORLD = {
    "tervalo_world_create": (ctypes.c_void_p, [D]),
    "tervalo_world_destroy": (None, [ctypes.c_void_p]),
    "tervalo_world_add_rope": (I32, [ctypes.c_void_p, PD, PD, D, D, D, D, D]),
    "tervalo_world_add_bolt": (I32, [ctypes.c_void_p, PD, I32, D]),
    "tervalo_world_add_cam": (I32, [ctypes.c_void_p, PD, PD, D, D]),
    "tervalo_world_add_belayer": (I32, [ctypes.c_void_p, PD, I32, I32, D]),
    "tervalo_world_add_climber": (I32, [ctypes.c_void_p, I32, D]),
    "tervalo_world_add_ledge": (I32, [ctypes.c_void_p, PD, I32, D]),
    "tervalo_world_clip_rope": (None, [ctypes.c_void_p, I32, I32]),
    "tervalo_world_step": (None, [ctypes.c_void_p, D]),
    "tervalo_world_get_anchor_force": (D, [ctypes.c_void_p]),
    "tervalo_world_get_climber_position": (None, [ctypes.c_void_p, PD]),
    "tervalo_world_get_force_at_gear": (D, [ctypes.c_void_p, I32]),
    "tervalo_world_get_rope_positions": (I32, [ctypes.c_void_p, PD, I32]),
}
for _name, (_res, _args) in WORLD.items():
    _f = getattr(LIB, _name)
    _f.restype, _f.argtypes = _res, _args
    setattr(C, _name.removeprefix("tervalo_"), _f)


def point(*xyz):
    return (D * len(xyz))(*xyz)


def test_a_world_scene_reads_the_same_through_c_and_python():
    # Gear of every kind of reading: a bolt holding the fixed first link, a cam that fails as
    # the rope first moves, a cam nothing is clipped to (-0.0), and a body that is no gear (0.0).
    py = m.PyTervaloWorld(9.81)
    links = py.add_rope([0, 10, 0], [0, 8, 0], 3.0, 0.065, 1.0, 50.0, 5.0)
    py_gear = [py.add_bolt([0, 10, 0], 25.0, "glue_in"),
               py.add_cam([0, 9, 0], 12.0, 0.01, [0, 0, 1]),
               py.add_cam([3, 3, 3], 12.0, 1.0, [0, 0, 1])]
    py.clip_rope_to_gear(1, py_gear[1])
    py.clip_rope_to_gear(0, py_gear[0])
    py.add_ledge([[-2, 0, -2], [2, 0, -2], [2, 0, 2], [-2, 0, 2]], 0.6)
    belayer = py.add_belayer([0, 2, 0], 70.0, "atc", True)
    py.add_climber(links[-1], 80.0)

    c = C.world_create(9.81)
    try:
        rope = C.world_add_rope(c, point(0, 10, 0), point(0, 8, 0), 3.0, 0.065, 1.0, 50.0, 5.0)
        c_gear = [C.world_add_bolt(c, point(0, 10, 0), 1, 25.0),
                  C.world_add_cam(c, point(0, 9, 0), point(0, 0, 1), 12.0, 0.01),
                  C.world_add_cam(c, point(3, 3, 3), point(0, 0, 1), 12.0, 1.0)]
        C.world_clip_rope(c, 1, c_gear[1])
        C.world_clip_rope(c, 0, c_gear[0])
        assert C.world_add_ledge(c, point(-2, 0, -2, 2, 0, -2, 2, 0, 2, -2, 0, 2), 4, 0.6) == 0
        c_belayer = C.world_add_belayer(c, point(0, 2, 0), 0, 1, 70.0)
        C.world_add_climber(c, rope, 80.0)

        c_climber, c_rope = point(0, 0, 0), (D * 9)()
        failed = 0
        for _ in range(1440):
            py.step(1 / 240)
            C.world_step(c, 1 / 240)
            failed += len(py.check_failures())
            assert same(C.world_get_anchor_force(c), py.get_force_at_anchor())
            C.world_get_climber_position(c, c_climber)
            assert all(map(same, c_climber, py.get_climber_position()))
            assert C.world_get_rope_positions(c, c_rope, 9) == 9
            assert all(map(same, c_rope, [x for p in py.get_rope_positions() for x in p]))
            for a, b in zip(c_gear + [c_belayer], py_gear + [belayer]):
                assert same(C.world_get_force_at_gear(c, a), py.get_force_at_gear(b))
        assert failed == 1
        assert math.copysign(1, py.get_force_at_gear(py_gear[2])) < 0
    finally:
        C.world_destroy(c)

"""The two-body catch with a liftable belayer through the module."""
import inspect

import pytest

import tervalo._nativecore as m

INF = float("inf")
NAN = float("nan")
LEAD = (80, 60, 4, 10, 20)  # climber, belayer, fall, climber-side rope, stiffness


def test_light_belayer_softens_the_catch():
    r = m.simulate_two_body_fall(*LEAD)
    assert type(r) is m.TwoBodyResult
    assert r.max_belayer_lift_m > 0.5
    assert r.peak_climber_kn < r.peak_fixed_anchor_kn
    assert r.reduction_pct == pytest.approx(
        (1 - r.peak_climber_kn / r.peak_fixed_anchor_kn) * 100, rel=1e-12)
    assert r.peak_belay_kn < r.peak_climber_kn < r.peak_top_piece_kn
    curve = r.force_curve_kn
    assert curve[0] == 0.0 and curve[-1] == 0.0 and len(curve) <= 50_000
    assert max(curve) == r.peak_climber_kn
    assert r.timestep_ms == 0.1
    assert repr(r) == str(r) == (
        f"TwoBodyResult(climber={r.peak_climber_kn:.2f} kN, top={r.peak_top_piece_kn:.2f} kN, "
        f"lift={r.max_belayer_lift_m:.2f} m, \u2212{r.reduction_pct:.1f}% vs fixed)")


def test_defaults():
    explicit = m.simulate_two_body_fall(*LEAD, 0.15, 0.25, 170.0, 0.1)
    by_keyword = m.simulate_two_body_fall(*LEAD, timestep_ms=0.1, mu_top=0.25)
    params = inspect.signature(m.simulate_two_body_fall).parameters.values()
    shown = {p.name: p.default for p in params if p.default is not p.empty}
    as_shown = m.simulate_two_body_fall(*LEAD, **shown)  # help()'s defaults are the ones used
    for r in (explicit, by_keyword, as_shown):
        assert r.force_curve_kn == m.simulate_two_body_fall(*LEAD).force_curve_kn
    with pytest.raises(TypeError) as info:
        m.simulate_two_body_fall(*LEAD, None)
    assert str(info.value) == "argument 'damping_ratio': must be real number, not NoneType"
    with pytest.raises(TypeError) as info:
        m.simulate_two_body_fall(*LEAD, 1, 2, 3, 4, 5)
    assert str(info.value) == (
        "simulate_two_body_fall() takes from 5 to 9 positional arguments but 10 were given")
    with pytest.raises(TypeError) as info:
        m.simulate_two_body_fall(80, 60, 4, mu_top=0.2)
    assert str(info.value) == (
        "simulate_two_body_fall() missing 2 required positional arguments: "
        "'climber_side_rope_m' and 'rope_stiffness_kn'")


def test_rigid_anchor_matches_the_energy_balance():
    r = m.simulate_two_body_fall(*LEAD, damping_ratio=0.0, timestep_ms=0.01)
    assert r.peak_fixed_anchor_kn == pytest.approx(m.compute_impact_force_uiaa(80, 0.4, 20, 0.0),
                                                   abs=1e-3)


@pytest.mark.parametrize("belayer", [1e6, INF])
def test_unlifted_belayer_equals_the_anchor(belayer):
    r = m.simulate_two_body_fall(80, belayer, 4, 10, 20)
    assert r.max_belayer_lift_m == 0.0
    assert r.peak_climber_kn == r.peak_fixed_anchor_kn
    assert r.reduction_pct == 0.0
    assert repr(r).endswith("lift=0.00 m, \u22120.0% vs fixed)")


@pytest.mark.parametrize("step, used, most", [(5.0, 1.0, 5000), (0.0, 0.001, 5_000_000),
                                               (-1.0, 0.001, 5_000_000), (0.1, 0.1, 50_000)])
def test_time_step_clamp(step, used, most):
    r = m.simulate_two_body_fall(*LEAD, timestep_ms=step)
    assert r.timestep_ms == pytest.approx(used, rel=1e-12)
    assert len(r.force_curve_kn) <= most


def test_resting_start_runs_five_seconds():
    r = m.simulate_two_body_fall(80, 60, -1, 10, 20, timestep_ms=1.0)
    assert len(r.force_curve_kn) == 5000
    assert r.force_curve_kn[0] == 0.0


def test_top_piece_clamps():
    at_180 = m.simulate_two_body_fall(*LEAD, theta_top_deg=180.0)
    assert m.simulate_two_body_fall(*LEAD, theta_top_deg=250.0).force_curve_kn == at_180.force_curve_kn
    for mu in (-0.5, NAN, 0.0):
        r = m.simulate_two_body_fall(*LEAD, mu_top=mu)
        assert r.peak_belay_kn == r.peak_climber_kn  # no friction: full tension to the belayer


@pytest.mark.parametrize("args", [(0, 60, 4, 10, 20), (80, 0, 4, 10, 20), (80, 60, 4, -1, 20),
                                  (80, 60, 4, 10, 0), (-80, -60, 4, 10, 20)])
def test_refused_inputs(args):
    with pytest.raises(ValueError) as info:
        m.simulate_two_body_fall(*args)
    assert str(info.value) == "masses, climber_side_rope_m and rope_stiffness_kn must be > 0"


def test_checks_come_after_conversion_and_nan_passes():
    with pytest.raises(TypeError, match="^argument 'timestep_ms': "):
        m.simulate_two_body_fall(0, 60, 4, 10, 20, timestep_ms="x")
    # A NaN belayer mass passes the check and, not being finite, never moves.
    r = m.simulate_two_body_fall(80, NAN, 4, 10, 20)
    assert r.max_belayer_lift_m == 0.0
    assert r.peak_climber_kn == r.peak_fixed_anchor_kn


def test_two_body_result_class():
    cls = m.TwoBodyResult
    assert cls.__doc__ == "Result of a two-body catch simulation."
    names = ["peak_climber_kn", "peak_belay_kn", "peak_top_piece_kn", "max_belayer_lift_m",
             "peak_fixed_anchor_kn", "reduction_pct", "force_curve_kn", "timestep_ms"]
    assert [n for n in vars(cls) if not n.startswith("__")] == names
    assert cls.peak_top_piece_kn.__doc__ == (
        "Peak resultant load on the top piece (T_c + T_b at climber peak), kN.")
    assert cls.force_curve_kn.__doc__ == "Climber-side force curve, kN per timestep."
    r = m.simulate_two_body_fall(*LEAD, timestep_ms=1.0)
    assert r.force_curve_kn == r.force_curve_kn and r.force_curve_kn is not r.force_curve_kn
    with pytest.raises(AttributeError):
        r.reduction_pct = 0.0
    with pytest.raises(TypeError):
        cls()

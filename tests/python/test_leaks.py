"""Repeated calls with good and bad arguments must not grow memory."""
import gc
import sys

import pytest

import tervalo._nativecore as m
from watched_child import SANITIZED, rss_bytes

ROPE = m.calibrate_nonlinear_rope(9.0, 33.0, 80.0)

# name -> (good args, bad args[, rounds]); every function of the module gets an entry as it
# is added. Heavy models (curves, sweeps) give fewer rounds.
CALLS = {
    "compute_fall_factor": ((4.0, 10.0), (4.0, 0.0)),
    "compute_impact_force_uiaa": ((80.0, 0.4, 20.0, 0.35), (80.0, "x", 20.0, 0.35)),
    "compute_elongation": ((5.0, 35.0, 5.0, 10.0), (5.0, 35.0, None, 10.0)),
    "compute_diameter_under_load": ((10.0, 40.0, 8.0), (10.0, 40.0)),
    "apply_wet_modifier": ((8.0, True), (8.0, 1)),
    "apply_temperature_modifier": ((20.0, -5.0), (20.0, [1.0])),
    "compute_stiffness_from_spec": ((8.8, 35.0, 80.0), (8.8, 35.0, 80.0, 1.0)),
    "compute_static_elongation_under_weight": ((5.0, 80.0, 30.0), ("a", 80.0, 30.0)),
    "compute_top_rope_impact": ((20.0, 80.0, 0.5, 20.0, 0.35), (20.0, 80.0, 0.5, 20.0, object())),
    "compute_rappel_load": ((80.0, 0.5, 1.5, True), (80.0, 0.5, 1.5, None)),
    "compute_force_curve": ((80.0, 4.0, 10.0, 20.0, 0.1, 1.0), (80.0, 4.0, 10.0, 20.0, 0.1, "x"),
                            5_000),
    "compute_energy_budget": ((80.0, 4.0, 2.0, 0.5, 0.3), (80.0, 4.0, 2.0, 0.5)),
    "compute_haul_system_force": ((100.0, m.HaulSystem.ThreeToOne, 0.1), (100.0, 0, 0.1)),
    "calibrate_nonlinear_rope": ((9.0, 33.0, 80.0), (25.0, 33.0, 80.0)),
    "compute_impact_force_nonlinear": ((80.0, 1.0, ROPE, 0.0), (80.0, 1.0, 9.0, 0.0), 20_000),
    "compute_force_curve_nonlinear": ((80.0, 4.0, 10.0, ROPE, 0.1, 1.0),
                                      (80.0, 4.0, 10.0, None, 0.1, 1.0), 5_000),
    "capstan_tension_ratio": ((0.3, 3.0), (0.3, "x")),
    "compute_route_friction": ((6.0, [170.0, 20.0, 10.0], 0.3), (-6.0, [170.0], 0.3)),
    "route_transmission_fraction": (([170.0, 20.0], 0.3), ("abc", 0.3)),
    "simulate_two_body_fall": ((80.0, 60.0, 4.0, 10.0, 20.0, 0.15, 0.25, 170.0, 1.0),
                               (80.0, 0.0, 4.0, 10.0, 20.0), 1_000),
    "batch_sweep_fall_factors": ((80.0, [0.2, 1.0, 1.8], 20.0, 0.3), (80.0, [0.2, "x"], 20.0, 0.3),
                                 50_000),
    "batch_sweep_rope_out": ((80.0, 4.0, 5.0, 15.0, 8, 20.0, 0.3),
                             (80.0, 4.0, 0.0, 15.0, 8, 20.0, 0.3), 50_000),
    "parallel_force_curves": (([(80.0, 4.0, 10.0, 20.0, 0.1, 1.0)] * 3, ),
                              ([(80.0, 4.0, 10.0, 20.0, 0.1, 1.0), (80.0, 4.0)], ), 2_000),
    "sweep_climber_height": ((80.0, 0.0, 10.0, 9.0, 14.0, 8, 20.0, 0.3),
                             (80.0, 0.0, 10.0, 9.0, 14.0, 2**63, 20.0, 0.3), 50_000),
    "resolve_anchor_forces_2d": (([(-1.0, 0.0), (1.0, 0.5)], [1.0, 0.5], 10.0, 30.0),
                                 ([(0.0, 1.0, 2.0)], [1.0], 10.0, 0.0)),
    "sliding_x_distribution": ((10.0, 60.0), (10.0, "x")),
    "quad_anchor_distribution": ((10.0, 60.0, True), (10.0, 60.0, 1)),
    "cordelette_distribution": (([(-1.0, 0.0), (1.0, 0.0)], 10.0, 0.0), ([], 10.0, 0.0)),
    "simulate_component_failure": (([8.0, 4.5, 2.0], [5.0, 5.0, 5.0]), ([1.0], [1.0, 2.0])),
    "compute_anchor_load_sweep": (([(-1.0, 0.0), (1.0, 0.0)], 10.0, 0.0, 90.0, 16),
                                  ([(-1.0, 0.0), [1.0, 0.0]], 10.0, 0.0, 90.0, 16), 50_000),
    "compute_half_rope_forces": ((20.0, 18.0, 80.0, 0.5, 1), (20.0, 18.0, 80.0, 0.5, 2)),
    "compute_twin_rope_forces": ((20.0, 18.0, 80.0, 0.5, 0.1), (20.0, 18.0, 80.0, "x", 0.1)),
    "compute_dynamic_belay_reduction": (
        (80.0, 60.0, "grigri", True, True), (80.0, 60.0, "Gri\u0301gri", True, True)),
    "compute_knot_strength_factor": (("bowline", 10.0), ("no knot\t", 10.0)),
    "compute_cord_anchor_strength": ((22.0, "figure_8", 2, 7.0), (22.0, "bowline", -1, 7.0)),
    "compute_abrasion_increment": (("granite", 2.0, 1.5, 0.5), ("chalk", 2.0, 1.5, 0.5)),
    "accumulate_sheath_wear": ((0.2, 0.05, 38.0), (0.2, 0.05, b"38")),
    "compute_fall_probability": ((22.0, 23.0, "sport"), (22.0, 23.0, "aid")),
    "compute_cumulative_risk": ((0.3, 40, 6.0, 5, 1), (0.3, -40, 6.0, 5, 1)),
    "compute_daily_exposure": (
        ([(0.5, 2), (0.25, 4)], 7.0, 20, 0), ([(0.5, 2), [0.25, 4]], 7.0, 20, 0), 50_000),
}

ROUNDS = 200_000

# Under the sanitizers freed memory sits in quarantine, so resident size is no measure.
pytestmark = pytest.mark.skipif(SANITIZED,
                                reason="memory growth is not measurable under AddressSanitizer")


def run(fn, good, bad, n):
    for _ in range(n):
        fn(*good)
        try:
            fn(*bad)
        except (TypeError, ValueError, OverflowError, MemoryError):
            pass


@pytest.mark.parametrize("name", sorted(CALLS))
def test_no_growth(name):
    fn = getattr(m, name)
    good, bad, *rest = CALLS[name]
    rounds = rest[0] if rest else ROUNDS
    run(fn, good, bad, max(rounds // 10, 1))  # warm caches and free lists
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    run(fn, good, bad, rounds)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 100
    assert rss_bytes() - rss < 2048 * 1024


def test_every_function_is_exercised():
    functions = [n for n in m.__all__ if callable(getattr(m, n)) and not isinstance(getattr(m, n), type)]
    missing = sorted(set(functions) - set(CALLS))
    assert not missing, f"add leak-test calls for {missing}"


SQUARE = [[-1, 0, -1], [1, 0, -1], [1, 0, 1], [-1, 0, 1]]
WORLD_ERRORS = (TypeError, ValueError, OverflowError, MemoryError, RuntimeError)


def world_round(i):
    """Builds a world, uses every method, with good and bad arguments, and drops it."""
    w = m.PyTervaloWorld(9.81)
    links = w.add_rope([0, 10, 0], [1, 10, 0], 1.0, 0.065, 0.25, 50.0, 5.0)
    bolt = w.add_bolt([0.5, 10.2, 0], 0.05, "glue-in")
    w.add_cam([3, 3, 3], 10.0, 0.5, [0, 0, 1])
    w.add_belayer([0, 0, 0], 70.0, "grigri", True)
    w.add_rock_face(SQUARE, 0.7)
    w.add_ledge(SQUARE, 0.7)
    w.add_climber(links[-1], 80.0)
    w.clip_rope_to_gear(2, bolt)
    w.set_rope_edge_contacts([((0.5, 10, 0), 1.0)])
    w.step(1 / 240)
    run = w.step_n(30, 1 / 240)
    run.to_json(), repr(run), run.peak_anchor_force(), run.peak_deceleration_g()
    run.force_curve_numpy()
    for frame in run.frames:
        repr(frame), frame.rope_positions, frame.per_gear_forces, frame.failures
    w.get_rope_positions(), w.get_force_at_gear(bolt), w.get_force_at_anchor()
    w.get_climber_velocity(), w.get_climber_position(), w.check_failures()
    if i % 100 == 0:
        r = w.simulate_pendulum_fall([1, 9, 0], [0, 10, 0], 1.0)
        repr(r), r.swing_arc_positions
    bad = [
        lambda: w.add_climber(99, 80.0),
        lambda: w.clip_rope_to_gear(0, 2**64 - 1),
        lambda: w.get_force_at_gear(99),
        lambda: w.add_bolt([0, 0], 1.0, ""),
        lambda: w.add_rope([0, 0, 0], [0, 1, 0], "x", 0.065, 0.25, 50.0, 5.0),
        lambda: w.set_rope_edge_contacts([((0, 0, 0), 1.0), [(0, 0, 0), 1.0]]),
        lambda: w.step_n(2**64 - 1, 0.1),
        lambda: w.step_n(-1, 0.1),
        lambda: w.add_belayer([0, 0, 0], 70.0, "tube", 1),
    ]
    for call in bad:
        try:
            call()
        except WORLD_ERRORS:
            pass
    if i % 50 == 0:
        try:
            w.add_rock_face([[0, 0, 0]], 0.5)  # refused inside the world: a fault
        except BaseException as e:  # noqa: B036 - the fault exception is no Exception
            if isinstance(e, Exception):
                raise


def test_worlds_built_stepped_and_dropped_do_not_grow():
    for i in range(50):
        world_round(i)
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    for i in range(500):
        world_round(i)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 100
    assert rss_bytes() - rss < 4096 * 1024

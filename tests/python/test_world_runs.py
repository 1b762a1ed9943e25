"""Recorded runs, their JSON text, and the pendulum swing, through the world class."""
import json
import math

import pytest

import tervalo._nativecore as m

W = m.PyTervaloWorld
DT = 1 / 240


def fall_scene(bolt_kn=1e6):
    """A rope over a bolt with a climber on its end, and a cam nothing is clipped to."""
    w = W(9.81)
    links = w.add_rope([0, 10, 0], [1, 10, 0], 1.0, 0.065, 0.25, 50.0, 5.0)
    bolt = w.add_bolt([0.5, 10.2, 0], bolt_kn, "")
    w.add_cam([3, 3, 3], 10.0, 1.0, [0, 0, 1])
    w.clip_rope_to_gear(2, bolt)
    w.add_climber(links[-1], 80.0)
    return w, bolt


def test_zero_steps():
    w, _ = fall_scene()
    before = w.get_rope_positions()
    run = w.step_n(0, 0.01)
    assert run.frames == [] and run.dt_seconds == 0.01 and run.total_time_seconds == 0.0
    assert run.to_json() == '{"dt_s":0.010000,"total_s":0.0000,"frames":[]}'
    assert run.peak_anchor_force() == 0.0 and run.peak_deceleration_g() == 0.0
    assert run.force_curve_numpy() == []
    assert repr(run) == "SimFrameData(frames=0, dt=0.0100s, total=0.00s, peak=0.00kN)"
    for dt in (math.inf, math.nan):
        assert math.isnan(w.step_n(0, dt).total_time_seconds)
    assert w.get_rope_positions() == before
    assert w.step_n(1, 0.5).frames[0].timestamp_ms == 500.0  # the clock had not moved


def test_frames_match_single_steps():
    recorded, _ = fall_scene()
    by_hand, bolt = fall_scene()
    run = recorded.step_n(40, DT)
    assert len(run.frames) == 40
    for frame in run.frames:
        by_hand.step(DT)
        assert frame.rope_positions == by_hand.get_rope_positions()
        assert frame.climber_position == by_hand.get_climber_position()
        assert frame.climber_velocity == by_hand.get_climber_velocity()
        assert frame.anchor_force_kn == by_hand.get_force_at_anchor()
        gear = frame.per_gear_forces
        assert gear[0] == by_hand.get_force_at_gear(bolt)
        assert gear[1] == 0.0 and math.copysign(1, gear[1]) < 0  # unclipped cam: -0.0
    assert run.force_curve_numpy() == [f.anchor_force_kn for f in run.frames]
    peak = max(f.anchor_force_kn for f in run.frames)
    assert run.peak_anchor_force() == peak > 0
    assert run.peak_deceleration_g() == peak * 1000 / 784.8000000000001


def test_times():
    w = W(9.81)
    w.step(1.0)
    run = w.step_n(1, 0.01)
    assert run.frames[0].timestamp_ms == 1010.0
    assert '"t":1010.000,' in run.to_json()

    run = W(9.81).step_n(3, 0.1)
    assert run.total_time_seconds == 0.30000000000000004
    assert run.to_json().startswith('{"dt_s":0.100000,"total_s":0.3000,')
    assert repr(run) == "SimFrameData(frames=3, dt=0.1000s, total=0.30s, peak=0.00kN)"
    assert [repr(f) for f in run.frames] == [
        "SimFrame(t=100.0ms, anchor=0.00kN, failures=0)",
        "SimFrame(t=200.0ms, anchor=0.00kN, failures=0)",
        "SimFrame(t=300.0ms, anchor=0.00kN, failures=0)",
    ]


def test_json_of_a_scene_at_rest():
    # No gravity and a rope whose link spacing is its link length: nothing moves. Gear 0 is
    # clipped to links at rest (+0), gear 1 to nothing (-0); there is no climber.
    w = W(0.0)
    w.add_rope([0.1, 10, 0], [0.1, 9.5, 0], 1.0, 0.065, 0.5, 50.0, 5.0)
    bolt = w.add_bolt([0.1, 10, 0], 25.0, "")
    w.add_cam([2, 2, 2], 10.0, 0.5, [0, 0, 1])
    w.clip_rope_to_gear(0, bolt)
    w.clip_rope_to_gear(1, bolt)
    frame = ('{"t":%s,"anchor_kn":0.0000,"climber":[0,0,0],'
             '"rope":[[0.10000000149011612,10,0],[0.10000000149011612,9.5,0]],'
             '"gear":[0.0000,-0.0000]}')
    expected = ('{"dt_s":0.100000,"total_s":0.3000,"frames":['
                + ",".join(frame % t for t in ("100.000", "200.000", "300.000")) + "]}")
    assert w.step_n(3, 0.1).to_json() == expected


@pytest.mark.parametrize("y, text", [
    (2.0**60, "1152921504606847000"),
    (3e17, "299999995292024800"),  # its float32 is 299999995292024832 exactly
    (123456.5, "123456.5"),
])
def test_json_writes_large_positions_in_their_shortest_digits(y, text):
    w = W(0.0)
    w.add_rope([0.0, y, 0], [0.0, y - 0.5, 0], 1.0, 0.065, 0.5, 50.0, 5.0)
    assert f'"rope":[[0,{text},0],' in w.step_n(1, 0.1).to_json()


def test_json_is_one_line_of_the_fixed_keys():
    w, _ = fall_scene()
    text = w.step_n(5, DT).to_json()
    assert not any(c in text for c in " \t\n")
    data = json.loads(text)
    assert list(data) == ["dt_s", "total_s", "frames"]
    assert all(list(f) == ["t", "anchor_kn", "climber", "rope", "gear"] for f in data["frames"])
    assert len(data["frames"][0]["rope"]) == 4 and len(data["frames"][0]["gear"]) == 2


def test_a_failure_shows_only_in_the_frame_of_its_step():
    probe, _ = fall_scene(bolt_kn=0.05)
    for k in range(240):
        probe.step(DT)
        if probe.check_failures():
            break
    else:
        pytest.fail("the bolt should break")
    assert k > 0
    expected = probe.check_failures()[0]

    w, _ = fall_scene(bolt_kn=0.05)
    run = w.step_n(k + 5, DT)
    for i, frame in enumerate(run.frames):
        assert len(frame.per_gear_forces) == 2
        if i != k:
            assert frame.failures == []
    event = run.frames[k].failures[0]
    assert repr(run.frames[k]).endswith("failures=1)")
    assert repr(event) == repr(expected)
    assert event.timestamp_ms == run.frames[k].timestamp_ms
    assert w.check_failures() == []  # the world keeps only the last step's events


def test_records_are_copies():
    w, _ = fall_scene(bolt_kn=0.05)
    run = w.step_n(30, DT)
    a, b = run.frames, run.frames
    assert a is not b and a[0] is not b[0]
    assert [repr(f) for f in a] == [repr(f) for f in b]
    assert a[0].rope_positions == b[0].rope_positions
    a[0].rope_positions[0][0] = 99.0
    a[0].per_gear_forces.append(1.0)
    assert run.frames[0].rope_positions[0][0] != 99.0
    assert len(run.frames[0].per_gear_forces) == 2
    before = run.to_json()
    w.step_n(10, DT)
    assert run.to_json() == before
    with pytest.raises(AttributeError):
        run.dt_seconds = 1.0
    with pytest.raises(AttributeError):
        a[0].timestamp_ms = 1.0


def test_pendulum_without_a_climber():
    w = W(9.81)
    r = w.simulate_pendulum_fall([1, 5, 0], [0, 8, 0], 1.0)
    assert r.swing_arc_positions == []
    assert (r.wall_impact_velocity_mps, r.wall_impact_force_kn, r.terrain_contact) == (
        0.0, 0.0, False)
    assert repr(r) == "PendulumResult(impact_v=0.00m/s, impact_f=0.00kN, wall=false)"
    assert len(w.get_rope_positions()) == math.ceil(math.sqrt(10) / 0.08)
    assert w.step_n(1, 0.0).frames[0].timestamp_ms == pytest.approx(5000.0)


def test_pendulum_swing_through_the_wall_line():
    w = W(9.81)
    links = w.add_rope([0, 10, 0], [1.5, 10, 0], 1.5, 0.065, 0.5, 50.0, 5.0)
    w.add_climber(links[-1], 80.0)
    r = w.simulate_pendulum_fall(climber_pos=[1.5, 9.5, 0], last_piece_pos=[0, 10, 0],
                                 lateral_offset_m=1.5)
    arc = r.swing_arc_positions
    assert len(arc) == 1200 and all(len(p) == 3 for p in arc)
    assert arc[-1] == w.get_climber_position()
    assert r.terrain_contact is True
    assert r.wall_impact_velocity_mps > 1.0
    assert r.wall_impact_force_kn == pytest.approx(1.6 * r.wall_impact_velocity_mps, rel=1e-6)
    assert repr(r).endswith("kN, wall=true)")
    assert arc is not r.swing_arc_positions

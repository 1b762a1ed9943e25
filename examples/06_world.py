"""A lead fall and a pendulum swing in the 3D simulation world."""
import json
import os
import tempfile

import tervalo._nativecore as m

DT = 1 / 240
GROUND = [[-3, 0, -3], [3, 0, -3], [3, 0, 3], [-3, 0, 3]]
BOLT_HEIGHTS = (3.0, 6.0, 9.0)


def lead_fall(top_bolt_kn):
    """A belayer on the ground, a rope of 1 m links from the belay up through three bolts to
    the leader, who comes off 1.5 m above the top bolt. Recorded for 3 s."""
    w = m.PyTervaloWorld(9.81)
    w.add_ledge(GROUND, 0.8)
    w.add_belayer([0.5, 0.9, 0], 75.0, "grigri", True)
    links = w.add_rope([0, 1, 0], [0, 11, 0], 10.0, 0.065, 1.0, 50.0, 5.0)
    for y, kn in zip(BOLT_HEIGHTS, (25.0, 25.0, top_bolt_kn)):
        bolt = w.add_bolt([0, y, 0], kn, "glue-in")
        w.clip_rope_to_gear(int(y) - 1, bolt)  # the rope link level with the bolt
    w.add_climber(links[-1], 80.0)
    return w.step_n(720, DT)


def report(run):
    frames = run.frames
    print(" ", run)
    peak = max(frames, key=lambda f: f.anchor_force_kn)
    print(f"  peak anchor force {run.peak_anchor_force():.2f} kN "
          f"({run.peak_deceleration_g():.1f} g on an 80 kg mass) at {peak.timestamp_ms:.1f} ms")
    lowest = min(frames, key=lambda f: f.climber_position[1])
    print(f"  lowest point of the leader {lowest.climber_position[1]:.2f} m "
          f"at {lowest.timestamp_ms:.1f} ms")
    failures = [e for f in frames for e in f.failures]
    for event in failures:
        print(f"  bolt at {BOLT_HEIGHTS[event.gear_index]:.0f} m failed: {event}")
    if not failures:
        print("  no bolt failed")
    print("  anchor force every 0.25 s (kN):",
          " ".join(f"{f:.2f}" for f in run.force_curve_numpy()[59::60]))
    print("  largest force on each bolt (kN):",
          ", ".join(f"{y:.0f} m: {max(f.per_gear_forces[i] for f in frames):.2f}"
                    for i, y in enumerate(BOLT_HEIGHTS)))


# The rope is a chain of rigid links, so the catch is abrupt: the peak is one step's change
# of the leader's velocity, far above what a stretching rope would give.
print("lead fall, three sound bolts:")
run = lead_fall(25.0)
report(run)
path = os.path.join(tempfile.gettempdir(), "tervalo_lead_fall.json")
text = run.to_json()
with open(path, "w") as f:
    f.write(text)
first = json.loads(text)["frames"][0]
print(f"  JSON text written to {path}: {len(text) / 1e6:.2f} MB, {len(run.frames)} frames "
      f"of {len(first['rope'])} rope points and {len(first['gear'])} gear forces")

print("\nthe same fall with a corroded top bolt rated 1.5 kN:")
report(lead_fall(1.5))

# A pendulum: the leader is 2 m to the side of the last bolt when they fall, and swings back
# under it.
print("\npendulum, 2 m beside the last bolt:")
w = m.PyTervaloWorld(9.81)
w.add_bolt([0, 10, 0], 25.0, "glue-in")
side = w.add_rope([0, 10, 0], [2, 10, 0], 2.0, 0.065, 0.5, 50.0, 5.0)
w.add_climber(side[-1], 80.0)
swing = w.simulate_pendulum_fall([2, 9.5, 0], [0, 10, 0], 2.0)
print(" ", swing)
arc = swing.swing_arc_positions
xs = [p[0] for p in arc]
print(f"  {len(arc)} positions over 5 s: x from {min(xs):.2f} to {max(xs):.2f} m, "
      f"lowest {min(p[1] for p in arc):.2f} m")
print(f"  fastest pass under the bolt {swing.wall_impact_velocity_mps:.2f} m/s: "
      f"{swing.wall_impact_force_kn:.2f} kN if the wall stopped it within 0.05 s")

"""The simulation world where its model holds, and what each of its readings is.

Each rope below hangs from its first link, which the world fixes in place, and runs straight
down in links spaced by their own length, so that the joint points of neighbouring links meet
where the links are made. The rope has the 65 g/m of a 9.8 mm single rope's datasheet; the
climber is the 80 kg test mass of the rope standards.

The two readings of the world:
- anchor force: the climber's mass times its acceleration against gravity over one step, in
  kN; a climber at rest reads its weight, 80 kg x 9.81 m/s^2 = 0.785 kN.
- gear force: the momentum of the rope links pinned to a piece, divided by the step length,
  in kN; it reads how fast the clipped link moves, not the load the piece holds.
Neither is the peak force of a fall on a real rope: for that, use the fall models
(examples/01_lead_fall.py to 03_sweeps.py).
"""
import json
import math
import os
import tempfile

import tervalo._nativecore as m

G = 9.81
DT = 1 / 240
MASS_KG = 80.0
ROPE_KG_PER_M = 0.065
LINK_M = 1.0
JOINT_STIFFNESS, JOINT_DAMPING = 50.0, 5.0
ANCHOR = [0.0, 10.0, 0.0]


def short_rope(w, links=3):
    """Three 1 m links straight down from the anchor; returns their handles."""
    bottom = [ANCHOR[0], ANCHOR[1] - (links - 1) * LINK_M, ANCHOR[2]]
    return w.add_rope(ANCHOR, bottom, links * LINK_M, ROPE_KG_PER_M, LINK_M,
                      JOINT_STIFFNESS, JOINT_DAMPING)


print("1. An 80 kg climber hanging on 3 m of rope in three 1 m links, from a bolt at 10 m")
w = m.PyTervaloWorld(G)
bolt = w.add_bolt(ANCHOR, 25.0, "glue-in")  # a glue-in bolt's usual rating, 25 kN
links = short_rope(w)
w.clip_rope_to_gear(0, bolt)  # rope-link index 0: the fixed first link, at the bolt
w.add_climber(links[-1], MASS_KG)
start_y = w.get_climber_position()[1]
run = w.step_n(1440, DT)  # 6 s
forces = run.force_curve_numpy()
rest = run.frames[-1]
# Where rigid links would hold the climber: its joint 0.5 m below the last link's centre, and
# its centre 0.4 m below its joint.
held_y = ANCHOR[1] - 2 * LINK_M - 0.5 - 0.4
print(f"  the climber is made at {start_y:.2f} m, {start_y - held_y:.2f} m above where its joint "
      "holds it, so it drops onto the rope")
print(f"  first 5 s: readings from {min(forces[:1200]):.2f} to {max(forces[:1200]):.2f} kN while "
      "it bounces on the engine's soft joints: the engine's catch of that drop, not a rope force")
print(f"  at rest at {rest.timestamp_ms / 1000:.0f} s: {rest.anchor_force_kn:.3f} kN, its weight "
      f"({MASS_KG:.0f} kg x {G} m/s^2 = {MASS_KG * G / 1000:.3f} kN)")
print(f"  it rests {held_y - rest.climber_position[1]:.2f} m lower than rigid links would hold it: "
      f"the joints give under a mass {MASS_KG / (ROPE_KG_PER_M * LINK_M):.0f} times a link's")
print(f"  the bolt holds the whole rope and reads {max(f.per_gear_forces[0] for f in run.frames):.2f}"
      " kN throughout: the link clipped to it is fixed and never moves")
path = os.path.join(tempfile.gettempdir(), "tervalo_hanging_climber.json")
text = run.to_json()
with open(path, "w") as f:
    f.write(text)
first = json.loads(text)["frames"][0]
print(f"  the run as JSON text in {path}: {len(run.frames)} frames, each with the climber's "
      f"position, {len(first['rope'])} link positions and {len(first['gear'])} gear reading")

print("\n2. A cam failing under a moving rope")
# A mid-size cam is rated about 12 kN; placement quality scales that rating. The gear reading
# is a link's momentum per step, about 0.1 kN here, so only a piece set this badly can fail.
for quality in (1.0, 0.01):
    w = m.PyTervaloWorld(G)
    links = short_rope(w)
    cam = w.add_cam([0.0, 9.0, 0.0], 12.0, quality, [0.0, 0.0, 1.0])
    w.clip_rope_to_gear(1, cam)  # the middle link, level with the cam
    w.add_climber(links[-1], MASS_KG)
    run = w.step_n(1440, DT)
    readings = [f.per_gear_forces[0] for f in run.frames]
    events = [e for f in run.frames for e in f.failures]
    print(f"  12 kN cam, placement quality {quality}: largest reading {max(readings):.3f} kN, "
          f"in the first step ({run.frames[0].timestamp_ms:.1f} ms), as the climber's drop "
          "pulls the middle link")
    for event in events:
        print(f"    {event}")
        print(f"    fails when that reading ({event.force_kn:.3f} kN) exceeds its effective "
              f"strength, 12 kN x {quality} = {event.mbs_kn:.2f} kN; the cam is released")
    if not events:
        print("    holds: a piece of real strength never fails from this reading")

print("\n3. The pendulum run, with the climber hanging under the last piece")
w = m.PyTervaloWorld(G)
bolt = w.add_bolt(ANCHOR, 25.0, "glue-in")
links = short_rope(w)
w.clip_rope_to_gear(0, bolt)
w.add_climber(links[-1], MASS_KG)
w.step_n(1440, DT)  # 6 s, to rest
climber = w.get_climber_position()
LATERAL_M = 2.0
swing = w.simulate_pendulum_fall(climber, ANCHOR, LATERAL_M)
arc = swing.swing_arc_positions
xs = [p[0] for p in arc]
print(f"  {swing}")
print(f"  the run hangs a new rope from the piece to {[round(c, 2) for c in climber]} and pushes "
      f"its end sideways at {math.sqrt(2 * G * LATERAL_M):.2f} m/s (a free fall of "
      f"{LATERAL_M:.0f} m)")
print(f"  that rope is not joined to the climber, so the climber stays: {len(arc)} positions over "
      f"5 s, x within {min(xs) * 1000:.1f} to {max(xs) * 1000:.1f} mm of the piece")
print(f"  impact_v: the climber's fastest speed within 0.3 m (in x) of the piece, "
      f"{swing.wall_impact_velocity_mps:.2f} m/s, from the pushed rope end, which starts inside "
      "the climber, knocking against it")
print(f"  impact_f: 80 kg x that speed / 0.05 s = {swing.wall_impact_force_kn:.2f} kN, a formula "
      "on that speed, not an engine reading; 80 kg whatever the climber's mass")
print("  wall=true: the climber moved while within 0.3 m of the piece in x, at any height; no rock "
      "face is consulted")

print("\n   For contrast, a climber 2 m beside the piece on two 1 m links laid sideways:")
w = m.PyTervaloWorld(G)
w.add_bolt(ANCHOR, 25.0, "glue-in")
side = w.add_rope(ANCHOR, [2.0, ANCHOR[1], 0.0], 2.0, ROPE_KG_PER_M, LINK_M,
                  JOINT_STIFFNESS, JOINT_DAMPING)
w.add_climber(side[-1], MASS_KG)
start = w.get_climber_position()
swing = w.simulate_pendulum_fall(start, ANCHOR, 2.0)
lowest = min(p[1] for p in swing.swing_arc_positions)
free = math.sqrt(2 * G * (start[1] - lowest))
print(f"  {swing}")
print(f"  it passes under the piece at {swing.wall_impact_velocity_mps:.2f} m/s; a free swing "
      f"down to its lowest point ({start[1] - lowest:.2f} m) gives {free:.2f} m/s: the joints, "
      "made 2 m apart, add energy as the engine pulls them together")

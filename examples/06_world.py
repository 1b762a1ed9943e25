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
import signal
import tempfile
import time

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
run = w.step_n(3600, DT)  # 15 s
forces = run.force_curve_numpy()
rest = run.frames[-1]
# Where rigid links would hold the climber: its joint 0.5 m below the last link's centre, and
# its centre 0.4 m below its joint.
held_y = ANCHOR[1] - 2 * LINK_M - 0.5 - 0.4
print(f"  the climber is made at {start_y:.2f} m, {start_y - held_y:.2f} m above where its joint "
      "holds it")
heights = [start_y] + [f.climber_position[1] for f in run.frames[:3]]
speeds = [(b - a) / DT for a, b in zip(heights, heights[1:])]
print(f"  its joint, not gravity, moves it first: {', '.join(f'{v:+.2f}' for v in speeds)} m/s in "
      f"the first three steps, pulled down at about {(speeds[0] - speeds[2]) / (2 * DT) / G:.1f} g "
      "from the first step on, faster than a fall, while the light last link is pulled up to "
      "meet it")
print(f"  first 5 s: readings from {min(forces[:1200]):.2f} to {max(forces[:1200]):.2f} kN while "
      "it bounces on the engine's soft joints: the engine's catch of that pull, not a rope force")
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
          f"in the first step ({run.frames[0].timestamp_ms:.1f} ms), as the climber, pulled onto "
          "its joint, pulls the middle link")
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
w.step_n(3600, DT)  # 15 s, to rest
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
      f"{swing.wall_impact_velocity_mps:.2f} m/s: the climber, at rest, barely stirs as the "
      "pushed rope end, which starts inside it, passes")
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

print("\n4. Where the world's model gives way: the figures of the README's limits, each with its "
      "scene")
WEIGHT_KN = MASS_KG * G / 1000


def hung_climber(links, link_m, seconds):
    """The climber on `links` links of `link_m` hung straight down from the anchor, `seconds`
    long: the run, and the height at which rigid links would hold the climber."""
    w = m.PyTervaloWorld(G)
    bottom = [ANCHOR[0], ANCHOR[1] - (links - 1) * link_m, ANCHOR[2]]
    rope = w.add_rope(ANCHOR, bottom, links * link_m, ROPE_KG_PER_M, link_m, JOINT_STIFFNESS,
                      JOINT_DAMPING)
    w.add_climber(rope[-1], MASS_KG)
    return w.step_n(round(seconds / DT), DT), bottom[1] - 0.5 - 0.4


print("  The climber, pulled onto its joint, bounces; every body moves as the engine computes it")
for links, link_m, seconds in ((3, 1.0, 20), (5, 1.0, 20), (10, 1.0, 20), (20, 0.5, 10),
                               (100, 0.1, 10)):
    run, held_y = hung_climber(links, link_m, seconds)
    forces = run.force_curve_numpy()
    per_s = round(1 / DT)
    # The first whole second from which every reading stays within 2 % of the weight.
    settled = next((s for s in range(seconds)
                    if all(abs(f - WEIGHT_KN) < 0.02 * WEIGHT_KN for f in forces[s * per_s:])),
                   None)
    if settled is not None:
        end = f"within 2 % of its weight from {settled} s on"
    else:
        end = f"last second {min(forces[-per_s:]):.2f} to {max(forces[-per_s:]):.2f} kN"
    print(f"  {links} links of {link_m} m (climber {MASS_KG / (ROPE_KG_PER_M * link_m):.0f} times "
          f"a link), {seconds} s: up to {max(forces):.2f} kN "
          f"({max(forces) / WEIGHT_KN:.1f} times its weight), {end}; it ends "
          f"{held_y - run.frames[-1].climber_position[1]:.2f} m below where rigid links hold it")

w = m.PyTervaloWorld(G)
rope = w.add_rope(ANCHOR, [0.0, 7.0, 0.0], 3.0, ROPE_KG_PER_M, LINK_M, JOINT_STIFFNESS,
                  JOINT_DAMPING)
w.add_climber(rope[-1], MASS_KG)
first = []
for _ in range(3):
    reading = w.step_n(1, DT).frames[0].anchor_force_kn
    first.append((w.get_climber_velocity()[1], reading))
print("  3 m laid from 10 m to 7 m in 1 m links, their joints 0.5 m apart: the links pulled "
      "together lift the climber, "
      f"{', '.join(f'{v:+.2f}' for v, _ in first)} m/s in the first three steps (about "
      f"{(first[2][0] - first[0][0]) / (2 * DT) / G:.1f} g up from the first step on), the "
      "anchor reading "
      f"{', '.join(f'{f:.2f}' for _, f in first)} kN")

print("  10 m of rope in 1 m links, a 25 kN bolt 5 cm beside its middle link and clipped there, "
      "the climber on its end, 10 s:")
for laid, start, end in (("laid upwards from a belay at 0 m", [0.0, 0.0, 0.0], [0.0, 9.0, 0.0]),
                         ("hung straight down from 10 m", ANCHOR, [0.0, 1.0, 0.0])):
    w = m.PyTervaloWorld(G)
    rope = w.add_rope(start, end, 10.0, ROPE_KG_PER_M, LINK_M, JOINT_STIFFNESS, JOINT_DAMPING)
    middle = w.get_rope_positions()[5]
    bolt = w.add_bolt([middle[0] + 0.05, middle[1], middle[2]], 25.0, "glue-in")
    w.clip_rope_to_gear(5, bolt)
    w.add_climber(rope[-1], MASS_KG)
    run = w.step_n(2400, DT)
    print(f"    {laid}: up to {run.peak_anchor_force():.2f} kN at the anchor, "
          f"{max(f.per_gear_forces[0] for f in run.frames):.2f} kN at the bolt")


def interrupt(signum, frame):
    raise KeyboardInterrupt  # as Ctrl-C's own handler does


print("  Building, dropping and Ctrl-C while building, on this machine:")
STRAIGHT = "0.1 m laid straight, 0.1 m apart"
OVERLAPPING = "0.5 m over 10 m, overlapping"
ROPES = {STRAIGHT: lambda n: ([0, 0, 0], [0, -0.1 * n, 0], 0.1 * n, 0.1),
         OVERLAPPING: lambda n: ([0, 10, 0], [0, 0, 0], 0.5 * n, 0.5)}
for kind, counts, too_long in ((STRAIGHT, (1000, 5000, 10000), 100_000),
                               (OVERLAPPING, (6000,), 12_000)):
    for n in counts:
        start, end, length, link = ROPES[kind](n)
        w = m.PyTervaloWorld(G)
        t = time.monotonic()
        w.add_rope(start, end, length, ROPE_KG_PER_M, link, JOINT_STIFFNESS, JOINT_DAMPING)
        built = time.monotonic() - t
        t = time.monotonic()
        del w
        print(f"    {n:,} links of {kind}: built in {built:.2f} s, the world dropped in "
              f"{time.monotonic() - t:.3f} s")
    start, end, length, link = ROPES[kind](too_long)
    w = m.PyTervaloWorld(G)
    previous = signal.signal(signal.SIGALRM, interrupt)
    signal.setitimer(signal.ITIMER_REAL, 1.0)
    t = time.monotonic()
    try:
        w.add_rope(start, end, length, ROPE_KG_PER_M, link, JOINT_STIFFNESS, JOINT_DAMPING)
    except KeyboardInterrupt:
        answered = time.monotonic() - t - 1.0
    signal.signal(signal.SIGALRM, previous)
    print(f"    the signal 1 s into {too_long:,} links of {kind}: the call ends {answered:.2f} s "
          f"later, {len(w.get_rope_positions())} links left in the world")

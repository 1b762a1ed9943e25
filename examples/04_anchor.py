"""How a two-bolt anchor shares the peak force of a fall, and how a weak anchor unzips."""
import math

import numpy as np

import tervalo._nativecore as m

# A leader 2 m above the belay with no piece clipped falls past it: 2 m down to the belay and
# 2 m below it, a 4 m fall on the 2 m of rope out, fall factor 2, the hardest catch there is.
# The anchor holds the belayer's side of the rope.
MASS_KG, ROPE_OUT_M = 80.0, 2.0
FALL_M = 2 * ROPE_OUT_M
ROPE_STIFFNESS_KN, BELAY_FRICTION = 20.0, 0.35
ff = m.compute_fall_factor(FALL_M, ROPE_OUT_M)
peak_kn = m.compute_impact_force_uiaa(MASS_KG, ff, ROPE_STIFFNESS_KN, BELAY_FRICTION)
print(f"a {FALL_M:.1f} m fall on {ROPE_OUT_M:.1f} m of rope: fall factor {ff:.2f}, "
      f"peak force on the anchor {peak_kn:.2f} kN")

# Two bolts 0.7 m apart, the right one 0.1 m higher; slings meet 0.6 m below.
bolts = [(-0.35, 0.0), (0.35, 0.1)]
sling_m = 0.6
half_gap = (bolts[1][0] - bolts[0][0]) / 2
opening_deg = math.degrees(2 * math.atan2(half_gap, sling_m))
print(f"\nbolt geometry {bolts}, sling legs open at {opening_deg:.1f} deg")

print(f"{'rig':<28}{'bolt A kN':>10}{'bolt B kN':>10}")
a, b = m.sliding_x_distribution(peak_kn, opening_deg)
print(f"{'sliding X':<28}{a:>10.2f}{b:>10.2f}")
a, b = m.quad_anchor_distribution(peak_kn, opening_deg, True)
print(f"{'quad, limiter knots':<28}{a:>10.2f}{b:>10.2f}")
# The cordelette takes the load's direction counter-clockwise from +x (straight down is -90);
# the load-angle sweep below measures it from straight down, + to the right.
for label, angle in (("cordelette, load down", -90.0), ("cordelette, load 25 deg R", -65.0)):
    a, b = m.cordelette_distribution(bolts, peak_kn, angle)
    print(f"{label:<28}{a:>10.2f}{b:>10.2f}")

print("\nsliding X as the legs open:")
for angle in (0, 30, 60, 90, 120, 150):
    print(f"  {angle:>3} deg: {m.sliding_x_distribution(peak_kn, angle)[0]:6.2f} kN per bolt")

# Where the load swings sideways (a traverse off the belay), the bolt geometry decides. With
# two bolts the master point lies on the line between them, so whichever bolt the load pulls
# away from takes all of it; a third bolt above shares the swing.
steps = 7
angles = np.linspace(-60.0, 60.0, steps)
for label, geometry in (("two bolts", bolts), ("plus a bolt 0.4 m above", bolts + [(0.0, 0.4)])):
    flat = m.compute_anchor_load_sweep(geometry, peak_kn, -60.0, 60.0, steps)
    grid = np.array(flat).reshape(steps, len(geometry))  # row per angle, column per bolt
    print(f"\nload-angle sweep, {label} (0 = straight down, + = right), kN per bolt:")
    for angle, row in zip(angles, grid):
        print(f"{angle:>7.0f} deg " + "".join(f"{f:>8.2f}" for f in row))

# A trad anchor of three pieces, the load drifted 30 deg right of straight down: the middle
# piece takes more than its strength and pops. Only the part of its load above its strength
# passes on, in equal shares to the pieces still holding; that tips the weakest piece over its
# strength too, and the last piece takes the rest, well under its own. The final loads list a
# failed piece at its strength (MBS), the load at which it gave way, so they still add up to
# the 12 kN; a real failed piece holds nothing.
pieces = [(-0.4, 0.0), (0.0, 0.25), (0.45, -0.05)]
mbs_kn = [3.5, 6.0, 9.0]
loads = m.cordelette_distribution(pieces, 12.0, -60.0)
result = m.simulate_component_failure(loads, mbs_kn)
final = result.redistributed_forces
print("\ncascade of a three-piece trad anchor under 12 kN:")
print("  loads  ", " ".join(f"{x:6.2f}" for x in loads), "kN")
print("  MBS    ", " ".join(f"{x:6.2f}" for x in mbs_kn), "kN")
print("  final  ", " ".join(f"{x:6.2f}" for x in final), f"kN (sum {sum(final):.2f} kN)")
print(f"  {result!r}: pieces {' then '.join(str(i) for i in result.failed_indices)} (from 0) "
      "failed; each failed piece is listed at its MBS")

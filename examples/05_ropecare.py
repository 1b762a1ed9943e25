"""A lead fall on a rope pair, softened by the belayer, and what a season does to the rope.

Rope stiffnesses come from datasheet figures (impact force, dynamic elongation, test mass) of
the kind manufacturers publish: a single rope of 8.8 kN and 34 % (80 kg, as in
01_lead_fall.py), half-rope strands of 5.8 kN / 32 % and 6.2 kN / 30 % (55 kg, one strand),
and a twin pair of 8.6 kN / 33 % (80 kg on both strands) whose second strand comes from a
stiffer batch (9.2 kN / 31 %). The stiffness follows from the impact force and the test mass;
the dynamic elongation is passed as the datasheet gives it, and does not change it.
"""

from tervalo import _nativecore as core

MASS_KG = 80.0
FALL_FACTOR = 0.8
HALF_STIFFNESS_KN = (core.compute_stiffness_from_spec(5.8, 32.0, 55.0),
                     core.compute_stiffness_from_spec(6.2, 30.0, 55.0))
# A twin pair is tested on both strands together: each strand is half the pair's stiffness.
TWIN_STIFFNESS_KN = (core.compute_stiffness_from_spec(8.6, 33.0, 80.0) / 2,
                     core.compute_stiffness_from_spec(9.2, 31.0, 80.0) / 2)
SINGLE_STIFFNESS_KN = core.compute_stiffness_from_spec(8.8, 34.0, 80.0)
RATED_FALLS = 8  # UIAA test falls on a 9.8 mm single rope's datasheet
CORD_7MM_KN = 12.0  # 7 mm accessory cord, as rated on a typical datasheet

print(f"Lead fall: {MASS_KG:.0f} kg climber, fall factor {FALL_FACTOR}")

single = core.compute_impact_force_uiaa(MASS_KG, FALL_FACTOR, SINGLE_STIFFNESS_KN, 0.0)
print(f"  for comparison, on a single rope:    {single:.2f} kN")

for active, label in ((0, "A"), (1, "B")):
    a, b = core.compute_half_rope_forces(*HALF_STIFFNESS_KN, MASS_KG, FALL_FACTOR, active)
    print(f"  half ropes, strand {label} clipped last:  A {a:.2f} kN   B {b:.2f} kN")

for friction in (0.0, 0.3, 1.0):
    a, b = core.compute_twin_rope_forces(*TWIN_STIFFNESS_KN, MASS_KG, FALL_FACTOR, friction)
    print(f"  twin ropes, inter-rope friction {friction:.1f}: A {a:.2f} kN   B {b:.2f} kN"
          f"   (sum {a + b:.2f} kN)")

print("\nDynamic belay (climber 80 kg, belayer 60 kg): peak force multiplied by")
print(f"  {'device':<14}{'seated':>9}{'standing':>10}{'soft catch':>12}")
for device in ("grigri", "atc", "megajul", "munter"):
    seated = core.compute_dynamic_belay_reduction(MASS_KG, 60.0, device, False, False)
    standing = core.compute_dynamic_belay_reduction(MASS_KG, 60.0, device, True, False)
    soft = core.compute_dynamic_belay_reduction(MASS_KG, 60.0, device, True, True)
    print(f"  {device:<14}{seated:>9.3f}{standing:>10.3f}{soft:>12.3f}")

a, b = core.compute_half_rope_forces(*HALF_STIFFNESS_KN, MASS_KG, FALL_FACTOR, 0)
soft = core.compute_dynamic_belay_reduction(MASS_KG, 60.0, "atc", True, True)
print(f"  half-rope strand A with a soft catch on an atc: {a * soft:.2f} kN instead of {a:.2f} kN")

print(f"\nAnchor built from 7 mm accessory cord ({CORD_7MM_KN:.0f} kN), joined with a double "
      "fisherman's:")
for strands in (1, 2, 3, 4):
    kn = core.compute_cord_anchor_strength(CORD_7MM_KN, "double_fishermans", strands, 7.0)
    print(f"  {strands} strand(s): {kn:.1f} kN")
print(f"  figure eight on a bight in 9.8 mm rope keeps "
      f"{core.compute_knot_strength_factor('figure_eight_on_bight', 9.8):.1%} of the rope's strength")

# A season: each outing the rope runs over rock a few times, and takes some falls.
print(f"\nA season on one 9.8 mm rope (sheath 37 %, {RATED_FALLS} rated falls):")
outings = [
    ("limestone sport", "limestone", 8, 1.5, 2.0, 0.5, 10.6, 10.4, "sport", 6),
    ("granite trad", "granite", 5, 2.5, 3.0, 0.4, 9.2, 9.4, "trad", 3),
    ("sandstone cracks", "sandstone", 6, 2.0, 2.0, 0.6, 9.5, 9.5, "trad", 4),
    ("limestone project", "limestone", 10, 1.5, 2.0, 0.5, 11.1, 10.6, "sport", 10),
]
peak_kn = single * soft
score = 0.0
falls_taken = 0
for name, rock, contacts, force_kn, seconds, speed, route, climber, style, attempts in outings:
    increment = core.compute_abrasion_increment(rock, force_kn, seconds, speed)
    for _ in range(contacts):
        sheath = core.accumulate_sheath_wear(score, increment, 37.0)
        score = sheath.abrasion_score
    p = core.compute_fall_probability(route, climber, style)
    risk = core.compute_cumulative_risk(p, attempts, peak_kn, RATED_FALLS, falls_taken)
    print(f"  {name:<18} p(fall) {p:.2f}  {risk!r}  {sheath!r}")
    falls_taken += round(risk.expected_falls)
print(f"  fall peak used for the projections: {peak_kn:.2f} kN; falls counted so far: {falls_taken}")

day = [(0.15, 1), (0.35, 2), (0.6, 4), (0.2, 1)]
report = core.compute_daily_exposure(day, peak_kn, RATED_FALLS, falls_taken)
where = ("no pitch" if report.critical_pitch_index < 0
         else f"pitch {report.critical_pitch_index + 1}")
print(f"\nA last multi-pitch day {day}:")
print(f"  {report!r}; rated falls reached at {where}")

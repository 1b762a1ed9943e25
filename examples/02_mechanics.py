"""The same lead fall, followed through time and along the rope.

An 80 kg climber 3 m above the last bolt with 12 m of rope out, on a single rope whose
datasheet gives an impact force of 8.8 kN and 34 % dynamic elongation (80 kg test mass):
the force-time curve of the catch, where the fall's energy goes, the rope modelled with a
calibrated nonlinear force law, the friction of the quickdraws between climber and belayer,
a catch by a light belayer who is lifted off the ground, and hauling the climber afterwards.
"""
import tervalo._nativecore as m

MASS_KG = 80.0
FALL_M = 6.0
ROPE_OUT_M = 12.0
IMPACT_KN, DYNAMIC_PCT, STATIC_PCT, TEST_MASS_KG = 8.8, 34.0, 8.0, 80.0
DAMPING = 0.1
STEP_MS = 0.1
# The rope turns at each quickdraw, top piece first.
BENDS_DEG = [165.0, 25.0, 15.0, 10.0]
MU_CARABINER = 0.3

k = m.compute_stiffness_from_spec(IMPACT_KN, DYNAMIC_PCT, TEST_MASS_KG)
ff = m.compute_fall_factor(FALL_M, ROPE_OUT_M)

print("Force-time curve (RK4, damping ratio 0.1, 0.1 ms steps)")
curve = m.compute_force_curve(MASS_KG, FALL_M, ROPE_OUT_M, k, DAMPING, STEP_MS)
peak = max(curve)
t_peak_ms = curve.index(peak) * STEP_MS
print(f"  {len(curve)} samples = {len(curve) * STEP_MS:.0f} ms of rope tension; "
      f"peak {peak:.2f} kN at {t_peak_ms:.0f} ms "
      f"(energy balance without damping: {m.compute_impact_force_uiaa(MASS_KG, ff, k, 0.0):.2f} kN)")
WIDTH = 40
for i in range(0, len(curve), len(curve) // 12):
    bar = "#" * round(curve[i] / peak * WIDTH)
    print(f"  {i * STEP_MS:6.0f} ms {curve[i]:5.2f} kN |{bar}")

print("\nEnergy budget at the peak")
stretch_m = m.compute_elongation(STATIC_PCT, DYNAMIC_PCT, peak, ROPE_OUT_M) - ROPE_OUT_M
budget = m.compute_energy_budget(MASS_KG, FALL_M, peak, stretch_m, 0.35)
print(f"  {budget}")
print(f"  energy at the catch {budget.kinetic_energy_j:.0f} J; rope stretch {stretch_m:.2f} m")

print("\nNonlinear rope calibrated from the datasheet")
rope = m.calibrate_nonlinear_rope(IMPACT_KN, DYNAMIC_PCT, TEST_MASS_KG)
print(f"  {rope}")
print(f"  force at the test elongation: {rope.force_at_strain(rope.eps_star):.2f} kN")
for fall_factor in (0.3, ff, 1.0, 1.772):
    lin = m.compute_impact_force_uiaa(MASS_KG, fall_factor, k, 0.0)
    nl = m.compute_impact_force_nonlinear(MASS_KG, fall_factor, rope, 0.0)
    print(f"  fall factor {fall_factor:5.3f}: linear {lin:5.2f} kN, nonlinear {nl:5.2f} kN")
nl_curve = m.compute_force_curve_nonlinear(MASS_KG, FALL_M, ROPE_OUT_M, rope, DAMPING, STEP_MS)
print(f"  nonlinear curve: {len(nl_curve)} samples, peak {max(nl_curve):.2f} kN")

print(f"\nRoute friction over {len(BENDS_DEG)} quickdraws (mu {MU_CARABINER})")
route = m.compute_route_friction(peak, BENDS_DEG, MU_CARABINER)
print(f"  {route}")
for i, (bend, load) in enumerate(zip(BENDS_DEG, route.piece_loads_kn)):
    print(f"  piece {i + 1}: bend {bend:5.1f} deg, load {load:5.2f} kN")
print(f"  the belayer holds {m.route_transmission_fraction(BENDS_DEG, MU_CARABINER) * 100:.0f} % "
      "of the climber's force")

print("\nTwo-body catch: the belayer is lifted off the ground")
for belayer_kg in (55.0, 80.0, 110.0):
    catch = m.simulate_two_body_fall(MASS_KG, belayer_kg, FALL_M, ROPE_OUT_M, k,
                                     damping_ratio=DAMPING)
    print(f"  {belayer_kg:5.0f} kg belayer: {catch}")
catch = m.simulate_two_body_fall(MASS_KG, 55.0, FALL_M, ROPE_OUT_M, k, damping_ratio=DAMPING)
print(f"  light belayer: climber peak {catch.peak_climber_kn:.2f} kN against "
      f"{catch.peak_fixed_anchor_kn:.2f} kN on a rigid anchor")

print("\nHauling the climber back up (80 kg)")
for loss, what in ((0.04, "pulleys"), (0.12, "screw-gates")):
    for system in (m.HaulSystem.ThreeToOne, m.HaulSystem.FiveToOne, m.HaulSystem.SixToOne,
                   m.HaulSystem.Piggyback):
        r = m.compute_haul_system_force(MASS_KG, system, loss)
        print(f"  {what:11s} {system!s:28s} {r}")

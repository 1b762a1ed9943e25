"""The same lead fall, swept: how much rope is out, and how far above the bolt the climber is.

An 80 kg climber on a single rope whose datasheet gives an impact force of 8.8 kN (80 kg test
mass), caught with a tube device that takes 35 % of the force. Each sweep evaluates the peak
force for many situations at once on the process-wide thread pool.
"""
import tervalo._nativecore as m

MASS_KG = 80.0
IMPACT_KN, DYNAMIC_PCT, TEST_MASS_KG = 8.8, 34.0, 80.0
TUBE_DEVICE_FRICTION = 0.35
k = m.compute_stiffness_from_spec(IMPACT_KN, DYNAMIC_PCT, TEST_MASS_KG)

FALL_M = 6.0
ROPE_MIN_M, ROPE_MAX_M, ROPE_STEPS = 3.0, 30.0, 10
print(f"A {FALL_M:.0f} m fall on more or less rope (stiffness {k:.2f} kN)")
print("  rope out   fall factor   peak force")
forces = m.batch_sweep_rope_out(MASS_KG, FALL_M, ROPE_MIN_M, ROPE_MAX_M, ROPE_STEPS, k,
                                TUBE_DEVICE_FRICTION)
for i, force in enumerate(forces):
    rope_out = ROPE_MIN_M + (ROPE_MAX_M - ROPE_MIN_M) * i / (ROPE_STEPS - 1)
    ff = min(FALL_M / rope_out, 2.0)
    print(f"  {rope_out:6.1f} m   {ff:11.2f}   {force:7.2f} kN")

# The climber-height sweep counts the rope out from the belay to the last bolt, the same for
# every height: a climber 3 m above the bolt at 12 m falls 6 m on 12 m of rope (factor 0.5).
# examples/01_lead_fall.py counts the rope to the climber instead, which here would be 15 m.
# At or below the bolt the sweep takes a fall of 0.01 m: the rope is taken up suddenly.
BELAY_M, LAST_BOLT_M = 0.0, 12.0
HEIGHT_MIN_M, HEIGHT_MAX_M, HEIGHT_STEPS = 11.0, 16.0, 11
print(f"\nClimbing past the last bolt at {LAST_BOLT_M:.0f} m (belayer on the ground; rope counted "
      f"to the bolt: {LAST_BOLT_M - BELAY_M:.0f} m)")
print("  climber at   fall     peak force")
rows = m.sweep_climber_height(MASS_KG, BELAY_M, LAST_BOLT_M, HEIGHT_MIN_M, HEIGHT_MAX_M,
                              HEIGHT_STEPS, k, TUBE_DEVICE_FRICTION)
for height, fall, force in zip(rows[0::3], rows[1::3], rows[2::3]):
    print(f"  {height:7.1f} m  {fall:5.2f} m  {force:7.2f} kN")
CLIMBER_M = 15.0
to_climber_ff = m.compute_fall_factor(2 * (CLIMBER_M - LAST_BOLT_M), CLIMBER_M - BELAY_M)
print(f"  at {CLIMBER_M:.0f} m with the rope counted to the climber, as in 01: "
      f"{CLIMBER_M - BELAY_M:.0f} m of rope, fall factor {to_climber_ff:.2f}, "
      f"{m.compute_impact_force_uiaa(MASS_KG, to_climber_ff, k, TUBE_DEVICE_FRICTION):.2f} kN")

ffs = [i / 1000 for i in range(2001)]
peaks = m.batch_sweep_fall_factors(MASS_KG, ffs, k, TUBE_DEVICE_FRICTION)
print(f"\nOver {len(ffs)} fall factors from 0 to 2 the peak force runs from {peaks[0]:.2f} kN "
      f"(no fall: the weight taken up suddenly) to {peaks[-1]:.2f} kN (factor 2).")

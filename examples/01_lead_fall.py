"""A lead fall analysed with the closed-form models.

An 80 kg climber is 3 m above the last bolt with 12 m of rope out, on a 9.8 mm single rope
whose datasheet gives an impact force of 8.8 kN, 8 % static and 34 % dynamic elongation.
"""
import tervalo._nativecore as m

MASS_KG = 80.0
ABOVE_BOLT_M = 3.0
ROPE_OUT_M = 12.0
ROPE = {"impact_kn": 8.8, "static_pct": 8.0, "dynamic_pct": 34.0, "diameter_mm": 9.8, "sheath_pct": 38.0}
TUBE_DEVICE_FRICTION = 0.35

fall_m = 2 * ABOVE_BOLT_M
ff = m.compute_fall_factor(fall_m, ROPE_OUT_M)
k = m.compute_stiffness_from_spec(ROPE["impact_kn"], ROPE["dynamic_pct"], MASS_KG)
peak = m.compute_impact_force_uiaa(MASS_KG, ff, k, 0.0)
at_belay = m.compute_impact_force_uiaa(MASS_KG, ff, k, TUBE_DEVICE_FRICTION)

print(f"Fall: {fall_m:.1f} m on {ROPE_OUT_M:.1f} m of rope -> fall factor {ff:.2f}")
print(f"Rope stiffness from the datasheet (8.8 kN test result): {k:.2f} kN")
print(f"Peak force on the climber:                {peak:6.2f} kN")
print(f"Peak force with a tube device (35 %):     {at_belay:6.2f} kN")
print(f"  when wet:                               {m.apply_wet_modifier(at_belay, True):6.2f} kN")
for temp in (-15.0, 0.0, 20.0, 35.0):
    kt = m.apply_temperature_modifier(k, temp)
    print(f"  at {temp:5.1f} C (stiffness {kt:5.2f} kN):     "
          f"{m.compute_impact_force_uiaa(MASS_KG, ff, kt, TUBE_DEVICE_FRICTION):6.2f} kN")

length = m.compute_elongation(ROPE["static_pct"], ROPE["dynamic_pct"], peak, ROPE_OUT_M)
print(f"Rope length at the peak: {length:.2f} m (stretch {length - ROPE_OUT_M:.2f} m)")
print(f"Diameter at the peak:    {m.compute_diameter_under_load(ROPE['diameter_mm'], ROPE['sheath_pct'], peak):.2f} mm")
print(f"Hanging afterwards, the rope stretches "
      f"{m.compute_static_elongation_under_weight(ROPE['static_pct'], MASS_KG, ROPE_OUT_M):.2f} m")
print(f"Top-rope catch with 0.5 m slack on 24 m: "
      f"{m.compute_top_rope_impact(k, MASS_KG, 0.5, 24.0, TUBE_DEVICE_FRICTION):.2f} kN")
print(f"Rappel anchor load: {m.compute_rappel_load(MASS_KG, 0.5, 1.5, False):.2f} kN, "
      f"after a sudden stop at 1.5 m/s: {m.compute_rappel_load(MASS_KG, 0.5, 1.5, True):.2f} kN")

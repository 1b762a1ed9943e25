// Python functions of the rope-physics group.
#include "core/physics.hpp"

#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::physics {
namespace {

using py::signature;

Expected<double> fall_factor(double fall_distance, double rope_out) {
    if (auto ff = compute_fall_factor(fall_distance, rope_out)) return *ff;
    return ModelError{"rope_out must be > 0"};
}

// The stiffness back-calculation takes the elongation for the shape of its call only.
double stiffness_from_spec(double impact_force_kn, double, double mass_kg) {
    return compute_stiffness_from_spec(impact_force_kn, mass_kg);
}

constexpr auto fall_factor_sig = signature("compute_fall_factor", {"fall_distance", "rope_out"});
constexpr auto impact_sig = signature(
    "compute_impact_force_uiaa", {"mass_kg", "fall_factor", "rope_stiffness_kn", "belay_friction"});
constexpr auto elongation_sig =
    signature("compute_elongation", {"rope_static_elongation_pct", "rope_dynamic_elongation_pct",
                                     "applied_force_kn", "rope_length_m"});
constexpr auto diameter_sig = signature(
    "compute_diameter_under_load", {"nominal_diameter_mm", "sheath_percentage", "applied_force_kn"});
constexpr auto wet_sig = signature("apply_wet_modifier", {"impact_force_kn", "is_wet"});
constexpr auto temperature_sig =
    signature("apply_temperature_modifier", {"stiffness_kn", "temp_celsius"});
constexpr auto stiffness_sig = signature(
    "compute_stiffness_from_spec", {"impact_force_kn", "_dynamic_elongation_pct", "mass_kg"});
constexpr auto static_elongation_sig =
    signature("compute_static_elongation_under_weight",
              {"static_elongation_pct", "load_kg", "rope_length_m"});
constexpr auto top_rope_sig =
    signature("compute_top_rope_impact", {"rope_stiffness_kn", "climber_mass_kg", "slack_m",
                                          "rope_length_m", "belay_friction"});
constexpr auto rappel_sig = signature(
    "compute_rappel_load", {"climber_mass_kg", "device_friction", "rappel_speed_mps", "sudden_stop"});

PyMethodDef fall_factor_def = py::function<fall_factor_sig, &fall_factor>(
    "compute_fall_factor(fall_distance, rope_out)\n--\n\n"
    "Compute UIAA fall factor: f = fall_distance / rope_out.\n\n"
    "Clamped to [0.0, 2.0]. Raises ValueError if rope_out <= 0.");

PyMethodDef impact_def = py::function<impact_sig, &compute_impact_force_uiaa>(
    "compute_impact_force_uiaa(mass_kg, fall_factor, rope_stiffness_kn, belay_friction)\n--\n\n"
    "Compute peak impact force using the UIAA 101 / EN 892 energy model.\n\n"
    "F_peak = m*g + sqrt((m*g)^2 + 2*m*g*ff*k_eff), from energy conservation for a mass on a\n"
    "spring. k_eff is the length-normalised rope stiffness in kN, so the force depends only on\n"
    "the fall factor, not on absolute distances. belay_friction is the fraction of force\n"
    "absorbed by the belay device and rope system (0.35 for a tube device passes 65% to the\n"
    "anchor). Returns kN.");

PyMethodDef elongation_def = py::function<elongation_sig, &compute_elongation>(
    "compute_elongation(rope_static_elongation_pct, rope_dynamic_elongation_pct, "
    "applied_force_kn, rope_length_m)\n--\n\n"
    "Interpolate rope elongation for an applied force.\n\n"
    "Linear between the static elongation at low load and the dynamic elongation at the peak\n"
    "test load. Returns the elongated rope length in metres.");

PyMethodDef diameter_def = py::function<diameter_sig, &compute_diameter_under_load>(
    "compute_diameter_under_load(nominal_diameter_mm, sheath_percentage, applied_force_kn)\n--\n\n"
    "Model radial compression (Poisson effect) under axial load.\n\n"
    "A simplified linear model: about 1.5% of the diameter per 10 kN for a typical kernmantle\n"
    "rope, bounded by the sheath percentage. Returns the diameter in mm.");

PyMethodDef wet_def = py::function<wet_sig, &apply_wet_modifier>(
    "apply_wet_modifier(impact_force_kn, is_wet)\n--\n\n"
    "Apply EN 892 wet-condition modifier to impact force.\n\n"
    "Wet nylon ropes are about 10-15% stiffer, so the impact force is higher (EN 892 wet\n"
    "testing clause; published water-absorption data).");

PyMethodDef temperature_def = py::function<temperature_sig, &apply_temperature_modifier>(
    "apply_temperature_modifier(stiffness_kn, temp_celsius)\n--\n\n"
    "Adjust rope stiffness for temperature effects on nylon.\n\n"
    "Nylon stiffens in the cold. The curve is fitted to published data: about 0.5% per degree C\n"
    "below 20 C, accelerating below 0 C.");

PyMethodDef stiffness_def = py::function<stiffness_sig, &stiffness_from_spec>(
    "compute_stiffness_from_spec(impact_force_kn, _dynamic_elongation_pct, mass_kg)\n--\n\n"
    "Back-calculate the length-normalised stiffness k_eff (kN) from an EN 892 test result.\n\n"
    "Solves the peak-force formula for k, with the test fall factor of about 1.772 and the\n"
    "given test mass (typically 80 kg).");

PyMethodDef static_elongation_def =
    py::function<static_elongation_sig, &compute_static_elongation_under_weight>(
        "compute_static_elongation_under_weight(static_elongation_pct, load_kg, "
        "rope_length_m)\n--\n\n"
        "Elongation (m) of a rope under sustained static load.\n\n"
        "The EN 892 static elongation is measured at an 80 kg reference load and scaled\n"
        "linearly for other masses: for top-rope, hang-dogging and lowering.");

PyMethodDef top_rope_def = py::function<top_rope_sig, &compute_top_rope_impact>(
    "compute_top_rope_impact(rope_stiffness_kn, climber_mass_kg, slack_m, rope_length_m, "
    "belay_friction)\n--\n\n"
    "Peak impact force (kN) for a top-rope catch with slack in the system.\n\n"
    "The fall distance is 2 x slack; the rope out is the full length from belayer to climber.");

PyMethodDef rappel_def = py::function<rappel_sig, &compute_rappel_load>(
    "compute_rappel_load(climber_mass_kg, device_friction, rappel_speed_mps, sudden_stop)\n--\n\n"
    "Anchor load (kN) during rappel.\n\n"
    "Normal descent: body weight x (1 + device friction). A sudden stop adds the impulse\n"
    "m x v / 0.3 s.");

}  // namespace

int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::fn(fall_factor_def),
                                       py::fn(impact_def),
                                       // compute_force_curve
                                       py::fn(elongation_def),
                                       py::fn(diameter_def),
                                       // compute_energy_budget
                                       py::fn(wet_def),
                                       py::fn(temperature_def),
                                       py::fn(stiffness_def),
                                       // classes EnergyBudget, HaulSystem, HaulResult
                                       py::fn(static_elongation_def),
                                       py::fn(top_rope_def),
                                       py::fn(rappel_def),
                                       // compute_haul_system_force
                                   });
}

}  // namespace tervalo::physics

// Python functions of the sweep group. Every sweep runs its items on the process-wide pool
// while the calling thread waits holding the interpreter lock: the items touch no Python
// object, and no other Python thread runs during a sweep.
#include "core/batch.hpp"

#include <tuple>

#include "pool/pool.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::batch {
namespace {

using py::signature;

// The pool has the executor's shape, so the models take it as is.
constexpr Executor on_pool = &pool::for_ranges;

std::vector<double> sweep_fall_factors(double mass_kg, const std::vector<double>& ff_values,
                                       double stiffness_kn, double belay_friction) {
    return fall_factor_forces(mass_kg, ff_values, stiffness_kn, belay_friction, on_pool);
}

Expected<std::vector<double>> sweep_rope_out(double mass_kg, double fall_distance_m,
                                             double rope_out_min_m, double rope_out_max_m,
                                             uint64_t steps, double stiffness_kn,
                                             double belay_friction) {
    return batch_sweep_rope_out(mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m, steps,
                                stiffness_kn, belay_friction, on_pool);
}

Expected<std::vector<double>> sweep_heights(double mass_kg, double belay_height_m,
                                            double last_pro_height_m, double height_min_m,
                                            double height_max_m, uint64_t steps,
                                            double stiffness_kn, double belay_friction) {
    return sweep_climber_height(mass_kg, belay_height_m, last_pro_height_m, height_min_m,
                                height_max_m, steps, stiffness_kn, belay_friction, on_pool);
}

using CurveTuple = std::tuple<double, double, double, double, double, double>;

std::vector<std::vector<double>> curves(const std::vector<CurveTuple>& params) {
    std::vector<CurveParams> items;
    items.reserve(params.size());
    for (const auto& [mass, fall, rope_out, stiffness, damping, step_ms] : params) {
        items.push_back({mass, fall, rope_out, stiffness, damping, step_ms});
    }
    return force_curves(items, on_pool);
}

constexpr auto fall_factors_sig = signature(
    "batch_sweep_fall_factors", {"mass_kg", "ff_values", "stiffness_kn", "belay_friction"});
constexpr auto rope_out_sig =
    signature("batch_sweep_rope_out", {"mass_kg", "fall_distance_m", "rope_out_min_m",
                                       "rope_out_max_m", "steps", "stiffness_kn",
                                       "belay_friction"});
constexpr auto curves_sig = signature("parallel_force_curves", {"params"});
constexpr auto heights_sig = signature(
    "sweep_climber_height", {"mass_kg", "belay_height_m", "last_pro_height_m", "height_min_m",
                             "height_max_m", "steps", "stiffness_kn", "belay_friction"});

PyMethodDef fall_factors_def = py::function<fall_factors_sig, &sweep_fall_factors>(
    "batch_sweep_fall_factors(mass_kg, ff_values, stiffness_kn, belay_friction)\n--\n\n"
    "Compute peak impact force for a list of fall factors in parallel.\n\n"
    "Each fall factor in ff_values is evaluated with compute_impact_force_uiaa for the same\n"
    "mass (kg), length-normalised rope stiffness (kN) and belay friction. Returns the peak\n"
    "forces in kN as a list of the same length and order as ff_values.");

PyMethodDef rope_out_def = py::function<rope_out_sig, &sweep_rope_out>(
    "batch_sweep_rope_out(mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m, steps, "
    "stiffness_kn, belay_friction)\n--\n\n"
    "For a fixed fall distance, sweep rope-out length and return peak force (kN).\n\n"
    "steps rope-out lengths are spaced evenly from rope_out_min_m to rope_out_max_m (m; a\n"
    "single step lies at the midpoint, and max below min sweeps down). Each gives the fall\n"
    "factor fall_distance_m / rope_out, clamped to [0, 2], and its peak force for the mass (kg),\n"
    "stiffness (kN) and belay friction. Returns a list of steps forces in kN. Raises\n"
    "ValueError if steps is 0 or either bound is <= 0.");

PyMethodDef curves_def = py::function<curves_sig, &curves>(
    "parallel_force_curves(params)\n--\n\n"
    "Compute multiple RK4 force-time curves in parallel.\n\n"
    "params is a list of tuples (mass_kg, fall_distance_m, rope_out_m, stiffness_kn,\n"
    "damping_ratio, timestep_ms), each the arguments of compute_force_curve. Returns a list\n"
    "of curves (lists of forces in kN), one per tuple, in input order.");

PyMethodDef heights_def = py::function<heights_sig, &sweep_heights>(
    "sweep_climber_height(mass_kg, belay_height_m, last_pro_height_m, height_min_m, "
    "height_max_m, steps, stiffness_kn, belay_friction)\n--\n\n"
    "Sweep climber height above ground, modelling each as a lead-fall.\n\n"
    "Heights (m) are spaced evenly from height_min_m to height_max_m over steps points. The\n"
    "climber falls twice the distance above the last piece of protection (at least 0.01 m) on\n"
    "the rope paid out between the belay and that piece (at least 0.5 m); the belay is usually\n"
    "at 0.0 m. Returns a flat list of 3 x steps floats: for each height in order, height_m,\n"
    "fall_distance_m and peak_force_kn. Raises ValueError if steps is 0.");

}  // namespace

int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::fn(fall_factors_def),
                                       py::fn(rope_out_def),
                                       py::fn(curves_def),
                                       py::fn(heights_def),
                                   });
}

}  // namespace tervalo::batch

// Python functions of the sweep group. Each checks its arguments as its model does, asks the
// memory budget for everything it will hold at once, then runs its items on the process-wide
// pool while the calling thread, holding the interpreter lock, turns finished items into
// floats in item order (python/sweep.hpp).
#include "core/batch.hpp"

#include <algorithm>
#include <memory>
#include <tuple>

#include "core/memory.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"
#include "python/sweep.hpp"

namespace tervalo::batch {
namespace {

using py::signature;

// A sweep of `count` items of Items::VALUES_PER_ITEM doubles each, as one flat list of floats.
// `asked` names what an item is, for a refusal's message.
template <class Items>
PyObject* values_sweep(const char* function, const char* asked, const Items& items,
                       uint64_t count, uint64_t extra_bytes = 0) {
    constexpr uint64_t per_item = Items::VALUES_PER_ITEM;
    const uint64_t values = memory::times(count, per_item);
    (void)pool::size();  // made before the budget is read, so that its threads count in it
    memory::Claim claim = py::reserve_budget(
        function, count, asked, memory::plus(py::float_list_bytes(values), extra_bytes));
    claim.made(extra_bytes);  // held already: the check counts it, a later call need not
    if (values > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();

    // Left uninitialised: every value is written once, by its item, before it is read, and a
    // sweep stopped early never pays for pages it did not reach.
    const std::unique_ptr<double[]> buffer(new double[static_cast<std::size_t>(values)]);
    const ItemBlocks<Items> blocks{items, count, buffer.get()};
    py::ListInOrder list(values);
    if (!list) throw py::ErrorAlreadySet{};

    py::run_and_collect(blocks.blocks(), &ItemBlocks<Items>::run_block, &blocks,
                        [&](uint64_t b) {
                            const uint64_t first = blocks.first_item(b) * per_item;
                            const uint64_t end = blocks.end_item(b) * per_item;
                            for (uint64_t v = first; v < end; ++v) {
                                list.append(PyFloat_FromDouble(buffer[v]));
                            }
                            claim.made(memory::times(end - first,
                                                     sizeof(double) + py::FLOAT_IN_LIST_BYTES));
                        });
    return list.release();
}

PyObject* sweep_fall_factors(double mass_kg, const std::vector<double>& ff_values,
                             double stiffness_kn, double belay_friction) {
    const FallFactorItems items{mass_kg, ff_values.data(), stiffness_kn, belay_friction};
    // The input's native copy is held as well.
    return values_sweep("batch_sweep_fall_factors", "fall factors", items, ff_values.size(),
                        memory::times(ff_values.size(), sizeof(double)));
}

PyObject* sweep_rope_out(double mass_kg, double fall_distance_m, double rope_out_min_m,
                         double rope_out_max_m, uint64_t steps, double stiffness_kn,
                         double belay_friction) {
    const auto items = rope_out_items(mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m,
                                      steps, stiffness_kn, belay_friction);
    if (!items.ok()) {
        py::raise_value_error(items.error());
        return nullptr;
    }
    return values_sweep("batch_sweep_rope_out", "steps", items.value(), steps);
}

PyObject* sweep_heights(double mass_kg, double belay_height_m, double last_pro_height_m,
                        double height_min_m, double height_max_m, uint64_t steps,
                        double stiffness_kn, double belay_friction) {
    const auto items = climber_height_items(mass_kg, belay_height_m, last_pro_height_m,
                                            height_min_m, height_max_m, steps, stiffness_kn,
                                            belay_friction);
    if (!items.ok()) {
        py::raise_value_error(items.error());
        return nullptr;
    }
    return values_sweep("sweep_climber_height", "steps", items.value(), steps);
}

using CurveTuple = std::tuple<double, double, double, double, double, double>;

// What a curve of `samples` samples costs as a list of floats.
constexpr uint64_t curve_list_bytes(uint64_t samples) {
    return memory::plus(py::LIST_BYTES + sizeof(PyObject*),
                        memory::times(samples, py::FLOAT_IN_LIST_BYTES));
}

// Asked before any work: each curve at its longest (force_curve_length_bound), since the
// helpers may finish curves well ahead of their collecting. A curve holds its native samples
// from its end until it is collected, and beside them, first the blocks it was made in, then
// its list of floats: the ask covers the larger of the two.
uint64_t curve_bytes(const CurveParams& p) {
    const uint64_t samples = force_curve_length_bound(p);
    const uint64_t native =
        memory::plus(memory::times(samples, sizeof(double)), sizeof(std::vector<double>));
    const uint64_t blocks = memory::times(force_curve_blocks_room(p, samples), sizeof(double));
    return memory::plus(native, std::max(curve_list_bytes(samples), blocks));
}

uint64_t curves_bytes(const std::vector<uint64_t>& each) {
    uint64_t bytes = py::LIST_BYTES;
    for (const uint64_t b : each) bytes = memory::plus(bytes, b);
    return bytes;
}

// The bound is checked as each curve is made, by its own length: the memory left is read again
// once this many bytes were made since the last reading.
constexpr uint64_t CURVES_READ_EVERY = uint64_t{64} << 20;

PyObject* curves(const std::vector<CurveTuple>& params) {
    std::vector<CurveParams> items;
    items.reserve(params.size());
    for (const auto& [mass, fall, rope_out, stiffness, damping, step_ms] : params) {
        items.push_back({mass, fall, rope_out, stiffness, damping, step_ms});
    }
    const uint64_t n = items.size();
    (void)pool::size();  // made before the budget is read, so that its threads count in it
    std::vector<uint64_t> each(items.size());
    std::transform(items.begin(), items.end(), each.begin(), curve_bytes);
    memory::Claim claim =
        py::reserve_budget("parallel_force_curves", n, "curves", curves_bytes(each));

    std::vector<std::vector<double>> curves(items.size());
    const CurveItems job{items.data(), curves.data()};
    py::ListInOrder list(n);
    if (!list) throw py::ErrorAlreadySet{};
    uint64_t made = 0;
    uint64_t allowance = memory::UNCHECKED_BELOW;  // what may be made before the next reading
    py::run_and_collect(
        n, &CurveItems::run_item, &job,
        [&](uint64_t i) {
            const uint64_t bytes = curve_list_bytes(curves[i].size());
            if (bytes > allowance) {
                const memory::Room room = memory::room_for(bytes, claim);
                if (!room.fits) {
                    // The whole result, judged by the curves made so far.
                    const uint64_t need = memory::times((made + bytes) / (i + 1), n);
                    py::refuse_memory("parallel_force_curves", n, "curves", need,
                                      memory::plus(made, room.available));
                }
                allowance = std::min(std::max(room.available, bytes),
                                     memory::plus(bytes, CURVES_READ_EVERY));
            }
            allowance -= bytes;
            made += bytes;
            list.append(py::to_python(curves[i]));
            std::vector<double>().swap(curves[i]);  // its floats hold the values now
            claim.made(each[i]);
        });
    return list.release();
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
    "Compute peak impact force for a list of fall factors in parallel.\n\n"
    "Each fall factor in ff_values is evaluated with compute_impact_force_uiaa for the same\n"
    "mass (kg), length-normalised rope stiffness (kN) and belay friction. Returns the peak\n"
    "forces in kN as a list of the same length and order as ff_values.");

PyMethodDef rope_out_def = py::function<rope_out_sig, &sweep_rope_out>(
    "For a fixed fall distance, sweep rope-out length and return peak force (kN).\n\n"
    "steps rope-out lengths are spaced evenly from rope_out_min_m to rope_out_max_m (m; a\n"
    "single step lies at the midpoint, and max below min sweeps down). Each gives the fall\n"
    "factor fall_distance_m / rope_out, clamped to [0, 2], and its peak force for the mass (kg),\n"
    "stiffness (kN) and belay friction. Returns a list of steps forces in kN. Raises\n"
    "ValueError if steps is 0 or either bound is <= 0.");

PyMethodDef curves_def = py::function<curves_sig, &curves>(
    "Compute multiple RK4 force-time curves in parallel.\n\n"
    "params is a list of tuples (mass_kg, fall_distance_m, rope_out_m, stiffness_kn,\n"
    "damping_ratio, timestep_ms), each the arguments of compute_force_curve. Returns a list\n"
    "of curves (lists of forces in kN), one per tuple, in input order.");

PyMethodDef heights_def = py::function<heights_sig, &sweep_heights>(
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

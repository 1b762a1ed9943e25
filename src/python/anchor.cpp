// Python functions of the anchor group and the FailureResult class.
#include "core/anchor.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// A bolt position is an (x, y) tuple, converted straight into the model's record.
template <>
struct Converter<anchor::BoltPosition> {
    // Fails unless obj is a tuple of exactly two items, then converts them in order; if x does not
    // convert, y is not tried, but when only y fails out.x has already been written.
    static bool convert(PyObject* obj, anchor::BoltPosition& out) {
        if (!check_tuple(obj, 2)) return false;
        return Converter<double>::convert(PyTuple_GET_ITEM(obj, 0), out.x) &&
               Converter<double>::convert(PyTuple_GET_ITEM(obj, 1), out.y);
    }
};

// Exposes the three result members to Python as attributes through a getset table, which ends with
// the empty entry.
template <>
struct PyClass<anchor::FailureResult> {
    static constexpr const char* name = "tervalo._nativecore.FailureResult";
    static constexpr const char* doc = "Result of a component-failure simulation.";
    static inline PyGetSetDef getset[] = {
        field<&anchor::FailureResult::failed_indices>("failed_indices"),
        field<&anchor::FailureResult::redistributed_forces>("redistributed_forces"),
        field<&anchor::FailureResult::cascade_occurred>("cascade_occurred"),
        {}};

    // Shows only the failed indices and the cascade flag; redistributed_forces is left out of the
    // text.
    static std::string repr(const anchor::FailureResult& r) {
        return text::format("FailureResult(failed={:?}, cascade={})",
                            {r.failed_indices, r.cascade_occurred});
    }
};

}  // namespace tervalo::py

namespace tervalo::anchor {
namespace {

using py::signature;
using Bolts = std::vector<BoltPosition>;

// Keeps bolt a first, so Python receives the pair in the (bolt_a_kn, bolt_b_kn) order the
// docstrings promise.
std::pair<double, double> as_tuple(BoltPair p) { return {p.bolt_a_kn, p.bolt_b_kn}; }

// The model takes no StopCheck, so this wrapper, like quad, calls it directly rather than through
// py::until_signalled.
std::pair<double, double> sliding_x(double load_kn, double angle_deg) {
    return as_tuple(sliding_x_distribution(load_kn, angle_deg));
}

std::pair<double, double> quad(double load_kn, double angle_deg, bool extension_limiter) {
    return as_tuple(quad_anchor_distribution(load_kn, angle_deg, extension_limiter));
}

// The model is handed the StopCheck that py::until_signalled supplies, and the wrapper returns the
// Expected that call produces rather than a PyObject.
Expected<std::vector<double>> cordelette(const Bolts& bolts, double load_kn,
                                         double load_angle_deg) {
    return py::until_signalled([&](StopCheck& stop) {
        return cordelette_distribution(bolts, load_kn, load_angle_deg, stop);
    });
}

Expected<std::vector<double>> resolve(const Bolts& bolts, const std::vector<double>& slings,
                                      double load_kn, double load_angle_deg) {
    return py::until_signalled([&](StopCheck& stop) {
        return resolve_anchor_forces_2d(bolts, slings, load_kn, load_angle_deg, stop);
    });
}

// The claim covers the rows and their list together, so it is held until the list is whole.
PyObject* load_sweep(const Bolts& bolts, double load_kn, double start_deg, double end_deg,
                     uint64_t steps) {
    // After the model's first check, as its own allocation would come.
    memory::Claim claim;
    // With zero steps no budget is reserved and the claim stays empty; otherwise it is sized for
    // steps × bolts.size() floats, so 100 steps over 3 bolts reserves room for a list of 300.
    if (steps != 0) {
        claim = py::reserve_budget("compute_anchor_load_sweep", steps, "steps",
                                   py::float_list_bytes(memory::times(steps, bolts.size())));
    }
    // Unlike the other wrappers this one returns the finished PyObject, so the list is built here,
    // before the claim is released when the function returns.
    return py::return_value(py::until_signalled([&](StopCheck& stop) {
        return compute_anchor_load_sweep(bolts, load_kn, start_deg, end_deg, steps, stop);
    }));
}

// Both lists are passed through unchanged; the model receives the StopCheck like cordelette and
// resolve do.
Expected<FailureResult> component_failure(const std::vector<double>& bolt_forces,
                                          const std::vector<double>& bolt_mbs) {
    return py::until_signalled([&](StopCheck& stop) {
        return simulate_component_failure(bolt_forces, bolt_mbs, stop);
    });
}

// Each name list follows the wrapped function's parameter order, and the names are what Python
// callers use as keywords: sweep_sig's "angle_start_deg" and "angle_end_deg" land in load_sweep's
// start_deg and end_deg by position.
constexpr auto resolve_sig = signature(
    "resolve_anchor_forces_2d", {"bolt_positions", "sling_lengths", "load_kn", "load_angle_deg"});
constexpr auto sliding_x_sig = signature("sliding_x_distribution", {"load_kn", "angle_deg"});
// "extension_limiter" binds to quad's bool parameter, the third of its three.
constexpr auto quad_sig =
    signature("quad_anchor_distribution", {"load_kn", "angle_deg", "extension_limiter"});
constexpr auto cordelette_sig =
    signature("cordelette_distribution", {"bolt_positions", "load_kn", "load_angle_deg"});
constexpr auto failure_sig =
    signature("simulate_component_failure", {"bolt_forces", "bolt_mbs"});
constexpr auto sweep_sig =
    signature("compute_anchor_load_sweep",
              {"bolt_positions", "load_kn", "angle_start_deg", "angle_end_deg", "steps"});

// py::function joins a signature, the function it describes and the docstring into one method
// entry; each signature's name list has to line up with that function's parameters.
PyMethodDef resolve_def = py::function<resolve_sig, &resolve>(
    "Resolve the load force at each bolt from the bolt positions, a total load and the load\n"
    "direction.\n\n"
    "The master point sits at the centroid of the bolt positions weighted by the inverse sling\n"
    "lengths; the load's component along each sling is found by vector projection, and the\n"
    "bolts the load pulls away from share it.\n\n"
    "Args:\n"
    "    bolt_positions: [(x, y), ...] in metres on the cliff face.\n"
    "    sling_lengths: sling length from each bolt to the master point, in m.\n"
    "    load_kn: total applied load in kN.\n"
    "    load_angle_deg: angle of the load from straight down (positive = right).\n\n"
    "Returns per-bolt force in kN.");

PyMethodDef sliding_x_def = py::function<sliding_x_sig, &sliding_x>(
    "Sliding-X (Magic X) anchor force distribution.\n\n"
    "The rig is self-equalising: each bolt sees the same force however the load shifts\n"
    "sideways, and that force grows with the opening angle between the two sling legs:\n\n"
    "    F_bolt = F_load / (2 * cos(theta / 2))\n\n"
    "where theta is the angle between the two sling legs as seen from the master point.\n"
    "  theta = 0:    F/2 per bolt (ideal)\n"
    "  theta = 60:   F/sqrt(3) ~ 0.577 F\n"
    "  theta = 120:  F per bolt (1:1 force multiplication)\n"
    "  theta -> 180: unbounded (never build such an anchor)\n\n"
    "Returns (bolt_a_kn, bolt_b_kn).");

PyMethodDef quad_def = py::function<quad_sig, &quad>(
    "Quad anchor force distribution.\n\n"
    "The Quad is pre-equalised by two limiter knots that prevent full extension, and is less\n"
    "angle-sensitive than the Sliding-X. Without the extension limiter the model is the\n"
    "Sliding-X; with it the force multiplication is capped at theta = 60 degrees, a worst case\n"
    "of about 1.15 * F/2 per bolt even when the load shifts.\n\n"
    "Returns (bolt_a_kn, bolt_b_kn).");

PyMethodDef cordelette_def = py::function<cordelette_sig, &cordelette>(
    "Cordelette (non-self-equalising) anchor force distribution.\n\n"
    "The master-point knot is tied for the initial load direction, so when the load shifts one\n"
    "bolt takes most of the force. In this simplified model a bolt sees a larger share\n"
    "according to its angular deviation from the load line. load_angle_deg is measured\n"
    "counter-clockwise from the +x axis (straight down is -90).\n\n"
    "Returns per-bolt force in kN.");

PyMethodDef failure_def = py::function<failure_sig, &component_failure>(
    "Simulate progressive component failure.\n\n"
    "A bolt whose force exceeds its MBS is marked failed, and what it can no longer hold passes\n"
    "equally to the remaining bolts. This cascades until the anchor is stable or every bolt\n"
    "has failed.");

// For 4 steps over 3 bolts the list holds 12 floats, with step i at positions 3i to 3i + 2; this
// is the steps × bolts.size() count load_sweep reserves its budget for.
PyMethodDef sweep_def = py::function<sweep_sig, &load_sweep>(
    "Compute per-bolt forces across a sweep of load angles.\n\n"
    "Returns a flat list of shape steps x n_bolts in row-major order, which the Python side\n"
    "reshapes into an array.");

}  // namespace

// Adds the six functions and the FailureResult class to the module in one call and returns what
// py::add_entries reports.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::fn(resolve_def),
                                       py::fn(sliding_x_def),
                                       py::fn(quad_def),
                                       py::fn(cordelette_def),
                                       py::fn(failure_def),
                                       py::fn(sweep_def),
                                       py::cls<FailureResult>(),
                                   });
}

}  // namespace tervalo::anchor

// Python function of the two-body catch.
#include "core/two_body.hpp"

#include <string>

#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// Python side of TwoBodyResult: each getset entry below exposes the member of the same name to
// Python, and the repr gives a one-line summary.
template <>
struct PyClass<two_body::TwoBodyResult> {
    using T = two_body::TwoBodyResult;
    // CPython reads the part after the last dot as the class's __name__ and the rest as its
    // module, so instances show as tervalo._nativecore.TwoBodyResult.
    static constexpr const char* name = "tervalo._nativecore.TwoBodyResult";
    static constexpr const char* doc = "Result of a two-body catch simulation.";
    // The empty entry at the end is the sentinel CPython needs to find the table's end.
    static inline PyGetSetDef getset[] = {
        field<&T::peak_climber_kn>("peak_climber_kn", "Peak force on the climber, kN."),
        field<&T::peak_belay_kn>("peak_belay_kn",
                                 "Peak tension on the belayer side of the top piece, kN."),
        field<&T::peak_top_piece_kn>(
            "peak_top_piece_kn",
            "Peak resultant load on the top piece (T_c + T_b at climber peak), kN."),
        field<&T::max_belayer_lift_m>("max_belayer_lift_m",
                                      "Maximum height the belayer is lifted, m."),
        field<&T::peak_fixed_anchor_kn>(
            "peak_fixed_anchor_kn",
            "Peak climber force with the belayer replaced by a rigid anchor, kN."),
        field<&T::reduction_pct>("reduction_pct", "Force reduction vs the fixed anchor, percent."),
        field<&T::force_curve_kn>("force_curve_kn", "Climber-side force curve, kN per timestep."),
        field<&T::timestep_ms>("timestep_ms", "Timestep of the curve, ms."),
        {}};
    // The minus sign is literal text, so a positive reduction_pct prints as a drop, such as
    // "−35.0% vs fixed" for a reduction_pct of 35.
    static std::string repr(const T& r) {
        return text::format(
            "TwoBodyResult(climber={:.2} kN, top={:.2} kN, lift={:.2} m, \u2212{:.1}% vs fixed)",
            {r.peak_climber_kn, r.peak_top_piece_kn, r.max_belayer_lift_m, r.reduction_pct});
    }
};

}  // namespace tervalo::py

namespace tervalo::two_body {
namespace {

// Python defaults must trail, so the four values go to the last four parameters in order:
// damping_ratio 0.15, mu_top 0.25, theta_top_deg 170.0 and timestep_ms 0.1; the first five must
// always be given.
constexpr auto simulate_sig = py::with_defaults(
    py::signature("simulate_two_body_fall",
                  {"climber_kg", "belayer_kg", "fall_distance_m", "climber_side_rope_m",
                   "rope_stiffness_kn", "damping_ratio", "mu_top", "theta_top_deg", "timestep_ms"}),
    {0.15, 0.25, 170.0, 0.1});

// Binds the signature above to the core simulate_two_body_fall; the text becomes the Python
// function's docstring.
PyMethodDef simulate_def = py::function<simulate_sig, &simulate_two_body_fall>(
    "Simulate a lead-fall catch with a dynamic (liftable) belayer.\n\n"
    "climber_kg, belayer_kg: the two masses, kg.\n"
    "fall_distance_m: free fall before the rope comes taut, m.\n"
    "climber_side_rope_m: unstretched rope from the top piece to the climber, m.\n"
    "rope_stiffness_kn: length-normalised stiffness, kN (as from compute_stiffness_from_spec).\n"
    "damping_ratio: damping ratio \u03b6, as in compute_force_curve.\n"
    "mu_top, theta_top_deg: capstan friction coefficient and wrap angle at the top piece.\n"
    "timestep_ms: integrator step, ms.");

}  // namespace

// Adds the result class and the function to the module in one call and passes on add_entries's
// status.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::cls<TwoBodyResult>(),
                                       py::fn(simulate_def),
                                   });
}

}  // namespace tervalo::two_body

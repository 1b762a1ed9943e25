// Python functions of the nonlinear-rope group.
#include "core/nonlinear.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// Exposes NonlinearRope as a Python class whose attributes are its four calibration coefficients
// and whose one method is force_at_strain.
template <>
struct PyClass<nonlinear::NonlinearRope> {
    using T = nonlinear::NonlinearRope;
    static constexpr const char* name = "tervalo._nativecore.NonlinearRope";
    static constexpr const char* doc =
        "Calibrated nonlinear rope. Construct via `calibrate_nonlinear_rope`.";
    static inline PyGetSetDef getset[] = {
        field<&T::a_kn>("a_kn", "Linear coefficient a (kN per unit strain)"),
        field<&T::b_kn>("b_kn", "Cubic coefficient b (kN per unit strain\u00b3)"),
        field<&T::eps_star>("eps_star",
                            "Calibration strain \u03b5* (dynamic elongation as a fraction)"),
        field<&T::tangent_kn>(
            "tangent_kn", "Tangent stiffness at \u03b5* used for linear extension (kN per unit strain)"),
        {}};

    // method_signature takes the class name as well as the method name and its single parameter,
    // eps, unlike the plain signature used for module functions.
    static constexpr auto force_sig = method_signature("NonlinearRope", "force_at_strain", {"eps"});
    // force_at_strain is a free function of the core, bound here as a method; the table ends with
    // the empty sentinel entry that CPython needs in PyMethodDef arrays.
    static inline PyMethodDef methods[] = {
        method<force_sig, &nonlinear::force_at_strain>(
            "Force (kN) at strain \u03b5 (Python-visible)."),
        {}};

    static std::string repr(const T& r) {
        return text::format("NonlinearRope(a={:.2} kN, b={:.2} kN, eps*={:.3}, tangent={:.2} kN)",
                            {r.a_kn, r.b_kn, r.eps_star, r.tangent_kn});
    }
};

}  // namespace tervalo::py

namespace tervalo::nonlinear {
namespace {

using py::signature;

// The rope parameter arrives as py::In<NonlinearRope>; dereferencing it passes the NonlinearRope
// itself to the core, and the other three numbers go through unchanged.
double impact_force(double mass_kg, double fall_factor, py::In<NonlinearRope> rope,
                    double belay_friction) {
    return compute_impact_force_nonlinear(mass_kg, fall_factor, *rope, belay_friction);
}

// Follows the same pattern as impact_force: only the rope argument is unwrapped, and the core's
// vector of per-timestep forces is returned as it comes.
std::vector<double> force_curve(double mass_kg, double fall_distance_m, double rope_out_m,
                                py::In<NonlinearRope> rope, double damping_coeff,
                                double timestep_ms) {
    return compute_force_curve_nonlinear(mass_kg, fall_distance_m, rope_out_m, *rope,
                                         damping_coeff, timestep_ms);
}

// The parameter lists match the wrappers: impact_sig's four names line up with impact_force's
// mass_kg, fall_factor, rope and belay_friction, and curve_sig's six line up with force_curve's
// six.
constexpr auto calibrate_sig = signature(
    "calibrate_nonlinear_rope", {"impact_force_kn", "dynamic_elongation_pct", "mass_kg"});
constexpr auto impact_sig = signature("compute_impact_force_nonlinear",
                                      {"mass_kg", "fall_factor", "rope", "belay_friction"});
constexpr auto curve_sig =
    signature("compute_force_curve_nonlinear", {"mass_kg", "fall_distance_m", "rope_out_m",
                                                "rope", "damping_coeff", "timestep_ms"});

// calibrate_nonlinear_rope is bound without a local wrapper, because no NonlinearRope argument has
// to be unwrapped.
PyMethodDef calibrate_def = py::function<calibrate_sig, &calibrate_nonlinear_rope>(
    "Calibrate the cubic force\u2013strain law from a rope's published EN 892 spec.\n\n"
    "impact_force_kn: rated impact force of the first test drop (80 kg, fall factor 1.772).\n"
    "dynamic_elongation_pct: dynamic elongation of the same test, percent (e.g. 33.0).\n"
    "mass_kg: test mass (80.0 for single ropes, 55.0 for half ropes).");

PyMethodDef impact_def = py::function<impact_sig, &impact_force>(
    "Peak impact force (kN) of a fall on a calibrated nonlinear rope.\n\n"
    "Solves the energy balance m\u00b7g\u00b7(ff + \u03b5) = U(\u03b5) per metre of rope for the peak\n"
    "strain \u03b5 by bisection, U being the rope's strain energy. belay_friction is the\n"
    "fraction of the force not transmitted (0.0 to 0.9), as in compute_impact_force_uiaa.");

PyMethodDef curve_def = py::function<curve_sig, &force_curve>(
    "RK4 force\u2013time curve for the nonlinear rope (kN per timestep).\n\n"
    "Integration and stopping rules are those of compute_force_curve; the spring term is\n"
    "replaced by the rope's force law F(\u03b4/L).");

}  // namespace

// Adds the NonlinearRope class before the three functions and returns add_entries' status: 0, or
// -1 with an exception set.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::cls<NonlinearRope>(),
                                       py::fn(calibrate_def),
                                       py::fn(impact_def),
                                       py::fn(curve_def),
                                   });
}

}  // namespace tervalo::nonlinear

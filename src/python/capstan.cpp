// Python functions of the route-friction group.
#include "core/capstan.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// Exposes RouteFriction as a Python class whose attributes are the four result fields in getset,
// each with its own docstring.
template <>
struct PyClass<capstan::RouteFriction> {
    using T = capstan::RouteFriction;
    static constexpr const char* name = "tervalo._nativecore.RouteFriction";
    static constexpr const char* doc =
        "Result of propagating a climber-side peak tension down a protected pitch.";
    // The empty entry that closes the array is the sentinel CPython scans for to find the end of a
    // PyGetSetDef table; without it the scan runs past the array.
    static inline PyGetSetDef getset[] = {
        field<&T::segment_tensions_kn>(
            "segment_tensions_kn",
            "Tension in each rope segment, kN. Index 0 = climber\u2192top-piece segment;\n"
            "last = bottom-piece\u2192belayer segment. Length = n_pieces + 1."),
        field<&T::piece_loads_kn>(
            "piece_loads_kn",
            "Resultant load on each piece, kN (same order as `bend_angles_deg`)."),
        field<&T::belay_tension_kn>("belay_tension_kn", "Tension reaching the belay device, kN."),
        field<&T::drag_factor>(
            "drag_factor",
            "Overall drag factor e^(\u03bc\u00b7\u03a3\u03b8) = climber tension / belay tension."),
        {}};
    // The piece count is the length of piece_loads_kn, which holds one load per piece, so a route
    // with no pieces prints pieces=0.
    static std::string repr(const T& r) {
        return text::format("RouteFriction(pieces={}, belay={:.2} kN, drag\u00d7{:.2})",
                            {r.piece_loads_kn.size(), r.belay_tension_kn, r.drag_factor});
    }
};

}  // namespace tervalo::py

namespace tervalo::capstan {
namespace {

using py::signature;

// Runs the core propagation under py::until_signalled, which hands its StopCheck to
// compute_route_friction; that call's result is converted to the Expected returned here.
Expected<RouteFriction> route_friction(double climber_tension_kn,
                                       const std::vector<double>& bend_angles_deg, double mu) {
    return py::until_signalled([&](StopCheck& stop) {
        return compute_route_friction(climber_tension_kn, bend_angles_deg, mu, stop);
    });
}

// Has the same shape as route_friction, but the result is a plain double, and this wrapper's
// signature has no error path.
double transmission_fraction(const std::vector<double>& bend_angles_deg, double mu) {
    return py::until_signalled([&](StopCheck& stop) {
        return route_transmission_fraction(bend_angles_deg, mu, stop);
    });
}

// Each signature gives the Python-visible function name and its keyword names, which line up one
// for one with the bound C++ parameters: route_sig's three names match route_friction's
// climber_tension_kn, bend_angles_deg and mu.
constexpr auto ratio_sig = signature("capstan_tension_ratio", {"mu", "theta_rad"});
constexpr auto route_sig =
    signature("compute_route_friction", {"climber_tension_kn", "bend_angles_deg", "mu"});
constexpr auto fraction_sig =
    signature("route_transmission_fraction", {"bend_angles_deg", "mu"});

// capstan_tension_ratio is bound directly with no local wrapper, unlike the two route functions,
// which need a StopCheck supplied to them.
PyMethodDef ratio_def = py::function<ratio_sig, &capstan_tension_ratio>(
    "Tension ratio e^(\u03bc\u03b8) across a single bend. \u03b8 in radians.");

PyMethodDef route_def = py::function<route_sig, &route_friction>(
    "Propagate a climber-side tension through every carabiner on the pitch.\n\n"
    "climber_tension_kn: peak force on the climber side, kN (for example from\n"
    "    compute_impact_force_uiaa or compute_impact_force_nonlinear).\n"
    "bend_angles_deg: the rope's change of direction at each piece, top piece first; the top\n"
    "    piece typically 150-180\u00b0, a well-extended draw on a straight line close to 0-20\u00b0.\n"
    "mu: rope-on-carabiner friction coefficient.");

PyMethodDef fraction_def = py::function<fraction_sig, &transmission_fraction>(
    "Effective belay-side transmission fraction of a route: the fraction of the climber-side\n"
    "force that reaches the belay device, 1/e^(\u03bc\u00b7\u03a3\u03b8). Use it in place of a single\n"
    "scalar belay-friction guess.");

}  // namespace

// Adds the RouteFriction class and the three functions, and returns add_entries' status: 0 on
// success, or -1 with an exception set, on which the module body stops.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::cls<RouteFriction>(),
                                       py::fn(ratio_def),
                                       py::fn(route_def),
                                       py::fn(fraction_def),
                                   });
}

}  // namespace tervalo::capstan

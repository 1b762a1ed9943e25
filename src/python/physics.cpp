// Python functions of the rope-physics group.
#include "core/physics.hpp"

#include <cstddef>
#include <string>

#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// Exposes EnergyBudget as a Python class whose attributes are its five energy terms in joules; the
// fields carry no docstrings of their own.
template <>
struct PyClass<physics::EnergyBudget> {
    using T = physics::EnergyBudget;
    static constexpr const char* name = "tervalo._nativecore.EnergyBudget";
    static constexpr const char* doc = "Energy-budget result exposed to Python.";
    static inline PyGetSetDef getset[] = {
        field<&T::potential_energy_j>("potential_energy_j"),
        field<&T::kinetic_energy_j>("kinetic_energy_j"),
        field<&T::rope_absorption_j>("rope_absorption_j"),
        field<&T::belay_device_j>("belay_device_j"),
        field<&T::residual_j>("residual_j"),
        {}};
    // The repr leaves out kinetic_energy_j, which is still reachable as an attribute.
    static std::string repr(const T& b) {
        return text::format("EnergyBudget(PE={:.1}J, rope={:.1}J, belay={:.1}J, residual={:.1}J)",
                            {b.potential_energy_j, b.rope_absorption_j, b.belay_device_j,
                             b.residual_j});
    }
};

// Exposes HaulResult as a Python class with the ideal and actual mechanical advantage and the two
// forces in newtons.
template <>
struct PyClass<physics::HaulResult> {
    using T = physics::HaulResult;
    static constexpr const char* name = "tervalo._nativecore.HaulResult";
    static constexpr const char* doc = "Result of a haul-system force calculation.";
    static inline PyGetSetDef getset[] = {
        field<&T::theoretical_ma>("theoretical_ma"),
        field<&T::actual_ma>("actual_ma"),
        field<&T::hauler_effort_n>("hauler_effort_n"),
        field<&T::anchor_load_n>("anchor_load_n"),
        {}};
    static std::string repr(const T& r) {
        return text::format("HaulResult(ideal={:.0}:1, actual={:.2}:1, hauler={:.1}N, anchor={:.1}N)",
                            {r.theoretical_ma, r.actual_ma, r.hauler_effort_n, r.anchor_load_n});
    }
};

// An enumeration class: its four members are made with the class and are the only objects of
// it. Equal to a member or an integer with the same code; no ordering and no hash.
template <>
struct PyClass<physics::HaulSystem> {
    using T = physics::HaulSystem;
    static constexpr const char* name = "tervalo._nativecore.HaulSystem";
    static constexpr const char* doc = "Mechanical advantage haul system type.";
    // There are no attributes, because the table holds only its sentinel; a member's data is
    // reached through theoretical_ma, int() and the repr.
    static inline PyGetSetDef getset[] = {{}};

    // Looks the rig up with haul_rig and reports its ideal_ma, the same number the repr shows
    // before ":1".
    static double theoretical_ma(const T& system) { return physics::haul_rig(system).ideal_ma; }
    // The parameter list is empty, so theoretical_ma is called on a member with no arguments.
    static constexpr auto theoretical_ma_sig =
        method_signature("HaulSystem", "theoretical_ma", {});
    static inline PyMethodDef methods[] = {
        method<theoretical_ma_sig, &theoretical_ma>(), {}};

    // Shows the rig's own name after "HaulSystem.", the same text that ready uses to name the
    // class constant, so the repr reads as the attribute that reaches the member.
    static std::string repr(const T& system) {
        const physics::HaulRig& rig = physics::haul_rig(system);
        return text::format("HaulSystem.{} ({:.0}:1)", {rig.name, rig.ideal_ma});
    }

    // Filled into Py_nb_int, so int(member) returns the member's code, which ready sets to its
    // index in HAUL_RIGS.
    static PyObject* to_int(PyObject* self) noexcept {
        return PyLong_FromLong(static_cast<long>(value_of<T>(self)));
    }

    // The code of an integer operand: 1 with the code, 0 for an operand with no integer code
    // (none, one beyond 64 bits, or an __index__ raising TypeError: not an integer after all),
    // -1 with any other error of its __index__ pending, KeyboardInterrupt and MemoryError
    // included.
    static int integer_code(PyObject* other, long long& out) {
        // An operand with no __index__, such as a float or a string, is not an integer: it is
        // answered with 0 and no exception, so compare returns NotImplemented.
        if (!PyIndex_Check(other)) return 0;
        // PyNumber_Index returns a new reference, or null with an exception set; Ref owns the
        // result, so it is released on every return path.
        Ref index = Ref::steal(PyNumber_Index(other));
        if (!index) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
            // Clearing is required here: returning 0 with the TypeError still set would make
            // compare return NotImplemented while an error is pending.
            PyErr_Clear();
            return 0;
        }
        int overflow = 0;
        // On overflow the call returns -1 with overflow set and no exception raised; for example
        // 2**70 can equal no member, so it counts as having no code.
        out = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        if (overflow) return 0;
        // The value -1 is ambiguous, so the pending-error check decides: an operand that really is
        // -1 returns 1 because no error is set, while a failed conversion leaves an exception and
        // returns -1.
        return out == -1 && PyErr_Occurred() ? -1 : 1;
    }

    // Only == and != are handled; for an ordering operator, NotImplemented lets Python try the
    // other operand and then raise TypeError.
    static PyObject* compare(PyObject* self, PyObject* other, int op) {
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        const long long code = static_cast<long long>(value_of<T>(self));
        long long other_code = 0;
        // A member's code is read directly; any other operand goes through integer_code, so
        // members compare with ints and bools alike, since True and False have __index__.
        if (ClassObject<T>::is_instance(other)) {
            other_code = static_cast<long long>(value_of<T>(other));
        } else if (const int found = integer_code(other, other_code); found <= 0) {
            if (found < 0) return nullptr;
            Py_RETURN_NOTIMPLEMENTED;
        }
        // Example: a member of code 2 against the int 2 gives code == other_code as true; for ==,
        // that equals op == Py_EQ and returns True, while for != the mismatch returns False.
        return PyBool_FromLong((code == other_code) == (op == Py_EQ));
    }

    // Setting Py_tp_hash to PyObject_HashNotImplemented makes hash(member) raise TypeError, so
    // members cannot be dict keys or set elements; the slot list ends with the {0, nullptr}
    // sentinel.
    static inline PyType_Slot slots[] = {
        {Py_nb_int, reinterpret_cast<void*>(&to_int)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&compare)},
        {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
        {0, nullptr}};

    // Creates one class constant per HAUL_RIGS entry, named by the rig's name and holding the enum
    // value equal to its index; the first failure returns -1 and leaves the later members unadded.
    static int ready(PyTypeObject* type) {
        for (size_t code = 0; code < physics::HAUL_RIGS.size(); ++code) {
            // The name is copied into a std::string so that c_str gives add_class_constant a
            // terminated C string, whatever type the rig stores its name as.
            const std::string member(physics::HAUL_RIGS[code].name);
            if (add_class_constant(type, member.c_str(), static_cast<T>(code)) < 0) return -1;
        }
        return 0;
    }
};

}  // namespace tervalo::py

namespace tervalo::physics {
namespace {

using py::signature;

// An empty result from compute_fall_factor becomes a ModelError with this message; a present one
// is unwrapped into the Expected.
Expected<double> fall_factor(double fall_distance, double rope_out) {
    if (auto ff = compute_fall_factor(fall_distance, rope_out)) return *ff;
    return ModelError{"rope_out must be > 0"};
}

// The stiffness back-calculation takes the elongation for the shape of its call only.
double stiffness_from_spec(double impact_force_kn, double, double mass_kg) {
    return compute_stiffness_from_spec(impact_force_kn, mass_kg);
}

// The system argument arrives as py::In<HaulSystem>; dereferencing it passes the enum value to the
// core, with the load and friction unchanged.
HaulResult haul_system_force(double load_kg, py::In<HaulSystem> system, double friction_loss) {
    return compute_haul_system_force(load_kg, *system, friction_loss);
}

// Each signature gives the Python name and the keyword names in parameter order, matching the
// bound function; for example, haul_sig's "system" is haul_system_force's py::In<HaulSystem>
// parameter.
constexpr auto fall_factor_sig = signature("compute_fall_factor", {"fall_distance", "rope_out"});
constexpr auto impact_sig = signature(
    "compute_impact_force_uiaa", {"mass_kg", "fall_factor", "rope_stiffness_kn", "belay_friction"});
constexpr auto curve_sig =
    signature("compute_force_curve", {"mass_kg", "fall_distance_m", "rope_out_m",
                                      "rope_stiffness_kn", "damping_coeff", "timestep_ms"});
constexpr auto energy_sig =
    signature("compute_energy_budget", {"mass_kg", "fall_distance_m", "peak_force_kn",
                                        "rope_elongation_m", "belay_friction"});
constexpr auto haul_sig =
    signature("compute_haul_system_force", {"load_kg", "system", "friction_loss"});
constexpr auto elongation_sig =
    signature("compute_elongation", {"rope_static_elongation_pct", "rope_dynamic_elongation_pct",
                                     "applied_force_kn", "rope_length_m"});
constexpr auto diameter_sig = signature(
    "compute_diameter_under_load", {"nominal_diameter_mm", "sheath_percentage", "applied_force_kn"});
constexpr auto wet_sig = signature("apply_wet_modifier", {"impact_force_kn", "is_wet"});
constexpr auto temperature_sig =
    signature("apply_temperature_modifier", {"stiffness_kn", "temp_celsius"});
// The leading underscore in the keyword name marks the unnamed middle parameter of
// stiffness_from_spec, whose value is discarded.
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

// fall_factor, stiffness_from_spec and haul_system_force are bound through the local wrappers
// above; every other function here is bound directly to its core function.
PyMethodDef fall_factor_def = py::function<fall_factor_sig, &fall_factor>(
    "Compute UIAA fall factor: f = fall_distance / rope_out.\n\n"
    "Clamped to [0.0, 2.0]. Raises ValueError if rope_out <= 0.");

PyMethodDef impact_def = py::function<impact_sig, &compute_impact_force_uiaa>(
    "Compute peak impact force using the UIAA 101 / EN 892 energy model.\n\n"
    "F_peak = m*g + sqrt((m*g)^2 + 2*m*g*ff*k_eff), from energy conservation for a mass on a\n"
    "spring. k_eff is the length-normalised rope stiffness in kN, so the force depends only on\n"
    "the fall factor, not on absolute distances. belay_friction is the fraction of force\n"
    "absorbed by the belay device and rope system (0.35 for a tube device passes 65% to the\n"
    "anchor). Returns kN.");

PyMethodDef curve_def = py::function<curve_sig, &compute_force_curve>(
    "Compute the rope force\u2013time curve via RK4 integration of a damped-spring ODE.\n\n"
    "Returns the rope force in kN at each time step. The climber falls freely to\n"
    "v0 = sqrt(2*g*h) at the catch; the rope is then a damped spring with\n"
    "k (N/m) = rope_stiffness_kn * 1000 / rope_out_m and\n"
    "c (N*s/m) = damping_coeff * 2 * sqrt(k * m).\n"
    "Integration continues until the rope goes slack with the climber rising, or until 3 s of\n"
    "simulated time; the step limit scales with timestep_ms.\n\n"
    "damping_coeff is the damping ratio zeta, a fraction of critical damping: 0 undamped,\n"
    "1 critically damped, typically 0.05 to 0.25 for climbing ropes.");

PyMethodDef energy_def = py::function<energy_sig, &compute_energy_budget>(
    "Partition the energy of a fall into its physical components.\n\n"
    "belay_friction is the fraction of the energy absorbed by the belay device.");

PyMethodDef haul_def = py::function<haul_sig, &haul_system_force>(
    "Forces in a mechanical advantage haul system.\n\n"
    "friction_loss is the fractional loss at each redirecting pulley or carabiner (about 0.12\n"
    "for an unlubricated screw-gate, 0.04 for a pulley). The result gives the hauler's effort\n"
    "and the total anchor load, in N.");

PyMethodDef elongation_def = py::function<elongation_sig, &compute_elongation>(
    "Interpolate rope elongation for an applied force.\n\n"
    "Linear between the static elongation at low load and the dynamic elongation at the peak\n"
    "test load. Returns the elongated rope length in metres.");

PyMethodDef diameter_def = py::function<diameter_sig, &compute_diameter_under_load>(
    "Model radial compression (Poisson effect) under axial load.\n\n"
    "A simplified linear model: about 1.5% of the diameter per 10 kN for a typical kernmantle\n"
    "rope, bounded by the sheath percentage. Returns the diameter in mm.");

PyMethodDef wet_def = py::function<wet_sig, &apply_wet_modifier>(
    "Apply EN 892 wet-condition modifier to impact force.\n\n"
    "Wet nylon ropes are about 10-15% stiffer, so the impact force is higher (EN 892 wet\n"
    "testing clause; published water-absorption data).");

PyMethodDef temperature_def = py::function<temperature_sig, &apply_temperature_modifier>(
    "Adjust rope stiffness for temperature effects on nylon.\n\n"
    "Nylon stiffens in the cold. The curve is fitted to published data: about 0.5% per degree C\n"
    "below 20 C, accelerating below 0 C.");

PyMethodDef stiffness_def = py::function<stiffness_sig, &stiffness_from_spec>(
    "Back-calculate the length-normalised stiffness k_eff (kN) from an EN 892 test result.\n\n"
    "Solves the peak-force formula for k, with the test fall factor of about 1.772 and the\n"
    "given test mass (typically 80 kg).");

PyMethodDef static_elongation_def =
    py::function<static_elongation_sig, &compute_static_elongation_under_weight>(
        "Elongation (m) of a rope under sustained static load.\n\n"
        "The EN 892 static elongation is measured at an 80 kg reference load and scaled\n"
        "linearly for other masses: for top-rope, hang-dogging and lowering.");

PyMethodDef top_rope_def = py::function<top_rope_sig, &compute_top_rope_impact>(
    "Peak impact force (kN) for a top-rope catch with slack in the system.\n\n"
    "The fall distance is 2 x slack; the rope out is the full length from belayer to climber.");

PyMethodDef rappel_def = py::function<rappel_sig, &compute_rappel_load>(
    "Anchor load (kN) during rappel.\n\n"
    "Normal descent: body weight x (1 + device friction). A sudden stop adds the impulse\n"
    "m x v / 0.3 s.");

}  // namespace

// Passes sixteen entries to add_entries, thirteen functions and three classes, and returns its
// status: 0, or -1 with an exception set.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::fn(fall_factor_def),
                                       py::fn(impact_def),
                                       py::fn(curve_def),
                                       py::fn(elongation_def),
                                       py::fn(diameter_def),
                                       py::fn(energy_def),
                                       py::fn(wet_def),
                                       py::fn(temperature_def),
                                       py::fn(stiffness_def),
                                       py::cls<EnergyBudget>(),
                                       py::cls<HaulSystem>(),
                                       py::cls<HaulResult>(),
                                       py::fn(static_elongation_def),
                                       py::fn(top_rope_def),
                                       py::fn(rappel_def),
                                       py::fn(haul_def),
                                   });
}

}  // namespace tervalo::physics

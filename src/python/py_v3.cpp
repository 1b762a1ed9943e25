// Python functions of the rope-pair, knot, wear, risk and belay group, and its three result
// classes. Names are looked up only after every argument has been converted.
#include <string>
#include <utility>
#include <vector>

#include "core/abrasion.hpp"
#include "core/knots.hpp"
#include "core/names.hpp"
#include "core/py_v3.hpp"
#include "core/risk.hpp"
#include "core/text.hpp"
#include "python/binding/binding.hpp"
#include "python/groups.hpp"

namespace tervalo::py {

// The sheath rating reads as its word.
template <>
struct ToPython<py_v3::VisualRating> {
    static PyObject* convert(py_v3::VisualRating rating) {
        const std::string_view t = py_v3::rating_text(rating);
        // Passing the explicit length means the view need not be NUL-terminated; the bytes are
        // decoded as UTF-8, and a decoding failure returns null with an exception set.
        return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
    }
};

// Exposes SheathCondition under the Python name PySheathCondition, the name that
// accumulate_sheath_wear's docstring uses, with its four fields as attributes.
template <>
struct PyClass<py_v3::SheathCondition> {
    using T = py_v3::SheathCondition;
    static constexpr const char* name = "tervalo._nativecore.PySheathCondition";
    static constexpr const char* doc = "Sheath condition after accumulated abrasion.";
    static inline PyGetSetDef getset[] = {
        field<&T::abrasion_score>("abrasion_score"),
        field<&T::estimated_falls_remaining>("estimated_falls_remaining"),
        field<&T::visual_rating>("visual_rating"),
        field<&T::needs_retirement>("needs_retirement"),
        {}};
    // The repr goes through rating_text, like the ToPython conversion above, so it shows the
    // rating's word.
    static std::string repr(const T& s) {
        return text::format("SheathCondition(score={:.3}, rating={}, retire={})",
                            {s.abrasion_score, py_v3::rating_text(s.visual_rating),
                             s.needs_retirement});
    }
};

// Exposes CumulativeRiskResult under the Python name PyCumulativeRisk, with its four projection
// fields as attributes.
template <>
struct PyClass<risk::CumulativeRiskResult> {
    using T = risk::CumulativeRiskResult;
    static constexpr const char* name = "tervalo._nativecore.PyCumulativeRisk";
    static constexpr const char* doc = "Cumulative risk projection over repeated attempts.";
    static inline PyGetSetDef getset[] = {
        field<&T::expected_falls>("expected_falls"),
        field<&T::expected_total_force_kn>("expected_total_force_kn"),
        field<&T::rope_life_consumed_pct>("rope_life_consumed_pct"),
        field<&T::retirement_climbs_remaining>("retirement_climbs_remaining"),
        {}};
    // The repr omits retirement_climbs_remaining, which is still an attribute.
    static std::string repr(const T& r) {
        return text::format("CumulativeRisk(falls={:.2}, force={:.1}kN, life={:.0}%)",
                            {r.expected_falls, r.expected_total_force_kn,
                             r.rope_life_consumed_pct});
    }
};

// Exposes DailyExposureReport as PyDailyExposureReport, the type that daily_exposure returns, with
// five attributes.
template <>
struct PyClass<risk::DailyExposureReport> {
    using T = risk::DailyExposureReport;
    static constexpr const char* name = "tervalo._nativecore.PyDailyExposureReport";
    static constexpr const char* doc = "Aggregated exposure across a full climbing day.";
    static inline PyGetSetDef getset[] = {
        field<&T::total_expected_falls>("total_expected_falls"),
        field<&T::total_expected_force_kn>("total_expected_force_kn"),
        field<&T::rope_life_consumed_pct>("rope_life_consumed_pct"),
        field<&T::critical_pitch_index>("critical_pitch_index"),
        field<&T::retirement_projected>("retirement_projected"),
        {}};
    // The repr leaves out total_expected_force_kn and critical_pitch_index.
    static std::string repr(const T& r) {
        return text::format("DailyExposureReport(falls={:.2}, life={:.0}%, retire={})",
                            {r.total_expected_falls, r.rope_life_consumed_pct,
                             r.retirement_projected});
    }
};

}  // namespace tervalo::py

namespace tervalo::py_v3 {
namespace {

using py::signature;
using Forces = std::pair<double, double>;

// Re-wraps a failure of compute_half_rope_forces as a ModelError carrying its message, and
// flattens a success into a pair ordered (strand A, strand B).
Expected<Forces> half_rope_forces(double stiffness_a_kn, double stiffness_b_kn, double mass_kg,
                                  double fall_factor, uint8_t active_rope) {
    auto f = compute_half_rope_forces(stiffness_a_kn, stiffness_b_kn, mass_kg, fall_factor,
                                      active_rope);
    // f.error() is copied into a fresh ModelError, so the Expected here carries this file's error
    // type, whatever type compute_half_rope_forces reports with.
    if (!f.ok()) return ModelError{f.error()};
    return Forces{f.value().a, f.value().b};
}

// Unlike the half-rope wrapper there is no error path: compute_twin_rope_forces hands back
// StrandForces directly, reduced here to the same (a, b) pair.
Forces twin_rope_forces(double stiffness_a_kn, double stiffness_b_kn, double mass_kg,
                        double fall_factor, double inter_rope_friction) {
    const StrandForces f = compute_twin_rope_forces(stiffness_a_kn, stiffness_b_kn, mass_kg,
                                                    fall_factor, inter_rope_friction);
    return {f.a, f.b};
}

// The knot name is parsed first; a name that parse_knot rejects returns its error as a ModelError,
// and compute_knot_strength_factor is never reached.
Expected<double> knot_strength_factor(const std::string& knot, double diameter_mm) {
    auto k = parse_knot(knot);
    if (!k.ok()) return ModelError{k.error()};
    return knots::compute_knot_strength_factor(k.value(), diameter_mm);
}

// Follows the same parse-then-compute pattern as knot_strength_factor, with the cord strength,
// strand count and diameter passed through unchanged.
Expected<double> cord_anchor_strength(double cord_mbs_kn, const std::string& knot,
                                      uint32_t num_strands, double diameter_mm) {
    auto k = parse_knot(knot);
    if (!k.ok()) return ModelError{k.error()};
    return knots::compute_cord_anchor_strength(cord_mbs_kn, k.value(), num_strands, diameter_mm);
}

// parse_name<RockType> turns the rock string into its enum; a rejected name short-circuits with
// the parse error, and no abrasion is computed.
Expected<double> abrasion_increment(const std::string& rock_type, double contact_force_kn,
                                    double contact_duration_s, double rope_velocity_mps) {
    auto rock = parse_name<RockType>(rock_type);
    if (!rock.ok()) return ModelError{rock.error()};
    return abrasion::compute_abrasion_increment(rock.value(), contact_force_kn,
                                                contact_duration_s, rope_velocity_mps);
}

// The style string is parsed with parse_name<ClimbingStyle>; both grades pass through unchanged to
// compute_fall_probability.
Expected<double> fall_probability(double route_grade_numeric, double climber_grade_numeric,
                                  const std::string& style) {
    auto s = parse_name<risk::ClimbingStyle>(style);
    if (!s.ok()) return ModelError{s.error()};
    return risk::compute_fall_probability(route_grade_numeric, climber_grade_numeric, s.value());
}

// Converts the Python list of (probability, attempts) tuples into risk::Pitch values before the
// computation, keeping their order; for example, [(0.3, 2), (0.1, 1)] yields {0.3, 2} then {0.1,
// 1}, and the report's choice of the first pitch past the rated falls follows that order.
risk::DailyExposureReport daily_exposure(const std::vector<std::tuple<double, uint32_t>>& pitches,
                                         double peak_force_kn, uint32_t rope_rated_falls,
                                         uint32_t falls_taken_so_far) {
    std::vector<risk::Pitch> day;
    // Reserving the input's size lets the loop below append without reallocating.
    day.reserve(pitches.size());
    // Each Pitch is brace-initialised with the tuple's probability first and its attempt count
    // second.
    for (const auto& [p, attempts] : pitches) day.push_back({p, attempts});
    // Only the core computation runs under until_signalled and receives its StopCheck; the vector
    // built above is captured by reference.
    return py::until_signalled([&](StopCheck& stop) {
        return risk::compute_daily_exposure(day, peak_force_kn, rope_rated_falls,
                                            falls_taken_so_far, stop);
    });
}

// parse_name<BelayDevice> maps the device string to its enum; the two flags and both masses go to
// the core as given.
Expected<double> dynamic_belay_reduction(double climber_mass_kg, double belayer_mass_kg,
                                         const std::string& belay_device, bool belayer_standing,
                                         bool soft_catch_technique) {
    auto device = parse_name<BelayDevice>(belay_device);
    if (!device.ok()) return ModelError{device.error()};
    return compute_dynamic_belay_reduction(climber_mass_kg, belayer_mass_kg, device.value(),
                                           belayer_standing, soft_catch_technique);
}

// Each signature's names line up one for one with the bound function's parameters; for example,
// daily_sig's four match daily_exposure's pitches, peak_force_kn, rope_rated_falls and
// falls_taken_so_far.
constexpr auto twin_sig =
    signature("compute_twin_rope_forces", {"stiffness_a_kn", "stiffness_b_kn", "mass_kg",
                                           "fall_factor", "inter_rope_friction"});
constexpr auto half_sig = signature(
    "compute_half_rope_forces",
    {"stiffness_a_kn", "stiffness_b_kn", "mass_kg", "fall_factor", "active_rope"});
constexpr auto knot_sig = signature("compute_knot_strength_factor", {"knot", "diameter_mm"});
constexpr auto cord_sig = signature("compute_cord_anchor_strength",
                                    {"cord_mbs_kn", "knot", "num_strands", "diameter_mm"});
constexpr auto abrasion_sig =
    signature("compute_abrasion_increment",
              {"rock_type", "contact_force_kn", "contact_duration_s", "rope_velocity_mps"});
constexpr auto sheath_sig =
    signature("accumulate_sheath_wear", {"current_score", "increment", "sheath_pct"});
constexpr auto fall_probability_sig = signature(
    "compute_fall_probability", {"route_grade_numeric", "climber_grade_numeric", "style"});
constexpr auto cumulative_sig =
    signature("compute_cumulative_risk", {"fall_probability", "num_attempts", "peak_force_kn",
                                          "rope_rated_falls", "falls_taken_so_far"});
constexpr auto daily_sig =
    signature("compute_daily_exposure",
              {"pitches", "peak_force_kn", "rope_rated_falls", "falls_taken_so_far"});
constexpr auto belay_sig = signature("compute_dynamic_belay_reduction",
                                     {"climber_mass_kg", "belayer_mass_kg", "belay_device",
                                      "belayer_standing", "soft_catch_technique"});

// twin_def, half_def and every function that takes a name string are bound through the wrappers
// above; sheath_def and cumulative_def bind core functions directly.
PyMethodDef twin_def = py::function<twin_sig, &twin_rope_forces>(
    "Forces (kN) on each strand of a twin-rope pair through a shared piece.\n\n"
    "Both strands arrest the fall together and share it by stiffness; friction between them\n"
    "(0-1) absorbs part of the peak and evens out the split. Returns (strand A, strand B).");

PyMethodDef half_def = py::function<half_sig, &half_rope_forces>(
    "Forces (kN) on a half-rope pair clipped alternately.\n\n"
    "active_rope 0 means strand A arrests this fall, 1 means strand B; the other strand\n"
    "carries only the drag of its own clips. Returns (strand A, strand B).");

PyMethodDef knot_def = py::function<knot_sig, &knot_strength_factor>(
    "Strength retention multiplier (0–1) for a knot tied in a rope.\n\n"
    "Knots: figure_eight_retrace, figure_eight_on_bight, bowline, clove_hitch, munter_hitch,\n"
    "double_fishermans, overhand_on_bight, alpine_butterfly. Thicker ropes keep a little more\n"
    "of their strength.");

PyMethodDef cord_def = py::function<cord_sig, &cord_anchor_strength>(
    "Effective strength (kN) of a knotted multi-strand cord anchor.\n\n"
    "The strands never share the load evenly, so each added strand adds a little less.");

PyMethodDef abrasion_def = py::function<abrasion_sig, &abrasion_increment>(
    "Abrasion increment for one rope-over-rock contact event.\n\n"
    "Rock types: granite, limestone, sandstone, basalt, ice.");

PyMethodDef sheath_def = py::function<sheath_sig, &accumulate_sheath_wear>(
    "Fold an abrasion increment into a running abrasion score.\n\n"
    "A thinner sheath (smaller sheath_pct) wears through faster. Returns a PySheathCondition\n"
    "with the new score, its visual rating and whether the rope should be retired.");

PyMethodDef fall_probability_def = py::function<fall_probability_sig, &fall_probability>(
    "Probability (0–1) of falling on a single attempt.\n\n"
    "Grades are numeric Yosemite Decimal System grades (5.10a given as 10.1). Styles: sport,\n"
    "trad, boulder.");

PyMethodDef cumulative_def = py::function<cumulative_sig, &risk::compute_cumulative_risk>(
    "Project cumulative fall exposure over `num_attempts` on one route.\n\n"
    "Each expected fall is weighted by its peak force relative to 7 kN and counted, with the\n"
    "falls already taken, against the rope's rated falls.");

PyMethodDef daily_def = py::function<daily_sig, &daily_exposure>(
    "Model a full climbing day across multiple pitches.\n\n"
    "pitches is a list of (fall_probability, attempts) tuples, in the order climbed. The report\n"
    "names the first pitch after which the rope's rated falls are reached.");

PyMethodDef belay_def = py::function<belay_sig, &dynamic_belay_reduction>(
    "Dynamic belay force-reduction factor (0.55–1.0).\n\n"
    "Belay devices: atc, grigri, tube, reverso, reverso_guide, megajul, giga_jul, click_up,\n"
    "i_device, sum, munter.");

}  // namespace

// Adds ten functions and then the three result classes, and returns add_entries' status: 0, or -1
// with an exception set, which ends the module body's run at this group.
int register_group(PyObject* module) {
    return py::add_entries(module, {
                                       py::fn(twin_def),
                                       py::fn(half_def),
                                       py::fn(knot_def),
                                       py::fn(cord_def),
                                       py::fn(abrasion_def),
                                       py::fn(sheath_def),
                                       py::fn(fall_probability_def),
                                       py::fn(cumulative_def),
                                       py::fn(daily_def),
                                       py::fn(belay_def),
                                       py::cls<SheathCondition>(),
                                       py::cls<risk::CumulativeRiskResult>(),
                                       py::cls<risk::DailyExposureReport>(),
                                   });
}

}  // namespace tervalo::py_v3

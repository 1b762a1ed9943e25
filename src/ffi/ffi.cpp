// The C interface: stateless calculators over the fall, anchor, belay and rope-care models,
// and world handles.
//
// Rules, stated once:
// - Every calculator calls the same model as the Python function; only the boundary is its
//   own: codes outside their table select a fixed fallback member (a negative int passed in
//   arrives as a large unsigned code), counts rise to a floor, NULL out-pointers are skipped.
// - No C++ exception reaches a C caller. Each entry runs its body in guarded(): a refused
//   allocation returns the entry's failure value, as the Python side raises MemoryError
//   instead of ending the process; any other escaped failure is reported on stderr first.
// - Nothing here touches the interpreter, so any thread may call the calculators.
#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <vector>

#include "tervalo.h"
#include "core/abrasion.hpp"
#include "core/anchor.hpp"
#include "core/fault.hpp"
#include "core/knots.hpp"
#include "core/names.hpp"
#include "core/physics.hpp"
#include "core/py_v3.hpp"
#include "core/risk.hpp"
#include "world/owner.hpp"
#include "world/world.hpp"

// The C handle: a world and the table of the bodies handed out to the C caller. A handle
// number is a position in `handles`; a rope registers only its last link.
struct FfiWorld {
    // The simulation that every world entry reads and changes, built with the gravity passed to
    // tervalo_world_create.
    tervalo::world::TervaloWorld world;
    // Maps the int32 numbers the C caller holds to world bodies; register_body keeps its size
    // below INT32_MAX so every number fits.
    tervalo::world::HandleTable handles;

    explicit FfiWorld(double gravity) : world(gravity) {}
};

namespace tervalo::ffi {
namespace {

// Most double calculators return this on failure; a caller detects it with isnan, since NaN
// compares unequal even to itself.
constexpr double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

// Runs an entry's body and returns its value, or `failure` when the body throws. A thread the
// caller cancels or ends unwinds on through (so neither this nor the entries are noexcept).
template <class R, class Body>
R guarded(R failure, Body&& body, std::source_location where = std::source_location::current()) {
    // `where` is a default argument, so it captures the entry that called guarded, and a fault
    // report names that entry.
    try {
        return body();
    } catch (const abi::__forced_unwind&) {
        // abi::__forced_unwind carries thread cancellation and exit; catching it without
        // rethrowing would abort the process, so it passes on untouched.
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {  // a size that cannot be had, like a refused allocation
    } catch (const std::exception& e) {
        // Other standard exceptions are printed with their message and the entry's location before
        // the failure value is returned.
        report_fault(e.what(), where);
    } catch (...) {
        report_fault("unknown exception", where);
    }
    // Every caught case reaches this return, including the two allocation failures, which report
    // nothing.
    return failure;
}

template <class Body>
void guarded_void(Body&& body, std::source_location where = std::source_location::current()) {
    // The 0 is a dummy result; the caller's `where` is passed on so reports name the entry, not
    // this wrapper.
    guarded(0, [&] {
        body();
        return 0;
    }, where);
}

template <class T>
void put(T* out, T value) {
    if (out) *out = value;
}

template <class E>
E member_or(uint32_t c, E fallback) {
    // from_code yields nothing for a code outside the enum's table; each entry picks its own
    // fallback, such as Granite, Atc, CloveHitch or OverhandOnBight.
    return from_code<E>(c).value_or(fallback);
}

// A count raised to `floor`, as the unsigned count the models take.
uint32_t count_at_least(int32_t n, int32_t floor) {
    // The max is taken in int32 before the cast, so a negative count becomes the floor instead of
    // a huge unsigned value: -5 with floor 1 gives 1.
    return static_cast<uint32_t>(std::max(n, floor));
}

// Any nonzero int, negative included, is true.
bool flag(int32_t f) { return f != 0; }

using world::BodyHandle;
using world::Vec3;

// Reads p[0], p[1] and p[2]; every pointer passed here must hold three doubles.
Vec3 point(const double* p) { return {p[0], p[1], p[2]}; }

// Registers the body that `add` puts into the world and returns its number, or -1 when `add`
// refuses or the numbers run out.
template <class Add>
int32_t register_body(FfiWorld& w, Add&& add) {
    // Refuses before calling add, so no body enters the world when its number could not fit an
    // int32.
    if (w.handles.size() >= static_cast<uint64_t>(INT32_MAX)) return -1;
    // Placed before add, so a throw here leaves the world unchanged by this entry.
    w.handles.reserve(1);
    const std::optional<BodyHandle> body = add();
    // A refused add leaves the table untouched and returns -1.
    if (!body) return -1;
    return static_cast<int32_t>(w.handles.push(*body));
}

std::optional<BodyHandle> registered(const FfiWorld& w, int32_t number) {
    // Negative numbers are refused before the unsigned cast, which would otherwise turn -1 into a
    // very large position.
    if (number < 0) return std::nullopt;
    return w.handles.find(static_cast<uint64_t>(number));
}

}  // namespace
}  // namespace tervalo::ffi

using namespace tervalo;
using ffi::guarded;
using ffi::guarded_void;
using ffi::NO_VALUE;
using ffi::put;
using world::BodyHandle;
using world::Vec3;

extern "C" {

TERVALO_API int32_t tervalo_abi_version(void) { return 3; }

TERVALO_API double tervalo_abrasion_increment(uint32_t rock_type, double contact_force_kn,
                                              double contact_duration_s,
                                              double rope_velocity_mps) {
    // Out-of-table rock codes fall back to granite; a throw returns NaN.
    return guarded(NO_VALUE, [&] {
        return abrasion::compute_abrasion_increment(
            ffi::member_or(rock_type, RockType::Granite), contact_force_kn, contact_duration_s,
            rope_velocity_mps);
    });
}

TERVALO_API double tervalo_accumulate_sheath_wear(double current_score, double increment,
                                                  double sheath_pct, int32_t* rating,
                                                  int32_t* needs_retirement) {
    // Rating and retirement go out through pointers, each skipped when NULL; the abrasion score is
    // the return value, NaN on failure.
    return guarded(NO_VALUE, [&] {
        const py_v3::SheathCondition s =
            py_v3::accumulate_sheath_wear(current_score, increment, sheath_pct);
        put(rating, static_cast<int32_t>(s.visual_rating));
        // Retirement is written as exactly 1 or 0.
        put(needs_retirement, s.needs_retirement ? int32_t{1} : int32_t{0});
        return s.abrasion_score;
    });
}

TERVALO_API double tervalo_compute_fall_factor(double fall_distance, double rope_out) {
    // -1 stands both for a throw and for a model that returns no fall factor.
    return guarded(-1.0, [&] {
        return physics::compute_fall_factor(fall_distance, rope_out).value_or(-1.0);
    });
}

TERVALO_API int32_t tervalo_compute_force_curve(double mass_kg, double fall_distance_m,
                                                double rope_out_m, double rope_stiffness_kn,
                                                double damping_coeff, double timestep_ms,
                                                double* out, int32_t capacity) {
    // Without a buffer the model is not run at all.
    if (!out || capacity <= 0) return 0;
    return guarded(int32_t{0}, [&] {
        const std::vector<double> curve =
            physics::compute_force_curve(mass_kg, fall_distance_m, rope_out_m,
                                         rope_stiffness_kn, damping_coeff, timestep_ms);
        // At most capacity samples are copied, from the start of the curve; the return value is
        // how many, so a return equal to capacity may mean the curve was cut short.
        const size_t n = std::min(static_cast<size_t>(capacity), curve.size());
        std::copy_n(curve.begin(), n, out);
        return static_cast<int32_t>(n);
    });
}

TERVALO_API double tervalo_compute_impact_force(double mass_kg, double fall_factor,
                                                double rope_stiffness_kn, double belay_friction,
                                                double temp_celsius, int32_t is_wet) {
    return guarded(NO_VALUE, [&] {
        // Order matters: temperature changes the stiffness before the impact force is computed,
        // and wetness then scales the resulting force.
        const double k = physics::apply_temperature_modifier(rope_stiffness_kn, temp_celsius);
        const double f =
            physics::compute_impact_force_uiaa(mass_kg, fall_factor, k, belay_friction);
        return physics::apply_wet_modifier(f, ffi::flag(is_wet));
    });
}

TERVALO_API double tervalo_cord_anchor_strength(double cord_mbs_kn, uint32_t knot,
                                                int32_t num_strands, double diameter_mm) {
    return guarded(NO_VALUE, [&] {
        // Strands rise to at least one; unknown knot codes become an overhand on a bight.
        return knots::compute_cord_anchor_strength(
            cord_mbs_kn, ffi::member_or(knot, KnotType::OverhandOnBight),
            ffi::count_at_least(num_strands, 1), diameter_mm);
    });
}

TERVALO_API void tervalo_cumulative_risk(double fall_probability, int32_t num_attempts,
                                         double peak_force_kn, int32_t rope_rated_falls,
                                         int32_t falls_taken_so_far, double* expected_falls,
                                         double* expected_total_force_kn,
                                         double* rope_life_consumed_pct,
                                         int32_t* climbs_remaining) {
    // On a throw the out-pointers are left as the caller set them.
    guarded_void([&] {
        // Attempts and falls taken rise to zero, rated falls to one.
        const risk::CumulativeRiskResult r = risk::compute_cumulative_risk(
            fall_probability, ffi::count_at_least(num_attempts, 0), peak_force_kn,
            ffi::count_at_least(rope_rated_falls, 1), ffi::count_at_least(falls_taken_so_far, 0));
        put(expected_falls, r.expected_falls);
        put(expected_total_force_kn, r.expected_total_force_kn);
        put(rope_life_consumed_pct, r.rope_life_consumed_pct);
        // The model's unsigned count is capped at INT32_MAX before narrowing, so it never arrives
        // negative.
        put(climbs_remaining, static_cast<int32_t>(std::min<uint32_t>(
                                  r.retirement_climbs_remaining, INT32_MAX)));
    });
}

TERVALO_API int32_t tervalo_degrade_rope(double rope_stiffness_kn, int32_t falls_taken_so_far,
                                         int32_t rope_rated_falls, double* degraded_stiffness_kn,
                                         double* standard_impact_force_kn, int32_t* state) {
    // Returns the rope state, which is also written to state; -1 appears only when the body
    // throws.
    return guarded(int32_t{-1}, [&] {
        const risk::DegradedRope r = risk::degrade_rope(
            rope_stiffness_kn, ffi::count_at_least(falls_taken_so_far, 0),
            ffi::count_at_least(rope_rated_falls, 1));
        put(degraded_stiffness_kn, r.stiffness_kn);
        // The standard-drop force is computed only when the caller asks for it, and from the
        // degraded stiffness.
        if (standard_impact_force_kn) {
            *standard_impact_force_kn = risk::standard_drop_force_kn(r.stiffness_kn);
        }
        const auto s = static_cast<int32_t>(r.state);
        put(state, s);
        return s;
    });
}

TERVALO_API double tervalo_dynamic_belay_reduction(double climber_mass_kg,
                                                   double belayer_mass_kg,
                                                   uint32_t belay_device,
                                                   int32_t belayer_standing,
                                                   int32_t soft_catch_technique) {
    return guarded(NO_VALUE, [&] {
        // Device codes outside the table select BelayDevice::Atc.
        return py_v3::compute_dynamic_belay_reduction(
            climber_mass_kg, belayer_mass_kg, ffi::member_or(belay_device, BelayDevice::Atc),
            ffi::flag(belayer_standing), ffi::flag(soft_catch_technique));
    });
}

TERVALO_API void tervalo_fall_probability(double route_grade_numeric,
                                          double climber_grade_numeric, uint32_t style,
                                          int32_t num_attempts, double* probability,
                                          double* expected_falls) {
    guarded_void([&] {
        const double p = risk::compute_fall_probability(
            route_grade_numeric, climber_grade_numeric,
            ffi::member_or(style, risk::ClimbingStyle::Sport));
        put(probability, p);
        // Expected falls are p times the attempts, with negative attempts counting as zero: p 0.2
        // over 5 attempts gives 1.0.
        put(expected_falls, p * static_cast<double>(std::max(num_attempts, 0)));
    });
}

TERVALO_API double tervalo_half_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                            double mass_kg, double fall_factor,
                                            int32_t active_rope, double* force_a_kn,
                                            double* force_b_kn) {
    return guarded(NO_VALUE, [&] {
        // Only 1 selects strand 1; every other value, including 2 or -1, selects strand 0.
        const uint8_t strand = active_rope == 1 ? 1 : 0;
        const py_v3::StrandForces f =
            py_v3::compute_half_rope_forces(stiffness_a_kn, stiffness_b_kn, mass_kg,
                                            fall_factor, strand)
                .value();
        put(force_a_kn, f.a);
        put(force_b_kn, f.b);
        // The return value repeats force_b_kn.
        return f.b;
    });
}

TERVALO_API double tervalo_haul_forces(double load_kg, uint32_t system, double friction_loss,
                                       double* actual_ma, double* hauler_effort_n) {
    return guarded(NO_VALUE, [&] {
        // Rigs are checked against HAUL_RIGS instead of through from_code; any index past its end
        // selects the three-to-one rig.
        const physics::HaulSystem rig = system < physics::HAUL_RIGS.size()
                                            ? static_cast<physics::HaulSystem>(system)
                                            : physics::HaulSystem::ThreeToOne;
        const physics::HaulResult r =
            physics::compute_haul_system_force(load_kg, rig, friction_loss);
        put(actual_ma, r.actual_ma);
        put(hauler_effort_n, r.hauler_effort_n);
        // Returns the actual mechanical advantage, which is also written to actual_ma.
        return r.actual_ma;
    });
}

TERVALO_API double tervalo_knot_strength_factor(uint32_t knot, double diameter_mm) {
    return guarded(NO_VALUE, [&] {
        // Unknown knots here fall back to a clove hitch, not the overhand on a bight that the cord
        // entry uses.
        return knots::compute_knot_strength_factor(ffi::member_or(knot, KnotType::CloveHitch),
                                                   diameter_mm);
    });
}

TERVALO_API double tervalo_quad_distribution(double load_kn, double angle_deg,
                                             int32_t extension_limiter, double* bolt_a_kn,
                                             double* bolt_b_kn) {
    return guarded(NO_VALUE, [&] {
        // Any nonzero extension_limiter turns it on; the return value repeats bolt A's share.
        const anchor::BoltPair p =
            anchor::quad_anchor_distribution(load_kn, angle_deg, ffi::flag(extension_limiter));
        put(bolt_a_kn, p.bolt_a_kn);
        put(bolt_b_kn, p.bolt_b_kn);
        return p.bolt_a_kn;
    });
}

TERVALO_API double tervalo_rappel_load(double climber_mass_kg, double device_friction) {
    return guarded(NO_VALUE, [&] {
        // The two trailing model arguments are fixed at 0.0 and false; this entry offers no way to
        // set them.
        return physics::compute_rappel_load(climber_mass_kg, device_friction, 0.0, false);
    });
}

TERVALO_API double tervalo_sliding_x_distribution(double load_kn, double angle_deg,
                                                  double* bolt_a_kn, double* bolt_b_kn) {
    return guarded(NO_VALUE, [&] {
        // Returns bolt A's share, which is also written to bolt_a_kn.
        const anchor::BoltPair p = anchor::sliding_x_distribution(load_kn, angle_deg);
        put(bolt_a_kn, p.bolt_a_kn);
        put(bolt_b_kn, p.bolt_b_kn);
        return p.bolt_a_kn;
    });
}

TERVALO_API double tervalo_static_elongation(double static_elongation_pct, double load_kg,
                                             double rope_length_m) {
    return guarded(NO_VALUE, [&] {
        return physics::compute_static_elongation_under_weight(static_elongation_pct, load_kg,
                                                               rope_length_m);
    });
}

TERVALO_API void tervalo_twin_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                          double mass_kg, double fall_factor,
                                          double inter_rope_friction, double* force_a_kn,
                                          double* force_b_kn) {
    // On a throw neither force is written.
    guarded_void([&] {
        const py_v3::StrandForces f = py_v3::compute_twin_rope_forces(
            stiffness_a_kn, stiffness_b_kn, mass_kg, fall_factor, inter_rope_friction);
        put(force_a_kn, f.a);
        put(force_b_kn, f.b);
    });
}

TERVALO_API FfiWorld* tervalo_world_create(double gravity) {
    // A refused allocation or a throwing world constructor returns NULL; the caller owns the
    // handle and frees it with tervalo_world_destroy.
    return guarded<FfiWorld*>(nullptr, [&] { return new FfiWorld(gravity); });
}

// Not guarded; deleting NULL does nothing, and the world and its handle table go with the handle.
TERVALO_API void tervalo_world_destroy(FfiWorld* world) { delete world; }

TERVALO_API int32_t tervalo_world_add_rope(FfiWorld* world, const double* start_pos,
                                           const double* end_pos, double length_m,
                                           double mass_per_meter, double link_length_m,
                                           double stiffness, double damping) {
    // Pointer checks run before guarded, so a NULL argument returns -1 without touching the world
    // or the handle table.
    if (!world || !start_pos || !end_pos) return -1;
    return guarded(int32_t{-1}, [&] {
        return ffi::register_body(*world, [&]() -> std::optional<BodyHandle> {
            auto links = world->world.add_rope(ffi::point(start_pos), ffi::point(end_pos),
                                               length_m, mass_per_meter, link_length_m,
                                               stiffness, damping);
            // A failed add or a rope with no links registers nothing and yields -1.
            if (!links.ok() || links.value().empty()) return std::nullopt;
            return links.value().back();
        });
    });
}

TERVALO_API int32_t tervalo_world_add_bolt(FfiWorld* world, const double* position,
                                           int32_t bolt_type, double mbs_kn) {
    if (!world || !position) return -1;
    return guarded(int32_t{-1}, [&] {
        return ffi::register_body(*world, [&] {
            // bolt_type 1 means a glue-in bolt; any other value means an expansion bolt.
            return std::optional(world->world.add_bolt(
                ffi::point(position), bolt_type == 1 ? "glue_in" : "expansion", mbs_kn));
        });
    });
}

TERVALO_API int32_t tervalo_world_add_cam(FfiWorld* world, const double* position,
                                          const double* pull_out_direction, double mbs_kn,
                                          double placement_quality) {
    if (!world || !position || !pull_out_direction) return -1;
    return guarded(int32_t{-1}, [&] {
        return ffi::register_body(*world, [&] {
            return std::optional(world->world.add_cam(ffi::point(position),
                                                      ffi::point(pull_out_direction), mbs_kn,
                                                      placement_quality));
        });
    });
}

TERVALO_API int32_t tervalo_world_add_belayer(FfiWorld* world, const double* position,
                                              int32_t device, int32_t dynamic, double mass_kg) {
    if (!world || !position) return -1;
    return guarded(int32_t{-1}, [&] {
        // The int code is reinterpreted as unsigned, so a negative device becomes an out-of-table
        // code and falls back to Atc; the world receives the device's canonical name.
        const BelayDevice d = ffi::member_or(static_cast<uint32_t>(device), BelayDevice::Atc);
        return ffi::register_body(*world, [&] {
            return std::optional(world->world.add_belayer(
                ffi::point(position), canonical_name(d), ffi::flag(dynamic), mass_kg));
        });
    });
}

TERVALO_API int32_t tervalo_world_add_climber(FfiWorld* world, int32_t rope_handle,
                                              double mass_kg) {
    if (!world) return -1;
    // The rope number is resolved outside guarded; a negative or unknown number returns -1 before
    // add_climber runs.
    const std::optional<BodyHandle> rope = ffi::registered(*world, rope_handle);
    if (!rope) return -1;
    return guarded(int32_t{-1}, [&] {
        return ffi::register_body(*world, [&] {
            return std::optional(world->world.add_climber(*rope, mass_kg));
        });
    });
}

TERVALO_API int32_t tervalo_world_add_ledge(FfiWorld* world, const double* vertices,
                                            int32_t count, double friction) {
    // Fewer than three vertices return -1 without calling the world.
    if (!world || !vertices || count < 3) return -1;
    return guarded(int32_t{-1}, [&] {
        std::vector<Vec3> points;
        points.reserve(static_cast<size_t>(count));
        // In size_t: 3 * count overflows an int32 for counts above 715,827,882.
        const size_t n = static_cast<size_t>(count);
        for (size_t i = 0; i < n; ++i) points.push_back(ffi::point(vertices + 3 * i));
        // A rock face is not registered: success returns 0, not a handle number, so it cannot be
        // named in other world entries.
        return world->world.add_rock_face(points, friction).ok() ? 0 : -1;
    });
}

TERVALO_API void tervalo_world_clip_rope(FfiWorld* world, int32_t rope_link_index,
                                         int32_t gear_handle) {
    // rope_link_index goes to clip_rope_to_gear as a link index, not through the handle table;
    // only gear_handle is looked up.
    if (!world || rope_link_index < 0) return;
    const std::optional<BodyHandle> gear = ffi::registered(*world, gear_handle);
    if (!gear) return;
    guarded_void([&] {
        world->world.clip_rope_to_gear(static_cast<uint64_t>(rope_link_index), *gear);
    });
}

TERVALO_API void tervalo_world_step(FfiWorld* world, double dt) {
    if (!world) return;
    // A throw during a step is swallowed, and nothing here restores the world to its state before
    // the step.
    guarded_void([&] { world->world.step(dt); });
}

TERVALO_API double tervalo_world_get_anchor_force(const FfiWorld* world) {
    // Not guarded; a NULL world reads as zero force.
    return world ? world->world.anchor_force_kn() : 0.0;
}

TERVALO_API void tervalo_world_get_climber_position(const FfiWorld* world, double* out) {
    if (!out) return;
    // Stays at the origin when world is NULL or the position call throws, so out always receives
    // three values.
    Vec3 p{0.0, 0.0, 0.0};
    if (world) guarded_void([&] { p = world->world.climber_position(); });
    std::copy(p.begin(), p.end(), out);
}

TERVALO_API double tervalo_world_get_force_at_gear(const FfiWorld* world, int32_t gear_handle) {
    if (!world) return 0.0;
    const std::optional<BodyHandle> body = ffi::registered(*world, gear_handle);
    if (!body) return 0.0;
    // Zero stands alike for a NULL world, an unknown handle and a throw.
    return guarded(0.0, [&] { return world::gear_force_kn(world->world, *body); });
}

TERVALO_API int32_t tervalo_world_get_rope_positions(const FfiWorld* world, double* out,
                                                     int32_t capacity) {
    if (!world || !out || capacity <= 0) return 0;
    return guarded(int32_t{0}, [&] {
        const std::vector<Vec3> positions = world->world.get_rope_positions();
        // capacity counts doubles, not points: with 3 points and capacity 7, two points are
        // written whole and only the x of the third.
        const size_t n = std::min(static_cast<size_t>(capacity), positions.size() * 3);
        // i / 3 picks the point and i % 3 its axis, flattening the positions to x, y, z per point.
        for (size_t i = 0; i < n; ++i) out[i] = positions[i / 3][i % 3];
        // Returns the number of doubles written, not points.
        return static_cast<int32_t>(n);
    });
}

}  // extern "C"

/* C declarations of the tervalo_* functions exported by the _nativecore library.
 *
 * Units follow the Python functions of the same models: kg, m, mm, kN (haul forces in N),
 * degrees, degC, m/s, ms for curve steps and s for world steps.
 *
 * Codes are unsigned: a value outside its table (a negative int passed in included) selects
 * the function's fallback member. Flags: 0 is no, anything else yes. Out-pointers may be NULL
 * and are then skipped. A point is three consecutive doubles x, y, z.
 *
 * The calculators keep no state and may be called from any thread. A world handle must be
 * used by one thread at a time. */
#ifndef TERVALO_H
#define TERVALO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TERVALO_API __attribute__((visibility("default")))
#else
#define TERVALO_API
#endif

/* Interface version; compare before use. */
TERVALO_API int32_t tervalo_abi_version(void);

/* ---- Calculators ---- */

/* rock_type: 0 granite, 1 limestone, 2 sandstone, 3 basalt, 4 ice (fallback granite). */
TERVALO_API double tervalo_abrasion_increment(uint32_t rock_type, double contact_force_kn,
                                              double contact_duration_s,
                                              double rope_velocity_mps);

/* Returns the new score; rating: 0 NEW, 1 GOOD, 2 WORN, 3 CRITICAL; retire: 0 or 1. */
TERVALO_API double tervalo_accumulate_sheath_wear(double current_score, double increment,
                                                  double sheath_pct, int32_t* rating,
                                                  int32_t* needs_retirement);

/* -1.0 when rope_out <= 0. */
TERVALO_API double tervalo_compute_fall_factor(double fall_distance, double rope_out);

/* Writes at most `capacity` samples (kN) and returns how many; 0 for a NULL buffer or a
 * capacity <= 0. A return equal to capacity may mean the curve was longer. */
TERVALO_API int32_t tervalo_compute_force_curve(double mass_kg, double fall_distance_m,
                                                double rope_out_m, double rope_stiffness_kn,
                                                double damping_coeff, double timestep_ms,
                                                double* out, int32_t capacity);

TERVALO_API double tervalo_compute_impact_force(double mass_kg, double fall_factor,
                                                double rope_stiffness_kn, double belay_friction,
                                                double temp_celsius, int32_t is_wet);

/* knot: 0 figure_eight_retrace, 1 figure_eight_on_bight, 2 bowline, 3 clove_hitch,
 * 4 munter_hitch, 5 double_fishermans, 6 overhand_on_bight, 7 alpine_butterfly
 * (fallback overhand_on_bight). Fewer than 2 strands count as one. */
TERVALO_API double tervalo_cord_anchor_strength(double cord_mbs_kn, uint32_t knot,
                                                int32_t num_strands, double diameter_mm);

/* Negative counts act as 0, rope_rated_falls below 2 as 1; climbs remaining is capped at
 * INT32_MAX. */
TERVALO_API void tervalo_cumulative_risk(double fall_probability, int32_t num_attempts,
                                         double peak_force_kn, int32_t rope_rated_falls,
                                         int32_t falls_taken_so_far, double* expected_falls,
                                         double* expected_total_force_kn,
                                         double* rope_life_consumed_pct,
                                         int32_t* climbs_remaining);

/* Returns the degradation state: 0 below 80 % of the rated falls, 1 from 80 %, 2 from the
 * rated number on. */
TERVALO_API int32_t tervalo_degrade_rope(double rope_stiffness_kn, int32_t falls_taken_so_far,
                                         int32_t rope_rated_falls, double* degraded_stiffness_kn,
                                         double* standard_impact_force_kn, int32_t* state);

/* belay_device: 0 atc, 1 grigri, 2 tube, 3 reverso, 4 reverso_guide, 5 megajul, 6 giga_jul,
 * 7 click_up, 8 i_device, 9 sum, 10 munter (fallback atc). */
TERVALO_API double tervalo_dynamic_belay_reduction(double climber_mass_kg,
                                                   double belayer_mass_kg,
                                                   uint32_t belay_device,
                                                   int32_t belayer_standing,
                                                   int32_t soft_catch_technique);

/* style: 0 sport, 1 trad, 2 boulder (fallback sport). */
TERVALO_API void tervalo_fall_probability(double route_grade_numeric,
                                          double climber_grade_numeric, uint32_t style,
                                          int32_t num_attempts, double* probability,
                                          double* expected_falls);

/* Rope B arrests the fall when active_rope is 1, rope A otherwise. Returns the force on B. */
TERVALO_API double tervalo_half_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                            double mass_kg, double fall_factor,
                                            int32_t active_rope, double* force_a_kn,
                                            double* force_b_kn);

/* system: 0 3:1, 1 5:1, 2 6:1, 3 piggyback 9:1 (fallback 3:1). Effort in N. Returns the
 * actual mechanical advantage. */
TERVALO_API double tervalo_haul_forces(double load_kg, uint32_t system, double friction_loss,
                                       double* actual_ma, double* hauler_effort_n);

/* knot as for tervalo_cord_anchor_strength, but falling back to clove_hitch. */
TERVALO_API double tervalo_knot_strength_factor(uint32_t knot, double diameter_mm);

/* Returns the per-bolt force, also written to both out-pointers. */
TERVALO_API double tervalo_quad_distribution(double load_kn, double angle_deg,
                                             int32_t extension_limiter, double* bolt_a_kn,
                                             double* bolt_b_kn);

TERVALO_API double tervalo_rappel_load(double climber_mass_kg, double device_friction);

/* Returns the per-bolt force, also written to both out-pointers. */
TERVALO_API double tervalo_sliding_x_distribution(double load_kn, double angle_deg,
                                                  double* bolt_a_kn, double* bolt_b_kn);

TERVALO_API double tervalo_static_elongation(double static_elongation_pct, double load_kg,
                                             double rope_length_m);

TERVALO_API void tervalo_twin_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                          double mass_kg, double fall_factor,
                                          double inter_rope_friction, double* force_a_kn,
                                          double* force_b_kn);

/* ---- Simulation world ----
 * Add functions return a dense handle number (0, 1, ...) or -1. A rope registers only its
 * last link; its other links are named by rope link index (all links of all ropes, in
 * creation order). What a call would add that does not fit in the memory the process can
 * get is refused before anything is added: -1, or nothing done where nothing is returned. */

typedef struct FfiWorld FfiWorld;

/* NULL when memory runs out. */
TERVALO_API FfiWorld* tervalo_world_create(double gravity);
TERVALO_API void tervalo_world_destroy(FfiWorld* world);

TERVALO_API int32_t tervalo_world_add_rope(FfiWorld* world, const double* start_pos,
                                           const double* end_pos, double length_m,
                                           double mass_per_meter, double link_length_m,
                                           double stiffness, double damping);
/* bolt_type: 1 glue-in, anything else expansion. */
TERVALO_API int32_t tervalo_world_add_bolt(FfiWorld* world, const double* position,
                                           int32_t bolt_type, double mbs_kn);
TERVALO_API int32_t tervalo_world_add_cam(FfiWorld* world, const double* position,
                                          const double* pull_out_direction, double mbs_kn,
                                          double placement_quality);
/* device: a belay_device code; dynamic: 0 fixed, anything else dynamic. */
TERVALO_API int32_t tervalo_world_add_belayer(FfiWorld* world, const double* position,
                                              int32_t device, int32_t dynamic, double mass_kg);
TERVALO_API int32_t tervalo_world_add_climber(FfiWorld* world, int32_t rope_handle,
                                              double mass_kg);
/* vertices: count points; returns 0, or -1 for fewer than 3 or a face that does not fit.
 * Registers nothing. */
TERVALO_API int32_t tervalo_world_add_ledge(FfiWorld* world, const double* vertices,
                                            int32_t count, double friction);

TERVALO_API void tervalo_world_clip_rope(FfiWorld* world, int32_t rope_link_index,
                                         int32_t gear_handle);
/* One step of dt seconds. A step whose contacts would not fit in the memory the process can
 * get is refused: no step is made and the world is unchanged. Nothing is returned either way. */
TERVALO_API void tervalo_world_step(FfiWorld* world, double dt);

/* kN. */
TERVALO_API double tervalo_world_get_anchor_force(const FfiWorld* world);
/* Writes zeros when there is no world or no climber. */
TERVALO_API void tervalo_world_get_climber_position(const FfiWorld* world, double* out);
/* kN; -0.0 for gear no rope link is clipped to, 0.0 for a handle that is no gear. */
TERVALO_API double tervalo_world_get_force_at_gear(const FfiWorld* world, int32_t gear_handle);
/* Writes x0, y0, z0, x1, ... up to capacity doubles; returns the number written. */
TERVALO_API int32_t tervalo_world_get_rope_positions(const FfiWorld* world, double* out,
                                                     int32_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* TERVALO_H */

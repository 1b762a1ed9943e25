/* The C interface as a C caller sees it: boundary rules (fallbacks, floors, NULL pointers,
 * buffers) and the world handle. The values of the models are checked against the Python
 * functions in tests/python/test_ffi.py. */
#define _POSIX_C_SOURCE 200809L /* fork, waitpid, clock_gettime, nanosleep */

#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tervalo.h"

static int passed, failed;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (cond) {                                                                  \
            passed++;                                                                \
        } else {                                                                     \
            failed++;                                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

/* Same bits: tells -0.0 from 0.0 and lets NaN equal NaN. */
static int same(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

static const double SENTINEL = 12345.5;

static void test_version(void) { CHECK(tervalo_abi_version() == 3); }

static void test_fall_factor(void) {
    CHECK(same(tervalo_compute_fall_factor(10.0, 2.0), 2.0));
    CHECK(same(tervalo_compute_fall_factor(3.0, 6.0), 0.5));
    CHECK(same(tervalo_compute_fall_factor(1.0, 0.0), -1.0));
    CHECK(same(tervalo_compute_fall_factor(1.0, -1.0), -1.0));
    CHECK(isnan(tervalo_compute_fall_factor(1.0, NAN)));
}

static void test_force_curve(void) {
    double buf[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, NULL, 100) == 0);
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, buf, 0) == 0);
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, buf, -4) == 0);
    CHECK(same(buf[0], SENTINEL));

    /* The curve starts as the rope comes tight: one sample of 0.0. */
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, buf, 1) == 1);
    CHECK(same(buf[0], 0.0) && same(buf[1], SENTINEL));

    /* A buffer longer than the curve gets the whole curve; a shorter one its start. */
    enum { BIG = 20000 };
    static double full[BIG], part[BIG];
    int32_t n = tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, full, BIG);
    CHECK(n > 10 && n < BIG);
    for (int i = 0; i < BIG; i++) part[i] = SENTINEL;
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, part, n - 1) == n - 1);
    CHECK(memcmp(full, part, sizeof(double) * (size_t)(n - 1)) == 0);
    CHECK(same(part[n - 1], SENTINEL));
    CHECK(tervalo_compute_force_curve(80.0, 4.0, 10.0, 20.0, 0.1, 1.0, part, n + 5) == n);

    /* The peak sits between the weight and the linear model's bound for this fall. */
    double peak = 0.0;
    for (int32_t i = 0; i < n; i++) peak = full[i] > peak ? full[i] : peak;
    CHECK(peak > 0.7848 && peak < 12.0);
}

static void test_haul_forces(void) {
    double ma = SENTINEL, effort = SENTINEL;
    double r = tervalo_haul_forces(100.0, 0, 0.1, &ma, &effort);
    CHECK(same(r, ma));
    CHECK(fabs(ma - 2.43) < 1e-12);
    CHECK(fabs(effort - 403.7037037037037) < 1e-9);
    /* Codes outside the table haul with the 3:1. */
    const uint32_t outside[] = {4, 99, (uint32_t)-1};
    for (size_t i = 0; i < sizeof outside / sizeof outside[0]; i++) {
        double ma2 = 0, effort2 = 0;
        CHECK(same(tervalo_haul_forces(100.0, outside[i], 0.1, &ma2, &effort2), r));
        CHECK(same(ma2, ma) && same(effort2, effort));
    }
    CHECK(!same(tervalo_haul_forces(100.0, 1, 0.1, NULL, NULL), r));
    /* Friction can at worst leave the advantage at 1: the hauler lifts the weight. */
    CHECK(same(tervalo_haul_forces(100.0, 3, 0.5, NULL, &effort), 1.0));
    CHECK(same(effort, 981.0));
}

static void test_code_fallbacks(void) {
    /* The two knot calculators fall back to different knots. */
    CHECK(same(tervalo_knot_strength_factor(8, 10.0), tervalo_knot_strength_factor(3, 10.0)));
    CHECK(same(tervalo_knot_strength_factor((uint32_t)-1, 10.0),
               tervalo_knot_strength_factor(3, 10.0)));
    CHECK(!same(tervalo_knot_strength_factor(8, 10.0), tervalo_knot_strength_factor(6, 10.0)));
    CHECK(same(tervalo_cord_anchor_strength(22.0, 8, 2, 7.0),
               tervalo_cord_anchor_strength(22.0, 6, 2, 7.0)));
    CHECK(!same(tervalo_cord_anchor_strength(22.0, 8, 2, 7.0),
                tervalo_cord_anchor_strength(22.0, 3, 2, 7.0)));

    CHECK(same(tervalo_abrasion_increment(5, 2.0, 3.0, 0.5),
               tervalo_abrasion_increment(0, 2.0, 3.0, 0.5)));
    CHECK(!same(tervalo_abrasion_increment(5, 2.0, 3.0, 0.5),
                tervalo_abrasion_increment(1, 2.0, 3.0, 0.5)));

    CHECK(same(tervalo_dynamic_belay_reduction(80.0, 70.0, 11, 1, 0),
               tervalo_dynamic_belay_reduction(80.0, 70.0, 0, 1, 0)));
    CHECK(same(tervalo_dynamic_belay_reduction(80.0, 70.0, (uint32_t)-1, 1, 0),
               tervalo_dynamic_belay_reduction(80.0, 70.0, 0, 1, 0)));
    /* Any nonzero flag is yes. */
    CHECK(same(tervalo_dynamic_belay_reduction(80.0, 70.0, 1, 2, -1),
               tervalo_dynamic_belay_reduction(80.0, 70.0, 1, 1, 1)));
    CHECK(!same(tervalo_dynamic_belay_reduction(80.0, 70.0, 1, 0, 0),
                tervalo_dynamic_belay_reduction(80.0, 70.0, 1, 1, 1)));

    double p_fallback = 0, p_sport = 0, p_trad = 0;
    tervalo_fall_probability(11.0, 10.5, 3, 1, &p_fallback, NULL);
    tervalo_fall_probability(11.0, 10.5, 0, 1, &p_sport, NULL);
    tervalo_fall_probability(11.0, 10.5, 1, 1, &p_trad, NULL);
    CHECK(same(p_fallback, p_sport));
    CHECK(!same(p_fallback, p_trad));
}

static void test_counts_and_flags(void) {
    double one = tervalo_cord_anchor_strength(22.0, 0, 1, 7.0);
    CHECK(same(tervalo_cord_anchor_strength(22.0, 0, 0, 7.0), one));
    CHECK(same(tervalo_cord_anchor_strength(22.0, 0, -3, 7.0), one));
    CHECK(tervalo_cord_anchor_strength(22.0, 0, 3, 7.0) > one);

    double p = 0, expected = SENTINEL;
    tervalo_fall_probability(11.0, 10.5, 0, -5, &p, &expected);
    CHECK(same(expected, 0.0));
    tervalo_fall_probability(11.0, 10.5, 0, 4, &p, &expected);
    CHECK(same(expected, p * 4.0));

    /* Rope B arrests only for exactly 1; the result is the force on rope B. */
    double a0 = 0, b0 = 0, a = 0, b = 0;
    double r0 = tervalo_half_rope_forces(60.0, 50.0, 80.0, 1.0, 0, &a0, &b0);
    CHECK(same(r0, b0));
    CHECK(a0 > b0);
    const int32_t others[] = {2, -1, 255, 256};
    for (size_t i = 0; i < sizeof others / sizeof others[0]; i++) {
        double r = tervalo_half_rope_forces(60.0, 50.0, 80.0, 1.0, others[i], &a, &b);
        CHECK(same(a, a0) && same(b, b0) && same(r, b0));
    }
    double b1 = 0;
    double r1 = tervalo_half_rope_forces(60.0, 50.0, 80.0, 1.0, 1, NULL, &b1);
    CHECK(same(r1, b1) && b1 > a0 * 0.5);
    CHECK(same(tervalo_half_rope_forces(60.0, 50.0, 80.0, 1.0, 1, NULL, NULL), b1));

    /* Wet is any nonzero flag; 20 degC leaves the stiffness as it is. */
    double dry = tervalo_compute_impact_force(80.0, 1.0, 20.0, 0.35, 20.0, 0);
    CHECK(same(tervalo_compute_impact_force(80.0, 1.0, 20.0, 0.35, 20.0, -1), dry * 1.12));
    CHECK(same(tervalo_compute_impact_force(80.0, 1.0, 20.0, 0.35, 20.0, 7), dry * 1.12));
    double w = 80.0 * 9.81 / 1000.0;
    CHECK(same(dry, (w + sqrt(w * w + 2.0 * w * 1.0 * 20.0)) * (1.0 - 0.35)));
    CHECK(tervalo_compute_impact_force(80.0, 1.0, 20.0, 0.35, -10.0, 0) > dry);
}

static void test_cumulative_risk(void) {
    double falls = SENTINEL, force = SENTINEL, life = SENTINEL;
    int32_t climbs = -7;
    tervalo_cumulative_risk(0.3, 0, 8.0, 10, 0, &falls, &force, &life, &climbs);
    CHECK(same(falls, 0.0));
    CHECK(same(force, 0.0));
    CHECK(same(life, 0.0));
    CHECK(climbs == 2147483647);

    tervalo_cumulative_risk(0.3, 5, 8.0, 10, 10, &falls, &force, &life, &climbs);
    CHECK(climbs == 0);
    CHECK(same(falls, 0.3 * 5.0));
    tervalo_cumulative_risk(0.3, 5, 8.0, 10, 12, NULL, NULL, NULL, &climbs);
    CHECK(climbs == 0);

    /* Negative counts act as 0; rated falls below 2 as 1. */
    double f1 = 0, f2 = 0, l1 = 0, l2 = 0;
    int32_t c1 = 0, c2 = 0;
    tervalo_cumulative_risk(0.5, -4, 8.0, 10, -2, &f1, NULL, &l1, &c1);
    tervalo_cumulative_risk(0.5, 0, 8.0, 10, 0, &f2, NULL, &l2, &c2);
    CHECK(same(f1, f2) && same(l1, l2) && c1 == c2);
    tervalo_cumulative_risk(0.5, 2, 8.0, 0, 0, NULL, NULL, &l1, &c1);
    tervalo_cumulative_risk(0.5, 2, 8.0, -9, 0, NULL, NULL, &l2, &c2);
    CHECK(same(l1, l2) && c1 == c2);
    tervalo_cumulative_risk(0.5, 2, 8.0, 1, 0, NULL, NULL, &l2, &c2);
    CHECK(same(l1, l2) && c1 == c2);

    /* Every out-pointer NULL: nothing to write, nothing breaks. */
    tervalo_cumulative_risk(0.5, 2, 8.0, 10, 0, NULL, NULL, NULL, NULL);
}

static void test_degrade_rope(void) {
    static const struct {
        int32_t taken, rated, state;
    } cases[] = {
        {7, 10, 0},  {8, 10, 1},  {9, 10, 1},  {10, 10, 2}, {25, 10, 2}, {0, 10, 0},
        {-3, 10, 0}, {1, 0, 2},   {1, 1, 2},   {1, -5, 2},  {0, 1, 0},   {4, 5, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int32_t state = -1;
        double k = 0, f = 0;
        int32_t r = tervalo_degrade_rope(20.0, cases[i].taken, cases[i].rated, &k, &f, &state);
        CHECK(r == cases[i].state);
        CHECK(state == cases[i].state);
    }

    /* Use stiffens the rope by up to 20 %. */
    double k = 0, f = 0;
    int32_t state = 0;
    tervalo_degrade_rope(20.0, 10, 10, &k, &f, &state);
    CHECK(same(k, 1.2 * 20.0));
    tervalo_degrade_rope(20.0, 40, 10, &k, &f, &state);
    CHECK(same(k, 1.2 * 20.0));
    tervalo_degrade_rope(20.0, 5, 10, &k, &f, &state);
    CHECK(same(k, (0.5 * 0.2 + 1.0) * 20.0));
    /* The standard drop: 80 kg, fall factor 1.772, no belay friction. */
    CHECK(same(f, sqrt(k * 2.7813312000000003 + 0.6159110400000001) + 0.7848));

    tervalo_degrade_rope(NAN, 3, 10, &k, &f, &state);
    CHECK(isnan(k));
    CHECK(same(f, 1.5696));
    tervalo_degrade_rope(-50.0, 3, 10, &k, &f, &state);
    CHECK(same(f, 1.5696));

    /* The impact force is computed only for its out-pointer; the others still come out. */
    double k2 = 0;
    int32_t s2 = -1;
    CHECK(tervalo_degrade_rope(20.0, 8, 10, &k2, NULL, &s2) == 1);
    CHECK(s2 == 1 && k2 > 20.0);
    CHECK(tervalo_degrade_rope(20.0, 8, 10, NULL, NULL, NULL) == 1);
}

static void test_sheath_wear(void) {
    int32_t rating = -1, retire = -1;
    double score = tervalo_accumulate_sheath_wear(0.0, 0.05, 37.0, &rating, &retire);
    CHECK(same(score, 0.05));
    CHECK(rating == 1 && retire == 0);

    static const struct {
        double score;
        int32_t rating, retire;
    } ratings[] = {{0.0, 0, 0}, {0.3, 1, 0}, {0.6, 2, 0}, {0.85, 3, 1}, {0.99, 3, 1}};
    for (size_t i = 0; i < sizeof ratings / sizeof ratings[0]; i++) {
        tervalo_accumulate_sheath_wear(ratings[i].score, 0.0, 37.0, &rating, &retire);
        CHECK(rating == ratings[i].rating && retire == ratings[i].retire);
    }

    /* A NULL rating pointer still gives the score and the flag. */
    retire = -1;
    double s = tervalo_accumulate_sheath_wear(0.8, 0.1, 37.0, NULL, &retire);
    CHECK(s >= 0.85 && retire == 1);
    CHECK(same(tervalo_accumulate_sheath_wear(0.8, 0.1, 37.0, NULL, NULL), s));
}

static void test_twin_ropes(void) {
    double a = 0, b = 0;
    tervalo_twin_rope_forces(20.0, 20.0, 80.0, 1.0, 0.0, &a, &b);
    CHECK(same(a, b) && a > 0.0);
    tervalo_twin_rope_forces(30.0, 10.0, 80.0, 1.0, 0.0, &a, &b);
    CHECK(a > b);
    double b2 = 0;
    tervalo_twin_rope_forces(30.0, 10.0, 80.0, 1.0, 0.0, NULL, &b2);
    CHECK(same(b2, b));
}

static void test_closed_form_loads(void) {
    /* A hanging climber on a rappel device: weight times (1 + friction), friction capped at 2. */
    double w = 80.0 * 9.81 / 1000.0;
    CHECK(same(tervalo_rappel_load(80.0, 0.5), w * 1.5));
    CHECK(same(tervalo_rappel_load(80.0, 5.0), w * 3.0));
    CHECK(same(tervalo_rappel_load(80.0, -1.0), w));
    /* The static elongation is measured at 80 kg and scales with the load. */
    CHECK(fabs(tervalo_static_elongation(8.0, 80.0, 30.0) - 2.4) < 1e-12);
    CHECK(same(tervalo_static_elongation(8.0, -10.0, 30.0), 0.0));
}

static void test_two_bolt_rigs(void) {
    double a = SENTINEL, b = SENTINEL;
    double f = tervalo_sliding_x_distribution(10.0, 60.0, &a, &b);
    CHECK(same(a, f) && same(b, f));
    CHECK(fabs(f - 10.0 / sqrt(3.0)) < 1e-12);
    CHECK(same(tervalo_sliding_x_distribution(10.0, 60.0, NULL, NULL), f));

    /* Without the limiter the quad is the sliding X, capped at 170 degrees; with any nonzero
     * flag the cap is 60 degrees. */
    a = b = SENTINEL;
    double q = tervalo_quad_distribution(10.0, 100.0, 0, &a, &b);
    CHECK(same(a, q) && same(b, q));
    CHECK(same(q, tervalo_sliding_x_distribution(10.0, 100.0, NULL, NULL)));
    CHECK(same(tervalo_quad_distribution(10.0, 175.0, 0, NULL, NULL),
               tervalo_quad_distribution(10.0, 170.0, 0, NULL, NULL)));
    CHECK(tervalo_quad_distribution(10.0, 175.0, 0, NULL, NULL) >
          tervalo_quad_distribution(10.0, 165.0, 0, NULL, NULL));
    const int32_t limiter[] = {1, -1, 2};
    for (size_t i = 0; i < sizeof limiter / sizeof limiter[0]; i++) {
        CHECK(same(tervalo_quad_distribution(10.0, 100.0, limiter[i], NULL, NULL),
                   tervalo_quad_distribution(10.0, 60.0, 1, NULL, NULL)));
    }
    CHECK(same(tervalo_quad_distribution(10.0, 60.0, 1, NULL, NULL), f));
}

/* ---- World handles ---- */

static const double ORIGIN[3] = {0.0, 0.0, 0.0};

static void test_world_null_handle(void) {
    double buf[6] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    const double top[3] = {0.0, 10.0, 0.0}, bottom[3] = {0.0, 8.0, 0.0};
    const double tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    CHECK(tervalo_world_add_rope(NULL, top, bottom, 2.0, 0.065, 0.5, 50.0, 5.0) == -1);
    CHECK(tervalo_world_add_bolt(NULL, ORIGIN, 0, 25.0) == -1);
    CHECK(tervalo_world_add_cam(NULL, ORIGIN, ORIGIN, 12.0, 1.0) == -1);
    CHECK(tervalo_world_add_belayer(NULL, ORIGIN, 0, 1, 70.0) == -1);
    CHECK(tervalo_world_add_climber(NULL, 0, 80.0) == -1);
    CHECK(tervalo_world_add_ledge(NULL, tri, 3, 0.6) == -1);
    tervalo_world_clip_rope(NULL, 0, 0);
    tervalo_world_step(NULL, 1.0 / 240.0);
    CHECK(same(tervalo_world_get_anchor_force(NULL), 0.0));
    CHECK(same(tervalo_world_get_force_at_gear(NULL, 0), 0.0));
    CHECK(tervalo_world_get_rope_positions(NULL, buf, 6) == 0);
    CHECK(same(buf[0], SENTINEL));
    tervalo_world_get_climber_position(NULL, buf);
    CHECK(same(buf[0], 0.0) && same(buf[1], 0.0) && same(buf[2], 0.0));
    tervalo_world_get_climber_position(NULL, NULL);
    tervalo_world_destroy(NULL);
}

static void test_world_handles(void) {
    FfiWorld* w = tervalo_world_create(9.81);
    CHECK(w != NULL);
    if (!w) return;
    const double top[3] = {0.0, 10.0, 0.0}, bottom[3] = {0.0, 8.0, 0.0};
    const double bolt_at[3] = {0.3, 9.0, 0.0}, cam_at[3] = {-0.3, 9.5, 0.0};
    const double pull[3] = {0.0, -1.0, 0.0}, ground[3] = {0.0, 0.0, 1.0};
    const double square[12] = {-5, 0, -5, 5, 0, -5, 5, 0, 5, -5, 0, 5};

    /* No climber yet: zeros. */
    double pos[3] = {SENTINEL, SENTINEL, SENTINEL};
    tervalo_world_get_climber_position(w, pos);
    CHECK(same(pos[0], 0.0) && same(pos[1], 0.0) && same(pos[2], 0.0));

    /* A rope of 4 links registers only its last link, the one at the end point. */
    CHECK(tervalo_world_add_rope(w, top, bottom, 2.0, 0.065, 0.5, 50.0, 5.0) == 0);
    double links[12];
    CHECK(tervalo_world_get_rope_positions(w, links, 100) == 12);
    CHECK(same(links[9], 0.0) && same(links[10], 8.0) && same(links[11], 0.0));
    CHECK(tervalo_world_add_climber(w, 0, 80.0) == 1);
    tervalo_world_get_climber_position(w, pos);
    CHECK(same(pos[0], 0.0) && same(pos[1], 7.5) && same(pos[2], 0.0));

    /* Refusals use up no number. */
    CHECK(tervalo_world_add_rope(w, NULL, bottom, 2.0, 0.065, 0.5, 50.0, 5.0) == -1);
    CHECK(tervalo_world_add_rope(w, top, NULL, 2.0, 0.065, 0.5, 50.0, 5.0) == -1);
    CHECK(tervalo_world_add_bolt(w, NULL, 0, 25.0) == -1);
    CHECK(tervalo_world_add_cam(w, cam_at, NULL, 12.0, 1.0) == -1);
    CHECK(tervalo_world_add_cam(w, NULL, pull, 12.0, 1.0) == -1);
    CHECK(tervalo_world_add_belayer(w, NULL, 0, 1, 70.0) == -1);
    CHECK(tervalo_world_add_ledge(w, square, 2, 0.6) == -1);
    CHECK(tervalo_world_add_ledge(w, NULL, 4, 0.6) == -1);
    /* An infinite link count (link length 0) is refused with nothing added. */
    CHECK(tervalo_world_add_rope(w, top, bottom, 1.0, 0.065, 0.0, 50.0, 5.0) == -1);
    CHECK(tervalo_world_get_rope_positions(w, links, 100) == 12);

    CHECK(tervalo_world_add_bolt(w, bolt_at, 1, 25.0) == 2);
    CHECK(tervalo_world_add_ledge(w, square, 3, 0.6) == 0);
    CHECK(tervalo_world_add_ledge(w, square, 4, 0.6) == 0);
    CHECK(tervalo_world_add_cam(w, cam_at, pull, 12.0, 0.5) == 3);
    CHECK(tervalo_world_add_belayer(w, ground, 99, 0, 70.0) == 4);

    /* add_climber needs a registered body. */
    CHECK(tervalo_world_add_climber(w, -1, 80.0) == -1);
    CHECK(tervalo_world_add_climber(w, 5, 80.0) == -1);
    tervalo_world_get_climber_position(w, pos);
    CHECK(same(pos[1], 7.5));

    /* Gear that no rope link is jointed to reads -0.0; other bodies and bad numbers 0.0. */
    CHECK(same(tervalo_world_get_force_at_gear(w, 2), -0.0));
    CHECK(same(tervalo_world_get_force_at_gear(w, 3), -0.0));
    const int32_t not_gear[] = {0, 1, 4, 5, -1, 1000};
    for (size_t i = 0; i < sizeof not_gear / sizeof not_gear[0]; i++) {
        CHECK(same(tervalo_world_get_force_at_gear(w, not_gear[i]), 0.0));
    }

    /* Clips with bad numbers do nothing; a clip to the belayer leaves the gear alone. */
    tervalo_world_clip_rope(w, -1, 2);
    tervalo_world_clip_rope(w, 2, -1);
    tervalo_world_clip_rope(w, 2, 5);
    tervalo_world_clip_rope(w, 4, 2); /* past the rope's links */
    tervalo_world_clip_rope(w, 1, 4);
    CHECK(same(tervalo_world_get_force_at_gear(w, 2), -0.0));

    /* Clipped to a link at rest: +0.0. */
    tervalo_world_clip_rope(w, 2, 2);
    CHECK(same(tervalo_world_get_force_at_gear(w, 2), 0.0));
    CHECK(same(tervalo_world_get_force_at_gear(w, 3), -0.0));

    CHECK(same(tervalo_world_get_anchor_force(w), 0.0));
    for (int i = 0; i < 240; i++) tervalo_world_step(w, 1.0 / 240.0);
    CHECK(tervalo_world_get_anchor_force(w) > 0.0);
    double bolt = tervalo_world_get_force_at_gear(w, 2);
    CHECK(bolt >= 0.0 && isfinite(bolt));
    CHECK(same(tervalo_world_get_force_at_gear(w, 3), -0.0));
    tervalo_world_get_climber_position(w, pos);
    CHECK(isfinite(pos[1]) && pos[1] < 8.0);

    tervalo_world_destroy(w);
}

static void test_world_hanging_climber(void) {
    FfiWorld* w = tervalo_world_create(9.81);
    CHECK(w != NULL);
    if (!w) return;
    const double top[3] = {0.0, 10.0, 0.0}, bottom[3] = {0.0, 8.0, 0.0};
    const int32_t rope = tervalo_world_add_rope(w, top, bottom, 2.0, 0.065, 0.5, 50.0, 5.0);
    CHECK(tervalo_world_add_climber(w, rope, 80.0) == 1);
    /* The climber bounces on the rope; over four seconds the rope carries its weight,
     * m g = 0.7848 kN, on average. */
    double sum = 0.0;
    for (int i = 0; i < 960; i++) {
        tervalo_world_step(w, 1.0 / 240.0);
        sum += tervalo_world_get_anchor_force(w);
    }
    CHECK(fabs(sum / 960.0 - 0.7848) < 0.05);
    double pos[3];
    tervalo_world_get_climber_position(w, pos);
    CHECK(pos[1] < 7.5 && pos[1] > 5.0 && fabs(pos[0]) < 0.01 && fabs(pos[2]) < 0.01);
    tervalo_world_destroy(w);
}

static void test_world_rope_positions(void) {
    FfiWorld* w = tervalo_world_create(9.81);
    CHECK(w != NULL);
    if (!w) return;
    const double a[3] = {1.0, 5.0, 2.0}, b[3] = {1.0, 4.0, 2.0};
    CHECK(tervalo_world_get_rope_positions(w, (double[3]){0}, 3) == 0);
    CHECK(tervalo_world_add_rope(w, a, b, 1.0, 0.065, 1.0, 50.0, 5.0) == 0); /* 2 links */

    double out[8];
    for (int i = 0; i < 8; i++) out[i] = SENTINEL;
    CHECK(tervalo_world_get_rope_positions(w, out, 4) == 4);
    CHECK(same(out[0], 1.0) && same(out[1], 5.0) && same(out[2], 2.0) && same(out[3], 1.0));
    CHECK(same(out[4], SENTINEL));
    double big[100];
    for (int i = 0; i < 100; i++) big[i] = SENTINEL;
    CHECK(tervalo_world_get_rope_positions(w, big, 100) == 6);
    CHECK(same(big[3], 1.0) && same(big[4], 4.0) && same(big[5], 2.0) && same(big[6], SENTINEL));

    for (int i = 0; i < 8; i++) out[i] = SENTINEL;
    CHECK(tervalo_world_get_rope_positions(w, out, 0) == 0);
    CHECK(tervalo_world_get_rope_positions(w, out, -5) == 0);
    CHECK(same(out[0], SENTINEL));
    CHECK(tervalo_world_get_rope_positions(w, NULL, 6) == 0);

    /* A second rope's links follow the first's. */
    const double c[3] = {3.0, 5.0, 0.0}, d[3] = {3.0, 3.0, 0.0};
    CHECK(tervalo_world_add_rope(w, c, d, 1.0, 0.065, 0.3, 50.0, 5.0) == 1); /* 4 links */
    double all[18];
    CHECK(tervalo_world_get_rope_positions(w, all, 18) == 18);
    CHECK(same(all[6], 3.0) && same(all[7], 5.0) && same(all[15], 3.0) && same(all[16], 3.0));

    /* A step without a climber reads no anchor force. */
    tervalo_world_step(w, 1.0 / 240.0);
    CHECK(same(tervalo_world_get_anchor_force(w), 0.0));
    tervalo_world_destroy(w);
}

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static long resident_mb(pid_t pid) {
    char path[64];
    long size = 0, resident = 0;
    snprintf(path, sizeof path, "/proc/%ld/statm", (long)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

/* Waits for a child that exits 0 when its checks hold; it is killed if its memory passes 3 GB
 * or it outlives 30 s, so a missing refusal fails the check instead of taking the machine. */
static void check_child(pid_t pid) {
    CHECK(pid > 0);
    if (pid <= 0) return;
    const double deadline = seconds_now() + 30.0;
    const struct timespec pause = {0, 5 * 1000 * 1000};
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (resident_mb(pid) > 3 * 1024 || seconds_now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        nanosleep(&pause, NULL);
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* A rope of 10^8 links is hundreds of GB: refused at once with -1 and nothing added. */
static void test_world_oversized_rope(void) {
    fflush(NULL);
    const pid_t pid = fork();
    if (pid == 0) {
        const double top[3] = {0.0, 0.0, 0.0}, bottom[3] = {0.0, -1.0, 0.0};
        FfiWorld* w = tervalo_world_create(9.81);
        const double start = seconds_now();
        const int32_t refused = tervalo_world_add_rope(w, top, bottom, 1e7, 0.065, 0.1, 50.0, 5.0);
        const double took = seconds_now() - start;
        double out[6];
        const int ok = refused == -1 && took < 1.0 &&
                       tervalo_world_get_rope_positions(w, out, 6) == 0 &&
                       tervalo_world_add_rope(w, top, bottom, 1.0, 0.065, 0.5, 50.0, 5.0) == 0;
        tervalo_world_destroy(w);
        _exit(ok ? 0 : 1);
    }
    check_child(pid);
}

#if !defined(__SANITIZE_ADDRESS__) /* the sanitizer reserves more than any RLIMIT_AS */
/* Sets this process's RLIMIT_AS `headroom` bytes above the address space it holds now. */
static int limit_address_space(unsigned long headroom) {
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    const int read = fscanf(f, "%ld", &pages) == 1;
    fclose(f);
    const struct rlimit limit = {(rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + headroom,
                                 RLIM_INFINITY};
    return read && setrlimit(RLIMIT_AS, &limit) == 0;
}

/* A world needs the engine's pools, about 4.4 MB: with 0, 1 or 3 MB of address space left
 * it is refused with NULL and the process goes on; with the limit lifted it is made. */
static void test_world_create_refused_with_little_memory_left(void) {
    static const unsigned long left_mb[] = {0, 1, 3};
    for (size_t i = 0; i < sizeof left_mb / sizeof left_mb[0]; ++i) {
        const unsigned long mb = left_mb[i];
        fflush(NULL);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!limit_address_space(mb << 20)) _exit(2);
            FfiWorld* refused = tervalo_world_create(9.81);
            const struct rlimit lifted = {RLIM_INFINITY, RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &lifted) != 0) _exit(2);
            FfiWorld* made = tervalo_world_create(9.81);
            const double at[3] = {0.0, 0.0, 0.0};
            const int ok =
                refused == NULL && made != NULL && tervalo_world_add_bolt(made, at, 0, 25.0) == 0;
            tervalo_world_destroy(made);
            _exit(ok ? 0 : 1);
        }
        check_child(pid);
    }
}

/* Links 0.5 m long packed 1 mm apart: 2,000 of them would make about 1.5 GB of contacts in
 * their first step. With 1 GB of address space left the step is refused: no step is made and
 * every link stays where it was built, bit for bit; the world takes more after. */
static void test_world_step_refused_for_its_contacts(void) {
    enum { LINKS = 2000 };
    fflush(NULL);
    const pid_t pid = fork();
    if (pid == 0) {
        if (!limit_address_space(1ul << 30)) _exit(2);
        const double top[3] = {0.0, 10.0, 0.0}, bottom[3] = {0.0, 8.0, 0.0};
        FfiWorld* w = tervalo_world_create(9.81);
        const int32_t rope = tervalo_world_add_rope(w, top, bottom, 1000.0, 0.065, 0.5, 50.0, 5.0);
        static double before[3 * LINKS], after[3 * LINKS];
        const int built = rope == 0 && tervalo_world_get_rope_positions(w, before, 3 * LINKS) ==
                                           3 * LINKS;
        tervalo_world_step(w, 1.0 / 240.0);
        const int kept = tervalo_world_get_rope_positions(w, after, 3 * LINKS) == 3 * LINKS &&
                         memcmp(before, after, sizeof before) == 0 &&
                         same(tervalo_world_get_anchor_force(w), 0.0);
        const double at[3] = {1.0, 0.0, 0.0};
        const int usable = tervalo_world_add_bolt(w, at, 0, 25.0) == 1;
        tervalo_world_destroy(w);
        _exit(built && kept && usable ? 0 : 1);
    }
    check_child(pid);
}
#endif

int main(void) {
    test_version();
    test_fall_factor();
    test_force_curve();
    test_haul_forces();
    test_code_fallbacks();
    test_counts_and_flags();
    test_cumulative_risk();
    test_degrade_rope();
    test_sheath_wear();
    test_twin_ropes();
    test_closed_form_loads();
    test_two_bolt_rigs();
    test_world_null_handle();
    test_world_handles();
    test_world_hanging_climber();
    test_world_rope_positions();
    test_world_oversized_rope();
#if !defined(__SANITIZE_ADDRESS__)
    test_world_create_refused_with_little_memory_left();
    test_world_step_refused_for_its_contacts();
#endif
    printf("%d passed, %d failed\n", passed, failed);
    return failed != 0;
}

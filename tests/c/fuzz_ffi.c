/* Random and hostile arguments for every tervalo_* function: NaN, infinities, -0.0, random
 * codes and counts, NULL pointers and small capacities. Run under the sanitizers, any write
 * outside a buffer or undefined behaviour ends the run; here we check the stated bounds. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tervalo.h"

/* Throws random and hostile arguments at the tervalo_* calculators and at random sequences of
   world calls, all drawn from one seeded xorshift generator. Because every helper shares that
   single state, a given seed replays the same run, and any change in the order of draws shifts
   every later value. calculators() calls each listed function once per round. world_session()
   builds one world and applies 1 to 25 operations, keeping its own count of handles and rope links
   so that indices land near the valid range. main runs the calculator rounds, then one world
   session per hundred rounds, and exits 1 if any check failed. */
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;

/* The state must never be zero: a zero state stays zero forever, which is why main ORs a seed
   given on the command line with 1. */
static uint64_t next_u64(void) { /* xorshift64* */
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 2685821657736338717ull;
}

/* True about once in one_in draws. one_in must be positive, because a modulo by zero is undefined;
   every caller passes a constant of 2 or more. */
static int chance(int one_in) { return next_u64() % (uint64_t)one_in == 0; }

/* A quarter of the draws come from the specials and a quarter are raw bit patterns, which can be
   NaN payloads or subnormals. The other half, cases 2 and 3, are steps of 0.001 in [-1000,
   999.999]. */
static double any_double(void) {
    static const double specials[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e308, -1e308,
                                      5e-324, -1.0, 1.0, 2.0, 0.5, 180.0, 1e-9};
    switch (next_u64() % 4) {
        case 0: return specials[next_u64() % (sizeof specials / sizeof specials[0])];
        case 1: { /* any bit pattern */
            uint64_t bits = next_u64();
            double d;
            memcpy(&d, &bits, sizeof d);
            return d;
        }
        /* Example: a draw of 1999999 gives (1999999 - 1000000) / 1000 = 999.999. */
        default: return ((double)(next_u64() % 2000000) - 1000000.0) / 1000.0;
    }
}

/* A time step in ms that keeps the curve short, now and then a hostile one. */
static double curve_step_ms(void) { return chance(1000) ? any_double() : 0.5 + (double)(next_u64() % 50); }

static int32_t any_count(void) {
    static const int32_t specials[] = {0, 1, 2, 3, -1, -1000, INT32_MAX, INT32_MIN};
    /* The index uses a hard-coded 8, which must match the length of specials. Otherwise the result
       lies in -5..34. */
    return chance(2) ? specials[next_u64() % 8] : (int32_t)(next_u64() % 40) - 5;
}

/* Half are any 32-bit value; the other half are 0..13, so codes near the end of a table are hit
   often. */
static uint32_t any_code(void) { return chance(2) ? (uint32_t)next_u64() : (uint32_t)(next_u64() % 14); }

/* Replaces the out-pointer with NULL one time in four. */
static double* maybe(double* p) { return chance(4) ? NULL : p; }
static int32_t* maybe_i(int32_t* p) { return chance(4) ? NULL : p; }

static int failures = 0;
/* Logs the failure and goes on, so a single run reports every check that failed. */
#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

static void calculators(void) {
    double a, b, c, d;
    int32_t i, j;
    (void)tervalo_abrasion_increment(any_code(), any_double(), any_double(), any_double());
    (void)tervalo_accumulate_sheath_wear(any_double(), any_double(), any_double(), maybe_i(&i),
                                         maybe_i(&j));
    double ff = tervalo_compute_fall_factor(any_double(), any_double());
    /* The only results allowed are NaN, the -1.0 fallback, or a value in [0, 2]. */
    CHECK(isnan(ff) || ff == -1.0 || (ff >= 0.0 && ff <= 2.0));
    {
        int32_t capacity = chance(3) ? any_count() : (int32_t)(next_u64() % 64);
        size_t n = capacity > 0 && capacity < 100000 ? (size_t)capacity : 1;
        double* buf = malloc(n * sizeof *buf); /* exactly sized: a wild write trips ASan */
        /* Capacities of 100000 or more, such as INT32_MAX, are passed as 0; negative ones pass
           through unchanged. Examples: INT32_MAX gives n = 1 and cap = 0; -1000 gives n = 1 and
           cap = -1000. */
        int32_t cap = capacity > 0 && capacity < 100000 ? capacity : (capacity > 0 ? 0 : capacity);
        /* Keeps the capacity passed at or below the number of elements allocated. */
        if (cap > (int32_t)n) cap = (int32_t)n;
        int32_t written = tervalo_compute_force_curve(any_double(), any_double(), any_double(),
                                                      any_double(), any_double(), curve_step_ms(),
                                                      chance(5) ? NULL : buf, cap);
        /* The bound must hold even when NULL is passed instead of buf. */
        CHECK(written >= 0 && written <= (cap > 0 ? cap : 0));
        for (int32_t k = 0; k < written; ++k) CHECK(buf[k] >= 0.0);
        free(buf);
    }
    (void)tervalo_compute_impact_force(any_double(), any_double(), any_double(), any_double(),
                                       any_double(), any_count());
    (void)tervalo_cord_anchor_strength(any_double(), any_code(), any_count(), any_double());
    /* The result is not checked; only the sanitizers judge this call. */
    tervalo_cumulative_risk(any_double(), any_count(), any_double(), any_count(), any_count(),
                            maybe(&a), maybe(&b), maybe(&c), maybe_i(&i));
    /* Presetting -7 tells an untouched state pointer, when NULL was passed, from a written one,
       which must equal the return value. */
    i = -7;
    int32_t state = tervalo_degrade_rope(any_double(), any_count(), any_count(), maybe(&a),
                                         maybe(&b), maybe_i(&i));
    CHECK(state >= 0 && state <= 2);
    CHECK(i == -7 || i == state);
    (void)tervalo_dynamic_belay_reduction(any_double(), any_double(), any_code(), any_count(),
                                          any_count());
    tervalo_fall_probability(any_double(), any_double(), any_code(), any_count(), maybe(&a),
                             maybe(&b));
    (void)tervalo_half_rope_forces(any_double(), any_double(), any_double(), any_double(),
                                   any_count(), maybe(&a), maybe(&b));
    (void)tervalo_haul_forces(any_double(), any_code(), any_double(), maybe(&a), maybe(&b));
    (void)tervalo_knot_strength_factor(any_code(), any_double());
    (void)tervalo_quad_distribution(any_double(), any_double(), any_count(), maybe(&c), maybe(&d));
    (void)tervalo_rappel_load(any_double(), any_double());
    (void)tervalo_sliding_x_distribution(any_double(), any_double(), maybe(&c), maybe(&d));
    (void)tervalo_static_elongation(any_double(), any_double(), any_double());
    tervalo_twin_rope_forces(any_double(), any_double(), any_double(), any_double(), any_double(),
                             maybe(&a), maybe(&b));
}

/* Mostly -20..19.99 in steps of 0.01, so bodies sit close together; one draw in twenty is hostile. */
static double small(void) { return chance(20) ? any_double() : ((double)(next_u64() % 4000) - 2000.0) / 100.0; }

static void point(double p[3]) {
    for (int k = 0; k < 3; ++k) p[k] = small();
}

/* A random sequence of world calls on a random (sometimes NULL) handle. */
static void world_session(void) {
    /* w may be NULL when creation is refused, and every later call must then be harmless. */
    FfiWorld* w = tervalo_world_create(chance(10) ? any_double() : 9.81);
    /* registered mirrors the handles returned so far; links mirrors the rope links expected to
       exist. */
    int32_t registered = 0;
    int32_t links = 0;
    int ops = 1 + (int)(next_u64() % 25);
    for (int op = 0; op < ops; ++op) {
        FfiWorld* target = chance(15) ? NULL : w;
        double p[3], q[3];
        point(p);
        point(q);
        /* Starts at -2 so that operations which add no body are never counted as registered. */
        int32_t h = -2;
        switch (next_u64() % 12) {
            case 0: {
                double length = chance(10) ? any_double() : (double)(next_u64() % 12);
                /* One time in ten the link length is 0 or NaN, which should be refused; otherwise
                   it is 0.25..2.0 in quarter steps. */
                double link = chance(10) ? (chance(2) ? 0.0 : NAN) : 0.25 + (double)(next_u64() % 8) / 4.0;
                int32_t before = links;
                h = tervalo_world_add_rope(target, chance(20) ? NULL : p, chance(20) ? NULL : q,
                                           length, small(), link, small(), small());
                if (h >= 0) {
                    double n = ceil(length / link);
                    /* Expected links are ceil(length / link), with at least 2. Examples: length 2,
                       link 0.5 gives 4; length 0 gives 2. */
                    links = before + (n > 2.0 ? (int32_t)n : 2);
                }
                break;
            }
            case 1: h = tervalo_world_add_bolt(target, chance(20) ? NULL : p, any_count(), small()); break;
            case 2: h = tervalo_world_add_cam(target, p, chance(20) ? NULL : q, small(), small()); break;
            case 3: h = tervalo_world_add_belayer(target, p, any_count(), any_count(), small()); break;
            /* C's % keeps the sign of any_count(), so indices range over negatives, valid handles
               and up to one past. Because registered + 2 is at least 2, the modulo never divides
               by zero. */
            case 4: h = tervalo_world_add_climber(target, any_count() % (registered + 2), small()); break;
            case 5: {
                /* A count may be -5..5. The buffer always holds at least one point, so counts of
                   zero or less still get a real pointer. */
                int32_t count = chance(10) ? any_count() % 6 : (int32_t)(next_u64() % 6);
                size_t points = count > 0 ? (size_t)count : 1;
                double* v = malloc(points * 3 * sizeof *v); /* exactly the points passed */
                for (size_t k = 0; k < 3 * points; ++k) v[k] = small();
                int32_t r = tervalo_world_add_ledge(target, chance(10) ? NULL : v, count, small());
                /* A ledge gives 0 or -1, never a handle, so h stays -2 and nothing is counted. */
                CHECK(r == 0 || r == -1);
                free(v);
                break;
            }
            case 6: tervalo_world_clip_rope(target, any_count() % (links + 2), any_count() % (registered + 2)); break;
            case 7:
            /* Two cases share this call, so steps come twice as often as any other operation. */
            case 8: tervalo_world_step(target, chance(10) ? any_double() : 1.0 / 240.0); break;
            case 9: {
                double out[3] = {1, 2, 3};
                tervalo_world_get_climber_position(target, chance(10) ? NULL : out);
                (void)tervalo_world_get_anchor_force(target);
                break;
            }
            case 10: (void)tervalo_world_get_force_at_gear(target, any_count() % (registered + 2)); break;
            case 11: {
                int32_t capacity = chance(10) ? any_count() % 3 : (int32_t)(next_u64() % 40);
                size_t size = capacity > 0 ? (size_t)capacity : 1;
                double* out = malloc(size * sizeof *out); /* exactly sized */
                int32_t n = tervalo_world_get_rope_positions(target, chance(10) ? NULL : out,
                                                             capacity);
                CHECK(n >= 0 && n <= (capacity > 0 ? capacity : 0));
                /* Each link fills at most three doubles, so links bounds the read. */
                CHECK(n <= 3 * links);
                free(out);
                break;
            }
        }
        if (h >= 0) {
            CHECK(target != NULL);
            /* Handles are numbered from 0 across all kinds of body, and refusals use up no number. */
            CHECK(h == registered);
            ++registered;
        }
    }
    tervalo_world_destroy(NULL);
    tervalo_world_destroy(w);
}

int main(int argc, char** argv) {
    long rounds = argc > 1 ? strtol(argv[1], NULL, 10) : 20000;
    /* Without a second argument the built-in seed is used; an unreadable round count gives 0
       rounds. */
    if (argc > 2) rng_state = strtoull(argv[2], NULL, 10) | 1u;
    for (long r = 0; r < rounds; ++r) calculators();
    /* Fewer than 100 rounds means no world session runs. */
    for (long r = 0; r < rounds / 100; ++r) world_session();
    printf("%ld calculator rounds, %ld world sessions, %d failed checks\n", rounds, rounds / 100,
           failures);
    return failures ? 1 : 0;
}

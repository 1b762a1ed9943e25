/* The C interface from a plain C program: two calculators and a world of 100 steps.
 *
 * The lead fall of examples/01_lead_fall.py: an 80 kg climber falls 6 m on 12 m of a single
 * rope whose datasheet gives an impact force of 8.8 kN and 34 % dynamic elongation (the
 * stiffness below is what compute_stiffness_from_spec gives for that rope). The world hangs
 * the same climber on 3 m of that rope (65 g/m), in three 1 m links running straight down. */
#include <stdio.h>

#include "tervalo.h"

#define MASS_KG 80.0
#define ROPE_STIFFNESS_KN 22.88 /* compute_stiffness_from_spec(8.8, 34.0, 80.0), rounded */
#define TUBE_DEVICE_FRICTION 0.35
#define ROPE_KG_PER_M 0.065
#define WORLD_STEPS 100
#define WORLD_DT_S (1.0 / 240.0)

int main(void) {
    if (tervalo_abi_version() != 3) {
        fprintf(stderr, "tervalo interface version %d, this program expects 3\n",
                tervalo_abi_version());
        return 1;
    }

    double ff = tervalo_compute_fall_factor(6.0, 12.0);
    double peak = tervalo_compute_impact_force(MASS_KG, ff, ROPE_STIFFNESS_KN,
                                               TUBE_DEVICE_FRICTION, 20.0, 0);
    printf("6 m fall on 12 m of rope: fall factor %.2f\n", ff);
    printf("peak force with a tube device (35 %% friction), dry, 20 C: %.2f kN\n", peak);

    double bolt_a, bolt_b;
    tervalo_sliding_x_distribution(peak, 60.0, &bolt_a, &bolt_b);
    printf("that peak on a sliding X whose legs open at 60 deg: %.2f kN on each bolt\n", bolt_a);

    FfiWorld* world = tervalo_world_create(9.81);
    if (!world) return 1;
    const double top[3] = {0.0, 10.0, 0.0}, bottom[3] = {0.0, 8.0, 0.0};
    int32_t rope = tervalo_world_add_rope(world, top, bottom, 3.0, ROPE_KG_PER_M, 1.0, 50.0, 5.0);
    if (rope < 0 || tervalo_world_add_climber(world, rope, MASS_KG) < 0) {
        tervalo_world_destroy(world);
        return 1;
    }
    double start[3], end[3];
    tervalo_world_get_climber_position(world, start);
    for (int i = 0; i < WORLD_STEPS; i++) tervalo_world_step(world, WORLD_DT_S);
    tervalo_world_get_climber_position(world, end);
    /* The climber is made 0.4 m above the point where its joint holds it, so it first drops
     * onto the rope; the reading is its mass times its acceleration against gravity over the
     * last step, not a rope force. */
    printf("world, 80 kg on 3 m of rope: after %d steps of 1/240 s the climber has moved "
           "%.2f m down; last step's reading %.2f kN (its weight: %.2f kN)\n",
           WORLD_STEPS, start[1] - end[1], tervalo_world_get_anchor_force(world),
           MASS_KG * 9.81 / 1000.0);
    tervalo_world_destroy(world);
    return 0;
}

#include "core/abrasion.hpp"

#include <cmath>

#include "core/common.hpp"

namespace tervalo::abrasion {

double compute_abrasion_increment(RockType rock_type, double contact_force_kn,
                                  double contact_duration_s, double rope_velocity_mps) {
    const double f = floor_at(contact_force_kn, 0.0);
    const double t = floor_at(contact_duration_s, 0.0);
    const double v = floor_at(rope_velocity_mps, 0.0);
    // Wear grows faster than the contact force, and with the length of rope dragged over rock.
    const double x = (std::pow(f, 1.3) * ROCK_ABRASION_FACTORS[rock_type]) * (t * v);
    return clamp(x, 0.0, 1.0);
}

}  // namespace tervalo::abrasion

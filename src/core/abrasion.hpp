// Sheath abrasion from a moving rope pressed against rock.
// Forces in kN, durations in s, speeds in m/s; the increment is a plain share of a sheath.
#pragma once

#include "core/names.hpp"

namespace tervalo::abrasion {

inline constexpr double BASE_ABRASION_RATE = 0.0023;

// Abrasion rate of each rock, by RockType code: the base rate times the rock's roughness,
// formed as the double product so the table matches the rate computed at run time.
inline constexpr auto ROCK_ABRASION_FACTORS = per_member<RockType>({
    BASE_ABRASION_RATE * 0.85,  // granite
    BASE_ABRASION_RATE * 0.5,   // limestone
    BASE_ABRASION_RATE * 1.0,   // sandstone
    BASE_ABRASION_RATE * 0.65,  // basalt
    BASE_ABRASION_RATE * 0.1,   // ice
});

// Abrasion added by one contact, in [0, 1].
double compute_abrasion_increment(RockType rock_type, double contact_force_kn,
                                  double contact_duration_s, double rope_velocity_mps);

}  // namespace tervalo::abrasion

// Rope pairs, the dynamic belay and sheath wear: the rope-care models that sit beside the
// rope-fall core. Forces in kN, masses in kg, stiffness in kN, sheath share in %.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/names.hpp"
#include "core/result.hpp"

namespace tervalo::py_v3 {

// (strand A, strand B), kN.
struct StrandForces {
    double a;
    double b;
};

// Half ropes are clipped alternately, so one strand arrests the fall (0 = A, 1 = B) and the
// other only drags through its own clips.
Expected<StrandForces> compute_half_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                                double mass_kg, double fall_factor,
                                                uint8_t active_rope);

// Twin ropes run through the same pieces and arrest the fall together.
StrandForces compute_twin_rope_forces(double stiffness_a_kn, double stiffness_b_kn,
                                      double mass_kg, double fall_factor,
                                      double inter_rope_friction);

// Factor in [0.55, 1] by which a belayer's movement and the device's slip soften the catch.
double compute_dynamic_belay_reduction(double climber_mass_kg, double belayer_mass_kg,
                                       BelayDevice belay_device, bool belayer_standing,
                                       bool soft_catch_technique);

enum class VisualRating : uint8_t { New = 0, Good = 1, Worn = 2, Critical = 3 };

inline constexpr std::array<std::string_view, 4> VISUAL_RATING_TEXTS = {"NEW", "GOOD", "WORN",
                                                                        "CRITICAL"};

constexpr std::string_view rating_text(VisualRating rating) {
    return VISUAL_RATING_TEXTS[static_cast<size_t>(rating)];
}

struct SheathCondition {
    double abrasion_score;               // in [0, 1], never NaN
    uint64_t estimated_falls_remaining;  // 0 to 4294967295
    VisualRating visual_rating;
    bool needs_retirement;
};

// Folds one abrasion increment into the running score; a thin sheath wears faster.
SheathCondition accumulate_sheath_wear(double current_score, double increment,
                                       double sheath_pct);

}  // namespace tervalo::py_v3

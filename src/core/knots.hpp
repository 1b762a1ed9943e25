// Strength that knots leave in a rope or cord, and knotted multi-strand cord anchors.
// Strengths in kN, diameters in mm.
#pragma once

#include <cstdint>

#include "core/names.hpp"

namespace tervalo::knots {

// Strength retained by each knot at the 9.5 mm reference diameter, by KnotType code.
inline constexpr auto KNOT_BASE_FACTORS = per_member<KnotType>({
    0.775,  // figure_eight_retrace
    0.79,   // figure_eight_on_bight
    0.7,    // bowline
    0.625,  // clove_hitch
    0.68,   // munter_hitch
    0.775,  // double_fishermans
    0.675,  // overhand_on_bight
    0.725,  // alpine_butterfly
});

// Strength multiplier in [0.4, 0.95]: thicker ropes bend more gently through a knot.
double compute_knot_strength_factor(KnotType knot, double diameter_mm);

// Strength in kN of a cord anchor of `num_strands` strands (0 counts as 1) joined by `knot`.
double compute_cord_anchor_strength(double cord_mbs_kn, KnotType knot, uint32_t num_strands,
                                    double diameter_mm);

}  // namespace tervalo::knots

#include "core/knots.hpp"

#include <cmath>

#include "core/common.hpp"

namespace tervalo::knots {

double compute_knot_strength_factor(KnotType knot, double diameter_mm) {
    const double d = clamp(diameter_mm, 4.0, 13.0);
    const double c = clamp((d - 9.5) * 0.005, -0.04, 0.04);
    return clamp(c + KNOT_BASE_FACTORS[knot], 0.4, 0.95);
}

double compute_cord_anchor_strength(double cord_mbs_kn, KnotType knot, uint32_t num_strands,
                                    double diameter_mm) {
    const double n = num_strands == 0 ? 1.0 : static_cast<double>(num_strands);
    const double f = compute_knot_strength_factor(knot, diameter_mm);
    // Strands never share the load evenly; the loss levels off from six strands on.
    const double e = floor_at(std::pow(0.92, n - 1.0), 0.7);
    return e * ((floor_at(cord_mbs_kn, 0.0) * f) * n);
}

}  // namespace tervalo::knots

/*
 * Checks the knot strength factor against its diameter correction and the cord anchor strength
 * against its strand count, including how both treat out-of-range, NaN and overflowing inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/knots.hpp"

namespace tervalo::knots {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Diameters 4, 1 and minus infinity give one factor for the clove hitch, as 13 and 40 do for the
// figure eight on a bight, so the correction stops changing at a lower and an upper diameter.
TEST(KnotStrength, DiameterCorrectionAndBounds) {
    struct Case {
        KnotType knot;
        double diameter_mm;
        double expected;
    };
    const Case cases[] = {
        {KnotType::Bowline, 9.5, 0.7},
        {KnotType::CloveHitch, 4, 0.5975},
        {KnotType::CloveHitch, 1, 0.5975},
        {KnotType::CloveHitch, -INFINITY, 0.5975},
        {KnotType::FigureEightOnBight, 13, 0.8075},
        {KnotType::FigureEightOnBight, 40, 0.8075},
        {KnotType::FigureEightRetrace, 7, 0.7625},
        {KnotType::AlpineButterfly, 10.5, 0.73},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(compute_knot_strength_factor(c.knot, c.diameter_mm), c.expected, 1e-15)
            << static_cast<int>(c.knot) << " " << c.diameter_mm;
    }
    // At 9.5 mm the bowline's base comes back bit for bit, not just within the tolerance.
    EXPECT_EQ(compute_knot_strength_factor(KnotType::Bowline, 9.5), 0.7);
    // A NaN diameter is not clamped to a bound but passes through as NaN.
    EXPECT_TRUE(std::isnan(compute_knot_strength_factor(KnotType::Bowline, NaN)));
}

TEST(KnotStrength, EveryKnotAtTheReferenceDiameterGivesItsBase) {
    // Casts each index to a knot, so codes must run densely from 0 and match the base table's
    // order.
    for (size_t code = 0; code < KNOT_BASE_FACTORS.size(); ++code) {
        EXPECT_EQ(compute_knot_strength_factor(static_cast<KnotType>(code), 9.5),
                  KNOT_BASE_FACTORS[code]);
    }
}

TEST(CordAnchor, StrandEfficiencyLevelsOffAtSixStrands) {
    struct Case {
        uint32_t strands;
        double expected;
    };
    // Six strands give 6 × 16.775 × 0.7 = 70.455 and ten give 10 × 16.775 × 0.7 = 117.425, so the
    // efficiency holds at 0.7 from six strands on.
    const Case cases[] = {
        {0, 16.775}, {1, 16.775}, {3, 42.595}, {5, 5 * 16.775 * 0.71639296}, {6, 70.455},
        {10, 117.425},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(compute_cord_anchor_strength(22, KnotType::FigureEightRetrace, c.strands, 7),
                    c.expected, 1e-3)
            << c.strands;
    }
    // Zero strands count as one.
    EXPECT_EQ(compute_cord_anchor_strength(22, KnotType::FigureEightRetrace, 0, 7),
              compute_cord_anchor_strength(22, KnotType::FigureEightRetrace, 1, 7));
    // A negative or NaN strength yields 0 rather than a negative or NaN result.
    EXPECT_EQ(compute_cord_anchor_strength(-22, KnotType::FigureEightRetrace, 3, 7), 0.0);
    EXPECT_EQ(compute_cord_anchor_strength(NaN, KnotType::FigureEightRetrace, 3, 7), 0.0);
    // The largest uint32_t strand count still gives a positive result.
    EXPECT_GT(compute_cord_anchor_strength(22, KnotType::Bowline, 4294967295u, 7), 0.0);
}

}  // namespace
}  // namespace tervalo::knots

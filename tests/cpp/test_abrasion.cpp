/*
 * Tests the abrasion model. The five rock factors are compared exactly against double literals.
 * compute_abrasion_increment is run over a table of rock, force, duration and velocity. The cases
 * expect 0 for any zero, negative or NaN input and 1 once the product is very large or the force
 * is infinite. NaN is expected only for an infinite force with zero duration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/abrasion.hpp"

namespace tervalo::abrasion {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Abrasion, RockFactorsAreTheDoubleProducts) {
    EXPECT_EQ(ROCK_ABRASION_FACTORS[0], 0.0019549999999999997);
    // nextafter toward 0.0 gives the double one step below 0.001955, which is the same value as
    // the literal on the line above.
    EXPECT_EQ(ROCK_ABRASION_FACTORS[0], std::nextafter(0.001955, 0.0));
    EXPECT_EQ(ROCK_ABRASION_FACTORS[1], 0.00115);
    EXPECT_EQ(ROCK_ABRASION_FACTORS[2], 0.0023);
    EXPECT_EQ(ROCK_ABRASION_FACTORS[3], 0.001495);
    EXPECT_EQ(ROCK_ABRASION_FACTORS[4], 0.00023);
}

TEST(Abrasion, Increments) {
    struct Case {
        RockType rock;
        double force, duration, velocity;
        double expected;
    };
    const Case cases[] = {
        {RockType::Ice, 1, 1, 1, 0.00023},
        {RockType::Sandstone, 1, 2, 0.5, 0.0023},
        {RockType::Granite, 0, 1, 1, 0},
        {RockType::Granite, 2, 0, 1, 0},
        {RockType::Granite, 2, 1, -1, 0},
        {RockType::Granite, -2, 1, 1, 0},
        {RockType::Granite, NaN, 1, 1, 0},
        {RockType::Granite, 1e6, 1e3, 1e3, 1},
        {RockType::Limestone, INF, 1, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_abrasion_increment(c.rock, c.force, c.duration, c.velocity), c.expected)
            << static_cast<int>(c.rock) << " " << c.force << " " << c.duration;
    }
    EXPECT_NEAR(compute_abrasion_increment(RockType::Granite, 2, 1, 0.5), 0.002407, 5e-7);
    // Zero contact time against an infinite force: no defined amount.
    EXPECT_TRUE(std::isnan(compute_abrasion_increment(RockType::Granite, INF, 0, 1)));
}

}  // namespace
}  // namespace tervalo::abrasion

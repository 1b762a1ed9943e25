#include <gtest/gtest.h>

#include "core/physics.hpp"

namespace tervalo::physics {
namespace {

TEST(FallFactor, Clamps) {
    EXPECT_EQ(*compute_fall_factor(3.0, 2.0), 1.5);
    EXPECT_EQ(*compute_fall_factor(5.0, 2.0), 2.0);
    EXPECT_FALSE(compute_fall_factor(1.0, 0.0).has_value());
}

}  // namespace
}  // namespace tervalo::physics

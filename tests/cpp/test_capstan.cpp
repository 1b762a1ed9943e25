/*
 * Checks the rope-friction helpers against hand-worked numbers: the exponential ratio for one
 * bend, the tension left after each quickdraw and the load on each piece, and the drag factor and
 * its reciprocal, the transmission fraction. Further cases cover an empty route, zero tension,
 * out-of-range angles, a stop request on a long route, and negative or NaN inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/capstan.hpp"
#include "core/common.hpp"

namespace tervalo::capstan {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CapstanRatio, OneBend) {
    // e^(0.3·π) = e^0.9425 ≈ 2.566, the tension ratio across a half turn at mu 0.3.
    EXPECT_NEAR(capstan_tension_ratio(0.3, PI), 2.566, 5e-4);
    // A negative angle, a negative mu or a NaN in either gives a ratio of 1, meaning no friction
    // gain.
    EXPECT_EQ(capstan_tension_ratio(0.3, -1.0), 1.0);
    EXPECT_EQ(capstan_tension_ratio(-0.3, PI), 1.0);
    EXPECT_EQ(capstan_tension_ratio(kNaN, PI), 1.0);
    EXPECT_EQ(capstan_tension_ratio(0.3, kNaN), 1.0);
}

TEST(RouteFriction, ThreeQuickdraws) {
    const std::vector<double> angles{170, 20, 10};
    const auto r = compute_route_friction(6.0, angles, 0.3);
    ASSERT_TRUE(r.ok());
    const auto& f = r.value();
    // Each segment divides the one before it by e^(mu·angle in radians): at 170°, 6 /
    // e^(0.3·2.967) ≈ 2.4636, then at 20°, 2.4636 / 1.1104 ≈ 2.2187.
    const double segments[] = {6.0, 2.4636, 2.2187, 2.1055};
    // These match sqrt(T1² + T2² − 2·T1·T2·cos angle): sqrt(36 + 6.069 + 29.11) ≈ 8.4371 at the
    // first piece.
    const double loads[] = {8.4371, 0.8481, 0.3934};
    ASSERT_EQ(f.segment_tensions_kn.size(), 4u);
    ASSERT_EQ(f.piece_loads_kn.size(), 3u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(f.segment_tensions_kn[i], segments[i], 5e-5);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(f.piece_loads_kn[i], loads[i], 5e-5);
    EXPECT_EQ(f.belay_tension_kn, f.segment_tensions_kn.back());
    // 6.0 / 2.1055 ≈ 2.8497, the climber's tension over the belay tension.
    EXPECT_NEAR(f.drag_factor, 2.8497, 5e-5);
    const double fraction = route_transmission_fraction(angles, 0.3);
    EXPECT_NEAR(fraction, 0.35092, 5e-6);
    EXPECT_NEAR(fraction, 1.0 / f.drag_factor, 1e-12);
}

TEST(RouteFriction, EmptyRouteAndZeroTension) {
    for (double t : {4.0, 0.0}) {
        const auto f = compute_route_friction(t, {}, 0.3).value();
        EXPECT_EQ(f.segment_tensions_kn, std::vector<double>{t});
        EXPECT_TRUE(f.piece_loads_kn.empty());
        EXPECT_EQ(f.belay_tension_kn, t);
        EXPECT_EQ(f.drag_factor, 1.0);
    }
    EXPECT_EQ(route_transmission_fraction({}, 0.3), 1.0);

    const std::vector<double> angles{170, 20};
    const auto zero = compute_route_friction(0.0, angles, 0.3).value();
    EXPECT_EQ(zero.segment_tensions_kn, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(zero.piece_loads_kn, (std::vector<double>{0, 0}));
    EXPECT_EQ(zero.drag_factor, 1.0);
}

TEST(RouteFriction, AngleBounds) {
    const std::vector<double> straight{0.0};
    const auto s = compute_route_friction(5.0, straight, 0.3).value();
    EXPECT_EQ(s.piece_loads_kn[0], 0.0);
    EXPECT_EQ(s.segment_tensions_kn[1], 5.0);

    const std::vector<double> half_turn{180.0};
    // With no friction, a 180° bend puts twice the tension, 2 × 5, on the piece.
    EXPECT_DOUBLE_EQ(compute_route_friction(5.0, half_turn, 0.0).value().piece_loads_kn[0], 10.0);

    // Angles outside 0 to 180 degrees must give the same results as the nearest bound.
    const std::vector<double> clamped{-30.0, 270.0}, bounds{0.0, 180.0};
    const auto c = compute_route_friction(5.0, clamped, 0.3).value();
    const auto b = compute_route_friction(5.0, bounds, 0.3).value();
    EXPECT_EQ(c.segment_tensions_kn, b.segment_tensions_kn);
    EXPECT_EQ(c.piece_loads_kn, b.piece_loads_kn);
    EXPECT_EQ(route_transmission_fraction(clamped, 0.3), route_transmission_fraction(bounds, 0.3));
}

TEST(RouteFriction, ALongRouteStopsWhenAsked) {
    // The route spans two poll intervals, so each call reaches the check; a total of 2 polls shows
    // each call stopped at its first poll.
    const std::vector<double> bends(2 * StopCheck::PIECES_PER_POLL, 10.0);
    int polls = 0;
    const auto stop_at_once = [](void* count) { return ++*static_cast<int*>(count) > 0; };
    StopCheck a(stop_at_once, &polls);
    const RouteFriction r = compute_route_friction(5.0, bends, 0.3, a).value();
    EXPECT_TRUE(r.segment_tensions_kn.empty() && r.piece_loads_kn.empty());
    StopCheck b(stop_at_once, &polls);
    route_transmission_fraction(bends, 0.3, b);
    EXPECT_TRUE(a.stopped() && b.stopped());
    EXPECT_EQ(polls, 2);
}

TEST(RouteFriction, NegativeInputsRefusedNanPasses) {
    const std::vector<double> angles{170, 20};
    for (auto [t, mu] : {std::pair{-1.0, 0.3}, std::pair{6.0, -0.1}}) {
        const auto r = compute_route_friction(t, angles, mu);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "climber_tension_kn and mu must be >= 0");
    }
    // Negative mu is refused by compute_route_friction but gives a fraction of 1 here.
    EXPECT_EQ(route_transmission_fraction(angles, -0.5), 1.0);

    // A NaN mu leaves the first segment at 6 and turns every later tension into NaN. Every piece
    // load stays 0 and the drag factor stays 1.
    const auto nan_mu = compute_route_friction(6.0, angles, kNaN).value();
    EXPECT_EQ(nan_mu.segment_tensions_kn[0], 6.0);
    EXPECT_TRUE(std::isnan(nan_mu.segment_tensions_kn[1]));
    EXPECT_TRUE(std::isnan(nan_mu.belay_tension_kn));
    EXPECT_EQ(nan_mu.piece_loads_kn, (std::vector<double>{0, 0}));
    EXPECT_EQ(nan_mu.drag_factor, 1.0);

    const std::vector<double> nan_angle{kNaN};
    EXPECT_EQ(compute_route_friction(6.0, nan_angle, 0.3).value().piece_loads_kn[0], 0.0);
}

}  // namespace
}  // namespace tervalo::capstan

#include <LinearMath/btAlignedAllocator.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include "core/common.hpp"
#include "core/memory.hpp"
#include "world/accounting.hpp"
#include "world/allocator.hpp"
#include "world/engine.hpp"
#include "world/world.hpp"
#include "world_test_support.hpp"

namespace tervalo::world {
namespace {

using namespace scenes;

void run(TervaloWorld& w, int steps, double dt = DT) {
    for (int i = 0; i < steps; ++i) w.step(dt);
}

Vec3 position(const TervaloWorld& w, BodyHandle h) { return w.body_position(h).value(); }

TEST(World, NewWorldIsEmptyAndStepsItsClock) {
    TervaloWorld w(G);
    EXPECT_TRUE(w.rope_links().empty());
    EXPECT_TRUE(w.gear().empty());
    EXPECT_TRUE(w.failures().empty());
    EXPECT_FALSE(w.climber_body().has_value());
    EXPECT_EQ(w.elapsed_s(), 0.0);
    EXPECT_EQ(w.step_length_s(), 1.0f / 240.0f);
    EXPECT_TRUE(w.get_rope_positions().empty());
    w.step(0.01);
    w.step(0.02);
    EXPECT_EQ(w.elapsed_s(), 0.01 + 0.02);
    EXPECT_EQ(w.anchor_force_kn(), 0.0);
    EXPECT_EQ(w.step_length_s(), 0.02f);
}

TEST(World, GravityIsNarrowedAndPointsDown) {
    EXPECT_EQ(TervaloWorld(G).gravity(), (std::array<float, 3>{0.0f, -9.81f, 0.0f}));
    EXPECT_EQ(TervaloWorld(-G).gravity(), (std::array<float, 3>{0.0f, 9.81f, 0.0f}));
    EXPECT_TRUE(std::isnan(TervaloWorld(NaN).gravity()[1]));
}

TEST(World, TwoWorldsShareNothing) {
    TervaloWorld a(G);
    TervaloWorld b(G);
    rope(a, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    a.add_bolt({0, 0, 0}, "glue-in", 25.0);
    EXPECT_EQ(a.rope_links().size(), 4u);
    EXPECT_TRUE(b.rope_links().empty());
    EXPECT_TRUE(b.gear().empty());
}

TEST(Rope, LinkCounts) {
    struct Case {
        double length_m, link_length_m;
        std::size_t links;
    } cases[] = {
        {1.0, 0.3, 4},  {0.5, 1.0, 2}, {2.0, 1.0, 2}, {3.33, 1.0, 4}, {0.0, 0.5, 2},
        {1.0, -0.5, 2}, {1.0, -0.0, 2}, {NaN, 0.5, 2}, {1.0, NaN, 2},  {1.0, INF, 2},
        {-1.0, 0.5, 2}, {10.0, 0.1, 100},
    };
    for (const Case& c : cases) {
        TervaloWorld w(G);
        auto links = w.add_rope({0, 0, 0}, {0, -1, 0}, c.length_m, 0.065, c.link_length_m, 50, 5);
        ASSERT_TRUE(links.ok()) << c.length_m << " / " << c.link_length_m;
        EXPECT_EQ(links.value().size(), c.links) << c.length_m << " / " << c.link_length_m;
        EXPECT_EQ(w.rope_links(), links.value());
    }
}

TEST(Rope, CountThatCannotBeAllocatedIsRefusedBeforeAnythingIsAdded) {
    for (double link_length_m : {0.0, 1e-300}) {
        TervaloWorld w(G);
        rope(w, {0, 0, 0}, {0, -1, 0}, 1.0, 0.5);
        auto refused = w.add_rope({0, 0, 0}, {0, -1, 0}, 1.0, 0.065, link_length_m, 50, 5);
        ASSERT_FALSE(refused.ok());
        EXPECT_FALSE(refused.error().empty());
        EXPECT_EQ(w.rope_links().size(), 2u);
        // The world is unchanged and goes on working.
        auto next = w.add_rope({0, 0, 0}, {0, -1, 0}, 1.0, 0.065, 0.5, 50, 5);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(next.value().front().index, 2u);
        run(w, 3);
    }
}

TEST(Rope, MoreThanMemoryHoldsIsRefusedAtOnceWithNothingAdded) {
    // The links' own cost (1e8 links, hundreds of GB), and the owner's cost per link counting
    // for a rope of two.
    const struct {
        double length_m;
        uint64_t owner_bytes_per_link;
        const char* error;
    } cases[] = {{1e7, 0, "a rope of 100000000 links cannot be allocated"},
                 {0.1, uint64_t{1} << 50, "a rope of 2 links cannot be allocated"}};
    for (const auto& c : cases) {
        TervaloWorld w(G);
        rope(w, {0, 0, 0}, {0, -1, 0}, 1.0, 0.5);
        StopCheck never;
        const auto start = std::chrono::steady_clock::now();
        auto refused = w.add_rope({0, 0, 0}, {0, -1, 0}, c.length_m, 0.065, 0.1, 50, 5, never,
                                  c.owner_bytes_per_link);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(w.rope_links().size(), 2u);
        run(w, 3);
    }
}

TEST(Rope, AStoppedBuildLeavesNoPartOfTheRope) {
    for (const auto wait : {std::chrono::milliseconds(0), std::chrono::milliseconds(30)}) {
        TervaloWorld w(G);
        rope(w, {0, 0, 0}, {0, -1, 0}, 1.0, 0.5);
        Deadline deadline(wait);
        StopCheck stop = deadline.check();
        // 20,000 links take seconds to insert into the engine.
        auto links = w.add_rope({0, 0, 0}, {0, -2000, 0}, 2000.0, 0.065, 0.1, 50, 5, stop, 0);
        ASSERT_TRUE(links.ok());
        EXPECT_TRUE(stop.stopped());
        EXPECT_TRUE(links.value().empty());
        EXPECT_EQ(w.rope_links().size(), 2u);
        EXPECT_EQ(w.get_rope_positions().size(), 2u);
        // The engine's registry is back where it was: the next body takes the next index, under
        // a new generation where a link had held that slot, so the link's handle names nothing.
        const BodyHandle bolt = w.add_bolt({0, 0, 0}, "", 1.0);
        EXPECT_EQ(bolt.index, 2u);
        EXPECT_EQ(bolt.generation, wait.count() == 0 ? 0u : 1u);
        EXPECT_EQ(w.body_position(BodyHandle{2, 0}).has_value(), wait.count() == 0);
        EXPECT_EQ(w.body_position(BodyHandle{2, 1}).has_value(), wait.count() != 0);
        run(w, 3);
        EXPECT_EQ(w.elapsed_s(), 3 * DT);
    }
}

TEST(Rope, AStoppedBuildAmongOverlappingLinksTakesBackOnlyItsOwn) {
    // 200 links of 0.5 m laid 2 cm apart: each overlaps dozens of others, and the steps give
    // every unjointed overlap a contact. A second rope starts among them and is stopped.
    TervaloWorld w(G);
    rope(w, {0, 10, 0}, {0, 6, 0}, 100.0, 0.5);
    run(w, 5);
    Deadline deadline(std::chrono::milliseconds(30));
    StopCheck stop = deadline.check();
    auto taken_back = w.add_rope({0, 8, 0}, {2000, 8, 0}, 20000.0, 0.065, 0.1, 50, 5, stop, 0);
    ASSERT_TRUE(taken_back.ok());
    EXPECT_TRUE(taken_back.value().empty());
    EXPECT_EQ(w.rope_links().size(), 200u);
    // Pairs left behind for a removed link would be read by the next steps.
    run(w, 5);
    for (const Vec3& p : w.get_rope_positions()) EXPECT_TRUE(std::isfinite(p[1]));
}

TEST(Rope, CreationPositionsAreFloatAndEvenlySpaced) {
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    ASSERT_EQ(links.size(), 4u);
    const auto positions = w.get_rope_positions();
    ASSERT_EQ(positions.size(), 4u);
    const float heights[] = {10.0f, 28.0f / 3.0f, 26.0f / 3.0f, 8.0f};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(positions[i], (Vec3{0.0, static_cast<double>(heights[i]), 0.0})) << i;
        EXPECT_EQ(position(w, links[i]), positions[i]);
    }

    // A slanted rope: each coordinate is t * (Q - P) + P in float.
    TervaloWorld s(G);
    rope(s, {0.1, 0.2, 0.3}, {1.7, -2.9, 5.3}, 1.0, 0.3);
    const float p[3] = {0.1f, 0.2f, 0.3f};
    const float q[3] = {1.7f, -2.9f, 5.3f};
    const auto slanted = s.get_rope_positions();
    ASSERT_EQ(slanted.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const float t = static_cast<float>(i) / 3.0f;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(slanted[i][k], static_cast<double>(t * (q[k] - p[k]) + p[k]));
    }
}

TEST(Rope, FirstLinkHangsFixedOthersMove) {
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {2, 10, 0}, 2.0, 0.5);  // horizontal: it swings down
    const auto before = w.get_rope_positions();
    run(w, 60);
    const auto after = w.get_rope_positions();
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(w.body_linear_velocity(links[0]).value(), (Vec3{0, 0, 0}));
    for (std::size_t i = 1; i < links.size(); ++i)
        EXPECT_GT(std::hypot(after[i][0] - before[i][0], after[i][1] - before[i][1]), 0.05) << i;
}

TEST(Rope, LaterRopesFollowInLinkOrder) {
    TervaloWorld w(G);
    const auto first = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    w.add_bolt({5, 5, 5}, "expansion", 25.0);
    const auto second = rope(w, {3, 10, 0}, {3, 9, 0}, 1.0, 0.5);
    ASSERT_EQ(w.rope_links().size(), 6u);
    EXPECT_EQ(w.rope_links()[4], second[0]);
    EXPECT_EQ(w.get_rope_positions()[4], (Vec3{3, 10, 0}));
    // Bodies and rope links are numbered apart: the bolt sits between the two ropes.
    EXPECT_EQ(second[0].index, first.back().index + 2);
}

TEST(Rope, HeavierLinksBendAlike) {
    // Acceleration-based motors: scaling every mass leaves the motion unchanged.
    auto bend = [](double mass_per_meter) {
        TervaloWorld w(G);
        rope(w, {0, 10, 0}, {1.5, 10, 0}, 1.5, 0.25, mass_per_meter);
        run(w, 240);
        return w.get_rope_positions();
    };
    const auto light = bend(0.065);
    const auto heavy = bend(6.5);
    ASSERT_EQ(light.size(), heavy.size());
    for (std::size_t i = 0; i < light.size(); ++i)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(light[i][k], heavy[i][k], 1e-3) << i;
}

TEST(Rope, StifferRopeSagsLess) {
    auto sag = [](double stiffness) {
        TervaloWorld w(G);
        w.add_rope({0, 10, 0}, {1.5, 10, 0}, 1.5, 0.065, 0.25, stiffness, 5.0);
        run(w, 480);
        return 10.0 - w.get_rope_positions().back()[1];
    };
    EXPECT_LT(sag(2000.0), sag(0.0) - 0.2);
}

TEST(Climber, HangsHalfAMetreBelowItsBody) {
    TervaloWorld w(G);
    const BodyHandle bolt = w.add_bolt({1, 5, 2}, "", 25.0);
    const BodyHandle first = w.add_climber(bolt, 80.0);
    EXPECT_EQ(position(w, first), (Vec3{1, 4.5, 2}));
    EXPECT_EQ(w.climber_body(), first);
    // The latest climber is the world's; the first stays, hanging.
    const BodyHandle second = w.add_climber(first, 60.0);
    EXPECT_EQ(w.climber_body(), second);
    EXPECT_EQ(position(w, second), (Vec3{1, 4.0, 2}));
    run(w, 10);
    EXPECT_TRUE(w.body_position(first).has_value());
    // A body that is not found counts as standing at the origin.
    const BodyHandle lost = w.add_climber(BodyHandle{999, 0}, 80.0);
    EXPECT_EQ(position(w, lost), (Vec3{0, -0.5, 0}));
}

TEST(Gear, RecordsThresholdsAndOneNumbering) {
    TervaloWorld w(G);
    const BodyHandle b0 = w.add_bolt({0, 0, 0}, "glue-in", 25.0);
    const BodyHandle c1 = w.add_cam({0, 1, 0}, {1, 0, 0}, 12.0, 0.5);
    const BodyHandle b2 = w.add_bolt({0, 2, 0}, "expansion", 0.1);
    ASSERT_EQ(w.gear().size(), 3u);
    EXPECT_EQ(w.gear()[0].body, b0);
    EXPECT_EQ(w.gear()[1].body, c1);
    EXPECT_EQ(w.gear()[2].body, b2);
    EXPECT_EQ(w.gear()[0].strength_n, 25000.0f);
    EXPECT_EQ(w.gear()[0].placement_quality, 1.0f);
    EXPECT_EQ(w.gear()[0].threshold_n(), 25000.0f);
    EXPECT_EQ(w.gear()[1].threshold_n(), 6000.0f);
    EXPECT_EQ(w.gear()[2].strength_n, static_cast<float>(0.1 * 1000.0));
    for (const GearRecord& g : w.gear()) EXPECT_FALSE(g.failed);
    // Placement quality is not clamped.
    w.add_cam({0, 0, 0}, {0, 0, 0}, 10.0, 1.7);
    EXPECT_EQ(w.gear()[3].placement_quality, 1.7f);
}

TEST(Gear, ForceEstimateSignsAndClips) {
    TervaloWorld w(G);
    const BodyHandle lone = w.add_bolt({0, 0, 0}, "", 25.0);
    // No rope links at all.
    EXPECT_TRUE(std::signbit(w.estimate_gear_force_n(lone)));
    EXPECT_EQ(w.estimate_gear_force_n(lone), 0.0f);

    const BodyHandle top = w.add_bolt({0, 10, 0}, "", 25.0);
    const BodyHandle mid = w.add_bolt({0, 9, 0}, "", 25.0);
    rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    w.clip_rope_to_gear(0, top);  // the fixed first link: at rest
    w.clip_rope_to_gear(4, mid);  // past the last link: nothing
    EXPECT_FALSE(std::signbit(w.estimate_gear_force_n(top)));
    EXPECT_EQ(w.estimate_gear_force_n(top), 0.0f);
    EXPECT_TRUE(std::signbit(w.estimate_gear_force_n(mid)));
    EXPECT_TRUE(std::signbit(w.estimate_gear_force_n(lone)));
}

TEST(Gear, ForceIsMomentumOfPinnedLinksOverStep) {
    TervaloWorld w(0.0);
    const BodyHandle bolt = w.add_bolt({5, 5, 5}, "", 25.0);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5, 0.02);
    w.clip_rope_to_gear(2, bolt);
    w.clip_rope_to_gear(2, bolt);  // a second clip of the same link adds nothing more
    w.clip_rope_to_gear(1, bolt);
    // Zero gravity, no stepping: the velocities are the ones set here.
    w.set_body_linear_velocity(links[2], 2.0f, 0.0f, 0.0f);
    w.set_body_linear_velocity(links[1], 0.0f, 3.0f, 4.0f);
    const float m = 1.0f / (1.0f / static_cast<float>(0.02 * 0.5));
    const float dt = 1.0f / 240.0f;
    const float expected = (-0.0f + (5.0f * m) / dt) + (2.0f * m) / dt;  // link order
    EXPECT_EQ(w.estimate_gear_force_n(bolt), expected);
    // A climber hung on the gear adds nothing.
    const BodyHandle climber = w.add_climber(bolt, 80.0);
    w.set_body_linear_velocity(climber, 9.0f, 0.0f, 0.0f);
    EXPECT_EQ(w.estimate_gear_force_n(bolt), expected);
}

TEST(Step, AnchorForceOfAClimberWhoseVelocityDoesNotChange) {
    // A climber on a fixed body settles until a step no longer changes its velocity.
    TervaloWorld w(G);
    const BodyHandle bolt = w.add_bolt({0, 5, 0}, "", 25.0);
    w.add_climber(bolt, 80.0);
    run(w, 1200);
    const float m = 1.0f / (1.0f / 80.0f);
    const float weight_n = std::sqrt(9.81f * 9.81f) * m;
    EXPECT_EQ(w.anchor_force_kn(), static_cast<double>(weight_n / 1000.0f));
    EXPECT_NEAR(w.anchor_force_kn(), 80 * 9.81 / 1000, 1e-6);
}

TEST(Step, ClimberOnARopeReadsItsWeightOnceSettled) {
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    w.add_climber(links.back(), 80.0);
    run(w, 12 * 240);
    double sum = 0;
    for (int i = 0; i < 240; ++i) {
        w.step(DT);
        sum += w.anchor_force_kn();
    }
    EXPECT_NEAR(sum / 240, 80 * 9.81 / 1000, 0.03 * 80 * 9.81 / 1000);
}

TEST(Step, NoBodyIsStoppedMidMotion) {
    // An 80 kg climber pulled onto its joint under 5 and 10 links of 1 m hung straight down
    // bounces for seconds at well under a metre per second. A body the engine put to sleep
    // there would stop dead in one step and read that stop as the run's largest force (9.2 and
    // 10.9 kN against a catch of 2.1 and 1.8 kN).
    for (int n : {5, 10}) {
        TervaloWorld w(G);
        const auto links = rope(w, {0, 10, 0}, {0, 10.0 - (n - 1), 0}, n, 1.0);
        const BodyHandle climber = w.add_climber(links.back(), 80.0);
        double first_3_s = 0;
        double later = 0;
        for (int i = 0; i < 20 * 240; ++i) {
            const Vec3 u = w.body_linear_velocity(climber).value();
            w.step(DT);
            const Vec3 v = w.body_linear_velocity(climber).value();
            if (std::hypot(u[0], u[1], u[2]) >= 0.05) {
                ASSERT_NE(v, (Vec3{0, 0, 0})) << n << " links, step " << i;
            }
            double& peak = i < 3 * 240 ? first_3_s : later;
            peak = std::max(peak, w.anchor_force_kn());
        }
        EXPECT_LE(later, 1.25 * first_3_s) << n << " links";
    }
}

TEST(Step, ClimberInFreeFallReadsAboutZero) {
    // The cam breaks in the first step (negative threshold); then cam and climber fall freely.
    TervaloWorld w(G);
    const BodyHandle cam = w.add_cam({0, 50, 0}, {0, 0, 1}, 10.0, -1.0);
    const BodyHandle climber = w.add_climber(cam, 80.0);
    w.step(DT);
    ASSERT_EQ(w.failures().size(), 1u);
    run(w, 60);
    EXPECT_LT(w.anchor_force_kn(), 0.02 * 80 * 9.81 / 1000);
    // Each step is one engine step of exactly its own length.
    for (double dt : {0.01, 0.002, 0.05}) {
        const double before = w.body_linear_velocity(climber).value()[1];
        w.step(dt);
        EXPECT_NEAR(w.body_linear_velocity(climber).value()[1] - before, -G * dt, 1e-4 * G * dt);
    }
    EXPECT_LT(w.body_linear_velocity(climber).value()[1], -2.0);
}

TEST(Step, ZeroGravityReadsZero) {
    TervaloWorld w(0.0);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    w.add_climber(links.back(), 80.0);
    // The climber starts 0.4 m off its joint and, with nothing but the joints to damp it,
    // bounces for about half a minute before it settles.
    run(w, 40 * 240);
    for (int i = 0; i < 240; ++i) {
        w.step(DT);
        EXPECT_LT(w.anchor_force_kn(), 1e-3) << i;
    }
}

TEST(Step, UpwardGravityStillAddsItsLengthAlongPlusY) {
    // Free fall upwards: the velocity gains +g dt, and the estimate adds |g| on top.
    TervaloWorld w(-G);
    const BodyHandle cam = w.add_cam({0, 0, 0}, {0, 0, 1}, 10.0, -1.0);
    w.add_climber(cam, 80.0);
    run(w, 30);
    EXPECT_NEAR(w.anchor_force_kn(), 2 * 80 * 9.81 / 1000, 0.02);
}

TEST(Step, WithoutClimberAnchorForceIsZero) {
    TervaloWorld w(G);
    rope(w, {0, 10, 0}, {2, 10, 0}, 2.0, 0.5);
    for (int i = 0; i < 20; ++i) {
        w.step(DT);
        EXPECT_EQ(w.anchor_force_kn(), 0.0);
        EXPECT_TRUE(w.failures().empty());
    }
}

// A rope swinging down from the horizontal, its third link clipped to a cam.
struct SwingScene {
    explicit SwingScene(double mbs_kn, double placement_quality = 1.0) : w(G) {
        links = rope(w, {0, 10, 0}, {2, 10, 0}, 2.0, 0.25);
        cam = w.add_cam({0.5, 10, 0}, {0, 0, 1}, mbs_kn, placement_quality);
        w.clip_rope_to_gear(2, cam);
    }
    TervaloWorld w;
    std::vector<BodyHandle> links;
    BodyHandle cam;
};

TEST(Failure, ThresholdIsStrict) {
    // Identical worlds run identically; the cam's threshold is q x 1 N = q.
    SwingScene probe(1e9);
    probe.w.step(DT);
    const float force = probe.w.estimate_gear_force_n(probe.cam);
    ASSERT_GT(force, 0.0f);

    auto fails_at = [](float threshold) {
        SwingScene s(0.001, threshold);
        s.w.step(DT);
        return s.w.gear()[0].failed;
    };
    EXPECT_FALSE(fails_at(force));
    EXPECT_TRUE(fails_at(std::nextafter(force, 0.0f)));
    EXPECT_FALSE(fails_at(std::nextafter(force, INFINITY)));
}

TEST(Failure, WeakGearFailsOnceAndIsReleased) {
    SwingScene s(0.001, 1e-3);  // threshold 0.001 N: breaks as soon as the link moves
    const Vec3 start = position(s.w, s.cam);
    s.w.step(DT);
    ASSERT_EQ(s.w.failures().size(), 1u);
    const sim_data::FailureEvent e = s.w.failures()[0];
    EXPECT_EQ(e.gear_index, 0u);
    EXPECT_EQ(e.timestamp_ms, DT * 1000.0);
    EXPECT_GT(e.force_kn, 0.0);
    EXPECT_EQ(e.mbs_kn, static_cast<double>(s.w.gear()[0].threshold_n() / 1000.0f));
    EXPECT_TRUE(s.w.gear()[0].failed);
    // The estimate the check used is the one after the step.
    EXPECT_EQ(e.force_kn, static_cast<double>(s.w.estimate_gear_force_n(s.cam) / 1000.0f));

    run(s.w, 120);
    EXPECT_TRUE(s.w.failures().empty());  // never recorded again
    const Vec3 cam_now = position(s.w, s.cam);
    const Vec3 link_now = position(s.w, s.links[2]);
    EXPECT_LT(cam_now[1], start[1] - 0.3);  // it falls...
    // ...still pinned to its link.
    const double gap = std::hypot(cam_now[0] - link_now[0], cam_now[1] - link_now[1],
                                  cam_now[2] - link_now[2]);
    EXPECT_NEAR(gap, 2.0 * 2 / 7 - 0.5, 0.01);  // the link's distance from the cam at the clip
}

TEST(Failure, OrderAndTimestampsOfSeveralFailures) {
    TervaloWorld w(G);
    rope(w, {0, 10, 0}, {2, 10, 0}, 2.0, 0.25);
    const BodyHandle strong = w.add_bolt({0, 0, 0}, "", 1e6);
    const BodyHandle weak_cam = w.add_cam({0, 0, 0}, {0, 0, 1}, 0.001, 1.0);
    const BodyHandle weak_bolt = w.add_bolt({0, 0, 0}, "", 0.0);
    w.clip_rope_to_gear(3, weak_bolt);
    w.clip_rope_to_gear(5, weak_cam);
    w.clip_rope_to_gear(4, strong);
    run(w, 9);
    EXPECT_TRUE(w.gear()[1].failed);
    EXPECT_TRUE(w.gear()[2].failed);

    // Nothing moves before the first step; in a world whose links start moving only at step
    // 10 the events carry the sum of ten step lengths.
    TervaloWorld late(G);
    rope(late, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    const BodyHandle a = late.add_bolt({0, 0, 0}, "", 0.0);
    const BodyHandle b = late.add_cam({0, 0, 0}, {0, 0, 1}, 0.0, 1.0);
    const BodyHandle c = late.add_bolt({0, 0, 0}, "", 1e6);
    (void)c;
    double elapsed = 0;
    for (int i = 0; i < 9; ++i) {
        late.step(DT);
        elapsed += DT;
        EXPECT_TRUE(late.failures().empty());
    }
    late.clip_rope_to_gear(2, b);
    late.clip_rope_to_gear(1, a);
    late.set_body_linear_velocity(late.rope_links()[1], 1.0f, 0.0f, 0.0f);
    late.set_body_linear_velocity(late.rope_links()[2], 1.0f, 0.0f, 0.0f);
    late.step(DT);
    elapsed += DT;
    ASSERT_EQ(late.failures().size(), 2u);
    EXPECT_EQ(late.failures()[0].gear_index, 0u);
    EXPECT_EQ(late.failures()[1].gear_index, 1u);
    EXPECT_EQ(late.failures()[0].timestamp_ms, elapsed * 1000.0);
    EXPECT_EQ(late.failures()[1].timestamp_ms, elapsed * 1000.0);
    EXPECT_EQ(late.failures()[0].mbs_kn, 0.0);
    late.step(DT);
    EXPECT_TRUE(late.failures().empty());
}

TEST(Failure, NegativeThresholdFailsWithoutARope) {
    TervaloWorld w(G);
    w.add_cam({0, 5, 0}, {0, 0, 1}, 10.0, -1.0);
    w.add_bolt({0, 5, 0}, "", 25.0);
    w.step(DT);
    ASSERT_EQ(w.failures().size(), 1u);
    EXPECT_EQ(w.failures()[0].gear_index, 0u);
    EXPECT_EQ(w.failures()[0].force_kn, -0.0);
    EXPECT_TRUE(std::signbit(w.failures()[0].force_kn));
    EXPECT_EQ(w.failures()[0].mbs_kn, static_cast<double>(-10000.0f / 1000.0f));
}

TEST(Belayer, DynamicBelayerDropsStraightOntoARockFace) {
    TervaloWorld w(G);
    ASSERT_TRUE(w.add_rock_face({{-2, 0, -2}, {2, 0.5, -2}, {2, 0.5, 2}, {-2, 0, 2}}, 0.8).ok());
    const BodyHandle belayer = w.add_belayer({0.3, 3, -0.7}, "tube", true, 70.0);
    const BodyHandle fixed = w.add_belayer({1.5, 4, 1.5}, "tube", false, 70.0);
    run(w, 720);
    const Vec3 p = position(w, belayer);
    EXPECT_EQ(p[0], static_cast<double>(0.3f));
    EXPECT_EQ(p[2], static_cast<double>(-0.7f));
    // Resting on the slanted face: height of the face at x = 0.3 plus half height and radius.
    const double face_y = 0.5 * (0.3 + 2) / 4;
    EXPECT_NEAR(p[1], face_y + 0.6, 0.08);
    EXPECT_NEAR(w.body_linear_velocity(belayer).value()[1], 0.0, 1e-3);
    EXPECT_EQ(position(w, fixed), (Vec3{1.5, 4, 1.5}));
}

// The pairs the engine holds after each step never pass the bound the world counted before it,
// whatever lies where: links packed 1 mm apart, a rope laid over a face, one held out sideways
// and swinging into its clips, one on a slant.
TEST(Contacts, EveryStepHoldsNoMorePairsThanCounted) {
    const std::function<void(TervaloWorld&)> scenes[] = {
        [](TervaloWorld& w) { rope(w, {0, 10, 0}, {0, 9.6, 0}, 200.0, 0.5); },
        [](TervaloWorld& w) {
            const std::vector<Vec3> face = {{-3, 0, -1}, {3, 0, -1}, {3, 0, 1}, {-3, 0, 1}};
            ASSERT_TRUE(w.add_rock_face(face, 0.8).ok());
            rope(w, {-2.5, 0.02, 0}, {2.5, 0.02, 0}, 10.0, 0.1);
        },
        [](TervaloWorld& w) {
            const auto links = rope(w, {0, 10, 0}, {4, 10, 0}, 4.0, 0.05);
            const BodyHandle bolt = w.add_bolt({2, 9.9, 0}, "", 25.0);
            w.clip_rope_to_gear(40, bolt);
            w.add_climber(links.back(), 80.0);
        },
        [](TervaloWorld& w) { rope(w, {0, 0, 0}, {1, 1, 1}, 6.0, 0.1); },
    };
    for (const auto& build : scenes) {
        SCOPED_TRACE(&build - scenes);
        TervaloWorld w(G);
        build(w);
        for (int i = 0; i < 4; ++i) {
            const uint64_t bound = pair_bound(w);
            w.step(DT);
            const ContactLoad held = w.contact_load();
            EXPECT_GT(held.pairs, 0u);
            EXPECT_LE(held.pairs, bound);
            EXPECT_LE(held.manifolds, held.pairs);
        }
    }
}

TEST(Contacts, PackedLinksAreCountedCloseToWhatTheEngineMakes) {
    TervaloWorld w(G);
    rope(w, {0, 10, 0}, {0, 9.6, 0}, 200.0, 0.5);  // 400 links 1 mm apart
    const uint64_t bound = pair_bound(w);
    w.step(DT);
    EXPECT_GT(w.contact_load().manifolds, 60000u);
    EXPECT_LT(bound, w.contact_load().pairs * 3 / 2);
}

#if !defined(__SANITIZE_ADDRESS__)
// The engine writes through what its allocator returns: a refusal must end the process with
// the memory rule's message, not a crash somewhere later.
TEST(ContactsDeathTest, AnEngineAllocationThatCannotBeHadEndsTheProcessWithTheMemoryMessage) {
    EXPECT_DEATH(
        {
            TervaloWorld w(G);
            allocator::enforce(false);  // outside a world call, which the test builds report
            btAlignedAlloc(std::size_t{1} << 62, 16);
        },
        "^memory allocation of 4611686018427387904 bytes failed\n$");
}
#endif

TEST(RockFace, FanTriangles) {
    const auto fan = [](std::size_t n) {
        std::vector<int> indices;
        StopCheck never;
        fan_triangles(n, indices, never);
        return indices;
    };
    EXPECT_TRUE(fan(2).empty());
    EXPECT_EQ(fan(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(fan(4), (std::vector<int>{0, 1, 2, 0, 2, 3}));
    const std::vector<int> six = fan(6);
    EXPECT_EQ(std::vector<int>(six.end() - 3, six.end()), (std::vector<int>{0, 4, 5}));
}

TEST(RockFace, FewerThanThreeVerticesAreRefused) {
    TervaloWorld w(G);
    EXPECT_FALSE(w.add_rock_face({}, 0.5).ok());
    EXPECT_FALSE(w.add_rock_face({{0, 0, 0}, {1, 0, 0}}, 0.5).ok());
    // Nothing was added: a belayer falls through where the face would be.
    const BodyHandle belayer = w.add_belayer({0, 1, 0}, "", true, 70);
    run(w, 240);
    EXPECT_LT(position(w, belayer)[1], -1.0);
}

TEST(RockFace, AStoppedFaceAddsNothing) {
    // A level disc: a fan around its centre, 2,000 points on its rim, enough to poll.
    std::vector<Vec3> disc{{0, 0, 0}};
    for (int i = 0; i <= 2000; ++i) {
        const double a = 2 * PI * i / 2000;
        disc.push_back({2 * std::cos(a), 0, 2 * std::sin(a)});
    }
    const auto belayer_after = [&](StopCheck stop) {
        TervaloWorld w(G);
        EXPECT_TRUE(w.add_rock_face(disc, 0.5, stop).ok());
        const BodyHandle belayer = w.add_belayer({1.5, 1, 0}, "", true, 70);
        run(w, 240);
        return position(w, belayer)[1];
    };
    EXPECT_GT(belayer_after(StopCheck{}), 0.0);  // it lands on the face
    Deadline now(std::chrono::milliseconds(0));
    EXPECT_LT(belayer_after(now.check()), -1.0);
}

// The engine's compressed tree numbers a triangle within a mesh part in 21 bits; a face with
// more triangles must still collide over the ones beyond that.
TEST(RockFace, TrianglesPastTheTreesPartLimitCollide) {
    constexpr std::size_t limit = std::size_t{1} << 21;
    // A fan around one corner of a 40 m square: its first `limit` triangles all lie on a
    // sliver at that corner; only the last ones span the square under the belayer.
    TervaloWorld w(G);
    {
        std::vector<Vec3> points(limit + 5);
        points[0] = {-20, 0, -20};
        for (std::size_t i = 1; i <= limit + 1; ++i)
            points[i] = i % 2 != 0 ? Vec3{-19, 0, -20} : Vec3{-20, 0, -19};
        points[limit + 2] = {20, 0, -20};
        points[limit + 3] = {20, 0, 20};
        points[limit + 4] = {-20, 0, 20};
        ASSERT_TRUE(w.add_rock_face(points, 0.5).ok());
    }
    const BodyHandle belayer = w.add_belayer({5, 1, -5}, "", true, 70);  // over triangle limit + 1
    run(w, 240);
    EXPECT_GT(position(w, belayer)[1], 0.0);
}

// What the engine allocates, counted through its allocator while one lives; the world's own
// hook is put back after.
class EngineBytes {
public:
    EngineBytes() {
        TervaloWorld{G};  // the world hooks its allocator once, with its first engine
        live_ = peak_ = 0;
        btAlignedAllocSetCustom(alloc, release);
        btAlignedAllocSetCustomAligned(alloc_aligned, release);
    }
    ~EngineBytes() {
        btAlignedAllocSetCustom(allocator::alloc, allocator::release);
        btAlignedAllocSetCustomAligned(allocator::alloc_aligned, allocator::release);
    }
    EngineBytes(const EngineBytes&) = delete;
    EngineBytes& operator=(const EngineBytes&) = delete;
    // The most held at once since the last restart, beyond what was held then.
    int64_t peak() const { return peak_; }
    // The most the budget had promised at any allocation since the last restart.
    uint64_t promised() const { return promised_; }
    void restart() {
        live_ = peak_ = 0;
        promised_ = 0;
    }

private:
    static void* note(void* p) {
        live_ += static_cast<int64_t>(malloc_usable_size(p));
        peak_ = std::max(peak_, live_);
        promised_ = std::max(promised_, memory::promised_bytes());
        return p;
    }
    static void* alloc(std::size_t size) { return note(allocator::alloc(size)); }
    static void* alloc_aligned(std::size_t size, int alignment) {
        return note(allocator::alloc_aligned(size, alignment));
    }
    static void release(void* p) {
        if (p != nullptr) live_ -= static_cast<int64_t>(malloc_usable_size(p));
        allocator::release(p);
    }
    static inline int64_t live_ = 0;
    static inline int64_t peak_ = 0;
    static inline uint64_t promised_ = 0;
};

TEST(EngineMemory, TheWorldsClaimsCoverWhatTheEngineAllocates) {
    EngineBytes counted;
    {
        TervaloWorld w(G);
        const auto made = counted.peak() + static_cast<int64_t>(sizeof(Engine));
        EXPECT_LE(made, static_cast<int64_t>(ENGINE_BYTES));
        EXPECT_GT(made, static_cast<int64_t>(ENGINE_BYTES / 2));  // the pools were counted
    }
    // Faces just past a power of two, where the tree's arrays have just doubled, the last one
    // also just past what one mesh part holds; our own copy of the vertices and indices is
    // counted beside the engine's.
    for (const std::size_t n : {std::size_t{3}, (std::size_t{1} << 16) + 3,
                                (std::size_t{1} << 17) + 3, ROCK_FACE_PART_TRIANGLES + 3}) {
        SCOPED_TRACE(n);
        std::vector<Vec3> points(n);
        for (std::size_t i = 0; i < n; ++i)
            points[i] = {0.01 * static_cast<double>(i % 1000), 0.01 * static_cast<double>(i / 1000),
                         0.001 * static_cast<double>(i % 7)};
        TervaloWorld w(G);
        counted.restart();
        ASSERT_TRUE(w.add_rock_face(points, 0.5).ok());
        const uint64_t ours = 12 * n + 12 * (n - 2);
        const uint64_t parts = n - 2 > ROCK_FACE_PART_TRIANGLES ? 2 : 1;
        const uint64_t claimed = 12 * n + ROCK_FACE_TRIANGLE_BYTES * (n - 2) +
                                 parts * sizeof(btIndexedMesh) + BODY_BYTES;
        EXPECT_LE(static_cast<uint64_t>(counted.peak()) + ours, claimed);
    }
    // Bodies and pins where the engine's arrays have room.
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {0, 9, 0}, 1.0, 0.5);
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::pair<const char*, std::function<void()>>> adds = {
            {"bolt", [&] { w.add_bolt({1.0 * i, 0, 0}, "", 25); }},
            {"cam", [&] { w.add_cam({1.0 * i, 1, 0}, {0, 0, 1}, 12, 1); }},
            {"belayer", [&] { w.add_belayer({1.0 * i, 2, 0}, "", true, 70); }},
        };
        for (const auto& [what, add] : adds) {
            SCOPED_TRACE(what);
            counted.restart();
            add();
            EXPECT_LE(counted.peak(), static_cast<int64_t>(BODY_BYTES));
        }
        counted.restart();
        w.add_climber(links.back(), 80);
        EXPECT_LE(counted.peak(), static_cast<int64_t>(BODY_BYTES + PIN_BYTES));
        counted.restart();
        w.clip_rope_to_gear(0, BodyHandle{0, 0});
        EXPECT_LE(counted.peak(), static_cast<int64_t>(PIN_BYTES));
    }
}

// A clip goes into two lists on each body it pins, which double together: the clip that makes
// them double claims both.
TEST(EngineMemory, AClipClaimsBothListsItGrows) {
    ASSERT_NE(memory::available_bytes(), memory::UNLIMITED) << "nothing to claim against";
    TervaloWorld w(G);
    rope(w, {0, 10, 0}, {0, 9, 0}, 1.0, 0.5);
    const BodyHandle bolt = w.add_bolt({0.05, 10, 0}, "", 25);
    for (int i = 0; i < 1024; ++i) w.clip_rope_to_gear(0, bolt);
    EngineBytes counted;
    w.clip_rope_to_gear(1, bolt);  // the bolt's lists go from 1,024 entries to 2,048
    EXPECT_GT(counted.peak(), static_cast<int64_t>(2048 * 8 + PIN_BYTES));  // more than one list
    EXPECT_GE(counted.promised(), static_cast<uint64_t>(counted.peak()));
}

// The engine's arrays double with what the world holds: a short rope added where they are full
// makes them all again, which the rope's claim must count, not only its own links.
TEST(EngineMemory, ARopesClaimCoversTheGrowthOfWhatTheWorldHolds) {
    ASSERT_NE(memory::available_bytes(), memory::UNLIMITED) << "nothing to claim against";
    EngineBytes counted;
    for (const uint64_t held : {uint64_t{2048}, uint64_t{4096}}) {
        SCOPED_TRACE(held);
        TervaloWorld w(G);
        // Level links of 1 m, 2 m apart: no pairs, so only the arrays grow.
        const double end = 2.0 * static_cast<double>(held - 1);
        ASSERT_EQ(rope(w, {0, 10, 0}, {end, 10, 0}, static_cast<double>(held), 1.0).size(),
                  held);
        const auto short_rope = [&](double y) {
            counted.restart();
            rope(w, {0, y, 0}, {1, y, 0}, 1.0, 1.0);
            EXPECT_GE(counted.promised(), static_cast<uint64_t>(counted.peak()));
            return counted.promised();
        };
        EXPECT_GT(short_rope(20), held * 8);  // at least the engine's array of objects again
        short_rope(30);  // the array of joints, one short of full before, grows now
        // Where every array has room, a rope counts little beyond its own links.
        EXPECT_LT(short_rope(40), 3 * ROPE_LINK_BYTES);
    }
}

// Each step's claim, held while the engine steps, covers what the engine allocates in it, for
// pairs of every kind of shape: capsule links packed together, cams (boxes) and bolts
// (cylinders) released in a pile around them, bodies on a rock face, and a rope with joints,
// pins and a climber. Where a step makes most, the claim is within four times what it made
// (a mesh pair may gain four points a step, which bodies resting on a face seldom do).
TEST(EngineMemory, TheStepsClaimCoversWhatTheEngineAllocates) {
    const auto face = [](TervaloWorld& w) {
        std::vector<Vec3> disc{{0, 0, 0}};
        for (int i = 0; i <= 200; ++i) {
            const double a = 2 * PI * i / 200;
            disc.push_back({2 * std::cos(a), 0, 2 * std::sin(a)});
        }
        ASSERT_TRUE(w.add_rock_face(disc, 0.5).ok());
    };
    struct Scene {
        const char* name;
        std::function<void(TervaloWorld&)> build;
    };
    const Scene scenes[] = {
        {"packed links", [](TervaloWorld& w) { rope(w, {0, 10, 0}, {0, 9.7, 0}, 150.0, 0.5); }},
        {"released cams",
         [](TervaloWorld& w) {
             for (int i = 0; i < 120; ++i) w.add_cam({0, 0, 0}, {0, 0, 1}, 12, -1);
         }},
        {"released bolts on links",
         [](TervaloWorld& w) {
             rope(w, {0, 10, 0}, {0, 9.9, 0}, 50.0, 0.5);
             for (int i = 0; i < 100; ++i) w.add_bolt({0, 9.95, 0}, "", -1);
         }},
        {"on a rock face",
         [&](TervaloWorld& w) {
             face(w);
             for (int i = 0; i < 100; ++i) {
                 w.add_belayer({1.5 * std::cos(i), 0.6, 1.5 * std::sin(i)}, "", true, 70);
                 w.add_cam({0.3 * std::cos(i), 0.01, 0.3 * std::sin(i)}, {0, 0, 1}, 12, -1);
             }
         }},
        {"lead fall",
         [](TervaloWorld& w) {
             const auto links = rope(w, {0, 0, 0}, {0, 10, 0}, 10.0, 0.1);
             for (const int link : {20, 40, 60, 80, 90}) {
                 const Vec3 at = w.get_rope_positions()[link];
                 w.clip_rope_to_gear(link, w.add_bolt({at[0] + 0.05, at[1], at[2]}, "", 25));
             }
             w.add_climber(links.back(), 80);
         }},
    };
    EngineBytes counted;
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        TervaloWorld w(G);
        scene.build(w);
        int64_t most = 0;
        uint64_t claimed_then = 0;
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            counted.restart();
            w.step(DT);
            EXPECT_GE(static_cast<int64_t>(counted.promised()), counted.peak());
            if (counted.peak() > most) {
                most = counted.peak();
                claimed_then = counted.promised();
            }
        }
        EXPECT_GT(most, 0);
        EXPECT_LE(claimed_then, static_cast<uint64_t>(most) * 4 + (uint64_t{256} << 10));
    }
}

// The engine never pairs two static bodies: gear piled at one point costs its steps nothing,
// until it may fail, when the pairs it makes as it goes back in are counted.
TEST(Contacts, StaticGearIsNotPaired) {
    TervaloWorld pile(G);
    for (int i = 0; i < 6000; ++i) pile.add_bolt({0, 0, 0}, "", 25);
    for (int i = 0; i < 6; ++i) pile.step(DT);
    EXPECT_EQ(pair_bound(pile), 0u);
    EXPECT_EQ(pile.contact_load().pairs, 0u);
    EXPECT_TRUE(pile.failures().empty());

    TervaloWorld failing(G);
    for (int i = 0; i < 100; ++i) failing.add_cam({0, 0, 0}, {0, 0, 1}, 12, i < 50 ? -1 : 1);
    const uint64_t bound = pair_bound(failing);
    EXPECT_EQ(failing.contact_load().pairs, 0u);
    failing.step(DT);
    EXPECT_EQ(failing.failures().size(), 50u);
    // The 50 released cams pair with each other and with the 50 that hold.
    EXPECT_EQ(failing.contact_load().pairs, 50u * 49 / 2 + 50 * 50);
    EXPECT_LE(failing.contact_load().pairs, bound);
}

// The jointed pairs agree with a plain map of them through any run of joints made and taken
// out, over few enough bodies that pairs crowd the table and leave holes in its runs.
TEST(Contacts, JointedPairsKeepEveryPairAndItsJoints) {
    Engine::JointedPairs table;
    std::map<std::pair<uint32_t, uint32_t>, int> plain;
    uint64_t state = 12345;
    const auto next = [&](uint32_t n) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>((state >> 33) % n);
    };
    for (int op = 0; op < 200000; ++op) {
        const uint32_t a = next(60), b = next(60);
        const auto key = std::pair(std::min(a, b), std::max(a, b));
        if (next(2) == 0) {
            ASSERT_EQ(table.add(a, b), plain[key]++ == 0);
        } else {
            const auto it = plain.find(key);
            const bool last = it != plain.end() && --it->second == 0;
            if (last) plain.erase(it);
            ASSERT_EQ(table.remove(a, b), last);
        }
    }
    std::map<std::pair<uint32_t, uint32_t>, int> seen;
    table.for_each([&](uint32_t first, uint32_t second) { ++seen[{first, second}]; });
    ASSERT_EQ(seen.size(), plain.size());
    for (const auto& [key, joints] : plain) EXPECT_EQ(seen[key], 1);
}

// An addition first claims bounds on the pairs it makes and the stack the engine walks its
// trees with, taken from what the broadphase holds; they are no less than the count, in a
// deep pile, beside a rope on a rock face, and among moving bodies.
TEST(Contacts, AnAdditionsBoundsHoldItsCount) {
    const btCylinderShape bolt(btVector3(0.008f, 0.01f, 0.008f));
    const btCapsuleShape belayer(0.2f, 1.4f);
    struct Scene {
        const char* name;
        std::function<void(TervaloWorld&)> build;
        btVector3 at;
    };
    const Scene scenes[] = {
        {"3,000 bolts at one point",
         [](TervaloWorld& w) {
             for (int i = 0; i < 3000; ++i) w.add_bolt({0, 0, 0}, "", 25);
         },
         btVector3(0, 0, 0)},
        {"a rope over a rock face",
         [](TervaloWorld& w) {
             ASSERT_TRUE(w.add_rock_face({{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}}, 0.8).ok());
             ASSERT_TRUE(w.add_rope({0, 10, 0}, {0, 0.1, 0}, 10.0, 0.065, 0.1, 50.0, 5.0).ok());
         },
         btVector3(0, 0.1f, 0)},
        {"50 belayers at one point",
         [](TervaloWorld& w) {
             for (int i = 0; i < 50; ++i) w.add_belayer({0, 0, 0}, "atc", true, 70.0);
             w.step(DT);
         },
         btVector3(0, 0, 0)},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        TervaloWorld w(G);
        scene.build(w);
        const Engine& e = engine_of(w);
        uint64_t met_pairs = 0;
        for (const auto& [shape, moving] : {std::pair<const btCollisionShape*, bool>{&bolt, false},
                                            {&belayer, true}}) {
            const Engine::Met met = e.pairs_met(box_at(*shape, scene.at), moving);
            const Engine::Met bound = e.pairs_bound(moving);
            EXPECT_GE(bound.pairs, met.pairs);
            EXPECT_GE(bound.walk_bytes, met.walk_bytes);
            met_pairs += met.pairs;
        }
        EXPECT_GT(met_pairs, 0u);
    }
}

// Gear released in a step goes into the engine's moving bodies and its broadphase after the
// step's count: what that makes was promised, also where nothing else in the step claims.
TEST(EngineMemory, ReleasedGearIsClaimed) {
    EngineBytes counted;
    for (const int gear : {1, 100, 3000}) {
        SCOPED_TRACE(gear);
        TervaloWorld w(G);
        w.step(DT);
        for (int i = 0; i < gear; ++i) w.add_bolt({1.0 * (i % 60), 1.0 * (i / 60), 0}, "", -1);
        counted.restart();
        w.step(DT);
        EXPECT_EQ(w.failures().size(), static_cast<std::size_t>(gear));
        EXPECT_GE(static_cast<int64_t>(counted.promised()), counted.peak());
        EXPECT_GT(counted.peak(), 0);
    }
}

// A lattice of belayers 2 m apart shares every coordinate with thousands of others, which a
// sweep along any axis checks; it has no pair, and its first step is not refused for them.
TEST(Contacts, ALatticeWithoutPairsSteps) {
    TervaloWorld w(0.0);
    for (int x = 0; x < 46; ++x)
        for (int y = 0; y < 46; ++y)
            for (int z = 0; z < 46; ++z) w.add_belayer({2.0 * x, 2.0 * y, 2.0 * z}, "", true, 70);
    EXPECT_EQ(pair_bound(w), 0u);
    EXPECT_NO_THROW(w.step(DT));
    EXPECT_EQ(w.contact_load().pairs, 0u);
}

// The gear's force reads each rope link pinned to it once, in rope-link order, however the
// clips were made: a link clipped twice, clips made out of order, links of two ropes, and the
// climber pinned beside them adds nothing.
TEST(Gear, ForceSumsEachPinnedLinkOnceInRopeOrder) {
    TervaloWorld w(0.0);
    const auto first = rope(w, {0, 0, 0}, {0, 1, 0}, 1.0, 0.1);
    const auto second = rope(w, {1, 0, 0}, {1, 1, 0}, 1.0, 0.1);
    const BodyHandle cam = w.add_cam({0.5, 0.5, 0}, {0, 0, 1}, 12, 1);
    const BodyHandle lone = w.add_bolt({5, 5, 5}, "", 25);
    for (const uint64_t link : {14u, 3u, 7u, 3u, 12u}) w.clip_rope_to_gear(link, cam);
    w.add_climber(second.back(), 80);
    const float speeds[] = {0.3f, 1.7f, 2.9f, 0.11f, 5.0f};
    const uint64_t order[] = {3, 7, 12, 14};
    for (std::size_t i = 0; i < std::size(order); ++i)
        w.set_body_linear_velocity(w.rope_links()[order[i]], speeds[i], 0, speeds[i + 1]);
    const float dt = w.step_length_s();
    float expected = -0.0f;
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const Vec3 v = w.body_linear_velocity(w.rope_links()[order[i]]).value();
        const auto x = static_cast<float>(v[0]), z = static_cast<float>(v[2]);
        const float mass = 1.0f / (1.0f / static_cast<float>(0.065 * 0.1));
        expected = expected + (std::sqrt((x * x + 0.0f) + z * z) * mass) / dt;
    }
    EXPECT_EQ(w.estimate_gear_force_n(cam), expected);
    EXPECT_TRUE(std::signbit(w.estimate_gear_force_n(lone)));
    EXPECT_EQ(w.estimate_gear_force_n(lone), 0.0f);
    (void)first;
}

TEST(World, TextsAndPullOutDirectionDoNotChangeTheRun) {
    auto run_scene = [](std::string_view device, std::string_view bolt_type, Vec3 pull) {
        TervaloWorld w(G);
        w.add_belayer({0, 0, 0}, device, true, 70.0);
        const BodyHandle bolt = w.add_bolt({0, 10, 0}, bolt_type, 25.0);
        const BodyHandle cam = w.add_cam({1, 10, 0}, pull, 12.0, 0.8);
        const auto links = rope(w, {0, 10, 0}, {2, 10, 0}, 2.0, 0.25);
        w.clip_rope_to_gear(4, cam);
        w.clip_rope_to_gear(0, bolt);
        w.add_climber(links.back(), 80.0);
        run(w, 100);
        return std::pair{w.get_rope_positions(), w.estimate_gear_force_n(cam)};
    };
    EXPECT_EQ(run_scene("tube", "glue-in", {1, 0, 0}), run_scene("", "x", {0, -1, 9}));
}

TEST(World, BadNumbersNeitherCrashNorHang) {
    const double bad[] = {NaN, INF, -INF, 0.0, -1.0, 1e30};
    for (double x : bad) {
        SCOPED_TRACE(x);
        TervaloWorld w(x);
        auto links = w.add_rope({x, 10, 0}, {0, x, 0}, 2.0, x, 0.5, x, x);
        ASSERT_TRUE(links.ok());
        auto more = w.add_rope({0, 10, 0}, {2, 10, 0}, x, 0.065, x, 50, 5);
        w.add_climber(links.value().back(), x);
        const BodyHandle bolt = w.add_bolt({x, 0, 0}, "", x);
        const BodyHandle cam = w.add_cam({0, x, 0}, {x, x, x}, x, x);
        w.add_belayer({0, 0, x}, "", true, x);
        w.add_belayer({0, 0, 0}, "", true, x);
        ASSERT_TRUE(w.add_rock_face({{x, 0, 0}, {1, x, 0}, {0, 0, 1}, {0, 0, 0}}, x).ok());
        w.clip_rope_to_gear(1, bolt);
        w.clip_rope_to_gear(1, cam);
        w.clip_rope_to_gear(0, links.value()[0]);  // a body pinned to itself
        w.set_body_linear_damping(links.value()[1], static_cast<float>(x));
        for (double dt : {DT, x, DT, -DT, DT}) w.step(dt);
        w.get_rope_positions();
        w.estimate_gear_force_n(cam);
        (void)more;
    }
}

TEST(World, LinearDampingIsARate) {
    TervaloWorld w(0.0);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.5);
    EXPECT_EQ(w.body_linear_damping(links[1]), 0.05f);
    w.set_body_linear_damping(links[1], 3.05f);
    EXPECT_EQ(w.body_linear_damping(links[1]), 3.05f);
    EXPECT_FALSE(w.body_linear_damping(BodyHandle{77, 0}).has_value());
    EXPECT_FALSE(w.body_linear_damping(BodyHandle{links[1].index, 1}).has_value());

    // A free climber body coasting with damping c slows as e^(-c t).
    TervaloWorld free(0.0);
    const BodyHandle cam = free.add_cam({0, 0, 0}, {0, 0, 1}, 10.0, -1.0);
    const BodyHandle climber = free.add_climber(cam, 80.0);
    free.step(DT);  // releases the cam
    free.set_body_linear_damping(climber, 2.0f);
    free.set_body_linear_damping(cam, 2.0f);
    free.set_body_linear_velocity(climber, 1.0f, 0.0f, 0.0f);
    free.set_body_linear_velocity(cam, 1.0f, 0.0f, 0.0f);
    run(free, 240);
    EXPECT_NEAR(free.body_linear_velocity(climber).value()[0], std::exp(-2.0), 2e-3);
}

TEST(FailureEvent, Repr) {
    EXPECT_EQ(sim_data::failure_event_repr({0, 12.5, 14.2, 12.0}),
              "FailureEvent(gear=0, t=12.5ms, force=14.20kN, mbs=12.00kN)");
    EXPECT_EQ(sim_data::failure_event_repr({3, 41.7, 20.5, 18.0}),
              "FailureEvent(gear=3, t=41.7ms, force=20.50kN, mbs=18.00kN)");
    EXPECT_EQ(sim_data::failure_event_repr({7, 10.0 / 240 * 1000, -0.0, -10.0}),
              "FailureEvent(gear=7, t=41.7ms, force=-0.00kN, mbs=-10.00kN)");
}

}  // namespace
}  // namespace tervalo::world

// Recorded runs, edge contacts and the pendulum swing on the world.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "world/pendulum.hpp"
#include "world/world.hpp"
#include "world_test_support.hpp"

namespace tervalo::world {
namespace {

using namespace scenes;

// A rope over a bolt with a climber on its end, and a cam nothing is clipped to.
struct FallScene {
    explicit FallScene(double bolt_kn = 1e6) : w(G) {
        links = rope(w, {0, 10, 0}, {1, 10, 0}, 1.0, 0.25);
        bolt = w.add_bolt({0.5, 10.2, 0}, "", bolt_kn);
        w.add_cam({3, 3, 3}, {0, 0, 1}, 10.0, 1.0);
        w.clip_rope_to_gear(2, bolt);
        climber = w.add_climber(links.back(), 80.0);
    }
    TervaloWorld w;
    std::vector<BodyHandle> links;
    BodyHandle bolt;
    BodyHandle climber;
};

TEST(StepN, ZeroStepsLeaveTheWorldUntouched) {
    FallScene s;
    const auto before = s.w.get_rope_positions();
    for (double dt : {0.01, INF, NaN}) {
        const sim_data::SimFrameData run = s.w.step_n(0, dt);
        EXPECT_TRUE(run.frames.empty());
        EXPECT_TRUE(run.dt_seconds == dt || std::isnan(dt));
        if (std::isfinite(dt))
            EXPECT_EQ(run.total_time_seconds, 0.0);
        else
            EXPECT_TRUE(std::isnan(run.total_time_seconds));
    }
    EXPECT_EQ(s.w.elapsed_s(), 0.0);
    EXPECT_EQ(s.w.get_rope_positions(), before);
}

TEST(StepN, RecordsWhatSingleStepsWouldShow) {
    // Identical worlds run identically: one stepped by hand, one recorded.
    FallScene by_hand;
    FallScene recorded;
    const sim_data::SimFrameData run = recorded.w.step_n(60, DT);
    ASSERT_EQ(run.frames.size(), 60u);
    for (const sim_data::SimFrame& f : run.frames) {
        by_hand.w.step(DT);
        const TervaloWorld& w = by_hand.w;
        EXPECT_EQ(f.timestamp_ms, w.elapsed_s() * 1000.0);
        EXPECT_EQ(f.anchor_force_kn, w.anchor_force_kn());
        EXPECT_EQ(f.rope_positions, w.get_rope_positions());
        EXPECT_EQ(f.climber_position, w.body_position(by_hand.climber).value());
        EXPECT_EQ(f.climber_velocity, w.body_linear_velocity(by_hand.climber).value());
        ASSERT_EQ(f.per_gear_forces.size(), 2u);
        EXPECT_EQ(f.per_gear_forces[0],
                  static_cast<double>(w.estimate_gear_force_n(by_hand.bolt) / 1000.0f));
        EXPECT_EQ(f.per_gear_forces[1], -0.0);  // the cam nothing is clipped to
        EXPECT_TRUE(std::signbit(f.per_gear_forces[1]));
    }
    EXPECT_EQ(recorded.w.elapsed_s(), by_hand.w.elapsed_s());
    EXPECT_NE(run.frames.back().climber_position, run.frames.front().climber_position);
}

TEST(StepN, TimesAreTheWorldClockAndStepsTimesDt) {
    TervaloWorld w(G);
    w.step(1.0);
    const auto run = w.step_n(1, 0.01);
    EXPECT_EQ(run.frames[0].timestamp_ms, 1010.0);

    TervaloWorld three(G);
    const auto tenths = three.step_n(3, 0.1);
    EXPECT_EQ(tenths.total_time_seconds, 0.30000000000000004);
    EXPECT_EQ(tenths.frames[2].timestamp_ms, (0.1 + 0.1 + 0.1) * 1000.0);
    // Without a climber: zeros, and no anchor force.
    EXPECT_EQ(tenths.frames[0].climber_position, (Vec3{0, 0, 0}));
    EXPECT_EQ(tenths.frames[0].climber_velocity, (Vec3{0, 0, 0}));
    EXPECT_EQ(tenths.frames[0].anchor_force_kn, 0.0);
    EXPECT_TRUE(tenths.frames[0].rope_positions.empty());
    EXPECT_TRUE(tenths.frames[0].per_gear_forces.empty());
}

TEST(StepN, AFailureShowsOnlyInTheFrameOfItsStep) {
    // Find the step in which a bolt of this strength breaks, then record the same scene.
    constexpr double BOLT_KN = 0.05;
    FallScene probe(BOLT_KN);
    int k = -1;
    for (int i = 0; i < 240 && k < 0; ++i) {
        probe.w.step(DT);
        if (!probe.w.failures().empty()) k = i;
    }
    ASSERT_GT(k, 0) << "the scene should break the bolt after its first step";

    FallScene s(BOLT_KN);
    const auto run = s.w.step_n(static_cast<uint64_t>(k) + 5, DT);
    for (int i = 0; i < static_cast<int>(run.frames.size()); ++i) {
        const auto& f = run.frames[static_cast<size_t>(i)];
        EXPECT_EQ(f.per_gear_forces.size(), 2u);  // the failed bolt keeps its place
        if (i != k) {
            EXPECT_TRUE(f.failures.empty()) << i;
            continue;
        }
        ASSERT_EQ(f.failures.size(), 1u);
        EXPECT_EQ(f.failures[0].gear_index, 0u);
        EXPECT_EQ(f.failures[0].timestamp_ms, f.timestamp_ms);
        EXPECT_EQ(f.failures[0].force_kn, f.per_gear_forces[0]);
        EXPECT_EQ(sim_data::sim_frame_repr(f).substr(sim_data::sim_frame_repr(f).size() - 11),
                  "failures=1)");
    }
    EXPECT_TRUE(s.w.gear()[0].failed);
    EXPECT_TRUE(s.w.failures().empty());  // the world keeps the last step's events only
}

TEST(StepN, ACountBeyondCountingIsRefusedAsSuchBeforeAnyStep) {
    FallScene s;
    for (const uint64_t n : {UINT64_MAX, uint64_t{1} << 63, uint64_t{1} << 62}) {
        try {
            (void)s.w.step_n(n, DT);
            ADD_FAILURE() << n << " steps were not refused";
        } catch (const MemoryRefused& r) {
            EXPECT_EQ(r.count, n);
            EXPECT_STREQ(r.counted, "steps");
            EXPECT_EQ(r.need_bytes, memory::UNLIMITED);
        }
    }
    EXPECT_EQ(s.w.elapsed_s(), 0.0);
}

TEST(StepN, FramesBeyondMemoryAreRefusedAtOnce) {
    FallScene s;
    StopCheck never;
    // About 300 bytes a frame: 10^10 frames are terabytes; so is the owner's cost of 10^6.
    EXPECT_THROW(s.w.step_n(10'000'000'000, DT), std::bad_alloc);
    EXPECT_THROW(s.w.step_n(1'000'000, DT, never, uint64_t{1} << 30), std::bad_alloc);
    EXPECT_EQ(s.w.elapsed_s(), 0.0);
}

TEST(StepN, AStoppedRunKeepsItsStepsAndDropsItsFrames) {
    FallScene s;
    // Stops at the second poll: the first comes before any step, the next a period of steps
    // later, however slowly the run's frames were reserved.
    int polls = 0;
    StopCheck stop([](void* count) { return ++*static_cast<int*>(count) > 1; }, &polls);
    const sim_data::SimFrameData run = s.w.step_n(1'000'000, DT, stop, 0);
    EXPECT_TRUE(stop.stopped());
    EXPECT_TRUE(run.frames.empty());
    // Whole steps were made, and the world is where k steps of an identical world take it.
    const uint64_t k = static_cast<uint64_t>(std::llround(s.w.elapsed_s() / DT));
    ASSERT_GT(k, 0u);
    ASSERT_LT(k, 1'000'000u);
    FallScene twin;
    twin.w.step_n(k, DT);
    EXPECT_EQ(s.w.elapsed_s(), twin.w.elapsed_s());
    EXPECT_EQ(s.w.get_rope_positions(), twin.w.get_rope_positions());
    EXPECT_EQ(s.w.body_linear_velocity(s.climber), twin.w.body_linear_velocity(twin.climber));
    // And it goes on.
    EXPECT_EQ(s.w.step_n(2, DT).frames.size(), 2u);
}

TEST(Pendulum, StoppedBeforeItsRopeIsMadeAddsNothing) {
    FallScene s;
    Deadline now(std::chrono::milliseconds(0));
    StopCheck stop = now.check();
    const auto result = simulate_pendulum_fall(s.w, {2, 6, 0}, {0, 8, 0}, 1.0, stop);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().swing_arc_positions.empty());
    EXPECT_EQ(s.w.rope_links().size(), s.links.size());
    EXPECT_EQ(s.w.elapsed_s(), 0.0);
}

TEST(EdgeContacts, RaiseDampingNearTheContactOnly) {
    TervaloWorld w(G);
    // Links at y = 10, 9.5, 9, 8.5, 8.
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.4);
    const auto damping = [&](size_t i) { return w.body_linear_damping(links[i]).value(); };
    const float base = damping(2);
    ASSERT_EQ(base, 0.05f);

    w.set_rope_edge_contacts({});
    EXPECT_EQ(damping(2), base);

    w.set_rope_edge_contacts({{{0, 9, 0}, 1.0}});
    EXPECT_EQ(damping(2), base + 3.0f);
    EXPECT_EQ(damping(1), base);  // 0.5 m away
    w.set_rope_edge_contacts({{{0, 9, 0}, 1.0}});
    EXPECT_EQ(damping(2), (base + 3.0f) + 3.0f);  // raises add up
    // Within one call too, in the contacts' order.
    w.set_rope_edge_contacts({{{0, 9, 0}, 1.0}, {{0, 9.1, 0}, 1.0}});
    const float near = static_cast<float>(9.1) - 9.0f;
    EXPECT_EQ(damping(2), (((base + 3.0f) + 3.0f) + 3.0f) + ((1.0f - near / 0.3f) * 1.0f) * 3.0f);
    EXPECT_EQ(damping(1), base);

    // About 0.15 m off: about half the raise; the factor scales it, with its sign.
    w.set_rope_edge_contacts({{{0, 8.5 + 0.15, 0}, 2.0}, {{0, 10, 0}, -1.0}});
    const float dist = static_cast<float>(8.5 + 0.15) - 8.5f;
    EXPECT_EQ(damping(3), base + ((1.0f - dist / 0.3f) * 2.0f) * 3.0f);
    EXPECT_EQ(damping(0), base + -3.0f);

    // At 0.3 m or beyond, or at a NaN distance, nothing changes.
    w.set_rope_edge_contacts({{{0.3, 8, 0}, 1.0}, {{NaN, 8, 0}, 1.0}, {{0, 8, 0}, NaN}});
    EXPECT_TRUE(std::isnan(damping(4)));  // a NaN factor is used as given
    EXPECT_EQ(damping(1), base);

    // Links added later are not touched by earlier calls; nothing moved.
    const auto later = rope(w, {0, 9, 0}, {0, 7, 0}, 2.0, 0.5);
    EXPECT_EQ(w.body_linear_damping(later[0]).value(), base);
    EXPECT_EQ(w.get_rope_positions()[2], (Vec3{0, 9, 0}));
}

TEST(EdgeContacts, AStoppedCallChangesNoLink) {
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {0, 8, 0}, 2.0, 0.4);
    // Enough contacts that the call polls, every one raising link 2.
    const std::vector<EdgeContact> many(20000, EdgeContact{{0, 9, 0}, 1.0});
    Deadline now(std::chrono::milliseconds(0));
    StopCheck stop = now.check();
    w.set_rope_edge_contacts(many, stop);
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(w.body_linear_damping(links[2]).value(), 0.05f);
    w.set_rope_edge_contacts(many);
    EXPECT_GT(w.body_linear_damping(links[2]).value(), 1000.0f);
}

TEST(EdgeContacts, RaisedDampingSlowsALink) {
    const auto speed_after = [](double factor) {
        TervaloWorld w(0.0);
        const auto links = rope(w, {0, 0, 0}, {0, -1, 0}, 1.0, 1.0);  // joints at rest
        w.set_rope_edge_contacts({{{0, -1, 0}, factor}});
        w.set_body_linear_velocity(links[1], 1, 0, 0);
        for (int i = 0; i < 24; ++i) w.step(DT);
        const Vec3 v = w.body_linear_velocity(links[1]).value();
        return std::hypot(v[0], v[1], v[2]);
    };
    EXPECT_LT(speed_after(1.0), speed_after(0.0));
}

TEST(Pendulum, PushIsAFreeFallSpeedSignedLikeTheOffset) {
    EXPECT_EQ(pendulum_push_speed(2.0), static_cast<float>(std::sqrt(2.0 * 19.62)));
    EXPECT_NEAR(pendulum_push_speed(2.0), 6.264, 1e-3);
    EXPECT_EQ(pendulum_push_speed(-2.0), -pendulum_push_speed(2.0));
    EXPECT_FALSE(std::signbit(pendulum_push_speed(0.0)));
    EXPECT_FALSE(std::signbit(pendulum_push_speed(-0.0)));
    EXPECT_TRUE(std::isnan(pendulum_push_speed(NaN)));
}

TEST(Pendulum, WithoutAClimberOnlyTheRopeAndTheClockChange) {
    TervaloWorld w(G);
    const auto r = simulate_pendulum_fall(w, {1, 5, 0}, {0, 8, 0}, 1.0);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().swing_arc_positions.empty());
    EXPECT_EQ(r.value().wall_impact_velocity_mps, 0.0);
    EXPECT_EQ(r.value().wall_impact_force_kn, 0.0);
    EXPECT_FALSE(r.value().terrain_contact);
    // L = sqrt(10) m of 0.08 m links.
    EXPECT_EQ(w.rope_links().size(), static_cast<size_t>(std::ceil(std::sqrt(10.0) / 0.08)));
    EXPECT_NEAR(w.elapsed_s(), 5.0, 1e-9);

    TervaloWorld same(G);
    ASSERT_TRUE(simulate_pendulum_fall(same, {0, 8, 0}, {0, 8, 0}, 0.0).ok());
    EXPECT_EQ(same.rope_links().size(), 2u);  // L = 0
}

TEST(Pendulum, FollowsTheClimberAndDerivesTheImpactForce) {
    TervaloWorld w(G);
    const auto links = rope(w, {0, 10, 0}, {1.5, 10, 0}, 1.5, 0.5);
    w.add_climber(links.back(), 80.0);
    const auto r = simulate_pendulum_fall(w, {1.5, 9.5, 0}, {0, 10, 0}, 1.5);
    ASSERT_TRUE(r.ok());
    const PendulumResult& p = r.value();
    ASSERT_EQ(p.swing_arc_positions.size(), 1200u);
    EXPECT_EQ(p.swing_arc_positions.back(), w.body_position(*w.climber_body()).value());
    // The climber swings through x = 0 below the rope's anchor.
    EXPECT_TRUE(p.terrain_contact);
    EXPECT_GT(p.wall_impact_velocity_mps, 1.0);
    const float v = static_cast<float>(p.wall_impact_velocity_mps);
    EXPECT_EQ(p.wall_impact_force_kn, static_cast<double>(((80.0f * v) / 0.05f) / 1000.0f));
    EXPECT_NEAR(p.wall_impact_force_kn, 1.6 * p.wall_impact_velocity_mps, 1e-5);

    // A second run adds a second rope and goes on from where the first left the climber.
    const size_t ropes_before = w.rope_links().size();
    const auto again = simulate_pendulum_fall(w, {1.5, 9.5, 0}, {0, 10, 0}, 0.0);
    ASSERT_TRUE(again.ok());
    EXPECT_GT(w.rope_links().size(), ropes_before);
    const Vec3 a = p.swing_arc_positions.back();
    const Vec3 b = again.value().swing_arc_positions.front();
    EXPECT_LT(std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]), 0.1);
}

TEST(Pendulum, AClimberFarFromThePieceNeverCounts) {
    TervaloWorld w(G);
    const auto links = rope(w, {50, 10, 0}, {50, 9, 0}, 1.0, 0.5);
    w.add_climber(links.back(), 80.0);
    const auto r = simulate_pendulum_fall(w, {1, 9, 0}, {0, 10, 0}, 2.0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().swing_arc_positions.size(), 1200u);
    EXPECT_FALSE(r.value().terrain_contact);
    EXPECT_EQ(r.value().wall_impact_velocity_mps, 0.0);
}

TEST(Pendulum, ARopeThatCannotBeMadeIsRefusedBeforeAnyStep) {
    TervaloWorld w(G);
    EXPECT_FALSE(simulate_pendulum_fall(w, {INF, 0, 0}, {0, 0, 0}, 1.0).ok());
    EXPECT_EQ(w.elapsed_s(), 0.0);
    EXPECT_TRUE(w.rope_links().empty());
}

}  // namespace
}  // namespace tervalo::world

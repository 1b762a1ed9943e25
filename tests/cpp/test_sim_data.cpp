/*
 * Checks the helpers that work on a simulated run: its JSON text in fixed and shortest number
 * forms, a StopCheck that can stop that text, the peak anchor force and deceleration taken from
 * it, the per-frame force curve, and the short repr strings of frames, runs and pendulum results.
 * The two helpers below build frames that set only the anchor force, so every other field keeps
 * its default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "world/pendulum.hpp"
#include "world/sim_data.hpp"

namespace tervalo::sim_data {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

SimFrame frame_with_force(double anchor_kn) {
    SimFrame f;
    f.anchor_force_kn = anchor_kn;
    return f;
}

SimFrameData run_of(std::initializer_list<double> forces) {
    SimFrameData run;
    for (double f : forces) run.frames.push_back(frame_with_force(f));
    return run;
}

TEST(SimData, JsonOfAnEmptyRun) {
    SimFrameData run;
    run.dt_seconds = 0.01;
    // dt is written with six decimals and the total time with four. A NaN is written as the bare
    // word NaN.
    EXPECT_EQ(to_json(run), R"({"dt_s":0.010000,"total_s":0.0000,"frames":[]})");
    run.dt_seconds = NaN;
    run.total_time_seconds = NaN;
    EXPECT_EQ(to_json(run), R"({"dt_s":NaN,"total_s":NaN,"frames":[]})");
}

TEST(SimData, JsonNumberFormsAndLayout) {
    SimFrameData run;
    run.dt_seconds = 0.1;
    run.total_time_seconds = 0.1 + 0.1 + 0.1;  // 0.30000000000000004

    SimFrame a;
    a.timestamp_ms = 1010.0;
    a.anchor_force_kn = 1.23456;
    a.climber_position = {static_cast<float>(0.1), 2.0, -0.0};
    a.climber_velocity = {9, 9, 9};  // not written
    a.rope_positions = {{1e-7, 1e21, -2.5}, {INF, -INF, NaN}};
    a.per_gear_forces = {-0.0, 1.2345000505447388, 0.03125, 0.09375};  // ties to even
    a.failures = {FailureEvent{0, 1.0, 2.0, 3.0}};  // not written

    SimFrame b;  // no climber, no rope, no gear
    b.timestamp_ms = 300.00000000000006;
    b.anchor_force_kn = NaN;

    run.frames = {a, b};
    // Timestamps get three decimals and anchor force four. Climber and rope coordinates get the
    // shortest round-trip digits with no exponent, so a float 0.1 widens to 0.10000000149011612.
    // Gear forces get four decimals rounded on the exact binary value, so 0.03125 ties down to
    // 0.0312 and 0.09375 up to 0.0938. Velocity and failures are left out, and a default frame
    // writes [0,0,0] for its climber.
    EXPECT_EQ(to_json(run),
              R"({"dt_s":0.100000,"total_s":0.3000,"frames":[)"
              R"({"t":1010.000,"anchor_kn":1.2346,"climber":[0.10000000149011612,2,-0],)"
              R"("rope":[[0.0000001,1000000000000000000000,-2.5],[inf,-inf,NaN]],)"
              R"("gear":[-0.0000,1.2345,0.0312,0.0938]},)"
              R"({"t":300.000,"anchor_kn":NaN,"climber":[0,0,0],"rope":[],"gear":[]}]})");
}

TEST(SimData, AStoppedJsonKeepsNoText) {
    SimFrameData run;
    run.frames.assign(2 * StopCheck::PIECES_PER_POLL, frame_with_force(1.0));
    int polls = 0;
    StopCheck stop([](void* n) { return ++*static_cast<int*>(n) > 0; }, &polls);
    // A stopped run gives empty text rather than a partial one. Over 2 × PIECES_PER_POLL frames
    // the check is polled once.
    EXPECT_EQ(to_json(run, stop), "");
    EXPECT_TRUE(stop.stopped());
    EXPECT_EQ(polls, 1);
    // A check that never says stop changes nothing.
    StopCheck go_on([](void*) { return false; }, nullptr);
    EXPECT_EQ(to_json(run, go_on), to_json(run));
}

TEST(SimData, PeakSkipsNaNAndNeverGoesBelowZero) {
    struct Case {
        SimFrameData run;
        double peak;
    };
    // NaN frames are passed over and the search starts from +0.0. So an empty, all-NaN or
    // all-negative run gives 0 with no negative sign, and infinity wins outright.
    const Case cases[] = {
        {run_of({}), 0.0},
        {run_of({NaN, NaN}), 0.0},
        {run_of({-3.0, -1.0}), 0.0},
        {run_of({1.0, NaN, 4.5, 2.0}), 4.5},
        {run_of({NaN, 2.0}), 2.0},
        {run_of({INF, 1.0}), INF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peak_anchor_force(c.run), c.peak);
        EXPECT_FALSE(std::signbit(peak_anchor_force(c.run)));
    }
}

TEST(SimData, PeakDecelerationIsOverTheTestMassWeight) {
    // The peak is divided by 0.7848 kN, so 7.848 gives exactly 10 and 10 gives 12.742…
    EXPECT_EQ(peak_deceleration_g(run_of({7.848})), 10.0);
    EXPECT_EQ(peak_deceleration_g(run_of({10.0})), 12.7420998980632);
    EXPECT_EQ(peak_deceleration_g(run_of({})), 0.0);
}

TEST(SimData, ForceCurveKeepsEveryFrameNaNIncluded) {
    // Unlike the peak, the curve copies each frame's force as it is, keeping NaN and the sign of
    // -0.0.
    const auto curve = force_curve(run_of({1.0, NaN, -0.0}));
    ASSERT_EQ(curve.size(), 3u);
    EXPECT_EQ(curve[0], 1.0);
    EXPECT_TRUE(std::isnan(curve[1]));
    EXPECT_TRUE(std::signbit(curve[2]));
    EXPECT_TRUE(force_curve(run_of({})).empty());
}

TEST(SimData, Reprs) {
    SimFrame f;
    f.timestamp_ms = 41.66666;
    f.anchor_force_kn = 0.785;
    f.failures.resize(2);
    // Frame time rounds to one decimal and force to two.
    EXPECT_EQ(sim_frame_repr(f), "SimFrame(t=41.7ms, anchor=0.79kN, failures=2)");
    EXPECT_EQ(sim_frame_repr(SimFrame{}), "SimFrame(t=0.0ms, anchor=0.00kN, failures=0)");

    SimFrameData run = run_of({1.0, 7.848, NaN});
    run.dt_seconds = 0.1;
    run.total_time_seconds = 0.30000000000000004;
    // The run's peak comes from peak_anchor_force, so the NaN frame is passed over and 7.848 shows
    // as 7.85.
    EXPECT_EQ(sim_frame_data_repr(run),
              "SimFrameData(frames=3, dt=0.1000s, total=0.30s, peak=7.85kN)");
    EXPECT_EQ(sim_frame_data_repr(SimFrameData{}),
              "SimFrameData(frames=0, dt=0.0000s, total=0.00s, peak=0.00kN)");
}

TEST(Pendulum, ResultRepr) {
    world::PendulumResult r;
    EXPECT_EQ(world::pendulum_result_repr(r),
              "PendulumResult(impact_v=0.00m/s, impact_f=0.00kN, wall=false)");
    r.wall_impact_velocity_mps = 3.13;
    r.wall_impact_force_kn = 5.008;
    r.terrain_contact = true;
    EXPECT_EQ(world::pendulum_result_repr(r),
              "PendulumResult(impact_v=3.13m/s, impact_f=5.01kN, wall=true)");
}

}  // namespace
}  // namespace tervalo::sim_data

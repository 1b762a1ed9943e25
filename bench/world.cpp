// The world's whole work against the engine's own for the same thing: a step (the memory
// count and claim, the engine step, the anchor force and the gear check) against the engine's
// step of a twin scene built by the same calls and stepped directly, in five scenes; one
// add_bolt and one clip against the engine's body and constraint. And what dropping a world
// and taking back a stopped rope cost against building them, for links that overlap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/memory.hpp"
#include "world/engine.hpp"
#include "world/world.hpp"

namespace tervalo::world {
namespace {

using Clock = std::chrono::steady_clock;
// As in the module, where the interpreter reports every change its resource module makes to
// the limits: this program changes none.
const bool limits_reported = (memory::limit_changes_reported(), true);

constexpr double DT = 1.0 / 240.0;
constexpr int FALL_STEPS = 2400;  // 10 s of simulated time
constexpr int SCENE_STEPS = 600;
// Each scene is built afresh this many times; every batch keeps its best time.
constexpr int REPETITIONS = 6;
// The world and its twin take turns in batches this long, so a busy moment of the machine
// falls on both alike.
constexpr int STEP_BATCH = 25;
constexpr int CALL_BATCH = 100;
// A call's batch lasts a tenth of a millisecond, where a moment of a busy machine weighs more:
// its scenes are built this many times.
constexpr int CALL_REPETITIONS = 9;

// Never fails: the twin does not check gear, so a failure would leave it another scene.
constexpr double UNBREAKABLE_KN = 1e6;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The best time of each batch over the repetitions, batches in their order.
class BestBatches {
public:
    void note(std::size_t batch, double s) {
        if (batch >= best_.size()) best_.resize(batch + 1, std::numeric_limits<double>::infinity());
        best_[batch] = std::min(best_[batch], s);
    }
    double total() const {
        double sum = 0;
        for (double s : best_) sum += s;
        return sum;
    }

private:
    std::vector<double> best_;
};

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

std::vector<BodyHandle> rope(TervaloWorld& w, const Vec3& from, const Vec3& to, double length_m,
                             double link_m) {
    auto links = w.add_rope(from, to, length_m, 0.065, link_m, 50.0, 5.0);
    check(links.ok(), "the scene's rope was refused");
    return std::move(links.value());
}

// A rope of `links` links of 0.1 m hanging from its fixed first link at `top`, links end to
// end.
std::vector<BodyHandle> hanging_rope(TervaloWorld& w, const Vec3& top, int links) {
    const double drop = 0.1 * (links - 1);
    return rope(w, top, {top[0], top[1] - drop, top[2]}, 0.1 * links, 0.1);
}

// 10 m of rope in 0.1 m links from the belay up to an 80 kg climber, clipped to five bolts.
void lead_fall(TervaloWorld& w) {
    const auto links = rope(w, {0, 0, 0}, {0, 10, 0}, 10.0, 0.1);
    check(links.size() == 100, "the lead fall's rope is not 100 links");
    for (int link : {20, 40, 60, 80, 90}) {
        const Vec3 at = w.get_rope_positions()[link];
        const BodyHandle bolt = w.add_bolt({at[0] + 0.05, at[1], at[2]}, "glue-in", 25.0);
        w.clip_rope_to_gear(link, bolt);
    }
    w.add_climber(links.back(), 80.0);
}

// A 200-link rope hanging beside a crack, a cam 5 cm beside each link but the fixed first,
// each clipped.
void clipped_cams(TervaloWorld& w) {
    const auto links = hanging_rope(w, {0, 20, 0}, 200);
    check(links.size() == 200, "the cams' rope is not 200 links");
    const std::vector<Vec3> at = w.get_rope_positions();
    for (uint64_t link = 1; link < 200; ++link) {
        const BodyHandle cam =
            w.add_cam({at[link][0] + 0.05, at[link][1], at[link][2]}, {1, 0, 0}, UNBREAKABLE_KN,
                      1.0);
        w.clip_rope_to_gear(link, cam);
    }
}

// 6,000 bolts 0.3 m apart in the plane z = 0 (100 across, 60 up), in the order they are laid.
constexpr int WALL_ACROSS = 100;
constexpr int WALL_UP = 60;
Vec3 wall_bolt(int i) { return {0.3 * (i % WALL_ACROSS), 0.3 * (i / WALL_ACROSS), 0.0}; }

// The wall, and 10 m of rope hung 5 cm in front of it at the top, its end 0.5 m out: it swings
// in through the bolts.
void bolted_wall(TervaloWorld& w) {
    for (int i = 0; i < WALL_ACROSS * WALL_UP; ++i)
        w.add_bolt(wall_bolt(i), "glue-in", UNBREAKABLE_KN);
    const auto links = rope(w, {15.0, 17.0, 0.05}, {15.0, 7.1, 0.5}, 10.0, 0.1);
    check(links.size() == 100, "the wall's rope is not 100 links");
}

void long_rope(TervaloWorld& w) {
    check(hanging_rope(w, {0, 300, 0}, 3000).size() == 3000, "the rope is not 3,000 links");
}

// 5,000 belayers free to move, 2 m apart, in a world without gravity.
void apart(TervaloWorld& w) {
    for (int i = 0; i < 5000; ++i)
        w.add_belayer({2.0 * (i % 100), 0.0, 2.0 * (i / 100)}, "tube", true, 70.0);
}

// The twin stepped by the engine alone, exactly as the world's step steps it.
void engine_step(TervaloWorld& twin) {
    const auto dt = static_cast<float>(DT);
    engine_of(twin).world.stepSimulation(dt, 0, dt);
}

// Whether every body of the two worlds is where the other's is, to the bit.
bool same_scene(TervaloWorld& a, TervaloWorld& b) {
    const Engine& ea = engine_of(a);
    const Engine& eb = engine_of(b);
    if (ea.bodies.size() != eb.bodies.size()) return false;
    for (std::size_t i = 0; i < ea.bodies.size(); ++i) {
        const btTransform& ta = ea.bodies[i].rigid->getWorldTransform();
        const btTransform& tb = eb.bodies[i].rigid->getWorldTransform();
        if (!(ta.getOrigin() == tb.getOrigin()) || !(ta.getBasis() == tb.getBasis()))
            return false;
    }
    return true;
}

// Our work and the engine's for the same thing, batch by batch, each batch's best time kept.
struct Turns {
    BestBatches ours;
    BestBatches engine;

    // Batch `batch` of each; who goes first alternates, so neither always runs on a cache the
    // other has just filled.
    template <class Ours, class EngineWork>
    void take(int batch, Ours&& run_ours, EngineWork&& run_engine) {
        const auto timed = [batch](BestBatches& best, auto& run) {
            const auto t0 = Clock::now();
            run();
            best.note(static_cast<std::size_t>(batch), seconds_since(t0));
        };
        if (batch % 2 == 0) {
            timed(ours, run_ours);
            timed(engine, run_engine);
        } else {
            timed(engine, run_engine);
            timed(ours, run_ours);
        }
    }
    double ratio() const { return ours.total() / engine.total(); }
};

// `calls` calls of the world against the engine's work for each, taking turns a batch at a
// time: ours(i) and engine(i) make call i.
template <class Ours, class EngineWork>
void calls_in_turns(Turns& t, int calls, Ours&& ours, EngineWork&& engine) {
    for (int batch = 0; batch * CALL_BATCH < calls; ++batch) {
        const int first = batch * CALL_BATCH;
        const int end = std::min(calls, first + CALL_BATCH);
        t.take(
            batch,
            [&] {
                for (int i = first; i < end; ++i) ours(i);
            },
            [&] {
                for (int i = first; i < end; ++i) engine(i);
            });
    }
}

// Runs `repetition` REPETITIONS times, each on scenes built afresh; a scene that cannot be
// built or a result found wrong is the benchmark's error, not a figure.
template <class Repetition>
bool repeat(benchmark::State& state, Turns& turns, Repetition&& repetition,
            int repetitions = REPETITIONS) {
    try {
        for (auto _ : state)
            for (int r = 0; r < repetitions; ++r) repetition(turns);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    state.counters["ratio"] = turns.ratio();
    return true;
}

// The world's step against the engine's step of the twin, over `steps` steps of a scene `build`
// makes.
Turns step_against_engine(benchmark::State& state, void (*build)(TervaloWorld&), int steps,
                          double gravity) {
    Turns turns;
    int round = 0;
    repeat(state, turns, [&](Turns& t) {
        TervaloWorld w(gravity);
        TervaloWorld twin(gravity);
        // Which is built first alternates too: a scene built into a used heap lies otherwise,
        // and its step runs a few percent apart from the same step on its twin.
        if (round++ % 2 == 0) {
            build(w);
            build(twin);
        } else {
            build(twin);
            build(w);
        }
        for (int batch = 0; batch * STEP_BATCH < steps; ++batch) {
            const int n = std::min(STEP_BATCH, steps - batch * STEP_BATCH);
            t.take(
                batch,
                [&] {
                    for (int i = 0; i < n; ++i) w.step(DT);
                },
                [&] {
                    for (int i = 0; i < n; ++i) engine_step(twin);
                });
        }
        for (const GearRecord& gear : w.gear())
            check(!gear.failed, "gear failed: the twin no longer holds the same scene");
        check(same_scene(w, twin),
              "the twin moved apart from the world: the steps did not do the same");
    });
    return turns;
}

void BM_WorldStepLeadFall(benchmark::State& state) {
    const Turns turns = step_against_engine(state, lead_fall, FALL_STEPS, 9.81);
    if (!state.error_occurred()) state.counters["steps_per_s"] = FALL_STEPS / turns.ours.total();
}
void BM_WorldStepCams(benchmark::State& state) {
    step_against_engine(state, clipped_cams, SCENE_STEPS, 9.81);
}
void BM_WorldStepWall(benchmark::State& state) {
    step_against_engine(state, bolted_wall, SCENE_STEPS, 9.81);
}
void BM_WorldStepLongRope(benchmark::State& state) {
    step_against_engine(state, long_rope, SCENE_STEPS, 9.81);
}
void BM_WorldStepApart(benchmark::State& state) {
    step_against_engine(state, apart, SCENE_STEPS, 0.0);
}
BENCHMARK(BM_WorldStepLeadFall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WorldStepCams)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WorldStepWall)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WorldStepLongRope)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WorldStepApart)->Unit(benchmark::kMillisecond)->Iterations(1);

// A body the engine alone makes, kept by whoever made it.
struct EngineBody {
    std::unique_ptr<btCylinderShape> shape;
    std::unique_ptr<btRigidBody> rigid;
};

// add_bolt on a wall growing to 6,000 bolts against the engine's shape, rigid body and
// addRigidBody into a twin world, bolt for bolt: the world's bolt, fixed, at its place.
void BM_WorldAddBolt(benchmark::State& state) {
    constexpr int BOLTS = WALL_ACROSS * WALL_UP;
    Turns turns;
    repeat(state, turns, [&](Turns& t) {
        // Declared first, so they outlive the twin that holds them.
        std::vector<EngineBody> bodies;
        bodies.reserve(BOLTS);
        TervaloWorld w(9.81);
        TervaloWorld twin(9.81);
        btDynamicsWorld& engine = engine_of(twin).world;
        calls_in_turns(
            t, BOLTS,
            [&](int i) { benchmark::DoNotOptimize(w.add_bolt(wall_bolt(i), "glue-in", 25.0)); },
            [&](int i) {
                const Vec3 p = wall_bolt(i);
                EngineBody b;
                b.shape = std::make_unique<btCylinderShape>(btVector3(0.008f, 0.01f, 0.008f));
                btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, b.shape.get());
                info.m_startWorldTransform.setIdentity();
                info.m_startWorldTransform.setOrigin(btVector3(static_cast<float>(p[0]),
                                                               static_cast<float>(p[1]),
                                                               static_cast<float>(p[2])));
                b.rigid = std::make_unique<btRigidBody>(info);
                engine.addRigidBody(b.rigid.get());
                bodies.push_back(std::move(b));
            });
        check(w.gear().size() == BOLTS && engine.getNumCollisionObjects() == BOLTS,
              "the walls do not hold 6,000 bolts each");
    }, CALL_REPETITIONS);
}
BENCHMARK(BM_WorldAddBolt)->Unit(benchmark::kMillisecond)->Iterations(1);

// clip_rope_to_gear 2,000 times onto one bolt, along a 100-link rope link after link, against
// the engine's point-to-point constraint and addConstraint in a twin world, clip for clip.
void BM_WorldClip(benchmark::State& state) {
    constexpr int CLIPS = 2000;
    constexpr int LINKS = 100;
    Turns turns;
    repeat(state, turns, [&](Turns& t) {
        // Declared first, so they outlive the twin that holds them.
        std::vector<std::unique_ptr<btPoint2PointConstraint>> pins;
        pins.reserve(CLIPS);
        TervaloWorld w(9.81);
        TervaloWorld twin(9.81);
        const auto bolt_beside_rope = [](TervaloWorld& x) {
            check(rope(x, {0, 0, 0}, {0, 10, 0}, 10.0, 0.1).size() == LINKS,
                  "the clips' rope is not 100 links");
            const Vec3 at = x.get_rope_positions()[LINKS / 2];
            return x.add_bolt({at[0] + 0.05, at[1], at[2]}, "glue-in", 25.0);
        };
        const BodyHandle bolt = bolt_beside_rope(w);
        Engine& e = engine_of(twin);
        btRigidBody& twin_bolt = *e.find(bolt_beside_rope(twin))->rigid;
        std::vector<btRigidBody*> links;
        for (const BodyHandle link : twin.rope_links()) links.push_back(e.find(link)->rigid.get());
        calls_in_turns(
            t, CLIPS, [&](int i) { w.clip_rope_to_gear(i % LINKS, bolt); },
            [&](int i) {
                btRigidBody& link = *links[static_cast<std::size_t>(i % LINKS)];
                const btVector3 at = twin_bolt.getWorldTransform().getOrigin() -
                                     link.getWorldTransform().getOrigin();
                pins.push_back(std::make_unique<btPoint2PointConstraint>(link, twin_bolt, at,
                                                                         btVector3(0, 0, 0)));
                e.world.addConstraint(pins.back().get(), true);
            });
        check(engine_of(w).world.getNumConstraints() == LINKS - 1 + CLIPS &&
                  e.world.getNumConstraints() == LINKS - 1 + CLIPS,
              "the ropes do not hold 2,000 clips each");
    }, CALL_REPETITIONS);
}
BENCHMARK(BM_WorldClip)->Unit(benchmark::kMillisecond)->Iterations(1);

// 6,000 links of 0.5 m over 10 m: each overlaps about 600 others.
constexpr double OVERLAPPING_ROPE_M = 3000.0;

void BM_WorldTeardown(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    double built_s = 0;
    double dropped_s = 0;
    double stopped_build_s = 0;
    double taken_back_s = 0;
    for (auto _ : state) {
        auto w = std::make_unique<TervaloWorld>(9.81);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(
            w->add_rope({0, 10, 0}, {0, 0, 0}, OVERLAPPING_ROPE_M, 0.065, 0.5, 50.0, 5.0));
        const auto t1 = Clock::now();
        w.reset();
        built_s += seconds(t1 - t0);
        dropped_s += seconds(Clock::now() - t1);

        // The same rope, twice as dense, stopped after as long as the whole rope took.
        TervaloWorld again(9.81);
        struct Deadline {
            Clock::time_point at;
            Clock::time_point seen{};
        } deadline{Clock::now() + (t1 - t0)};
        StopCheck stop([](void* d) {
            auto& self = *static_cast<Deadline*>(d);
            self.seen = Clock::now();
            return self.seen >= self.at;
        }, &deadline);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(again.add_rope({0, 10, 0}, {0, 0, 0}, 2 * OVERLAPPING_ROPE_M,
                                                0.065, 0.5, 50.0, 5.0, stop, 0));
        const auto t3 = Clock::now();
        stopped_build_s += seconds(deadline.seen - t2);
        taken_back_s += seconds(t3 - deadline.seen);
    }
    const double drop = dropped_s / built_s;
    const double take_back = taken_back_s / stopped_build_s;
    state.counters["drop_share"] = drop;
    state.counters["take_back_share"] = take_back;
}
BENCHMARK(BM_WorldTeardown)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tervalo::world

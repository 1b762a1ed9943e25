// What the engine will make for each change to the world, counted, claimed and given room
// before the change is made. Only the world (world.cpp) sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "world/allocator.hpp"
#include "world/engine.hpp"
#include "world/world.hpp"

namespace tervalo::world {

// What the last count of a step's pairs holds for. It was made over every moving body's box
// widened by COUNT_MARGIN, so it bounds every step whose moving boxes stay within those and
// whose engine has not changed since (Engine::revision, and no rock face added); the boxes
// that stay fixed are sorted once per change, not per step.
class StepCount {
public:
    uint64_t revision = UINT64_MAX;
    int objects = -1;             // the engine's collision objects when counted
    std::vector<Box> boxes;       // by body: where each was counted
    FixedBoxes fixed;
    std::vector<Box> releasing;   // fixed gear that may fail in a step
    std::vector<uint32_t> may_fail;  // their places among the world's gear, ascending
    std::vector<btScalar> radii;  // by body: its shape's bounding sphere, for box_of()
    std::vector<Box> moving;      // room for the moving bodies' boxes of a step
    std::vector<btScalar> swept;  // and how far each was swept
    uint64_t joint_rows = 0;      // the solver's rows for every joint
    uint64_t walk_entries = 0;    // what the broadphase's walks of its trees may stack
    PairCount pairs;
    // The memory released gear makes as it goes back in, promised while that gear may fail:
    // it can fail in any step, which a steady scene must not claim again.
    memory::Claim release;
    uint64_t release_bytes = 0;
    // The pair cache's growth to the pairs counted, promised while the count stands: the
    // counted boxes are wider than the engine's, so the cache may never grow to it, and a
    // steady scene must not claim it again every step.
    // The step's arrays the engine grows where it meets more than they hold, which may be a
    // step after the one whose claim counted them: promised from that claim on.
    memory::Claim arrays;
    uint64_t arrays_bytes = 0;
    memory::Claim cache;
    uint64_t cache_bytes = 0;
    uint64_t cache_pairs = 0;     // the pairs it covers,
    uint64_t cache_capacity = 0;  // grown from this capacity
    // By moving body: its transform when its box was last made, reused while the body rests
    // there (no velocity, not moved).
    std::vector<btTransform> at;
};

// How far beyond its step's box a moving body is counted (m): COUNT_MARGIN, as the broadphase
// fattens its boxes, and COUNT_STEPS_AHEAD times its step's sweep, so that a falling body is
// not counted again every step.
inline constexpr btScalar COUNT_MARGIN = 0.05f;
inline constexpr btScalar COUNT_STEPS_AHEAD = 4.0f;

// What the engine allocates as one piece of gear is released into its moving bodies, beyond
// the growth of its array of them and the pairs it makes: its broadphase entry moved into the
// tree of moving entries (up to two nodes), counted with a margin; and once per step the
// stacks the broadphase walks its trees with as an entry goes in (2,080 bytes in all for one
// piece of gear, 51 KB for 3,000, measured through the engine's allocator).
inline constexpr uint64_t RELEASED_GEAR_BYTES = 256;
inline constexpr uint64_t RELEASE_STACK_BYTES = 4096;

// The gear that may fail in a step, flagged by position in the engine's bodies; empty when
// none can. Gear fails when the rope links pinned to it pull harder than its threshold: with
// none pinned its force reads -0.0, which passes only a threshold below zero.
std::vector<bool> releasable_gear(const Engine& e, const std::vector<GearRecord>& gear);

// The engine, made under a claim on what it allocates as it is made.
std::unique_ptr<Engine> claimed_engine();

// Where the broadphase will see a new collision object of `shape` at `position`: its box,
// widened by the engine's reach.
Box box_at(const btCollisionShape& shape, const btVector3& position);

// What one addition puts into the engine and into the world's own lists. Its claim counts the
// growth of every array that takes it from these, beside `bytes` for what is made for it.
struct Addition {
    Engine::Adding engine;
    uint64_t bytes = 0;       // the bodies, pins and faces themselves, and whatever else it makes
    uint64_t gear = 0;        // entries in the world's gear list
    uint64_t rope_links = 0;  // entries in the world's list of rope links
    uint64_t count = 1;       // a refusal names `count` `counted`
    const char* counted = "";
    // For a body, where the broadphase will see it: its pairs (`engine.pairs`) and the stack
    // the engine's walk for them takes (`walk_bytes`) are then bounds that need no walk, and
    // are counted there only where they do not fit. Far from every limit they always do.
    std::optional<Box> box;
    uint64_t walk_bytes = 0;
};

// One body of `shape` at `position` with `pins` pins to it: the body and the pins, and the
// broadphase pairs the body makes as it goes in.
Addition body_addition(Engine& e, const btCollisionShape& shape, const btVector3& position,
                       bool dynamic, uint64_t pins, const char* counted);

// An addition admitted whole or not at all. Made before anything goes in, it claims what the
// addition makes (a limit lowered since the last reading refuses it before anything is made,
// see memory::Reading::limits) and takes the room every list needs for it. Once it is
// in, confirm(): should the engine's allocator have fallen back on its spare block meanwhile,
// the process had outrun the reading, and all that went in is taken back out and the addition
// refused on a fresh reading. One not confirmed (a stopped rope, an exception) is taken back
// out as it goes.
class TervaloWorld::Admission {
public:
    Admission(TervaloWorld& world, const Addition& addition);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    void confirm();
    memory::Claim& claim() { return claim_; }

private:
    void undo();

    TervaloWorld& world_;
    uint64_t bytes_ = 0;
    uint64_t count_ = 0;
    const char* counted_ = "";
    memory::Claim claim_;
    Engine::Counts before_;
    std::size_t gear_ = 0;
    std::size_t rope_links_ = 0;
    std::optional<BodyHandle> climber_;
    uint64_t fallback_mark_ = 0;
    bool settled_ = false;
};

// Refuses, with MemoryRefused, `count` `counted` needing `bytes` that the engine could make only
// on its spare block, once what they made is gone: on a fresh reading, so that the refusal says
// what is available now.
[[noreturn]] void refuse_afresh(uint64_t bytes, uint64_t count, const char* counted);

}  // namespace tervalo::world

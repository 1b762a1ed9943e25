// What the engine will make for each change to the world, counted, claimed and given room
// before the change is made. Only the world (world.cpp) sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory.hpp"
#include "world/engine.hpp"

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
    PairCount pairs;
    // The memory released gear makes as it goes back in, promised while that gear may fail:
    // it can fail in any step, which a steady scene must not claim again.
    memory::Claim release;
    uint64_t release_bytes = 0;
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

// The world's claim for one body of `shape` at `position` and `pins` pins to it: the body and
// the pins themselves, their places in the engine's arrays and the registry, the broadphase
// pairs the body makes as it goes in, and `own_bytes` of the world's own records. Held while
// they go in.
memory::Claim claim_body(Engine& e, const btCollisionShape& shape, const btVector3& position,
                         bool dynamic, uint64_t pins, uint64_t own_bytes, const char* counted);

template <class Shape>
struct ClaimedBody {
    memory::Claim claim;
    std::unique_ptr<Shape> shape;
};

// The same, for a body whose shape is made of `size`: the shape is the engine's to allocate,
// so it is made only once the claim is granted. Its box is found on a copy on the stack.
template <class Shape, class... Size>
ClaimedBody<Shape> claim_body(Engine& e, const btVector3& position, bool dynamic, uint64_t pins,
                              uint64_t own_bytes, const char* counted, const Size&... size) {
    memory::Claim held = claim_body(e, Shape(size...), position, dynamic, pins, own_bytes, counted);
    return {std::move(held), std::make_unique<Shape>(size...)};
}

}  // namespace tervalo::world

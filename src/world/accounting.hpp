// What the engine will make for each change to the world, counted, claimed and given room
// before the change is made. Only the world (world.cpp) sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/memory.hpp"
#include "world/engine.hpp"

namespace tervalo::world {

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

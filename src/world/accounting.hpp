// What the engine will make for each change to the world, counted, claimed and given room
// before the change is made. Only the world (world.cpp) sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/memory.hpp"
#include "world/allocator.hpp"
#include "world/engine.hpp"
#include "world/world.hpp"

namespace tervalo::world {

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
};

// One body of `shape` at `position` with `pins` pins to it: the body and the pins, and the
// broadphase pairs the body makes as it goes in.
Addition body_addition(Engine& e, const btCollisionShape& shape, const btVector3& position,
                       bool dynamic, uint64_t pins, const char* counted);

// An addition admitted whole or not at all. Made before anything goes in, it claims what the
// addition makes, on a recent reading of the system where a wrong one cannot end the process,
// and takes the room every list needs for it. Once it is in, confirm(): should the engine's
// allocator have fallen back on its spare block meanwhile, that reading was no longer true,
// and all that went in is taken back out and the addition refused on a fresh reading. One not
// confirmed (a stopped rope, an exception) is taken back out as it goes.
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
    uint64_t fallbacks_ = 0;
    bool settled_ = false;
};

// Refuses, with MemoryRefused, `count` `counted` needing `bytes` that the engine could make only
// on its spare block, once what they made is gone: on a fresh reading, so that the refusal says
// what is available now.
[[noreturn]] void refuse_afresh(uint64_t bytes, uint64_t count, const char* counted);

}  // namespace tervalo::world

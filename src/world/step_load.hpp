// What a step solves, counted before it: the world keeps the counts its engine's working arrays
// were last grown for. Those arrays keep their size between steps, so a step allocates only
// where a count passes what they hold.
#pragma once

#include <cstdint>

namespace tervalo::world {

struct StepLoad {
    uint64_t bodies = 0;      // moving bodies
    uint64_t joints = 0;
    uint64_t joint_rows = 0;  // the solver's rows for them
    uint64_t manifolds = 0;
    uint64_t points = 0;      // contact points
    uint64_t objects = 0;     // every collision object, fixed ones and faces included
};

}  // namespace tervalo::world

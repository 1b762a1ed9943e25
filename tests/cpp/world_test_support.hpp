// Shared scene helpers of the world tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/stop.hpp"

#include "world/accounting.hpp"
#include "world/engine.hpp"
#include "world/world.hpp"

namespace tervalo::world::scenes {

constexpr double G = 9.81;
constexpr double DT = 1.0 / 240.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A rope of the usual stiffness and damping; fails the test if the world refuses it.
inline std::vector<BodyHandle> rope(TervaloWorld& w, Vec3 start, Vec3 end, double length_m,
                                    double link_length_m, double mass_per_meter = 0.065) {
    auto links = w.add_rope(start, end, length_m, mass_per_meter, link_length_m, 50.0, 5.0);
    EXPECT_TRUE(links.ok());
    return links.ok() ? links.value() : std::vector<BodyHandle>{};
}

// A bound of the broadphase pairs the next step can hold, counted afresh from every box.
inline uint64_t pair_bound(TervaloWorld& w) {
    const Engine& e = engine_of(w);
    const std::vector<bool> releasing = releasable_gear(e, w.gear());
    std::vector<Box> boxes = e.boxes(w.step_length_s(), &releasing);
    return std::max(count_pairs(boxes).total(),
                    static_cast<uint64_t>(e.pairs.getNumOverlappingPairs()));
}

// A stop check that says stop once `after` has passed (and at once for a zero wait).
struct Deadline {
    explicit Deadline(std::chrono::milliseconds after)
        : at(std::chrono::steady_clock::now() + after) {}
    StopCheck check() {
        return StopCheck([](void* self) {
            return std::chrono::steady_clock::now() >= static_cast<Deadline*>(self)->at;
        }, this);
    }
    std::chrono::steady_clock::time_point at;
};

}  // namespace tervalo::world::scenes

/*
 * Numbers the bodies handed to callers by their position in an append-only list, and reads a
 * gear's force in kN. Room is reserved before the world changes, so the push that follows never
 * needs new room.
 */
#include "world/owner.hpp"

#include <algorithm>
#include <new>

namespace tervalo::world {

void HandleTable::reserve(uint64_t count) {
    // Compared by subtraction so that size plus count cannot wrap.
    if (count > handles_.max_size() - handles_.size()) throw std::bad_alloc();
    reserve_more(handles_, count);
}

uint64_t HandleTable::push(BodyHandle body) {
    handles_.push_back(body);
    return handles_.size() - 1;
}

std::optional<BodyHandle> HandleTable::find(uint64_t number) const {
    if (number < handles_.size()) return handles_[number];
    return std::nullopt;
}

double gear_force_kn(const TervaloWorld& world, BodyHandle body) {
    const std::vector<GearRecord>& gear = world.gear();
    const bool is_gear =
        std::any_of(gear.begin(), gear.end(), [&](const GearRecord& g) { return g.body == body; });
    if (!is_gear) return 0.0;
    return static_cast<double>(world.estimate_gear_force_n(body) / 1000.0f);
}

}  // namespace tervalo::world

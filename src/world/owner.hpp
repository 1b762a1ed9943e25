// What the two owners of a world, the Python class and the C handle, share: the table of the
// bodies they hand to their callers, and the readings as their callers get them. One set of
// rules, so that both front ends give the same numbers for the same scene.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "world/world.hpp"

namespace tervalo::world {

// The bodies an owner has handed out; a caller's handle number is a position in it. Entries
// are never removed. Room is taken before the world changes, so a body the world adds always
// gets its entry, and a refused allocation leaves the world and the table as they were.
class HandleTable {
public:
    // Room for `count` more entries, by the world's one growth rule (reserve_more); throws
    // std::bad_alloc when it cannot be had.
    void reserve(uint64_t count);
    // Appends a body for which room was reserved; returns its number.
    uint64_t push(BodyHandle body);
    // Registers the one body that `add` puts into the world; returns its number.
    template <class Add>
    uint64_t enrol(Add&& add) {
        reserve(1);
        return push(add());
    }
    std::optional<BodyHandle> find(uint64_t number) const;
    uint64_t size() const { return handles_.size(); }

private:
    std::vector<BodyHandle> handles_;
};

// The force on the gear whose body is `body`, kN: the world's estimate for the first gear
// record of that body, failed gear included, divided by 1000 in single precision (-0.0 for
// gear no rope link is jointed to); 0.0 for a body that is no gear.
double gear_force_kn(const TervaloWorld& world, BodyHandle body);

}  // namespace tervalo::world

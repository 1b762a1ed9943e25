// The pendulum swing: a climber falling beside the last piece swings back towards the wall.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/memory.hpp"
#include "core/result.hpp"
#include "world/world.hpp"

namespace tervalo::world {

struct PendulumResult {
    std::vector<Vec3> swing_arc_positions;  // the climber after each step, m
    double wall_impact_velocity_mps = 0.0;  // fastest pass within 0.3 m (in x) of the piece
    double wall_impact_force_kn = 0.0;      // 80 kg stopped from that speed within 0.05 s
    bool terrain_contact = false;           // whether such a pass happened
};

inline constexpr int PENDULUM_STEPS = 1200;  // 5 s of 1/240 s

// The sideways push of the rope's free end, m/s: the speed of a free fall from
// |lateral_offset_m| under standard gravity, signed like the offset (+0 for -0).
float pendulum_push_speed(double lateral_offset_m);

// Hangs a new rope from last_piece_pos to climber_pos, pushes its free end sideways with the
// speed of a free fall from |lateral_offset_m|, runs 5 s and follows the world's climber.
// Refused, with the world untouched, when the rope cannot be made; otherwise the world keeps
// the new rope and the steps of the run.
Expected<PendulumResult> simulate_pendulum_fall(TervaloWorld& world, const Vec3& climber_pos,
                                                const Vec3& last_piece_pos,
                                                double lateral_offset_m);
// The same, polling `stop` while the rope is made and before each step. When it stops, the
// result is empty: a rope stopped while being made is not added; once made, the world keeps
// it and the steps made. The result's memory, with `owner_bytes` of what the owner makes of
// it, is claimed and its room taken before the world changes: MemoryRefused (or a
// std::bad_alloc) with the world untouched when it cannot be had. The owner's share moves to
// `owner_claim` when given, so that it stays promised while the owner makes its part.
Expected<PendulumResult> simulate_pendulum_fall(TervaloWorld& world, const Vec3& climber_pos,
                                                const Vec3& last_piece_pos,
                                                double lateral_offset_m, StopCheck& stop,
                                                uint64_t owner_bytes = 0,
                                                memory::Claim* owner_claim = nullptr);

// "PendulumResult(impact_v=3.13m/s, impact_f=5.01kN, wall=true)"
std::string pendulum_result_repr(const PendulumResult& result);

}  // namespace tervalo::world

#include "world/pendulum.hpp"

#include <cmath>

#include "core/common.hpp"
#include "core/memory.hpp"
#include "core/text.hpp"

namespace tervalo::world {
namespace {

// The swing rope: light, short links.
constexpr double ROPE_MASS_PER_M = 0.065;  // kg/m
constexpr double ROPE_LINK_M = 0.08;
constexpr double ROPE_STIFFNESS = 50.0;
constexpr double ROPE_DAMPING = 5.0;

constexpr double STEP_S = 1.0 / 240.0;
constexpr float WALL_REACH_M = 0.3f;  // in x, from the last piece
// Impact: the test mass stopped within this time.
constexpr float IMPACT_MASS_KG = static_cast<float>(EN892_TEST_MASS_KG);
constexpr float IMPACT_STOP_S = 0.05f;

std::array<float, 3> narrowed(const Vec3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

}  // namespace

// The speed of a free fall from the offset, under standard gravity whatever the world's.
float pendulum_push_speed(double lateral_offset_m) {
    const float speed = static_cast<float>(std::sqrt(std::fabs(lateral_offset_m) * TWO_G));
    return lateral_offset_m < 0.0 ? -speed : speed;
}

Expected<PendulumResult> simulate_pendulum_fall(TervaloWorld& world, const Vec3& climber_pos,
                                                const Vec3& last_piece_pos,
                                                double lateral_offset_m) {
    StopCheck never;
    return simulate_pendulum_fall(world, climber_pos, last_piece_pos, lateral_offset_m, never);
}

Expected<PendulumResult> simulate_pendulum_fall(TervaloWorld& world, const Vec3& climber_pos,
                                                const Vec3& last_piece_pos,
                                                double lateral_offset_m, StopCheck& stop,
                                                uint64_t owner_bytes,
                                                memory::Claim* owner_claim) {
    // The result is claimed and given its room first: a run refused for it leaves the world as
    // it was, where one refused later would keep its rope. The arc follows the climber the world
    // has now; the run's rope is none of its bodies.
    const bool follows = world.climber_body().has_value();
    const uint64_t arc_bytes =
        follows ? memory::times(PENDULUM_STEPS, sizeof(Vec3)) + HEAP_BLOCK_BYTES : 0;
    memory::Claim held = claim(memory::plus(arc_bytes, owner_bytes), PENDULUM_STEPS, "steps");
    if (owner_claim) *owner_claim = held.split(owner_bytes);
    PendulumResult result;
    if (follows) result.swing_arc_positions.reserve(PENDULUM_STEPS);

    const Vec3& c = climber_pos;
    const Vec3& p = last_piece_pos;
    const double dx = c[0] - p[0];
    const double dy = c[1] - p[1];
    const double dz = c[2] - p[2];
    const double length = std::sqrt((dy * dy + dx * dx) + dz * dz);

    // No owner registers the swing rope's links.
    auto links = world.add_rope(p, c, length, ROPE_MASS_PER_M, ROPE_LINK_M, ROPE_STIFFNESS,
                                ROPE_DAMPING, stop, 0);
    if (!links.ok()) return ModelError{links.error()};
    if (stop.stopped()) return PendulumResult{};

    world.set_body_linear_velocity(links.value().back(), pendulum_push_speed(lateral_offset_m),
                                   0.0f, 0.0f);

    const float piece_x = static_cast<float>(p[0]);
    float fastest = 0.0f;
    for (int i = 0; i < PENDULUM_STEPS; ++i) {
        if (stop.stop_requested()) return PendulumResult{};
        world.step(STEP_S);
        if (!world.climber_body()) continue;
        const auto [px, py, pz] = narrowed(world.climber_position());
        result.swing_arc_positions.push_back({px, py, pz});
        if (std::fabs(px - piece_x) < WALL_REACH_M) {  // a NaN distance is no contact
            const auto [vx, vy, vz] = narrowed(world.climber_velocity());
            const float speed = std::sqrt((vx * vx + vy * vy) + vz * vz);
            if (speed > fastest) {
                fastest = speed;
                result.terrain_contact = true;
            }
        }
    }
    result.wall_impact_velocity_mps = fastest;
    result.wall_impact_force_kn = ((IMPACT_MASS_KG * fastest) / IMPACT_STOP_S) / 1000.0f;
    return result;
}

std::string pendulum_result_repr(const PendulumResult& result) {
    return text::format("PendulumResult(impact_v={:.2}m/s, impact_f={:.2}kN, wall={})",
                        {result.wall_impact_velocity_mps, result.wall_impact_force_kn,
                         result.terrain_contact});
}

}  // namespace tervalo::world

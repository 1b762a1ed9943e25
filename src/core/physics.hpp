// Rope-fall models of a rope arresting a fall and the loads around it.
// Units: kg, m, kN (rope stiffness k is the length-normalised stiffness in kN), %, degC, m/s.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tervalo::physics {

// Fall factor clamp(fall / rope_out, 0, 2); nullopt when rope_out <= 0 (NaN passes).
std::optional<double> compute_fall_factor(double fall_distance, double rope_out);

// Linear-rope peak force by the energy balance, in kN.
double compute_impact_force_uiaa(double mass_kg, double fall_factor, double rope_stiffness_kn,
                                 double belay_friction);

// Elongated rope length in m, interpolated between static and dynamic elongation.
double compute_elongation(double rope_static_elongation_pct, double rope_dynamic_elongation_pct,
                          double applied_force_kn, double rope_length_m);

// Rope diameter in mm under an axial load.
double compute_diameter_under_load(double nominal_diameter_mm, double sheath_percentage,
                                   double applied_force_kn);

double apply_wet_modifier(double impact_force_kn, bool is_wet);
double apply_temperature_modifier(double stiffness_kn, double temp_celsius);

// Length-normalised stiffness in kN implied by a rope's standard-test impact force.
double compute_stiffness_from_spec(double impact_force_kn, double mass_kg);

// Static elongation in m under a hanging load.
double compute_static_elongation_under_weight(double static_elongation_pct, double load_kg,
                                              double rope_length_m);

double compute_top_rope_impact(double rope_stiffness_kn, double climber_mass_kg, double slack_m,
                               double rope_length_m, double belay_friction);

// Anchor load in kN while rappelling.
double compute_rappel_load(double climber_mass_kg, double device_friction,
                           double rappel_speed_mps, bool sudden_stop);

// RK4 force-time curve of a lead fall on a damped linear rope: free fall to the catch, then
// a spring k = stiffness * 1000 / L (N/m) with damping ratio damping_coeff. One sample in kN
// per time step from the moment the rope comes tight, until the rope is slack with the
// climber rising or the sample limit is reached. Pure: the sweeps run it on worker threads.
std::vector<double> compute_force_curve(double mass_kg, double fall_distance_m, double rope_out_m,
                                        double rope_stiffness_kn, double damping_coeff,
                                        double timestep_ms);

// The set-up that every RK4 curve shares (the nonlinear rope's too).
// Samples in the first block of a curve in the making (32 KB).
inline constexpr std::size_t CURVE_BLOCK_SAMPLES = 4096;
// Integration step in s from a step in ms, floored at 1 us (NaN gives 1 us).
double curve_step_s(double timestep_ms);
// Samples of a curve: 3 s worth of steps, but at least 3000 and at most 3,000,000.
uint64_t curve_sample_limit(double dt_s);
// Room of the block a curve begins after `count` of at most `limit` samples: as large as all
// before it, at least CURVE_BLOCK_SAMPLES.
constexpr uint64_t curve_block_room(uint64_t count, uint64_t limit) {
    return std::min<uint64_t>(std::max<uint64_t>(CURVE_BLOCK_SAMPLES, count), limit - count);
}
// Samples the blocks of a curve of `samples` of at most `limit` samples have room for.
uint64_t curve_blocks_room(uint64_t samples, uint64_t limit);

// The RK4 loop of a rope curve: state x (stretch, m, never negative between steps) and
// v (m/s, down positive, starting at v0). Each step appends sample_kn(x, v), stops once the
// rope is slack with the climber rising, advances one classic RK4 step of dx/dt = v,
// dv/dt = accel(x, v), and stops at `limit` samples.
//
// The samples go into blocks, then once into a vector of their exact count: a vector grown in
// the loop copies them at each doubling, faults in fresh pages for every size it passes
// through, and keeps x and v in memory across its calls to the allocator. Each block is as
// large as all before it: a long curve asks the allocator, which the sweeps' threads share,
// only a few times. At its end a curve holds its blocks and the vector at once
// (curve_blocks_room() beside its count).
template <class SampleKn, class Accel>
std::vector<double> integrate_rope_curve(double dt, uint64_t limit, double v0,
                                         SampleKn sample_kn, Accel accel) {
    double x = 0.0;
    double v = v0;
    struct Block {
        std::unique_ptr<double[]> samples;
        uint64_t count;
    };
    std::vector<Block> blocks;
    uint64_t count = 0;
    const double h = dt / 2.0;
    bool done = false;
    while (!done) {
        const uint64_t room = curve_block_room(count, limit);
        blocks.push_back({std::make_unique_for_overwrite<double[]>(room), 0});
        double* const out = blocks.back().samples.get();
        uint64_t n = 0;
        while (true) {
            out[n++] = sample_kn(x, v);
            if (v < 0.0 && x <= 0.0) {
                done = true;
                break;
            }

            const double a1 = accel(x, v);
            const double x2 = x + h * v;
            const double v2 = v + h * a1;
            const double a2 = accel(x2, v2);
            const double x3 = x + h * v2;
            const double v3 = v + h * a2;
            const double a3 = accel(x3, v3);
            const double x4 = x + dt * v3;
            const double v4 = v + dt * a3;
            const double a4 = accel(x4, v4);
            x = x + (dt / 6.0) * (v + 2.0 * v2 + 2.0 * v3 + v4);
            v = v + (dt / 6.0) * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
            x = x > 0.0 ? x : 0.0;  // a NaN stretch gives 0

            if (n == room) break;
        }
        blocks.back().count = n;
        count += n;
        if (count == limit) done = true;
    }
    std::vector<double> samples;
    samples.reserve(count);
    for (const Block& block : blocks) {
        samples.insert(samples.end(), block.samples.get(), block.samples.get() + block.count);
    }
    return samples;
}

// How a caught fall's energy divides, in J.
struct EnergyBudget {
    double potential_energy_j;  // weight x (fall + elongation)
    double kinetic_energy_j;    // weight x fall, at the moment the rope comes tight
    double rope_absorption_j;
    double belay_device_j;
    double residual_j;  // never below 0
};

// belay_friction: the fraction of the energy the belay device takes up (clamped to 0..0.9).
EnergyBudget compute_energy_budget(double mass_kg, double fall_distance_m, double peak_force_kn,
                                   double rope_elongation_m, double belay_friction);

// The four haul rigs; the value is the code the C interface passes.
enum class HaulSystem : uint8_t { ThreeToOne = 0, FiveToOne = 1, SixToOne = 2, Piggyback = 3 };

struct HaulRig {
    std::string_view name;
    double ideal_ma;
    int32_t redirects;  // pulleys or carabiners that each lose friction_loss of the force
};

inline constexpr std::array<HaulRig, 4> HAUL_RIGS{{
    {"ThreeToOne", 3.0, 2},
    {"FiveToOne", 5.0, 3},
    {"SixToOne", 6.0, 3},
    {"Piggyback", 9.0, 4},
}};

constexpr const HaulRig& haul_rig(HaulSystem system) {
    return HAUL_RIGS[static_cast<std::size_t>(system)];
}

// Haul-system forces, in N (not kN).
struct HaulResult {
    double theoretical_ma;
    double actual_ma;  // after friction, never below 1
    double hauler_effort_n;
    double anchor_load_n;  // the load plus the hauler's pull
};

HaulResult compute_haul_system_force(double load_kg, HaulSystem system, double friction_loss);

}  // namespace tervalo::physics

// Sweeps over the fall models: many independent evaluations in one call.
//
// The models here say what each item computes and where its result goes; an Executor says on
// which threads the items run. The Python functions pass the process-wide pool (pool::for_ranges
// has exactly this shape), tests may pass run_serial. So the models stay plain C++ and the core
// does not depend on the pool, nor the pool on the core.
//
// Units: kg, m, kN (length-normalised rope stiffness), ms for curve time steps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace tervalo::batch {

// Work on the items [begin, end) of a sweep; `state` is shared by every range.
using RangeBody = void (*)(const void* state, uint64_t begin, uint64_t end);
// Calls body on disjoint ranges that cover [0, n), maybe on several threads at once, and
// returns when every range is done.
using Executor = void (*)(uint64_t n, RangeBody body, const void* state);

// One range [0, n) on the calling thread.
void run_serial(uint64_t n, RangeBody body, const void* state);

// The six inputs of physics::compute_force_curve, in its order.
struct CurveParams {
    double mass_kg;
    double fall_distance_m;
    double rope_out_m;
    double stiffness_kn;
    double damping_ratio;
    double timestep_ms;
};

// The items of the range sweeps once their checks passed: the value(s) of item i. The models
// below fill a vector with them; a caller with its own way of running items (the Python
// functions, which turn finished items into objects while the rest run) uses them directly.
struct RopeOutItems {
    double mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m;
    uint64_t steps;
    double stiffness_kn, belay_friction;

    static constexpr uint64_t VALUES_PER_ITEM = 1;
    void operator()(uint64_t i, double* out) const;  // the peak force (kN)
};

struct ClimberHeightItems {
    double mass_kg, rope_out_m, last_pro_height_m, height_min_m, height_max_m;
    uint64_t steps;
    double stiffness_kn, belay_friction;

    static constexpr uint64_t VALUES_PER_ITEM = 3;
    void operator()(uint64_t i, double* row) const;  // height_m, fall_distance_m, peak_force_kn
};

// A fall-factor sweep has no check: item i is the peak force for ff_values[i].
struct FallFactorItems {
    double mass_kg;
    const double* ff_values;
    double stiffness_kn, belay_friction;

    static constexpr uint64_t VALUES_PER_ITEM = 1;
    void operator()(uint64_t i, double* out) const;
};

// The checks of the two range sweeps, in their order, before any work.
Expected<RopeOutItems> rope_out_items(double mass_kg, double fall_distance_m,
                                      double rope_out_min_m, double rope_out_max_m,
                                      uint64_t steps, double stiffness_kn, double belay_friction);
Expected<ClimberHeightItems> climber_height_items(double mass_kg, double belay_height_m,
                                                  double last_pro_height_m, double height_min_m,
                                                  double height_max_m, uint64_t steps,
                                                  double stiffness_kn, double belay_friction);

// The curve of one parameter set.
std::vector<double> force_curve(const CurveParams& p);
// The most samples that curve can have (it may stop earlier).
uint64_t force_curve_sample_limit(const CurveParams& p);

// Peak impact force (kN) for each fall factor, in input order.
std::vector<double> fall_factor_forces(double mass_kg, std::span<const double> ff_values,
                                       double stiffness_kn, double belay_friction, Executor run);

// Peak impact force (kN) for `steps` rope-out lengths from rope_out_min_m to rope_out_max_m,
// for a fixed fall distance.
Expected<std::vector<double>> batch_sweep_rope_out(double mass_kg, double fall_distance_m,
                                                   double rope_out_min_m, double rope_out_max_m,
                                                   uint64_t steps, double stiffness_kn,
                                                   double belay_friction, Executor run);

// A lead fall for `steps` climber heights from height_min_m to height_max_m: rows of
// (height_m, fall_distance_m, peak_force_kn), concatenated in item order.
Expected<std::vector<double>> sweep_climber_height(double mass_kg, double belay_height_m,
                                                   double last_pro_height_m, double height_min_m,
                                                   double height_max_m, uint64_t steps,
                                                   double stiffness_kn, double belay_friction,
                                                   Executor run);

// One RK4 force-time curve (kN samples) per parameter set, in input order.
std::vector<std::vector<double>> force_curves(std::span<const CurveParams> params, Executor run);

}  // namespace tervalo::batch

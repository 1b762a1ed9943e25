// Sweeps over the fall models: many independent evaluations in one call.
//
// The models here say what each item of a sweep computes and where its values go, check a
// sweep's arguments before any work, and group the items into the blocks handed to a thread
// (ItemBlocks); which threads run the blocks is not theirs to say. The Python functions run
// them on the process-wide pool (pool::Run), collecting in order what is finished while the
// rest run, so the models stay plain C++ and the core does not depend on the pool, nor the
// pool on the core.
//
// Units: kg, m, kN (length-normalised rope stiffness), ms for curve time steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace tervalo::batch {

// The six inputs of physics::compute_force_curve, in its order.
struct CurveParams {
    double mass_kg;
    double fall_distance_m;
    double rope_out_m;
    double stiffness_kn;
    double damping_ratio;
    double timestep_ms;
};

// The items of the sweeps: the value(s) of item i, written to its own slots, so that items
// need no coordination whichever thread runs them.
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

// A sweep of `count` items split into blocks of about BLOCK_VALUES values, the unit handed to a
// thread: small enough that collecting starts early, large enough that handing out blocks costs
// nothing noticeable. Item i writes its values to out + VALUES_PER_ITEM * i.
template <class Items>
struct ItemBlocks {
    static constexpr uint64_t BLOCK_VALUES = 4096;
    static constexpr uint64_t BLOCK_ITEMS =
        std::max<uint64_t>(1, BLOCK_VALUES / Items::VALUES_PER_ITEM);

    const Items& items;
    uint64_t count;
    double* out;

    uint64_t blocks() const { return (count + BLOCK_ITEMS - 1) / BLOCK_ITEMS; }
    uint64_t first_item(uint64_t b) const { return b * BLOCK_ITEMS; }
    uint64_t end_item(uint64_t b) const { return std::min(count, (b + 1) * BLOCK_ITEMS); }

    void run(uint64_t b) const {
        for (uint64_t i = first_item(b); i < end_item(b); ++i) {
            items(i, out + Items::VALUES_PER_ITEM * i);
        }
    }
    // Block b of the ItemBlocks at `state`, in the shape of a pool body.
    static void run_block(const void* state, uint64_t b, uint64_t) {
        static_cast<const ItemBlocks*>(state)->run(b);
    }
};

// A curve sweep: item i writes the curve of params[i] to curves[i].
struct CurveItems {
    const CurveParams* params;
    std::vector<double>* curves;

    // Item i of the CurveItems at `state`, in the shape of a pool body.
    static void run_item(const void* state, uint64_t i, uint64_t);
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
// The most samples that curve can have: where the exact motion of its spring and damper brings
// the climber back to a slack rope, a little past that; otherwise (overdamped, never slack,
// steps too coarse for the exact motion to say) its sample limit.
uint64_t force_curve_length_bound(const CurveParams& p);
// Samples the blocks that curve is made in have room for when it has `samples` samples: at its
// end they are held beside its exact-size copy.
uint64_t force_curve_blocks_room(const CurveParams& p, uint64_t samples);

}  // namespace tervalo::batch

#include "core/batch.hpp"

#include <new>

#include "core/common.hpp"
#include "core/physics.hpp"

namespace tervalo::batch {

void run_serial(uint64_t n, RangeBody body, const void* state) {
    if (n > 0) body(state, 0, n);
}

namespace {

// Runs item(i) for every i in [0, n) through the executor. Each item writes only its own slot,
// so the ranges need no coordination.
template <class Item>
void for_each_item(Executor run, uint64_t n, const Item& item) {
    run(
        n,
        [](const void* state, uint64_t begin, uint64_t end) {
            const Item& f = *static_cast<const Item*>(state);
            for (uint64_t i = begin; i < end; ++i) f(i);
        },
        &item);
}

// The result of a sweep, allocated in full before any item runs. A count whose size cannot be
// represented is an allocation failure like any other (the caller's MemoryError), not UB or a
// length_error.
std::vector<double> result_slots(uint64_t items, uint64_t per_item) {
    const std::vector<double> none;
    if (items > none.max_size() / per_item) throw std::bad_alloc();
    return std::vector<double>(static_cast<std::size_t>(items * per_item));
}

}  // namespace

std::vector<double> fall_factor_forces(double mass_kg, std::span<const double> ff_values,
                                       double stiffness_kn, double belay_friction, Executor run) {
    std::vector<double> out(ff_values.size());
    double* slots = out.data();
    for_each_item(run, ff_values.size(), [&](uint64_t i) {
        slots[i] = physics::compute_impact_force_uiaa(mass_kg, ff_values[i], stiffness_kn,
                                                      belay_friction);
    });
    return out;
}

Expected<std::vector<double>> batch_sweep_rope_out(double mass_kg, double fall_distance_m,
                                                   double rope_out_min_m, double rope_out_max_m,
                                                   uint64_t steps, double stiffness_kn,
                                                   double belay_friction, Executor run) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    // "<= 0" lets NaN bounds through: they give NaN forces rather than an error.
    if (rope_out_min_m <= 0.0 || rope_out_max_m <= 0.0) {
        return ModelError{"rope_out values must be > 0"};
    }
    std::vector<double> out = result_slots(steps, 1);
    double* slots = out.data();
    for_each_item(run, steps, [&](uint64_t i) {
        const double rope_out = sweep_point(i, steps, rope_out_min_m, rope_out_max_m);
        // Unclamped here: the force model caps the factor at 2.
        const double ff = fall_distance_m / rope_out;
        slots[i] = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
    });
    return out;
}

Expected<std::vector<double>> sweep_climber_height(double mass_kg, double belay_height_m,
                                                   double last_pro_height_m, double height_min_m,
                                                   double height_max_m, uint64_t steps,
                                                   double stiffness_kn, double belay_friction,
                                                   Executor run) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    const double rope_out = max_nan_other(last_pro_height_m - belay_height_m, 0.5);
    // Every row has the same size, so each item writes its row straight into place: the
    // concatenation in item order comes for free.
    std::vector<double> out = result_slots(steps, 3);
    double* rows = out.data();
    for_each_item(run, steps, [&](uint64_t i) {
        const double height = sweep_point(i, steps, height_min_m, height_max_m);
        const double above_pro = height - last_pro_height_m;
        const double fall = max_nan_other(above_pro + above_pro, 0.01);
        const double ff = min_nan_other(fall / rope_out, 2.0);
        double* row = rows + 3 * i;
        row[0] = height;
        row[1] = fall;
        row[2] = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
    });
    return out;
}

std::vector<std::vector<double>> force_curves(std::span<const CurveParams> params, Executor run) {
    std::vector<std::vector<double>> out(params.size());
    std::vector<double>* slots = out.data();
    for_each_item(run, params.size(), [&](uint64_t i) {
        const CurveParams& p = params[i];
        slots[i] = physics::compute_force_curve(p.mass_kg, p.fall_distance_m, p.rope_out_m,
                                                p.stiffness_kn, p.damping_ratio, p.timestep_ms);
    });
    return out;
}

}  // namespace tervalo::batch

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
    const FallFactorItems items{mass_kg, ff_values.data(), stiffness_kn, belay_friction};
    std::vector<double> out(ff_values.size());
    double* slots = out.data();
    for_each_item(run, ff_values.size(), [&](uint64_t i) { items(i, slots + i); });
    return out;
}

void FallFactorItems::operator()(uint64_t i, double* out) const {
    *out = physics::compute_impact_force_uiaa(mass_kg, ff_values[i], stiffness_kn, belay_friction);
}

void RopeOutItems::operator()(uint64_t i, double* out) const {
    const double rope_out = sweep_point(i, steps, rope_out_min_m, rope_out_max_m);
    // Unclamped here: the force model caps the factor at 2.
    const double ff = fall_distance_m / rope_out;
    *out = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
}

void ClimberHeightItems::operator()(uint64_t i, double* row) const {
    const double height = sweep_point(i, steps, height_min_m, height_max_m);
    const double above_pro = height - last_pro_height_m;
    const double fall = max_nan_other(above_pro + above_pro, 0.01);
    const double ff = min_nan_other(fall / rope_out_m, 2.0);
    row[0] = height;
    row[1] = fall;
    row[2] = physics::compute_impact_force_uiaa(mass_kg, ff, stiffness_kn, belay_friction);
}

Expected<RopeOutItems> rope_out_items(double mass_kg, double fall_distance_m,
                                      double rope_out_min_m, double rope_out_max_m,
                                      uint64_t steps, double stiffness_kn, double belay_friction) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    // "<= 0" lets NaN bounds through: they give NaN forces rather than an error.
    if (rope_out_min_m <= 0.0 || rope_out_max_m <= 0.0) {
        return ModelError{"rope_out values must be > 0"};
    }
    return RopeOutItems{mass_kg,      fall_distance_m, rope_out_min_m, rope_out_max_m,
                        steps,        stiffness_kn,    belay_friction};
}

Expected<ClimberHeightItems> climber_height_items(double mass_kg, double belay_height_m,
                                                  double last_pro_height_m, double height_min_m,
                                                  double height_max_m, uint64_t steps,
                                                  double stiffness_kn, double belay_friction) {
    if (steps == 0) return ModelError{"steps must be > 0"};
    const double rope_out = max_nan_other(last_pro_height_m - belay_height_m, 0.5);
    return ClimberHeightItems{mass_kg,      rope_out, last_pro_height_m, height_min_m,
                              height_max_m, steps,    stiffness_kn,      belay_friction};
}

std::vector<double> force_curve(const CurveParams& p) {
    return physics::compute_force_curve(p.mass_kg, p.fall_distance_m, p.rope_out_m,
                                        p.stiffness_kn, p.damping_ratio, p.timestep_ms);
}

uint64_t force_curve_sample_limit(const CurveParams& p) {
    return physics::curve_sample_limit(physics::curve_step_s(p.timestep_ms));
}

namespace {

// Every item writes its values straight into its own slots: the concatenation in item order
// comes for free.
template <class Items>
std::vector<double> fill(const Items& items, Executor run) {
    std::vector<double> out = result_slots(items.steps, Items::VALUES_PER_ITEM);
    double* slots = out.data();
    for_each_item(run, items.steps,
                  [&](uint64_t i) { items(i, slots + Items::VALUES_PER_ITEM * i); });
    return out;
}

}  // namespace

Expected<std::vector<double>> batch_sweep_rope_out(double mass_kg, double fall_distance_m,
                                                   double rope_out_min_m, double rope_out_max_m,
                                                   uint64_t steps, double stiffness_kn,
                                                   double belay_friction, Executor run) {
    auto items = rope_out_items(mass_kg, fall_distance_m, rope_out_min_m, rope_out_max_m, steps,
                                stiffness_kn, belay_friction);
    if (!items.ok()) return ModelError{items.error()};
    return fill(items.value(), run);
}

Expected<std::vector<double>> sweep_climber_height(double mass_kg, double belay_height_m,
                                                   double last_pro_height_m, double height_min_m,
                                                   double height_max_m, uint64_t steps,
                                                   double stiffness_kn, double belay_friction,
                                                   Executor run) {
    auto items = climber_height_items(mass_kg, belay_height_m, last_pro_height_m, height_min_m,
                                      height_max_m, steps, stiffness_kn, belay_friction);
    if (!items.ok()) return ModelError{items.error()};
    return fill(items.value(), run);
}

std::vector<std::vector<double>> force_curves(std::span<const CurveParams> params, Executor run) {
    std::vector<std::vector<double>> out(params.size());
    std::vector<double>* slots = out.data();
    for_each_item(run, params.size(), [&](uint64_t i) { slots[i] = force_curve(params[i]); });
    return out;
}

}  // namespace tervalo::batch

// Shared numeric rules of every model: constants, bounds with their NaN behaviour, sweep points.
// One place for each rule so that every model, sweep and C calculator rounds the same way.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tervalo {

inline constexpr double GRAVITY_MPS2 = 9.81;
inline constexpr double TWO_G = 2.0 * GRAVITY_MPS2;  // for free-fall speed sqrt(2 g h)
inline constexpr double EN892_TEST_FALL_FACTOR = 1.772;
inline constexpr double EN892_TEST_MASS_KG = 80.0;
inline constexpr double PI = 3.141592653589793;
inline constexpr double DEG_TO_RAD = 0.017453292519943295;  // pi / 180

// lo if x < lo, hi if x > hi, else x: a NaN x stays NaN.
constexpr double clamp(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// x if x > lo, else lo: a NaN x gives the bound.
constexpr double floor_at(double x, double lo) { return x > lo ? x : lo; }

// The larger/smaller of two values, where a NaN on one side gives the other side.
inline double max_nan_other(double a, double b) { return std::fmax(a, b); }
inline double min_nan_other(double a, double b) { return std::fmin(a, b); }

// Integer power by repeated squaring (exactly the products a loop of squarings makes).
constexpr double powi(double base, int32_t exp) {
    bool invert = exp < 0;
    uint32_t e = invert ? 0u - static_cast<uint32_t>(exp) : static_cast<uint32_t>(exp);
    double acc = 1.0;
    while (true) {
        if (e & 1u) acc *= base;
        e >>= 1u;
        if (e == 0) break;
        base *= base;
    }
    return invert ? 1.0 / acc : acc;
}

// A double converted to an unsigned 64-bit count with saturation: negative or NaN gives 0,
// beyond the range gives the largest count.
constexpr uint64_t saturating_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(x);
}

// Point i of a sweep of `steps` points from lo to hi (steps >= 1; hi < lo sweeps down).
constexpr double sweep_point(uint64_t i, uint64_t steps, double lo, double hi) {
    double t = steps >= 2 ? static_cast<double>(i) / static_cast<double>(steps - 1) : 0.5;
    return (hi - lo) * t + lo;
}

// A weight in kN.
constexpr double weight_kn(double mass_kg) { return mass_kg * GRAVITY_MPS2 / 1000.0; }

}  // namespace tervalo

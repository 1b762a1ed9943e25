/*
 * Models rope friction over a route's bends with the capstan law: each bend multiplies the tension
 * by exp(-mu theta), with angles clamped to [0, 180] degrees. compute_route_friction walks the
 * bends in order, feeding each segment's tension into the next and recording the resultant load on
 * each piece. route_transmission_fraction gives the same overall ratio from the summed angles
 * alone.
 */
#include "core/capstan.hpp"

#include <cmath>

#include "core/common.hpp"

namespace tervalo::capstan {
namespace {

// A rope turns by at most a half turn at a piece.
double bend_rad(double angle_deg) { return clamp(angle_deg, 0.0, 180.0) * DEG_TO_RAD; }

}  // namespace

// A negative mu or angle is read as 0, giving a ratio of 1. For example, mu 0.3 over a half turn
// (pi) gives exp(0.94) = 2.57.
double capstan_tension_ratio(double mu, double theta_rad) {
    return std::exp(floor_at(mu, 0.0) * floor_at(theta_rad, 0.0));
}

Expected<RouteFriction> compute_route_friction(double climber_tension_kn,
                                               std::span<const double> bend_angles_deg,
                                               double mu) {
    StopCheck never;
    return compute_route_friction(climber_tension_kn, bend_angles_deg, mu, never);
}

Expected<RouteFriction> compute_route_friction(double climber_tension_kn,
                                               std::span<const double> bend_angles_deg,
                                               double mu, StopCheck& stop) {
    // NaN inputs pass these checks, since both comparisons are false.
    if (climber_tension_kn < 0.0 || mu < 0.0) {
        return ModelError{"climber_tension_kn and mu must be >= 0"};
    }
    const double tension = climber_tension_kn;
    RouteFriction out{};
    out.segment_tensions_kn.reserve(bend_angles_deg.size() + 1);
    out.piece_loads_kn.reserve(bend_angles_deg.size());
    out.segment_tensions_kn.push_back(tension);
    for (const double angle : bend_angles_deg) {
        if (stop.stop_requested_after(1)) return RouteFriction{};
        const double theta = bend_rad(angle);
        const double t_in = out.segment_tensions_kn.back();
        // Example: mu 0.3 over a 90-degree bend turns 1 kN into exp(-0.47) = 0.62 kN.
        const double t_out = std::exp(theta * -mu) * t_in;
        // Resultant of the two rope tensions meeting at the piece; the floor turns a NaN
        // sum (a NaN angle) into a load of 0.
        const double load = std::sqrt(floor_at(
            t_in * t_in + t_out * t_out + 2.0 * t_in * t_out * std::cos(PI - theta), 0.0));
        // At 90 degrees cos(pi - theta) is 0, so that piece carries sqrt(1 + 0.39) = 1.18 kN. A
        // straight rope (0 degrees) loads its piece with t_in - t_out = 0.
        out.piece_loads_kn.push_back(load);
        out.segment_tensions_kn.push_back(t_out);
    }
    out.belay_tension_kn = out.segment_tensions_kn.back();
    // Climber tension over belay tension. A belay tension of about 0, as from a zero climber
    // tension, gives 1 instead of a division by zero.
    out.drag_factor = out.belay_tension_kn > 1e-12 ? tension / out.belay_tension_kn : 1.0;
    return out;
}

double route_transmission_fraction(std::span<const double> bend_angles_deg, double mu) {
    StopCheck never;
    return route_transmission_fraction(bend_angles_deg, mu, never);
}

double route_transmission_fraction(std::span<const double> bend_angles_deg, double mu,
                                   StopCheck& stop) {
    double total_rad = 0.0;
    for (const double angle : bend_angles_deg) {
        if (stop.stop_requested_after(1)) return 0.0;
        total_rad += bend_rad(angle);
    }
    // Example: two 90-degree bends with mu 0.3 total pi radians and transmit exp(-0.94) = 0.39 of
    // the tension.
    return std::exp(-floor_at(mu, 0.0) * total_rad);
}

}  // namespace tervalo::capstan

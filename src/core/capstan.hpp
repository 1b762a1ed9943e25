// Route friction by the capstan (belt-friction) law: across a bend of theta rad with
// friction coefficient mu the rope tension falls by the factor e^(-mu theta).
// Units: kN, degrees at the interface (radians only in capstan_tension_ratio).
#pragma once

#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/stop.hpp"

namespace tervalo::capstan {

struct RouteFriction {
    std::vector<double> segment_tensions_kn;  // climber side first; n_pieces + 1 entries
    std::vector<double> piece_loads_kn;       // piece i sits between segments i and i + 1
    double belay_tension_kn;                  // the last segment's tension
    double drag_factor;                       // climber tension / belay tension
};

// e^(mu theta) across one bend; negative or NaN inputs count as 0.
double capstan_tension_ratio(double mu, double theta_rad);

// The functions over a caller's list of bends poll `stop` as they go, since a list can be
// long: a stopped call returns nothing of use (the caller reads stop.stopped()). Their
// overloads without a check never stop.

// Propagates a climber-side tension down the pitch, top piece first. A negative tension or
// mu is refused; NaN passes.
Expected<RouteFriction> compute_route_friction(double climber_tension_kn,
                                               std::span<const double> bend_angles_deg,
                                               double mu, StopCheck& stop);
Expected<RouteFriction> compute_route_friction(double climber_tension_kn,
                                               std::span<const double> bend_angles_deg,
                                               double mu);

// The fraction of the climber-side force that reaches the belay device, e^(-mu sum(theta)).
double route_transmission_fraction(std::span<const double> bend_angles_deg, double mu,
                                   StopCheck& stop);
double route_transmission_fraction(std::span<const double> bend_angles_deg, double mu);

}  // namespace tervalo::capstan

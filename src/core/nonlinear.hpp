// A rope whose force follows a cubic law of the strain, calibrated from the two figures of
// its EN 892 data (rated impact force, dynamic elongation). Units: kN, kg, m, strain as a
// fraction (stretch / rope in play); energies per metre of rope in kN (kJ/m).
#pragma once

#include <vector>

#include "core/result.hpp"

namespace tervalo::nonlinear {

struct NonlinearRope {
    double a_kn;        // linear coefficient, kN per unit strain
    double b_kn;        // cubic coefficient, kN per unit strain^3
    double eps_star;    // calibration strain: the dynamic elongation as a fraction
    double tangent_kn;  // slope of the linear extension beyond eps_star, at least 1
};

// F(eps) in kN: 0 for eps <= 0, the cubic up to eps_star, a straight line beyond (and NaN).
double force_at_strain(const NonlinearRope& rope, double eps);

// U(eps), the integral of F, in kN (energy per metre of rope).
double strain_energy(const NonlinearRope& rope, double eps);

// Solves F(e) = F* and U(e) = W (1.772 + e) for a and b at the test elongation e.
Expected<NonlinearRope> calibrate_nonlinear_rope(double impact_force_kn,
                                                 double dynamic_elongation_pct, double mass_kg);

// Peak force in kN from the energy balance W (ff + eps) = U(eps), solved by bisection;
// NaN when no bracket up to a strain of 100 exists.
double compute_impact_force_nonlinear(double mass_kg, double fall_factor,
                                      const NonlinearRope& rope, double belay_friction);

// The RK4 curve of a linear rope with the rope's force law as the spring. Every stage of the
// integration uses the floored force, so the rope never pushes the climber.
std::vector<double> compute_force_curve_nonlinear(double mass_kg, double fall_distance_m,
                                                  double rope_out_m, const NonlinearRope& rope,
                                                  double damping_coeff, double timestep_ms);

}  // namespace tervalo::nonlinear

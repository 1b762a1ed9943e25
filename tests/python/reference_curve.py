"""The RK4 force-time curve written out in plain Python floats, step by step: the reference
that the native curve must equal bit for bit, and the baseline of its benchmark."""
import math


def python_curve(mass_kg, fall_distance_m, rope_out_m, rope_stiffness_kn, damping_coeff,
                 timestep_ms):
    dt = timestep_ms / 1000.0
    if not dt > 1e-6:
        dt = 1e-6
    limit = min(max(math.ceil(3.0 / dt), 3000), 3_000_000)
    mass = mass_kg if mass_kg > 1.0 else 1.0
    rope_out = rope_out_m if rope_out_m > 0.01 else 0.01
    k = rope_stiffness_kn * 1000.0 / rope_out
    c = 2.0 * damping_coeff * math.sqrt(mass * k)
    x = 0.0
    v = math.sqrt((fall_distance_m if fall_distance_m > 0.0 else 0.0) * 19.62)

    def accel(x, v):
        return 9.81 - (k * x + c * v) / mass if x > 0.0 else 9.81

    samples = []
    h = dt / 2.0
    while True:
        force = k * x + c * v if x > 0.0 else 0.0
        samples.append((force if force > 0.0 else 0.0) / 1000.0)
        if v < 0.0 and x <= 0.0:
            break
        a1 = accel(x, v)
        x2 = x + h * v
        v2 = v + h * a1
        a2 = accel(x2, v2)
        x3 = x + h * v2
        v3 = v + h * a2
        a3 = accel(x3, v3)
        x4 = x + dt * v3
        v4 = v + dt * a3
        a4 = accel(x4, v4)
        x = x + (dt / 6.0) * (v + 2.0 * v2 + 2.0 * v3 + v4)
        v = v + (dt / 6.0) * (a1 + 2.0 * a2 + 2.0 * a3 + a4)
        x = x if x > 0.0 else 0.0
        if len(samples) == limit:
            break
    return samples

// Records of a world run that outlive the step that made them: gear failures, recorded steps
// and whole runs with their one-line JSON text. They hold copies and no reference to a world.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/stop.hpp"

namespace tervalo::sim_data {

using Point = std::array<double, 3>;

// One gear failure, copied out of the step that broke the gear.
struct FailureEvent {
    uint64_t gear_index = 0;    // position among the world's bolts and cams
    double timestamp_ms = 0.0;  // world clock after the step, ms
    double force_kn = 0.0;      // estimated force that broke it, kN
    double mbs_kn = 0.0;        // effective strength (placement quality x rated), kN
};

// One recorded step: the world as it stood after the step.
struct SimFrame {
    double timestamp_ms = 0.0;          // world clock, ms
    std::vector<Point> rope_positions;  // every rope link, in rope-link order, m
    Point climber_position{};           // m; zeros without a climber
    Point climber_velocity{};           // m/s; zeros without a climber
    double anchor_force_kn = 0.0;
    std::vector<double> per_gear_forces;  // kN, one per gear in creation order
    std::vector<FailureEvent> failures;   // the events of this step
};

// A recorded run.
struct SimFrameData {
    std::vector<SimFrame> frames;
    double dt_seconds = 0.0;
    double total_time_seconds = 0.0;  // steps x dt, not the sum of the steps
};

// Largest anchor force of the run in kN, never below 0; NaN forces are skipped.
double peak_anchor_force(const SimFrameData& run);
// The peak as a deceleration of the 80 kg test mass, in g of standard gravity.
double peak_deceleration_g(const SimFrameData& run);
// The anchor force of every frame, in frame order.
std::vector<double> force_curve(const SimFrameData& run);

// The run as one line of JSON, built in one buffer:
// {"dt_s":..,"total_s":..,"frames":[{"t":..,"anchor_kn":..,"climber":[x,y,z],
//  "rope":[[x,y,z],..],"gear":[..]},..]}
std::string to_json(const SimFrameData& run);
// As above, polling `stop` as it goes, since a run can hold millions of frames: a stopped call
// drops the text and returns "" (the caller reads stop.stopped()).
std::string to_json(const SimFrameData& run, StopCheck& stop);

// "FailureEvent(gear=0, t=12.5ms, force=14.20kN, mbs=12.00kN)"
std::string failure_event_repr(const FailureEvent& event);
// "SimFrame(t=100.0ms, anchor=0.78kN, failures=0)"
std::string sim_frame_repr(const SimFrame& frame);
// "SimFrameData(frames=3, dt=0.1000s, total=0.30s, peak=0.78kN)"
std::string sim_frame_data_repr(const SimFrameData& run);

}  // namespace tervalo::sim_data

// Records of a world run that outlive the step that made them.
#pragma once

#include <cstdint>
#include <string>

namespace tervalo::sim_data {

// One gear failure, copied out of the step that broke the gear.
struct FailureEvent {
    uint64_t gear_index = 0;    // position among the world's bolts and cams
    double timestamp_ms = 0.0;  // world clock after the step, ms
    double force_kn = 0.0;      // estimated force that broke it, kN
    double mbs_kn = 0.0;        // effective strength (placement quality x rated), kN
};

// "FailureEvent(gear=0, t=12.5ms, force=14.20kN, mbs=12.00kN)"
std::string failure_event_repr(const FailureEvent& event);

}  // namespace tervalo::sim_data

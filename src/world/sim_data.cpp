/*
 * Derives readings from a recorded run and writes it out as text: the peak anchor force and its
 * deceleration, the per-frame force curve, one-line JSON and short repr strings. The JSON is
 * appended into one pre-sized buffer by helpers for points and frames, and the stoppable form
 * polls before each frame.
 */
#include "world/sim_data.hpp"

#include "core/common.hpp"
#include "core/text.hpp"

namespace tervalo::sim_data {
namespace {

// Weight of the test mass in N, the divisor of the deceleration whatever the world's mass or
// gravity.
constexpr double TEST_WEIGHT_N = EN892_TEST_MASS_KG * GRAVITY_MPS2;

void append_point(std::string& out, const Point& p) {
    out += '[';
    text::append_plain(out, p[0]);
    out += ',';
    text::append_plain(out, p[1]);
    out += ',';
    text::append_plain(out, p[2]);
    out += ']';
}

void append_frame_json(std::string& out, const SimFrame& frame) {
    out += "{\"t\":";
    text::append_fixed(out, frame.timestamp_ms, 3);
    out += ",\"anchor_kn\":";
    text::append_fixed(out, frame.anchor_force_kn, 4);
    out += ",\"climber\":";
    append_point(out, frame.climber_position);
    out += ",\"rope\":[";
    // A comma goes before every element but the first, so an empty rope gives "rope":[].
    for (size_t i = 0; i < frame.rope_positions.size(); ++i) {
        if (i > 0) out += ',';
        append_point(out, frame.rope_positions[i]);
    }
    out += "],\"gear\":[";
    for (size_t i = 0; i < frame.per_gear_forces.size(); ++i) {
        if (i > 0) out += ',';
        text::append_fixed(out, frame.per_gear_forces[i], 4);
    }
    out += "]}";
}

}  // namespace

double peak_anchor_force(const SimFrameData& run) {
    // Starting at 0 keeps the peak at 0 for a run with no frames, or with only negative or NaN
    // forces.
    double peak = 0.0;
    for (const SimFrame& f : run.frames)
        if (f.anchor_force_kn > peak) peak = f.anchor_force_kn;  // NaN never compares greater
    return peak;
}

double peak_deceleration_g(const SimFrameData& run) {
    // Times 1000 turns kN into N, and dividing by the test mass's weight in N gives the reading in
    // g.
    return peak_anchor_force(run) * 1000.0 / TEST_WEIGHT_N;
}

std::vector<double> force_curve(const SimFrameData& run) {
    std::vector<double> curve;
    curve.reserve(run.frames.size());
    for (const SimFrame& f : run.frames) curve.push_back(f.anchor_force_kn);
    return curve;
}

std::string to_json(const SimFrameData& run) {
    StopCheck never;
    return to_json(run, never);
}

std::string to_json(const SimFrameData& run, StopCheck& stop) {
    // A rough size keeps the buffer from regrowing many times on long runs.
    size_t estimate = 64;
    // Per frame: 96 bytes for the fixed fields, 40 per rope point and 12 per gear force; 10 links
    // and 2 gear add 96+400+24=520.
    for (const SimFrame& f : run.frames)
        estimate += 96 + 40 * f.rope_positions.size() + 12 * f.per_gear_forces.size();
    std::string out;
    out.reserve(estimate);
    out += "{\"dt_s\":";
    text::append_fixed(out, run.dt_seconds, 6);
    out += ",\"total_s\":";
    text::append_fixed(out, run.total_time_seconds, 4);
    out += ",\"frames\":[";
    for (size_t i = 0; i < run.frames.size(); ++i) {
        // Each frame counts as one unit plus one per rope point toward the stop check; a stop
        // returns the empty string and drops the partial text.
        if (stop.stop_requested_after(1 + run.frames[i].rope_positions.size())) return {};
        if (i > 0) out += ',';
        append_frame_json(out, run.frames[i]);
    }
    out += "]}";
    return out;
}

std::string failure_event_repr(const FailureEvent& event) {
    return text::format("FailureEvent(gear={}, t={:.1}ms, force={:.2}kN, mbs={:.2}kN)",
                        {event.gear_index, event.timestamp_ms, event.force_kn, event.mbs_kn});
}

std::string sim_frame_repr(const SimFrame& frame) {
    return text::format("SimFrame(t={:.1}ms, anchor={:.2}kN, failures={})",
                        {frame.timestamp_ms, frame.anchor_force_kn, frame.failures.size()});
}

std::string sim_frame_data_repr(const SimFrameData& run) {
    // Scans every frame for the peak, so its cost grows with the run.
    return text::format("SimFrameData(frames={}, dt={:.4}s, total={:.2}s, peak={:.2}kN)",
                        {run.frames.size(), run.dt_seconds, run.total_time_seconds,
                         peak_anchor_force(run)});
}

}  // namespace tervalo::sim_data

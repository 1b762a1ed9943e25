// The record classes of the world's runs, shared by their registration (sim_data.cpp) and the
// world class that makes them (world.cpp).
#pragma once

#include <string>

#include "python/binding/binding.hpp"
#include "world/pendulum.hpp"
#include "world/sim_data.hpp"

namespace tervalo::py {

// Exposes FailureEvent to Python: each field<> entry makes one attribute over the named member,
// and repr gives the object's printed text.
template <>
struct PyClass<sim_data::FailureEvent> {
    using T = sim_data::FailureEvent;
    // CPython takes the part of a dotted type name before its last dot as the class's __module__,
    // so these classes report tervalo._nativecore as their module.
    static constexpr const char* name = "tervalo._nativecore.FailureEvent";
    static constexpr const char* doc = nullptr;
    // The empty entry that closes each table marks its end: CPython reads PyGetSetDef and
    // PyMethodDef entries until it meets one with no name.
    static inline PyGetSetDef getset[] = {
        field<&T::gear_index>("gear_index"),
        field<&T::timestamp_ms>("timestamp_ms"),
        field<&T::force_kn>("force_kn"),
        field<&T::mbs_kn>("mbs_kn"),
        {}};
    static std::string repr(const T& e) { return sim_data::failure_event_repr(e); }
};

// SimFrame is one frame of a run; SimFrameData below holds the frames together with the run's step
// and total times.
template <>
struct PyClass<sim_data::SimFrame> {
    using T = sim_data::SimFrame;
    static constexpr const char* name = "tervalo._nativecore.SimFrame";
    static constexpr const char* doc = nullptr;
    static inline PyGetSetDef getset[] = {
        field<&T::timestamp_ms>("timestamp_ms"),
        field<&T::rope_positions>("rope_positions"),
        field<&T::climber_position>("climber_position"),
        field<&T::climber_velocity>("climber_velocity"),
        field<&T::anchor_force_kn>("anchor_force_kn"),
        field<&T::per_gear_forces>("per_gear_forces"),
        field<&T::failures>("failures"),
        {}};
    static std::string repr(const T& f) { return sim_data::sim_frame_repr(f); }
};

template <>
struct PyClass<sim_data::SimFrameData> {
    using T = sim_data::SimFrameData;
    static constexpr const char* name = "tervalo._nativecore.SimFrameData";
    static constexpr const char* doc = nullptr;
    static inline PyGetSetDef getset[] = {
        field<&T::frames>("frames"),
        field<&T::dt_seconds>("dt_seconds"),
        field<&T::total_time_seconds>("total_time_seconds"),
        {}};

    // A long run's text is long work on the calling thread.
    static std::string json(const T& run) {
        // The lambda captures the run by reference and passes on the StopCheck that
        // until_signalled supplies, so to_json can consult it while it builds the text.
        return until_signalled([&](StopCheck& stop) { return sim_data::to_json(run, stop); });
    }

    // Each signature's empty list declares no parameters, so every one of these methods is called
    // from Python with no arguments.
    static constexpr auto to_json_sig = method_signature("SimFrameData", "to_json", {});
    static constexpr auto peak_sig = method_signature("SimFrameData", "peak_anchor_force", {});
    static constexpr auto decel_sig =
        method_signature("SimFrameData", "peak_deceleration_g", {});
    static constexpr auto curve_sig = method_signature("SimFrameData", "force_curve_numpy", {});
    // Only to_json goes through the json wrapper; the other three methods bind sim_data's free
    // functions directly.
    static inline PyMethodDef methods[] = {
        method<to_json_sig, &json>(),
        method<peak_sig, &sim_data::peak_anchor_force>(),
        method<decel_sig, &sim_data::peak_deceleration_g>(),
        method<curve_sig, &sim_data::force_curve>(),
        {}};

    static std::string repr(const T& run) { return sim_data::sim_frame_data_repr(run); }
};

// PendulumResult comes from world/pendulum.hpp rather than sim_data, and so does its repr,
// world::pendulum_result_repr.
template <>
struct PyClass<world::PendulumResult> {
    using T = world::PendulumResult;
    static constexpr const char* name = "tervalo._nativecore.PendulumResult";
    static constexpr const char* doc = nullptr;
    static inline PyGetSetDef getset[] = {
        field<&T::swing_arc_positions>("swing_arc_positions"),
        field<&T::wall_impact_velocity_mps>("wall_impact_velocity_mps"),
        field<&T::wall_impact_force_kn>("wall_impact_force_kn"),
        field<&T::terrain_contact>("terrain_contact"),
        {}};
    static std::string repr(const T& r) { return world::pendulum_result_repr(r); }
};

}  // namespace tervalo::py

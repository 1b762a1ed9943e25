#include "world/sim_data.hpp"

#include "core/text.hpp"

namespace tervalo::sim_data {

std::string failure_event_repr(const FailureEvent& event) {
    std::string out = "FailureEvent(gear=";
    text::append_uint(out, event.gear_index);
    out += ", t=";
    text::append_fixed(out, event.timestamp_ms, 1);
    out += "ms, force=";
    text::append_fixed(out, event.force_kn, 2);
    out += "kN, mbs=";
    text::append_fixed(out, event.mbs_kn, 2);
    out += "kN)";
    return out;
}

}  // namespace tervalo::sim_data

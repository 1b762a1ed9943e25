// Belay devices as the dynamic-belay model sees them: how much rope each lets slip in a catch.
#pragma once

#include "core/names.hpp"

namespace tervalo::belay {

// Share of the peak force a device sheds by slipping, by BelayDevice code. Assisted-braking
// devices barely slip; tubes and the Munter hitch slip the most.
inline constexpr auto DEVICE_FACTORS = per_member<BelayDevice>({
    0.12,  // atc
    0.02,  // grigri
    0.12,  // tube
    0.10,  // reverso
    0.02,  // reverso_guide
    0.05,  // megajul
    0.05,  // giga_jul
    0.04,  // click_up
    0.02,  // i_device
    0.04,  // sum
    0.09,  // munter
});

constexpr double device_factor(BelayDevice device) { return DEVICE_FACTORS[device]; }

}  // namespace tervalo::belay

// The busy wait of a reading, with the tick counter passed in so that tests can drive it
// across a wrap of the 32-bit counter. Not part of the unit's interface.
#pragma once

#include <cstdint>
#include <functional>

namespace sensor_internal {

// Reads tick() once, then polls it until more than lengthMs have passed, comparing as unsigned
// 32-bit so that a wrap of the counter during the slice still ends it. With a pause, each poll
// that finds the slice not over first hands pause the milliseconds still to go.
void SpinPastSlice(uint32_t lengthMs, const std::function<uint32_t()>& tick,
                   const std::function<void(uint32_t)>& pause = {});

}  // namespace sensor_internal

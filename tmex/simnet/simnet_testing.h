// The simulated nets' ways in for tests: a clock of their own, a net they built. No program
// includes this.
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/chips/chips.h"
#include "tmex/link/link.h"

namespace tmex::simnet {

// Open with modelled time from clock, which must outlive the link.
std::unique_ptr<Link> Open(int16_t port, const chips::Clock& clock, int16_t& result);

// Attaches port's chips to net, their temperatures and conversions on clock (which must
// outlive them); false for a port number without a net.
bool AttachChips(int16_t port, chips::Net& net, const chips::Clock& clock);

// A link that drives net (which must outlive it) as the simulated nets' master does, strong
// pull-up included.
std::unique_ptr<Link> OpenNet(chips::Net& net);

}  // namespace tmex::simnet

// Starting a session on a link the caller opened itself, for tests and tools that need a
// backend with non-default options (a simulated net with faults or a driven clock) behind the
// ordinary API. The session then holds (portType, portNum) like any other.
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/link/link.h"

namespace tmex {

// A positive handle, 0 when (portType, portNum) is already held, TMEX_E_BAD_ARGUMENT for no link.
int32_t StartSessionOnLink(int16_t portType, int16_t portNum, std::unique_ptr<Link> link);

}  // namespace tmex

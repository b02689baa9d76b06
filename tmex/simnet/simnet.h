// Backend: Simulated nets inside the process (port type 0).
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/link/link.h"

namespace tmex::simnet {

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

}  // namespace tmex::simnet

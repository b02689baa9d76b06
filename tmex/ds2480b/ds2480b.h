// Backend: Serial adapters built on the DS2480B line driver (port type 5).
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/link/link.h"

namespace tmex::ds2480b {

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

}  // namespace tmex::ds2480b

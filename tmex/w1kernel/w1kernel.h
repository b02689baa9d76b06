// Backend: The Linux kernel's own 1-Wire bus masters, through the w1 netlink connector (port type 6).
#pragma once

#include <cstdint>
#include <memory>

#include "tmex/link/link.h"

namespace tmex::w1kernel {

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

}  // namespace tmex::w1kernel

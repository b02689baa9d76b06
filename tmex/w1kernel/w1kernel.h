// Backend: The Linux kernel's own 1-Wire bus masters, through the w1 netlink connector (port type
// 6).
//
// Port N is the kernel's bus master w1_bus_masterN (/sys/bus/w1/devices/). Every link
// operation is one netlink request to the kernel, answered within Options::replyTimeout. The
// kernel has no single-slot command, so TouchBit is TMEX_E_UNSUPPORTED; the search pass is
// computed from the kernel's whole-bus search.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tmex/link/link.h"

namespace tmex::w1kernel {

struct Options {
  // Bound on the replies to one request. Generous because the kernel may hold the bus for its
  // own work first (a periodic search, a w1_therm conversion of up to 750 ms).
  std::chrono::milliseconds replyTimeout{2000};
};

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

// Test seam: the socket to talk over. Returns a descriptor connected to the kernel's side
// (whole datagrams with send and recv, which the link then owns and closes), or -1 with result
// set to a negative code. The plain Open uses a NETLINK_CONNECTOR socket.
using SocketOpener = std::function<int(int16_t& result)>;

// Opens port over the socket that openSocket gives, with options.
std::unique_ptr<Link> Open(int16_t port, int16_t& result, const SocketOpener& openSocket,
                           const Options& options = {});

}  // namespace tmex::w1kernel

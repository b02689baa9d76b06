// The kernel link's way in for tests: a socket of their own (a fake kernel's). No program
// includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tmex/w1kernel/w1kernel.h"

namespace tmex::w1kernel {

// The socket to talk over. Returns a descriptor connected to the kernel's side (whole datagrams
// with send and recv, which the link then owns and closes), or -1 with result set to a negative
// code. The plain Open uses a NETLINK_CONNECTOR socket.
using SocketOpener = std::function<int(int16_t& result)>;

// Opens port over the socket that openSocket gives, with options.
std::unique_ptr<Link> Open(int16_t port, int16_t& result, const SocketOpener& openSocket,
                           const Options& options = {});

}  // namespace tmex::w1kernel

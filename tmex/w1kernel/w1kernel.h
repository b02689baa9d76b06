// Backend: The Linux kernel's own 1-Wire bus masters, through the w1 netlink connector (port type
// 6).
//
// Port N is the kernel's bus master w1_bus_masterN (/sys/bus/w1/devices/). Every link
// operation is one netlink request to the kernel, answered within a bound from Options. The
// kernel has no single-slot command, so TouchBit is TMEX_E_UNSUPPORTED.
//
// The link never asks the kernel to search (see Select): Select and the search passes work from
// the kernel's list of the chips its own search found. The kernel holds the bus only for the
// commands of one request, and its own search, w1_therm and other programs use it in between.
// So every touch repeats, in one request, the reset, Match ROM and every byte touched since: a
// touch reaches the selected chip or fails (TMEX_E_PROTOCOL when what was read before reads
// differently), never another chip. Blocks of all ones go out as the kernel's block read, writes
// (WriteThenRead) as its block write, other blocks as its touch, so that a master with block
// operations (a USB DS2490) needs one transfer a block, not one a bit.
//
// Netlink offers no strong pull-up, but every kernel master has one, which the kernel's w1_therm
// uses for a parasite-powered chip's conversion: TouchByteWithPullup (Convert T to a selected
// thermometer) reads the chip's w1_therm temperature file, which converts it under the pull-up;
// where w1_therm is not bound to the chip there is no such file, and it is TMEX_E_UNSUPPORTED.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tmex/link/link.h"

namespace tmex::w1kernel {

struct Options {
  // Bound on the replies to one request. Generous because the kernel may hold the bus for its
  // own work first (a periodic search, a w1_therm conversion of up to 750 ms).
  std::chrono::milliseconds replyTimeout{2000};
  // Added for every byte a request touches: the kernel touches bit by bit, and a USB DS2490
  // takes a few milliseconds a bit.
  std::chrono::milliseconds perByte{30};
  // Bound on a read of w1_therm's temperature file: the conversion under the strong pull-up
  // (750 ms at 12 bits), w1_therm's own read of the chip, and its wait for the bus lock, which
  // other readers hold for their conversions.
  std::chrono::milliseconds conversionTimeout{3000};
  // Where the kernel lists its masters and their chips.
  std::string devices = "/sys/bus/w1/devices";
};

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

// The kernel's reset reports only whether the master saw a presence pulse (a short shows in the
// slots); netlink offers no single slots, and the strong pull-up only through w1_therm where it
// is bound to the chip, so not for every chip (the guard asks the link for it all the same).
inline constexpr Backend kBackend{
    6,
    "Linux w1 bus master",
    Open,
    {.strongPullup = false, .singleSlots = false, .reportsShorts = false}};

}  // namespace tmex::w1kernel

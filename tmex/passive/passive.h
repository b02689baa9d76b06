// Backend: a UART wired straight onto a 1-Wire bus, the passive serial adapter (port type 1).
//
// Ports are numbered as for type 5: 0-15 /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, 32-47
// /dev/ttyACM0-15. The port is opened raw 8N1 and held with an exclusive flock for the life of
// the session, so a port in use by another process or session opens as busy (result 0).
//
// Resets run at 9600 baud, time slots at 115200 (protocol.h); the link switches between the two
// once the echo of everything sent before has come back. Each reset is one exchange (a write and
// the read of its echo); so is each group of slots: a byte, a block, the whole check of
// Select's search. Only a free search, whose next direction depends on the bits just read, needs
// an exchange per ROM bit.
//
// Bounds: every exchange must finish within Options::replyAllowance plus kPerResetByte or
// kPerSlotByte for each character sent and each echoed; a rate switch within replyAllowance.
// Nothing waits longer. A port that does not echo the first reset of Setup gives
// TMEX_E_NO_ADAPTER.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tmex/link/link.h"
#include "tmex/serial/serial.h"

namespace tmex::passive {

// About twice a character's time each way: 1.04 ms at 9600 baud, 87 us at 115200.
inline constexpr std::chrono::microseconds kPerResetByte{2000};
inline constexpr std::chrono::microseconds kPerSlotByte{200};

using serial::LinkStats;

struct Options {
  std::chrono::milliseconds replyAllowance{200};
  // When set, the link adds its traffic here; must outlive the link.
  LinkStats* stats = nullptr;
};

// Opens port; see Backend::open and Backend::openWaiting.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);
std::unique_ptr<Link> OpenWaiting(int16_t port, std::chrono::milliseconds wait, int16_t& result);

inline constexpr Backend kBackend{
    1,
    "passive serial",
    Open,
    {.strongPullup = false, .singleSlots = true, .reportsShorts = true},
    OpenWaiting};

// Opens the serial device at path (a port's device file, or a test's pseudo-terminal) with
// options; results as for Open.
std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result,
                               const Options& options = {});

}  // namespace tmex::passive

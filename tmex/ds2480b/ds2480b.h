// Backend: Serial adapters built on the DS2480B line driver (port type 5).
//
// Ports 0-15 are /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, 32-47 /dev/ttyACM0-15. The port is opened
// raw at 9600 baud 8N1 and held with an exclusive flock for the life of the session, so a port
// in use by another process or session opens as busy (result 0).
//
// Bounds: every exchange (one write, then one read of its whole reply) must finish within
// Options::replyAllowance plus kPerByte for each byte sent and expected back; nothing waits
// longer. Setup adds a break (kBreakHold) and a pause after the calibration byte
// (kCalibrationPause), and tries twice before it reports TMEX_E_NO_ADAPTER.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tmex/link/link.h"
#include "tmex/serial/serial.h"

namespace tmex::ds2480b {

inline constexpr std::chrono::milliseconds kPerByte{2};  // a 9600-baud character is 1.04 ms
inline constexpr std::chrono::milliseconds kBreakHold{2};
inline constexpr std::chrono::milliseconds kCalibrationPause{10};

// The device file of a port, or "" for a port number outside the table; the traffic counts.
using serial::LinkStats;
using serial::PortPath;

struct Options {
  std::chrono::milliseconds replyAllowance{200};
  // When set, the link adds its traffic here; must outlive the link.
  LinkStats* stats = nullptr;
};

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

// Opens the serial device at path (a port's device file, or a test's pseudo-terminal) with
// options; results as for Open.
std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result,
                               const Options& options = {});

}  // namespace tmex::ds2480b

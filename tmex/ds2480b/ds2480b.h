// Backend: Serial adapters built on the DS2480B line driver (port type 5).
//
// Ports 0-15 are /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, 32-47 /dev/ttyACM0-15. The port is opened
// raw at 9600 baud 8N1 and held with an exclusive flock for the life of the session, so a port
// in use by another process or session opens as busy (result 0).
//
// Bounds: every exchange (one write, then one read of its whole reply) must finish within
// kReplyAllowance plus kPerByte for each byte sent and expected back; nothing waits longer.
// Setup adds a break (kBreakHold) and a pause after the calibration byte (kCalibrationPause),
// and tries twice before it reports TMEX_E_NO_ADAPTER.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tmex/link/link.h"

namespace tmex::ds2480b {

inline constexpr std::chrono::milliseconds kReplyAllowance{200};
inline constexpr std::chrono::milliseconds kPerByte{2};  // a 9600-baud character is 1.04 ms
inline constexpr std::chrono::milliseconds kBreakHold{2};
inline constexpr std::chrono::milliseconds kCalibrationPause{10};

// Opens port; see Backend::open.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);

// The device file of a port, or "" for a port number outside the table.
std::string PortPath(int16_t port);

// Traffic on one link: each exchange is one write followed by one read (a turnaround).
struct LinkStats {
  uint64_t exchanges = 0;
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
};

// The counts of a link this backend opened; null for any other link.
const LinkStats* StatsOf(const Link& link);

// For tests and the benchmark only: while installed, portPath (when set) replaces the port
// table, and every link opened adds its traffic to *stats (when set) as well as its own counts.
// The hooks must outlive the links opened under them; install null to go back to the table.
struct TestHooks {
  std::function<std::string(int16_t port)> portPath;
  LinkStats* stats = nullptr;
};
void InstallTestHooks(const TestHooks* hooks);

}  // namespace tmex::ds2480b

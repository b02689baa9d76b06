// Backend: Serial adapters built on the DS2480B line driver (port type 5).
//
// Ports 0-15 are /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, 32-47 /dev/ttyACM0-15. The port is opened
// raw at 9600 baud 8N1 and held with an exclusive flock for the life of the session, so a port
// in use by another process or session opens as busy (result 0).
//
// Speed: set-up resets the line driver with a break and calibrates it at 9600 baud, the only rate
// it starts at, configures it there, then switches it and the port to 115200 (Options::rate) and
// reads the rate back there. When that read does not answer as it should (a line driver, cable
// or adapter that cannot run at 115200), set-up starts over at 9600 and the session runs there.
//
// Latency: a USB-serial bridge holds what it receives for its latency timer (1 ms once low
// latency is granted, 16 ms on an FTDI chip whose driver refuses it), so answers can come long
// after the next command went out. Set-up times the round trip of its first answered exchange
// (the configuration at 9600) and sizes from it how long it waits for the rate command's answer
// and how long the line must stay quiet, after the switch and after a second try's break,
// before it sends the next command: nothing late is taken for the answer to that.
//
// Bounds: every exchange (one write, then one read of its whole reply) must finish within
// Options::replyAllowance plus, for each byte sent and expected back, kPerByteAt9600 or
// kPerByteAt115200 at the rate the line runs at; nothing waits longer. Set-up adds a break
// (kBreakHold), a pause after the calibration byte (kCalibrationPause) and the waits above, each
// within kMaxSettle (a line that is still talking kSettleLimit beyond one fails it); it tries
// twice, the second time at 9600, before it reports TMEX_E_NO_ADAPTER. A break waits at most
// replyAllowance for the port's output queue to empty: behind an adapter that takes no data it
// never does, and the try fails without a break.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tmex/link/link.h"
#include "tmex/serial/serial.h"

namespace tmex::ds2480b {

// A character is 1.04 ms at 9600 baud and 87 us at 115200; at 115200 the 1-Wire time of a byte
// counts more (eight slots, 0.56 ms; a search byte's twelve, 0.84 ms; a reset, 1.1 ms).
inline constexpr std::chrono::microseconds kPerByteAt9600{2000};
inline constexpr std::chrono::microseconds kPerByteAt115200{1000};
inline constexpr std::chrono::milliseconds kBreakHold{2};
// The calibration byte's time on the line and a margin: the chip answers it with nothing.
inline constexpr std::chrono::milliseconds kCalibrationPause{2};
// The waits of set-up: a quarter more than the round trip and kSettleMargin, but at least
// kSwitchWait (the rate command's time on the line at 9600 and a USB frame) and at most kMaxSettle
// (enough for a bridge that holds answers 20 ms and more). Once the rate command's answer has
// come, the line need only be quiet for kQuietGap more.
inline constexpr std::chrono::milliseconds kSwitchWait{4};
inline constexpr std::chrono::milliseconds kSettleMargin{2};
inline constexpr std::chrono::milliseconds kMaxSettle{50};
inline constexpr std::chrono::milliseconds kQuietGap{2};
inline constexpr std::chrono::milliseconds kSettleLimit{100};

// The device file of a port, or "" for a port number outside the table; the traffic counts.
using serial::LinkStats;
using serial::PortPath;

struct Options {
  std::chrono::milliseconds replyAllowance{200};
  // The rate to run at after set-up: k115200 where the line driver confirms it, else 9600;
  // k9600 stays at 9600 without trying.
  serial::Rate rate = serial::Rate::k115200;
  // When set, the link adds its traffic here; must outlive the link.
  LinkStats* stats = nullptr;
};

// Opens port; see Backend::open and Backend::openWaiting.
std::unique_ptr<Link> Open(int16_t port, int16_t& result);
std::unique_ptr<Link> OpenWaiting(int16_t port, std::chrono::milliseconds wait, int16_t& result);

inline constexpr Backend kBackend{
    5,
    "DS2480B serial",
    Open,
    {.strongPullup = true, .singleSlots = true, .reportsShorts = true},
    OpenWaiting};

// Opens the serial device at path (a port's device file, or a test's pseudo-terminal) with
// options; results as for Open.
std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result,
                               const Options& options = {});

}  // namespace tmex::ds2480b

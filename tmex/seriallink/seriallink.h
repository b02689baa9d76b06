// What the links of the serial backends (DS2480B, passive) share: the port, the rate the line
// runs at, the traffic counts, and the latch that fails the link for good at its first failure
// (on a byte stream a late or stray byte would be read as the next reply). Also the opening of a
// port number or a device path into such a link.
//
// A link built on this implements Block (a touch of one or more bytes) for TouchByte and
// TouchBlock, and the rest of Link as its adapter does it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tmex/link/link.h"
#include "tmex/onewire/onewire.h"
#include "tmex/serial/serial.h"

namespace tmex::seriallink {

using serial::Clock;
using serial::LinkStats;
using serial::Rate;
using serial::SerialPort;

class SerialLink : public Link {
 public:
  SerialPort& Port() { return port_; }

  bool Healthy() const final { return error_ == 0; }
  // One byte is a block of one.
  int16_t TouchByte(uint8_t byte) final;
  // An empty block touches nothing: 0, or the failure the link holds.
  int16_t TouchBlock(uint8_t* data, std::size_t len) final;

 protected:
  // replyAllowance: what every exchange may take beyond its bytes' time. stats, when set, gets
  // the link's traffic and must outlive it.
  SerialLink(std::chrono::milliseconds replyAllowance, LinkStats* stats)
      : replyAllowance_(replyAllowance), stats_(stats) {}

  // Touches len (at least 1) bytes in place: 0, or a negative code.
  virtual int16_t Block(uint8_t* data, std::size_t len) = 0;

  // No answer, a short one, or one no adapter of the kind gives: what set-up takes for no
  // adapter on the port.
  static bool NoAnswer(int16_t r) {
    return r == TMEX_E_TIMEOUT || r == TMEX_E_SHORT_REPLY || r == TMEX_E_GARBLED;
  }

  // The link fails for good with code, unless it has failed already: code.
  int16_t Fail(int16_t code) {
    if (error_ == 0) error_ = code;
    return code;
  }
  // The link fails for good with code in place of any earlier failure: code.
  int16_t FailAs(int16_t code) {
    error_ = code;
    return code;
  }
  // The failure the link holds, or 0.
  int16_t Failure() const { return error_; }
  // Set-up starts over: the link is healthy again.
  void StartOver() { error_ = 0; }

  // The port to rate, once what was written has left it (within the reply allowance), counted.
  // After a failed switch the rate counts as unknown: the next switch sets it whatever it is.
  // 0 or a negative code; the link is not failed here.
  int16_t SwitchRate(Rate rate);
  Rate LineRate() const { return rate_; }

  // The end of an exchange of bytes characters, each allowed perByte, begun now.
  Clock::time_point Deadline(std::chrono::microseconds perByte, std::size_t bytes) const {
    return Clock::now() + replyAllowance_ + perByte * bytes;
  }
  std::chrono::milliseconds ReplyAllowance() const { return replyAllowance_; }

  // Traffic: out bytes written, in read, and whether that made a turnaround (a write the
  // adapter answered).
  void Count(std::size_t out, std::size_t in, bool turnaround);

 private:
  SerialPort port_;
  const std::chrono::milliseconds replyAllowance_;
  LinkStats* const stats_;
  Rate rate_ = Rate::k9600;  // where Open leaves the port
  bool rateKnown_ = true;
  int16_t error_ = 0;  // the first failure; the link stays failed
};

// A link L (built from options) on the device at path (a port's device file, or a test's
// pseudo-terminal), as a backend's OpenPath gives it: the link with result 1, or null with
// result 0 when another process or session holds the port (busy), or a negative code. With
// until, a port another process holds is waited for till then (SerialPort::OpenWaiting).
template <class L, class Options>
std::unique_ptr<Link> OpenPath(const std::string& path, const Options& options, int16_t& result,
                               std::optional<Clock::time_point> until = std::nullopt) {
  auto link = std::make_unique<L>(options);
  const int16_t r = until ? link->Port().OpenWaiting(path, *until) : link->Port().Open(path);
  if (r != 0) {
    result = r == 1 ? int16_t{0} : r;
    return nullptr;
  }
  result = 1;
  return link;
}

// The same on port's device file (serial::PortPath); TMEX_E_PORT_NUM for a port outside the
// table.
template <class L, class Options>
std::unique_ptr<Link> OpenPort(int16_t port, const Options& options, int16_t& result,
                               std::optional<Clock::time_point> until = std::nullopt) {
  const std::string path = serial::PortPath(port);
  if (path.empty()) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  return OpenPath<L>(path, options, result, until);
}

}  // namespace tmex::seriallink

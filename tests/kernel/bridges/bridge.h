// Emulated USB-serial bridges for the kernel test: an FT232R (ftdi_sio), a CH340 (ch341), a
// CP2102 (cp210x) and a CDC-ACM device (cdc_acm), each with its descriptors, its control
// requests (rate, line, break, the FTDI latency timer) and its bulk data format, served over
// USB/IP to the guest's vhci-hcd. Behind each is a serial line: a pseudo-terminal whose other
// side is one of the test peers (a DS2480B, or a passive bus), its rate set to what the driver
// asked the bridge for, so a byte sent at any other rate reaches the peer as noise.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/kernel/usbip/usbip.h"

namespace bridges {

enum class Chip { Ftdi, Ch340, Cp2102, Acm };
std::optional<Chip> ChipNamed(const std::string& name);  // ftdi, ch340, cp2102, acm
const char* ChipName(Chip chip);

// The line rate a bridge's rate request sets, in baud, as its chip derives it.
// FT232R: SET_BAUDRATE's wValue and wIndex, a divisor of 3 MHz in eighths.
double FtdiBaud(uint16_t value, uint16_t index);
// CH340: the prescaler (register 0x12) and divisor (register 0x13) bytes.
double Ch341Baud(uint8_t prescaler, uint8_t divisor);

// A rate the peers read as a standard one: within 2 % of 9600, 19200, 57600 or 115200 (what a
// UART on the other end still takes). 0 for any other.
long StandardRate(double baud);

// The serial line behind the bridge: a peer on a pseudo-terminal, and this end of it.
class Line {
 public:
  virtual ~Line() = default;
  virtual int Fd() const = 0;  // the slave side, non-blocking, raw
  virtual void Send(const std::vector<uint8_t>& bytes) = 0;
  // Once the peer has taken what was sent (bounded), so that it reads each byte at the rate it
  // was sent at. 0: a rate no peer understands.
  virtual void SetRate(long standardBaud) = 0;
  virtual void Break() = 0;
};
// bus: "ds2480b" or "passive", with a DS1820 and a DS18B20 whose conversions take a
// fiftieth of their real time.
std::unique_ptr<Line> MakeLine(const std::string& bus);

// What a bridge has been asked, for its log line at the end.
struct Events {
  uint64_t bytesOut = 0, bytesIn = 0, breaks = 0, rateRequests = 0, wrongRates = 0;
  long baud = 0;  // the last rate set, 0 when it was no standard one
  int latencyMs = 16;
  std::vector<int> latencies;  // each latency timer value set, in order
};

// A bridge on its USB/IP connection. The control file, when given, is read now and then: "stall"
// stops taking data (bulk OUT transfers are held, not completed), anything else takes it again.
class Bridge final : public usbip::Gadget {
 public:
  Bridge(Chip chip, Line& line, std::string controlFile);
  usbip::Identity Identity() const;
  const Events& Seen() const { return events_; }

  void Submit(usbip::Server& server, const usbip::Urb& urb) override;
  void Unlinked(uint32_t seqnum) override;
  void Tick(usbip::Server& server) override;
  int ExtraFd() const override;
  usbip::Clock::time_point Deadline() const override;

 private:
  struct Held {
    uint32_t seqnum;
    std::vector<uint8_t> data;
  };
  void Control(usbip::Server& server, const usbip::Urb& urb);
  bool Vendor(const usbip::Urb& urb, std::vector<uint8_t>& in);  // false: stall
  void SetRate(double baud);
  void SetBreak(bool on);
  void Out(usbip::Server& server, uint32_t seqnum, const std::vector<uint8_t>& data);
  void ReadControl();
  void FillIn(usbip::Server& server);
  void Slow(const char* what, usbip::Clock::time_point since);
  std::size_t Packet() const;

  const Chip chip_;
  Line& line_;
  const std::string controlFile_;
  usbip::StandardRequests standard_;
  Events events_;

  std::deque<std::pair<uint32_t, uint32_t>> pendingIn_;  // bulk IN: seqnum, length
  std::deque<Held> heldOut_;                             // while stalled
  std::deque<uint8_t> received_;                         // from the line, not sent yet
  usbip::Clock::time_point firstReceived_{};
  std::optional<usbip::Clock::time_point> sentAt_;  // the last data out, until the line answers
  bool breakOn_ = false;
  bool stalled_ = false;
  std::string control_;
  usbip::Clock::time_point controlRead_{};
  // CH340 registers, CP2102 event escape.
  uint8_t ch341Prescaler_ = 0, ch341Divisor_ = 0, ch341Break_ = 0x01, ch341Lcr_ = 0xC3;
  uint8_t cp210xEscape_ = 0;
  std::vector<uint8_t> lineCoding_{0x80, 0x25, 0, 0, 0, 0, 8};  // ACM: 9600 8N1
};

}  // namespace bridges

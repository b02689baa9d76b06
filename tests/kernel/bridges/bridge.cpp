#include "tests/kernel/bridges/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/peers/line_driver_peer.h"
#include "tests/peers/passive_bus_peer.h"
#include "tests/support/faulty_chips.h"
#include "tmex/chips/chips.h"

namespace bridges {

namespace {

using usbip::Clock;

double Uptime() {
  timespec t{};
  clock_gettime(CLOCK_BOOTTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- The line ---------------------------------------------------------------------------------

// The chips' conversions in a fiftieth of their time, so that a check's reading need not wait
// 750 ms of the guest's slow clock; the slots stay as they are.
class FastClock final : public tmex::chips::Clock {
 public:
  tmex::chips::Micros Now() const override { return real_.Now() * 50; }

 private:
  tmex::chips::SteadyClock real_;
};

// The kernel test's chips (settings-file notation: CRC first, family code last).
tmex::Rom RomOf(const char* id) {
  tmex::Rom rom{};
  for (int i = 0; i < 8; ++i)
    rom[7 - i] = static_cast<uint8_t>(std::stoul(std::string(id + 2 * i, 2), nullptr, 16));
  return rom;
}

template <class Peer>
class PeerLine final : public Line {
 public:
  PeerLine() {
    for (const auto& [id, celsius] :
         {std::pair{"8F0008019D4A2110", -10.5}, std::pair{"6D00000B7C33E528", 23.0625}}) {
      const double c = celsius;
      net_.Attach(std::make_shared<tmex::chips::Thermometer>(
          RomOf(id), clock_, [c](tmex::chips::Micros) { return c; }));
    }
    peer_ = std::make_unique<Peer>(net_);
    fd_ = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + peer_->SlavePath());
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd_, TCSANOW, &tio);
    SetRate(9600);
  }
  ~PeerLine() override {
    peer_.reset();
    ::close(fd_);
  }

  int Fd() const override { return fd_; }

  void Send(const std::vector<uint8_t>& bytes) override {
    std::size_t done = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (done < bytes.size() && Clock::now() < until) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 5);
      }
    }
    sent_ += done;
  }

  void SetRate(long baud) override {
    // The peer reads the rate for each burst: it has to have what was sent at the old one first.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Consumed() < sent_ && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    speed_t speed = B50;  // no peer reads anything at this one
    switch (baud) {
      case 9600:
        speed = B9600;
        break;
      case 19200:
        speed = B19200;
        break;
      case 57600:
        speed = B57600;
        break;
      case 115200:
        speed = B115200;
        break;
      default:
        break;
    }
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd_, TCSANOW, &tio);
  }

  // The DS2480B peer takes a flush of the line as the break it cannot be sent.
  void Break() override { ::tcflush(fd_, TCIOFLUSH); }

 private:
  uint64_t Consumed() const {
    const auto c = peer_->GetCounts();
    if constexpr (std::is_same_v<Peer, tmex::peers::LineDriverPeer>) {
      return c.bytesIn;
    } else {
      return c.resets + c.slots + c.wrongRate;
    }
  }

  FastClock clock_;
  test_support::FaultyNet net_;
  std::unique_ptr<Peer> peer_;
  int fd_ = -1;
  uint64_t sent_ = 0;
};

// ---- Descriptors ------------------------------------------------------------------------------

struct Model {
  usbip::Identity id;
  uint8_t outEp, inEp, intEp;  // endpoint numbers; intEp 0: none
  std::size_t packet;
  std::vector<uint8_t> config;  // after the 9-byte header
  uint8_t interfaces;
  std::vector<std::string> strings;
};

std::vector<uint8_t> Endpoint(uint8_t address, uint8_t type, uint8_t size, uint8_t interval) {
  return {7, 5, address, type, size, 0, interval};
}

Model ModelOf(Chip chip) {
  Model m{};
  const auto add = [&m](std::vector<uint8_t> part) {
    m.config.insert(m.config.end(), part.begin(), part.end());
  };
  switch (chip) {
    case Chip::Ftdi:  // FT232R: bcdDevice 6.00 is what ftdi_sio takes for one
      m.id = {0x0403, 0x6001, 0x0600, 0, 0, 0, 1, "/sys/devices/qx517/ft232r"};
      m.outEp = 2, m.inEp = 1, m.intEp = 0, m.packet = 64, m.interfaces = 1;
      add({9, 4, 0, 0, 2, 0xFF, 0xFF, 0xFF, 2});
      add(Endpoint(0x81, 2, 64, 0));
      add(Endpoint(0x02, 2, 64, 0));
      m.strings = {"FTDI", "FT232R USB UART", "QX517FT1"};
      break;
    case Chip::Ch340:
      m.id = {0x1A86, 0x7523, 0x0264, 0xFF, 0, 0, 1, "/sys/devices/qx517/ch340"};
      m.outEp = 2, m.inEp = 2, m.intEp = 1, m.packet = 32, m.interfaces = 1;
      add({9, 4, 0, 0, 3, 0xFF, 0x01, 0x02, 0});
      add(Endpoint(0x82, 2, 32, 0));
      add(Endpoint(0x02, 2, 32, 0));
      add(Endpoint(0x81, 3, 8, 1));
      m.strings = {"", "USB Serial"};
      break;
    case Chip::Cp2102:
      m.id = {0x10C4, 0xEA60, 0x0100, 0, 0, 0, 1, "/sys/devices/qx517/cp2102"};
      m.outEp = 1, m.inEp = 1, m.intEp = 0, m.packet = 64, m.interfaces = 1;
      add({9, 4, 0, 0, 2, 0xFF, 0, 0, 2});
      add(Endpoint(0x81, 2, 64, 0));
      add(Endpoint(0x01, 2, 64, 0));
      m.strings = {"Silicon Labs", "CP2102 USB to UART Bridge Controller", "QX517CP1"};
      break;
    case Chip::Acm:  // a communications-class interface with the data interface it unites
      m.id = {0x1209, 0x0001, 0x0100, 2, 0, 0, 2, "/sys/devices/qx517/acm"};
      m.outEp = 2, m.inEp = 1, m.intEp = 3, m.packet = 64, m.interfaces = 2;
      add({9, 4, 0, 0, 1, 0x02, 0x02, 0x01, 0});
      add({5, 0x24, 0x00, 0x10, 0x01});  // header, CDC 1.10
      add({5, 0x24, 0x01, 0x00, 0x01});  // call management
      add({4, 0x24, 0x02, 0x06});        // ACM: line coding and state, send break
      add({5, 0x24, 0x06, 0x00, 0x01});  // union
      add(Endpoint(0x83, 3, 16, 16));
      add({9, 4, 1, 0, 2, 0x0A, 0, 0, 0});
      add(Endpoint(0x81, 2, 64, 0));
      add(Endpoint(0x02, 2, 64, 0));
      m.strings = {"QX517", "1-Wire CDC adapter", "QX517AC1"};
      break;
  }
  return m;
}

std::vector<uint8_t> DeviceDescriptor(const Model& m) {
  const usbip::Identity& id = m.id;
  const bool named = !m.strings.empty();
  return {18,
          1,
          0x00,
          0x02,
          id.deviceClass,
          id.subClass,
          id.protocol,
          8,
          static_cast<uint8_t>(id.vendor),
          static_cast<uint8_t>(id.vendor >> 8),
          static_cast<uint8_t>(id.product),
          static_cast<uint8_t>(id.product >> 8),
          static_cast<uint8_t>(id.release),
          static_cast<uint8_t>(id.release >> 8),
          static_cast<uint8_t>(named && !m.strings[0].empty() ? 1 : 0),
          static_cast<uint8_t>(m.strings.size() >= 2 ? 2 : 0),
          static_cast<uint8_t>(m.strings.size() >= 3 ? 3 : 0),
          1};
}

std::vector<uint8_t> ConfigDescriptor(const Model& m) {
  std::vector<uint8_t> d = {9, 2, 0, 0, m.interfaces, 1, 0, 0x80, 50};
  d.insert(d.end(), m.config.begin(), m.config.end());
  return d;
}

// FTDI modem status (CTS, DSR, DCD) and line status (transmitter empty).
constexpr uint8_t kFtdiModem = 0xB1;
constexpr uint8_t kFtdiLine = 0x60;
constexpr std::size_t kFtdiPayload = 62;

}  // namespace

std::optional<Chip> ChipNamed(const std::string& name) {
  if (name == "ftdi") return Chip::Ftdi;
  if (name == "ch340") return Chip::Ch340;
  if (name == "cp2102") return Chip::Cp2102;
  if (name == "acm") return Chip::Acm;
  return std::nullopt;
}

const char* ChipName(Chip chip) {
  switch (chip) {
    case Chip::Ftdi:
      return "FT232R";
    case Chip::Ch340:
      return "CH340";
    case Chip::Cp2102:
      return "CP2102";
    case Chip::Acm:
      return "CDC-ACM";
  }
  return "?";
}

double FtdiBaud(uint16_t value, uint16_t index) {
  // The fraction's code (value bits 14-15, index bit 0) in eighths.
  static constexpr int kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
  const uint32_t whole = value & 0x3FFF;
  const int code = (value >> 14) | ((index & 1) << 2);
  if (whole == 0 && code == 0) return 3e6;
  if (whole == 1 && code == 0) return 2e6;
  return 3e6 * 8 / static_cast<double>(whole * 8 + static_cast<uint32_t>(kEighths[code]));
}

double Ch341Baud(uint8_t prescaler, uint8_t divisor) {
  const int ps = prescaler & 3;
  const int fact = (prescaler >> 2) & 1;
  const int div = 0x100 - divisor;
  if (div == 0x100) return 0;
  return 48e6 / (static_cast<double>(1 << (12 - 3 * ps - fact)) * div);
}

long StandardRate(double baud) {
  for (long rate : {9600L, 19200L, 57600L, 115200L}) {
    if (std::fabs(baud - static_cast<double>(rate)) <= 0.02 * static_cast<double>(rate))
      return rate;
  }
  return 0;
}

std::unique_ptr<Line> MakeLine(const std::string& bus) {
  if (bus == "ds2480b") return std::make_unique<PeerLine<tmex::peers::LineDriverPeer>>();
  if (bus == "passive") return std::make_unique<PeerLine<tmex::peers::PassiveBusPeer>>();
  return nullptr;
}

Bridge::Bridge(Chip chip, Line& line, std::string controlFile)
    : chip_(chip),
      line_(line),
      controlFile_(std::move(controlFile)),
      standard_(DeviceDescriptor(ModelOf(chip)), ConfigDescriptor(ModelOf(chip)),
                ModelOf(chip).strings) {}

usbip::Identity Bridge::Identity() const { return ModelOf(chip_).id; }

std::size_t Bridge::Packet() const { return ModelOf(chip_).packet; }

int Bridge::ExtraFd() const { return line_.Fd(); }

Clock::time_point Bridge::Deadline() const {
  const auto soon = Clock::now() + std::chrono::milliseconds(20);
  if (chip_ == Chip::Ftdi && !received_.empty() && !pendingIn_.empty())
    return std::min(soon, firstReceived_ + std::chrono::milliseconds(events_.latencyMs));
  return soon;
}

void Bridge::Submit(usbip::Server& server, const usbip::Urb& urb) {
  static const Model kModels[] = {ModelOf(Chip::Ftdi), ModelOf(Chip::Ch340), ModelOf(Chip::Cp2102),
                                  ModelOf(Chip::Acm)};
  const Model& m = kModels[static_cast<int>(chip_)];
  if (urb.ep == 0) return Control(server, urb);
  if (!urb.in && urb.ep == m.outEp) return Out(server, urb.seqnum, urb.out);
  if (urb.in && urb.ep == m.inEp) {
    pendingIn_.emplace_back(urb.seqnum, urb.length);
    return FillIn(server);
  }
  // Modem-status notifications: none to give, so the transfer waits.
  if (urb.in && m.intEp != 0 && urb.ep == m.intEp) return;
  server.Stall(urb.seqnum);
}

void Bridge::Unlinked(uint32_t seqnum) {
  std::erase_if(pendingIn_, [seqnum](const auto& p) { return p.first == seqnum; });
  std::erase_if(heldOut_, [seqnum](const Held& h) { return h.seqnum == seqnum; });
}

void Bridge::Control(usbip::Server& server, const usbip::Urb& urb) {
  if (standard_.Handle(server, urb)) return;
  std::vector<uint8_t> in;
  if (!Vendor(urb, in)) {
    std::fprintf(stderr, "bridge: %s refuses request %02X %02X value %04X index %04X\n",
                 ChipName(chip_), urb.setup.type, urb.setup.request, urb.setup.value,
                 urb.setup.index);
    return server.Stall(urb.seqnum);
  }
  if ((urb.setup.type & 0x80) != 0) {
    in.resize(
        std::min<std::size_t>(in.size(), std::min<std::size_t>(urb.setup.length, urb.length)));
    return server.Complete(urb.seqnum, 0, in);
  }
  server.Complete(urb.seqnum, 0, {}, urb.length);
}

void Bridge::SetRate(double baud) {
  ++events_.rateRequests;
  const long rate = StandardRate(baud);
  if (rate == 0) {
    ++events_.wrongRates;
    std::printf("%.2f rate %.1f baud: no standard rate\n", Uptime(), baud);
  }
  events_.baud = rate;
  line_.SetRate(rate);
}

void Bridge::SetBreak(bool on) {
  if (on && !breakOn_) {
    ++events_.breaks;
    line_.Break();
  }
  breakOn_ = on;
}

bool Bridge::Vendor(const usbip::Urb& urb, std::vector<uint8_t>& in) {
  const usbip::Setup& s = urb.setup;
  const uint8_t* data = urb.out.data();
  switch (chip_) {
    case Chip::Ftdi:
      if ((s.type & 0x60) != 0x40) return false;
      switch (s.request) {
        case 0x00:  // reset, purge
          received_.clear();
          return true;
        case 0x01:  // modem control
        case 0x02:  // flow control
        case 0x06:  // event character
        case 0x07:  // error character
        case 0x0B:  // bit mode
          return true;
        case 0x03:
          SetRate(FtdiBaud(s.value, s.index));
          return true;
        case 0x04:  // data bits, parity, stop bits, and the break (bit 14)
          SetBreak((s.value & 0x4000) != 0);
          return true;
        case 0x05:
          in = {kFtdiModem, kFtdiLine};
          return true;
        case 0x09:
          events_.latencyMs = std::max(1, s.value & 0xFF);
          events_.latencies.push_back(events_.latencyMs);
          std::printf("%.2f latency timer %d ms\n", Uptime(), events_.latencyMs);
          return true;
        case 0x0A:
          in = {static_cast<uint8_t>(events_.latencyMs)};
          return true;
        case 0x0C:  // pins
          in = {0};
          return true;
        case 0x90:  // EEPROM word: blank
          in = {0, 0};
          return true;
        default:
          return false;
      }
    case Chip::Ch340: {
      if ((s.type & 0x60) != 0x40) return false;
      const auto reg = [this](uint8_t r) -> uint8_t {
        switch (r) {
          case 0x05:
            return ch341Break_;
          case 0x06:  // modem status, active low: CTS, DSR, DCD
            return 0xF4;
          case 0x12:
            return ch341Prescaler_;
          case 0x13:
            return ch341Divisor_;
          case 0x18:
            return ch341Lcr_;
          default:
            return 0;
        }
      };
      switch (s.request) {
        case 0x5F:  // version
          in = {0x31, 0x00};
          return true;
        case 0xA1:  // serial init
        case 0xA4:  // modem control
          return true;
        case 0x95:
          in = {reg(static_cast<uint8_t>(s.value)), reg(static_cast<uint8_t>(s.value >> 8))};
          return true;
        case 0x9A: {
          bool rate = false;
          bool brk = false;
          for (const auto& [r, v] :
               {std::pair{static_cast<uint8_t>(s.value >> 8), static_cast<uint8_t>(s.index >> 8)},
                std::pair{static_cast<uint8_t>(s.value), static_cast<uint8_t>(s.index)}}) {
            if (r == 0x12) ch341Prescaler_ = v, rate = true;
            if (r == 0x13) ch341Divisor_ = v, rate = true;
            if (r == 0x05) ch341Break_ = v, brk = true;
            if (r == 0x18) ch341Lcr_ = v;
          }
          if (rate) SetRate(Ch341Baud(ch341Prescaler_, ch341Divisor_));
          if (brk) SetBreak((ch341Break_ & 0x01) == 0);
          return true;
        }
        default:
          return false;
      }
    }
    case Chip::Cp2102:
      if (s.request == 0xFF && (s.type & 0x60) == 0x40) {  // vendor-specific
        if (s.value == 0x370B) in = {0x02};                // part number: CP2102
        if (s.value == 0x000E) in = {1, 0, 0};             // firmware version
        return !in.empty();
      }
      if ((s.type & 0x60) != 0x40) return false;
      switch (s.request) {
        case 0x00:  // interface enable
        case 0x03:  // line control
        case 0x07:  // modem handshaking
        case 0x13:  // flow
        case 0x19:  // special characters
          return true;
        case 0x12:  // purge
          received_.clear();
          return true;
        case 0x01:  // rate as a divisor of 3.6864 MHz
          if (s.value == 0) return false;
          SetRate(3686400.0 / s.value);
          return true;
        case 0x1E:
          if (urb.out.size() < 4) return false;
          SetRate(usbip::Le32(data));
          return true;
        case 0x1D: {
          const auto b = static_cast<uint32_t>(events_.baud);
          in = {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8),
                static_cast<uint8_t>(b >> 16), static_cast<uint8_t>(b >> 24)};
          return true;
        }
        case 0x04:
          in = {0x00, 0x08};
          return true;
        case 0x05:
          SetBreak(s.value != 0);
          return true;
        case 0x08:  // modem status: DTR, RTS, CTS, DSR, DCD
          in = {0xB3};
          return true;
        case 0x10: {  // communication status: what waits in the output queue at bytes 12-15
          std::size_t queued = 0;
          for (const Held& h : heldOut_) queued += h.data.size();
          in.assign(19, 0);
          for (int i = 0; i < 4; ++i) in[12 + i] = static_cast<uint8_t>(queued >> (8 * i));
          return true;
        }
        case 0x14:  // flow control
          in.assign(16, 0);
          return true;
        case 0x15:  // embedded events: their escape character, 0 for none
          cp210xEscape_ = static_cast<uint8_t>(s.value);
          return true;
        default:
          return false;
      }
    case Chip::Acm:
      if ((s.type & 0x60) != 0x20) return false;
      switch (s.request) {
        case 0x20:  // SET_LINE_CODING
          if (urb.out.size() < 7) return false;
          lineCoding_.assign(urb.out.begin(), urb.out.begin() + 7);
          SetRate(usbip::Le32(data));
          return true;
        case 0x21:
          in = lineCoding_;
          return true;
        case 0x22:  // SET_CONTROL_LINE_STATE
          return true;
        case 0x23:  // SEND_BREAK: 0xFFFF until the next one, 0 off, else that many ms
          SetBreak(s.value != 0);
          if (s.value != 0 && s.value != 0xFFFF) SetBreak(false);
          return true;
        default:
          return false;
      }
  }
  return false;
}

void Bridge::Out(usbip::Server& server, uint32_t seqnum, const std::vector<uint8_t>& data) {
  if (stalled_) {
    heldOut_.push_back(Held{seqnum, data});
    return;
  }
  line_.Send(data);
  events_.bytesOut += data.size();
  server.Complete(seqnum, 0, {}, static_cast<uint32_t>(data.size()));
  sentAt_ = Clock::now();
}

// Where a slow exchange spent its time, for a check that failed on a bound.
void Bridge::Slow(const char* what, Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
  if (ms > std::chrono::milliseconds(100))
    std::printf("%.2f slow: %s %lld ms\n", Uptime(), what, static_cast<long long>(ms.count()));
}

void Bridge::ReadControl() {
  if (controlFile_.empty() || Clock::now() - controlRead_ < std::chrono::milliseconds(20)) return;
  controlRead_ = Clock::now();
  std::ifstream f(controlFile_);
  std::string text;
  std::getline(f, text);
  if (text == control_) return;
  control_ = text;
  if (text == "stall") {
    stalled_ = true;
    std::printf("%.2f stalled\n", Uptime());
  } else {
    if (stalled_) std::printf("%.2f taking data again\n", Uptime());
    stalled_ = false;
  }
}

void Bridge::FillIn(usbip::Server& server) {
  const auto now = Clock::now();
  while (!pendingIn_.empty() && !received_.empty()) {
    const std::size_t room = std::min<std::size_t>(pendingIn_.front().second, Packet());
    std::vector<uint8_t> in;
    if (chip_ == Chip::Ftdi) {
      // The FTDI holds what it received until its buffer fills or its latency timer runs out.
      if (received_.size() < kFtdiPayload &&
          now < firstReceived_ + std::chrono::milliseconds(events_.latencyMs))
        return;
      in = {kFtdiModem, kFtdiLine};
    }
    while (!received_.empty() && in.size() < room) {
      const uint8_t b = received_.front();
      if (chip_ == Chip::Cp2102 && cp210xEscape_ != 0 && b == cp210xEscape_) {
        if (in.size() + 2 > room) break;
        in.push_back(b);
        in.push_back(0);
      } else {
        in.push_back(b);
      }
      received_.pop_front();
      ++events_.bytesIn;
    }
    Slow("the host read the line's bytes", firstReceived_);
    server.Complete(pendingIn_.front().first, 0, in);
    pendingIn_.pop_front();
    firstReceived_ = now;
  }
}

void Bridge::Tick(usbip::Server& server) {
  ReadControl();
  while (!stalled_ && !heldOut_.empty()) {
    Held h = std::move(heldOut_.front());
    heldOut_.pop_front();
    Out(server, h.seqnum, h.data);
  }
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(line_.Fd(), buf, sizeof buf);
    if (n <= 0) break;
    if (received_.empty()) firstReceived_ = Clock::now();
    if (sentAt_) Slow("the line answered", *sentAt_);
    sentAt_.reset();
    received_.insert(received_.end(), buf, buf + n);
  }
  FillIn(server);
}

}  // namespace bridges

#include "tests/peers/line_driver_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tmex::peers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A character is 10 bit times: start, 8 data, stop.
constexpr double CharMicros(long baud) { return 10.0 * 1e6 / static_cast<double>(baud); }
// 1-Wire time at standard speed: reset low plus high time, one slot, and the three slots the
// accelerator runs for each of the four ROM bits in a byte.
constexpr double kResetMicros = 512.0 + 584.0;
constexpr double kSlotMicros = 70.0;
constexpr double kByteMicros = 8 * kSlotMicros;
constexpr double kAcceleratedMicros = 12 * kSlotMicros;

// Neither a reset reply (11xx xxxx), a read-parameter reply (0000 VVV0), a bit reply to 81 or 91,
// nor any configuration reply set-up expects.
constexpr uint8_t kGarbage[] = {0x5C, 0xA6, 0x3B, 0x2D};

constexpr int kBaudParam = 7;
constexpr long kRates[] = {9600, 19200, 57600, 115200};  // by value code, bits 1-0

constexpr uint8_t kE1 = 0xE1;
constexpr uint8_t kE3 = 0xE3;
constexpr int kPullupParam = 3;  // SPUD
constexpr uint8_t kPullupInfinite = 7;
constexpr uint8_t kTerminate = 0xF1;
// After a strong pull-up to 5 V: the upper three bits of a pulse command, type 0.
constexpr uint8_t kPulseResponse = 0xEC;
constexpr uint8_t kStray = 0x5F;

uint8_t ResetCode(ResetReply r) {
  switch (r) {
    case ResetReply::Short:
      return 0;
    case ResetReply::Presence:
      return 1;
    case ResetReply::AlarmingPresence:
      return 2;
    case ResetReply::NoPresence:
      break;
  }
  return 3;
}

}  // namespace

LineDriverPeer::LineDriverPeer(test_support::FaultyNet& net, Options options)
    : net_(net), options_(options), pty_(true) {
  thread_ = std::thread([this] { Run(); });
}

LineDriverPeer::~LineDriverPeer() {
  stop_ = true;
  thread_.join();
}

void LineDriverPeer::Arm(Fault fault, Trigger when) {
  std::lock_guard lock(mutex_);
  if (when.kind == Trigger::Kind::Now) {
    Start(fault);
    return;
  }
  armed_ = fault;
  trigger_ = when;
  resetsUntilFault_ = when.value;
}

bool LineDriverPeer::HasRead(uint64_t bytes) const {
  std::lock_guard lock(mutex_);
  return counts_.bytesIn >= bytes;
}

LineDriverPeer::Counts LineDriverPeer::GetCounts() const {
  std::lock_guard lock(mutex_);
  Counts c = counts_;
  c.rate = chipRate_;
  return c;
}

void LineDriverPeer::WithNet(const std::function<void(test_support::FaultyNet&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(net_);
}

void LineDriverPeer::Start(Fault fault) {
  if (fault == Fault::MissCalibration) {
    missCalibration_ = true;
    armed_ = Fault::None;
    return;
  }
  if (fault == Fault::PowerLoss) {
    PowerUp();
    armed_ = Fault::None;
    return;
  }
  active_ = fault;
  armed_ = Fault::None;
  if (fault == Fault::HangUp) hangUpAfterChunk_ = true;
  if (fault == Fault::Babble) babbleUntil_ = SteadyClock::now() + kBabbleFor;
}

// Keeps the host's input queue full, as a device that streams at its own rate would.
void LineDriverPeer::Babble() {
  const std::string noise(512, '\x5A');
  (void)!::write(pty_.Master(), noise.data(), noise.size());
}

bool LineDriverPeer::Answers() const {
  return !deaf_ && (active_ == Fault::None || active_ == Fault::GarbleReset ||
                    active_ == Fault::GarbleBits || active_ == Fault::GarbleConfig);
}

void LineDriverPeer::PowerUp() {
  awaitingCalibration_ = true;
  deaf_ = false;
  dataMode_ = false;
  pendingE3_ = false;
  accelerator_ = false;
  if (pullupHeld_) net_.SetStrongPullup(false);
  pullupHeld_ = false;
  std::fill(std::begin(config_), std::end(config_), 0);
  chipRate_ = 9600;
}

uint8_t LineDriverPeer::Garbage() { return kGarbage[variety_++ % std::size(kGarbage)]; }

void LineDriverPeer::Run() {
  // Paced replies are due to the microsecond; the default 50 us of timer slack would add to each.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  uint8_t buf[512];
  HeldReplies held;
  while (!stop_ && pty_.Master() >= 0) {
    if (held.HandOnDue(pty_, stop_)) return;
    bool babbling = false;
    bool stalled = false;
    {
      std::lock_guard lock(mutex_);
      babbling = active_ == Fault::Babble && SteadyClock::now() < babbleUntil_;
      stalled = active_ == Fault::Stall;
    }
    if (stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (babbling) Babble();
    short revents = 0;
    const auto wait =
        babbling ? SteadyClock::duration::zero() : held.Until(std::chrono::milliseconds(20));
    if (PollReadable(pty_.Master(), wait, revents) <= 0) continue;
    if ((revents & POLLIN) == 0) {
      // No slave open at the moment: nothing to do until the backend opens it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const ssize_t got = ::read(pty_.Master(), buf, sizeof buf);
    if (got <= 0) {
      if (got < 0 && errno == EIO) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (buf[0] != TIOCPKT_DATA) {
      // The host emptied its queues: that follows its break, so the chip starts over. What a
      // bridge still holds is past the host's queues and comes all the same.
      if ((buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) != 0) {
        std::lock_guard lock(mutex_);
        PowerUp();
      }
      continue;
    }
    const auto arrived = SteadyClock::now();
    // Read as soon as they come, even while replies are held: the host's rate now is the rate
    // these bytes were sent at, since the backend switches the port only once what it sent
    // before has been answered (or, at the rate command, waited for long enough).
    const long hostRate = pty_.Baud();
    std::string out;
    bool hangUp = false;
    double span = 0;
    {
      std::lock_guard lock(mutex_);
      ++counts_.chunks;
      hostRate_ = hostRate;
      inClock_ = busClock_ = outClock_ = busMicros_ = 0;
      replies_.clear();
      HandleChunk(buf + 1, static_cast<std::size_t>(got - 1));
      // The line carries both ways at once: the bytes in, then the last reply.
      const double line = inClock_ + (outClock_ > 0 ? CharMicros(chipRate_) : 0);
      counts_.floorMicros += std::max(line, busMicros_);
      out.swap(replies_);
      counts_.bytesOut += out.size();
      hangUp = hangUpAfterChunk_;
      span = std::max(inClock_, outClock_);
    }
    auto due = arrived + options_.latency;
    if (options_.paced) due += std::chrono::microseconds(static_cast<int64_t>(span));
    held.Push(due, std::move(out), hangUp);
  }
}

void LineDriverPeer::HandleChunk(const uint8_t* data, std::size_t len) {
  const double charMicros = CharMicros(hostRate_ > 0 ? hostRate_ : 9600);
  for (std::size_t i = 0; i < len; ++i) {
    ++counts_.bytesIn;
    inClock_ += charMicros;
    if (hostRate_ != chipRate_) {
      // Not a byte the chip can read; its rate may have changed earlier in this very burst.
      ++counts_.wrongRate;
      if (!options_.silentAtWrongRate) Reply(Garbage(), 0);
      continue;
    }
    if (!Answers()) continue;
    HandleByte(data[i]);
  }
}

// A reply once busMicros of 1-Wire work, which starts when the byte is in and the work before it
// is done, is over; sent at the chip's rate.
void LineDriverPeer::Reply(uint8_t b, double busMicros) {
  if (!Answers()) return;
  busClock_ = std::max(busClock_, inClock_) + busMicros;
  busMicros_ += busMicros;
  outClock_ = std::max(outClock_, busClock_) + CharMicros(chipRate_);
  if (hostRate_ != chipRate_) {
    if (options_.silentAtWrongRate) return;
    b = Garbage();
  }
  replies_.push_back(static_cast<char>(b));
}

void LineDriverPeer::HandleByte(uint8_t b) {
  if (awaitingCalibration_) {
    awaitingCalibration_ = false;
    ++counts_.calibrations;
    if (missCalibration_) {
      missCalibration_ = false;
      deaf_ = true;
    }
    return;  // only sets the chip's timing; no reply, no bus activity
  }
  if (dataMode_) {
    if (pendingE3_) {
      pendingE3_ = false;
      if (b == kE3) {
        DataByte(b);
        return;
      }
      dataMode_ = false;  // the E3 was a switch; b is a command
    } else if (b == kE3) {
      pendingE3_ = true;
      return;
    } else {
      DataByte(b);
      return;
    }
  }
  Command(b);
}

// The strong pull-up ends and the pulse response byte goes out.
void LineDriverPeer::EndPullup() {
  net_.SetStrongPullup(false);
  pullupHeld_ = false;
  Reply(kPulseResponse, 0);
}

void LineDriverPeer::Command(uint8_t b) {
  if (pullupHeld_) {
    EndPullup();
    if (b == kTerminate) return;  // gives no reply of its own
  }
  if (b == kE1) {
    dataMode_ = true;
    return;
  }
  if ((b & 0x80) == 0) {  // configuration
    if ((b & 1) == 0) return;
    const int param = (b >> 4) & 7;
    const uint8_t garble = active_ == Fault::GarbleConfig ? 0x80 : 0x00;
    if (param == 0) {
      Reply(static_cast<uint8_t>((config_[(b >> 1) & 7] << 1) | garble), 0);
      return;
    }
    const auto value = static_cast<uint8_t>((b >> 1) & 7);
    if (param == kBaudParam) {
      if (options_.ignoresRateSwitch) {
        Reply(static_cast<uint8_t>((b & 0xFE) | garble), 0);
        return;
      }
      // The reply already goes out at the new rate.
      const long rate = kRates[value & 3];
      if (rate != chipRate_) ++counts_.rateSwitches;
      chipRate_ = rate;
    }
    config_[param] = value;
    Reply(static_cast<uint8_t>((b & 0xFE) | garble), 0);
    return;
  }
  switch (b & 0xE0) {
    case 0x80: {  // single bit; bit 1 puts the bus on the strong pull-up right after the slot
      const uint8_t seen = net_.TouchBit(static_cast<uint8_t>((b >> 4) & 1));
      const uint8_t fixed = active_ == Fault::GarbleBits ? (b & 0x7C) : (b & 0xFC);
      Reply(static_cast<uint8_t>(fixed | (seen ? 3 : 0)), kSlotMicros);
      if ((b & 0x02) != 0) {
        net_.SetStrongPullup(true);
        pullupHeld_ = true;
        // A predefined duration: shorter than any conversion here, where the host's next
        // command comes in modelled time after the conversion's end.
        if (config_[kPullupParam] != kPullupInfinite) EndPullup();
      }
      return;
    }
    case 0xA0:  // search accelerator on/off
      accelerator_ = ((b >> 4) & 1) != 0;
      searchBit_ = 0;
      searchError_ = false;
      return;
    case 0xC0: {  // 1-Wire reset
      ++counts_.resets;
      if (armed_ != Fault::None && trigger_.kind == Trigger::Kind::AtReset &&
          --resetsUntilFault_ <= 0) {
        Start(armed_);
        if (active_ != Fault::GarbleReset) return;
      }
      const uint8_t code = ResetCode(net_.Reset());
      const uint8_t reply = active_ == Fault::GarbleReset ? static_cast<uint8_t>(0x0C | code)
                                                          : static_cast<uint8_t>(0xCC | code);
      Reply(reply, kResetMicros);
      return;
    }
    default:  // pulse and mode commands this peer has no use for
      return;
  }
}

void LineDriverPeer::DataByte(uint8_t b) {
  if (accelerator_) {
    Reply(AcceleratedByte(b), kAcceleratedMicros);
    return;
  }
  Reply(net_.TouchByte(b), kByteMicros);
  if (armed_ != Fault::None && trigger_.kind == Trigger::Kind::AfterDataByte &&
      b == trigger_.value) {
    if (armed_ == Fault::StrayByte) {
      Reply(kStray, 0);
      armed_ = Fault::None;
    } else {
      Start(armed_);
    }
  }
}

uint8_t LineDriverPeer::AcceleratedByte(uint8_t b) {
  uint8_t out = 0;
  for (int k = 0; k < 4; ++k) {
    const uint8_t wanted = static_cast<uint8_t>((b >> (2 * k + 1)) & 1);
    const uint8_t bit = net_.TouchBit(1);
    const uint8_t complement = net_.TouchBit(1);
    uint8_t flag = 0;
    uint8_t taken = 0;
    if (searchError_ || (bit != 0 && complement != 0)) {
      searchError_ = true;  // nobody answered: ones from here on
      flag = 1;
      taken = 1;
    } else if (bit == 0 && complement == 0) {
      flag = 1;
      taken = wanted;
    } else {
      taken = bit;
    }
    net_.TouchBit(taken);
    out = static_cast<uint8_t>(out | (flag << (2 * k)) | (taken << (2 * k + 1)));
    searchBit_ = (searchBit_ + 1) % 64;
  }
  return out;
}

}  // namespace tmex::peers

#include "tests/peers/passive_bus_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace tmex::peers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Presence pulses pull some of bits 4-6 of the reset's echo low: which ones depends on when
// each chip starts its pulse and how long it holds it.
constexpr uint8_t kPresenceEchoes[] = {0xE0, 0xC0, 0x80, 0xD0, 0x90};
// A chip sending 0 holds the line 15-60 us: bit 0 of the echo, and up to bit 5.
constexpr uint8_t kZeroEchoes[] = {0xFE, 0xC0, 0xF8, 0xFC, 0xE0, 0xF0};
// Neither a reset echo (low bits set) nor a slot echo (no single low run from bit 0).
constexpr uint8_t kGarbage[] = {0x5A, 0xA5, 0x69, 0x3C};

}  // namespace

PassiveBusPeer::PassiveBusPeer(test_support::FaultyNet& net, Options options)
    : net_(net), options_(options), pty_(false) {
  thread_ = std::thread([this] { Run(); });
}

PassiveBusPeer::~PassiveBusPeer() {
  stop_ = true;
  thread_.join();
}

void PassiveBusPeer::Arm(Fault fault, Trigger when) {
  std::lock_guard lock(mutex_);
  if (when.kind == Trigger::Kind::Now) {
    Start(fault);
    return;
  }
  armed_ = fault;
  trigger_ = when;
  untilFault_ = when.value;
}

bool PassiveBusPeer::Stalled() const {
  std::lock_guard lock(mutex_);
  return active_ == Fault::Stall;
}

PassiveBusPeer::Counts PassiveBusPeer::GetCounts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void PassiveBusPeer::WithNet(const std::function<void(test_support::FaultyNet&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(net_);
}

void PassiveBusPeer::Start(Fault fault) {
  active_ = fault;
  armed_ = Fault::None;
  if (fault == Fault::HangUp) hangUpAfterChunk_ = true;
}

void PassiveBusPeer::Run() {
  // Paced echoes are due to the microsecond; the default 50 us of timer slack would add to each.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  uint8_t buf[512];
  HeldReplies held;
  while (!stop_) {
    if (held.HandOnDue(pty_, stop_)) return;
    if (Stalled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    short revents = 0;
    if (PollReadable(pty_.Master(), held.Until(std::chrono::milliseconds(20)), revents) <= 0 ||
        (revents & POLLIN) == 0) {
      continue;
    }
    const ssize_t got = ::read(pty_.Master(), buf, sizeof buf);
    if (got <= 0) continue;
    const auto arrived = SteadyClock::now();
    // The backend switches only between bursts, once their echoes are in: this is the rate
    // these characters were sent at.
    const long baud = pty_.Baud();
    std::string out;
    bool hangUp = false;
    {
      std::lock_guard lock(mutex_);
      ++counts_.chunks;
      echoes_.clear();
      for (ssize_t i = 0; i < got; ++i) Echo(buf[i], baud);
      out.swap(echoes_);
      hangUp = hangUpAfterChunk_;
    }
    auto due = arrived + options_.latency;
    if (options_.paced && baud > 0) {
      due += std::chrono::microseconds(
          static_cast<int64_t>(static_cast<double>(got) * 10.0 * 1e6 / baud));
    }
    held.Push(due, std::move(out), hangUp);
  }
}

// Runs with mutex_ held; the echo goes to echoes_.
void PassiveBusPeer::Echo(uint8_t b, long baud) {
  const bool reset = baud == 9600 && b == 0xF0;
  const bool slot = baud == 115200 && (b == 0xFF || b == 0x00);
  if (reset) {
    ++counts_.resets;
    if (armed_ != Fault::None && trigger_.kind == Trigger::Kind::AtReset && --untilFault_ <= 0) {
      Start(armed_);
    }
  } else if (slot) {
    ++counts_.slots;
    if (armed_ != Fault::None && trigger_.kind == Trigger::Kind::AfterSlots && untilFault_-- <= 0) {
      Start(armed_);
    }
  } else {
    ++counts_.wrongRate;
  }
  if (!Echoes()) return;
  uint8_t echo = 0;
  if (active_ == Fault::Garble || (!reset && !slot)) {
    echo = Garbage();
  } else {
    echo = reset ? ResetEcho() : SlotEcho(b);
  }
  echoes_.push_back(static_cast<char>(echo));
}

uint8_t PassiveBusPeer::ResetEcho() {
  switch (net_.Reset()) {
    case ResetReply::Short:
      return 0x00;
    case ResetReply::NoPresence:
      return 0xF0;
    case ResetReply::Presence:
    case ResetReply::AlarmingPresence:
      break;
  }
  return kPresenceEchoes[variety_++ % std::size(kPresenceEchoes)];
}

uint8_t PassiveBusPeer::SlotEcho(uint8_t sent) {
  const uint8_t level = net_.TouchBit(sent == 0xFF ? 1 : 0);
  if (sent == 0x00 || net_.Shorted()) return 0x00;  // the line held low all along
  return level != 0 ? 0xFF : kZeroEchoes[variety_++ % std::size(kZeroEchoes)];
}

uint8_t PassiveBusPeer::Garbage() { return kGarbage[variety_++ % std::size(kGarbage)]; }

}  // namespace tmex::peers

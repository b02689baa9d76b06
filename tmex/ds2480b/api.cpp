// What the driver core calls: Open, and the link that turns Link operations into DS2480B
// exchanges. Each operation is one write and one read; a reply that does not come, comes short
// or makes no sense fails the link for good.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "tmex/ds2480b/ds2480b.h"
#include "tmex/ds2480b/protocol.h"
#include "tmex/onewire/onewire.h"
#include "tmex/seriallink/seriallink.h"

namespace tmex::ds2480b {

namespace {

namespace p = protocol;
using seriallink::Clock;
using seriallink::Rate;

class Ds2480bLink final : public seriallink::SerialLink {
 public:
  explicit Ds2480bLink(const Options& options)
      : SerialLink(options.replyAllowance, options.stats), target_(options.rate) {}
  ~Ds2480bLink() override {
    // A pull-up of infinite duration outlives the session otherwise, until a break.
    if (pullupHeld_) EndPullup();
  }

  int16_t Setup() override {
    int16_t r = TrySetup(target_, true);
    // No answer: a line driver that missed its calibration byte, one that cannot run at the
    // faster rate (or a cable or adapter that cannot), or none at all. Once more at 9600, where
    // every line driver starts.
    if (NoAnswer(r)) r = TrySetup(Rate::k9600, false);
    if (NoAnswer(r)) return Fail(TMEX_E_NO_ADAPTER);
    return r;
  }

  int16_t Reset(ResetReply& reply) override {
    p::Frame f(mode_);
    f.Reset();
    std::array<uint8_t, 1> in{};
    const int16_t r = Exchange(f, in.data());
    if (r < 0) return r;
    if (!p::DecodeReset(in[0], reply)) return Fail(TMEX_E_GARBLED);
    return 0;
  }

  int16_t TouchBit(uint8_t bit) override {
    p::Frame f(mode_);
    f.Bit(bit);
    std::array<uint8_t, 1> in{};
    const int16_t r = Exchange(f, in.data());
    if (r < 0) return r;
    uint8_t seen = 0;
    if (!p::DecodeBit(p::BitCommand(bit), in[0], seen)) return Fail(TMEX_E_GARBLED);
    return seen;
  }

  int16_t Block(uint8_t* data, std::size_t len) override {
    p::Frame f(mode_);
    f.Bytes(data, len);
    return Exchange(f, data);
  }

  // The byte as single bits, the last with the strong pull-up, which holds (its duration set
  // to infinite the first time) until the next exchange ends it.
  int16_t TouchByteWithPullup(uint8_t byte) override {
    p::Frame f(mode_);
    const bool configure = !pullupInfinite_;
    if (configure) f.Config(p::WriteParam(p::Param::StrongPullup, p::kPullupInfinite));
    for (int i = 0; i < 8; ++i) f.Bit(static_cast<uint8_t>((byte >> i) & 1), i == 7);
    std::array<uint8_t, 9> in{};
    const int16_t r = Exchange(f, in.data());
    if (r < 0) return r;
    const uint8_t* bits = in.data();
    if (configure) {
      if (!p::CheckWriteParam(p::WriteParam(p::Param::StrongPullup, p::kPullupInfinite), in[0])) {
        return Fail(TMEX_E_GARBLED);
      }
      pullupInfinite_ = true;
      ++bits;
    }
    pullupHeld_ = true;
    unsigned result = 0;
    for (int i = 0; i < 8; ++i) {
      const auto bit = static_cast<uint8_t>((byte >> i) & 1);
      uint8_t seen = 0;
      if (!p::DecodeBit(p::BitCommand(bit, i == 7), bits[i], seen)) return Fail(TMEX_E_GARBLED);
      result |= static_cast<unsigned>(seen) << i;
    }
    return static_cast<int16_t>(result);
  }

  int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) override {
    // One burst: the block follows the reset without waiting for its reply. When nobody
    // answered the reset the block went to an empty bus; its echo is dropped.
    p::Frame f(mode_);
    f.Reset();
    f.Bytes(data, len);
    std::vector<uint8_t> in(f.ReplyLength());
    const int16_t r = Exchange(f, in.data());
    if (r < 0) return r;
    if (!p::DecodeReset(in[0], reply)) return Fail(TMEX_E_GARBLED);
    if (Present(reply)) std::copy(in.begin() + 1, in.end(), data);
    return 0;
  }

  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override {
    result = SearchPassResult{};
    p::Frame f(mode_);
    f.Reset();
    f.AcceleratedSearch(choose);
    std::array<uint8_t, 18> in{};  // reset, the F0 echo, 16 search bytes
    static_assert(in.size() == 2 + 16);
    const int16_t r = Exchange(f, in.data());
    if (r < 0) return r;
    if (!p::DecodeReset(in[0], reply)) return Fail(TMEX_E_GARBLED);
    if (!Present(reply)) return 0;  // the pass ran on an empty bus: nothing to report
    std::array<uint8_t, 16> path{};
    std::copy(in.begin() + 2, in.end(), path.begin());
    p::DecodeSearch(path, result);
    return 0;
  }

 private:
  // One burst out, its whole reply back, within the bound for its size. A byte that came
  // before the burst or beyond its reply is one no request asked for: every later reply would
  // be read one byte off, so the link fails as garbled.
  int16_t Exchange(const p::Frame& f, uint8_t* reply) {
    if (Failure() != 0) return Failure();
    if (pullupHeld_) {
      const int16_t r = EndPullup();
      if (r < 0) return r;
    }
    const std::vector<uint8_t>& out = f.Out();
    const std::size_t inLen = f.ReplyLength();
    const auto deadline = Deadline(PerByte(), out.size() + inLen);
    Count(out.size(), inLen, true);
    if (Port().InputPending()) return Fail(TMEX_E_GARBLED);
    int16_t r = Port().Write(out.data(), out.size(), deadline);
    if (r == 0 && inLen > 0) r = Port().Read(reply, inLen, deadline);
    if (r == 0 && Port().InputPending()) r = TMEX_E_GARBLED;
    if (r < 0) return Fail(r);
    mode_ = f.EndMode();
    return 0;
  }

  // The termination command, and the pulse response byte the pull-up's end brings.
  int16_t EndPullup() {
    pullupHeld_ = false;
    p::Frame f(mode_);
    f.Terminate();
    uint8_t in = 0;
    const int16_t r = Exchange(f, &in);
    if (r < 0) return r;
    return p::CheckPulseResponse(in) ? int16_t{0} : Fail(TMEX_E_GARBLED);
  }

  std::chrono::microseconds PerByte() const {
    return LineRate() == Rate::k115200 ? kPerByteAt115200 : kPerByteAt9600;
  }

  // How long anything still on its way may take to come: a quarter more than the measured round
  // trip and a margin, within bounds; the most while the round trip is not known.
  Clock::duration Window() const {
    if (!roundTrip_) return kMaxSettle;
    return std::clamp<Clock::duration>(*roundTrip_ + *roundTrip_ / 4 + kSettleMargin, kSwitchWait,
                                       kMaxSettle);
  }

  // Drops what arrives until the line has been quiet for quiet; a line that never is (noise, or
  // not a DS2480B) fails as garbled.
  int16_t Settle(Clock::duration quiet) {
    return Port().DiscardUntilQuiet(quiet, Clock::now() + quiet + kSettleLimit);
  }

  // Break and the calibration byte at 9600, the configuration and a read of the rate (at 9600,
  // which measures the round trip), the switch to target, and a reset.
  int16_t TrySetup(Rate target, bool firstTry) {
    StartOver();
    // The break ends a strong pull-up and brings back the power-up configuration.
    pullupHeld_ = false;
    pullupInfinite_ = false;
    // The break leaves the chip at 9600, whatever it ran at before: the port goes there first.
    int16_t r = SwitchRate(Rate::k9600);
    if (r < 0) return Fail(r);
    r = Port().Break(kBreakHold, Clock::now() + ReplyAllowance());
    if (r < 0) return Fail(r);
    mode_ = p::Mode::Command;  // where a master reset leaves the chip
    const uint8_t calibrate = p::kReset;
    Count(1, 0, false);  // answered by nobody: not a turnaround
    r = Port().Write(&calibrate, 1, Clock::now() + ReplyAllowance());
    // The break emptied the kernel's queues, not a USB bridge's: answers to what was sent before
    // it may still come. Only a first try of a first set-up has nothing before it.
    if (r == 0) {
      r = Settle(firstTry && !roundTrip_ ? Clock::duration{kCalibrationPause}
                                         : std::max<Clock::duration>(kCalibrationPause, Window()));
    }
    if (r < 0) return Fail(r);

    const std::array<uint8_t, 3> writes{
        p::WriteParam(p::Param::PullDownSlewRate, p::kSlewRate137),
        p::WriteParam(p::Param::Write1LowTime, p::kWrite1Low10us),
        p::WriteParam(p::Param::SampleOffset, p::kSampleOffset8us),
    };
    const bool stay = target == Rate::k9600;
    p::Frame f(mode_);
    for (uint8_t w : writes) f.Config(w);
    f.Config(p::ReadParam(p::Param::BaudRate));
    if (stay) f.Reset();
    std::array<uint8_t, 5> in{};
    const auto sent = Clock::now();
    r = Exchange(f, in.data());
    if (r < 0) return r;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (!p::CheckWriteParam(writes[i], in[i])) return Fail(TMEX_E_GARBLED);
    }
    uint8_t baud = 0;
    if (!p::DecodeReadParam(in[3], baud) || (baud & 3) != p::kBaud9600) {
      return Fail(TMEX_E_GARBLED);
    }
    if (!roundTrip_) roundTrip_ = Clock::now() - sent;
    ResetReply reply = ResetReply::NoPresence;
    if (stay) {
      if (!p::DecodeReset(in[4], reply)) return Fail(TMEX_E_GARBLED);
    } else {
      r = SwitchTo115200(reply);
      if (r < 0) return r;
    }
    return reply == ResetReply::Short ? int16_t{TMEX_E_BUS_SHORT} : int16_t{1};
  }

  // The rate command at 9600, then the port at 115200, and the rate read back there with a
  // reset. The chip answers the command at its new rate, which the port cannot read at the old
  // one: that answer is waited for (it comes garbled or not at all) and dropped, and so is
  // whatever comes after the switch until the line is quiet, so that nothing of it is taken for
  // a later reply.
  int16_t SwitchTo115200(ResetReply& reply) {
    const uint8_t command = p::WriteParam(p::Param::BaudRate, p::kBaud115200);
    int16_t r = Port().Write(&command, 1, Deadline(PerByte(), 1));
    uint8_t dropped = 0;
    if (r == 0) r = Port().Read(&dropped, 1, Clock::now() + Window());
    const bool answered = r == 0;
    Count(1, answered ? 1 : 0, true);
    if (r == TMEX_E_TIMEOUT) r = 0;
    if (r == 0) r = SwitchRate(Rate::k115200);
    // The rest of a packet that brought the answer; or, without one, the answer itself, late.
    if (r == 0) r = Settle(answered ? Clock::duration{kQuietGap} : Window());
    if (r < 0) return Fail(r);

    p::Frame f(mode_);
    f.Config(p::ReadParam(p::Param::BaudRate));
    f.Reset();
    std::array<uint8_t, 2> in{};
    r = Exchange(f, in.data());
    if (r < 0) return r;
    uint8_t baud = 0;
    if (!p::DecodeReadParam(in[0], baud) || (baud & 3) != p::kBaud115200) {
      return Fail(TMEX_E_GARBLED);
    }
    if (!p::DecodeReset(in[1], reply)) return Fail(TMEX_E_GARBLED);
    return 0;
  }

  const Rate target_;  // the rate to run at after set-up (Options::rate)
  p::Mode mode_ = p::Mode::Command;
  bool pullupHeld_ = false;
  bool pullupInfinite_ = false;  // the strong pull-up duration is set to infinite
  // Of the first configuration exchange that was answered right: what set-up's waits are sized
  // from.
  std::optional<Clock::duration> roundTrip_;
};

}  // namespace

std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result, const Options& options) {
  return seriallink::OpenPath<Ds2480bLink>(path, options, result);
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  return seriallink::OpenPort<Ds2480bLink>(port, Options{}, result);
}

std::unique_ptr<Link> OpenWaiting(int16_t port, std::chrono::milliseconds wait, int16_t& result) {
  return seriallink::OpenPort<Ds2480bLink>(port, Options{}, result, serial::Clock::now() + wait);
}

}  // namespace tmex::ds2480b

// What the driver core calls: Open, and the link that turns Link operations into DS2480B
// exchanges. Each operation is one write and one read; a reply that does not come, comes short
// or makes no sense fails the link for good.
#include <array>
#include <vector>

#include "tmex/ds2480b/ds2480b.h"
#include "tmex/ds2480b/protocol.h"
#include "tmex/serial/serial.h"
#include "tmex/tmex.h"

namespace tmex::ds2480b {

namespace {

namespace p = protocol;
using serial::Clock;
using serial::SerialPort;

class SerialLink final : public Link {
 public:
  explicit SerialLink(const Options& options) : options_(options) {}

  SerialPort& Port() { return port_; }

  int16_t Setup() override {
    int16_t r = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      r = TrySetup();
      if (r == 1 || r == TMEX_E_BUS_SHORT || r == TMEX_E_HANGUP || r == TMEX_E_IO) break;
    }
    if (r == TMEX_E_TIMEOUT || r == TMEX_E_SHORT_REPLY || r == TMEX_E_GARBLED) {
      return Fail(TMEX_E_NO_ADAPTER);
    }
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

  bool Healthy() const override { return error_ == 0; }

  int16_t TouchByte(uint8_t byte) override {
    const int16_t r = TouchBlock(&byte, 1);
    return r < 0 ? r : int16_t{byte};
  }

  int16_t TouchBlock(uint8_t* data, std::size_t len) override {
    if (len == 0) return error_;
    p::Frame f(mode_);
    f.Bytes(data, len);
    return Exchange(f, data);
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
  int16_t Fail(int16_t code) {
    if (error_ == 0) error_ = code;
    return code;
  }

  // One burst out, its whole reply back, within the bound for its size.
  int16_t Exchange(const p::Frame& f, uint8_t* reply) {
    if (error_ != 0) return error_;
    const std::vector<uint8_t>& out = f.Out();
    const std::size_t inLen = f.ReplyLength();
    const auto deadline = Clock::now() + options_.replyAllowance + kPerByte * (out.size() + inLen);
    Count(out.size(), inLen, true);
    int16_t r = port_.Write(out.data(), out.size(), deadline);
    if (r == 0 && inLen > 0) r = port_.Read(reply, inLen, deadline);
    if (r < 0) return Fail(r);
    mode_ = f.EndMode();
    return 0;
  }

  void Count(std::size_t out, std::size_t in, bool turnaround) {
    LinkStats* s = options_.stats;
    if (s == nullptr) return;
    if (turnaround) ++s->exchanges;
    s->bytesOut += out;
    s->bytesIn += in;
  }

  // Break, the calibration byte, then the configuration and a reset in one exchange.
  int16_t TrySetup() {
    error_ = 0;
    port_.Break(kBreakHold);
    mode_ = p::Mode::Command;  // where a master reset leaves the chip
    const uint8_t calibrate = p::kReset;
    const auto now = Clock::now();
    Count(1, 0, false);  // answered by nobody: not a turnaround
    int16_t r = port_.Write(&calibrate, 1, now + options_.replyAllowance);
    if (r == 0) r = port_.Discard(Clock::now() + kCalibrationPause);
    if (r < 0) return Fail(r);

    const std::array<uint8_t, 3> writes{
        p::WriteParam(p::Param::PullDownSlewRate, p::kSlewRate137),
        p::WriteParam(p::Param::Write1LowTime, p::kWrite1Low10us),
        p::WriteParam(p::Param::SampleOffset, p::kSampleOffset8us),
    };
    p::Frame f(mode_);
    for (uint8_t w : writes) f.Config(w);
    f.Config(p::ReadParam(p::Param::BaudRate));
    f.Reset();
    std::array<uint8_t, 5> in{};
    r = Exchange(f, in.data());
    if (r < 0) return r;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      if (!p::CheckWriteParam(writes[i], in[i])) return Fail(TMEX_E_GARBLED);
    }
    uint8_t baud = 0;
    if (!p::DecodeReadParam(in[3], baud) || (baud & 3) != p::kBaud9600) {
      return Fail(TMEX_E_GARBLED);
    }
    ResetReply reply = ResetReply::NoPresence;
    if (!p::DecodeReset(in[4], reply)) return Fail(TMEX_E_GARBLED);
    return reply == ResetReply::Short ? int16_t{TMEX_E_BUS_SHORT} : int16_t{1};
  }

  SerialPort port_;
  Options options_;
  p::Mode mode_ = p::Mode::Command;
  int16_t error_ = 0;  // the first failure; the link stays failed
};

}  // namespace

std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result, const Options& options) {
  auto link = std::make_unique<SerialLink>(options);
  const int16_t r = link->Port().Open(path);
  if (r != 0) {
    result = r == 1 ? int16_t{0} : r;
    return nullptr;
  }
  result = 1;
  return link;
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  const std::string path = PortPath(port);
  if (path.empty()) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  return OpenPath(path, result);
}

}  // namespace tmex::ds2480b

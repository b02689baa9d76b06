// What the driver core calls: Open, and the link that turns Link operations into characters on
// a UART joined to the bus. An echo that does not come, comes short or cannot be the line fails
// the link for good; a short on the bus fails only the operation.
#include <algorithm>
#include <array>
#include <vector>

#include "tmex/onewire/onewire.h"
#include "tmex/passive/passive.h"
#include "tmex/passive/protocol.h"
#include "tmex/serial/serial.h"

namespace tmex::passive {

namespace {

namespace p = protocol;
using serial::Clock;
using serial::Rate;
using serial::SerialPort;

class PassiveLink final : public Link {
 public:
  explicit PassiveLink(const Options& options) : options_(options) {}

  SerialPort& Port() { return port_; }

  int16_t Setup() override {
    error_ = 0;
    port_.Flush();  // whatever a previous user left behind
    ResetReply reply = ResetReply::NoPresence;
    const int16_t r = Reset(reply);
    if (r == TMEX_E_TIMEOUT || r == TMEX_E_SHORT_REPLY || r == TMEX_E_GARBLED) {
      error_ = TMEX_E_NO_ADAPTER;  // no echo, or not one a bus gives: no UART on a bus here
      return error_;
    }
    if (r < 0) return r;
    return reply == ResetReply::Short ? int16_t{TMEX_E_BUS_SHORT} : int16_t{1};
  }

  int16_t Reset(ResetReply& reply) override {
    uint8_t echo = 0;
    const int16_t r = Exchange(Rate::k9600, &p::kReset, &echo, 1);
    if (r < 0) return r;
    if (!p::DecodeReset(echo, reply)) return Fail(TMEX_E_GARBLED);
    return 0;
  }

  int16_t TouchBit(uint8_t bit) override {
    const uint8_t slot = p::Slot(bit);
    uint8_t seen = 0;
    const int16_t r = Slots(&slot, 1, &seen);
    return r < 0 ? r : int16_t{seen};
  }

  bool Healthy() const override { return error_ == 0; }

  int16_t TouchByte(uint8_t byte) override {
    const int16_t r = TouchBlock(&byte, 1);
    return r < 0 ? r : int16_t{byte};
  }

  int16_t TouchBlock(uint8_t* data, std::size_t len) override {
    if (len == 0) return error_;
    std::vector<uint8_t> slots;
    slots.reserve(8 * len);
    p::AppendBytes(data, len, slots);
    std::vector<uint8_t> bits(slots.size());
    const int16_t r = Slots(slots.data(), slots.size(), bits.data());
    if (r < 0) return r;
    p::BytesFromBits(bits.data(), len, data);
    return 0;
  }

  int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) override {
    // The reset's echo must be in before the rate changes, so it cannot share a write with the
    // block; without a presence the block is not sent at all.
    const int16_t r = Reset(reply);
    if (r < 0 || !Present(reply)) return r;
    return TouchBlock(data, len);
  }

  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override {
    result = SearchPassResult{};
    int16_t r = Reset(reply);
    if (r < 0 || !Present(reply)) return r;
    // Each exchange carries the direction for the bit before and the two reads of the next.
    std::vector<uint8_t> slots;
    const uint8_t command = kSearchRom;
    p::AppendBytes(&command, 1, slots);
    for (int i = 0; i < 64; ++i) {
      slots.push_back(p::Slot(1));
      slots.push_back(p::Slot(1));
      std::array<uint8_t, 10> bits{};
      r = Slots(slots.data(), slots.size(), bits.data());
      if (r < 0) return r;
      const uint8_t idBit = bits[slots.size() - 2];
      const uint8_t complement = bits[slots.size() - 1];
      if (idBit != 0 && complement != 0) {
        // Nobody left on the bus: the rest of the number reads as idle line.
        result.lostAll = true;
        for (int j = i; j < 64; ++j) SetRomBit(result.rom, j, true);
        return 0;
      }
      bool taken = idBit != 0;
      if (idBit == 0 && complement == 0) {
        SetRomBit(result.discrepancies, i, true);
        taken = RomBit(choose, i);
      }
      SetRomBit(result.rom, i, taken);
      slots.assign(1, p::Slot(taken ? 1 : 0));
    }
    uint8_t last = 0;
    return Slots(slots.data(), 1, &last);
  }

  int16_t Select(const Rom& rom, ResetReply& reply, bool& selected) override {
    selected = false;
    int16_t r = Reset(reply);
    if (r < 0 || !Present(reply)) return r;
    // Following rom's bits whatever is read, every slot of the check is known in advance.
    const std::vector<uint8_t> search = p::FollowingSearch(rom);
    std::array<uint8_t, p::kFollowingSearchSlots> bits{};
    r = Slots(search.data(), search.size(), bits.data());
    if (r < 0) return r;
    if (!p::FollowedToTheEnd(rom, bits.data())) return 0;
    return MatchRom(rom, reply, selected);
  }

 private:
  int16_t Fail(int16_t code) {
    if (error_ == 0) error_ = code;
    return code;
  }

  // n slots in one exchange at 115200 baud, decoded into bits. A garbled echo fails the link;
  // a short fails only this call.
  int16_t Slots(const uint8_t* slots, std::size_t n, uint8_t* bits) {
    std::vector<uint8_t> echoes(n);
    const int16_t r = Exchange(Rate::k115200, slots, echoes.data(), n);
    if (r < 0) return r;
    const int16_t d = p::DecodeSlots(slots, echoes.data(), n, bits);
    return d == TMEX_E_GARBLED ? Fail(d) : d;
  }

  // n characters out at rate and their n echoes back, within the bound for their number.
  int16_t Exchange(Rate rate, const uint8_t* out, uint8_t* echoes, std::size_t n) {
    if (error_ != 0) return error_;
    if (!rateKnown_ || rate_ != rate) {
      const int16_t r = port_.SetRate(rate, Clock::now() + options_.replyAllowance);
      if (r < 0) {
        rateKnown_ = false;
        return Fail(r);
      }
      rate_ = rate;
      rateKnown_ = true;
      if (options_.stats != nullptr) ++options_.stats->rateChanges;
    }
    const auto perByte = rate == Rate::k9600 ? kPerResetByte : kPerSlotByte;
    const auto deadline = Clock::now() + options_.replyAllowance + perByte * (2 * n);
    if (LinkStats* s = options_.stats; s != nullptr) {
      ++s->exchanges;
      s->bytesOut += n;
      s->bytesIn += n;
    }
    const int16_t r = port_.Transfer(out, n, echoes, n, deadline);
    return r < 0 ? Fail(r) : int16_t{0};
  }

  SerialPort port_;
  Options options_;
  Rate rate_ = Rate::k9600;  // where Open leaves the port
  bool rateKnown_ = true;    // false after a failed switch: the next exchange sets it again
  int16_t error_ = 0;        // the first failure; the link stays failed
};

}  // namespace

std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result, const Options& options) {
  return serial::OpenOn(path, std::make_unique<PassiveLink>(options), result);
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  const std::string path = serial::PortPath(port);
  if (path.empty()) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  return OpenPath(path, result);
}

}  // namespace tmex::passive

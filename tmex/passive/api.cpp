// What the driver core calls: Open, and the link that turns Link operations into characters on
// a UART joined to the bus. An echo that does not come, comes short or cannot be the line fails
// the link for good; a short on the bus fails only the operation.
#include <algorithm>
#include <array>
#include <vector>

#include "tmex/onewire/onewire.h"
#include "tmex/passive/passive.h"
#include "tmex/passive/protocol.h"
#include "tmex/seriallink/seriallink.h"

namespace tmex::passive {

namespace {

namespace p = protocol;
using seriallink::Rate;

class PassiveLink final : public seriallink::SerialLink {
 public:
  explicit PassiveLink(const Options& options)
      : SerialLink(options.replyAllowance, options.stats) {}

  int16_t Setup() override {
    StartOver();
    Port().Flush();  // whatever a previous user left behind
    ResetReply reply = ResetReply::NoPresence;
    const int16_t r = Reset(reply);
    // No echo, or not one a bus gives: no UART on a bus here.
    if (NoAnswer(r)) return FailAs(TMEX_E_NO_ADAPTER);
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

  int16_t Block(uint8_t* data, std::size_t len) override {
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
      const bool idBit = bits[slots.size() - 2] != 0;
      const bool complement = bits[slots.size() - 1] != 0;
      if (!SearchStep(choose, i, idBit, complement, result)) return 0;
      slots.assign(1, p::Slot(RomBit(result.rom, i) ? 1 : 0));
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
    if (Failure() != 0) return Failure();
    if (const int16_t r = SwitchRate(rate); r < 0) return Fail(r);
    const auto deadline = Deadline(rate == Rate::k9600 ? kPerResetByte : kPerSlotByte, 2 * n);
    Count(n, n, true);
    const int16_t r = Port().Transfer(out, n, echoes, n, deadline);
    return r < 0 ? Fail(r) : int16_t{0};
  }
};

}  // namespace

std::unique_ptr<Link> OpenPath(const std::string& path, int16_t& result, const Options& options) {
  return seriallink::OpenPath<PassiveLink>(path, options, result);
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  return seriallink::OpenPort<PassiveLink>(port, Options{}, result);
}

std::unique_ptr<Link> OpenWaiting(int16_t port, std::chrono::milliseconds wait, int16_t& result) {
  return seriallink::OpenPort<PassiveLink>(port, Options{}, result, serial::Clock::now() + wait);
}

}  // namespace tmex::passive

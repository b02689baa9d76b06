// The passive adapter's line code without a port: what each echo of a reset or a slot means,
// the slots of a byte, and the search check that goes out in one piece, run against the chip
// models.
#include "tmex/passive/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tmex/chips/chips.h"
#include "tmex/tmex.h"

namespace p = tmex::passive::protocol;
using tmex::ResetReply;
using tmex::Rom;

namespace {

TEST(PassiveProtocol, ResetEchoes) {
  struct Row {
    uint8_t echo;
    std::optional<ResetReply> decoded;  // empty: garbled
  };
  const Row rows[] = {
      {0xF0, ResetReply::NoPresence},
      {0x00, ResetReply::Short},
      // Presence pulses of different lengths and starts, and several chips at once.
      {0xE0, ResetReply::Presence},
      {0xC0, ResetReply::Presence},
      {0x80, ResetReply::Presence},
      {0xD0, ResetReply::Presence},
      {0x90, ResetReply::Presence},
      {0x70, ResetReply::Presence},
      // The UART held the line low for bits 0-3 itself: a 1 there is not the line.
      {0xF1, std::nullopt},
      {0xF8, std::nullopt},
      {0xFF, std::nullopt},
      {0x0F, std::nullopt},
      {0x5A, std::nullopt},
  };
  for (const Row& r : rows) {
    ResetReply out = ResetReply::AlarmingPresence;
    const bool ok = p::DecodeReset(r.echo, out);
    ASSERT_EQ(ok, r.decoded.has_value()) << std::hex << int(r.echo);
    if (ok) {
      EXPECT_EQ(out, *r.decoded) << std::hex << int(r.echo);
    }
  }
}

// Every possible echo of both slot characters.
TEST(PassiveProtocol, SlotEchoes) {
  const std::vector<uint8_t> readZero = {0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80};
  for (int e = 0; e < 256; ++e) {
    const auto echo = static_cast<uint8_t>(e);
    int16_t readSlot = TMEX_E_GARBLED;
    if (echo == 0xFF) readSlot = 1;
    if (std::find(readZero.begin(), readZero.end(), echo) != readZero.end()) readSlot = 0;
    if (echo == 0x00) readSlot = TMEX_E_BUS_SHORT;
    EXPECT_EQ(p::DecodeSlot(0xFF, echo), readSlot) << std::hex << e;
    EXPECT_EQ(p::DecodeSlot(0x00, echo), echo == 0x00 ? 0 : TMEX_E_GARBLED) << std::hex << e;
  }
  EXPECT_EQ(p::DecodeSlot(0xF0, 0xF0), TMEX_E_GARBLED);  // not a slot character
}

TEST(PassiveProtocol, BytesGoLeastSignificantBitFirst) {
  const uint8_t data[] = {0x01, 0xA5};
  std::vector<uint8_t> slots;
  p::AppendBytes(data, 2, slots);
  EXPECT_EQ(slots, (std::vector<uint8_t>{0xFF, 0, 0, 0, 0, 0, 0, 0,  //
                                         0xFF, 0, 0xFF, 0, 0, 0xFF, 0, 0xFF}));

  // A chip sending 0x28 in eight read slots: its 0 bits pull the echoes low, by varying amounts.
  std::vector<uint8_t> sent(8, 0xFF);
  const std::vector<uint8_t> echoes = {0xFE, 0xC0, 0xF8, 0xFF, 0xFC, 0xFF, 0xE0, 0x80};
  std::vector<uint8_t> bits(8);
  ASSERT_EQ(p::DecodeSlots(sent.data(), echoes.data(), 8, bits.data()), 0);
  uint8_t byte = 0;
  p::BytesFromBits(bits.data(), 1, &byte);
  EXPECT_EQ(byte, 0x28);
}

TEST(PassiveProtocol, OneBadEchoDecidesTheGroup) {
  const uint8_t sent[] = {0xFF, 0xFF, 0x00};
  uint8_t bits[3];
  struct Row {
    std::vector<uint8_t> echoes;
    int16_t expected;
  };
  const Row rows[] = {
      {{0xFF, 0xF8, 0x00}, 0},
      {{0x00, 0xFF, 0x00}, TMEX_E_BUS_SHORT},
      {{0x00, 0x7F, 0x00}, TMEX_E_GARBLED},  // garbled outweighs a short: the link is lost
      {{0xFF, 0xFF, 0x80}, TMEX_E_GARBLED},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(p::DecodeSlots(sent, r.echoes.data(), 3, bits), r.expected);
  }
}

// Runs slots on a net after a reset, as the line would: the bit each slot reads.
std::vector<uint8_t> RunOnNet(tmex::chips::Net& net, const std::vector<uint8_t>& slots) {
  net.Reset();
  std::vector<uint8_t> bits;
  for (uint8_t s : slots) bits.push_back(net.TouchBit(s == 0xFF ? 1 : 0));
  return bits;
}

TEST(PassiveProtocol, FollowingSearchFindsExactlyTheChipsOnTheNet) {
  namespace chips = tmex::chips;
  test_support::ManualClock clock;
  const auto constant = [](chips::Micros) { return 20.0; };
  // Numbers that share all but the last bits, and one that parts at the family code.
  const std::vector<Rom> present = {chips::MakeRom(0x28, 0x000000000001),
                                    chips::MakeRom(0x28, 0x000000000003),
                                    chips::MakeRom(0x10, 0x000000000001)};
  chips::Net net;
  for (const Rom& r : present) net.Attach(std::make_shared<chips::Thermometer>(r, clock, constant));

  const std::vector<uint8_t> slots = p::FollowingSearch(present[0]);
  ASSERT_EQ(slots.size(), p::kFollowingSearchSlots);
  // F0, then the two reads of bit 0 and that bit of family code 28 written.
  EXPECT_EQ(std::vector<uint8_t>(slots.begin(), slots.begin() + 11),
            (std::vector<uint8_t>{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));

  for (const Rom& r : present) {
    EXPECT_TRUE(p::FollowedToTheEnd(r, RunOnNet(net, p::FollowingSearch(r)).data()));
  }
  Rom lastBit = present[0];
  lastBit[7] ^= 0x80;
  const Rom absent[] = {chips::MakeRom(0x28, 0x000000000002), chips::MakeRom(0x01, 0x1),
                        chips::MakeRom(0x28, 0x800000000001), lastBit};
  for (const Rom& r : absent) {
    EXPECT_FALSE(p::FollowedToTheEnd(r, RunOnNet(net, p::FollowingSearch(r)).data()));
  }
  chips::Net empty;
  EXPECT_FALSE(
      p::FollowedToTheEnd(present[0], RunOnNet(empty, p::FollowingSearch(present[0])).data()));
}

}  // namespace

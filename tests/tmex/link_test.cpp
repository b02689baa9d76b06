#include "tmex/link/link.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/tmex/net_link.h"
#include "tmex/chips/chips.h"

namespace tmex {
namespace {

TEST(Crc8, MatchesRegistrationNumbersOfRealChips) {
  const Rom roms[] = {
      {0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F},
      {0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D},
      {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2},
  };
  for (const Rom& rom : roms) {
    EXPECT_EQ(Crc8(rom.data(), 7), rom[7]);
    EXPECT_EQ(Crc8(rom.data(), 8), 0) << "a block followed by its CRC sums to 0";
  }
  EXPECT_EQ(Crc8(nullptr, 0), 0);
}

// Records the slots a default TouchByte makes.
class RecordingLink final : public Link {
 public:
  int16_t Setup() override { return 1; }
  int16_t Reset(ResetReply& reply) override {
    reply = ResetReply::Presence;
    return 0;
  }
  int16_t TouchBit(uint8_t bit) override {
    written.push_back(bit);
    if (failAt >= 0 && static_cast<int>(written.size()) > failAt) return -15;
    return static_cast<int16_t>(bit & (readMask >> (written.size() - 1)) & 1);
  }
  bool Healthy() const override { return true; }
  std::vector<uint8_t> written;
  unsigned readMask = 0xFF;
  int failAt = -1;
};

TEST(LinkDefaults, TouchByteSendsLeastSignificantBitFirstAndReadsBack) {
  RecordingLink link;
  link.readMask = 0x0F;  // the bus pulls the upper four slots low
  EXPECT_EQ(link.TouchByte(0xB1), 0x01);
  EXPECT_EQ(link.written, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 0, 1}));
}

TEST(LinkDefaults, ErrorsOfTheBitLevelPassThrough) {
  RecordingLink link;
  link.readMask = 0x0F;
  link.failAt = 11;  // in the second byte
  uint8_t block[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(link.TouchBlock(block, 3), -15);
  EXPECT_EQ(block[0], 0x0F);            // the byte done before the failure holds what was read
  EXPECT_EQ(block[1], 0xFF);            // the failed one is left as it was
  EXPECT_EQ(link.written.size(), 12u);  // the failing slot was the last one tried
}

class Silent final : public chips::Device {
 public:
  bool Reset() override { return true; }
  uint8_t Slot(uint8_t) override { return 1; }
};

TEST(LinkDefaults, SearchPassFollowsChooseAtDiscrepancies) {
  chips::Net net;
  const Rom a = chips::MakeRom(0x01, 0x000000000005);  // serials differ at bits 8 and 9
  const Rom b = chips::MakeRom(0x01, 0x000000000006);
  net.Attach(std::make_shared<chips::SerialNumberChip>(a));
  net.Attach(std::make_shared<chips::SerialNumberChip>(b));
  testing::NetLink link(net);

  for (const Rom& target : {a, b}) {
    ResetReply reply{};
    SearchPassResult result;
    ASSERT_EQ(link.SearchPass(target, reply, result), 0);
    EXPECT_EQ(reply, ResetReply::Presence);
    EXPECT_FALSE(result.lostAll);
    EXPECT_EQ(result.rom, target);
    // 05 and 06 first differ in bit 0 of byte 1; past it only one chip is left on the path.
    EXPECT_EQ(result.discrepancies, (Rom{0, 0x01, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(LinkDefaults, SearchPassWithoutPresenceRunsNoTriplets) {
  chips::Net net;
  testing::NetLink link(net);
  ResetReply reply{};
  SearchPassResult result;
  ASSERT_EQ(link.SearchPass(Rom{}, reply, result), 0);
  EXPECT_EQ(reply, ResetReply::NoPresence);
  EXPECT_EQ(result.rom, Rom{});
}

TEST(LinkDefaults, SearchPassReportsLostAllWhenNobodyAnswers) {
  chips::Net net;
  net.Attach(std::make_shared<Silent>());  // a presence, then silence
  testing::NetLink link(net);
  ResetReply reply{};
  SearchPassResult result;
  ASSERT_EQ(link.SearchPass(Rom{}, reply, result), 0);
  EXPECT_TRUE(result.lostAll);
  EXPECT_EQ(result.rom, (Rom{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace tmex

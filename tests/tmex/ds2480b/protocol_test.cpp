// The bytes of the DS2480B protocol, without a port: command codes, reply decoding, the mode
// switches of a burst and the search accelerator's bit layout.
#include "tmex/ds2480b/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace p = tmex::ds2480b::protocol;
using tmex::ResetReply;
using tmex::Rom;
using tmex::SearchPassResult;

namespace {

TEST(Ds2480bProtocol, CommandCodes) {
  struct Row {
    uint8_t built;
    uint8_t wire;
  };
  const Row rows[] = {
      {p::kReset, 0xC1},
      {p::kDataMode, 0xE1},
      {p::kCommandMode, 0xE3},
      {p::kAcceleratorOn, 0xB1},
      {p::kAcceleratorOff, 0xA1},
      {p::BitCommand(0), 0x81},
      {p::BitCommand(1), 0x91},
      {p::WriteParam(p::Param::PullDownSlewRate, p::kSlewRate137), 0x17},
      {p::WriteParam(p::Param::Write1LowTime, p::kWrite1Low10us), 0x45},
      {p::WriteParam(p::Param::SampleOffset, p::kSampleOffset8us), 0x5B},
      {p::ReadParam(p::Param::BaudRate), 0x0F},
      {p::WriteParam(p::Param::BaudRate, p::kBaud115200), 0x77},
  };
  for (const Row& r : rows) EXPECT_EQ(r.built, r.wire) << std::hex << int(r.wire);
}

TEST(Ds2480bProtocol, ResetReplies) {
  struct Row {
    uint8_t reply;
    std::optional<ResetReply> decoded;  // empty: garbled
  };
  const Row rows[] = {
      {0xCD, ResetReply::Presence},
      {0xED, ResetReply::Presence},  // bit 5 is not fixed
      {0xCE, ResetReply::AlarmingPresence},
      {0xCF, ResetReply::NoPresence},
      {0xCC, ResetReply::Short},
      {0x0D, std::nullopt},
      {0x8D, std::nullopt},
      {0x4D, std::nullopt},
      {0x00, std::nullopt},
  };
  for (const Row& r : rows) {
    ResetReply out = ResetReply::NoPresence;
    const bool ok = p::DecodeReset(r.reply, out);
    ASSERT_EQ(ok, r.decoded.has_value()) << std::hex << int(r.reply);
    if (ok) {
      EXPECT_EQ(out, *r.decoded) << std::hex << int(r.reply);
    }
  }
}

TEST(Ds2480bProtocol, BitAndConfigurationReplies) {
  struct BitRow {
    uint8_t command, reply;
    int bit;  // -1: garbled
  };
  const BitRow bits[] = {
      {0x91, 0x93, 1},  {0x91, 0x90, 0},  {0x81, 0x80, 0},
      {0x81, 0x83, 1},  {0x91, 0x91, -1},  // the two copies of the bit disagree
      {0x91, 0x83, -1},                    // not the echo of the command sent
      {0x91, 0xCD, -1},
  };
  for (const BitRow& r : bits) {
    uint8_t bit = 9;
    const bool ok = p::DecodeBit(r.command, r.reply, bit);
    ASSERT_EQ(ok, r.bit >= 0) << std::hex << int(r.command) << " " << int(r.reply);
    if (ok) {
      EXPECT_EQ(bit, r.bit);
    }
  }

  EXPECT_TRUE(p::CheckWriteParam(0x17, 0x16));
  EXPECT_FALSE(p::CheckWriteParam(0x17, 0x17));
  EXPECT_FALSE(p::CheckWriteParam(0x17, 0x14));

  struct ReadRow {
    uint8_t reply;
    int value;  // -1: garbled
  };
  // 06: the rate read back at 115.2 kbps.
  const ReadRow reads[] = {{0x00, 0},  {0x06, 3},  {0x08, 4}, {0x0E, 7},
                           {0x01, -1}, {0x10, -1}, {0xCD, -1}};
  for (const ReadRow& r : reads) {
    uint8_t value = 9;
    const bool ok = p::DecodeReadParam(r.reply, value);
    ASSERT_EQ(ok, r.value >= 0) << std::hex << int(r.reply);
    if (ok) {
      EXPECT_EQ(value, r.value);
    }
  }
}

TEST(Ds2480bProtocol, FrameSwitchesModesAndDoublesE3) {
  p::Frame f(p::Mode::Command);
  f.Reset();
  const uint8_t block[] = {0x55, 0xE3, 0x01};
  f.Bytes(block, sizeof block);
  f.Bit(1);
  f.Bit(0);
  EXPECT_EQ(f.Out(), (std::vector<uint8_t>{0xC1, 0xE1, 0x55, 0xE3, 0xE3, 0x01, 0xE3, 0x91, 0x81}));
  EXPECT_EQ(f.ReplyLength(), 1u + 3u + 2u);
  EXPECT_EQ(f.EndMode(), p::Mode::Command);

  // Already in data mode: no switch before the data.
  p::Frame g(p::Mode::Data);
  const uint8_t one = 0xE3;
  g.Bytes(&one, 1);
  EXPECT_EQ(g.Out(), (std::vector<uint8_t>{0xE3, 0xE3}));
  EXPECT_EQ(g.ReplyLength(), 1u);
  EXPECT_EQ(g.EndMode(), p::Mode::Data);
}

TEST(Ds2480bProtocol, SearchFrame) {
  Rom choose{};
  choose[0] = 0x01;  // bit 0
  choose[7] = 0x80;  // bit 63
  p::Frame f(p::Mode::Data);
  f.Reset();
  f.AcceleratedSearch(choose);
  std::vector<uint8_t> expected{0xE3, 0xC1, 0xE1, 0xF0, 0xE3, 0xB1, 0xE1, 0x02};
  expected.insert(expected.end(), 14, 0x00);
  expected.insert(expected.end(), {0x80, 0xE3, 0xA1});
  EXPECT_EQ(f.Out(), expected);
  EXPECT_EQ(f.ReplyLength(), 1u + 1u + 16u);
  EXPECT_EQ(f.EndMode(), p::Mode::Command);
}

// Builds an accelerator reply from per-bit (flag, taken) pairs.
std::array<uint8_t, 16> Pairs(const Rom& taken, const Rom& flags) {
  std::array<uint8_t, 16> out{};
  for (int n = 0; n < 64; ++n) {
    const unsigned t = (taken[n / 8] >> (n % 8)) & 1u;
    const unsigned d = (flags[n / 8] >> (n % 8)) & 1u;
    out[n / 4] = static_cast<uint8_t>(out[n / 4] | (d << (2 * (n % 4))) | (t << (2 * (n % 4) + 1)));
  }
  return out;
}

TEST(Ds2480bProtocol, SearchEncodingRoundTrips) {
  const Rom rom{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};
  const std::array<uint8_t, 16> path = p::EncodeSearch(rom);
  // The direction sits in the upper bit of each pair, the lower bit is left 0.
  for (uint8_t b : path) EXPECT_EQ(b & 0x55, 0);
  const std::array<uint8_t, 16> pairs = Pairs(rom, Rom{});
  EXPECT_EQ(path, pairs);

  Rom flags{};
  flags[0] = 0x20;  // devices disagreed at bit 5
  flags[3] = 0x01;  // and at bit 24
  SearchPassResult result;
  p::DecodeSearch(Pairs(rom, flags), result);
  EXPECT_EQ(result.rom, rom);
  EXPECT_EQ(result.discrepancies, flags);
  EXPECT_FALSE(result.lostAll);
}

TEST(Ds2480bProtocol, SearchErrorMarksTheRestAsLost) {
  // Nobody answered from bit 40 on: flag and direction 1 from there.
  Rom taken{0x10, 0x21, 0x4A, 0x9D, 0x01, 0xFF, 0xFF, 0xFF};
  Rom flags{0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
  SearchPassResult result;
  p::DecodeSearch(Pairs(taken, flags), result);
  EXPECT_TRUE(result.lostAll);
}

}  // namespace

// The w1 netlink messages against byte layouts written out by hand, and the search pass worked
// out from a set of ids against a real bit-by-bit search over the simulated bus.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <string>

#include "tmex/chips/chips.h"
#include "tmex/tmex.h"
#include "tmex/w1kernel/w1_netlink.h"

namespace {

using tmex::Rom;
using namespace tmex::w1kernel;

// Hex digits, spaces ignored.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

class W1Protocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layouts below are written for a little-endian host, as the kernel's are host order.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  }
};

struct EncodeCase {
  const char* name;
  Request request;
  const char* bytes;
};

TEST_F(W1Protocol, EncodesRequestsByteForByte) {
  const EncodeCase cases[] = {
      {"reset on master 1, seq 7",
       {7, 0x80000007, 0, kMasterCmd, 1, {{kCmdReset, {}}}},
       "34000000 0300 0000 07000000 00000000"
       "03000000 01000000 07000000 07000080 1000 0000"
       "04 00 0400 0100000000000000"
       "05 00 0000"},
      {"touch of two bytes on master 2 from port 0x1234",
       {0x01020304, 0x81020304, 0x1234, kMasterCmd, 2, {{kCmdTouch, {0x55, 0xFF}}}},
       "36000000 0300 0000 04030201 34120000"
       "03000000 01000000 04030201 04030281 1200 0000"
       "04 00 0600 0200000000000000"
       "04 00 0200 55FF"},
      {"list of masters carries no commands",
       {1, 0x80000001, 0, kListMasters, 5, {{kCmdReset, {}}}},
       "30000000 0300 0000 01000000 00000000"
       "03000000 01000000 01000000 01000080 0c00 0000"
       "06 00 0000 0000000000000000"},
      {"reset and touch in one message",
       {9, 0x80000009, 0, kMasterCmd, 1, {{kCmdReset, {}}, {kCmdTouch, {0xCC}}}},
       "39000000 0300 0000 09000000 00000000"
       "03000000 01000000 09000000 09000080 1500 0000"
       "04 00 0900 0100000000000000"
       "05 00 0000 04 00 0100 CC"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(EncodeRequest(c.request, out)) << c.name;
    EXPECT_EQ(out, Bytes(c.bytes)) << c.name;
  }
}

TEST_F(W1Protocol, RefusesRequestsBeyondTheConnectorLimit) {
  Request r{1, 2, 0, kMasterCmd, 1, {{kCmdTouch, std::vector<uint8_t>(16384, 0xFF)}}};
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(EncodeRequest(r, out));
  EXPECT_EQ(out.size(), 3u);
  r.commands[0].data.resize(4096);
  EXPECT_TRUE(EncodeRequest(r, out));
}

TEST_F(W1Protocol, DecodesASearchReplyIntoRegistrationNumbers) {
  const auto bytes = Bytes(
      "44000000 0300 0000 09000000 00000000"
      "03000000 01000000 09000000 0a000000 2000 0000"
      "04 00 1400 0100000000000000"
      "02 00 1000 28010203040506A1 10AABBCCDDEEFF33");
  std::vector<ReplyPart> parts;
  ASSERT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), 0);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].isConnector);
  EXPECT_EQ(parts[0].idx, kConnectorIdx);
  EXPECT_EQ(parts[0].val, kConnectorVal);
  EXPECT_EQ(parts[0].seq, 9u);
  EXPECT_EQ(parts[0].ack, 10u);
  ASSERT_EQ(parts[0].messages.size(), 1u);
  const ReplyMessage& m = parts[0].messages[0];
  EXPECT_EQ(m.type, kMasterCmd);
  EXPECT_EQ(m.masterId, 1u);
  ASSERT_EQ(m.commands.size(), 1u);
  EXPECT_EQ(m.commands[0].code, kCmdSearch);
  std::vector<Rom> ids;
  ASSERT_EQ(DecodeIds(m.commands[0].data, ids), 0);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], (Rom{0x28, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xA1}));
  EXPECT_EQ(ids[1], (Rom{0x10, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x33}));
  ids.clear();
  EXPECT_EQ(DecodeIds({1, 2, 3}, ids), TMEX_E_GARBLED);
}

TEST_F(W1Protocol, DecodesStatusListErrorAndPackedReplies) {
  // A message the kernel could not route: status only, no command.
  auto bytes = Bytes(
      "30000000 0300 0000 05000000 00000000"
      "03000000 01000000 05000000 05000080 0c00 0000"
      "04 13 0000 0700000000000000");
  std::vector<ReplyPart> parts;
  ASSERT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), 0);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].messages.size(), 1u);
  EXPECT_EQ(parts[0].messages[0].status, ENODEV);
  EXPECT_EQ(parts[0].messages[0].masterId, 7u);
  EXPECT_TRUE(parts[0].messages[0].commands.empty());

  // The master list: its payload stays raw.
  bytes = Bytes(
      "38000000 0300 0000 01000000 00000000"
      "03000000 01000000 01000000 02000000 1400 0000"
      "06 00 0800 0000000000000000 01000000 03000000");
  ASSERT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), 0);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].messages[0].payload, Bytes("01000000 03000000"));

  // A netlink error names the request it answers.
  bytes =
      Bytes("24000000 0200 0000 05000000 00000000 F3FFFFFF 30000000 0300 0000 05000000 00000000");
  ASSERT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), 0);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].netlinkType, kNetlinkError);
  EXPECT_EQ(parts[0].netlinkError, -EACCES);
  EXPECT_EQ(parts[0].errorSeq, 5u);

  // Two netlink messages in one datagram, the first padded to four bytes.
  bytes = Bytes(
      "35000000 0300 0000 09000000 00000000"
      "03000000 01000000 09000000 0a000000 1100 0000"
      "04 00 0500 0100000000000000 04 00 0100 AB 000000"
      "34000000 0300 0000 09000000 00000000"
      "03000000 01000000 09000000 09000080 1000 0000"
      "04 00 0400 0100000000000000 04 00 0000");
  ASSERT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), 0);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].ack, 10u);
  EXPECT_EQ(parts[0].messages[0].commands[0].data, Bytes("AB"));
  EXPECT_EQ(parts[1].ack, 0x80000009u);
  EXPECT_TRUE(parts[1].messages[0].commands[0].data.empty());
}

TEST_F(W1Protocol, MalformedRepliesAreGarbled) {
  const char* valid =
      "3C000000 0300 0000 09000000 00000000"
      "03000000 01000000 09000000 0a000000 1800 0000"
      "04 00 0c00 0100000000000000"
      "02 00 0800 28010203040506A1";
  ASSERT_EQ(Bytes(valid).size(), 0x3Cu);
  struct Case {
    const char* name;
    std::size_t at;  // byte to overwrite, or the length to cut to when value is negative
    int value;
  };
  const Case cases[] = {
      {"shorter than a netlink header", 10, -1},
      {"netlink length past the datagram", 0, 0x80},
      {"netlink length inside its own header", 0, 0x08},
      {"connector header cut by the netlink length", 0, 16 + 10},
      {"connector length past the netlink message", 16 + 16, 0x19},
      {"w1 message length past the connector payload", 16 + 20 + 2, 0x0d},
      {"command length past the w1 message", 16 + 20 + 12 + 2, 0x09},
      {"connector length one short of its messages", 16 + 16, 0x17},
      {"w1 message header cut by the connector length", 16 + 16, 0x08},
  };
  for (const auto& c : cases) {
    auto bytes = Bytes(valid);
    if (c.value < 0) {
      bytes.resize(c.at);
    } else {
      bytes[c.at] = static_cast<uint8_t>(c.value);
    }
    std::vector<ReplyPart> parts;
    EXPECT_EQ(DecodeDatagram(bytes.data(), bytes.size(), parts), TMEX_E_GARBLED) << c.name;
  }
  // A netlink error too short to hold its code.
  const auto error = Bytes("12000000 0200 0000 05000000 00000000 F3FF");
  std::vector<ReplyPart> parts;
  EXPECT_EQ(DecodeDatagram(error.data(), error.size(), parts), TMEX_E_GARBLED);
  EXPECT_EQ(DecodeDatagram(nullptr, 0, parts), TMEX_E_GARBLED);
}

// The reference: the link's own bit-by-bit search pass over the simulated bus.
class NetLink final : public tmex::Link {
 public:
  explicit NetLink(tmex::chips::Net& net) : net_(net) {}
  int16_t Setup() override { return 1; }
  int16_t Reset(tmex::ResetReply& reply) override {
    reply = net_.Reset();
    return 0;
  }
  int16_t TouchBit(uint8_t bit) override { return net_.TouchBit(bit); }
  bool Healthy() const override { return true; }

 private:
  tmex::chips::Net& net_;
};

TEST(W1SearchPass, MatchesABitByBitPassOverTheSameDevices) {
  using tmex::chips::MakeRom;
  const std::vector<std::vector<Rom>> nets = {
      {MakeRom(0x28, 0x1234)},
      {MakeRom(0x28, 0x1234), MakeRom(0x10, 0x1234)},
      {MakeRom(0x28, 1), MakeRom(0x28, 2), MakeRom(0x28, 3), MakeRom(0x10, 0xABCDEF)},
      {MakeRom(0x01, 0x800000000000), MakeRom(0x01, 0x000000000000)},
  };
  for (const auto& ids : nets) {
    tmex::chips::Net net;
    for (const Rom& id : ids) net.Attach(std::make_shared<tmex::chips::SerialNumberChip>(id));
    NetLink reference(net);
    std::vector<Rom> chooses = {Rom{}, Rom{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                Rom{0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}};
    chooses.insert(chooses.end(), ids.begin(), ids.end());
    for (const Rom& choose : chooses) {
      tmex::ResetReply reply;
      tmex::SearchPassResult expected;
      ASSERT_EQ(reference.SearchPass(choose, reply, expected), 0);
      const tmex::SearchPassResult got = PassOverIds(ids, choose);
      EXPECT_EQ(got.rom, expected.rom);
      EXPECT_EQ(got.discrepancies, expected.discrepancies);
      EXPECT_EQ(got.lostAll, expected.lostAll);
    }
  }
  EXPECT_TRUE(PassOverIds({}, Rom{}).lostAll);
}

TEST(W1Errors, KernelErrnosMapToCodes) {
  const std::pair<int, int16_t> cases[] = {
      {0, 0},
      {EPERM, TMEX_E_PERMISSION},
      {EACCES, TMEX_E_PERMISSION},
      {ENODEV, TMEX_E_HANGUP},
      {EINVAL, TMEX_E_UNSUPPORTED},
      {EPROTO, TMEX_E_PROTOCOL},
      {E2BIG, TMEX_E_PROTOCOL},
      {ENOMEM, TMEX_E_IO},
      {EIO, TMEX_E_IO},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(CodeForErrno(err), code) << err;
}

TEST(W1Connector, FindsTheW1HandlerInTheConnectorList) {
  struct Case {
    const char* name;
    const char* text;
    bool listed;
  };
  const Case cases[] = {
      {"w1 among others", "Name            ID\ncn_proc         1:1\nw1              3:1\n", true},
      {"only the heading", "Name            ID\n", false},
      {"another handler", "Name            ID\ncn_proc         1:1\n", false},
      {"a name that looks like the id", "Name            ID\n3:1             4:1\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectorListsW1(c.text), c.listed) << c.name;
}

}  // namespace

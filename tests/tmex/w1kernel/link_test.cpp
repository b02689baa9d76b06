// The kernel bus master link against a fake kernel on a socket pair: opening, the bus
// operations over simulated chips, the kernel's errors, lost and stray replies, and one whole
// temperature reading through the driver API.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "fake_kernel.h"
#include "tmex/core/sessions.h"
#include "tmex/sim/sim.h"
#include "tmex/tmex.h"
#include "tmex/w1kernel/w1kernel.h"

namespace {

using namespace std::chrono_literals;
using tmex::ResetReply;
using tmex::Rom;
using tmex::sim::MakeRom;
using w1test::FakeKernel;
using w1test::Faults;

constexpr auto kShortBound = 200ms;

const Rom kDs18b20 = MakeRom(0x28, 0x0000A1B2C3D4);
const Rom kDs1820 = MakeRom(0x10, 0x000055667788);

class KernelLinkTest : public ::testing::Test {
 protected:
  KernelLinkTest() : kernel_({1, 3}, 3) {}

  std::unique_ptr<tmex::Link> OpenPort(int16_t port, int16_t& result,
                                       std::chrono::milliseconds bound = kShortBound) {
    return tmex::w1kernel::Open(port, result, kernel_.Opener(), {bound});
  }

  std::unique_ptr<tmex::Link> OpenBus() {
    int16_t result = 0;
    auto link = OpenPort(3, result);
    EXPECT_EQ(result, 1);
    return link;
  }

  void AttachThermometers() {
    kernel_.Locked([&](tmex::sim::Net& net, Faults&) {
      auto constant = [](double t) { return [t](tmex::sim::Micros) { return t; }; };
      net.Attach(std::make_shared<tmex::sim::Thermometer>(kDs18b20, clock_, constant(21.5)));
      net.Attach(std::make_shared<tmex::sim::Thermometer>(kDs1820, clock_, constant(-10.0)));
    });
  }

  void SetFaults(const Faults& f) {
    kernel_.Locked([&](tmex::sim::Net&, Faults& faults) { faults = f; });
  }

  tmex::sim::ManualClock clock_;
  FakeKernel kernel_;
};

TEST_F(KernelLinkTest, OpensOnlyMastersTheKernelLists) {
  int16_t result = 0;
  EXPECT_NE(OpenPort(3, result), nullptr);
  EXPECT_EQ(result, 1);

  FakeKernel other({1, 3}, 3);
  EXPECT_EQ(tmex::w1kernel::Open(2, result, other.Opener(), {kShortBound}), nullptr);
  EXPECT_EQ(result, TMEX_E_PORT_NUM);
  EXPECT_EQ(tmex::w1kernel::Open(-1, result, other.Opener(), {kShortBound}), nullptr);
  EXPECT_EQ(result, TMEX_E_PORT_NUM);

  // The opener's own failure (no privilege for the socket) comes through unchanged.
  auto denied = [](int16_t& r) {
    r = TMEX_E_PERMISSION;
    return -1;
  };
  EXPECT_EQ(tmex::w1kernel::Open(1, result, denied, {kShortBound}), nullptr);
  EXPECT_EQ(result, TMEX_E_PERMISSION);

  // No answer to the master list at all.
  FakeKernel silent({1}, 1);
  silent.Locked([](tmex::sim::Net&, Faults& f) { f.dropRequests = 1; });
  EXPECT_EQ(tmex::w1kernel::Open(1, result, silent.Opener(), {kShortBound}), nullptr);
  EXPECT_EQ(result, TMEX_E_TIMEOUT);
}

TEST_F(KernelLinkTest, ResetReportsPresenceFromTheKernelsStatus) {
  auto link = OpenBus();
  ResetReply reply = ResetReply::Presence;
  ASSERT_EQ(link->Reset(reply), 0);
  EXPECT_EQ(reply, ResetReply::NoPresence);
  AttachThermometers();
  ASSERT_EQ(link->Reset(reply), 0);
  EXPECT_EQ(reply, ResetReply::Presence);
  EXPECT_EQ(link->Setup(), 1);
  EXPECT_EQ(link->TouchBit(1), TMEX_E_UNSUPPORTED);
  EXPECT_TRUE(link->Healthy());
}

TEST_F(KernelLinkTest, BytesAndBlocksReachTheChips) {
  AttachThermometers();
  auto link = OpenBus();
  // Match ROM and Read Scratchpad in one message, then the scratchpad's nine bytes.
  uint8_t select[10] = {0x55};
  std::memcpy(select + 1, kDs18b20.data(), 8);
  select[9] = 0xBE;
  ResetReply reply = ResetReply::NoPresence;
  ASSERT_EQ(link->ResetAndBlock(reply, select, sizeof select), 0);
  EXPECT_EQ(reply, ResetReply::Presence);
  EXPECT_EQ(link->TouchByte(0xFF), 0x50);  // power-on value 85 degrees: 0x0550
  uint8_t rest[8];
  std::memset(rest, 0xFF, sizeof rest);
  ASSERT_EQ(link->TouchBlock(rest, sizeof rest), 0);
  EXPECT_EQ(rest[0], 0x05);

  // The reset and the block went to the kernel as one message of two commands.
  const auto requests = kernel_.Requests();
  bool found = false;
  for (const auto& r : requests) {
    if (r.size() == 16 + 20 + 12 + 4 + 4 + sizeof select && r[16 + 20] == 4 &&
        r[16 + 20 + 12] == 5 && r[16 + 20 + 12 + 4] == 4) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(KernelLinkTest, LongBlocksGoOutInPieces) {
  AttachThermometers();
  auto link = OpenBus();
  std::vector<uint8_t> block(10000, 0xFF);
  ASSERT_EQ(link->TouchBlock(block.data(), block.size()), 0);
  EXPECT_EQ(block, std::vector<uint8_t>(10000, 0xFF));  // nobody selected: idle line
  EXPECT_EQ(kernel_.Requests().size(), 1u + 3u);        // the master list, then three pieces
}

TEST_F(KernelLinkTest, SearchPassFollowsTheChoiceAmongTheFoundIds) {
  AttachThermometers();
  auto link = OpenBus();
  for (bool split : {false, true}) {
    kernel_.Locked([&](tmex::sim::Net&, Faults& f) { f.splitSearch = split; });
    for (const Rom& want : {kDs18b20, kDs1820}) {
      ResetReply reply = ResetReply::NoPresence;
      tmex::SearchPassResult pass;
      ASSERT_EQ(link->SearchPass(want, reply, pass), 0);
      EXPECT_EQ(reply, ResetReply::Presence);
      EXPECT_EQ(pass.rom, want);
      EXPECT_FALSE(pass.lostAll);
    }
  }
  FakeKernel emptyBus({1}, 1);
  int16_t result = 0;
  auto empty = tmex::w1kernel::Open(1, result, emptyBus.Opener(), {kShortBound});
  ASSERT_NE(empty, nullptr);
  ResetReply reply = ResetReply::Presence;
  tmex::SearchPassResult pass;
  ASSERT_EQ(empty->SearchPass(kDs18b20, reply, pass), 0);
  EXPECT_EQ(reply, ResetReply::NoPresence);
}

TEST_F(KernelLinkTest, KernelStatusErrorsBecomeCodes) {
  AttachThermometers();
  struct Case {
    const char* name;
    uint8_t status;
    int16_t code;
  };
  const Case cases[] = {
      {"command not known to this kernel", EINVAL, TMEX_E_UNSUPPORTED},
      {"bus error", EIO, TMEX_E_IO},
      {"not allowed", EPERM, TMEX_E_PERMISSION},
  };
  auto link = OpenBus();
  for (const auto& c : cases) {
    SetFaults({.statusNext = c.status});
    EXPECT_EQ(link->TouchByte(0xFF), c.code) << c.name;
    SetFaults({.statusNext = c.status});
    ResetReply reply;
    tmex::SearchPassResult pass;
    EXPECT_EQ(link->SearchPass(kDs18b20, reply, pass), c.code) << c.name;
    EXPECT_TRUE(link->Healthy()) << c.name;
  }
  EXPECT_EQ(link->TouchByte(0xFF), 0xFF);  // and the link goes on
}

TEST_F(KernelLinkTest, AMasterThatWentAwayEndsTheLink) {
  auto link = OpenBus();
  SetFaults({.masterGone = true});
  ResetReply reply;
  EXPECT_EQ(link->Reset(reply), TMEX_E_HANGUP);
  EXPECT_FALSE(link->Healthy());

  FakeKernel closing({1}, 1);
  int16_t result = 0;
  auto other = tmex::w1kernel::Open(1, result, closing.Opener(), {kShortBound});
  ASSERT_NE(other, nullptr);
  closing.Close();
  EXPECT_EQ(other->TouchByte(0xFF), TMEX_E_HANGUP);
  EXPECT_FALSE(other->Healthy());
}

TEST_F(KernelLinkTest, SetupFailsWhenTheMasterIsNoLongerListed) {
  auto link = OpenBus();
  EXPECT_EQ(link->Setup(), 1);
  SetFaults({.noMasters = true});
  EXPECT_EQ(link->Setup(), TMEX_E_NO_ADAPTER);
  EXPECT_FALSE(link->Healthy());
}

TEST_F(KernelLinkTest, LostRepliesTimeOutWithinTheBound) {
  AttachThermometers();
  auto link = OpenBus();
  SetFaults({.dropRequests = 1});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->TouchByte(0xFF), TMEX_E_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kShortBound);
  EXPECT_LT(took, kShortBound + 500ms);
  EXPECT_TRUE(link->Healthy());
  EXPECT_EQ(link->TouchByte(0xFF), 0xFF);
}

TEST_F(KernelLinkTest, LateRepliesOfAnEarlierRequestAreSkipped) {
  AttachThermometers();
  auto link = OpenBus();
  SetFaults({.delayMs = 300});
  ResetReply reply;
  EXPECT_EQ(link->Reset(reply), TMEX_E_TIMEOUT);
  // The reset's status arrives while the search waits for its own.
  tmex::SearchPassResult pass;
  ASSERT_EQ(link->SearchPass(kDs1820, reply, pass), 0);
  EXPECT_EQ(pass.rom, kDs1820);
}

TEST_F(KernelLinkTest, StrayRepliesAndEventsAreSkipped) {
  AttachThermometers();
  auto link = OpenBus();
  SetFaults({.strayFirst = true, .eventFirst = true});
  ResetReply reply = ResetReply::NoPresence;
  ASSERT_EQ(link->Reset(reply), 0);
  EXPECT_EQ(reply, ResetReply::Presence);
  EXPECT_EQ(link->TouchByte(0xFF), 0xFF);
  tmex::SearchPassResult pass;
  ASSERT_EQ(link->SearchPass(kDs18b20, reply, pass), 0);
  EXPECT_EQ(pass.rom, kDs18b20);
}

TEST_F(KernelLinkTest, RepliesThatNeverMatchAreAProtocolError) {
  auto link = OpenBus();
  SetFaults({.wrongSeq = true});
  ResetReply reply;
  EXPECT_EQ(link->Reset(reply), TMEX_E_PROTOCOL);
  SetFaults({.garbageNext = true});
  EXPECT_EQ(link->Reset(reply), TMEX_E_GARBLED);
  SetFaults({});
  EXPECT_EQ(link->Reset(reply), 0);
}

// A whole reading as the sensor unit does it, through the driver API on a session started on
// this link.
TEST_F(KernelLinkTest, ReadsATemperatureThroughTheDriverApi) {
  AttachThermometers();
  int16_t result = 0;
  auto link = OpenPort(3, result, 2000ms);
  ASSERT_NE(link, nullptr);
  const int32_t session = tmex::StartSessionOnLink(6, 3, std::move(link));
  ASSERT_GT(session, 0);
  EXPECT_EQ(TMExtendedStartSession(3, 6, nullptr), 0);  // the port is held

  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int16_t rom[8];
  for (int i = 0; i < 8; ++i) rom[i] = kDs18b20[i];
  ASSERT_EQ(TMSetup(session), 1);
  ASSERT_EQ(TMRom(session, state, rom), 1);
  ASSERT_EQ(TMAccess(session, state), 1);
  ASSERT_EQ(TMTouchByte(session, 0x44), 0x44);
  kernel_.Locked([&](tmex::sim::Net&, Faults&) { clock_.Advance(1800ms); });
  ASSERT_EQ(TMValidSession(session), 1);
  ASSERT_EQ(TMRom(session, state, rom), 1);
  ASSERT_EQ(TMAccess(session, state), 1);
  ASSERT_EQ(TMTouchByte(session, 0xBE), 0xBE);
  const int16_t lsb = TMTouchByte(session, 0xFF);
  const int16_t msb = TMTouchByte(session, 0xFF);
  EXPECT_EQ((msb << 8) | lsb, 0x0158);  // 21.5 degrees in sixteenths

  // A chip that is not on the bus is a failed access, not idle bus read as a temperature.
  const Rom absent = MakeRom(0x28, 0x999999);
  for (int i = 0; i < 8; ++i) rom[i] = absent[i];
  ASSERT_EQ(TMRom(session, state, rom), 1);
  EXPECT_EQ(TMAccess(session, state), 0);

  // The search walks both chips.
  int found = 0;
  for (int16_t r = TMFirst(session, state); r == 1; r = TMNext(session, state)) ++found;
  EXPECT_EQ(found, 2);
  EXPECT_EQ(TMTouchBit(session, 1), TMEX_E_UNSUPPORTED);
  EXPECT_EQ(TMEndSession(session), 1);
}

}  // namespace

namespace {

// The real netlink path, on whatever kernel runs the tests: a master number no kernel hands out
// is no port, whether or not the w1 subsystem is loaded.
TEST(KernelLinkRegistry, AMasterThatDoesNotExistIsNoPort) {
  int16_t result = 0;
  EXPECT_EQ(tmex::w1kernel::Open(32767, result), nullptr);
  EXPECT_EQ(result, TMEX_E_PORT_NUM);
  EXPECT_EQ(TMExtendedStartSession(32767, 6, nullptr), TMEX_E_PORT_NUM);
}

}  // namespace

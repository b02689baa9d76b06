// The kernel bus master link against a fake kernel on a socket pair: opening, the bus
// operations over simulated chips, the kernel's errors, lost and stray replies, and one whole
// temperature reading through the driver API.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>

#include "tests/peers/fake_kernel.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sessions.h"
#include "tmex/chips/chips.h"
#include "tmex/tmex.h"
#include "tmex/w1kernel/w1kernel.h"
#include "tmex/w1kernel/w1kernel_testing.h"

namespace {

using namespace std::chrono_literals;
using tmex::ResetReply;
using tmex::Rom;
using tmex::chips::MakeRom;
using tmex::peers::FakeKernel;
using tmex::peers::Faults;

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
    kernel_.Locked([&](tmex::chips::Net& net, Faults&) {
      auto constant = [](double t) { return [t](tmex::chips::Micros) { return t; }; };
      net.Attach(std::make_shared<tmex::chips::Thermometer>(kDs18b20, clock_, constant(21.5)));
      net.Attach(std::make_shared<tmex::chips::Thermometer>(kDs1820, clock_, constant(-10.0)));
    });
  }

  void SetFaults(const Faults& f) {
    kernel_.Locked([&](tmex::chips::Net&, Faults& faults) { faults = f; });
  }

  test_support::ManualClock clock_;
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
  silent.Locked([](tmex::chips::Net&, Faults& f) { f.dropRequests = 1; });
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

// A block that mixes a command and read slots is a touch, in place: what comes back is what the
// bus said (the scratchpad), not the bytes that went out.
TEST_F(KernelLinkTest, AMixedBlockIsTouchedInPlace) {
  AttachThermometers();
  auto link = OpenBus();
  ResetReply reply = ResetReply::NoPresence;
  bool matched = false;
  ASSERT_EQ(link->MatchRom(kDs18b20, reply, matched), 0);
  ASSERT_TRUE(matched);
  uint8_t block[10] = {0xBE};
  std::memset(block + 1, 0xFF, 9);
  ASSERT_EQ(link->TouchBlock(block, sizeof block), 0);
  EXPECT_EQ(block[0], 0xBE);
  EXPECT_EQ(block[1], 0x50);  // power-on value 85 degrees: 0x0550
  EXPECT_EQ(block[2], 0x05);
  EXPECT_EQ(tmex::Crc8(block + 1, 8), block[9]);
}

TEST_F(KernelLinkTest, LongBlocksGoOutInPieces) {
  AttachThermometers();
  auto link = OpenBus();
  std::vector<uint8_t> block(10000, 0xFF);
  ASSERT_EQ(link->TouchBlock(block.data(), block.size()), 0);
  EXPECT_EQ(block, std::vector<uint8_t>(10000, 0xFF));  // nobody selected: idle line
  EXPECT_EQ(kernel_.Requests().size(), 1u + 40u);       // the master list, then 40 pieces
}

TEST_F(KernelLinkTest, SearchPassFollowsTheChoiceAmongTheFoundIds) {
  AttachThermometers();
  auto link = OpenBus();
  for (bool split : {false, true}) {
    kernel_.Locked([&](tmex::chips::Net&, Faults& f) { f.splitSearch = split; });
    // An all-zero choice starts a search; the later passes of it work from the same list.
    for (const Rom& want : {Rom{}, kDs18b20, kDs1820}) {
      ResetReply reply = ResetReply::NoPresence;
      tmex::SearchPassResult pass;
      ASSERT_EQ(link->SearchPass(want, reply, pass), 0);
      EXPECT_EQ(reply, ResetReply::Presence);
      if (want != Rom{}) {
        EXPECT_EQ(pass.rom, want);
      }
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

// Netlink itself refusing a request answers at once; it must not wait out the bound as a loss.
TEST_F(KernelLinkTest, ANetlinkRefusalIsItsCodeAtOnce) {
  AttachThermometers();
  int16_t result = 0;
  auto link = OpenPort(3, result, 2000ms);
  ASSERT_NE(link, nullptr);
  struct Case {
    int err;
    int16_t code;
  };
  for (const Case c : {Case{EPERM, TMEX_E_PERMISSION}, Case{ENODEV, TMEX_E_HANGUP}}) {
    SetFaults({.netlinkErrorNext = c.err});
    ResetReply reply;
    int16_t r = 0;
    const auto start = std::chrono::steady_clock::now();
    r = link->Reset(reply);
    EXPECT_EQ(r, c.code) << c.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.err;
  }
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

// Master requests whose first command is code (2 search, 8 list slaves).
int RequestsOf(uint8_t code, const std::vector<std::vector<uint8_t>>& requests) {
  int n = 0;
  for (const auto& r : requests) {
    if (r.size() >= 16 + 20 + 12 + 4 && r[16 + 20] == 4 && r[16 + 20 + 12] == code) ++n;
  }
  return n;
}

// The command codes of a master request, in order.
std::vector<uint8_t> CommandCodes(const std::vector<uint8_t>& request) {
  std::vector<uint8_t> codes;
  constexpr std::size_t kFirst = 16 + 20 + 12;
  if (request.size() < kFirst || request[16 + 20] != 4) return codes;
  for (std::size_t at = kFirst; at + 4 <= request.size();) {
    codes.push_back(request[at]);
    at += 4 + (request[at + 2] | request[at + 3] << 8);
  }
  return codes;
}

// The reading of the sensor unit through the driver API: (msb << 8) | lsb, or the first
// failing result (0 for a chip that is not there).
int32_t ReadThroughApi(int32_t session, const Rom& chip, test_support::ManualClock& clock,
                       FakeKernel& kernel) {
  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int16_t rom[8];
  for (int i = 0; i < 8; ++i) rom[i] = chip[i];
  if (TMRom(session, state, rom) != 1) return TMEX_E_NO_ROM;
  int16_t r = TMAccess(session, state);
  if (r != 1) return r;
  r = TMTouchByte(session, 0x44);
  if (r != 0x44) return r < 0 ? r : -100;
  kernel.Locked([&](tmex::chips::Net&, Faults&) { clock.Advance(1800ms); });
  r = TMAccess(session, state);
  if (r != 1) return r;
  r = TMTouchByte(session, 0xBE);
  if (r != 0xBE) return r < 0 ? r : -100;
  const int16_t lsb = TMTouchByte(session, 0xFF);
  if (lsb < 0) return lsb;
  const int16_t msb = TMTouchByte(session, 0xFF);
  if (msb < 0) return msb;
  return (msb << 8) | lsb;
}

// Wraps a chip so that a test can pull it off the bus.
class Unpluggable final : public tmex::chips::Device {
 public:
  explicit Unpluggable(std::shared_ptr<tmex::chips::Device> chip) : chip_(std::move(chip)) {}
  bool Reset() override { return !gone && chip_->Reset(); }
  uint8_t Slot(uint8_t bit) override { return gone ? 1 : chip_->Slot(bit); }
  bool gone = false;

 private:
  std::shared_ptr<tmex::chips::Device> chip_;
};

void Select(tmex::chips::Net& net, const Rom& chip) {
  net.Reset();
  net.TouchByte(0x55);
  for (uint8_t b : chip) net.TouchByte(b);
}

// The kernel's own traffic between two of our requests, each of which leaves some chip selected.
TEST_F(KernelLinkTest, ReadingsStayRightWhileOtherTrafficUsesTheBus) {
  AttachThermometers();
  struct Case {
    const char* name;
    std::function<void(tmex::chips::Net&)> between;
  };
  const Case cases[] = {
      {"the kernel's periodic search", [](tmex::chips::Net& net) { tmex::peers::SearchAll(net); }},
      {"w1_therm reading the other chip",
       [](tmex::chips::Net& net) {
         Select(net, kDs1820);
         net.TouchByte(0xBE);
         for (int i = 0; i < 9; ++i) net.TouchByte(0xFF);
       }},
      {"w1_therm converting on the other chip, mid-command",
       [](tmex::chips::Net& net) {
         Select(net, kDs1820);
         net.TouchByte(0x44);
       }},
  };
  int16_t result = 0;
  auto link = OpenPort(3, result, 2000ms);
  ASSERT_NE(link, nullptr);
  const int32_t session = test_support::StartSessionOnLink(6, 3, std::move(link));
  ASSERT_GT(session, 0);
  ASSERT_EQ(TMSetup(session), 1);
  for (const auto& c : cases) {
    SetFaults({.between = c.between});
    EXPECT_EQ(ReadThroughApi(session, kDs18b20, clock_, kernel_), 0x0158) << c.name;  // 21.5
    EXPECT_EQ(ReadThroughApi(session, kDs1820, clock_, kernel_), 0xFFEC) << c.name;   // -10.0
  }
  EXPECT_EQ(TMEndSession(session), 1);
}

TEST_F(KernelLinkTest, ATouchFailsWhenTheSelectedChipChangesOrGoesBetweenRequests) {
  // Each conversion lands a temperature one degree warmer than the one before.
  auto warming = [](tmex::chips::Micros now) {
    return 20.0 + static_cast<double>(now.count() / 1000000);
  };
  auto chip = std::make_shared<Unpluggable>(
      std::make_shared<tmex::chips::Thermometer>(kDs18b20, clock_, warming));
  kernel_.Locked([&](tmex::chips::Net& net, Faults&) { net.Attach(chip); });
  int16_t result = 0;
  auto link = tmex::w1kernel::Open(3, result, kernel_.Opener(), {2000ms, 30ms});
  ASSERT_NE(link, nullptr);

  ResetReply reply = ResetReply::NoPresence;
  bool selected = false;
  ASSERT_EQ(link->Select(kDs18b20, reply, selected), 0);
  ASSERT_TRUE(selected);
  EXPECT_EQ(link->TouchByte(0xBE), 0xBE);
  // Something else converts on our chip between the reads: the first byte read no longer holds.
  SetFaults({.between = [&](tmex::chips::Net& net) {
    clock_.Advance(1s);
    Select(net, kDs18b20);
    net.TouchByte(0x44);
    clock_.Advance(1s);
  }});
  EXPECT_GE(link->TouchByte(0xFF), 0);
  EXPECT_EQ(link->TouchByte(0xFF), TMEX_E_PROTOCOL);

  // A chip that went away after its selection is no longer answering.
  SetFaults({});
  ASSERT_EQ(link->Select(kDs18b20, reply, selected), 0);
  ASSERT_TRUE(selected);
  kernel_.Locked([&](tmex::chips::Net&, Faults&) { chip->gone = true; });
  EXPECT_EQ(link->TouchByte(0xBE), TMEX_E_PROTOCOL);
  ASSERT_EQ(link->Select(kDs18b20, reply, selected), 0);
  EXPECT_FALSE(selected);
  EXPECT_TRUE(link->Healthy());
}

TEST_F(KernelLinkTest, TheKernelsListGivesTheChipsWhoseNumbersCheckOut) {
  AttachThermometers();
  int16_t result = 0;
  auto link = OpenPort(3, result);
  ASSERT_NE(link, nullptr);
  const int32_t session = test_support::StartSessionOnLink(6, 3, std::move(link));
  ASSERT_GT(session, 0);
  SetFaults({.badId = true});
  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  std::vector<Rom> found;
  for (int16_t r = TMFirst(session, state); r == 1; r = TMNext(session, state)) {
    int16_t rom[8];
    ASSERT_EQ(TMGetRom(session, state, rom), 1);
    Rom id{};
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(rom[i]);
    found.push_back(id);
  }
  EXPECT_EQ(found, (std::vector<Rom>{kDs1820, kDs18b20}));
  EXPECT_EQ(RequestsOf(8, kernel_.Requests()), 1);
  EXPECT_EQ(RequestsOf(2, kernel_.Requests()), 0);
  EXPECT_EQ(TMEndSession(session), 1);
}

// With the kernel's search off, a chip it dropped (or never found) still reads, and nothing the
// link sends is a netlink search, which would leave the kernel's master locked on finding it.
TEST_F(KernelLinkTest, AChipTheKernelDoesNotListReadsWithoutASearch) {
  AttachThermometers();
  SetFaults({.listed = std::vector<Rom>{kDs1820}});
  int16_t result = 0;
  auto link = OpenPort(3, result);
  ASSERT_NE(link, nullptr);
  const int32_t session = test_support::StartSessionOnLink(6, 3, std::move(link));
  ASSERT_GT(session, 0);
  ASSERT_EQ(TMSetup(session), 1);
  EXPECT_EQ(ReadThroughApi(session, kDs18b20, clock_, kernel_), 0x0158);
  EXPECT_EQ(ReadThroughApi(session, kDs1820, clock_, kernel_), 0xFFEC);
  EXPECT_EQ(ReadThroughApi(session, MakeRom(0x28, 0x999999), clock_, kernel_), 0);
  // The search lists what the kernel lists.
  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int found = 0;
  for (int16_t r = TMFirst(session, state); r == 1; r = TMNext(session, state)) ++found;
  EXPECT_EQ(found, 1);
  EXPECT_EQ(RequestsOf(2, kernel_.Requests()), 0);
  kernel_.Locked([](tmex::chips::Net&, Faults& f) { EXPECT_FALSE(f.leftLocked); });
  EXPECT_EQ(TMEndSession(session), 1);
}

// Parasite-powered chips convert through w1_therm's temperature file, under the master's strong
// pull-up; the scratchpad is then read and checked through netlink like any other. One file read
// a reading, whatever else is on the bus, and none for an externally powered chip.
TEST_F(KernelLinkTest, ParasiteChipsConvertThroughW1ThermsTemperatureFile) {
  auto constant = [](double t) { return [t](tmex::chips::Micros) { return t; }; };
  std::shared_ptr<tmex::chips::Thermometer> ds18b20, ds1820;
  kernel_.Locked([&](tmex::chips::Net& net, Faults& f) {
    ds18b20 = std::make_shared<tmex::chips::Thermometer>(kDs18b20, clock_, constant(21.5));
    ds1820 = std::make_shared<tmex::chips::Thermometer>(kDs1820, clock_, constant(-10.0));
    ds18b20->SetParasitePowered(true);
    ds1820->SetParasitePowered(true);
    net.Attach(ds18b20);
    net.Attach(ds1820);
    for (uint64_t n = 1; n <= 6; ++n) {
      net.Attach(std::make_shared<tmex::chips::Thermometer>(MakeRom(0x28, n), clock_, constant(5)));
    }
    f.thermSleep = [this] { clock_.Advance(800ms); };
  });
  tmex::w1kernel::Options options{2000ms};
  options.devices = kernel_.BindW1Therm();
  int16_t result = 0;
  const int32_t session = test_support::StartSessionOnLink(
      6, 3, tmex::w1kernel::Open(3, result, kernel_.Opener(), options));
  ASSERT_GT(session, 0);
  ASSERT_EQ(TMSetup(session), 1);
  const auto thermReads = [&] {
    int n = 0;
    kernel_.Locked([&](tmex::chips::Net&, Faults& f) { n = f.thermReads; });
    return n;
  };

  EXPECT_EQ(ReadThroughApi(session, MakeRom(0x28, 1), clock_, kernel_), 0x0050);  // external
  EXPECT_EQ(thermReads(), 0);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(ReadThroughApi(session, kDs18b20, clock_, kernel_), 0x0158);
    EXPECT_EQ(ReadThroughApi(session, kDs1820, clock_, kernel_), 0xFFEC);
    EXPECT_EQ(thermReads(), 2 * i);
  }
  EXPECT_EQ(RequestsOf(2, kernel_.Requests()), 0);  // no search

  // w1_therm took the chip for externally powered (it read its power supply wrong, or the
  // strong_pullup parameter is 0): the conversion browns out, and that is what the reading says.
  kernel_.Locked([](tmex::chips::Net&, Faults& f) { f.thermNoPullup = true; });
  EXPECT_EQ(ReadThroughApi(session, kDs18b20, clock_, kernel_), TMEX_E_NOT_CONVERTED);
  kernel_.Locked([](tmex::chips::Net&, Faults& f) { f.thermNoPullup = false; });
  EXPECT_EQ(ReadThroughApi(session, kDs18b20, clock_, kernel_), 0x0158);
  EXPECT_EQ(TMEndSession(session), 1);
}

// A read of the temperature file that does not return (another reader holds the bus lock) ends
// within its bound; the session goes on, and so do readings once the bus is free.
TEST_F(KernelLinkTest, ATemperatureFileThatDoesNotAnswerTimesOutWithinItsBound) {
  AttachThermometers();
  kernel_.Locked(
      [&](tmex::chips::Net&, Faults& f) { f.thermSleep = [this] { clock_.Advance(800ms); }; });
  tmex::w1kernel::Options options{2000ms};
  options.conversionTimeout = 300ms;
  options.devices = kernel_.BindW1Therm();
  int16_t result = 0;
  auto link = tmex::w1kernel::Open(3, result, kernel_.Opener(), options);
  ASSERT_NE(link, nullptr);
  ResetReply reply = ResetReply::NoPresence;
  bool matched = false;
  // Only Convert T to a selected thermometer goes to w1_therm.
  EXPECT_EQ(link->TouchByteWithPullup(0x44), TMEX_E_UNSUPPORTED);
  ASSERT_EQ(link->MatchRom(kDs18b20, reply, matched), 0);
  EXPECT_EQ(link->TouchByteWithPullup(0xBE), TMEX_E_UNSUPPORTED);

  kernel_.Locked([](tmex::chips::Net&, Faults& f) { f.thermHangs = true; });
  ASSERT_EQ(link->MatchRom(kDs18b20, reply, matched), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->TouchByteWithPullup(0x44), TMEX_E_TIMEOUT);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 5s);  // a hang, not a slow machine
  EXPECT_TRUE(link->Healthy());

  // The other chip's file answers; a chip w1_therm is not bound to has none.
  kernel_.Locked([](tmex::chips::Net&, Faults& f) { f.thermHangs = false; });
  ASSERT_EQ(link->MatchRom(kDs1820, reply, matched), 0);
  EXPECT_EQ(link->TouchByteWithPullup(0x44), 0x44);
  ASSERT_EQ(link->MatchRom(MakeRom(0x28, 0x999999), reply, matched), 0);
  EXPECT_EQ(link->TouchByteWithPullup(0x44), TMEX_E_UNSUPPORTED);
}

// The kernel touches bit by bit, slowly on some masters: longer requests may take longer. No
// reply comes, so each request waits out its whole bound, 200 ms and 30 ms a byte.
TEST(KernelLinkBound, GrowsWithTheBytesARequestTouches) {
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{20}}) {
    FakeKernel kernel({1}, 1);
    int16_t result = 0;
    auto link = tmex::w1kernel::Open(1, result, kernel.Opener(), {200ms, 30ms});
    ASSERT_NE(link, nullptr);
    kernel.Locked([&](tmex::chips::Net&, Faults& f) { f.dropRequests = 1; });
    std::vector<uint8_t> block(bytes, 0xFF);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(link->TouchBlock(block.data(), block.size()), TMEX_E_TIMEOUT) << bytes << " bytes";
    const auto took = std::chrono::steady_clock::now() - start;
    const auto bound = 200ms + 30ms * static_cast<int>(bytes);
    EXPECT_GE(took, bound) << bytes << " bytes";
    EXPECT_LT(took, bound + 5s) << bytes << " bytes";  // a hang, not a slow machine
  }
}

// A whole reading as the sensor unit does it, through the driver API on a session started on
// this link.
TEST_F(KernelLinkTest, ReadsATemperatureThroughTheDriverApi) {
  AttachThermometers();
  int16_t result = 0;
  auto link = OpenPort(3, result, 2000ms);
  ASSERT_NE(link, nullptr);
  const int32_t session = test_support::StartSessionOnLink(6, 3, std::move(link));
  ASSERT_GT(session, 0);
  EXPECT_EQ(TMExtendedStartSession(3, 6, nullptr), 0);  // the port is held

  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int16_t rom[8];
  for (int i = 0; i < 8; ++i) rom[i] = kDs18b20[i];
  const std::size_t before = kernel_.Requests().size();
  ASSERT_EQ(TMSetup(session), 1);
  ASSERT_EQ(TMRom(session, state, rom), 1);
  ASSERT_EQ(TMAccess(session, state), 1);
  ASSERT_EQ(TMTouchByte(session, 0x44), 0x44);
  kernel_.Locked([&](tmex::chips::Net&, Faults&) { clock_.Advance(1800ms); });
  ASSERT_EQ(TMValidSession(session), 1);
  ASSERT_EQ(TMRom(session, state, rom), 1);
  ASSERT_EQ(TMAccess(session, state), 1);
  ASSERT_EQ(TMTouchByte(session, 0xBE), 0xBE);
  const int16_t lsb = TMTouchByte(session, 0xFF);
  const int16_t msb = TMTouchByte(session, 0xFF);
  EXPECT_EQ((msb << 8) | lsb, 0x0158);  // 21.5 degrees in sixteenths
  // The master list and a reset; Read Scratchpad with the scratchpad as the selection's proof
  // (no search; the selections go out with the next touch); Convert T with the slots that show
  // it converting; Read Scratchpad with the scratchpad twice (the proof read the chip's power-on
  // value, so one read does not agree with it), each with the reset and Match ROM, as the
  // kernel's block write and read: no request touches bit by bit, which a DS2490 does with three
  // USB transfers a bit.
  const auto requests = kernel_.Requests();
  std::vector<std::vector<uint8_t>> reading;
  for (std::size_t i = before; i < requests.size(); ++i)
    reading.push_back(CommandCodes(requests[i]));
  using V = std::vector<uint8_t>;
  const V reset{5}, writeRead{5, 1, 0};
  EXPECT_EQ(reading, (std::vector<V>{{}, reset, writeRead, writeRead, writeRead, writeRead}));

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

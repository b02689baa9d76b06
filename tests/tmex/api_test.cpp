#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/failing_link.h"
#include "tests/support/faulty_chips.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sessions.h"
#include "tmex/chips/chips.h"
#include "tmex/core/registry.h"
#include "tmex/link/link.h"
#include "tmex/simnet/simnet.h"
#include "tmex/simnet/simnet_testing.h"
#include "tmex/tmex.h"

namespace tmex {
namespace {

using test_support::StartSessionOnLink;

using Words = std::array<int16_t, 8>;

const Words kDs1820{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
const Words kDs18b20{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};
const Words kPort2Only18b20{0x28, 0xE6, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x34};

// A session that ends with the test.
struct Session {
  explicit Session(int16_t port, int16_t type = 0)
      : handle(TMExtendedStartSession(port, type, nullptr)) {}
  Session(int16_t port, std::unique_ptr<Link> link)
      : handle(StartSessionOnLink(0, port, std::move(link))) {}
  ~Session() {
    if (handle > 0) TMEndSession(handle);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  int32_t handle;
};

const chips::SteadyClock kSteady;

// Port's simulated net on clock.
std::unique_ptr<Link> SimLink(int16_t port, const chips::Clock& clock = kSteady) {
  int16_t result = 0;
  auto link = simnet::Open(port, clock, result);
  EXPECT_EQ(result, 1);
  return link;
}

struct State {
  std::vector<uint8_t> buffer = std::vector<uint8_t>(TMEX_STATE_BUFFER_SIZE, 0);
  void* data() { return buffer.data(); }
};

int16_t Select(int32_t h, State& state, Words rom) {
  const int16_t r = TMRom(h, state.data(), rom.data());
  return r == 1 ? TMAccess(h, state.data()) : r;
}

// The sensor unit's reading: select, convert, wait, select, Read Scratchpad, two bytes.
struct Reading {
  int16_t firstAccess = 0, secondAccess = 0, lsb = 0, msb = 0;
};

template <class Wait>
Reading ReadTture(int32_t h, Words rom, Wait wait) {
  State state;
  Reading r;
  r.firstAccess = Select(h, state, rom);
  if (r.firstAccess != 1) return r;
  EXPECT_EQ(TMTouchByte(h, 0x44), 0x44);
  wait();
  r.secondAccess = Select(h, state, rom);
  if (r.secondAccess != 1) return r;
  EXPECT_EQ(TMTouchByte(h, 0xBE), 0xBE);
  r.lsb = TMTouchByte(h, 0xFF);
  r.msb = TMTouchByte(h, 0xFF);
  return r;
}

// The README's table of codes is the user's copy of the driver's own: they must not drift.
TEST(ResultCodes, TheReadmeSaysWhatTheDriverSays) {
  std::ifstream file(QX517_README);
  ASSERT_TRUE(file) << QX517_README;
  std::stringstream readme;
  readme << file.rdbuf();
  for (int32_t code = TMEX_E_PORT_TYPE; code >= TMEX_E_LAST; --code) {
    // The README writes the minus sign as U+2212.
    const std::string row = "| \u2212" + std::to_string(-code) + " | " + ResultMeaning(code) + " |";
    EXPECT_NE(readme.str().find(row), std::string::npos) << "README lacks: " << row;
  }
  EXPECT_STREQ(ResultMeaning(TMEX_E_LAST - 1), "unknown result");
}

TEST(Registry, EveryRowIsAUsableDistinctBackend) {
  std::set<int16_t> types;
  for (const Backend& row : Backends()) {
    EXPECT_TRUE(types.insert(row.portType).second) << "type " << row.portType;
    ASSERT_NE(row.name, nullptr);
    EXPECT_FALSE(std::string(row.name).empty());
    EXPECT_NE(row.open, nullptr);
    EXPECT_EQ(FindBackend(row.portType), &row);
  }
  EXPECT_EQ(types, (std::set<int16_t>{0, 1, 5, 6}));
  EXPECT_EQ(TMExtendedStartSession(0, 2, nullptr), TMEX_E_PORT_TYPE);
  EXPECT_EQ(TMExtendedStartSession(0, -1, nullptr), TMEX_E_PORT_TYPE);
}

// A slow adapter holds up only its own port: while a call on one session waits on its link, a
// call on another session runs.
TEST(Sessions, ASlowPortDoesNotHoldUpAnother) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  };
  class GatedLink final : public Link {
   public:
    explicit GatedLink(Gate& gate) : gate_(gate) {}
    int16_t Setup() override { return 1; }
    int16_t Reset(ResetReply& reply) override {
      gate_.entered = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!gate_.open && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      reply = ResetReply::NoPresence;
      return 0;
    }
    int16_t TouchBit(uint8_t /*bit*/) override { return 1; }
    bool Healthy() const override { return true; }

   private:
    Gate& gate_;
  };
  Gate gate;
  Session slow(91, std::make_unique<GatedLink>(gate));
  Session other(92, SimLink(0));
  ASSERT_GT(slow.handle, 0);
  ASSERT_GT(other.handle, 0);
  std::thread waiting([&] { TMTouchReset(slow.handle); });
  while (!gate.entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TMTouchReset(other.handle), 1);
  // Not the slow port's ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  gate.open = true;
  waiting.join();
}

TEST(Sessions, StartRejectsUnknownPortsAndOptions) {
  EXPECT_EQ(TMExtendedStartSession(4, 0, nullptr), TMEX_E_PORT_NUM);
  EXPECT_EQ(TMExtendedStartSession(-1, 0, nullptr), TMEX_E_PORT_NUM);
  int options = 0;
  EXPECT_EQ(TMExtendedStartSession(0, 0, &options), TMEX_E_BAD_ARGUMENT);
  for (const int32_t waitMs : {-1, TMEX_MAX_WAIT_MS + 1}) {
    TMExSessionOptions o{sizeof o, waitMs};
    EXPECT_EQ(TMExtendedStartSession(0, 0, &o), TMEX_E_BAD_ARGUMENT) << waitMs;
  }
}

// A port this process holds is its own doing: 0 at once, whatever the wait.
TEST(Sessions, APortThisProcessHoldsIsNotWaitedFor) {
  const int32_t holder = TMExtendedStartSession(0, 0, nullptr);
  ASSERT_GT(holder, 0);
  TMExSessionOptions o{sizeof o, 5000};
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TMExtendedStartSession(0, 0, &o), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  TMEndSession(holder);
  const int32_t next = TMExtendedStartSession(0, 0, &o);
  EXPECT_GT(next, 0);
  TMEndSession(next);
}

TEST(Sessions, PortsAreHeldExclusivelyAndHandlesAreNeverReused) {
  int32_t first = 0;
  {
    Session a(0);
    ASSERT_GT(a.handle, 0);
    first = a.handle;
    EXPECT_EQ(TMExtendedStartSession(0, 0, nullptr), 0) << "port 0 is held";
    Session b(1);
    EXPECT_GT(b.handle, a.handle) << "another port is free";
    EXPECT_EQ(TMValidSession(a.handle), 1);
  }
  EXPECT_EQ(TMValidSession(first), TMEX_E_SESSION);
  EXPECT_EQ(TMEndSession(first), TMEX_E_SESSION) << "already ended";
  Session again(0);
  EXPECT_GT(again.handle, first + 1);
}

TEST(Sessions, EveryCallRejectsAHandleThatIsNotOpen) {
  State state;
  Words rom = kDs1820;
  for (int32_t bad : {0, -5, 987654}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(TMSetup(bad), TMEX_E_SESSION);
    EXPECT_EQ(TMRom(bad, state.data(), rom.data()), TMEX_E_SESSION);
    EXPECT_EQ(TMAccess(bad, state.data()), TMEX_E_SESSION);
    EXPECT_EQ(TMTouchByte(bad, 0xFF), TMEX_E_SESSION);
    EXPECT_EQ(TMTouchBit(bad, 1), TMEX_E_SESSION);
    EXPECT_EQ(TMTouchReset(bad), TMEX_E_SESSION);
    EXPECT_EQ(TMFirst(bad, state.data()), TMEX_E_SESSION);
    EXPECT_EQ(TMNext(bad, state.data()), TMEX_E_SESSION);
    EXPECT_EQ(TMGetRom(bad, state.data(), rom.data()), TMEX_E_SESSION);
    EXPECT_EQ(TMValidSession(bad), TMEX_E_SESSION);
    EXPECT_EQ(TMEndSession(bad), TMEX_E_SESSION);
  }
}

TEST(Api, ArgumentsOutOfRange) {
  Session s(0);
  State state;
  Words rom = kDs1820;
  EXPECT_EQ(TMAccess(s.handle, state.data()), TMEX_E_NO_ROM) << "zeroed buffer, no TMRom yet";
  EXPECT_EQ(TMGetRom(s.handle, state.data(), rom.data()), TMEX_E_NO_ROM);
  EXPECT_EQ(TMRom(s.handle, nullptr, rom.data()), TMEX_E_BAD_ARGUMENT);
  EXPECT_EQ(TMRom(s.handle, state.data(), nullptr), TMEX_E_BAD_ARGUMENT);
  EXPECT_EQ(TMAccess(s.handle, nullptr), TMEX_E_BAD_ARGUMENT);
  for (int16_t word : {int16_t{256}, int16_t{-1}}) {
    Words bad = kDs1820;
    bad[3] = word;
    EXPECT_EQ(TMRom(s.handle, state.data(), bad.data()), TMEX_E_BAD_ARGUMENT);
  }
  EXPECT_EQ(TMTouchByte(s.handle, 256), TMEX_E_BAD_ARGUMENT);
  EXPECT_EQ(TMTouchByte(s.handle, -1), TMEX_E_BAD_ARGUMENT);
  EXPECT_EQ(TMTouchBit(s.handle, 2), TMEX_E_BAD_ARGUMENT);

  ASSERT_EQ(TMRom(s.handle, state.data(), rom.data()), 1);
  Words back{};
  EXPECT_EQ(TMGetRom(s.handle, state.data(), back.data()), 1);
  EXPECT_EQ(back, kDs1820);
}

TEST(Api, SetupAndResetOnTheFixedNets) {
  Session port0(0);
  Session port1(1);
  EXPECT_EQ(TMSetup(port0.handle), 1);
  EXPECT_EQ(TMSetup(port1.handle), 1) << "an empty net is still a ready net";
  EXPECT_EQ(TMTouchReset(port0.handle), 1);
  EXPECT_EQ(TMTouchReset(port1.handle), 0);
  EXPECT_EQ(TMTouchByte(port1.handle, 0xA5), 0xA5)
      << "nobody pulls the line: the master reads its own bits";
}

TEST(Access, SelectsPresentChipsOnlyAndNeverAnIdleBus) {
  struct Case {
    int16_t port;
    Words rom;
    int16_t expected;
  };
  const Case cases[] = {
      {0, kDs1820, 1},
      {0, kDs18b20, 1},
      {0, kPort2Only18b20, 0},  // one bit away from a chip that is there
      {0, Words{}, 0},          // the first run's all-zero number
      {1, kDs18b20, 0},
      {2, kPort2Only18b20, 1},
      {2, Words{0x01, 0xB4, 0xA9, 0xF3, 0x12, 0x00, 0x00, 0xDA}, 1},
  };
  for (const auto& c : cases) {
    Session s(c.port);
    State state;
    SCOPED_TRACE(::testing::Message()
                 << "port " << c.port << " rom " << c.rom[0] << "/" << c.rom[1]);
    EXPECT_EQ(Select(s.handle, state, c.rom), c.expected);
  }
}

TEST(Search, FindsEveryChipOfTheBranchingNetOnce) {
  Session s(2);
  State state;
  std::set<Words> found;
  int16_t r = TMFirst(s.handle, state.data());
  for (int guard = 0; r == 1 && guard < 10; ++guard) {
    Words rom{};
    ASSERT_EQ(TMGetRom(s.handle, state.data(), rom.data()), 1);
    EXPECT_TRUE(found.insert(rom).second);
    r = TMNext(s.handle, state.data());
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(found, (std::set<Words>{kDs1820, kDs18b20, kPort2Only18b20,
                                    Words{0x10, 0x0F, 0xC0, 0xA0, 0x01, 0x08, 0x00, 0x89},
                                    Words{0x01, 0xB4, 0xA9, 0xF3, 0x12, 0x00, 0x00, 0xDA}}));
  EXPECT_EQ(TMNext(s.handle, state.data()), 1) << "after the end a search starts over";

  Session empty(1);
  EXPECT_EQ(TMFirst(empty.handle, state.data()), 0);
}

TEST(Reading, ThroughTheApiGivesPlausibleTemperaturesForBothChips) {
  Session s(0);
  ASSERT_GT(s.handle, 0);
  ASSERT_EQ(TMSetup(s.handle), 1);
  // Until the chip's read slots say its conversion is done, on the machine's clock; the bound is
  // one only a chip that never finishes reaches.
  const auto wait = [&s] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (TMTouchBit(s.handle, 1) != 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the conversion never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  const Reading ds1820 = ReadTture(s.handle, kDs1820, wait);
  ASSERT_EQ(ds1820.secondAccess, 1);
  EXPECT_EQ(ds1820.msb, 0x00);
  EXPECT_NEAR(ds1820.lsb / 2.0, 21.5, 1.0);

  const Reading ds18b20 = ReadTture(s.handle, kDs18b20, wait);
  ASSERT_EQ(ds18b20.secondAccess, 1);
  EXPECT_NEAR(static_cast<int16_t>(ds18b20.msb << 8 | ds18b20.lsb) / 16.0, 23.0, 1.0);
}

TEST(Reading, ConversionTimeFollowsTheSessionsClock) {
  test_support::ManualClock clock;
  Session s(0, SimLink(0, clock));
  State state;
  ASSERT_EQ(Select(s.handle, state, kDs18b20), 1);
  ASSERT_EQ(TMTouchByte(s.handle, 0x44), 0x44);
  clock.Advance(std::chrono::milliseconds(749));
  EXPECT_EQ(TMTouchBit(s.handle, 1), 0);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(TMTouchBit(s.handle, 1), 1);
  const Reading r = ReadTture(s.handle, kDs18b20, [] {});
  EXPECT_NE(std::make_pair(r.lsb, r.msb), std::make_pair(int16_t{0x50}, int16_t{0x05}));
}

TEST(Faults, ShortedNetFailsSetupAndAccess) {
  test_support::FaultyNet net;
  ASSERT_TRUE(simnet::AttachChips(0, net, kSteady));
  net.SetShorted(true);
  Session s(0, simnet::OpenNet(net));
  State state;
  EXPECT_EQ(TMSetup(s.handle), TMEX_E_BUS_SHORT);
  EXPECT_EQ(TMTouchReset(s.handle), TMEX_E_BUS_SHORT);
  EXPECT_EQ(Select(s.handle, state, kDs1820), TMEX_E_BUS_SHORT);
  EXPECT_EQ(TMFirst(s.handle, state.data()), TMEX_E_BUS_SHORT);
}

TEST(Faults, NoPresenceAndNeverConverts) {
  chips::Net absent;  // the chips are not connected
  Session a(0, simnet::OpenNet(absent));
  State state;
  EXPECT_EQ(Select(a.handle, state, kDs18b20), 0);

  // Port 0's chips, neither of which ever finishes a conversion.
  test_support::ManualClock clock;
  chips::Net stuck;
  for (const Rom& rom : {simnet::kDemoDs1820, simnet::kDemoDs18b20}) {
    auto chip = std::make_shared<test_support::FaultyThermometer>(
        rom, clock, [](chips::Micros) { return 21.5; });
    chip->SetNeverConverts(true);
    stuck.Attach(std::move(chip));
  }
  Session b(1, simnet::OpenNet(stuck));
  const Reading r =
      ReadTture(b.handle, kDs18b20, [&] { clock.Advance(std::chrono::milliseconds(1800)); });
  // Both chips still hold their power-on 85: neither converted (a DS1820's real 85.0 reads
  // the same, and is refused too).
  EXPECT_EQ(r.lsb, TMEX_E_NOT_CONVERTED);
  const Reading ds1820 =
      ReadTture(b.handle, kDs1820, [&] { clock.Advance(std::chrono::milliseconds(1800)); });
  EXPECT_EQ(ds1820.lsb, TMEX_E_NOT_CONVERTED);
}

TEST(Faults, FailAfterBytesGivesAnErrorAndInvalidatesTheSession) {
  Session s(0, std::make_unique<test_support::FailAfterBytes>(SimLink(0), 2));
  EXPECT_EQ(TMTouchByte(s.handle, 0xCC), 0xCC);
  EXPECT_EQ(TMTouchByte(s.handle, 0xBE), 0xBE);
  EXPECT_EQ(TMValidSession(s.handle), 1);
  EXPECT_EQ(TMTouchByte(s.handle, 0xFF), TMEX_E_IO);
  EXPECT_EQ(TMValidSession(s.handle), TMEX_E_SESSION);
  EXPECT_EQ(TMTouchReset(s.handle), TMEX_E_IO);
  EXPECT_EQ(TMEndSession(s.handle), 1);
}

// A backend with bugs: its byte exchange gives a value no byte can have, its reset a negative
// value that is none of the driver's codes.
class BrokenLink final : public Link {
 public:
  int16_t Setup() override { return 1; }
  int16_t Reset(ResetReply& reply) override {
    reply = ResetReply::Presence;
    return -99;
  }
  int16_t TouchBit(uint8_t) override { return 7; }
  int16_t TouchByte(uint8_t) override { return 300; }
  bool Healthy() const override { return true; }
};

TEST(Faults, ImpossibleBackendResultsAreDriverFaults) {
  Session s(0, std::make_unique<BrokenLink>());
  EXPECT_THROW(TMTouchByte(s.handle, 0x44), DriverFault);
  EXPECT_THROW(TMTouchBit(s.handle, 1), DriverFault);
  EXPECT_THROW(TMTouchReset(s.handle), DriverFault);
  EXPECT_EQ(TMValidSession(s.handle), 1) << "the table is not left locked";
}

// A port claimed while its backend opens it is let go of however the open ends: the port then
// opens again.
TEST(Sessions, APortIsFreeAgainAfterAFailedOrThrowingOpen) {
  using Open = std::function<std::unique_ptr<Link>(int16_t&)>;
  const struct {
    const char* name;
    Open open;
    int32_t start;
  } cases[] = {
      {"no device",
       [](int16_t& r) -> std::unique_ptr<Link> {
         r = TMEX_E_OPEN;
         return nullptr;
       },
       TMEX_E_OPEN},
      {"held elsewhere",
       [](int16_t& r) -> std::unique_ptr<Link> {
         r = 0;
         return nullptr;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test_support::StartSessionOpenedBy(0, 9, c.open), c.start);
    Session again(9, SimLink(0));
    EXPECT_GT(again.handle, 0);
  }
  EXPECT_THROW(test_support::StartSessionOpenedBy(
                   0, 9, [](int16_t&) -> std::unique_ptr<Link> { throw DriverFault("broke"); }),
               DriverFault);
  Session again(9, SimLink(0));
  EXPECT_GT(again.handle, 0);
}

TEST(Sessions, AdoptedLinksHoldTheirPortToo) {
  Session adopted(0, SimLink(0));
  ASSERT_GT(adopted.handle, 0);
  EXPECT_EQ(TMExtendedStartSession(0, 0, nullptr), 0);
  EXPECT_EQ(StartSessionOnLink(0, 0, SimLink(0)), 0);
  EXPECT_EQ(StartSessionOnLink(0, 7, nullptr), TMEX_E_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tmex

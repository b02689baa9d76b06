// The passive backend through the driver API, against the simulated line on a pseudo-terminal:
// set-up, bits and bytes, search and selection with their exchange counts, and every way the
// port can fail.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stuck_output.h"
#include "tests/tmex/passive/pty_fixture.h"
#include "tmex/passive/protocol.h"
#include "tmex/serial/serial.h"

namespace tmex::passive::testing {
namespace {

namespace p = protocol;
using Fault = PassiveBusPeer::Fault;
using Trigger = PassiveBusPeer::Trigger;

const Rom kChipA = chips::MakeRom(0x28, 0x00000B7C33E5);
const Rom kChipB = chips::MakeRom(0x10, 0x0008019D4A21);

class PassivePty : public PtyFixture {};

// The premise of every other test here: the peer answers a character only at the rate the
// line has, so a backend that failed to switch could not pass them.
TEST_F(PassivePty, ThePeerEchoesOnlyAtTheLinesRate) {
  AddThermometer(kChipA, 20.0);
  StartPeer();
  serial::SerialPort port;
  ASSERT_EQ(port.Open(peer_->SlavePath()), 0);
  const auto echo = [&](uint8_t out) {
    uint8_t in = 0;
    EXPECT_EQ(port.Transfer(&out, 1, &in, 1, serial::Clock::now() + std::chrono::seconds(1)), 0);
    return in;
  };
  ResetReply reply = ResetReply::NoPresence;
  EXPECT_EQ(p::DecodeSlot(0xFF, echo(0xFF)), TMEX_E_GARBLED);  // a slot at 9600 baud
  EXPECT_TRUE(p::DecodeReset(echo(0xF0), reply));
  EXPECT_EQ(reply, ResetReply::Presence);
  ASSERT_EQ(port.SetRate(serial::Rate::k115200, serial::Clock::now() + std::chrono::seconds(1)), 0);
  EXPECT_FALSE(p::DecodeReset(echo(0xF0), reply));  // a reset at 115200
  EXPECT_EQ(echo(0xFF), 0xFF);
  EXPECT_EQ(echo(0x00), 0x00);
  EXPECT_EQ(peer_->GetCounts().wrongRate, 2u);
}

// Behind a USB-serial bridge that holds every echo 16 ms (FTDI's timer where the driver refuses
// low latency), each exchange waits for its echo, and the rate switches between them, so only
// the time grows.
TEST_F(PassivePty, AReadingBehindASlowBridgeStaysRight) {
  AddManualThermometer(kChipA, 21.5);
  StartPeer({.paced = true, .latency = std::chrono::milliseconds(16)});
  Session s(StartSession());
  ASSERT_GT(s.handle, 0);
  int16_t r = 0;
  EXPECT_LT(Timed([&] { r = TMSetup(s.handle); }), kHangBound);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(RawReading(s.handle, kChipA), 0x0158);
  EXPECT_EQ(TMValidSession(s.handle), 1);
  EXPECT_EQ(peer_->GetCounts().wrongRate, 0u);
}

TEST_F(PassivePty, BitsBytesAndResetsOnBusesWithAndWithoutChips) {
  struct Step {
    const char* what;
    int16_t (*call)(int32_t);
    int16_t onEmptyBus, withChip;
  };
  const Step steps[] = {
      {"reset", [](int32_t h) -> int16_t { return TMTouchReset(h); }, 0, 1},
      {"write-0 slot", [](int32_t h) -> int16_t { return TMTouchBit(h, 0); }, 0, 0},
      {"read slot", [](int32_t h) -> int16_t { return TMTouchBit(h, 1); }, 1, 1},
      {"byte 5A", [](int32_t h) -> int16_t { return TMTouchByte(h, 0x5A); }, 0x5A, 0x5A},
      // After Read ROM the chip drives its number onto the read slots.
      {"Read ROM",
       [](int32_t h) -> int16_t { return TMTouchReset(h) == 1 ? TMTouchByte(h, 0x33) : -99; }, -99,
       0x33},
      {"family code", [](int32_t h) -> int16_t { return TMTouchByte(h, 0xFF); }, 0xFF, 0x28},
      {"serial byte 0", [](int32_t h) -> int16_t { return TMTouchByte(h, 0xFF); }, 0xFF, 0xE5},
  };
  for (bool chip : {false, true}) {
    SCOPED_TRACE(chip ? "with a chip" : "empty bus");
    if (chip) AddThermometer(kChipA, 20.0);
    StartPeer();
    stats_ = {};
    Session s(OpenAndSetup());
    EXPECT_EQ(stats_.exchanges, 1u);  // one reset: the set-up's check of the bus
    for (const Step& step : steps) {
      EXPECT_EQ(step.call(s.handle), chip ? step.withChip : step.onEmptyBus) << step.what;
    }
    EXPECT_EQ(TMValidSession(s.handle), 1);
    EXPECT_EQ(peer_->GetCounts().wrongRate, 0u);
  }
}

TEST_F(PassivePty, SelectionIsFiveExchangesAndFindsPresentChipsOnly) {
  AddThermometer(kChipA, 20.0);
  AddThermometer(kChipB, 20.0);
  StartPeer();
  Session s(OpenAndSetup());
  struct Row {
    Rom rom;
    int16_t selected;
    uint64_t exchanges;  // the proof (a reset, Match ROM's slots, Read Scratchpad's), then a
                         // reset and Match ROM's again. A chip not found is asked six times, in
                         // case the line lost a bit.
  };
  Rom lastBitOff = kChipA;
  lastBitOff[7] ^= 0x80;
  const Row rows[] = {
      {kChipA, 1, 5},
      {kChipB, 1, 5},
      {chips::MakeRom(0x28, 0x00000B7C33E6), 0, 18},
      {lastBitOff, 0, 18},
  };
  for (const Row& r : rows) {
    const uint64_t before = stats_.exchanges;
    EXPECT_EQ(Select(s.handle, r.rom), r.selected);
    EXPECT_EQ(stats_.exchanges - before, r.exchanges);
  }
  // Selected means Match ROM went out: the chip answers Read Scratchpad, here with its
  // power-on value, which the driver refuses.
  ASSERT_EQ(Select(s.handle, kChipA), 1);
  EXPECT_EQ(TMTouchByte(s.handle, 0xBE), 0xBE);
  EXPECT_EQ(TMTouchByte(s.handle, 0xFF), TMEX_E_NOT_CONVERTED);
  EXPECT_EQ(TMValidSession(s.handle), 1);
}

// 65536 slots in one exchange, more than the terminal's queues hold: the echoes must be read
// while the slots are still going out, or both sides wait on a full queue.
TEST_F(PassivePty, ALongBlockIsOneExchange) {
  StartPeer();
  int16_t result = 0;
  auto link = OpenPath(peer_->SlavePath(), result, {.stats = &stats_});
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(link->Setup(), 1);
  std::vector<uint8_t> block(8192);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> sent = block;
  const uint64_t before = stats_.exchanges;
  ASSERT_EQ(link->TouchBlock(block.data(), block.size()), 0);
  EXPECT_EQ(block, sent);  // an empty bus reads back what was written
  EXPECT_EQ(stats_.exchanges - before, 1u);
  EXPECT_TRUE(link->Healthy());
}

// Registration numbers in search order: bit 0 first, 0 before 1.
bool SearchOrder(const Rom& a, const Rom& b) {
  for (int i = 0; i < 64; ++i) {
    if (RomBit(a, i) != RomBit(b, i)) return !RomBit(a, i);
  }
  return false;
}

TEST_F(PassivePty, SearchFindsEveryChipOnceInOrder) {
  std::vector<Rom> roms = {
      chips::MakeRom(0x28, 0x000000000001),
      chips::MakeRom(0x28, 0x000000000003),
      chips::MakeRom(0x28, 0x800000000001),
      chips::MakeRom(0x10, 0x7FFFFFFFFFFF),
  };
  for (const Rom& r : roms) AddThermometer(r, 20.0);
  const Rom serialChip = chips::MakeRom(0x01, 0x00000012F3A9B4);
  net_.Attach(std::make_shared<chips::SerialNumberChip>(serialChip));
  roms.push_back(serialChip);
  std::sort(roms.begin(), roms.end(), SearchOrder);

  StartPeer({.paced = true});  // and within the bounds at the line's own pace
  Session s(OpenAndSetup());
  std::vector<Rom> found;
  const uint64_t before = stats_.exchanges;
  for (int16_t r = TMFirst(s.handle, state_); r == 1 && found.size() < 20;
       r = TMNext(s.handle, state_)) {
    int16_t words[8];
    ASSERT_EQ(TMGetRom(s.handle, state_, words), 1);
    Rom rom{};
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(words[i]);
    found.push_back(rom);
  }
  EXPECT_EQ(found, roms);
  // Per pass: the reset, the command with the first two reads, then per bit the direction with
  // the next two reads; the last direction alone.
  EXPECT_EQ(stats_.exchanges - before, roms.size() * 66);
}

// --- Faults -----------------------------------------------------------------------------------

TEST_F(PassivePty, PortThatDoesNotEchoABusFailsSetup) {
  struct Row {
    Fault fault;
    int16_t expected;
  };
  const Row rows[] = {
      {Fault::Silent, TMEX_E_NO_ADAPTER},  // RX not wired to the bus, or nothing on the port
      {Fault::Garble, TMEX_E_NO_ADAPTER},  // something answers, but not a bus
      {Fault::HangUp, TMEX_E_HANGUP},
      {Fault::Stall, TMEX_E_NO_ADAPTER},  // a USB-serial bridge that takes no data
  };
  AddThermometer(kChipA, 20.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.fault));
    StartPeer();
    peer_->Arm(row.fault);
    std::optional<test_support::StuckOutput> stuck;
    if (row.fault == Fault::Stall) stuck.emplace(peer_->SlavePath());
    Session s(StartSession());
    ASSERT_GT(s.handle, 0);
    int16_t r = 0;
    EXPECT_LT(Timed([&] { r = TMSetup(s.handle); }), kHangBound);
    EXPECT_EQ(r, row.expected);
    EXPECT_NE(TMValidSession(s.handle), 1);
    EXPECT_LT(Timed([&] { EXPECT_EQ(TMEndSession(std::exchange(s.handle, 0)), 1); }),
              std::chrono::milliseconds(500));
    if (stuck) {
      EXPECT_EQ(stuck->WaitsWhileQueued(), 0);
    }
  }
}

using MidReadingFault = tmex::testing::MidReadingFault<PassiveBusPeer>;

class PassiveMidReading : public PtyFixture,
                          public ::testing::WithParamInterface<MidReadingFault> {};

// A fault in the middle of a reading fails it and the session, in bounded time.
TEST_P(PassiveMidReading, FailsTheOperationAndTheSession) {
  ExpectFailsMidReading(kChipA, GetParam());
}

constexpr int kCheck = static_cast<int>(p::kFollowingSearchSlots);

INSTANTIATE_TEST_SUITE_P(
    Faults, PassiveMidReading,
    ::testing::Values(
        MidReadingFault{"silence", Fault::Silent, {}, TMEX_E_TIMEOUT},
        MidReadingFault{"stops_taking_data", Fault::Stall, {}, TMEX_E_TIMEOUT},
        MidReadingFault{"stops_taking_data_within_the_check",
                        Fault::Stall,
                        {Trigger::Kind::AfterSlots, 100},
                        TMEX_E_SHORT_REPLY},
        MidReadingFault{"silence_within_the_check",
                        Fault::Silent,
                        {Trigger::Kind::AfterSlots, 100},
                        TMEX_E_SHORT_REPLY},
        MidReadingFault{"garbled_reset", Fault::Garble, {}, TMEX_E_GARBLED},
        MidReadingFault{
            "garbled_second_reset", Fault::Garble, {Trigger::Kind::AtReset, 2}, TMEX_E_GARBLED},
        MidReadingFault{
            "garbled_slots", Fault::Garble, {Trigger::Kind::AfterSlots, 10}, TMEX_E_GARBLED},
        MidReadingFault{"hang_up", Fault::HangUp, {}, TMEX_E_HANGUP},
        MidReadingFault{"hang_up_within_match_rom",
                        Fault::HangUp,
                        {Trigger::Kind::AfterSlots, kCheck + 20},
                        TMEX_E_HANGUP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassivePty, ShortedBusFailsOnlyTheOperations) {
  AddThermometer(kChipA, 20.0);
  StartPeer();
  peer_->WithNet([](test_support::FaultyNet& n) { n.SetShorted(true); });
  {
    Session s(StartSession());
    EXPECT_EQ(TMSetup(s.handle), TMEX_E_BUS_SHORT);
  }
  peer_->WithNet([](test_support::FaultyNet& n) { n.SetShorted(false); });
  Session s(OpenAndSetup());
  peer_->WithNet([](test_support::FaultyNet& n) { n.SetShorted(true); });
  EXPECT_EQ(Select(s.handle, kChipA), TMEX_E_BUS_SHORT);
  EXPECT_EQ(TMTouchReset(s.handle), TMEX_E_BUS_SHORT);
  EXPECT_EQ(TMTouchByte(s.handle, 0xFF), TMEX_E_BUS_SHORT);  // read slots that never come up
  EXPECT_EQ(TMValidSession(s.handle), 1);                    // the port itself is fine
  peer_->WithNet([](test_support::FaultyNet& n) { n.SetShorted(false); });
  EXPECT_EQ(Select(s.handle, kChipA), 1);
}

// --- Opening ----------------------------------------------------------------------------------

// A port whose other end stopped reading keeps what was written queued; ending the session must
// not wait for it (a USB-serial port would wait its closing wait, 30 s), and the port is free
// again afterwards.
TEST(SerialPortClose, IsBoundedWhenTheOtherEndStopsReading) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string path = ::ptsname(master);
  auto port = std::make_unique<serial::SerialPort>();
  ASSERT_EQ(port->Open(path), 0);
  const std::vector<uint8_t> data(1 << 17, 0x55);
  EXPECT_EQ(
      port->Write(data.data(), data.size(), serial::Clock::now() + std::chrono::milliseconds(200)),
      TMEX_E_TIMEOUT);  // the queues are full
  EXPECT_LT(Timed([&] { port.reset(); }), std::chrono::milliseconds(500));
  serial::SerialPort again;
  EXPECT_EQ(again.Open(path), 0);
  ::close(master);
}

TEST_F(PassivePty, PortHeldElsewhereIsBusy) {
  StartPeer();
  {
    // Another program's lock: flock conflicts between open files, in one process or two.
    const int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(StartSession(), 0);
    ::close(fd);
  }
  Session first(StartSession());
  ASSERT_GT(first.handle, 0);
  EXPECT_EQ(TMExtendedStartSession(kPort, kPortType, nullptr), 0);  // the session table
  int16_t result = -99;
  EXPECT_EQ(OpenPath(peer_->SlavePath(), result), nullptr);  // and the lock alone
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace tmex::passive::testing

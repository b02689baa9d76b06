// The DS2480B backend through the driver API, against the simulated line driver on a
// pseudo-terminal: set-up, bits and bytes, search, and every way the adapter can fail.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stuck_output.h"
#include "tests/tmex/ds2480b/pty_fixture.h"

namespace tmex::ds2480b::testing {
namespace {

using Fault = LineDriverPeer::Fault;
using Trigger = LineDriverPeer::Trigger;

const Rom kChipA = chips::MakeRom(0x28, 0x00000B7C33E5);
const Rom kChipB = chips::MakeRom(0x10, 0x0008019D4A21);

class Ds2480bPty : public PtyFixture {};

TEST_F(Ds2480bPty, SetupCalibratesSwitchesTo115200ConfiguresAndResets) {
  AddThermometer(kChipA, 20.0);
  StartPeer();
  Session s(OpenAndSetup());
  LineDriverPeer::Counts c = peer_->GetCounts();
  EXPECT_EQ(c.calibrations, 1u);
  EXPECT_EQ(c.rate, 115200);
  EXPECT_EQ(c.wrongRate, 0u);
  EXPECT_EQ(c.resets, 1u);  // the set-up's own check of the bus
  // The rate command, its read-back, the configuration with the reset.
  EXPECT_EQ(stats_.exchanges, 3u);
  EXPECT_EQ(stats_.rateChanges, 1u);
  EXPECT_EQ(TMTouchReset(s.handle), 1);
  // Set-up again on the same session: the port back at 9600 for a new break and calibration,
  // then at 115200 again.
  EXPECT_EQ(TMSetup(s.handle), 1);
  c = peer_->GetCounts();
  EXPECT_EQ(c.calibrations, 2u);
  EXPECT_EQ(c.rateSwitches, 2u);
  EXPECT_EQ(c.rate, 115200);
  EXPECT_EQ(c.wrongRate, 0u);
  EXPECT_EQ(stats_.rateChanges, 3u);
  EXPECT_EQ(TMValidSession(s.handle), 1);
}

// What the 115200-baud switch costs the backend when it works and when it does not: either way
// set-up succeeds and a reading follows, at the rate the line driver could do.
class Ds2480bRate : public PtyFixture {
 protected:
  static constexpr int kRaw = 0x0158;  // 21.5 degrees

  void AddChip() { AddManualThermometer(kChipA, 21.5); }
  int Reading(int32_t h) { return RawReading(h, kChipA); }
};

TEST_F(Ds2480bRate, SetupRunsAtTheFastestRateTheLineDriverConfirms) {
  struct Row {
    const char* what;
    LineDriverPeer::Options options;
    long rate;
  };
  const Row rows[] = {
      {"switches", {}, 115200},
      // Its answer to the rate command is lost, as it mostly is on a real line.
      {"switches, answers at the wrong rate lost", {.silentAtWrongRate = true}, 115200},
      {"stays at 9600, answers garbage at 115200", {.ignoresRateSwitch = true}, 9600},
      {"stays at 9600, answers nothing at 115200",
       {.ignoresRateSwitch = true, .silentAtWrongRate = true},
       9600},
      {"stays at 9600, paced", {.paced = true, .ignoresRateSwitch = true}, 9600},
  };
  AddChip();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StartPeer(row.options);
    Session s(StartSession());
    ASSERT_GT(s.handle, 0);
    int16_t r = 0;
    EXPECT_LT(Timed([&] { r = TMSetup(s.handle); }), kHangBound);
    ASSERT_EQ(r, 1);
    const LineDriverPeer::Counts c = peer_->GetCounts();
    EXPECT_EQ(c.rate, row.rate);
    const bool fell_back = row.rate == 9600;
    // Falling back is a break, a calibration and the configuration again, all at 9600.
    EXPECT_EQ(c.calibrations, fell_back ? 2u : 1u);
    EXPECT_EQ(stats_.rateChanges, fell_back ? 2u : 1u);
    EXPECT_EQ(c.wrongRate > 0, fell_back);
    const uint64_t wrongBefore = c.wrongRate;
    EXPECT_EQ(Reading(s.handle), kRaw);
    EXPECT_EQ(peer_->GetCounts().wrongRate, wrongBefore);  // the rest all at the chip's rate
    EXPECT_EQ(TMValidSession(s.handle), 1);
  }
}

// Behind a USB-serial bridge every answer comes late: its latency timer (1 ms once low latency
// is granted, 16 ms as FTDI chips come) holds it, also the answers set-up drops. Set-up must
// still reach the rate the line driver confirms, and nothing late may pass for a later answer.
struct LatencyRow {
  int latencyMs;
  bool ignoresRateSwitch;
  long rate;
};
void PrintTo(const LatencyRow& row, std::ostream* os) {
  *os << row.latencyMs << " ms" << (row.ignoresRateSwitch ? ", stays at 9600" : "");
}

class Ds2480bLatency : public Ds2480bRate, public ::testing::WithParamInterface<LatencyRow> {};

TEST_P(Ds2480bLatency, SetupAndAReadingStayRight) {
  const LatencyRow& row = GetParam();
  AddChip();
  // Unpaced: the round trip set-up measures is then nearly all latency, the closest the answers
  // come to the waits sized from it.
  StartPeer({.ignoresRateSwitch = row.ignoresRateSwitch,
             .latency = std::chrono::milliseconds(row.latencyMs)});
  Session s(StartSession());
  ASSERT_GT(s.handle, 0);
  int16_t r = 0;
  EXPECT_LT(Timed([&] { r = TMSetup(s.handle); }), kHangBound);
  ASSERT_EQ(r, 1);
  const LineDriverPeer::Counts c = peer_->GetCounts();
  EXPECT_EQ(c.rate, row.rate);
  EXPECT_EQ(c.calibrations, row.rate == 9600 ? 2u : 1u);
  EXPECT_EQ(Reading(s.handle), kRaw);
  EXPECT_EQ(peer_->GetCounts().wrongRate, c.wrongRate);  // the reading all at the chip's rate
  EXPECT_EQ(TMValidSession(s.handle), 1);
  // Set-up again on the same session: a break with answers of the session still on their way.
  EXPECT_EQ(TMSetup(s.handle), 1);
  EXPECT_EQ(peer_->GetCounts().rate, row.rate);
  EXPECT_EQ(Reading(s.handle), kRaw);
}

INSTANTIATE_TEST_SUITE_P(Bridges, Ds2480bLatency,
                         ::testing::Values(LatencyRow{0, false, 115200},
                                           LatencyRow{1, false, 115200},
                                           LatencyRow{5, false, 115200},
                                           LatencyRow{16, false, 115200}, LatencyRow{0, true, 9600},
                                           LatencyRow{1, true, 9600}, LatencyRow{5, true, 9600},
                                           LatencyRow{16, true, 9600}),
                         [](const auto& info) {
                           return std::to_string(info.param.latencyMs) + "ms" +
                                  (info.param.ignoresRateSwitch ? "_stays_at_9600" : "");
                         });

TEST_F(Ds2480bRate, ALineDriverThatLostPowerIsFoundAgainAtTheNextSession) {
  AddChip();
  StartPeer();
  {
    Session s(OpenAndSetup());
    EXPECT_EQ(peer_->GetCounts().rate, 115200);
    EXPECT_EQ(Reading(s.handle), kRaw);
  }
  peer_->Arm(LineDriverPeer::Fault::PowerLoss);
  EXPECT_EQ(peer_->GetCounts().rate, 9600);
  {
    Session s(OpenAndSetup());
    const LineDriverPeer::Counts c = peer_->GetCounts();
    EXPECT_EQ(c.calibrations, 2u);
    EXPECT_EQ(c.rateSwitches, 2u);
    EXPECT_EQ(c.rate, 115200);
    EXPECT_EQ(Reading(s.handle), kRaw);
    // Power lost within a session: the chip, at 9600 and uncalibrated, cannot read what the
    // port sends at 115200, and what it answers makes no sense.
    peer_->Arm(LineDriverPeer::Fault::PowerLoss);
    int16_t r = 0;
    EXPECT_LT(Timed([&] { r = TMTouchReset(s.handle); }), kHangBound);
    EXPECT_EQ(r, TMEX_E_GARBLED);
    EXPECT_NE(TMValidSession(s.handle), 1);
  }
  Session s(OpenAndSetup());
  EXPECT_EQ(peer_->GetCounts().rate, 115200);
  EXPECT_EQ(Reading(s.handle), kRaw);
}

TEST_F(Ds2480bPty, BitsBytesAndResetsOnBusesWithAndWithoutChips) {
  struct Step {
    const char* what;
    int16_t (*call)(int32_t);
    int16_t onEmptyBus, withChip;
  };
  const Step steps[] = {
      {"reset", [](int32_t h) -> int16_t { return TMTouchReset(h); }, 0, 1},
      {"write-0 slot", [](int32_t h) -> int16_t { return TMTouchBit(h, 0); }, 0, 0},
      {"read slot", [](int32_t h) -> int16_t { return TMTouchBit(h, 1); }, 1, 1},
      {"byte E3 (sent twice)", [](int32_t h) -> int16_t { return TMTouchByte(h, 0xE3); }, 0xE3,
       0xE3},
      {"byte 5A", [](int32_t h) -> int16_t { return TMTouchByte(h, 0x5A); }, 0x5A, 0x5A},
      // After Read ROM the chip drives its family code onto the read slots.
      {"Read ROM",
       [](int32_t h) -> int16_t { return TMTouchReset(h) == 1 ? TMTouchByte(h, 0x33) : -99; }, -99,
       0x33},
      {"family code", [](int32_t h) -> int16_t { return TMTouchByte(h, 0xFF); }, 0xFF, 0x28},
  };
  for (bool chip : {false, true}) {
    SCOPED_TRACE(chip ? "with a chip" : "empty bus");
    if (chip) AddThermometer(kChipA, 20.0);
    StartPeer();
    Session s(OpenAndSetup());
    for (const Step& step : steps) {
      EXPECT_EQ(step.call(s.handle), chip ? step.withChip : step.onEmptyBus) << step.what;
    }
    EXPECT_EQ(TMValidSession(s.handle), 1);
  }
}

// Registration numbers in search order: bit 0 first, 0 before 1.
bool SearchOrder(const Rom& a, const Rom& b) {
  for (int i = 0; i < 64; ++i) {
    if (RomBit(a, i) != RomBit(b, i)) return !RomBit(a, i);
  }
  return false;
}

TEST_F(Ds2480bPty, SearchFindsEveryChipOnceInOrder) {
  // Numbers that part at the family code, deep in the serial and near its top.
  std::vector<Rom> roms = {
      chips::MakeRom(0x28, 0x000000000001), chips::MakeRom(0x28, 0x000000000003),
      chips::MakeRom(0x28, 0x800000000001), chips::MakeRom(0x10, 0x000000000001),
      chips::MakeRom(0x10, 0x7FFFFFFFFFFF), chips::MakeRom(0x28, 0x0000010000E3),
  };
  for (const Rom& r : roms) AddThermometer(r, 20.0);
  for (const Rom& r :
       {chips::MakeRom(0x01, 0x00000012F3A9B4), chips::MakeRom(0x22, 0x0000E3E30000)}) {
    net_.Attach(std::make_shared<chips::SerialNumberChip>(r));
    roms.push_back(r);
  }
  std::sort(roms.begin(), roms.end(), SearchOrder);

  StartPeer();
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
  // One exchange per pass: the accelerator, not 192 bit commands.
  EXPECT_EQ(stats_.exchanges - before, roms.size());
  EXPECT_EQ(TMFirst(s.handle, state_), 1);  // starts over
}

TEST_F(Ds2480bPty, AccessSelectsPresentChipsOnly) {
  AddThermometer(kChipA, 20.0);
  AddThermometer(kChipB, 20.0);
  StartPeer();
  Session s(OpenAndSetup());
  EXPECT_EQ(Select(s.handle, kChipA), 1);
  EXPECT_EQ(Select(s.handle, kChipB), 1);
  EXPECT_EQ(Select(s.handle, chips::MakeRom(0x28, 0x00000B7C33E6)), 0);  // not on the bus
  EXPECT_EQ(TMValidSession(s.handle), 1);
}

TEST_F(Ds2480bPty, PacedLineStaysWithinTheBounds) {
  AddThermometer(kChipA, 20.0);
  AddThermometer(kChipB, 20.0);
  StartPeer({.paced = true});
  Session s(OpenAndSetup());
  EXPECT_EQ(Select(s.handle, kChipA), 1);
  EXPECT_EQ(TMFirst(s.handle, state_), 1);
  EXPECT_EQ(TMNext(s.handle, state_), 1);
  EXPECT_EQ(TMNext(s.handle, state_), 0);
}

// --- Faults -----------------------------------------------------------------------------------

TEST_F(Ds2480bPty, AdapterThatDoesNotAnswerFailsSetup) {
  struct Row {
    Fault fault;
    int16_t expected;
  };
  const Row rows[] = {
      {Fault::Silent, TMEX_E_NO_ADAPTER},
      {Fault::GarbleReset, TMEX_E_NO_ADAPTER},  // something answers, but not a DS2480B
      {Fault::GarbleConfig, TMEX_E_NO_ADAPTER},
      {Fault::HangUp, TMEX_E_HANGUP},
      // Something else on the port streams without pause (a GPS receiver, a console).
      {Fault::Babble, TMEX_E_NO_ADAPTER},
      // A USB-serial bridge that takes no data: the first try's break finds the queue empty;
      // the second try's must not wait for what the first sent (the kernel would, for ever).
      {Fault::Stall, TMEX_E_NO_ADAPTER},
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
      EXPECT_GT(stuck->Queued(), 0);
      EXPECT_EQ(stuck->WaitsWhileQueued(), 0);
    }
  }
}

// A line driver just powered up may miss its first calibration byte; the second try works.
TEST_F(Ds2480bPty, SetupTriesAgainAfterAMissedCalibration) {
  AddThermometer(kChipA, 20.0);
  StartPeer();
  peer_->Arm(Fault::MissCalibration);
  Session s(StartSession());
  ASSERT_GT(s.handle, 0);
  EXPECT_EQ(TMSetup(s.handle), 1);
  EXPECT_EQ(peer_->GetCounts().calibrations, 2u);
  EXPECT_EQ(Select(s.handle, kChipA), 1);
}

TEST_F(Ds2480bPty, GarbledBitRepliesFailTheBitAndTheSession) {
  AddThermometer(kChipA, 20.0);
  StartPeer();
  Session s(OpenAndSetup());
  peer_->Arm(Fault::GarbleBits);
  EXPECT_EQ(TMTouchBit(s.handle, 1), TMEX_E_GARBLED);
  EXPECT_NE(TMValidSession(s.handle), 1);
}

using MidReadingFault = tmex::testing::MidReadingFault<LineDriverPeer>;

class Ds2480bMidReading : public PtyFixture,
                          public ::testing::WithParamInterface<MidReadingFault> {};

// A fault in the middle of a reading fails it and the session, in bounded time.
TEST_P(Ds2480bMidReading, FailsTheOperationAndTheSession) {
  ExpectFailsMidReading(kChipA, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Ds2480bMidReading,
    ::testing::Values(MidReadingFault{"silence", Fault::Silent, {}, TMEX_E_TIMEOUT},
                      MidReadingFault{"stops_taking_data", Fault::Stall, {}, TMEX_E_TIMEOUT},
                      // Match ROM's command byte is answered, its eight ROM bytes are not.
                      MidReadingFault{"silence_within_match_rom",
                                      Fault::Silent,
                                      {Trigger::Kind::AfterDataByte, 0x55},
                                      TMEX_E_SHORT_REPLY},
                      MidReadingFault{"garbled_reset", Fault::GarbleReset, {}, TMEX_E_GARBLED},
                      MidReadingFault{"garbled_second_reset",
                                      Fault::GarbleReset,
                                      {Trigger::Kind::AtReset, 2},
                                      TMEX_E_GARBLED},
                      MidReadingFault{"hang_up", Fault::HangUp, {}, TMEX_E_HANGUP},
                      MidReadingFault{"hang_up_within_match_rom",
                                      Fault::HangUp,
                                      {Trigger::Kind::AfterDataByte, 0x55},
                                      TMEX_E_HANGUP}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ds2480bPty, ShortedBus) {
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
  EXPECT_EQ(TMValidSession(s.handle), 1);  // the adapter itself is fine
}

// --- Opening ----------------------------------------------------------------------------------

TEST_F(Ds2480bPty, PortHeldByAnotherProcessIsBusy) {
  StartPeer();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string path = peer_->SlavePath();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    ::close(release[1]);
    ::close(ready[0]);
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(StartSession(), 0);

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  Session s(StartSession());  // free again
  EXPECT_GT(s.handle, 0);
}

// While a session holds the port, no other program can open the device (root excepted), also
// one that does not ask for the lock: the child opens it as user nobody.
TEST_F(Ds2480bPty, ASessionClaimsTheDeviceAgainstOtherOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  StartPeer();
  const std::string path = peer_->SlavePath();
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto openAsNobody = [&]() -> int {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ::_exit(fd >= 0 ? 0 : (errno == EBUSY ? 1 : 2));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    Session s(StartSession());
    ASSERT_GT(s.handle, 0);
    EXPECT_EQ(openAsNobody(), 1);  // EBUSY
  }
  EXPECT_EQ(openAsNobody(), 0);  // released with the session
}

TEST_F(Ds2480bPty, PortHeldInThisProcessIsBusy) {
  StartPeer();
  Session first(StartSession());
  ASSERT_GT(first.handle, 0);
  EXPECT_EQ(TMExtendedStartSession(kPort, kPortType, nullptr), 0);
  // The lock alone refuses a second open too, without the session table's help.
  int16_t result = -99;
  EXPECT_EQ(OpenPath(peer_->SlavePath(), result), nullptr);
  EXPECT_EQ(result, 0);
}

// A udev rule can pin an adapter to a port number with a link (ttyUSB15 -> ttyUSB0): the link
// opens the adapter, and the lock, taken on the device itself, holds for both names.
TEST_F(Ds2480bPty, APortPinnedByALinkIsTheAdaptersPort) {
  StartPeer();
  char dir[] = "/tmp/qx517-pinned-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pinned = std::string(dir) + "/ttyUSB15";
  ASSERT_EQ(::symlink(peer_->SlavePath().c_str(), pinned.c_str()), 0);
  {
    int16_t result = 0;
    auto link = OpenPath(pinned, result, {.stats = &stats_});
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->Setup(), 1);
    EXPECT_EQ(OpenPath(peer_->SlavePath(), result), nullptr);
    EXPECT_EQ(result, 0);  // busy
  }
  int16_t result = 0;
  EXPECT_NE(OpenPath(peer_->SlavePath(), result), nullptr);  // released with the link
  ::unlink(pinned.c_str());
  ::rmdir(dir);
}

// What the port's next user set (a console at 4800 in canonical mode, say) is there again after
// a session at 9600 and 115200 in raw mode.
TEST_F(Ds2480bPty, ClosingPutsThePortsSettingsBack) {
  StartPeer();
  const auto settings = [&](termios& tio) {
    const int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
  };
  {
    const int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    tio.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::cfsetspeed(&tio, B4800), 0);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    ::close(fd);
  }
  termios before{};
  settings(before);
  {
    Session s(OpenAndSetup());
    EXPECT_EQ(TMTouchReset(s.handle), 0);
  }
  termios after{};
  settings(after);
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST(Ds2480bPorts, PortTable) {
  struct Row {
    int16_t port;
    const char* path;
  };
  const Row rows[] = {
      {0, "/dev/ttyUSB0"},  {15, "/dev/ttyUSB15"}, {16, "/dev/ttyS0"}, {31, "/dev/ttyS15"},
      {32, "/dev/ttyACM0"}, {47, "/dev/ttyACM15"}, {48, ""},           {-1, ""},
      {INT16_MIN, ""},      {INT16_MAX, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(PortPath(r.port), r.path) << r.port;
  int16_t result = 0;
  EXPECT_EQ(Open(48, result), nullptr);
  EXPECT_EQ(result, TMEX_E_PORT_NUM);
  EXPECT_EQ(TMExtendedStartSession(-1, kPortType, nullptr), TMEX_E_PORT_NUM);
}

TEST(Ds2480bPorts, DevicesThatCannotBeOpened) {
  char plain[] = "/tmp/qx517-not-a-tty-XXXXXX";
  const int fd = ::mkstemp(plain);
  ASSERT_GE(fd, 0);
  ::close(fd);
  struct Row {
    std::string path;
    int16_t expected;
  };
  std::vector<Row> rows = {
      {"/nonexistent/ttyUSB0", TMEX_E_OPEN},  // a known port with no adapter plugged in
      {plain, TMEX_E_OPEN},                   // not a terminal
  };
  char locked[] = "/tmp/qx517-no-access-XXXXXX";
  const int lfd = ::mkstemp(locked);
  ASSERT_GE(lfd, 0);
  ::close(lfd);
  ::chmod(locked, 0);
  if (::geteuid() != 0) rows.push_back({locked, TMEX_E_PERMISSION});  // root may open anything

  for (const Row& r : rows) {
    int16_t result = 1;
    EXPECT_EQ(OpenPath(r.path, result), nullptr) << r.path;
    EXPECT_EQ(result, r.expected) << r.path;
  }
  ::unlink(plain);
  ::unlink(locked);
}

}  // namespace
}  // namespace tmex::ds2480b::testing

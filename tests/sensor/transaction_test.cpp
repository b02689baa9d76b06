// The session and reading operations against the scripted driver: which call fails, with what,
// and what the caller then sees, down to the exact calls made.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sensor/internal/wait.h"
#include "sensor/sensor.h"
#include "tests/support/scripted_driver.h"
#include "tests/support/ticks.h"
#include "tmex/tmex.h"

namespace {

using test_support::DriverCall;
using test_support::ScriptedDriver;

constexpr int32_t kSession = 7;
// Bytes above 7F show whether the ROM words are zero-extended.
const RomId kRom{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};

std::string Call(const std::string& name, const std::vector<int64_t>& args) {
  std::string out = name + "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(args[i]);
  }
  return out + ")";
}

std::vector<std::string> Recorded(const ScriptedDriver& d) {
  std::vector<std::string> out;
  for (const DriverCall& c : d.Calls()) out.push_back(Call(c.fn, c.args));
  return out;
}

std::string Rom(const RomId& rom) {
  std::vector<int64_t> args{kSession};
  for (uint8_t b : rom) args.push_back(b);
  return Call("TMRom", args);
}
std::string Access() { return Call("TMAccess", {kSession}); }
std::string Valid() { return Call("TMValidSession", {kSession}); }
std::string Touch(int64_t byte) { return Call("TMTouchByte", {kSession, byte}); }
std::string End(int64_t session = kSession) { return Call("TMEndSession", {session}); }

// The calls of a reading in which every step succeeds, before the session end.
std::vector<std::string> SuccessfulSteps() {
  return {Rom(kRom), Access(), Valid(),     Touch(0x44), Valid(), Rom(kRom),
          Access(),  Valid(),  Touch(0xBE), Touch(0xFF), Valid(), Touch(0xFF)};
}
enum Step : int {
  kRom1,
  kAccess1,
  kValid1,
  kConvert,
  kValid2,
  kRom2,
  kAccess2,
  kValid3,
  kReadPad,
  kByte0,
  kValid4,
  kByte1,
  kNoStep = -1
};

// The test clock wraps during the wait, which must count elapsed time modulo 2^32.
constexpr uint32_t kClockStart = 0xFFFFFC00u;

// The scripted driver with every reading call wrapped: the call at position failAt (counted
// over the whole reading) returns failValue, the one at faultAt runs fault (which throws), and
// the time is noted at every call: that of clock, which the reading's wait is given, or with
// realClock that of the tick counter.
class Harness {
 public:
  test_support::FakeTicks clock{kClockStart};
  bool realClock = false;
  int failAt = kNoStep;
  int16_t failValue = 0;
  int faultAt = kNoStep;
  std::function<void()> fault = [] { throw tmex::DriverFault("scripted fault"); };
  int16_t endResult = 1;
  bool endFaults = false;
  std::vector<uint32_t> ticks;
  ScriptedDriver d;

  Harness() {
    d.SetScratchpad(0x91, 0x01);
    d.rom = Wrap(d.rom);
    d.access = Wrap(d.access);
    d.touchByte = Wrap(d.touchByte);
    d.validSession = Wrap(d.validSession);
    d.endSession = [this](int32_t) -> int16_t {
      ticks.push_back(Time());
      if (endFaults) throw tmex::DriverFault("fault while ending");
      return endResult;
    };
  }

 private:
  uint32_t Time() const { return realClock ? platform::GetTickCount() : clock.Now(); }

  template <typename... A>
  std::function<int16_t(A...)> Wrap(std::function<int16_t(A...)> base) {
    return [this, base](A... a) -> int16_t {
      ticks.push_back(Time());
      const int index = static_cast<int>(d.Calls().size()) - 1;  // recorded before the handler
      if (index == faultAt) fault();
      if (index == failAt) return failValue;
      return base(a...);
    };
  }
};

struct Outcome {
  uint8_t msb = 0xAA, lsb = 0xAA;  // junk: the reading must clear them
  SensorStatus status = 0xAA;
  DriverResult driverResult;
};

Outcome Read(Harness& h, DriverResult callerResult) {
  Outcome o{.driverResult = callerResult};
  DMLReadTture(o.msb, o.lsb, o.status, o.driverResult, kSession, kRom, h.clock.Source());
  return o;
}

// ---- The reading, one row per failing call -------------------------------------------------

struct ReadingCase {
  const char* name;
  int failAt;
  int16_t failValue;
  int16_t endResult;
  DriverResult callerResult;
  SensorStatus status;
  DriverResult driverResult;
  uint8_t msb, lsb;
};

// Keeps the generated test names short.
void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class Reading : public testing::TestWithParam<ReadingCase> {};

TEST_P(Reading, StatusCodesBytesAndCalls) {
  const ReadingCase& c = GetParam();
  Harness h;
  h.failAt = c.failAt;
  h.failValue = c.failValue;
  h.endResult = c.endResult;

  const Outcome o = Read(h, c.callerResult);

  EXPECT_EQ(o.status, c.status);
  EXPECT_EQ(o.driverResult, c.driverResult);
  EXPECT_EQ(o.msb, c.msb);
  EXPECT_EQ(o.lsb, c.lsb);

  std::vector<std::string> expected = SuccessfulSteps();
  if (c.failAt != kNoStep) expected.resize(static_cast<std::size_t>(c.failAt) + 1);
  expected.push_back(End());
  EXPECT_EQ(Recorded(h.d), expected);

  // Convert T is followed by the full wait before anything else goes to the net; without
  // it there is no wait at all.
  if (h.ticks.size() > kValid2 && c.failAt != kConvert) {
    EXPECT_GE(static_cast<uint32_t>(h.ticks[kValid2] - h.ticks[kConvert]), 1800u);
  } else {
    EXPECT_EQ(h.clock.Now(), kClockStart);
  }
}

constexpr DriverResult kUnset = 12345;

INSTANTIATE_TEST_SUITE_P(
    Steps, Reading,
    testing::Values(
        // name, fail at, value, end result, caller's driverResult -> status, result, msb, lsb
        ReadingCase{"Complete", kNoStep, 0, 1, kUnset, 0, kUnset, 0x01, 0x91},
        ReadingCase{"CompleteKeepsCallersZero", kNoStep, 0, 1, 0, 0, 0, 0x01, 0x91},
        ReadingCase{"FirstRom", kRom1, -12, 1, kUnset, 3, -12, 0, 0},
        ReadingCase{"FirstAccessWidened", kAccess1, -32768, 1, kUnset, 4, -32768, 0, 0},
        ReadingCase{"InvalidBeforeConvert", kValid1, 0, 1, kUnset, 14, 0, 0, 0},
        ReadingCase{"ConvertT", kConvert, -7, 1, kUnset, 5, -7, 0, 0},
        ReadingCase{"InvalidAfterWait", kValid2, -5, 1, kUnset, 46, -5, 0, 0},
        ReadingCase{"SecondRom", kRom2, 0, 1, kUnset, 3, 0, 0, 0},
        ReadingCase{"SecondAccess", kAccess2, -6, 1, kUnset, 4, -6, 0, 0},
        ReadingCase{"InvalidAfterSecondSelect", kValid3, 2, 1, kUnset, 62, 2, 0, 0},
        ReadingCase{"ReadScratchpad", kReadPad, -9, 1, kUnset, 8, -9, 0, 0},
        // The failing byte's low 8 bits are kept: -5 is FB.
        ReadingCase{"Byte0", kByte0, -5, 1, kUnset, 9, -5, 0, 0xFB},
        ReadingCase{"InvalidBetweenBytes", kValid4, 0, 1, kUnset, 78, 0, 0, 0x91},
        ReadingCase{"Byte1", kByte1, -10, 1, kUnset, 10, -10, 0xF6, 0x91},
        ReadingCase{"EndAfterComplete", kNoStep, 0, -5, kUnset, 128, -5, 0x01, 0x91},
        // The end's result replaces the failing step's.
        ReadingCase{"EndAfterConvertT", kConvert, -7, 0, kUnset, 133, 0, 0, 0}),
    [](const testing::TestParamInfo<ReadingCase>& info) { return std::string(info.param.name); });

// The program's clock: without one given, the wait polls the tick counter for its 1800 ms.
TEST(ReadingWait, LastsItsRealTimeOnTheTickCounter) {
  Harness h;
  h.realClock = true;
  uint8_t msb = 0, lsb = 0;
  SensorStatus status = 0xAA;
  DriverResult result = kUnset;
  DMLReadTture(msb, lsb, status, result, kSession, kRom);
  EXPECT_EQ(status, 0);
  ASSERT_GT(h.ticks.size(), static_cast<std::size_t>(kValid2));
  EXPECT_GE(static_cast<uint32_t>(h.ticks[kValid2] - h.ticks[kConvert]), 1800u);
}

// ---- Faults raised by the driver -----------------------------------------------------------

TEST(ReadingFault, InsideRomIsStatus3AndEndsTheSession) {
  const std::vector<std::function<void()>> faults = {
      [] { throw tmex::DriverFault("rom fault"); },
      [] { throw 42; },  // any exception, not only the driver's own type
  };
  for (const auto& fault : faults) {
    Harness h;
    h.faultAt = kRom1;
    h.fault = fault;
    const Outcome o = Read(h, kUnset);
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.driverResult, kUnset);
    EXPECT_EQ(o.msb, 0);
    EXPECT_EQ(o.lsb, 0);
    EXPECT_EQ(Recorded(h.d), (std::vector<std::string>{Rom(kRom), End()}));
  }
}

TEST(ReadingFault, ElsewherePropagatesAfterEndingTheSession) {
  for (bool endFaultsToo : {false, true}) {
    SCOPED_TRACE(endFaultsToo ? "end faults too" : "end succeeds");
    Harness h;
    h.faultAt = kConvert;
    h.fault = [] { throw tmex::DriverFault("convert fault"); };
    h.endFaults = endFaultsToo;
    uint8_t msb = 0, lsb = 0;
    SensorStatus status = 0;
    DriverResult result = kUnset;
    try {
      DMLReadTture(msb, lsb, status, result, kSession, kRom, h.clock.Source());
      ADD_FAILURE() << "no fault came out";
    } catch (const tmex::DriverFault& e) {
      EXPECT_STREQ(e.what(), "convert fault");  // the first fault, not the end's
    }
    EXPECT_EQ(Recorded(h.d),
              (std::vector<std::string>{Rom(kRom), Access(), Valid(), Touch(0x44), End()}));
    EXPECT_EQ(result, kUnset);
  }
}

TEST(ReadingFault, InTheSessionEndPropagatesWithoutASecondEnd) {
  Harness h;
  h.failAt = kRom1;
  h.endFaults = true;
  uint8_t msb = 0, lsb = 0;
  SensorStatus status = 0;
  DriverResult result = kUnset;
  EXPECT_THROW(DMLReadTture(msb, lsb, status, result, kSession, kRom, h.clock.Source()),
               tmex::DriverFault);
  EXPECT_EQ(Recorded(h.d), (std::vector<std::string>{Rom(kRom), End()}));
}

// A pause sleeps through the wait in a few steps, as long in all; one that throws abandons the
// reading, with the session ended.
TEST(ReadingWait, APauseSleepsThroughItInAFewSteps) {
  uint8_t msb = 0, lsb = 0;
  SensorStatus status = 0;
  DriverResult result = kUnset;
  {
    Harness h;
    std::vector<uint32_t> pauses;
    DMLReadTture(msb, lsb, status, result, kSession, kRom, h.clock.Source(), [&](uint32_t ms) {
      pauses.push_back(ms);
      h.clock.Advance(ms);
    });
    EXPECT_EQ(status, 0);
    // One pause a slice, each the slice less the poll that found it not over.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{400, 400, 400, 400, 200}));
    ASSERT_GT(h.ticks.size(), static_cast<std::size_t>(kValid2));
    EXPECT_GE(static_cast<uint32_t>(h.ticks[kValid2] - h.ticks[kConvert]), 1800u);
  }
  struct Abandoned {};
  Harness h;
  int calls = 0;
  const auto abandon = [&](uint32_t) {
    if (++calls == 2) throw Abandoned{};
  };
  EXPECT_THROW(DMLReadTture(msb, lsb, status, result, kSession, kRom, h.clock.Source(), abandon),
               Abandoned);
  EXPECT_EQ(Recorded(h.d),
            (std::vector<std::string>{Rom(kRom), Access(), Valid(), Touch(0x44), End()}));
}

// ---- Opening the session -------------------------------------------------------------------

struct EstablishCase {
  const char* name;
  int32_t start;
  int16_t setup;
  uint8_t status;
  int32_t handle;
  std::vector<std::string> calls;
};

void PrintTo(const EstablishCase& c, std::ostream* os) { *os << c.name; }

class Establish : public testing::TestWithParam<EstablishCase> {};

TEST_P(Establish, StatusHandleAndCalls) {
  const EstablishCase& c = GetParam();
  ScriptedDriver d;
  d.startSession = [&](int16_t, int16_t) { return c.start; };
  d.setup = [&](int32_t) { return c.setup; };
  uint8_t status = 0xAA;
  int32_t handle = 0x5555;
  DMLEstablishSession(3, 6, status, handle);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(handle, c.handle);
  EXPECT_EQ(Recorded(d), c.calls);
}

const std::string kStart = Call("TMExtendedStartSession", {3, 6, 0});  // 0: null options

INSTANTIATE_TEST_SUITE_P(
    Cases, Establish,
    testing::Values(
        EstablishCase{"Ready", 5, 1, 0, 5, {kStart, Call("TMSetup", {5})}},
        EstablishCase{"Refused", -2, 1, 1, -2, {kStart}},
        // 0 (port busy) is no failure of the start; the set-up on handle 0 fails.
        EstablishCase{"Zero", 0, -5, 2, -5, {kStart, Call("TMSetup", {0})}},
        EstablishCase{"SetupZeroEndsSession", 9, 0, 2, 0, {kStart, Call("TMSetup", {9}), End(9)}},
        EstablishCase{
            "SetupNegativeEndsSession", 9, -11, 2, -11, {kStart, Call("TMSetup", {9}), End(9)}}),
    [](const testing::TestParamInfo<EstablishCase>& info) { return std::string(info.param.name); });

TEST(EstablishFault, InSetupEndsTheStartedSession) {
  ScriptedDriver d;
  d.startSession = [](int16_t, int16_t) { return 9; };
  d.setup = [](int32_t) -> int16_t { throw tmex::DriverFault("setup fault"); };
  uint8_t status = 0;
  int32_t handle = 0;
  EXPECT_THROW(DMLEstablishSession(3, 6, status, handle), tmex::DriverFault);
  EXPECT_EQ(Recorded(d), (std::vector<std::string>{kStart, Call("TMSetup", {9}), End(9)}));
}

// ---- The wait slice across a wrap of the tick counter --------------------------------------

TEST(WaitSlice, EndsJustPastItsLengthEvenAcrossAWrap) {
  for (uint32_t first : {0u, 0xFFFFFF00u, 0xFFFFFFFFu - 400u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(first);
    uint32_t now = first;
    int reads = 0;
    const auto tick = [&] {
      if (++reads > 100000) throw std::runtime_error("the slice does not end");
      return now++;
    };
    sensor_internal::SpinPastSlice(400, tick);
    // One read for the start, then polls until 401 ms have passed.
    EXPECT_EQ(reads, 402);
    EXPECT_EQ(now - first, 402u);

    // A pause that sleeps less than it is offered (a clock that moves in coarser steps, a
    // sleep cut short) is offered the rest next time, across the wrap too.
    now = first;
    reads = 0;
    std::vector<uint32_t> offered;
    sensor_internal::SpinPastSlice(400, tick, [&](uint32_t ms) {
      offered.push_back(ms);
      now += ms / 2;
    });
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), 400u);
    EXPECT_LT(offered.size(), 12u);
    EXPECT_GT(now - first, 400u);
    EXPECT_LT(now - first, 420u);
  }
}

}  // namespace

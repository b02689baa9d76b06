// The same checks against every backend, each on the most real peer it has: a link onto a
// simulated bus, through the backend's own wire (in process, a pseudo-terminal, a socket to a
// fake kernel). What differs between backends lives in their own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/peers/fake_kernel.h"
#include "tests/peers/line_driver_peer.h"
#include "tests/peers/passive_bus_peer.h"
#include "tests/support/faulty_chips.h"
#include "tests/support/manual_clock.h"
#include "tests/support/sessions.h"
#include "tmex/chips/chips.h"
#include "tmex/core/registry.h"
#include "tmex/ds2480b/ds2480b.h"
#include "tmex/link/link.h"
#include "tmex/passive/passive.h"
#include "tmex/simnet/simnet.h"
#include "tmex/simnet/simnet_testing.h"
#include "tmex/tmex.h"
#include "tmex/w1kernel/w1kernel.h"
#include "tmex/w1kernel/w1kernel_testing.h"

namespace tmex {
namespace {

using namespace std::chrono_literals;
using test_support::FaultyNet;
using test_support::StartSessionOnLink;

// A bus of simulated chips behind one backend. WithNet runs with the peer idle.
class SimulatedBus {
 public:
  static constexpr int16_t kPortType = 0;
  void WithNet(const std::function<void(FaultyNet&)>& fn) { fn(net_); }
  std::unique_ptr<Link> Open(int16_t& result) {
    result = 1;
    return simnet::OpenNet(net_);
  }

 private:
  FaultyNet net_;
};

class Ds2480bBus {
 public:
  static constexpr int16_t kPortType = 5;
  void WithNet(const std::function<void(FaultyNet&)>& fn) { peer_.WithNet(fn); }
  std::unique_ptr<Link> Open(int16_t& result) {
    return ds2480b::OpenPath(peer_.SlavePath(), result);
  }

 private:
  FaultyNet net_;
  peers::LineDriverPeer peer_{net_};
};

class PassiveBus {
 public:
  static constexpr int16_t kPortType = 1;
  void WithNet(const std::function<void(FaultyNet&)>& fn) { peer_.WithNet(fn); }
  std::unique_ptr<Link> Open(int16_t& result) {
    return passive::OpenPath(peer_.SlavePath(), result);
  }

 private:
  FaultyNet net_;
  peers::PassiveBusPeer peer_{net_};
};

class KernelBus {
 public:
  static constexpr int16_t kPortType = 6;
  void WithNet(const std::function<void(FaultyNet&)>& fn) {
    kernel_.Locked([&](FaultyNet& net, peers::Faults&) { fn(net); });
  }
  std::unique_ptr<Link> Open(int16_t& result) {
    return w1kernel::Open(1, result, kernel_.Opener(), {});
  }

 private:
  peers::FakeKernel kernel_{{1}, 1};
};

const Rom kDs18b20 = chips::MakeRom(0x28, 0x00000B7C33E5);
const Rom kDs1820 = chips::MakeRom(0x10, 0x0008019D4A21);
const Rom kSerial = chips::MakeRom(0x01, 0x000012F3A9B4);
const Rom kAbsent = chips::MakeRom(0x28, 0x000000C0FFEE);
constexpr int16_t kPort = 77;      // the session's port in the table; the bus is the fixture's
constexpr int kRaw18b20 = 0x0158;  // 21.5 degrees
constexpr int kRaw1820 = 0xFFEC;   // -10.0 degrees
constexpr int kNoChip = -100;      // ReadRaw: an access found no chip

const char* Meaning(int code) { return code == kNoChip ? "no chip" : ResultMeaning(code); }

template <class Bus>
class BackendSuite : public ::testing::Test {
 protected:
  // What the backend's row says it can do.
  static Capabilities Can() { return FindBackend(Bus::kPortType)->capabilities; }

  ~BackendSuite() override {
    if (session_ > 0) TMEndSession(session_);
  }

  // The two thermometers (21.5 and -10.0 degrees, until SetTemperature) and a chip without a
  // temperature.
  void AttachChips() {
    temperature18b20_ = 21.5;
    temperature1820_ = -10.0;
    bus_.WithNet([&](chips::Net& net) {
      ds18b20_ = std::make_shared<test_support::FaultyThermometer>(
          kDs18b20, clock_, [this](chips::Micros) { return temperature18b20_; });
      net.Attach(ds18b20_);
      ds1820_ = std::make_shared<test_support::FaultyThermometer>(
          kDs1820, clock_, [this](chips::Micros) { return temperature1820_; });
      net.Attach(ds1820_);
      net.Attach(std::make_shared<chips::SerialNumberChip>(kSerial));
    });
  }

  void SetTemperature(bool ds18b20, double t) {
    bus_.WithNet([&](chips::Net&) { (ds18b20 ? temperature18b20_ : temperature1820_) = t; });
  }

  std::unique_ptr<Link> OpenLink() {
    int16_t result = 0;
    auto link = bus_.Open(result);
    EXPECT_EQ(result, 1);
    if (link) {
      EXPECT_EQ(link->Setup(), 1);
    }
    return link;
  }

  // A session on the bus behind the driver API, set up.
  int32_t Session() {
    session_ = StartSessionOnLink(Bus::kPortType, kPort, OpenLink());
    EXPECT_GT(session_, 0);
    EXPECT_EQ(TMSetup(session_), 1);
    return session_;
  }

  // One reading as the sensor unit makes it, through the driver API: the two temperature bytes
  // as msb << 8 | lsb, or the first failing result (an access that found no chip gives kNoChip).
  int ReadRaw(const Rom& rom) {
    const int32_t s = session_;
    int16_t r = Access(rom);
    if (r != 1) return r < 0 ? r : kNoChip;
    r = TMTouchByte(s, 0x44);
    if (r < 0) return r;
    bus_.WithNet([&](chips::Net&) { clock_.Advance(1800ms); });
    r = Access(rom);
    if (r != 1) return r < 0 ? r : kNoChip;
    r = TMTouchByte(s, 0xBE);
    if (r < 0) return r;
    const int16_t lsb = TMTouchByte(s, 0xFF);
    if (lsb < 0) return lsb;
    const int16_t msb = TMTouchByte(s, 0xFF);
    if (msb < 0) return msb;
    return msb << 8 | lsb;
  }

  int16_t Access(const Rom& rom) {
    int16_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = rom[i];
    const int16_t r = TMRom(session_, state_, words);
    return r == 1 ? TMAccess(session_, state_) : r;
  }

  Bus bus_;
  test_support::ManualClock clock_;
  std::shared_ptr<test_support::FaultyThermometer> ds18b20_;
  std::shared_ptr<test_support::FaultyThermometer> ds1820_;
  double temperature18b20_ = 21.5;
  double temperature1820_ = -10.0;
  int32_t session_ = 0;
  uint8_t state_[TMEX_STATE_BUFFER_SIZE] = {};
};

using Backends = ::testing::Types<SimulatedBus, Ds2480bBus, PassiveBus, KernelBus>;
TYPED_TEST_SUITE(BackendSuite, Backends);

TYPED_TEST(BackendSuite, SelectsPresentChipsOnly) {
  this->AttachChips();
  auto link = this->OpenLink();
  ASSERT_NE(link, nullptr);
  for (const Rom& rom : {kDs18b20, kDs1820, kSerial}) {
    ResetReply reply = ResetReply::NoPresence;
    bool selected = false;
    ASSERT_EQ(link->Select(rom, reply, selected), 0);
    EXPECT_TRUE(selected);
  }
  ResetReply reply = ResetReply::NoPresence;
  bool selected = true;
  ASSERT_EQ(link->Select(kAbsent, reply, selected), 0);
  EXPECT_FALSE(selected);
  EXPECT_EQ(reply, ResetReply::Presence);
}

TYPED_TEST(BackendSuite, SearchFindsEveryChipOnce) {
  this->AttachChips();
  const int32_t s = this->Session();
  std::multiset<Rom> found;
  for (int16_t r = TMFirst(s, this->state_); r == 1; r = TMNext(s, this->state_)) {
    int16_t words[8];
    ASSERT_EQ(TMGetRom(s, this->state_, words), 1);
    Rom rom{};
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(words[i]);
    found.insert(rom);
    ASSERT_LE(found.size(), 3u);
  }
  EXPECT_EQ(found, (std::multiset<Rom>{kDs18b20, kDs1820, kSerial}));
}

TYPED_TEST(BackendSuite, AnEmptyBusHasNoPresence) {
  const int32_t s = this->Session();
  EXPECT_EQ(TMTouchReset(s), 0);
  EXPECT_EQ(this->Access(kDs18b20), 0);
  EXPECT_EQ(TMFirst(s, this->state_), 0);
  EXPECT_EQ(TMValidSession(s), 1);
}

TYPED_TEST(BackendSuite, AShortedBusFailsAccessWithItsCode) {
  this->AttachChips();
  const int32_t s = this->Session();
  this->bus_.WithNet([](FaultyNet& net) { net.SetShorted(true); });
  if (this->Can().reportsShorts) {
    EXPECT_EQ(TMTouchReset(s), TMEX_E_BUS_SHORT);
  }
  // Every slot reads 0, which must not pass for a chip answering every bit.
  EXPECT_EQ(this->Access(kDs18b20), TMEX_E_BUS_SHORT);
  this->bus_.WithNet([](FaultyNet& net) { net.SetShorted(false); });
  EXPECT_EQ(this->Access(kDs18b20), 1);
}

TYPED_TEST(BackendSuite, ABlockReadsTheScratchpad) {
  this->AttachChips();
  auto link = this->OpenLink();
  ASSERT_NE(link, nullptr);
  uint8_t block[1 + 8 + 1 + 9];
  block[0] = 0x55;
  std::memcpy(block + 1, kDs18b20.data(), 8);
  block[9] = 0xBE;
  std::memset(block + 10, 0xFF, 9);
  ResetReply reply = ResetReply::NoPresence;
  ASSERT_EQ(link->ResetAndBlock(reply, block, sizeof block), 0);
  EXPECT_EQ(reply, ResetReply::Presence);
  std::array<uint8_t, 9> read{};
  std::memcpy(read.data(), block + 10, 9);
  std::array<uint8_t, 9> expected{};
  this->bus_.WithNet([&](chips::Net&) { expected = this->ds18b20_->Scratchpad(); });
  EXPECT_EQ(read, expected);
  EXPECT_EQ(Crc8(read.data(), 8), read[8]);
}

// A reading as the sensor unit does it, through the driver API.
TYPED_TEST(BackendSuite, ReadsBothThermometersThroughTheApi) {
  this->AttachChips();
  const int32_t s = this->Session();
  const struct {
    Rom rom;
    int raw;
  } cases[] = {{kDs18b20, kRaw18b20}, {kDs1820, kRaw1820}};
  for (const auto& c : cases) {
    ASSERT_EQ(this->Access(c.rom), 1);
    ASSERT_EQ(TMTouchByte(s, 0x44), 0x44);
    this->bus_.WithNet([&](chips::Net&) { this->clock_.Advance(1800ms); });
    ASSERT_EQ(this->Access(c.rom), 1);
    ASSERT_EQ(TMTouchByte(s, 0xBE), 0xBE);
    const int16_t lsb = TMTouchByte(s, 0xFF);
    const int16_t msb = TMTouchByte(s, 0xFF);
    EXPECT_EQ((msb << 8) | lsb, c.raw);
  }
  EXPECT_EQ(this->Access(kAbsent), 0);
  EXPECT_EQ(TMValidSession(s), 1);
}

// What the chip sends is checked before a byte of it is believed: a bit read wrong on every read
// fails the reading with its own code, one wrong on every other read is read again and right.
TYPED_TEST(BackendSuite, AScratchpadBitReadWrongIsNeverAReading) {
  this->AttachChips();
  const int32_t s = this->Session();
  for (int bit : {0, 9, 70}) {  // the value's lowest bit, its sign, the CRC
    SCOPED_TRACE(bit);
    this->bus_.WithNet([&](chips::Net&) { this->ds1820_->SetWrongScratchpadBit(bit, false); });
    EXPECT_EQ(this->ReadRaw(kDs1820), TMEX_E_CHECK);
    EXPECT_EQ(TMValidSession(s), 1);
    this->bus_.WithNet([&](chips::Net&) { this->ds1820_->SetWrongScratchpadBit(bit, true); });
    EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
    EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
  }
  EXPECT_EQ(this->ReadRaw(kDs18b20), kRaw18b20);
}

// Read Scratchpad read back in the caller's mix of bytes (B) and single slots (b): every mix
// reads the scratchpad as the chip holds it, whether the driver read it ahead and checked it
// (bits after bytes come from that copy) or sent the command out before the caller's slots.
TYPED_TEST(BackendSuite, ReadScratchpadReadsRightInBytesAndBits) {
  if (!this->Can().singleSlots) {
    GTEST_SKIP() << "the backend offers no single slot";
  } else {
    const struct {
      const char* name;
      std::string slots;
    } mixes[] = {
        {"BE, then bits", std::string(72, 'b')},
        {"BE, FF, then bits", "B" + std::string(64, 'b')},
        {"BE, bits, then bytes", std::string(8, 'b') + std::string(8, 'B')},
        {"BE, FF, half a byte of bits, bytes", "Bbbbb" + std::string(7, 'B') + "bbbb"},
    };
    this->AttachChips();
    const int32_t s = this->Session();
    for (const auto& mix : mixes) {
      SCOPED_TRACE(mix.name);
      ASSERT_EQ(this->ReadRaw(kDs18b20), kRaw18b20);
      std::array<uint8_t, 9> expected{};
      this->bus_.WithNet([&](chips::Net&) { expected = this->ds18b20_->Scratchpad(); });
      ASSERT_EQ(this->Access(kDs18b20), 1);
      ASSERT_EQ(TMTouchByte(s, 0xBE), 0xBE);
      std::array<uint8_t, 9> read{};
      int bit = 0;
      for (char slot : mix.slots) {
        const int width = slot == 'B' ? 8 : 1;
        const int16_t r = slot == 'B' ? TMTouchByte(s, 0xFF) : TMTouchBit(s, 1);
        ASSERT_GE(r, 0);
        for (int i = 0; i < width; ++i, ++bit) {
          read[bit / 8] = static_cast<uint8_t>(read[bit / 8] | ((r >> i) & 1) << (bit % 8));
        }
      }
      EXPECT_EQ(read, expected);
    }
  }
}

// What the chip did not measure fails with a code, never as a value: each row a chip's fault
// and what the reading gives; the other chip still reads right.
TYPED_TEST(BackendSuite, WhatTheChipDidNotMeasureIsNeverAReading) {
  using Chip = test_support::FaultyThermometer;
  const struct Row {
    const char* name;
    bool ds18b20;
    std::function<void(Chip&)> fault;
    int expected;  // a raw value, or a code
  } rows[] = {
      {"DS18B20 never converts", true, [](Chip& c) { c.SetNeverConverts(true); },
       TMEX_E_NOT_CONVERTED},
      {"DS18B20 failed conversion 07FF", true, [](Chip& c) { c.SetConversionLeaves(0x07FF); },
       TMEX_E_NOT_CONVERTED},
      {"DS18B20 resets while converting", true, [](Chip& c) { c.SetResetsDuringConversion(1); },
       TMEX_E_NOT_CONVERTED},
      {"DS1820 resets while converting", false, [](Chip& c) { c.SetResetsDuringConversion(1); },
       TMEX_E_NOT_CONVERTED},
      {"DS18B20 at 223.56", true, [](Chip& c) { c.SetConversionLeaves(0x0DF9); }, TMEX_E_CHECK},
      {"DS18B20 at -55.06", true, [](Chip& c) { c.SetConversionLeaves(0xFC8F); }, TMEX_E_CHECK},
      {"DS1820 with MSB 01", false, [](Chip& c) { c.SetConversionLeaves(0x0132); }, TMEX_E_CHECK},
      {"DS1820 at 126.0", false, [](Chip& c) { c.SetConversionLeaves(0x00FC); }, TMEX_E_CHECK},
      // A chip holding the line low is a short; one that lets go of the bus after its selection
      // cannot be told from no chip.
      {"reads all zero", true, [](Chip& c) { c.SetSendsOnly(0x00); }, TMEX_E_BUS_SHORT},
      {"lets go of the bus after its selection", false, [](Chip& c) { c.SetSendsOnly(0xFF); },
       kNoChip},
      {"every other read another valid value", false, [](Chip& c) { c.SetOtherScratchpad(0x0032); },
       TMEX_E_CHECK},
      {"garbled every read", true, [](Chip& c) { c.SetScratchpadNoise(0.1, 7); }, TMEX_E_CHECK},
      // The edges of the range, and a genuine 85.00 (byte 6 at 10h), are values.
      {"DS18B20 at 125.00", true, [](Chip& c) { c.SetConversionLeaves(0x07D0); }, 0x07D0},
      {"DS18B20 at -55.00", true, [](Chip& c) { c.SetConversionLeaves(0xFC90); }, 0xFC90},
      {"DS18B20 at a real 85.00", true, [](Chip& c) { c.SetConversionLeaves(0x0550); }, 0x0550},
      {"DS1820 at -55.0", false, [](Chip& c) { c.SetConversionLeaves(0xFF92); }, 0xFF92},
  };
  this->AttachChips();
  const int32_t s = this->Session();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Chip& chip = row.ds18b20 ? *this->ds18b20_ : *this->ds1820_;
    this->bus_.WithNet([&](chips::Net&) { row.fault(chip); });
    EXPECT_EQ(this->ReadRaw(row.ds18b20 ? kDs18b20 : kDs1820), row.expected);
    EXPECT_EQ(this->ReadRaw(row.ds18b20 ? kDs1820 : kDs18b20), row.ds18b20 ? kRaw1820 : kRaw18b20);
    EXPECT_EQ(TMValidSession(s), 1);
    this->bus_.WithNet([&](chips::Net&) {
      chip.SetNeverConverts(false);
      chip.SetConversionLeaves(-1);
      chip.SetResetsDuringConversion(0);
      chip.SetSendsOnly(-1);
      chip.SetOtherScratchpad(-1);
      chip.SetScratchpadNoise(0, 0);
    });
  }
}

// A DS18B20's true value at a resolution: the chip's own, its undefined bits 0.
int TrueRaw(double t, int bits = 12) {
  const int step = 1 << (12 - bits);
  return (static_cast<int>(std::floor(t * 16.0 / step + 0.5)) * step) & 0xFFFF;
}

// Chips as they are sold, each row a chip and what it goes through: lower resolutions with their
// undefined bits 0 or 1, clone families (byte 6 constant, fast conversions, a power-on value of
// 25.00), brown-outs. Every row reads the chip's true value or fails with a code.
TYPED_TEST(BackendSuite, ChipsAsSoldReadTheirTrueValueOrFail) {
  using chips::Ds18b20Make;
  struct Row {
    std::string name;
    bool ds18b20 = true;
    const Ds18b20Make* make = &chips::kGenuine;
    int bits = 12;
    bool undefinedSet = false;
    std::optional<double> before =
        std::nullopt;          // read first at this temperature: what the chip held
    bool powerCycled = false;  // powered up right before the reading
    bool brownOut = false;     // the reading's conversion is lost to a reset
    double t = 21.3;
    int expected = 0;  // raw, or a code
  };
  std::vector<Row> rows;
  for (int bits : {9, 10, 11, 12}) {
    for (bool set : {false, true}) {
      for (double t : {-55.0, -10.3, 21.3, 85.0, 125.0}) {
        rows.push_back({.name = std::to_string(bits) + " bits, undefined " + (set ? "1" : "0") +
                                ", " + std::to_string(t),
                        .bits = bits,
                        .undefinedSet = set,
                        .t = t,
                        .expected = TrueRaw(t, bits)});
      }
    }
  }
  const Ds18b20Make* makes[] = {&chips::kGenuine, &chips::kFamilyB1, &chips::kFamilyB2,
                                &chips::kFamilyC, &chips::kFamilyD1, &chips::kFamilyD2};
  for (const Ds18b20Make* make : makes) {
    const std::string name = make->name;
    rows.push_back({.name = name + " at 21.3", .make = make, .expected = TrueRaw(21.3)});
    rows.push_back({.name = name + " at 21.3, 9 bits, undefined 1",
                    .make = make,
                    .bits = 9,
                    .undefinedSet = true,
                    .expected = TrueRaw(21.3, make->fixedResolution ? 12 : 9)});
    rows.push_back({.name = name + " at a real 85 after 84.8",
                    .make = make,
                    .before = 84.8,
                    .t = 85.0,
                    .expected = 0x0550});
    rows.push_back({.name = name + " at a real 25 after 24.8",
                    .make = make,
                    .before = 24.8,
                    .t = 25.0,
                    .expected = 0x0190});
    rows.push_back({.name = name + " browning out after 21.3",
                    .make = make,
                    .before = 21.3,
                    .brownOut = true,
                    .t = 30.0,
                    .expected = TMEX_E_NOT_CONVERTED});
  }
  // A genuine chip marks its conversions in byte 6: after one near 85, its power-on value is
  // still refused. Clones whose power-on value follows a value far from it, or their power-on
  // itself, are refused too (a failure, where the value may be real).
  rows.push_back({.name = "genuine browning out after 84.8",
                  .before = 84.8,
                  .brownOut = true,
                  .expected = TMEX_E_NOT_CONVERTED});
  rows.push_back({.name = "B1 at a real 85 after 21.3",
                  .make = &chips::kFamilyB1,
                  .before = 21.3,
                  .t = 85.0,
                  .expected = TMEX_E_NOT_CONVERTED});
  rows.push_back({.name = "B1 at a real 85 right after power-up",
                  .make = &chips::kFamilyB1,
                  .powerCycled = true,
                  .t = 85.0,
                  .expected = TMEX_E_NOT_CONVERTED});
  rows.push_back({.name = "D1 at a real 25 right after power-up",
                  .make = &chips::kFamilyD1,
                  .powerCycled = true,
                  .t = 25.0,
                  .expected = TMEX_E_NOT_CONVERTED});
  rows.push_back({.name = "genuine at 85 right after power-up",
                  .powerCycled = true,
                  .t = 85.0,
                  .expected = 0x0550});
  // The DS1820's 85.0 looks like its power-on value on every chip.
  rows.push_back({.name = "DS1820 at a real 85 after 84.5",
                  .ds18b20 = false,
                  .before = 84.5,
                  .t = 85.0,
                  .expected = 0x00AA});
  rows.push_back({.name = "DS1820 at a real 85 after 21.5",
                  .ds18b20 = false,
                  .before = 21.5,
                  .t = 85.0,
                  .expected = TMEX_E_NOT_CONVERTED});
  // (One browning out after 84.5 would show 85.0: the band's limit.)
  rows.push_back({.name = "DS1820 browning out after 21.5",
                  .ds18b20 = false,
                  .before = 21.5,
                  .brownOut = true,
                  .t = 30.0,
                  .expected = TMEX_E_NOT_CONVERTED});

  this->AttachChips();
  this->Session();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::FaultyThermometer& chip = row.ds18b20 ? *this->ds18b20_ : *this->ds1820_;
    const Rom& rom = row.ds18b20 ? kDs18b20 : kDs1820;
    this->bus_.WithNet([&](chips::Net&) {
      chip.SetMake(*row.make);
      chip.SetResolution(row.bits);
      chip.SetUndefinedBitsSet(row.undefinedSet);
    });
    if (row.before) {
      this->SetTemperature(row.ds18b20, *row.before);
      ASSERT_GE(this->ReadRaw(rom), 0);
    }
    this->SetTemperature(row.ds18b20, row.t);
    this->bus_.WithNet([&](chips::Net&) {
      if (row.powerCycled) chip.PowerCycle();
      chip.SetResetsDuringConversion(row.brownOut ? 1 : 0);
    });
    EXPECT_EQ(this->ReadRaw(rom), row.expected);
    this->bus_.WithNet([&](chips::Net&) {
      chip.SetResetsDuringConversion(0);
      chip.SetMake(chips::kGenuine);
      chip.SetResolution(12);
      chip.SetUndefinedBitsSet(false);
    });
  }
}

// A parasite-powered chip reads where the master holds the strong pull-up after Convert T, and
// fails with its own code where it cannot; never its power-on value.
TYPED_TEST(BackendSuite, ParasitePoweredChipsReadOnlyWithTheStrongPullup) {
  this->AttachChips();
  this->bus_.WithNet([&](chips::Net&) {
    this->ds18b20_->SetParasitePowered(true);
    this->ds1820_->SetParasitePowered(true);
  });
  this->Session();
  for (int i = 0; i < 3; ++i) {
    if (this->Can().strongPullup) {
      EXPECT_EQ(this->ReadRaw(kDs18b20), kRaw18b20);
      EXPECT_EQ(this->ReadRaw(kDs1820), kRaw1820);
    } else {
      EXPECT_EQ(this->ReadRaw(kDs18b20), TMEX_E_PARASITE);
      EXPECT_EQ(this->ReadRaw(kDs1820), TMEX_E_PARASITE);
    }
  }
  EXPECT_EQ(TMValidSession(this->session_), 1);
}

// Lines that lose slots: every reading is right or fails with a code, never a wrong or old
// value, and nearly all are right. The figures are printed.
TYPED_TEST(BackendSuite, OnANoisyLineReadingsAreRightOrFail) {
  const struct Condition {
    const char* name;
    double readNoise;
    double writeNoise;
    double minRight;  // share of readings
  } conditions[] = {
      {"read slots 1/1000", 1.0 / 1000, 0, 0.99},
      {"read slots 3/1000", 3.0 / 1000, 0, 0.95},
      {"written bits lost 1/100", 0, 1.0 / 100, 0.35},
  };
  constexpr int kReadings = 200;
  this->AttachChips();
  for (const Condition& c : conditions) {
    SCOPED_TRACE(c.name);
    this->bus_.WithNet([&](FaultyNet& net) {
      net.SetReadNoise(c.readNoise, 517);
      net.SetWriteNoise(c.writeNoise, 518);
    });
    int right = 0;
    int failed = 0;
    int wrong = 0;
    std::map<int, int> codes;  // failures by result
    for (int i = 0; i < kReadings; ++i) {
      if (this->session_ <= 0 || TMValidSession(this->session_) != 1) {
        if (this->session_ > 0) TMEndSession(this->session_);
        this->session_ = StartSessionOnLink(TypeParam::kPortType, kPort, this->OpenLink());
        if (this->session_ <= 0 || TMSetup(this->session_) != 1) {
          ++failed;
          ++codes[TMEX_E_NO_ADAPTER];
          continue;
        }
      }
      const bool first = i % 2 == 0;
      // Each reading's own temperature, so a conversion that never happened shows.
      const double t = first ? 20.0 + (i % 64) / 16.0 : -10.0 - (i % 40) / 2.0;
      this->SetTemperature(first, t);
      const int raw = this->ReadRaw(first ? kDs18b20 : kDs1820);
      const int expected = first ? static_cast<int>(t * 16) : (static_cast<int>(t * 2) & 0xFFFF);
      if (raw < 0) {
        ++failed;
        ++codes[raw];
      } else if (raw == expected) {
        ++right;
      } else {
        ++wrong;
        ADD_FAILURE() << "reading " << i << " showed raw " << raw << ", not " << expected;
      }
    }
    std::printf("%s: %d readings, %d right, %d failed, %d wrong; failures by result:", c.name,
                kReadings, right, failed, wrong);
    for (const auto& [code, n] : codes) std::printf(" %d (%s) %d", code, Meaning(code), n);
    std::printf("\n");
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(right, c.minRight * kReadings);
  }
}

}  // namespace
}  // namespace tmex

/*
 * Drives simulated 1-Wire chips through resets, bytes and single bit slots, and checks the replies
 * bit for bit. A Bench joins one net, one hand-driven clock and one shared temperature, so
 * conversions finish only when a test advances the clock. A typical path is reset, ROM selection,
 * function command, then 0xFF bytes, whose one bits leave the line free for the chip to answer. A
 * new command needs a fresh reset and selection first, which the Bench helpers take care of.
 */
#include "tmex/chips/chips.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "tests/support/faulty_chips.h"
#include "tests/support/manual_clock.h"
#include "tmex/link/link.h"

namespace tmex::chips {
namespace {

using Pad = std::array<uint8_t, 9>;
using std::chrono::milliseconds;

// Family code first, then the serial with its low byte first, then the CRC of the seven bytes
// before it.
const Rom kDs1820{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
const Rom kDs18b20{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};

// A net (one that can be shorted) with chips at fixed temperatures on a clock the test drives.
struct Bench {
  test_support::ManualClock clock;
  test_support::FaultyNet net;
  // Shared by every chip on the bench and read through a callback, so a change after Add still
  // reaches later conversions.
  double tture = 20.0;

  template <class Chip = Thermometer>
  std::shared_ptr<Chip> Add(const Rom& rom) {
    // The callback captures this, so a Bench must not be copied or moved once it has chips.
    auto chip = std::make_shared<Chip>(rom, clock, [this](Micros) { return tture; });
    net.Attach(chip);
    return chip;
  }
  void Send(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) net.TouchByte(b);
  }
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, and the
  // caller carries on with its next byte.
  void Select(const Rom& rom) {
    ASSERT_EQ(net.Reset(), ResetReply::Presence);
    net.TouchByte(0x55);
    for (uint8_t b : rom) net.TouchByte(b);
  }
  Pad ReadPad(const Rom& rom) {
    Select(rom);
    net.TouchByte(0xBE);
    Pad pad{};
    for (auto& b : pad) b = net.TouchByte(0xFF);
    return pad;
  }
  // ReadPad starts with a reset, which does not stop a running conversion. If wait is shorter than
  // the conversion time, the pad still holds the previous value.
  Pad Convert(const Rom& rom, Micros wait) {
    Select(rom);
    net.TouchByte(0x44);
    clock.Advance(wait);
    return ReadPad(rom);
  }
};

TEST(SimNet, ResetReportsPresenceShortAndIdle) {
  Bench bench;
  EXPECT_EQ(bench.net.Reset(), ResetReply::NoPresence);
  EXPECT_EQ(bench.net.TouchByte(0xFF), 0xFF) << "an empty bus reads as idle line";
  bench.Add(kDs18b20);
  EXPECT_EQ(bench.net.Reset(), ResetReply::Presence);
  // The short must win over the chip that is still attached, and a line held low reads as zeros.
  bench.net.SetShorted(true);
  EXPECT_EQ(bench.net.Reset(), ResetReply::Short);
  EXPECT_EQ(bench.net.TouchByte(0xFF), 0x00);
}

TEST(SimNet, ReadRomAloneGivesTheNumberAndTwoChipsGiveTheirWiredAnd) {
  Bench bench;
  bench.Add(kDs1820);
  auto readRom = [&] {
    bench.net.Reset();
    bench.net.TouchByte(0x33);
    Rom rom{};
    for (auto& b : rom) b = bench.net.TouchByte(0xFF);
    return rom;
  };
  EXPECT_EQ(readRom(), kDs1820);
  bench.Add(kDs18b20);
  Rom both{};
  // A zero from either chip pulls the line low, so the first byte reads 0x10 & 0x28 = 0x00 and the
  // second 0x21 & 0xE5 = 0x21.
  for (int i = 0; i < 8; ++i) both[i] = kDs1820[i] & kDs18b20[i];
  EXPECT_EQ(readRom(), both);
}

TEST(SimNet, MatchRomSelectsOneChipAndTheOtherStaysSilent) {
  Bench bench;
  bench.Add(kDs1820);
  bench.Add(kDs18b20);
  const Pad ds1820 = bench.ReadPad(kDs1820);
  const Pad ds18b20 = bench.ReadPad(kDs18b20);
  // Nothing has been converted, so both pads hold the power-on 85 degrees: 0xAA is 170 half
  // degrees, 0x0550 is 1360 sixteenths. The last byte is compared with a CRC over the eight bytes
  // just read.
  EXPECT_EQ(ds1820, (Pad{0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10, Crc8(ds1820.data(), 8)}));
  EXPECT_EQ(ds18b20,
            (Pad{0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10, Crc8(ds18b20.data(), 8)}));
  EXPECT_EQ(Crc8(ds1820.data(), 9), 0);

  Rom absent = kDs18b20;
  // One changed serial bit is enough that neither chip matches, so the reads see only the idle
  // line.
  absent[1] ^= 0x01;
  const Pad none = bench.ReadPad(absent);
  EXPECT_EQ(none, (Pad{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(SimNet, SkipRomAddressesTheOnlyChipAndReadsEndInOnes) {
  Bench bench;
  bench.Add(kDs18b20);
  bench.net.Reset();
  bench.Send({0xCC, 0xBE});
  // Uses up the nine scratchpad bytes, so that the next read goes past the end.
  for (int i = 0; i < 9; ++i) bench.net.TouchByte(0xFF);
  EXPECT_EQ(bench.net.TouchByte(0xFF), 0xFF);
}

TEST(SimNet, AlarmSearchFindsNoThermometer) {
  Bench bench;
  bench.Add(kDs1820);
  bench.net.Reset();
  bench.net.TouchByte(0xEC);
  // The two slots carry a ROM bit and its complement. Both reading 1 means that no chip takes part
  // in the search.
  EXPECT_EQ(bench.net.TouchBit(1), 1);
  EXPECT_EQ(bench.net.TouchBit(1), 1);
}

struct TtureCase {
  Rom rom;
  double celsius;
  uint8_t lsb;
  uint8_t msb;
};

TEST(Thermometer, ScratchpadHoldsTheConvertedTemperatureInTheChipsFormat) {
  // The DS1820 rows count half degrees: 25.3 gives 50.6, rounded to 51 = 0x33. The DS18B20 rows
  // count sixteenths: -10.125 gives -162 = 0xFF5E. Inputs beyond the range clamp, so -80 reads as
  // -55 and 300 as 125.
  const TtureCase cases[] = {
      {kDs1820, 25.5, 0x33, 0x00},     {kDs1820, 25.3, 0x33, 0x00},
      {kDs1820, -0.5, 0xFF, 0xFF},     {kDs1820, -55.0, 0x92, 0xFF},
      {kDs1820, 85.0, 0xAA, 0x00},     {kDs1820, 125.0, 0xFA, 0x00},
      {kDs1820, -80.0, 0x92, 0xFF},    {kDs1820, 0.0, 0x00, 0x00},
      {kDs18b20, 25.0625, 0x91, 0x01}, {kDs18b20, -10.125, 0x5E, 0xFF},
      {kDs18b20, 125.0, 0xD0, 0x07},   {kDs18b20, -55.0, 0x90, 0xFC},
      {kDs18b20, 300.0, 0xD0, 0x07},   {kDs18b20, -0.0625, 0xFF, 0xFF},
  };
  for (const auto& c : cases) {
    Bench bench;
    bench.Add(c.rom);
    bench.tture = c.celsius;
    const Pad pad = bench.Convert(c.rom, milliseconds(1000));
    SCOPED_TRACE(::testing::Message() << "family " << int{c.rom[0]} << " at " << c.celsius);
    EXPECT_EQ(pad[0], c.lsb);
    EXPECT_EQ(pad[1], c.msb);
    EXPECT_EQ(Crc8(pad.data(), 9), 0);
  }
}

TEST(Thermometer, Ds1820CountRemainGivesTheFinerValue) {
  Bench bench;
  bench.Add(kDs1820);
  bench.tture = 25.3125;
  const Pad pad = bench.Convert(kDs1820, milliseconds(600));
  // 25.3125 is stored as 51 half degrees, and the shift leaves 25. With 16 counts per degree, a
  // remainder of 7 gives 25 - 0.25 + 9/16 = 25.3125. Only the low byte is used, which is enough
  // for this positive value.
  const double tempRead = (pad[0] >> 1);  // half-degree bit cut
  EXPECT_DOUBLE_EQ(tempRead - 0.25 + (pad[7] - pad[6]) / static_cast<double>(pad[7]), 25.3125);
}

TEST(Thermometer, ConversionTakesModelledTimeAndRunsOnThroughAReset) {
  struct Case {
    Rom rom;
    milliseconds time;
  };
  for (const auto& c : {Case{kDs18b20, milliseconds(750)}, Case{kDs1820, milliseconds(500)}}) {
    Bench bench;
    auto chip = bench.Add(c.rom);
    EXPECT_EQ(chip->ConversionTime(), c.time);
    bench.Select(c.rom);
    bench.net.TouchByte(0x44);
    // Read slots return 0 while the chip is busy and 1 once it is done, so the two advances pin
    // the end to the exact millisecond.
    EXPECT_EQ(bench.net.TouchBit(1), 0);
    bench.clock.Advance(c.time - milliseconds(1));
    EXPECT_EQ(bench.net.TouchBit(1), 0);
    EXPECT_EQ(chip->Scratchpad()[0], c.rom[0] == 0x28 ? 0x50 : 0xAA) << "not done yet";
    bench.clock.Advance(milliseconds(1));
    EXPECT_EQ(bench.net.TouchBit(1), 1);

    // Differs from the first conversion's 20 degrees, so a stale pad would show: 30 degrees is 480
    // sixteenths, low byte 0xE0, or 60 half degrees, 0x3C.
    bench.tture = 30.0;
    bench.Select(c.rom);
    bench.net.TouchByte(0x44);
    bench.net.Reset();  // the master goes away; the chip keeps converting
    bench.clock.Advance(c.time);
    EXPECT_EQ(bench.ReadPad(c.rom)[0], c.rom[0] == 0x28 ? 0xE0 : 0x3C);
  }
}

TEST(Thermometer, NeverConvertsKeepsThePowerOnValue) {
  Bench bench;
  auto chip = bench.Add<test_support::FaultyThermometer>(kDs18b20);
  chip->SetNeverConverts(true);
  bench.Select(kDs18b20);
  bench.net.TouchByte(0x44);
  // Far beyond the 750 ms a healthy chip takes, yet it must still report busy and keep its 85
  // degrees.
  bench.clock.Advance(milliseconds(10000));
  EXPECT_EQ(bench.net.TouchBit(1), 0);
  const Pad pad = bench.ReadPad(kDs18b20);
  EXPECT_EQ(pad[0], 0x50);
  EXPECT_EQ(pad[1], 0x05);
}

TEST(Thermometer, WriteCopyRecallAndResolution) {
  Bench bench;
  auto chip = bench.Add(kDs18b20);
  bench.Select(kDs18b20);
  bench.Send({0x4E, 0x19, 0xF6, 0x1F});  // TH 25, TL -10, 9 bits
  Pad pad = bench.ReadPad(kDs18b20);
  EXPECT_EQ(pad[2], 0x19);
  EXPECT_EQ(pad[3], 0xF6);
  EXPECT_EQ(pad[4], 0x1F);
  EXPECT_EQ(Crc8(pad.data(), 9), 0);
  // Each bit of resolution dropped halves the time: 750 ms / 8 = 93.75 ms, so the 94 ms wait below
  // just covers it.
  EXPECT_EQ(chip->ConversionTime(), Micros(93750));

  bench.tture = 25.0625;  // 9 bits: the low three bits stay 0
  pad = bench.Convert(kDs18b20, milliseconds(94));
  // 25.0625 degrees is 401 sixteenths = 0x191, and clearing the low three bits leaves 0x190.
  EXPECT_EQ(pad[0], 0x90);

  bench.Select(kDs18b20);
  bench.net.TouchByte(0x48);  // copy to EEPROM
  bench.Select(kDs18b20);
  // Overwrites all three bytes after the copy, so the old values can come back only through the
  // recall.
  bench.Send({0x4E, 0x00, 0x00, 0x7F});
  bench.Select(kDs18b20);
  bench.net.TouchByte(0xB8);  // recall
  pad = bench.ReadPad(kDs18b20);
  EXPECT_EQ(pad[2], 0x19);
  EXPECT_EQ(pad[3], 0xF6);
  EXPECT_EQ(pad[4], 0x1F);

  bench.Select(kDs18b20);
  bench.net.TouchByte(0xB4);
  EXPECT_EQ(bench.net.TouchBit(1), 1) << "externally powered";
}

TEST(MakeRom, PutsTheSerialLowByteFirstAndAValidCrc) {
  EXPECT_EQ(MakeRom(0x28, 0x0B7C33E5), kDs18b20);
  EXPECT_EQ(MakeRom(0x10, 0x08019D4A21), kDs1820);
}

}  // namespace
}  // namespace tmex::chips

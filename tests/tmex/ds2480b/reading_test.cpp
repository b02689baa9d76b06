// Whole readings through the sensor unit, the driver and the DS2480B backend, with the
// simulated line driver on a pseudo-terminal.
#include "tests/tmex/ds2480b/pty_fixture.h"

namespace tmex::ds2480b::testing {
namespace {

// E3 in the serial: Match ROM must double it in data mode.
const Rom kDs18b20 = chips::MakeRom(0x28, 0x0000E30B7C33);
const Rom kDs1820 = chips::MakeRom(0x10, 0x0008019D4A21);

class Ds2480bReading : public tmex::testing::SensorReadings<PtyFixture> {};

TEST_F(Ds2480bReading, ReadsBothChips) {
  AddThermometer(kDs18b20, 23.0625);
  AddThermometer(kDs1820, 21.5);
  StartPeer();

  Reading a = Read(kDs18b20);
  ASSERT_EQ(a.sessionStatus, 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.driverResult, 12345);  // untouched on success
  EXPECT_DOUBLE_EQ(DS18B20ToCelsius(a.msb, a.lsb), 23.0625);
  // Set-up 3 (the rate command, its read-back at 115200, the configuration with a reset); the
  // selection 2 (search pass, reset with Match ROM); 44 with the slots that show the chip
  // converting (1); the selection after the wait 1 (reset with Match ROM: the chip was just seen
  // converting); BE and the whole scratchpad (2), then Match ROM, and BE with the scratchpad
  // again to agree (2).
  EXPECT_EQ(stats_.exchanges, 11u);
  EXPECT_EQ(peer_->GetCounts().rate, 115200);

  Reading b = Read(kDs1820);
  ASSERT_EQ(b.sessionStatus, 0);
  EXPECT_EQ(b.status, 0);
  EXPECT_DOUBLE_EQ(DS1820ToCelsius(b.msb, b.lsb), 21.5);
}

// Two-wire chips: after Convert T the adapter holds the strong pull-up through the wait (the
// simulated chips brown out to their power-on value without it), and the reading is right.
TEST_F(Ds2480bReading, ReadsParasitePoweredChipsWithTheStrongPullup) {
  AddThermometer(kDs18b20, 23.0625)->SetParasitePowered(true);
  AddThermometer(kDs1820, 21.5)->SetParasitePowered(true);
  StartPeer();
  Reading a = Read(kDs18b20);
  ASSERT_EQ(a.sessionStatus, 0);
  EXPECT_EQ(a.status, 0);
  EXPECT_DOUBLE_EQ(DS18B20ToCelsius(a.msb, a.lsb), 23.0625);
  // As for an externally powered chip, and: the line stayed high after 44, so Match ROM and
  // Read Power Supply with its slot (2); Match ROM and Convert T again (2: the pull-up's
  // duration set to infinite, eight single bits, the last with the pull-up); the termination
  // and the pulse response before the next selection (1).
  EXPECT_EQ(stats_.exchanges, 16u);
  Reading b = Read(kDs1820);
  ASSERT_EQ(b.sessionStatus, 0);
  EXPECT_EQ(b.status, 0);
  EXPECT_DOUBLE_EQ(DS1820ToCelsius(b.msb, b.lsb), 21.5);
}

// One byte more than a reply, wherever it comes, fails the reading as garbled instead of
// shifting every later reply by one (where a stray byte once passed for a temperature).
TEST_F(Ds2480bReading, AStrayByteFromTheAdapterIsNeverAReading) {
  AddThermometer(kDs18b20, 23.0625);
  StartPeer();
  for (int after : {0x55, 0x44, 0xBE}) {  // Match ROM's first byte, Convert T, Read Scratchpad
    SCOPED_TRACE(after);
    peer_->Arm(LineDriverPeer::Fault::StrayByte,
               {LineDriverPeer::Trigger::Kind::AfterDataByte, after});
    const Reading r = Read(kDs18b20);
    ASSERT_EQ(r.sessionStatus, 0);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.driverResult, TMEX_E_GARBLED);
  }
  const Reading r = Read(kDs18b20);  // the next session's set-up starts clean
  EXPECT_EQ(r.status, 0);
  EXPECT_DOUBLE_EQ(DS18B20ToCelsius(r.msb, r.lsb), 23.0625);
}

TEST_F(Ds2480bReading, MissingChipFailsItsSelection) {
  AddThermometer(kDs1820, 21.5);
  StartPeer();
  Reading r = Read(kDs18b20);
  ASSERT_EQ(r.sessionStatus, 0);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.driverResult, 0);  // TMAccess: no such device
}

TEST_F(Ds2480bReading, AdapterSilentAfterConvertT) {
  AddThermometer(kDs18b20, 23.0625);
  StartPeer();
  peer_->Arm(LineDriverPeer::Fault::Silent, {LineDriverPeer::Trigger::Kind::AfterDataByte, 0x44});
  Reading r;
  const auto took = Timed([&] { r = Read(kDs18b20); });
  EXPECT_LT(took, kHangBound);  // before the conversion's wait
  ASSERT_EQ(r.sessionStatus, 0);
  // Convert T: its echo came, the slots that show the chip converting got no answer.
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.driverResult, TMEX_E_SHORT_REPLY);
}

TEST_F(Ds2480bReading, NoAdapterFailsTheSessionSetup) {
  StartPeer();
  peer_->Arm(LineDriverPeer::Fault::Silent);
  Session s(StartSession());
  ASSERT_GT(s.handle, 0);
  EXPECT_EQ(TMSetup(s.handle), TMEX_E_NO_ADAPTER);
}

}  // namespace
}  // namespace tmex::ds2480b::testing

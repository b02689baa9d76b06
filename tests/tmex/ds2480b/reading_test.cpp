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
  // Set-up 3 (the rate command, its read-back at 115200, the configuration with a reset), each
  // selection 2 (search pass, reset with Match ROM), 44 and BE one each, and the whole
  // scratchpad in one.
  EXPECT_EQ(stats_.exchanges, 10u);
  EXPECT_EQ(peer_->GetCounts().rate, 115200);

  Reading b = Read(kDs1820);
  ASSERT_EQ(b.sessionStatus, 0);
  EXPECT_EQ(b.status, 0);
  EXPECT_DOUBLE_EQ(DS1820ToCelsius(b.msb, b.lsb), 21.5);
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
  EXPECT_LT(took, kHangBound + std::chrono::milliseconds(1800));  // the reading's own wait
  ASSERT_EQ(r.sessionStatus, 0);
  EXPECT_EQ(r.status, 4);  // the second selection
  EXPECT_EQ(r.driverResult, TMEX_E_TIMEOUT);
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

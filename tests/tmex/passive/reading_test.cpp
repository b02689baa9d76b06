// Whole readings through the sensor unit, the driver and the passive backend, with the simulated
// line on a pseudo-terminal: both families, what each reading costs in exchanges, and the
// readings that cannot happen.
#include <optional>

#include "tests/tmex/passive/pty_fixture.h"

namespace tmex::passive::testing {
namespace {

const Rom kDs18b20 = chips::MakeRom(0x28, 0x0000E30B7C33);
const Rom kDs1820 = chips::MakeRom(0x10, 0x0008019D4A21);

class PassiveReading : public tmex::testing::SensorReadings<PtyFixture> {};

TEST_F(PassiveReading, ReadsBothFamiliesInThirteenExchangesThenTen) {
  AddThermometer(kDs18b20, 23.0625);
  AddThermometer(kDs1820, -10.5);
  StartPeer();
  const struct {
    Rom rom;
    double (*decode)(uint8_t, uint8_t);
    double celsius;
  } cases[] = {{kDs18b20, DS18B20ToCelsius, 23.0625}, {kDs1820, DS1820ToCelsius, -10.5}};
  for (const auto& c : cases) {
    // Set-up 1 reset; the selection 5 (reset, Match ROM's 72 slots, Read Scratchpad's 80 as the
    // proof, reset, Match ROM); 44 with the slots that show the chip converting; the selection
    // after the wait 2 (reset, Match ROM: the chip was just seen converting); BE and the whole
    // scratchpad. The first reading's proof read the power-on value, so Match ROM (2) and BE
    // with the scratchpad again to agree; the second's proof read the same value as the
    // conversion then did, and one read agrees with it.
    const struct {
      uint64_t exchanges;
      uint64_t bytesOut;
    } costs[] = {{13, 5 + 152 + 72 + 16 + 72 + 80 + 72 + 80}, {10, 4 + 152 + 72 + 16 + 72 + 80}};
    for (const auto& cost : costs) {
      stats_ = {};
      const Reading r = Read(c.rom);
      ASSERT_EQ(r.sessionStatus, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.driverResult, 12345);  // untouched on success
      EXPECT_DOUBLE_EQ(c.decode(r.msb, r.lsb), c.celsius);
      EXPECT_EQ(stats_.exchanges, cost.exchanges);
      EXPECT_EQ(stats_.bytesOut, cost.bytesOut);
    }
  }
  EXPECT_EQ(peer_->GetCounts().wrongRate, 0u);
}

// A line that reads a bit of the scratchpad wrong every time: what the window then shows is the
// failed first byte with the check's code, never a temperature.
TEST_F(PassiveReading, AScratchpadThatNeverChecksFailsTheFirstByte) {
  AddThermometer(kDs18b20, 23.0625)->SetWrongScratchpadBit(3);
  StartPeer();
  const Reading r = Read(kDs18b20);
  ASSERT_EQ(r.sessionStatus, 0);
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.driverResult, TMEX_E_CHECK);
}

TEST_F(PassiveReading, ReadingsThatCannotHappen) {
  enum class Bus { OtherChip, Empty, Shorted };
  struct Row {
    const char* name;
    Bus bus;
    std::optional<PassiveBusPeer::Fault> fault;
    uint8_t sessionStatus;
    int16_t setup;
    SensorStatus status;  // when the session started
  };
  const Row rows[] = {
      {"chip not on the bus", Bus::OtherChip, std::nullopt, 0, 1, 4},
      {"no presence", Bus::Empty, std::nullopt, 0, 1, 4},
      {"shorted bus", Bus::Shorted, std::nullopt, 2, TMEX_E_BUS_SHORT, 0},
      {"silent port", Bus::OtherChip, PassiveBusPeer::Fault::Silent, 2, TMEX_E_NO_ADAPTER, 0},
      {"garbling port", Bus::OtherChip, PassiveBusPeer::Fault::Garble, 2, TMEX_E_NO_ADAPTER, 0},
      {"port hung up", Bus::OtherChip, PassiveBusPeer::Fault::HangUp, 2, TMEX_E_HANGUP, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    peer_.reset();  // it holds the net
    net_ = test_support::FaultyNet{};
    if (row.bus == Bus::OtherChip) AddThermometer(kDs1820, 21.5);
    net_.SetShorted(row.bus == Bus::Shorted);
    StartPeer();
    if (row.fault) peer_->Arm(*row.fault);
    Reading r;
    EXPECT_LT(Timed([&] { r = Read(kDs18b20); }), kHangBound);
    EXPECT_EQ(r.sessionStatus, row.sessionStatus);
    EXPECT_EQ(r.setup, row.setup);
    if (r.sessionStatus == 0) {
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.driverResult, 0);  // TMAccess: no such device
    }
  }
}

}  // namespace
}  // namespace tmex::passive::testing

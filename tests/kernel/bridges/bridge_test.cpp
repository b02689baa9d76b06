// The bridges' rate decoding against the encodings the 6.1 drivers send (ftdi_sio's divisor for
// an FT232R, ch341's prescaler and divisor): each standard rate comes back as itself, and what
// the drivers send for other rates is read as no standard rate, so a wrong divisor shows.
#include "tests/kernel/bridges/bridge.h"

#include <gtest/gtest.h>

namespace {

// ftdi_232bm_baud_base_to_divisor(baud, 48000000), split as change_speed sends it on channel 0.
std::pair<uint16_t, uint16_t> FtdiRequest(int baud) {
  static const unsigned char divfrac[8] = {0, 3, 2, 4, 1, 5, 6, 7};
  const int divisor3 = (48000000 + baud) / (2 * baud);  // DIV_ROUND_CLOSEST(base, 2 * baud)
  uint32_t divisor = static_cast<uint32_t>(divisor3 >> 3);
  divisor |= static_cast<uint32_t>(divfrac[divisor3 & 7]) << 14;
  if (divisor == 1)
    divisor = 0;
  else if (divisor == 0x4001)
    divisor = 1;
  return {static_cast<uint16_t>(divisor), static_cast<uint16_t>(divisor >> 16)};
}

// ch341_get_divisor without the quirks: (0x100 - div) << 8 | fact << 2 | ps.
std::pair<uint8_t, uint8_t> Ch341Registers(unsigned speed) {
  constexpr unsigned kClk = 48000000;
  const auto clkDiv = [](int ps, int fact) { return 1u << (12 - 3 * ps - fact); };
  unsigned fact = 1;
  int ps = 3;
  for (; ps >= 0; --ps)
    if (speed > kClk / (clkDiv(ps, 1) * 512)) break;
  unsigned clk = clkDiv(ps, static_cast<int>(fact));
  unsigned div = kClk / (clk * speed);
  if (div < 9 || div > 255) {
    div /= 2;
    clk *= 2;
    fact = 0;
  }
  if (16 * kClk / (clk * div) - 16 * speed >= 16 * speed - 16 * kClk / (clk * (div + 1))) ++div;
  if (fact == 1 && div % 2 == 0) {
    div /= 2;
    fact = 0;
  }
  return {static_cast<uint8_t>(fact << 2 | static_cast<unsigned>(ps)),
          static_cast<uint8_t>(0x100 - div)};
}

TEST(BridgeRates, DriverEncodingsDecodeToTheRateAsked) {
  for (int baud : {9600, 19200, 57600, 115200, 38400, 4800, 230400}) {
    const bool standard = baud == 9600 || baud == 19200 || baud == 57600 || baud == 115200;
    const auto [value, index] = FtdiRequest(baud);
    EXPECT_EQ(bridges::StandardRate(bridges::FtdiBaud(value, index)), standard ? baud : 0)
        << "FTDI " << baud;
    const auto [prescaler, divisor] = Ch341Registers(static_cast<unsigned>(baud));
    EXPECT_EQ(bridges::StandardRate(bridges::Ch341Baud(prescaler, divisor)), standard ? baud : 0)
        << "CH340 " << baud;
  }
  // The FT232R's two special divisors, and a divisor one off from 9600's.
  EXPECT_EQ(bridges::FtdiBaud(0, 0), 3e6);
  EXPECT_EQ(bridges::FtdiBaud(1, 0), 2e6);
  EXPECT_EQ(bridges::StandardRate(bridges::FtdiBaud(0x4138 + 8, 0)), 0);
}

}  // namespace

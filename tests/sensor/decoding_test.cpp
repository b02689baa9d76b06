// The two decoders and the unit conversion: worked examples, then every byte pair against a
// second, independent way of reading the chips' formats.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "sensor/sensor.h"

namespace {

struct Bytes {
  uint8_t msb, lsb;
  double celsius;
};

TEST(DS1820ToCelsius, Examples) {
  const Bytes cases[] = {
      {0x00, 0x32, 25.0},  {0x00, 0x33, 25.5},  {0x00, 0xAA, 85.0},
      {0xFF, 0xFF, -0.5},  {0xFF, 0xCF, -24.5}, {0xFF, 0xCE, -25.0},
      {0xFF, 0x92, -55.0}, {0x01, 0x10, 8.0},  // only FF in msb means negative
      {0x00, 0x00, 0.0},
  };
  for (const Bytes& c : cases) {
    EXPECT_EQ(DS1820ToCelsius(c.msb, c.lsb), c.celsius) << int(c.msb) << " " << int(c.lsb);
  }
}

TEST(DS1820ToCelsius, FF00IsNegativeZero) {
  const double v = DS1820ToCelsius(0xFF, 0x00);
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(std::signbit(v));
  EXPECT_FALSE(std::signbit(DS1820ToCelsius(0x00, 0x00)));
}

TEST(DS18B20ToCelsius, Examples) {
  const Bytes cases[] = {
      {0x01, 0x91, 25.0625},
      {0x00, 0x00, 0.0},
      {0xFF, 0xFF, -0.0625},
      {0xFF, 0x5E, -10.125},
      {0xFC, 0x90, -55.0},
      {0x07, 0xD0, 125.0},
      {0xF0, 0x00, -256.0},
      {0x08, 0x00, 128.0},  // 08..EF is taken as positive, never
                            // sign-extended
      {0xEF, 0xFF, 61439.0 / 16.0},
  };
  for (const Bytes& c : cases) {
    EXPECT_EQ(DS18B20ToCelsius(c.msb, c.lsb), c.celsius) << int(c.msb) << " " << int(c.lsb);
  }
}

// The DS1820 byte pair as a 9-bit two's-complement count of half degrees, with the one quirk
// of the decoder: FF 00 wraps to a negative zero rather than -128.
double DS1820Reference(uint8_t msb, uint8_t lsb) {
  if (msb != 0xFF) return lsb / 2.0;
  if (lsb == 0) return -0.0;
  return static_cast<int16_t>(0xFF00 | lsb) / 2.0;
}

// The DS18B20 pair as 16-bit two's complement only when the top nibble is all ones.
double DS18B20Reference(uint8_t msb, uint8_t lsb) {
  const unsigned word = static_cast<unsigned>(msb) << 8 | lsb;
  const double raw = msb >= 0xF0 ? static_cast<int16_t>(word) : static_cast<double>(word);
  return raw / 16.0;
}

TEST(Decoders, EveryBytePairMatchesTheReference) {
  int mismatches = 0;
  for (unsigned msb = 0; msb < 256; ++msb) {
    for (unsigned lsb = 0; lsb < 256; ++lsb) {
      const auto m = static_cast<uint8_t>(msb), l = static_cast<uint8_t>(lsb);
      const double a = DS1820ToCelsius(m, l), b = DS1820Reference(m, l);
      const double c = DS18B20ToCelsius(m, l), d = DS18B20Reference(m, l);
      if (a != b || std::signbit(a) != std::signbit(b) || c != d ||
          std::signbit(c) != std::signbit(d)) {
        if (++mismatches <= 10) ADD_FAILURE() << "msb " << msb << " lsb " << lsb;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(CelsiusToFahrenheit, Examples) {
  EXPECT_EQ(CelsiusToFahrenheit(-40.0f), -40.0f);
  EXPECT_EQ(CelsiusToFahrenheit(0.0f), 32.0f);
  EXPECT_EQ(CelsiusToFahrenheit(100.0f), 212.0f);
  EXPECT_EQ(CelsiusToFahrenheit(25.5f), 77.9f);
  EXPECT_EQ(CelsiusToFahrenheit(-999.0f), -1766.2f);  // the failed-reading marker
  EXPECT_EQ(CelsiusToFahrenheit(25.0625f), 77.1125f);
}

}  // namespace

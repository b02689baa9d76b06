// The thermometers the driver reads, as the one table everything that knows them consults (the
// driver's checks of a reading, the sensor unit's decoding, the settings checks, the scan and
// the chip models): per family its code, name, scale, range, the values it holds without having
// measured them, its resolution rule and its decoder; and their function commands.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "tmex/onewire/onewire.h"

namespace tmex {

inline constexpr uint8_t kFamilyDs1820 = 0x10;  // also the DS18S20
inline constexpr uint8_t kFamilyDs18b20 = 0x28;

// Function commands, after a ROM command selected the chip.
inline constexpr uint8_t kConvertT = 0x44;
inline constexpr uint8_t kReadScratchpad = 0xBE;
inline constexpr uint8_t kWriteScratchpad = 0x4E;
inline constexpr uint8_t kCopyScratchpad = 0x48;
inline constexpr uint8_t kRecallE2 = 0xB8;
inline constexpr uint8_t kReadPowerSupply = 0xB4;

// What Read Power Supply's read slots say: a parasite-powered chip pulls the first one low.
inline bool ParasitePowered(uint8_t slots) { return (slots & 1) == 0; }

using Scratchpad = std::array<uint8_t, 9>;  // byte 8 the CRC of bytes 0-7

// Every byte is value: a read of all 0 (a line held low) or all kReadSlots (nobody answered).
bool AllAre(std::span<const uint8_t> bytes, uint8_t value);

// A scratchpad value a chip holds without having measured it. A byte given as -1 may be
// anything.
struct UnmeasuredValue {
  uint16_t raw;  // byte 1 << 8 | byte 0
  int16_t byte6;
  int16_t byte7;
  // A power-on value, which a real reading can equal; otherwise a failed conversion's, outside
  // what the chip measures.
  bool powerOn;
};

struct ThermometerFamily {
  uint8_t code;
  const char* name;
  int unitsPerDegree;  // of the raw value, bytes 1 and 0 as a signed 16-bit number
  int minRaw;          // -55 degrees
  int maxRaw;          // +125 degrees
  std::span<const UnmeasuredValue> unmeasured;
  int fullResolution;                        // bits of a value at the finest resolution
  int (*resolution)(const Scratchpad& pad);  // bits the chip converts to, from its scratchpad
  double (*toCelsius)(uint8_t msb, uint8_t lsb);
  // A power-on value counts as measured when the chip held a conversion this close to it (raw
  // units) before: 0.5 degrees. A chip that lost power while converting shows at most that far
  // off, where refusing would refuse a real value there every time (on chips whose power-on and
  // measured values look alike).
  int historyBand;
  // The previous scratchpad shows a chip that marks its conversions (a genuine DS18B20's byte 6,
  // 10h minus the value's low nibble), so its power-on value never passes for one; null for a
  // family without such a mark.
  bool (*marksConversions)(const Scratchpad& previous);
};

// The family's row, or null for a family that is not a thermometer this driver reads.
const ThermometerFamily* FindThermometer(uint8_t code);
inline bool IsThermometer(uint8_t code) { return FindThermometer(code) != nullptr; }

// A thermometer's name, or that of another family the programs name ("DS1822", ...); null for
// an unknown family.
const char* KnownFamilyName(uint8_t code);

enum class Verdict { Good, Bad, NotConverted };

// pad at the resolution it sets: the bits of byte 0 the chip leaves undefined there cleared
// (9 bits: 2-0, 10: 1-0, 11: 0), the CRC made anew.
Scratchpad AtResolution(const ThermometerFamily& family, const Scratchpad& pad);

// A scratchpad read whole: Bad when it is none (all 0 has a CRC of 0,
// all 1 is a chip that stopped answering, a CRC that does not check) or its value is outside
// the range at its resolution; NotConverted when it holds a value the chip did not measure. A
// power-on value is
// measured only when previous, the chip's scratchpad before this conversion, held a
// conversion within historyBand of it and no mark of a chip that would have shown otherwise.
Verdict Judge(const ThermometerFamily& family, const Scratchpad& pad,
              const Scratchpad* previous = nullptr);

// The sensor unit's decoders of bytes 1 and 0.
double Ds1820ToCelsius(uint8_t msb, uint8_t lsb);
double Ds18b20ToCelsius(uint8_t msb, uint8_t lsb);

}  // namespace tmex

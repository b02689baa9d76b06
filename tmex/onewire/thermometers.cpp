#include "tmex/onewire/thermometers.h"

#include <algorithm>
#include <iterator>

namespace tmex {

namespace {

// 85.00 with the reserved byte 6 at its power-on 0C (a genuine chip's conversion leaves 10h
// minus the value's low nibble there; clones B1, B2 and C keep 0C); 25.00 with byte 7 at 66,
// the power-on value of clone family D; and 07FF, a conversion that failed.
constexpr UnmeasuredValue kDs18b20Unmeasured[] = {
    {0x0550, 0x0C, -1, true},
    {0x0190, -1, 0x66, true},
    {0x07FF, -1, -1, false},
};
// 85.0 with count remain 0C and count per degree 10. A real 85.0 can give the same bytes.
constexpr UnmeasuredValue kDs1820Unmeasured[] = {
    {0x00AA, 0x0C, 0x10, true},
};

int Ds18b20Resolution(const Scratchpad& pad) { return 9 + ((pad[4] >> 5) & 3); }
int Ds1820Resolution(const Scratchpad&) { return 9; }

bool Ds18b20MarksConversions(const Scratchpad& pad) {
  return pad[6] != 0x0C && pad[6] == 0x10 - (pad[0] & 0x0F);
}

constexpr ThermometerFamily kFamilies[] = {
    {kFamilyDs1820, "DS1820", 2, -55 * 2, 125 * 2, kDs1820Unmeasured, 9, &Ds1820Resolution,
     &Ds1820ToCelsius, 1, nullptr},
    {kFamilyDs18b20, "DS18B20", 16, -55 * 16, 125 * 16, kDs18b20Unmeasured, 12, &Ds18b20Resolution,
     &Ds18b20ToCelsius, 8, &Ds18b20MarksConversions},
};

struct OtherFamily {
  uint8_t code;
  const char* name;
};
constexpr OtherFamily kOtherFamilies[] = {{0x22, "DS1822"}, {0x01, "DS2401/DS1990A"}};

bool ByteIs(int16_t want, uint8_t b) { return want < 0 || want == b; }

// Bytes 1 and 0 as the signed raw value.
int RawValue(const Scratchpad& pad) { return static_cast<int16_t>(pad[1] << 8 | pad[0]); }

// The unmeasured value pad holds, or null.
const UnmeasuredValue* Unmeasured(const ThermometerFamily& family, const Scratchpad& pad) {
  const auto raw = static_cast<uint16_t>(pad[1] << 8 | pad[0]);
  for (const UnmeasuredValue& u : family.unmeasured) {
    if (u.raw == raw && ByteIs(u.byte6, pad[6]) && ByteIs(u.byte7, pad[7])) return &u;
  }
  return nullptr;
}

}  // namespace

bool AllAre(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

const ThermometerFamily* FindThermometer(uint8_t code) {
  for (const ThermometerFamily& f : kFamilies) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

const char* KnownFamilyName(uint8_t code) {
  if (const ThermometerFamily* f = FindThermometer(code)) return f->name;
  for (const OtherFamily& f : kOtherFamilies) {
    if (f.code == code) return f.name;
  }
  return nullptr;
}

Scratchpad AtResolution(const ThermometerFamily& family, const Scratchpad& pad) {
  const int undefined = family.fullResolution - family.resolution(pad);
  if (undefined <= 0) return pad;
  Scratchpad out = pad;
  out[0] = static_cast<uint8_t>(out[0] & ~((1u << undefined) - 1));
  out[8] = Crc8(out.data(), 8);
  return out;
}

namespace {

bool IsScratchpad(const Scratchpad& pad) {
  return !AllAre(pad, 0x00) && !AllAre(pad, kReadSlots) && Crc8(pad.data(), 8) == pad[8];
}

// previous held a conversion near the power-on value u, from a chip that would not show u
// unless it measured it.
bool FollowsConversionNear(const ThermometerFamily& family, const UnmeasuredValue& u,
                           const Scratchpad& previous) {
  if (!IsScratchpad(previous)) return false;
  if (family.marksConversions != nullptr && family.marksConversions(previous)) return false;
  if (Unmeasured(family, previous) != nullptr) return false;
  const int distance = RawValue(AtResolution(family, previous)) - static_cast<int16_t>(u.raw);
  return distance >= -family.historyBand && distance <= family.historyBand;
}

}  // namespace

Verdict Judge(const ThermometerFamily& family, const Scratchpad& pad, const Scratchpad* previous) {
  if (!IsScratchpad(pad)) return Verdict::Bad;
  // As the chip sent them: a value it did not measure has no undefined bits set.
  if (const UnmeasuredValue* u = Unmeasured(family, pad)) {
    if (!u->powerOn || previous == nullptr || !FollowsConversionNear(family, *u, *previous)) {
      return Verdict::NotConverted;
    }
  }
  const int raw = RawValue(AtResolution(family, pad));
  return raw < family.minRaw || raw > family.maxRaw ? Verdict::Bad : Verdict::Good;
}

double Ds1820ToCelsius(uint8_t msb, uint8_t lsb) {
  const long double fraction = (lsb & 1) != 0 ? 50.0L / 100.0L : 0.0L;
  long double result;
  if (msb == 0xFF) {
    const unsigned m = ((256u - lsb) % 256u) >> 1;
    result = (m + fraction) * -1;  // FF 00 gives -0.0
  } else {
    result = (lsb >> 1) + fraction;  // any other msb counts as positive
  }
  return static_cast<double>(result);
}

double Ds18b20ToCelsius(uint8_t msb, uint8_t lsb) {
  int32_t raw = msb * 256 + lsb;
  if (msb >= 0xF0) raw = -(1 + (~raw & 0xFFFF));  // raw - 65536
  // 08..EF in msb is out of the chip's range and decodes as a large positive value.
  const float value = static_cast<float>(raw);
  return static_cast<double>(value / 16.0f);
}

}  // namespace tmex

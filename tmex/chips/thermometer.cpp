// DS1820 (family 10) and DS18B20 (family 28): the function commands after selection.
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tmex/chips/chips.h"
#include "tmex/chips/rom_layer.h"
#include "tmex/onewire/thermometers.h"

namespace tmex::chips {

namespace {
constexpr uint8_t kCountPerC = 0x10;
}  // namespace

struct Thermometer::State {
  enum class Phase {
    Command,            // receiving the function command byte
    SendScratchpad,     // Read Scratchpad: 9 bytes, then idle line
    ReceiveScratchpad,  // Write Scratchpad: TH, TL (and config on the DS18B20)
    Converting,         // Convert T: read slots show 0 until done
    PowerSupply,        // Read Power Supply: the next read slot tells
    Idle,               // nothing to say until the next reset (reads 1: also "externally powered")
  };

  State(const Rom& rom, const ThermometerFamily& f)
      : romLayer(rom), family(f), ds18b20(f.code == kFamilyDs18b20) {
    PowerOn();
  }

  // 85 degrees (the make's power-on value), TH, TL (and the configuration) from EEPROM.
  void PowerOn() {
    if (ds18b20) {
      pad = {static_cast<uint8_t>(make.powerOnRaw & 0xFF),
             static_cast<uint8_t>(make.powerOnRaw >> 8),
             eeprom[0],
             eeprom[1],
             eeprom[2],
             make.byte5,
             make.powerOnByte6,
             make.byte7,
             0};
    } else {
      pad = {0xAA, 0x00, eeprom[0], eeprom[1], 0xFF, 0xFF, 0x0C, kCountPerC, 0};
    }
    conversionStart.reset();
    UpdateCrc();
  }

  void UpdateCrc() { pad[8] = Crc8(pad.data(), 8); }
  int WritableBytes() const { return ds18b20 ? 3 : 2; }
  int ResolutionBits() const { return family.resolution(pad); }

  // Byte 6 after a conversion left pad[0].
  uint8_t Byte6() const {
    return make.byte6 < 0 ? static_cast<uint8_t>(0x10 - (pad[0] & 0x0F))
                          : static_cast<uint8_t>(make.byte6);
  }

  void StoreTemperature(double celsius) {
    const double t = std::clamp(celsius, static_cast<double>(family.minRaw) / family.unitsPerDegree,
                                static_cast<double>(family.maxRaw) / family.unitsPerDegree);
    if (ds18b20) {
      // Sixteenths of a degree; lower resolutions leave their undefined low bits all 0 or all 1.
      const int step = 1 << (12 - ResolutionBits());
      int raw = static_cast<int>(std::floor(t * 16.0 / step + 0.5)) * step;
      if (undefinedSet) raw |= step - 1;
      pad[0] = static_cast<uint8_t>(raw & 0xFF);
      pad[1] = static_cast<uint8_t>((raw >> 8) & 0xFF);
      pad[5] = make.byte5;
      pad[6] = Byte6();
      pad[7] = make.byte7;
    } else {
      const int halves = static_cast<int>(std::floor(t * 2.0 + 0.5));
      pad[0] = static_cast<uint8_t>(halves & 0xFF);
      pad[1] = halves < 0 ? 0xFF : 0x00;
      // COUNT_REMAIN such that TEMP_READ - 0.25 + (COUNT_PER_C - COUNT_REMAIN) / COUNT_PER_C
      // gives back the finer value, TEMP_READ being the reading with its half-degree bit cut.
      const double tempRead = std::floor(halves / 2.0);
      const long remain = kCountPerC - std::lround((t - tempRead + 0.25) * kCountPerC);
      pad[6] = static_cast<uint8_t>(std::clamp(remain, 0L, static_cast<long>(kCountPerC)));
    }
    UpdateCrc();
  }

  RomLayer romLayer;
  const ThermometerFamily& family;
  bool ds18b20;
  Ds18b20Make make = kGenuine;
  bool undefinedSet = false;
  Phase phase = Phase::Idle;
  int bit = 0;
  int byteIndex = 0;
  uint8_t shift = 0;
  std::array<uint8_t, 9> pad{};
  std::array<uint8_t, 3> eeprom{0x4B, 0x46, 0x7F};  // TH, TL, config
  std::optional<Micros> conversionStart;
  bool parasite = false;
  bool powered = false;       // this conversion has had the strong pull-up since its command
  bool sinceCommand = false;  // no slot or reset since Convert T
};

Thermometer::Thermometer(const Rom& rom, const Clock& clock,
                         std::function<double(Micros)> temperature)
    : clock_(clock), temperature_(std::move(temperature)) {
  const ThermometerFamily* family = FindThermometer(rom[0]);
  if (family == nullptr) throw std::invalid_argument("not a thermometer's family code");
  state_ = std::make_shared<State>(rom, *family);
}

Micros Thermometer::ConversionTime() const {
  if (!state_->ds18b20) return Micros{500000};
  return state_->make.conversion / (1 << (12 - state_->ResolutionBits()));
}

void Thermometer::SetParasitePowered(bool parasite) { state_->parasite = parasite; }

void Thermometer::SetMake(const Ds18b20Make& make) {
  state_->make = make;
  if (make.fixedResolution) SetResolution(12);
}

void Thermometer::SetResolution(int bits) {
  State& s = *state_;
  if (!s.ds18b20) return;
  if (s.make.fixedResolution) bits = 12;
  const auto config = static_cast<uint8_t>(((std::clamp(bits, 9, 12) - 9) << 5) | 0x1F);
  s.pad[4] = config;
  s.eeprom[2] = config;
  s.UpdateCrc();
}

void Thermometer::SetUndefinedBitsSet(bool set) { state_->undefinedSet = set; }

void Thermometer::PowerCycle() { state_->PowerOn(); }

void Thermometer::StrongPullup(bool on) {
  State& s = *state_;
  if (on) {
    if (s.conversionStart && s.sinceCommand) s.powered = true;
    return;
  }
  Settle();
  // Let go before the conversion's end: a parasite chip loses its supply.
  if (s.conversionStart && s.parasite) s.PowerOn();
}

// A slot or reset while a parasite chip converts takes the line from it.
void Thermometer::BusActivity() const {
  Settle();
  State& s = *state_;
  s.sinceCommand = false;
  if (s.conversionStart && s.parasite) s.PowerOn();
}

Thermometer::Pad Thermometer::Scratchpad() const {
  Settle();
  return state_->pad;
}

// A conversion runs on through resets; its result lands once its time has passed.
void Thermometer::Settle() const {
  State& s = *state_;
  if (!s.conversionStart) return;
  const Conversion progress = Progress(*s.conversionStart, clock_.Now());
  if (progress == Conversion::Running) return;
  if (progress == Conversion::Lost || (s.parasite && !s.powered)) {
    s.PowerOn();
    return;
  }
  if (const std::optional<uint16_t> raw = Leaves()) {
    s.pad[0] = static_cast<uint8_t>(*raw & 0xFF);
    s.pad[1] = static_cast<uint8_t>(*raw >> 8);
    if (s.ds18b20) s.pad[6] = s.Byte6();
    s.UpdateCrc();
  } else {
    s.StoreTemperature(temperature_(*s.conversionStart + ConversionTime()));
  }
  s.conversionStart.reset();
}

Thermometer::Conversion Thermometer::Progress(Micros start, Micros now) const {
  return now < start + ConversionTime() ? Conversion::Running : Conversion::Done;
}

uint8_t Thermometer::Sends(const Pad& pad, int bit) const {
  return static_cast<uint8_t>((pad[bit / 8] >> (bit % 8)) & 1);
}

bool Thermometer::Reset() {
  BusActivity();
  state_->romLayer.Reset();
  state_->phase = State::Phase::Command;
  state_->bit = 0;
  state_->byteIndex = 0;
  state_->shift = 0;
  return true;
}

uint8_t Thermometer::Slot(uint8_t masterBit) {
  BusActivity();
  State& s = *state_;
  if (!s.romLayer.Selected()) return s.romLayer.Slot(masterBit);
  masterBit &= 1;

  switch (s.phase) {
    case State::Phase::Idle:
      return 1;

    case State::Phase::PowerSupply:
      s.phase = State::Phase::Idle;
      return s.parasite ? 0 : 1;

    case State::Phase::Converting:
      return s.conversionStart ? 0 : 1;

    case State::Phase::SendScratchpad: {
      if (s.byteIndex >= 9) return 1;
      const uint8_t level = Sends(s.pad, s.byteIndex * 8 + s.bit);
      if (++s.bit == 8) {
        s.bit = 0;
        ++s.byteIndex;
      }
      return level;
    }

    case State::Phase::ReceiveScratchpad:
    case State::Phase::Command:
      s.shift = static_cast<uint8_t>(s.shift | (masterBit << s.bit));
      if (++s.bit < 8) return 1;
      s.bit = 0;
      if (s.phase == State::Phase::Command) {
        RunCommand(s.shift);
      } else {
        StoreWrittenByte(s.shift);
      }
      s.shift = 0;
      return 1;
  }
  return 1;
}

void Thermometer::RunCommand(uint8_t command) {
  State& s = *state_;
  s.byteIndex = 0;
  switch (command) {
    case kConvertT:
      if (!s.conversionStart) {
        s.conversionStart = clock_.Now();
        s.powered = false;
      }
      s.sinceCommand = true;
      s.phase = State::Phase::Converting;
      break;
    case kReadPowerSupply:
      s.phase = State::Phase::PowerSupply;
      break;
    case kReadScratchpad:
      s.phase = State::Phase::SendScratchpad;
      break;
    case kWriteScratchpad:
      s.phase = State::Phase::ReceiveScratchpad;
      break;
    case kCopyScratchpad:  // TH, TL, config to EEPROM
      s.eeprom = {s.pad[2], s.pad[3], s.pad[4]};
      s.phase = State::Phase::Idle;
      break;
    case kRecallE2:
      s.pad[2] = s.eeprom[0];
      s.pad[3] = s.eeprom[1];
      if (s.ds18b20) s.pad[4] = s.eeprom[2];
      s.UpdateCrc();
      s.phase = State::Phase::Idle;
      break;
    default:
      s.phase = State::Phase::Idle;
      break;
  }
}

void Thermometer::StoreWrittenByte(uint8_t value) {
  State& s = *state_;
  if (s.byteIndex == 2) {
    // Only R1 R0 are writable, and not at all on a make with one resolution.
    s.pad[4] = s.make.fixedResolution ? uint8_t{0x7F} : static_cast<uint8_t>((value & 0x60) | 0x1F);
  } else {
    s.pad[2 + s.byteIndex] = value;
  }
  s.UpdateCrc();
  if (++s.byteIndex == s.WritableBytes()) s.phase = State::Phase::Idle;
}

}  // namespace tmex::chips

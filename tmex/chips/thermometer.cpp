// DS1820 (family 10) and DS18B20 (family 28): the function commands after selection.
#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "tmex/chips/chips.h"
#include "tmex/chips/rom_layer.h"

namespace tmex::chips {

namespace {
constexpr double kMinTture = -55.0;
constexpr double kMaxTture = 125.0;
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

  State(const Rom& rom, bool ds18b20Chip) : romLayer(rom), ds18b20(ds18b20Chip) { PowerOn(); }

  // 85 degrees, TH, TL (and the configuration) from EEPROM.
  void PowerOn() {
    if (ds18b20) {
      pad = {0x50, 0x05, eeprom[0], eeprom[1], eeprom[2], 0xFF, 0x0C, kCountPerC, 0};
    } else {
      pad = {0xAA, 0x00, eeprom[0], eeprom[1], 0xFF, 0xFF, 0x0C, kCountPerC, 0};
    }
    conversionStart.reset();
    UpdateCrc();
  }

  void UpdateCrc() { pad[8] = Crc8(pad.data(), 8); }
  int WritableBytes() const { return ds18b20 ? 3 : 2; }
  int ResolutionBits() const { return ds18b20 ? 9 + ((pad[4] >> 5) & 3) : 9; }

  void StoreTemperature(double celsius) {
    const double t = std::clamp(celsius, kMinTture, kMaxTture);
    if (ds18b20) {
      // Sixteenths of a degree; lower resolutions leave their undefined low bits 0.
      const int step = 1 << (12 - ResolutionBits());
      const int raw = static_cast<int>(std::floor(t * 16.0 / step + 0.5)) * step;
      pad[0] = static_cast<uint8_t>(raw & 0xFF);
      pad[1] = static_cast<uint8_t>((raw >> 8) & 0xFF);
      pad[6] = static_cast<uint8_t>(0x10 - (pad[0] & 0x0F));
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
  bool ds18b20;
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
  bool neverConverts = false;
  int leaves = -1;
  int other = -1;
  int fill = -1;
  int resetEvery = 0;
  unsigned conversions = 0;  // since SetResetsDuringConversion
  int wrongBit = -1;
  bool wrongEveryOther = false;
  unsigned reads = 0;     // Read Scratchpad commands so far
  unsigned readouts = 0;  // of those, the ones whose first bit was read
  std::bernoulli_distribution padNoise{0.0};
  std::mt19937 padRandom;
};

Thermometer::Thermometer(const Rom& rom, const Clock& clock,
                         std::function<double(Micros)> temperature)
    : clock_(clock), temperature_(std::move(temperature)) {
  if (!IsThermometer(rom[0])) throw std::invalid_argument("a thermometer has family 10 or 28");
  state_ = std::make_shared<State>(rom, rom[0] == TMEX_FAMILY_DS18B20);
}

Micros Thermometer::ConversionTime() const {
  if (!state_->ds18b20) return Micros{500000};
  return Micros{93750 << (state_->ResolutionBits() - 9)};
}

void Thermometer::SetNeverConverts(bool never) { state_->neverConverts = never; }

void Thermometer::SetParasitePowered(bool parasite) { state_->parasite = parasite; }

void Thermometer::SetConversionLeaves(int raw) { state_->leaves = raw; }

void Thermometer::SetOtherScratchpad(int raw) { state_->other = raw; }

void Thermometer::SetSendsOnly(int byte) { state_->fill = byte; }

void Thermometer::SetResetsDuringConversion(int n) {
  state_->resetEvery = n;
  state_->conversions = 0;
}

void Thermometer::SetScratchpadNoise(double probability, uint32_t seed) {
  state_->padNoise = std::bernoulli_distribution(probability);
  state_->padRandom.seed(seed);
}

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
  if (s.conversionStart && s.parasite && !s.neverConverts) s.PowerOn();
}

void Thermometer::SetWrongScratchpadBit(int bit, bool everyOtherRead) {
  state_->wrongBit = bit;
  state_->wrongEveryOther = everyOtherRead;
}

std::array<uint8_t, 9> Thermometer::Scratchpad() const {
  Settle();
  return state_->pad;
}

// A conversion runs on through resets; its result lands once its time has passed.
void Thermometer::Settle() const {
  State& s = *state_;
  if (!s.conversionStart || s.neverConverts) return;
  const Micros end = *s.conversionStart + ConversionTime();
  if (clock_.Now() < end) return;
  ++s.conversions;
  if ((s.parasite && !s.powered) || (s.resetEvery > 0 && s.conversions % s.resetEvery == 0)) {
    s.PowerOn();
    return;
  }
  if (s.leaves >= 0) {
    s.pad[0] = static_cast<uint8_t>(s.leaves & 0xFF);
    s.pad[1] = static_cast<uint8_t>(s.leaves >> 8);
    if (s.ds18b20) s.pad[6] = static_cast<uint8_t>(0x10 - (s.pad[0] & 0x0F));
    s.UpdateCrc();
  } else {
    s.StoreTemperature(temperature_(end));
  }
  s.conversionStart.reset();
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
      if (s.byteIndex == 0 && s.bit == 0) ++s.readouts;
      std::array<uint8_t, 9> pad = s.pad;
      if (s.fill >= 0) pad.fill(static_cast<uint8_t>(s.fill));
      if (s.other >= 0 && s.readouts % 2 == 1) {
        pad[0] = static_cast<uint8_t>(s.other & 0xFF);
        pad[1] = static_cast<uint8_t>(s.other >> 8);
        pad[8] = Crc8(pad.data(), 8);
      }
      auto level = static_cast<uint8_t>((pad[s.byteIndex] >> s.bit) & 1);
      if (s.byteIndex * 8 + s.bit == s.wrongBit && (!s.wrongEveryOther || s.reads % 2 == 1)) {
        level ^= 1;
      }
      if (s.padNoise.p() > 0.0 && s.padNoise(s.padRandom)) level ^= 1;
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
    case 0x44:
      if (!s.conversionStart) {
        s.conversionStart = clock_.Now();
        s.powered = false;
      }
      s.sinceCommand = true;
      s.phase = State::Phase::Converting;
      break;
    case 0xB4:
      s.phase = State::Phase::PowerSupply;
      break;
    case 0xBE:
      ++s.reads;
      s.phase = State::Phase::SendScratchpad;
      break;
    case 0x4E:
      s.phase = State::Phase::ReceiveScratchpad;
      break;
    case 0x48:  // Copy Scratchpad: TH, TL, config to EEPROM
      s.eeprom = {s.pad[2], s.pad[3], s.pad[4]};
      s.phase = State::Phase::Idle;
      break;
    case 0xB8:  // Recall E2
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
    s.pad[4] = static_cast<uint8_t>((value & 0x60) | 0x1F);  // only R1 R0 are writable
  } else {
    s.pad[2 + s.byteIndex] = value;
  }
  s.UpdateCrc();
  if (++s.byteIndex == s.WritableBytes()) s.phase = State::Phase::Idle;
}

}  // namespace tmex::chips

// Models of a 1-Wire net and of the DS1820 and DS18B20 thermometers, at the level of reset
// pulses and time slots. Used by the simulated-net backend and, in tests, behind simulated
// adapters (a DS2480B line driver on a pseudo-terminal).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "tmex/link/link.h"

namespace tmex::chips {

using Micros = std::chrono::microseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Micros Now() const = 0;
};

// The machine's monotonic clock.
class SteadyClock final : public Clock {
 public:
  Micros Now() const override;
};

// A clock that moves only when told to, for tests.
class ManualClock final : public Clock {
 public:
  Micros Now() const override { return now_; }
  void Advance(Micros d) { now_ += d; }

 private:
  Micros now_{0};
};

// One slave on the bus.
class Device {
 public:
  virtual ~Device() = default;
  // A reset pulse: true when the device answers with a presence pulse.
  virtual bool Reset() = 0;
  // One time slot: the master writes bit (1 = releases the line, a read slot). Returns the level
  // this device leaves on the line: 1 released, 0 pulled low.
  virtual uint8_t Slot(uint8_t masterBit) = 0;
};

// A registration number with a valid CRC: family code, 48-bit serial (low byte first on the
// wire), CRC-8 over the first seven bytes.
Rom MakeRom(uint8_t family, uint64_t serial);

// A DS1820 (family 10) or DS18B20 (family 28) thermometer: ROM commands Read ROM (33),
// Match ROM (55), Skip ROM (CC), Search ROM (F0); function commands Convert T (44, takes
// modelled time; read slots return 0 until done), Read Scratchpad (BE, 9 bytes with CRC),
// Write Scratchpad (4E), Copy Scratchpad (48), Recall E2 (B8), Read Power Supply (B4).
// Powers up with the 85 degree value in the scratchpad.
class Thermometer final : public Device {
 public:
  // temperature(now) gives the chip's temperature in degrees Celsius at a moment of the clock.
  Thermometer(const Rom& rom, const Clock& clock, std::function<double(Micros)> temperature);

  bool Reset() override;
  uint8_t Slot(uint8_t masterBit) override;

  // Faults: a conversion that never finishes (and never updates the scratchpad).
  void SetNeverConverts(bool never);
  // Faults: bit (0-71, byte 0's bit 0 first) of the scratchpad goes out inverted on every Read
  // Scratchpad, or on every other one (the first, the third, ...); -1 for none.
  void SetWrongScratchpadBit(int bit, bool everyOtherRead = false);
  // The 9-byte scratchpad as it stands (byte 8 the CRC).
  std::array<uint8_t, 9> Scratchpad() const;
  // Conversion time in modelled time (DS18B20 at 12 bits: 750 ms; DS1820: 500 ms).
  Micros ConversionTime() const;

 private:
  struct State;
  void Settle() const;  // lands a finished conversion in the scratchpad
  void RunCommand(uint8_t command);
  void StoreWrittenByte(uint8_t value);

  const Clock& clock_;
  std::function<double(Micros)> temperature_;
  std::shared_ptr<State> state_;
};

// A device with only a ROM (a DS2401 silicon serial number, family 01), for nets with chips this
// program cannot read.
class SerialNumberChip final : public Device {
 public:
  explicit SerialNumberChip(const Rom& rom);
  bool Reset() override;
  uint8_t Slot(uint8_t masterBit) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The bus: wired-AND of the master and every attached device.
class Net {
 public:
  void Attach(std::shared_ptr<Device> device);

  ResetReply Reset();
  uint8_t TouchBit(uint8_t bit);
  uint8_t TouchByte(uint8_t byte);  // least significant bit first

  // Faults: a shorted bus (reset reports Short, every slot reads 0).
  void SetShorted(bool shorted) { shorted_ = shorted; }
  bool Shorted() const { return shorted_; }
  // Faults: line noise. Each slot in which the master releases the line (a read slot, or the
  // write of a 1) is sampled wrong by the master with this probability; the devices still see
  // what the master wrote. Repeatable for a seed.
  void SetReadNoise(double probability, uint32_t seed);

 private:
  std::vector<std::shared_ptr<Device>> devices_;
  bool shorted_ = false;
  std::bernoulli_distribution noise_{0.0};
  std::mt19937 random_;
};

}  // namespace tmex::chips

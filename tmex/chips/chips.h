// Models of a 1-Wire net and of the DS1820 and DS18B20 thermometers, at the level of reset
// pulses and time slots. Used by the simulated-net backend and, in tests, behind simulated
// adapters (a DS2480B line driver on a pseudo-terminal).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// One slave on the bus.
class Device {
 public:
  virtual ~Device() = default;
  // A reset pulse: true when the device answers with a presence pulse.
  virtual bool Reset() = 0;
  // One time slot: the master writes bit (1 = releases the line, a read slot). Returns the level
  // this device leaves on the line: 1 released, 0 pulled low.
  virtual uint8_t Slot(uint8_t masterBit) = 0;
  // The master put the bus on its strong pull-up (on) or took it off.
  virtual void StrongPullup(bool /*on*/) {}
};

// A registration number with a valid CRC: family code, 48-bit serial (low byte first on the
// wire), CRC-8 over the first seven bytes.
Rom MakeRom(uint8_t family, uint64_t serial);

// What a chip sold as a DS18B20 does where the data sheet leaves room or clones differ, after
// public measurements of the clone families (most probes hold clones).
struct Ds18b20Make {
  const char* name;
  Micros conversion;     // at 12 bits; lower resolutions take a half, a quarter, an eighth
  bool fixedResolution;  // the configuration register stays at 12 bits whatever is written
  int16_t byte6;         // after a conversion: -1 for 10h minus the value's low nibble, or this
  uint8_t byte5;
  uint8_t byte7;
  uint16_t powerOnRaw;  // the temperature bytes at power-on
  uint8_t powerOnByte6;
};

inline constexpr Ds18b20Make kGenuine{"genuine", Micros{750000}, false,  -1,
                                      0xFF,      0x10,           0x0550, 0x0C};
// Byte 6 stays at its power-on 0C: a real 85.00 looks like the power-on value.
inline constexpr Ds18b20Make kFamilyB1{"B1", Micros{700000}, false, 0x0C, 0xFF, 0x10, 0x0550, 0x0C};
inline constexpr Ds18b20Make kFamilyB2{"B2", Micros{700000}, false, 0x0C, 0xFF, 0x10, 0x0550, 0x0C};
// 30 ms at 12 bits, the only resolution it has.
inline constexpr Ds18b20Make kFamilyC{"C", Micros{30000}, true, 0x0C, 0xFF, 0x10, 0x0550, 0x0C};
// Powers up at 25.00, byte 7 at 66 and byte 5 not FF.
inline constexpr Ds18b20Make kFamilyD1{"D1", Micros{550000}, false, 0x0C, 0x00, 0x66, 0x0190, 0x0C};
// As D1, bytes 5-7 at 7E 81 66, and 11 ms at 12 bits.
inline constexpr Ds18b20Make kFamilyD2{"D2", Micros{11000}, false, 0x81, 0x7E, 0x66, 0x0190, 0x81};

// A DS1820 (family 10) or DS18B20 (family 28) thermometer: ROM commands Read ROM (33),
// Match ROM (55), Skip ROM (CC), Search ROM (F0); function commands Convert T (44, takes
// modelled time; read slots return 0 until done), Read Scratchpad (BE, 9 bytes with CRC),
// Write Scratchpad (4E), Copy Scratchpad (48), Recall E2 (B8), Read Power Supply (B4).
// Powers up with the 85 degree value in the scratchpad (a DS18B20's reserved byte 6 at 0C; a
// conversion leaves 10h minus the value's low nibble there, as genuine chips do).
//
// Parasite-powered (SetParasitePowered): Read Power Supply's read slot reads 0, and a
// conversion needs the strong pull-up from the end of Convert T to the end of its time; any
// slot or reset before then, or the pull-up missing or let go early, browns the chip out to its
// power-on scratchpad.
class Thermometer : public Device {
 public:
  using Pad = std::array<uint8_t, 9>;

  // temperature(now) gives the chip's temperature in degrees Celsius at a moment of the clock.
  Thermometer(const Rom& rom, const Clock& clock, std::function<double(Micros)> temperature);

  bool Reset() override;
  uint8_t Slot(uint8_t masterBit) override;
  void StrongPullup(bool on) override;

  void SetParasitePowered(bool parasite);
  // A DS18B20's make (kGenuine until set), from its next power-on or conversion on.
  void SetMake(const Ds18b20Make& make);
  // A DS18B20's resolution, 9 to 12 bits, as Write and Copy Scratchpad would set it.
  void SetResolution(int bits);
  // What a DS18B20 at less than 12 bits leaves in the low bits it does not convert (undefined
  // in the data sheet): 0, or 1 with set.
  void SetUndefinedBitsSet(bool set);
  // The chip loses its supply and comes back: its power-on scratchpad.
  void PowerCycle();

  // The 9-byte scratchpad as it stands (byte 8 the CRC).
  Pad Scratchpad() const;
  // Conversion time in modelled time (DS18B20 at 12 bits: 750 ms; DS1820: 500 ms).
  Micros ConversionTime() const;

 protected:
  // The points where a failing chip differs from a good one: tests derive to model them.
  enum class Conversion { Running, Done, Lost };  // Lost: to a reset, back at power-on
  // Where a conversion begun at start stands at now: a good chip's runs for ConversionTime.
  // Asked until it is no longer Running.
  virtual Conversion Progress(Micros start, Micros now) const;
  // What a finished conversion leaves in the two temperature bytes (LSB first) instead of the
  // temperature it measured; nothing for a good chip.
  virtual std::optional<uint16_t> Leaves() const { return std::nullopt; }
  // The level the chip sends for bit (0-71, byte 0's bit 0 first) of a Read Scratchpad, pad
  // being what it holds.
  virtual uint8_t Sends(const Pad& pad, int bit) const;

 private:
  struct State;
  void Settle() const;  // lands a finished conversion in the scratchpad
  void BusActivity() const;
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
  Net() = default;
  Net(const Net&) = default;
  Net(Net&&) = default;
  Net& operator=(const Net&) = default;
  Net& operator=(Net&&) = default;
  virtual ~Net() = default;

  void Attach(std::shared_ptr<Device> device);

  // Virtual so that tests can put faults on the line (a short, noise) between master and chips.
  virtual ResetReply Reset();
  virtual uint8_t TouchBit(uint8_t bit);
  uint8_t TouchByte(uint8_t byte);  // least significant bit first

  // The master's strong pull-up on (right after a slot) or off; the devices are told.
  void SetStrongPullup(bool on);
  bool StrongPullupOn() const { return pullup_; }

 protected:
  // One slot as the devices take it, each hearing heard: the wired-AND of their levels.
  uint8_t DeviceSlots(uint8_t heard);

 private:
  std::vector<std::shared_ptr<Device>> devices_;
  bool pullup_ = false;
};

}  // namespace tmex::chips

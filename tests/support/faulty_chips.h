// Chips and a bus that fail as real ones do, for tests: the product's models with faults put in
// through the points they leave for it. Each switch holds until set back.
#pragma once

#include <cstdint>
#include <random>

#include "tmex/chips/chips.h"

namespace test_support {

class FaultyThermometer final : public tmex::chips::Thermometer {
 public:
  using Thermometer::Thermometer;

  // A conversion that never finishes (and never updates the scratchpad).
  void SetNeverConverts(bool never) { neverConverts_ = never; }
  // Every conversion leaves raw (the two temperature bytes, LSB first, with a valid CRC) instead
  // of the temperature: 07FF is a DS18B20's failed conversion. -1 for none.
  void SetConversionLeaves(int raw) { leaves_ = raw; }
  // Every other read of the scratchpad (the first, the third, ... of those whose bits were read)
  // sends one holding raw, with a valid CRC, as a garbled read that passes the CRC would. -1 for
  // none.
  void SetOtherScratchpad(int raw) { other_ = raw; }
  // Read Scratchpad sends nine bytes of byte: 00 is an output stuck low (whose CRC checks), FF a
  // chip that let go of the bus after its selection (idle bus). -1 for none.
  void SetSendsOnly(int byte) { fill_ = byte; }
  // Every n-th conversion from now (1 = each) is lost to a reset of the chip, which then holds
  // its power-on scratchpad; 0 for none.
  void SetResetsDuringConversion(int n);
  // Each bit of the scratchpad goes out inverted with this probability on every Read Scratchpad
  // (a line that garbles every read). Repeatable for a seed.
  void SetScratchpadNoise(double probability, uint32_t seed);
  // Bit (0-71, byte 0's bit 0 first) of the scratchpad goes out inverted on every Read
  // Scratchpad, or on every other one (the first, the third, ...); -1 for none.
  void SetWrongScratchpadBit(int bit, bool everyOtherRead = false);

 protected:
  Conversion Progress(tmex::chips::Micros start, tmex::chips::Micros now) const override;
  std::optional<uint16_t> Leaves() const override;
  uint8_t Sends(const Pad& pad, int bit) const override;

 private:
  bool neverConverts_ = false;
  int leaves_ = -1;
  int other_ = -1;
  int fill_ = -1;
  int resetEvery_ = 0;
  mutable unsigned conversions_ = 0;  // since SetResetsDuringConversion
  int wrongBit_ = -1;
  bool wrongEveryOther_ = false;
  mutable unsigned readouts_ = 0;  // reads of the scratchpad whose first bit was read
  mutable std::bernoulli_distribution padNoise_{0.0};
  mutable std::mt19937 padRandom_;
};

// A bus that can be shorted or noisy between the master and the chips.
class FaultyNet final : public tmex::chips::Net {
 public:
  tmex::ResetReply Reset() override;
  uint8_t TouchBit(uint8_t bit) override;

  // A shorted bus: reset reports Short, every slot reads 0, and the chips see neither.
  void SetShorted(bool shorted) { shorted_ = shorted; }
  bool Shorted() const { return shorted_; }
  // Line noise. Each slot in which the master releases the line (a read slot, or the write of a
  // 1) is sampled wrong by the master with this probability; the devices still see what the
  // master wrote. Repeatable for a seed.
  void SetReadNoise(double probability, uint32_t seed);
  // Each slot's written bit reaches the devices inverted with this probability (a command or a
  // bit of Match ROM lost on the way); the master samples the line as usual.
  void SetWriteNoise(double probability, uint32_t seed);

 private:
  bool shorted_ = false;
  std::bernoulli_distribution noise_{0.0};
  std::mt19937 random_;
  std::bernoulli_distribution writeNoise_{0.0};
  std::mt19937 writeRandom_;
};

}  // namespace test_support

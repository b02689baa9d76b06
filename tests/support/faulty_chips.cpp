#include "tests/support/faulty_chips.h"

#include "tmex/tmex.h"

namespace test_support {

using tmex::Crc8;
using tmex::ResetReply;
using tmex::chips::Micros;

void FaultyThermometer::SetResetsDuringConversion(int n) {
  resetEvery_ = n;
  conversions_ = 0;
}

void FaultyThermometer::SetScratchpadNoise(double probability, uint32_t seed) {
  padNoise_ = std::bernoulli_distribution(probability);
  padRandom_.seed(seed);
}

void FaultyThermometer::SetWrongScratchpadBit(int bit, bool everyOtherRead) {
  wrongBit_ = bit;
  wrongEveryOther_ = everyOtherRead;
}

FaultyThermometer::Conversion FaultyThermometer::Progress(Micros start, Micros now) const {
  if (neverConverts_) return Conversion::Running;
  const Conversion c = Thermometer::Progress(start, now);
  if (c != Conversion::Done) return c;
  ++conversions_;
  return resetEvery_ > 0 && conversions_ % resetEvery_ == 0 ? Conversion::Lost : c;
}

std::optional<uint16_t> FaultyThermometer::Leaves() const {
  if (leaves_ < 0) return std::nullopt;
  return static_cast<uint16_t>(leaves_);
}

uint8_t FaultyThermometer::Sends(const Pad& held, int bit) const {
  if (bit == 0) ++readouts_;
  Pad pad = held;
  if (fill_ >= 0) pad.fill(static_cast<uint8_t>(fill_));
  if (other_ >= 0 && readouts_ % 2 == 1) {
    pad[0] = static_cast<uint8_t>(other_ & 0xFF);
    pad[1] = static_cast<uint8_t>(other_ >> 8);
    pad[8] = Crc8(pad.data(), 8);
  }
  uint8_t level = Thermometer::Sends(pad, bit);
  if (bit == wrongBit_ && (!wrongEveryOther_ || readouts_ % 2 == 1)) level ^= 1;
  if (padNoise_.p() > 0.0 && padNoise_(padRandom_)) level ^= 1;
  return level;
}

ResetReply FaultyNet::Reset() {
  if (!shorted_) return Net::Reset();
  if (StrongPullupOn()) SetStrongPullup(false);
  return ResetReply::Short;
}

uint8_t FaultyNet::TouchBit(uint8_t bit) {
  if (StrongPullupOn()) SetStrongPullup(false);  // a slot needs the line back
  if (shorted_) return 0;
  uint8_t heard = bit & 1;
  if (writeNoise_.p() > 0.0 && writeNoise_(writeRandom_)) heard ^= 1;
  auto level = static_cast<uint8_t>(bit & 1 & DeviceSlots(heard));
  if ((bit & 1) != 0 && noise_.p() > 0.0 && noise_(random_)) level ^= 1;
  return level;
}

void FaultyNet::SetReadNoise(double probability, uint32_t seed) {
  noise_ = std::bernoulli_distribution(probability);
  random_.seed(seed);
}

void FaultyNet::SetWriteNoise(double probability, uint32_t seed) {
  writeNoise_ = std::bernoulli_distribution(probability);
  writeRandom_.seed(seed);
}

}  // namespace test_support

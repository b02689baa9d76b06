#include "tmex/core/scratchpad_check.h"

#include <algorithm>

namespace tmex {

namespace {

constexpr uint8_t kFamilyDs1820 = 0x10;
constexpr uint8_t kFamilyDs18b20 = 0x28;
constexpr uint8_t kReadScratchpad = 0xBE;
constexpr uint8_t kReadSlots = 0xFF;
// The first read and two more: noise that survives three reads of 72 bits is a line to fix.
constexpr int kTries = 3;

}  // namespace

void ScratchpadCheck::Selected(const Rom& rom) {
  const bool thermometer = rom[0] == kFamilyDs1820 || rom[0] == kFamilyDs18b20;
  phase_ = thermometer ? Phase::Selected : Phase::Idle;
  rom_ = rom;
}

int16_t ScratchpadCheck::TouchByte(Link& link, uint8_t byte) {
  switch (phase_) {
    case Phase::Selected:
      if (byte != kReadScratchpad) break;
      {
        // The chip took the command as written whatever the echo says: the check of what it
        // sends next tells.
        const int16_t r = link.TouchByte(byte);
        phase_ = r < 0 ? Phase::Idle : Phase::Commanded;
        return r;
      }
    case Phase::Commanded:
      if (byte == kReadSlots) return ReadChecked(link);
      break;
    case Phase::Serving:
      if (byte == kReadSlots && next_ < pad_.size()) return pad_[next_++];
      break;
    case Phase::Idle:
      break;
  }
  // Past the checked bytes the bus is where the caller thinks it is: the chip sent all nine.
  phase_ = Phase::Idle;
  return link.TouchByte(byte);
}

int16_t ScratchpadCheck::ReadChecked(Link& link) {
  phase_ = Phase::Idle;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) {
      ResetReply reply = ResetReply::NoPresence;
      bool selected = false;
      int16_t r = link.Select(rom_, reply, selected);
      if (r < 0) return r;
      if (!selected) continue;  // gone for now; the next try may find it back
      r = link.TouchByte(kReadScratchpad);
      if (r < 0) return r;
    }
    pad_.fill(kReadSlots);
    const int16_t r = link.TouchBlock(pad_.data(), pad_.size());
    if (r < 0) return r;
    switch (Judge()) {
      case Verdict::Good:
        phase_ = Phase::Serving;
        next_ = 1;
        return pad_[0];
      case Verdict::NotConverted:
        return TMEX_E_NOT_CONVERTED;
      case Verdict::Bad:
        break;
    }
  }
  return TMEX_E_CHECK;
}

ScratchpadCheck::Verdict ScratchpadCheck::Judge() const {
  // All 0 has a CRC of 0, and all 1 is a chip that stopped answering: neither is a scratchpad.
  const auto all = [&](uint8_t v) {
    return std::all_of(pad_.begin(), pad_.end(), [v](uint8_t b) { return b == v; });
  };
  if (all(0x00) || all(0xFF) || Crc8(pad_.data(), 8) != pad_[8]) return Verdict::Bad;
  // A DS18B20 powers up at 85.00 (50 05); FF 07 is one that never finished. The reserved byte 6
  // still reads 0C then. A DS1820's power-on value cannot be told from a real 85.0.
  const bool powerOn = (pad_[0] == 0x50 && pad_[1] == 0x05) || (pad_[0] == 0xFF && pad_[1] == 0x07);
  if (rom_[0] == kFamilyDs18b20 && powerOn && pad_[6] == 0x0C) return Verdict::NotConverted;
  return Verdict::Good;
}

}  // namespace tmex

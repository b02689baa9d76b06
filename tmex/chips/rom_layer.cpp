#include "tmex/chips/rom_layer.h"

namespace tmex::chips {

void RomLayer::Reset() {
  phase_ = Phase::Command;
  step_ = SearchStep::OwnBit;
  bit_ = 0;
  command_ = 0;
}

uint8_t RomLayer::Slot(uint8_t masterBit) {
  masterBit &= 1;
  switch (phase_) {
    case Phase::PoweredUp:
    case Phase::Selected:
    case Phase::Dropped:
      return 1;

    case Phase::Command:
      command_ = static_cast<uint8_t>(command_ | (masterBit << bit_));
      if (++bit_ < 8) return 1;
      bit_ = 0;
      switch (command_) {
        case kReadRom:
          phase_ = Phase::ReadRom;
          break;
        case kMatchRom:
          phase_ = Phase::MatchRom;
          break;
        case kSkipRom:
          phase_ = Phase::Selected;
          break;
        case kSearchRom:
          phase_ = Phase::SearchRom;
          break;
        default:
          phase_ = Phase::Dropped;
          break;  // Alarm Search (EC): never alarming
      }
      return 1;

    case Phase::ReadRom: {
      const uint8_t level = RomBit(bit_);
      if (++bit_ == 64) phase_ = Phase::Selected;
      return level;
    }

    case Phase::MatchRom:
      if (masterBit != RomBit(bit_)) {
        phase_ = Phase::Dropped;
      } else if (++bit_ == 64) {
        phase_ = Phase::Selected;
      }
      return 1;

    case Phase::SearchRom:
      switch (step_) {
        case SearchStep::OwnBit:
          step_ = SearchStep::Complement;
          return RomBit(bit_);
        case SearchStep::Complement:
          step_ = SearchStep::MasterChoice;
          return static_cast<uint8_t>(RomBit(bit_) ^ 1);
        case SearchStep::MasterChoice:
          step_ = SearchStep::OwnBit;
          if (masterBit != RomBit(bit_)) {
            phase_ = Phase::Dropped;
          } else if (++bit_ == 64) {
            phase_ = Phase::Selected;
          }
          return 1;
      }
  }
  return 1;
}

}  // namespace tmex::chips

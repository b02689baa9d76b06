// The part every 1-Wire slave shares: after a reset it takes a ROM command (Read, Match, Skip,
// Search ROM) and either becomes selected for a function command or drops off until the next
// reset. Internal to the chip models.
#pragma once

#include <cstdint>

#include "tmex/link/link.h"

namespace tmex::chips {

class RomLayer {
 public:
  explicit RomLayer(const Rom& rom) : rom_(rom) {}

  // Back to waiting for a ROM command.
  void Reset();
  // One time slot while not selected; returns the level this device leaves on the line.
  uint8_t Slot(uint8_t masterBit);
  // True once a ROM command has addressed this device; function commands follow.
  bool Selected() const { return phase_ == Phase::Selected; }

 private:
  enum class Phase {
    PoweredUp,  // no reset seen yet
    Command,    // receiving the ROM command byte
    ReadRom,    // sending the 64-bit number
    MatchRom,   // comparing the master's 64 bits with ours
    SearchRom,  // per bit: our bit, its complement, then the master's choice
    Selected,   // addressed: function commands follow
    Dropped,    // not addressed: silent until the next reset
  };
  enum class SearchStep { OwnBit, Complement, MasterChoice };

  uint8_t RomBit(int i) const { return tmex::RomBit(rom_, i) ? 1 : 0; }

  Rom rom_;
  Phase phase_ = Phase::PoweredUp;
  SearchStep step_ = SearchStep::OwnBit;
  int bit_ = 0;
  uint8_t command_ = 0;
};

}  // namespace tmex::chips

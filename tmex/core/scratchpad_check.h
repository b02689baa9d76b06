// A thermometer's scratchpad read whole and checked before any of its bytes is handed out, so
// that line noise, a chip that went away after its selection or one that lost its conversion
// fails the read with a code instead of passing for a temperature. Inside the driver core only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tmex/link/link.h"

namespace tmex {

class ScratchpadCheck {
 public:
  // The chip rom was selected; what follows on the bus is its function command.
  void Selected(const Rom& rom);
  // The bus went somewhere this does not follow (a reset, a search, single bits).
  void Forget() { phase_ = Phase::Idle; }

  // TMTouchByte on link: passes the byte through, except the reads after a thermometer's Read
  // Scratchpad, which come from the checked copy. The byte read, or a negative code.
  int16_t TouchByte(Link& link, uint8_t byte);

 private:
  enum class Phase { Idle, Selected, Commanded, Serving };
  enum class Verdict { Good, Bad, NotConverted };

  int16_t ReadChecked(Link& link);
  Verdict Judge() const;

  Phase phase_ = Phase::Idle;
  Rom rom_{};
  std::array<uint8_t, 9> pad_{};
  std::size_t next_ = 0;  // the next byte of pad_ to hand out
};

}  // namespace tmex

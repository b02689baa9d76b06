#include "tmex/passive/protocol.h"

#include "tmex/onewire/onewire.h"

namespace tmex::passive::protocol {

bool DecodeReset(uint8_t echo, ResetReply& out) {
  if ((echo & 0x0F) != 0) return false;
  if (echo == 0xF0) {
    out = ResetReply::NoPresence;
  } else if (echo == 0x00) {
    out = ResetReply::Short;
  } else {
    out = ResetReply::Presence;
  }
  return true;
}

int16_t DecodeSlot(uint8_t sent, uint8_t echo) {
  if (sent == Slot(0)) return echo == 0x00 ? int16_t{0} : int16_t{TMEX_E_GARBLED};
  if (sent != Slot(1)) return TMEX_E_GARBLED;
  if (echo == 0xFF) return 1;
  if (echo == 0x00) return TMEX_E_BUS_SHORT;
  // One low run from bit 0: the echo plus one is a power of two, its lowest set bit then the
  // first bit after the run. FF and 00 are handled above, so the run ends by bit 7.
  const unsigned low = static_cast<uint8_t>(~echo);
  return (low & (low + 1)) == 0 ? int16_t{0} : int16_t{TMEX_E_GARBLED};
}

int16_t DecodeSlots(const uint8_t* sent, const uint8_t* echoes, std::size_t n, uint8_t* bits) {
  int16_t worst = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int16_t r = DecodeSlot(sent[i], echoes[i]);
    if (r == TMEX_E_GARBLED) return r;
    if (r < 0) {
      worst = r;
      bits[i] = 0;
    } else {
      bits[i] = static_cast<uint8_t>(r);
    }
  }
  return worst;
}

void AppendBytes(const uint8_t* data, std::size_t len, std::vector<uint8_t>& slots) {
  for (std::size_t i = 0; i < len; ++i) {
    for (int b = 0; b < 8; ++b) slots.push_back(Slot(static_cast<uint8_t>(data[i] >> b)));
  }
}

void BytesFromBits(const uint8_t* bits, std::size_t len, uint8_t* data) {
  for (std::size_t i = 0; i < len; ++i) {
    unsigned byte = 0;
    for (int b = 0; b < 8; ++b) byte |= static_cast<unsigned>(bits[8 * i + b] & 1) << b;
    data[i] = static_cast<uint8_t>(byte);
  }
}

std::vector<uint8_t> FollowingSearch(const Rom& rom) {
  std::vector<uint8_t> slots;
  slots.reserve(kFollowingSearchSlots);
  const uint8_t command = kSearchRom;
  AppendBytes(&command, 1, slots);
  for (int i = 0; i < 64; ++i) {
    slots.push_back(Slot(1));
    slots.push_back(Slot(1));
    slots.push_back(Slot(RomBit(rom, i) ? 1 : 0));
  }
  return slots;
}

bool FollowedToTheEnd(const Rom& rom, const uint8_t* bits) {
  for (int i = 0; i < 64; ++i) {
    const uint8_t id = bits[8 + 3 * i];
    const uint8_t complement = bits[8 + 3 * i + 1];
    if ((RomBit(rom, i) ? complement : id) != 0) return false;
  }
  return true;
}

}  // namespace tmex::passive::protocol

// The operations every backend gets for free, built on Reset and TouchBit.
#include "tmex/link/link.h"

#include <algorithm>
#include <vector>

namespace tmex {

int16_t Link::TouchByte(uint8_t byte) {
  unsigned result = 0;
  for (int i = 0; i < 8; ++i) {
    const int16_t bit = TouchBit(static_cast<uint8_t>((byte >> i) & 1));
    if (bit < 0) return bit;
    result |= static_cast<unsigned>(bit & 1) << i;
  }
  return static_cast<int16_t>(result);
}

int16_t Link::TouchBlock(uint8_t* data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    const int16_t r = TouchByte(data[i]);
    if (r < 0) return r;
    data[i] = static_cast<uint8_t>(r);
  }
  return 0;
}

int16_t Link::ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) {
  const int16_t r = Reset(reply);
  if (r < 0) return r;
  if (!Present(reply)) return 0;
  return TouchBlock(data, len);
}

int16_t Link::SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) {
  result = SearchPassResult{};
  int16_t r = Reset(reply);
  if (r < 0) return r;
  if (!Present(reply)) return 0;
  r = TouchByte(kSearchRom);
  if (r < 0) return r;
  for (int i = 0; i < 64; ++i) {
    const int16_t idBit = TouchBit(1);
    if (idBit < 0) return idBit;
    const int16_t complement = TouchBit(1);
    if (complement < 0) return complement;
    if (!SearchStep(choose, i, idBit != 0, complement != 0, result)) return 0;
    r = TouchBit(RomBit(result.rom, i) ? 1 : 0);
    if (r < 0) return r;
  }
  return 0;
}

bool SearchStep(const Rom& choose, int i, bool idBit, bool complement, SearchPassResult& result) {
  if (idBit && complement) {
    // Nobody left on the bus: the rest of the number reads as idle line.
    result.lostAll = true;
    for (int j = i; j < 64; ++j) SetRomBit(result.rom, j, true);
    return false;
  }
  bool taken = idBit;
  if (!idBit && !complement) {
    SetRomBit(result.discrepancies, i, true);
    taken = RomBit(choose, i);
  }
  SetRomBit(result.rom, i, taken);
  return true;
}

int16_t Link::Select(const Rom& rom, ResetReply& reply, bool& selected) {
  selected = false;
  SearchPassResult pass;
  int16_t r = SearchPass(rom, reply, pass);
  if (r < 0) return r;
  // The search ends on rom only if the chip is there.
  if (!Present(reply) || pass.lostAll || pass.rom != rom) return 0;
  return MatchRom(rom, reply, selected);
}

int16_t Link::MatchRom(const Rom& rom, ResetReply& reply, bool& matched) {
  matched = false;
  uint8_t block[9] = {kMatchRom};
  for (std::size_t i = 0; i < rom.size(); ++i) block[1 + i] = rom[i];
  const int16_t r = ResetAndBlock(reply, block, sizeof block);
  if (r < 0 || !Present(reply)) return r;
  // A bit that read back other than written was a slot the line lost: a chip may have heard
  // it wrong too, and dropped out of the match.
  matched = block[0] == kMatchRom && std::equal(rom.begin(), rom.end(), block + 1);
  return 0;
}

int16_t Link::WriteThenRead(const uint8_t* out, std::size_t outLen, uint8_t* in, std::size_t inLen,
                            bool& echoed) {
  echoed = false;
  std::vector<uint8_t> block(out, out + outLen);
  block.resize(outLen + inLen, 0xFF);
  const int16_t r = TouchBlock(block.data(), block.size());
  if (r < 0) return r;
  echoed = std::equal(out, out + outLen, block.begin());
  std::copy(block.begin() + static_cast<std::ptrdiff_t>(outLen), block.end(), in);
  return 0;
}

int16_t Link::TouchByteWithPullup(uint8_t /*byte*/) { return TMEX_E_UNSUPPORTED; }

}  // namespace tmex

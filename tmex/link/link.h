// What a backend (one adapter kind, one folder under tmex/) gives the driver core: an open
// link to one 1-Wire bus. Results are 16-bit like the API: negative values are TMEX_E_* codes.
//
// A backend implements Setup, Reset and Healthy, and then either
//   - TouchBit: TouchByte, TouchBlock, ResetAndBlock, SearchPass and Select have versions here
//     built on it (and on Reset), which it overrides only where its hardware does better; or,
//   - for an adapter that offers no single time slot (the kernel's bus masters), TouchBlock,
//     ResetAndBlock, SearchPass and Select themselves, with TouchBit giving TMEX_E_UNSUPPORTED.
//
// Healthy() turns false, for good, when the link can no longer pair a reply with its request
// or the adapter is gone. On every backend: after a hang-up (TMEX_E_HANGUP), a set-up that
// found no adapter (TMEX_E_NO_ADAPTER), or an error of the device file or socket itself. On a
// byte stream (a serial adapter) also after TMEX_E_TIMEOUT, TMEX_E_SHORT_REPLY or TMEX_E_GARBLED,
// since a late or stray byte would be read as the next reply. A link whose replies carry the
// request's number (the kernel's) skips late replies and stays healthy after those. Results about
// the bus or one request (no presence, a short, TMEX_E_PROTOCOL, TMEX_E_UNSUPPORTED,
// TMEX_E_BAD_ARGUMENT) never make a link unhealthy.
//
// A link may repeat what was touched since the last reset or selection to keep a selection
// across requests (the kernel's does: its bus is shared between requests): every byte written
// since goes out again with each later touch. That is safe for what a reading sends (Match
// ROM, Convert T, which restarts, Read Scratchpad) and for Write Scratchpad; a command that
// must run once (Copy Scratchpad writes the EEPROM) is the last touch of its selection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tmex/onewire/onewire.h"

namespace tmex {

using Rom = std::array<uint8_t, 8>;  // family code first, CRC last

enum class ResetReply { Presence, AlarmingPresence, NoPresence, Short };

// Bit i of a registration number in the order of the wire: bit i % 8 of byte i / 8.
inline bool RomBit(const Rom& rom, int i) { return ((rom[i / 8] >> (i % 8)) & 1) != 0; }

inline void SetRomBit(Rom& rom, int i, bool value) {
  const auto mask = static_cast<uint8_t>(1u << (i % 8));
  rom[i / 8] = static_cast<uint8_t>(value ? (rom[i / 8] | mask) : (rom[i / 8] & ~mask));
}

// Some device answered the reset.
inline bool Present(ResetReply reply) {
  return reply == ResetReply::Presence || reply == ResetReply::AlarmingPresence;
}

// Result of one Search ROM pass: the registration number the pass followed and, per bit, whether
// devices disagreed there (bit i of the number is bit i%8 of byte i/8, the order on the wire).
struct SearchPassResult {
  Rom rom{};
  Rom discrepancies{};
  bool lostAll = false;  // at some bit no device answered at all (both reads 1)
};

// One bit of a Search ROM pass, from its two reads at bit i: the bit of every device still in
// the search, wired-AND, then its complement. Sets bit i of result.rom to the direction to take
// (choose's bit where devices disagree, marked in result.discrepancies) and returns true; or,
// when both reads are 1 (no device answered), sets result.lostAll and the number's bits from i
// on to 1, as idle line reads, and returns false: the pass is over.
bool SearchStep(const Rom& choose, int i, bool idBit, bool complement, SearchPassResult& result);

class Link {
 public:
  virtual ~Link() = default;
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Brings the adapter to a known state, checks that it answers and resets the bus. 1;
  // TMEX_E_BUS_SHORT when that reset saw a short; or another negative code.
  virtual int16_t Setup() = 0;

  // A 1-Wire reset. 0 with reply set, or a negative code.
  virtual int16_t Reset(ResetReply& reply) = 0;

  // One time slot: writes bit (a 1 is a read slot) and returns the bit seen, or a negative code.
  virtual int16_t TouchBit(uint8_t bit) = 0;

  // False once the link has failed for good (see above); the session is then invalid.
  virtual bool Healthy() const = 0;

  // One byte, least significant bit first; returns the byte read back or a negative code.
  virtual int16_t TouchByte(uint8_t byte);

  // Touches len bytes in place. 0, or a negative code.
  virtual int16_t TouchBlock(uint8_t* data, std::size_t len);

  // A reset followed by a block, as one exchange where the hardware allows. When the reset saw
  // no presence, data is left as it was (the block may still have gone out to the silent bus).
  // 0 (reply set), or a negative code.
  virtual int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len);

  // Reset, Search ROM (F0), then 64 bit triplets: where devices disagree, take the direction
  // given by the same bit of choose. 0 with result and reply set, or a negative code. When the
  // reset sees no presence, result stays empty (the triplets may still have run). A pass whose
  // choose is all zero starts a search over the whole net (TMFirst); a backend may answer the
  // later passes of that search from what it learned in its first.
  virtual int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result);

  // Selects the chip rom: verifies that it answers (a search that follows rom's bits only),
  // then resets and sends Match ROM with it. selected is true only when the chip answered. 0
  // with reply (of the reset that failed, or of the last one) set, or a negative code. The
  // version here is SearchPass followed by MatchRom.
  virtual int16_t Select(const Rom& rom, ResetReply& reply, bool& selected);

  // A reset and Match ROM with rom, without a search first: for selecting again a chip whose
  // answers prove themselves (a scratchpad's CRC). matched is false when nobody answered the
  // reset or the line did not carry the command as written (its echo differs: no chip drives
  // the line in those slots). 0 with reply set, or a negative code. The version here is
  // ResetAndBlock.
  virtual int16_t MatchRom(const Rom& rom, ResetReply& reply, bool& matched);

  // Writes outLen bytes, then reads inLen (read slots), as one exchange where the hardware
  // allows. echoed is false when a written bit read back other than written (no chip drives
  // the line while the master writes: the line lost the slot). 0, or a negative code. The
  // version here is one TouchBlock.
  virtual int16_t WriteThenRead(const uint8_t* out, std::size_t outLen, uint8_t* in,
                                std::size_t inLen, bool& echoed);

  // Optional: writes byte and puts the bus on the strong pull-up right after its last bit, where
  // it stays until the next operation on the link, which ends it before it touches the bus (a
  // parasite-powered chip's conversion draws its current from it). The byte read back, or a
  // negative code; TMEX_E_UNSUPPORTED (the version here) for an adapter that has none.
  virtual int16_t TouchByteWithPullup(uint8_t byte);
};

// What an adapter kind's links can do beyond the minimum.
struct Capabilities {
  bool strongPullup;   // TouchByteWithPullup holds the bus up
  bool singleSlots;    // TouchBit (otherwise TMEX_E_UNSUPPORTED)
  bool reportsShorts;  // a reset tells a shorted bus (ResetReply::Short)
};

// An adapter kind: its row in the driver's table, given by its folder's header as kBackend.
struct Backend {
  int16_t portType;
  const char* name;
  // Opens port. On success returns the link; otherwise returns null and sets result to 0 when
  // the port is held elsewhere (busy), or to a negative code.
  std::unique_ptr<Link> (*open)(int16_t port, int16_t& result);
  Capabilities capabilities;
  // Where another process may hold the port: open, waiting up to wait for a port held
  // elsewhere (its holder waking it, one waiting before it going first). Null: open only.
  std::unique_ptr<Link> (*openWaiting)(int16_t port, std::chrono::milliseconds wait,
                                       int16_t& result) = nullptr;
};

}  // namespace tmex

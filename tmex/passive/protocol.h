// The passive adapter's line code: a UART whose TX and RX are both joined onto the 1-Wire bus,
// so each character it sends is one event on the bus and comes back as an echo of the line as
// the UART sampled it meanwhile. Pure functions, without any I/O.
//
// A reset is the character F0 at 9600 baud (104 us a bit): the start bit and four 0 bits hold
// the line low for 521 us (a reset needs 480), then the four 1 bits and the stop bit leave it
// free for 521 us, in which the chips' presence pulse (60-240 us, starting 15-60 us after the
// release) pulls some of bits 4-6 low.
//
// A time slot is one character at 115200 baud (8.7 us a bit). FF holds the line low for the
// start bit only (8.7 us: a write-1 slot, which is also a read slot); 00 for the start bit and
// all eight data bits (78 us: a write-0 slot). A chip that sends a 0 in a read slot holds the
// line low on from the start bit for 15-60 us, which clears bit 0 and perhaps some of bits 1-5
// of the echo; bit 0 is sampled at 13 us, inside the 15 us in which the chip's bit is valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmex/link/link.h"

namespace tmex::passive::protocol {

inline constexpr uint8_t kReset = 0xF0;

// The character for one slot: FF writes a 1 (or reads), 00 writes a 0.
constexpr uint8_t Slot(uint8_t bit) { return (bit & 1) != 0 ? 0xFF : 0x00; }

// A reset's echo. F0: nobody answered. 00: the line never came back up, a short. Any other
// echo whose low four bits are 0 is a presence, whatever its high bits (how long and when the
// chips pulled low varies with the chips and the line). Low bits that are not 0 cannot come
// from the line, which the UART itself held low then: false, a garbled echo.
bool DecodeReset(uint8_t echo, ResetReply& out);

// One slot's echo: the bit read (0 or 1), TMEX_E_BUS_SHORT or TMEX_E_GARBLED.
//   Sent FF: FF reads 1. A 0 is a run of 0 bits from bit 0 up, ending before bit 7, the rest 1
//   (FE, FC, F8, F0, E0, C0, 80): the line held low once from the start bit and then released,
//   within the slot. 00 is a line that never came back up: a short. Anything else (a 1 before
//   a 0, bit 0 high under a low bit) is not one low period and so not the line: garbled.
//   Sent 00: the echo must be 00; nothing on the bus can pull the line up.
int16_t DecodeSlot(uint8_t sent, uint8_t echo);

// Decodes n slots sent and their echoes into bits (0 or 1 each). 0; else TMEX_E_GARBLED when
// any echo is garbled, or TMEX_E_BUS_SHORT when any shows a short.
int16_t DecodeSlots(const uint8_t* sent, const uint8_t* echoes, std::size_t n, uint8_t* bits);

// Appends the eight slots of each byte, least significant bit first.
void AppendBytes(const uint8_t* data, std::size_t len, std::vector<uint8_t>& slots);
// The bytes read in 8 * len slots' bits.
void BytesFromBits(const uint8_t* bits, std::size_t len, uint8_t* data);

// A Search ROM that follows rom whatever the chips answer, so that all its slots can go out at
// once: the command's 8 slots, then per ROM bit two read slots and a slot writing rom's bit.
inline constexpr std::size_t kFollowingSearchSlots = 8 + 64 * 3;
std::vector<uint8_t> FollowingSearch(const Rom& rom);
// From the bits read in those slots: whether a chip with rom's number took part to the end.
// Each chip still in the search puts its bit and then its complement on the line, wired-AND;
// while the chip rom takes part, the read carrying the complement of rom's bit reads 0. Once
// that read is a 1, every chip left has the other bit and drops out at the write.
bool FollowedToTheEnd(const Rom& rom, const uint8_t* bits);

}  // namespace tmex::passive::protocol

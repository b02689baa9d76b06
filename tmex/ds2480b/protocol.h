// The DS2480B's serial protocol: the bytes a host sends and the replies it gets, without any I/O.
//
// The chip has two modes. In command mode each byte is a command (reset, single bit, search
// accelerator on/off, configuration); in data mode each byte becomes eight 1-Wire time slots and
// comes back as the byte read. E1 enters data mode, E3 returns to command mode, and a data byte of
// value E3 is therefore sent twice. A Frame is one burst of bytes written at once; it tracks the
// mode across the burst and how many reply bytes the burst yields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmex/link/link.h"

namespace tmex::ds2480b::protocol {

inline constexpr uint8_t kDataMode = 0xE1;
inline constexpr uint8_t kCommandMode = 0xE3;
// 1-Wire reset at regular speed (110x SS01, SS = 00). After a break the first one only calibrates
// the chip's timing to the host's 9600 baud.
inline constexpr uint8_t kReset = 0xC1;
// Search accelerator control (101H SS01): H = 1 on, 0 off. Neither gives a reply.
inline constexpr uint8_t kAcceleratorOn = 0xB1;
inline constexpr uint8_t kAcceleratorOff = 0xA1;

// Configuration parameter codes (bits 6-4 of a configuration command).
enum class Param : uint8_t {
  PullDownSlewRate = 1,  // PDSRC
  ProgramPulse = 2,      // PPD
  StrongPullup = 3,      // SPUD
  Write1LowTime = 4,     // W1LT
  SampleOffset = 5,      // DSO/W0RT
  LoadSensor = 6,        // LOAD
  BaudRate = 7,          // RBR
};

enum class Mode { Command, Data };

// Single bit at regular speed (100V SSP1): V is the bit written; a 1 is also a read slot. P
// puts the bus on the strong pull-up right after the slot, for the strong pull-up duration
// (Param::StrongPullup); at kPullupInfinite until the termination command.
constexpr uint8_t BitCommand(uint8_t bit, bool pullup = false) {
  return static_cast<uint8_t>(0x81 | ((bit & 1) << 4) | (pullup ? 0x02 : 0x00));
}
inline constexpr uint8_t kPullupInfinite = 7;
// Ends a strong pull-up of infinite duration; no reply of its own, but the pull-up's end
// brings the pulse response byte.
inline constexpr uint8_t kTerminatePulse = 0xF1;
// The pulse response byte: its upper three bits are those of a pulse command (111).
bool CheckPulseResponse(uint8_t reply);

// Write parameter (0PPP VVV1); its reply echoes the upper seven bits with bit 0 clear.
constexpr uint8_t WriteParam(Param p, uint8_t value) {
  return static_cast<uint8_t>((static_cast<uint8_t>(p) << 4) | ((value & 7) << 1) | 1);
}
// Read parameter (0000 PPP1); its reply is 0000 VVV0.
constexpr uint8_t ReadParam(Param p) {
  return static_cast<uint8_t>((static_cast<uint8_t>(p) << 1) | 1);
}

// What the host configures at set-up: the slew rate, write-1 low time and sample offset the data
// sheet recommends for longer lines. The chip keeps the rest of its power-up defaults.
inline constexpr uint8_t kSlewRate137 = 3;      // 1.37 V/us
inline constexpr uint8_t kWrite1Low10us = 2;    // 10 us
inline constexpr uint8_t kSampleOffset8us = 5;  // 8 us
// RS-232 rate value codes: 000 9.6 kbps (where power-up and a break leave the chip), 001 19.2,
// 010 57.6, 011 115.2. Codes 1xx name the same rates, so the rate is in bits 1-0.
inline constexpr uint8_t kBaud9600 = 0;
inline constexpr uint8_t kBaud115200 = 3;
// The chip answers a write of the rate (77 for 115.2 kbps) at the rate it has just switched to,
// so the host cannot read that answer at the old one; reading the rate back (0F, answered
// 0000 0110 at 115.2 kbps) confirms the switch.

// Reply decoders. Each returns false when the fixed bits do not match (a garbled reply).

// Reset reply 11xV VVRR: RR = 00 short, 01 presence, 10 alarming presence, 11 no presence.
bool DecodeReset(uint8_t reply, ResetReply& out);
// Single-bit reply: bits 7-2 echo the command, bits 1-0 both hold the bit read.
bool DecodeBit(uint8_t command, uint8_t reply, uint8_t& bit);
bool CheckWriteParam(uint8_t command, uint8_t reply);
bool DecodeReadParam(uint8_t reply, uint8_t& value);

// The 16 bytes sent for one accelerated Search ROM pass: bit pair n (bits 2(n%4) and
// 2(n%4)+1 of byte n/4) carries the direction to take at ROM bit n if devices disagree there, in
// the pair's upper bit.
std::array<uint8_t, 16> EncodeSearch(const Rom& choose);
// The 16 bytes back: in each pair the lower bit flags a discrepancy (or no answer), the upper bit
// is the direction taken. An error (nobody answered) sets both bits from there on.
void DecodeSearch(const std::array<uint8_t, 16>& reply, SearchPassResult& result);

class Frame {
 public:
  explicit Frame(Mode start) : mode_(start) {}

  void Command();  // switch to command mode if not there
  void Data();     // switch to data mode if not there

  void Reset();                                // one reply byte
  void Bit(uint8_t bit, bool pullup = false);  // one reply byte
  void Config(uint8_t command);                // one reply byte
  void Terminate();  // ends a held strong pull-up: one reply byte (the pulse response)
  void Bytes(const uint8_t* data, std::size_t len);  // len reply bytes; E3 doubled
  // A full Search ROM pass after a Reset: F0, accelerator on, 16 bytes, accelerator off.
  // 17 reply bytes (the F0 echo, then the 16 search bytes).
  void AcceleratedSearch(const Rom& choose);

  const std::vector<uint8_t>& Out() const { return out_; }
  std::size_t ReplyLength() const { return reply_; }
  Mode EndMode() const { return mode_; }

 private:
  void Raw(uint8_t b) { out_.push_back(b); }

  Mode mode_;
  std::vector<uint8_t> out_;
  std::size_t reply_ = 0;
};

}  // namespace tmex::ds2480b::protocol

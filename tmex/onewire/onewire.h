// The words both ends of a 1-Wire link share, below the links and the driver API: result codes
// and what they mean, the ROM command bytes, and the CRC. The thermometers' own commands and
// rules are in thermometers.h beside this.
#pragma once

#include <stdint.h>

// Negative result codes. The values are fixed: the window shows them to the user. What each
// means, in the words the README uses, is tmex::ResultMeaning.
enum {
  TMEX_E_PORT_TYPE = -1,
  TMEX_E_PORT_NUM = -2,
  TMEX_E_OPEN = -3,
  TMEX_E_PERMISSION = -4,
  TMEX_E_SESSION = -5,
  TMEX_E_NO_ADAPTER = -6,
  TMEX_E_TIMEOUT = -7,
  TMEX_E_SHORT_REPLY = -8,
  TMEX_E_GARBLED = -9,
  TMEX_E_HANGUP = -10,
  TMEX_E_BUS_SHORT = -11,
  TMEX_E_NO_ROM = -12,
  TMEX_E_BAD_ARGUMENT = -13,
  TMEX_E_UNSUPPORTED = -14,
  TMEX_E_IO = -15,
  TMEX_E_PROTOCOL = -16,
  // A thermometer's conversion and scratchpad are checked before a byte of it is handed out;
  // these come from those checks.
  TMEX_E_CHECK = -17,          // no two reads passed their checks and agreed, on any try
  TMEX_E_NOT_CONVERTED = -18,  // the scratchpad holds a power-on or failed-conversion value
  TMEX_E_NO_CONVERSION = -19,  // Convert T did not start a conversion, on any try
  TMEX_E_PARASITE = -20,       // a parasite-powered chip on an adapter without a strong pull-up
  TMEX_E_LAST = TMEX_E_PARASITE,
};

#ifdef __cplusplus
#include <cstddef>

namespace tmex {

// What a session start's 0 or a negative code means, for messages to the user; "unknown
// result" for any other value.
const char* ResultMeaning(int32_t code);

// Dallas/Maxim 1-Wire CRC-8 (polynomial x^8 + x^5 + x^4 + 1) over len bytes: a registration
// number's byte 7 is this over bytes 0-6, a scratchpad's byte 8 over bytes 0-7.
uint8_t Crc8(const uint8_t* data, std::size_t len);

// ROM commands: the first byte after a reset.
inline constexpr uint8_t kReadRom = 0x33;
inline constexpr uint8_t kMatchRom = 0x55;
inline constexpr uint8_t kSkipRom = 0xCC;
inline constexpr uint8_t kSearchRom = 0xF0;

// A byte of read slots: the master writes all 1 and reads what the chip sends.
inline constexpr uint8_t kReadSlots = 0xFF;

}  // namespace tmex
#endif

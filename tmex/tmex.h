// The 1-Wire driver API: sessions on an adapter port, ROM selection, byte and bit traffic.
//
// A session holds its port exclusively. TMExtendedStartSession returns a positive handle, 0 when
// the port is held by another session (in this process or, for a real adapter, another
// process), or one of the negative codes of tmex/onewire/onewire.h. Every call that takes a session
// returns TMEX_E_SESSION for a handle that is not an open session.
//
// Port types:  0 simulated nets inside this library, 1 passive serial adapters (a UART wired
// straight onto the bus), 5 serial adapters built on the DS2480B line driver, 6 the Linux
// kernel's own 1-Wire bus masters.
#pragma once

#include <stdint.h>

// The result codes (TMEX_E_*) and what each means, the CRC and the command bytes.
#include "tmex/onewire/onewire.h"

#ifdef __cplusplus
#include <stdexcept>
#endif

// Size of the state buffer a caller hands to TMRom, TMAccess, TMFirst, TMNext and TMGetRom.
#define TMEX_STATE_BUFFER_SIZE 15360

#ifdef __cplusplus
namespace tmex {
// Raised for what is not a result: a broken invariant inside the driver, or a backend that
// returned what no result code names. It may leave the C functions below: extern "C" fixes
// only their names; they are C++ built with exceptions, linked statically into programs whose
// every caller is C++, so it unwinds through them as through any C++ call. The sensor unit ends
// its session on it and lets it travel on to the program's own error report.
class DriverFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
}  // namespace tmex

extern "C" {
#endif

// What TMExtendedStartSession's options may point to.
typedef struct TMExSessionOptions {
  uint32_t size;   // sizeof(TMExSessionOptions)
  int32_t waitMs;  // 0 to TMEX_MAX_WAIT_MS: how long a port held elsewhere is waited for
} TMExSessionOptions;
#define TMEX_MAX_WAIT_MS 60000

// portType is a 16-bit value; options null, or a TMExSessionOptions (TMEX_E_BAD_ARGUMENT for
// one out of its bounds). With waitMs, a serial port another process holds is waited for up to
// that long before the start returns 0: it starts as soon as the holder lets the port go, and a
// process waiting already goes first. Without options, or with 0, and for a port a session of
// this process holds, a held port returns 0 at once.
int32_t TMExtendedStartSession(int16_t portNum, int16_t portType, void* options);

// 1 = the 1-Wire net is ready; negative on failure (TMEX_E_NO_ADAPTER, TMEX_E_BUS_SHORT, ...).
int16_t TMSetup(int32_t session);

// Sets the registration number of the device to address next: rom holds 8 words, one byte each,
// family code first. 1 on success.
int16_t TMRom(int32_t session, void* state, int16_t* rom);

// Verifies that the device set by TMRom answers, then resets the net and sends Match ROM with
// that number. A DS1820 or DS18B20 proves it answers by its scratchpad: Match ROM, Read
// Scratchpad and nine bytes whose CRC checks (no search, so the cost does not grow with the net;
// a net that reads all 0 every time is a short). Another device: a search restricted to its
// number; on port type 6 the kernel's list of the chips its own search found instead. Either is
// tried again a few times where the line garbled it. A thermometer selected again right after it
// was seen converting needs only Match ROM: what it sends next proves itself. 1 = selected; 0 =
// no such device on the net (or no presence at all); negative on an adapter error.
int16_t TMAccess(int32_t session, void* state);

// Sends one byte (0-255) and returns the byte read back, or a negative code. After a DS1820 or
// DS18B20 was selected, two commands are watched over:
// - Convert T (44): an externally powered chip must hold the line low in the read slots that
//   follow (it is converting). If it does not, the driver asks it once a session whether it is
//   parasite-powered (Read Power Supply): such a chip gets the command again with the strong
//   pull-up after it, or, on an adapter without one, TMEX_E_PARASITE. Otherwise it is selected
//   and sent the command again, up to four tries in all, then TMEX_E_NO_CONVERSION.
// - Read Scratchpad (BE): goes out with the first read (FF), which reads all nine bytes and
//   checks them (CRC, not all 0 or all 1, a value the chip can hold); only two reads that pass
//   and agree count, the selection's proof read being the first when it read a value, else the
//   chip is selected again and read a second time. Up to six reads in all, then TMEX_E_CHECK; a
//   power-on or failed-conversion value gives TMEX_E_NOT_CONVERTED at once (a power-on value
//   passes only right after a conversion near it: tmex/onewire/thermometers.h). A DS18B20's
//   value comes at its resolution, the bits it leaves undefined cleared (and the CRC made
//   anew). The next eight reads are served from what was checked. A BE followed by anything but
//   a read goes out first.
int16_t TMTouchByte(int32_t session, int16_t byte);

// Sends one bit (0 or 1) and returns the bit read back, or a negative code (TMEX_E_UNSUPPORTED
// on port type 6). Slots after bytes of a checked scratchpad read the rest of it as checked;
// right after Read Scratchpad, the command goes out first and the slots read the chip.
int16_t TMTouchBit(int32_t session, int16_t bit);

// Resets the net: 1 presence, 2 alarming presence, 0 no presence, or a negative code
// (TMEX_E_BUS_SHORT for a shorted bus).
int16_t TMTouchReset(int32_t session);

// ROM search over the whole net (on port type 6 the kernel's list of the chips its own search
// found: the kernel is never asked to search). 1 = a device was found and became the state's
// current registration number (read it with TMGetRom), 0 = no (more) devices, negative on error.
int16_t TMFirst(int32_t session, void* state);
int16_t TMNext(int32_t session, void* state);

// Copies the state's current registration number into rom (8 words). 1 on success.
int16_t TMGetRom(int32_t session, void* state, int16_t* rom);

// 1 = the session is open and its adapter still usable.
int16_t TMValidSession(int32_t session);

// 1 = the session was released.
int16_t TMEndSession(int32_t session);

#ifdef __cplusplus
}
#endif

// The sensor access unit: one 1-Wire session per reading, and the decoders that turn the two
// scratchpad bytes of a DS1820 or DS18B20 into degrees.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

using RomId = std::array<uint8_t, 8>;  // family code first, CRC last
using SensorStatus = uint8_t;

// The SensorStatus values: 0, or the step of a reading that failed. The numbers are the window's
// RZN errors, shown to the user, and fixed.
enum RznStep : SensorStatus {
  kRznDone = 0,
  kRznSessionStart = 1,    // the session start was refused
  kRznSetup = 2,           // the set-up failed
  kRznRom = 3,             // TMRom failed (or faulted)
  kRznAccess = 4,          // TMAccess failed: the chip did not answer
  kRznConvert = 5,         // sending Convert T failed
  kRznReadScratchpad = 8,  // sending Read Scratchpad failed
  kRznByte0 = 9,           // reading scratchpad byte 0 failed
  kRznByte1 = 10,          // reading scratchpad byte 1 failed
  // The session became invalid: before Convert T, after the wait, after the second selection,
  // between the two bytes (0E, 2E, 3E, 4E hex).
  kRznInvalidBeforeConvert = 0x0E,
  kRznInvalidAfterWait = 0x2E,
  kRznInvalidAfterSelect = 0x3E,
  kRznInvalidBetweenBytes = 0x4E,
  // Added to the step the run stood at when ending the session failed after it.
  kRznEndFailed = 128,
};
using DriverResult = int32_t;
// A millisecond counter that wraps at 2^32: the clock the conversion wait polls.
using TickSource = std::function<uint32_t()>;
// Called by the conversion wait with the milliseconds left of the stretch it waits for, to let
// them pass (a sleep of up to that long) before it reads the counter again. Without one the
// wait reads the counter without a pause, as the window's does.
using WaitPause = std::function<void(uint32_t ms)>;

// Opens and sets up a session on the adapter. SessionStatus 0 on success, with the handle in
// SessionHandle; 1 when the session start was refused (SessionHandle holds its negative
// result); 2 when set-up failed (SessionHandle holds the set-up result, and a session that had
// been started is ended first, so the port is not left held). A start result of 0 is passed to
// the set-up, which fails on it. A driver fault in the set-up ends the started session and
// propagates. With waitMs, a port another process holds is waited for up to that long
// (TMExSessionOptions); the window waits for none.
void DMLEstablishSession(int32_t PortNum, int32_t PortType, uint8_t& SessionStatus,
                         int32_t& SessionHandle, int32_t waitMs = 0);

// One complete reading of the chip rom inside the session, which it always ends. msb and lsb
// are scratchpad bytes 1 and 0; they and status start at 0. driverResult is written only by a
// failing step (with that call's result, widened), or by a failed session end (status 128 + s).
// Once Convert T has been sent, the conversion is waited for 1800 ms by polling ticks (the
// platform's tick counter; tests pass a faster clock), on the calling thread, without
// processing anything else; with a pause, the thread sleeps through it instead, waking a few
// times. An exception thrown by pause (a program abandoning the reading) ends the session and
// propagates, as a driver fault does.
// Driver faults (C++ exceptions raised by a TM* call): one raised inside TMRom gives status 3
// and leaves driverResult as the caller set it; one raised by any other call ends the session
// (a second fault while ending it is dropped) and propagates unchanged.
void DMLReadTture(uint8_t& msb, uint8_t& lsb, SensorStatus& status, DriverResult& driverResult,
                  int32_t SessionHandle, RomId rom,
                  const TickSource& ticks = platform::GetTickCount, const WaitPause& pause = {});

// The thermometer vocabulary every program shares.

// A family this program reads: a DS1820 or a DS18B20.
bool IsThermometer(uint8_t family);
// "DS18B20", "DS1820", ... or "unknown family 3A".
std::string FamilyName(uint8_t family);
// The 16 hex digits the settings file takes: byte 7 (the CRC) first, the family code last.
std::string SettingsHex(const RomId& rom);
// The two scratchpad bytes of a thermometer of rom's family in degrees Celsius; false for a
// family without a decoder.
bool ToCelsius(const RomId& rom, uint8_t msb, uint8_t lsb, double& celsius);

double DS1820ToCelsius(uint8_t msb, uint8_t lsb);
double DS18B20ToCelsius(uint8_t msb, uint8_t lsb);
float CelsiusToFahrenheit(float c);

#include "sensor/sensor.h"

#include <cstddef>
#include <cstdio>

#include "sensor/internal/wait.h"
#include "tmex/onewire/thermometers.h"
#include "tmex/tmex.h"

namespace {

// The two buffers handed to the driver. Their contents mean nothing between readings, and
// because they are shared, readings must never overlap.
int16_t RomWords[8];
uint8_t StateBuffer[TMEX_STATE_BUFFER_SIZE];

// Ends the session after a driver fault. A second fault here is swallowed so that the caller
// sees the first one.
void EndSessionAfterFault(int32_t session) noexcept {
  try {
    TMEndSession(session);
  } catch (...) {
  }
}

// Sets the chip's registration number and selects it. Returns 0, or the status of the failing
// step (kRznRom, kRznAccess) with its result in driverResult. A fault raised inside TMRom ends
// up as kRznRom too, with driverResult left as it was.
SensorStatus DMLSelectChip(const RomId& rom, int32_t session, DriverResult& driverResult) {
  for (std::size_t i = 0; i < rom.size(); ++i) RomWords[i] = rom[i];  // zero-extended
  int16_t result = 0;
  try {
    result = TMRom(session, StateBuffer, RomWords);
  } catch (...) {
    return kRznRom;
  }
  if (result != 1) {
    driverResult = result;
    return kRznRom;
  }
  result = TMAccess(session, StateBuffer);
  if (result != 1) {
    driverResult = result;
    return kRznAccess;
  }
  return kRznDone;
}

// 1800 ms for the conversion, polled without a pause unless the caller gives one: the chip
// needs up to 750 ms at 12 bits, the rest is margin. The thread does nothing else meanwhile.
void WaitTtureConversion(const TickSource& ticks, const WaitPause& pause) {
  constexpr uint32_t kSlices[] = {400, 400, 400, 400, 200};
  for (uint32_t slice : kSlices) sensor_internal::SpinPastSlice(slice, ticks, pause);
}

}  // namespace

namespace sensor_internal {

void SpinPastSlice(uint32_t lengthMs, const std::function<uint32_t()>& tick,
                   const std::function<void(uint32_t)>& pause) {
  const uint32_t start = tick();
  // The difference, taken modulo 2^32, is the time elapsed even when the counter wrapped in
  // between; "tick() > start + lengthMs" would end at once or spin for 49 days across a wrap.
  for (uint32_t elapsed; (elapsed = static_cast<uint32_t>(tick() - start)) <= lengthMs;) {
    if (pause) pause(lengthMs + 1 - elapsed);
  }
}

}  // namespace sensor_internal

void DMLEstablishSession(int32_t PortNum, int32_t PortType, uint8_t& SessionStatus,
                         int32_t& SessionHandle, int32_t waitMs) {
  SessionStatus = kRznDone;
  TMExSessionOptions wait{sizeof wait, waitMs};
  SessionHandle = TMExtendedStartSession(
      static_cast<int16_t>(PortNum), static_cast<int16_t>(PortType), waitMs > 0 ? &wait : nullptr);
  if (SessionHandle < 0) {
    SessionStatus = kRznSessionStart;
    return;
  }
  // 0 is not a failure yet: the set-up below fails on it.
  const int32_t session = SessionHandle;
  int16_t setup = 0;
  try {
    setup = TMSetup(session);
  } catch (...) {
    if (session > 0) EndSessionAfterFault(session);
    throw;
  }
  if (setup != 1) {
    SessionStatus = kRznSetup;
    SessionHandle = setup;
    // The caller gets no handle to end, so release the port here.
    if (session > 0) TMEndSession(session);
  }
}

void DMLReadTture(uint8_t& msb, uint8_t& lsb, SensorStatus& status, DriverResult& driverResult,
                  int32_t SessionHandle, RomId rom, const TickSource& ticks,
                  const WaitPause& pause) {
  msb = 0;
  lsb = 0;
  status = kRznDone;
  const int32_t session = SessionHandle;

  // A step that reports a failure stores its status and result; later steps are skipped.
  const auto validOr = [&](SensorStatus failure) {
    const int16_t r = TMValidSession(session);
    if (r != 1) {
      status = failure;
      driverResult = r;
    }
  };
  const auto touchOr = [&](int16_t byte, SensorStatus failure, uint8_t* keep) {
    const int16_t r = TMTouchByte(session, byte);
    if (keep != nullptr) *keep = static_cast<uint8_t>(r & 0xFF);  // kept even when r < 0
    if (r < 0) {
      status = failure;
      driverResult = r;
    }
  };

  try {
    status = DMLSelectChip(rom, session, driverResult);
    if (status == kRznDone) validOr(kRznInvalidBeforeConvert);
    if (status == kRznDone) touchOr(tmex::kConvertT, kRznConvert, nullptr);
    if (status == kRznDone) WaitTtureConversion(ticks, pause);
    if (status == kRznDone) validOr(kRznInvalidAfterWait);
    if (status == kRznDone) status = DMLSelectChip(rom, session, driverResult);
    if (status == kRznDone) validOr(kRznInvalidAfterSelect);
    if (status == kRznDone) touchOr(tmex::kReadScratchpad, kRznReadScratchpad, nullptr);
    if (status == kRznDone) touchOr(tmex::kReadSlots, kRznByte0, &lsb);
    if (status == kRznDone) validOr(kRznInvalidBetweenBytes);
    if (status == kRznDone) touchOr(tmex::kReadSlots, kRznByte1, &msb);
  } catch (...) {
    // A driver fault ends the reading at once; release the port before it travels on.
    EndSessionAfterFault(session);
    throw;
  }

  const int16_t end = TMEndSession(session);
  if (end != 1) {
    status = static_cast<SensorStatus>((status + kRznEndFailed) % 256);
    driverResult = end;
  }
}

bool IsThermometer(uint8_t family) { return tmex::IsThermometer(family); }

std::string FamilyName(uint8_t family) {
  if (const char* name = tmex::KnownFamilyName(family)) return name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "unknown family %02X", family);
  return buf;
}

std::string SettingsHex(const RomId& rom) {
  std::string out;
  char two[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(two, sizeof two, "%02X", rom[static_cast<std::size_t>(i)]);
    out += two;
  }
  return out;
}

bool ToCelsius(const RomId& rom, uint8_t msb, uint8_t lsb, double& celsius) {
  const tmex::ThermometerFamily* family = tmex::FindThermometer(rom[0]);
  if (family == nullptr) return false;
  celsius = family->toCelsius(msb, lsb);
  return true;
}

double DS1820ToCelsius(uint8_t msb, uint8_t lsb) { return tmex::Ds1820ToCelsius(msb, lsb); }

double DS18B20ToCelsius(uint8_t msb, uint8_t lsb) { return tmex::Ds18b20ToCelsius(msb, lsb); }

float CelsiusToFahrenheit(float c) {
  return static_cast<float>(static_cast<long double>(c) * 1.8L + 32.0f);
}

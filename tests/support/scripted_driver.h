// A scripted stand-in for the 1-Wire driver library: test programs that link this instead of
// the tmex library get TM* functions that record every call and answer through handlers the
// test sets. Only one ScriptedDriver may exist at a time; it is the driver while it lives.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct DriverCall {
  std::string fn;             // "TMExtendedStartSession", "TMSetup", ...
  std::vector<int64_t> args;  // the integer arguments; for TMRom the 8 ROM words after the handle
};

class ScriptedDriver {
 public:
  ScriptedDriver();
  ~ScriptedDriver();
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

  // Handlers; the defaults make every step succeed with session handle 1, and Read Scratchpad
  // followed by two FF bytes yields scratchpad bytes lsb then msb (set with SetScratchpad).
  std::function<int32_t(int16_t portNum, int16_t portType)> startSession;
  std::function<int16_t(int32_t)> setup;
  std::function<int16_t(int32_t, const int16_t* rom)> rom;
  std::function<int16_t(int32_t)> access;
  std::function<int16_t(int32_t, int16_t)> touchByte;
  std::function<int16_t(int32_t)> validSession;
  std::function<int16_t(int32_t)> endSession;

  void SetScratchpad(uint8_t lsb, uint8_t msb);

  const std::vector<DriverCall>& Calls() const { return calls_; }
  // The called function names, space separated, shortened: "Start Setup Rom Access ...".
  std::string CallNames() const;
  void ClearCalls() { calls_.clear(); }

  void Record(DriverCall call) { calls_.push_back(std::move(call)); }
  static ScriptedDriver& Active();  // the live instance; aborts the test program if none

 private:
  std::vector<DriverCall> calls_;
  std::array<uint8_t, 2> scratch_{0x50, 0x05};  // 85 degrees on a DS18B20
  int bytesAfterReadScratchpad_ = -1;
};

}  // namespace test_support

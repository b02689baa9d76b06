#include "tests/support/scripted_driver.h"

#include <cstdio>
#include <cstdlib>

#include "tmex/tmex.h"

namespace test_support {
namespace {
ScriptedDriver* active = nullptr;  // test-only: the C functions below need to find the script

std::string ShortName(const std::string& fn) {
  if (fn == "TMExtendedStartSession") return "Start";
  return fn.substr(2);  // drop "TM"
}
}  // namespace

ScriptedDriver::ScriptedDriver() {
  if (active != nullptr) {
    std::fprintf(stderr, "two ScriptedDrivers at once\n");
    std::abort();
  }
  active = this;
  startSession = [](int16_t, int16_t) { return 1; };
  setup = [](int32_t) -> int16_t { return 1; };
  rom = [](int32_t, const int16_t*) -> int16_t { return 1; };
  access = [](int32_t) -> int16_t { return 1; };
  validSession = [](int32_t) -> int16_t { return 1; };
  endSession = [](int32_t) -> int16_t { return 1; };
  touchByte = [this](int32_t, int16_t byte) -> int16_t {
    if (byte == 0xBE) {
      bytesAfterReadScratchpad_ = 0;
      return byte;
    }
    if (byte == 0xFF && bytesAfterReadScratchpad_ >= 0 && bytesAfterReadScratchpad_ < 2) {
      return scratch_[static_cast<size_t>(bytesAfterReadScratchpad_++)];
    }
    return byte;
  };
}

ScriptedDriver::~ScriptedDriver() { active = nullptr; }

void ScriptedDriver::SetScratchpad(uint8_t lsb, uint8_t msb) { scratch_ = {lsb, msb}; }

std::string ScriptedDriver::CallNames() const {
  std::string out;
  for (const auto& c : calls_) {
    if (!out.empty()) out += ' ';
    out += ShortName(c.fn);
  }
  return out;
}

ScriptedDriver& ScriptedDriver::Active() {
  if (active == nullptr) {
    std::fprintf(stderr, "a driver function was called with no ScriptedDriver alive\n");
    std::abort();
  }
  return *active;
}

}  // namespace test_support

using test_support::ScriptedDriver;

extern "C" {

int32_t TMExtendedStartSession(int16_t portNum, int16_t portType, void* options) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMExtendedStartSession", {portNum, portType, options == nullptr ? 0 : 1}});
  return d.startSession(portNum, portType);
}

int16_t TMSetup(int32_t session) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMSetup", {session}});
  return d.setup(session);
}

int16_t TMRom(int32_t session, void* /*state*/, int16_t* rom) {
  auto& d = ScriptedDriver::Active();
  std::vector<int64_t> args{session};
  for (int i = 0; i < 8; ++i) args.push_back(rom[i]);
  d.Record({"TMRom", args});
  return d.rom(session, rom);
}

int16_t TMAccess(int32_t session, void* /*state*/) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMAccess", {session}});
  return d.access(session);
}

int16_t TMTouchByte(int32_t session, int16_t byte) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMTouchByte", {session, byte}});
  return d.touchByte(session, byte);
}

int16_t TMValidSession(int32_t session) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMValidSession", {session}});
  return d.validSession(session);
}

int16_t TMEndSession(int32_t session) {
  auto& d = ScriptedDriver::Active();
  d.Record({"TMEndSession", {session}});
  return d.endSession(session);
}
}

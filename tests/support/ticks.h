// Clocks for the conversion wait of a reading, so that a test going through a reading does not
// hold a core for 1.8 s while other tests' peer threads must answer in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/platform.h"
#include "sensor/sensor.h"

namespace test_support {

// A counter that moves one millisecond each time the wait reads it, so the wait is over after
// some 1800 reads. Now() tells where it stands without moving it; Advance() moves it on, as a
// sleep would.
class FakeTicks {
 public:
  explicit FakeTicks(uint32_t start = 0) : now_(start) {}
  FakeTicks(const FakeTicks&) = delete;
  FakeTicks& operator=(const FakeTicks&) = delete;

  TickSource Source() {
    return [this] { return now_++; };
  }
  uint32_t Now() const { return now_; }
  void Advance(uint32_t ms) { now_ += ms; }

 private:
  uint32_t now_;
};

// The tick counter, read at most once a millisecond: the wait still lasts its real 1800 ms,
// as chips simulated in real time need, but leaves the processor to others.
inline uint32_t SleepingTicks() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return platform::GetTickCount();
}

}  // namespace test_support

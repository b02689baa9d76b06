// A clock for the chip models that moves only when a test tells it to.
#pragma once

#include "tmex/chips/chips.h"

namespace test_support {

class ManualClock final : public tmex::chips::Clock {
 public:
  tmex::chips::Micros Now() const override { return now_; }
  void Advance(tmex::chips::Micros d) { now_ += d; }

 private:
  tmex::chips::Micros now_{0};
};

}  // namespace test_support

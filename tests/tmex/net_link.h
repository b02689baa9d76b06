// A link that offers only the minimum (reset and time slots) over a simulated net, so that the
// default byte, block and search operations run exactly as a minimal backend would use them.
#pragma once

#include "tmex/chips/chips.h"
#include "tmex/link/link.h"

namespace tmex::testing {

class NetLink final : public Link {
 public:
  explicit NetLink(chips::Net& net) : net_(net) {}
  int16_t Setup() override { return 1; }
  int16_t Reset(ResetReply& reply) override {
    reply = net_.Reset();
    return 0;
  }
  int16_t TouchBit(uint8_t bit) override { return net_.TouchBit(bit); }
  bool Healthy() const override { return true; }

 private:
  chips::Net& net_;
};

}  // namespace tmex::testing

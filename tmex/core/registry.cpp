// Every adapter kind the driver knows: one row each (see registry.h for adding one).
#include "tmex/core/registry.h"

#include "tmex/ds2480b/ds2480b.h"
#include "tmex/passive/passive.h"
#include "tmex/simnet/simnet.h"
#include "tmex/w1kernel/w1kernel.h"

namespace tmex {

namespace {
constexpr Backend kBackends[] = {
    {0, "simulated", &simnet::Open},
    {1, "passive serial", &passive::Open},
    {5, "DS2480B serial", &ds2480b::Open},
    {6, "Linux w1 bus master", &w1kernel::Open},
};
}  // namespace

const Backend* Backends(std::size_t& count) {
  count = std::size(kBackends);
  return kBackends;
}

}  // namespace tmex

// The product's table of backends: every row, as registered.
#include "tmex/core/registry.h"

namespace tmex {

std::span<const Backend> Backends() { return ProductBackends(); }

}  // namespace tmex

#include "tmex/w1kernel/w1kernel.h"

#include "tmex/tmex.h"

namespace tmex::w1kernel {

std::unique_ptr<Link> Open(int16_t /*port*/, int16_t& result) {
  result = TMEX_E_PORT_NUM;
  return nullptr;
}

}  // namespace tmex::w1kernel

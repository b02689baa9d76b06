#include "tmex/simnet/simnet.h"

#include "tmex/tmex.h"

namespace tmex::simnet {

std::unique_ptr<Link> Open(int16_t /*port*/, int16_t& result) {
  result = TMEX_E_PORT_NUM;
  return nullptr;
}

}  // namespace tmex::simnet

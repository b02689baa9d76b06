#include "tmex/ds2480b/ds2480b.h"

#include "tmex/tmex.h"

namespace tmex::ds2480b {

std::unique_ptr<Link> Open(int16_t /*port*/, int16_t& result) {
  result = TMEX_E_PORT_NUM;
  return nullptr;
}

}  // namespace tmex::ds2480b

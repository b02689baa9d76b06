// The kernel link's decoder of netlink datagrams on arbitrary bytes: whatever the kernel (or
// anything else on the socket) sends decodes into parts or is refused as garbled, and no length
// in it leads a read past the datagram. The ids of a search reply decode too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmex/tmex.h"
#include "tmex/w1kernel/w1_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tmex::w1kernel;
  std::vector<ReplyPart> parts;
  const int16_t r = DecodeDatagram(data, size, parts);
  if (r != 0 && r != TMEX_E_GARBLED) __builtin_trap();
  if (r != 0) return 0;
  for (const ReplyPart& part : parts) {
    for (const ReplyMessage& message : part.messages) {
      for (const Command& command : message.commands) {
        std::vector<tmex::Rom> ids;
        const int16_t d = DecodeIds(command.data, ids);
        if (d == 0 && ids.size() * 8 != command.data.size()) __builtin_trap();
        if (d != 0 && d != TMEX_E_GARBLED) __builtin_trap();
      }
    }
  }
  return 0;
}

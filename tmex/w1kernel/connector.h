// The kernel's w1 connector as a transport: a request out as one datagram, and its replies,
// matched on seq and ack, collected per command within a bound. Inside this backend only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tmex/w1kernel/w1_netlink.h"
#include "tmex/w1kernel/w1kernel.h"

namespace tmex::w1kernel {

struct CommandResult {
  uint8_t status = 0;
  std::vector<uint8_t> data;
};

class Connector {
 public:
  // fd: a socket connected to the kernel's side, which the connector owns from now on.
  Connector(int fd, uint32_t masterId, const Options& options);
  ~Connector();
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Sends one request and collects its replies until every command has its status (or, for the
  // master list, until the list came). Replies of other requests are skipped; when only those
  // came within the bound the result is TMEX_E_PROTOCOL, when nothing came TMEX_E_TIMEOUT.
  int16_t Exchange(uint8_t type, std::vector<Command> commands, std::vector<CommandResult>& results,
                   std::vector<uint32_t>* masters = nullptr);

  // A command's status byte as a code; ENODEV (the master went away) fails the link for good.
  int16_t StatusCode(uint8_t status);

  // False once the socket failed or the master went away.
  bool Healthy() const { return healthy_; }
  void Fail() { healthy_ = false; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending;

  void NextRequest(uint32_t& seq, uint32_t& ack);
  int16_t Send(const std::vector<uint8_t>& bytes);
  std::chrono::milliseconds BoundFor(const std::vector<Command>& commands) const;
  int16_t ReceiveDatagram(Clock::time_point deadline, std::vector<uint8_t>& buffer,
                          std::size_t& got);
  int16_t Take(const ReplyPart& part, Pending& p);
  int16_t TakeMasterList(const ReplyMessage& m, Pending& p);

  int fd_;
  uint32_t master_;
  uint32_t portId_ = 0;
  Options options_;
  uint32_t seq_ = 0;
  bool healthy_ = true;
};

// A NETLINK_CONNECTOR socket joined to the w1 group where allowed: the socket Open uses, or -1
// with result set.
int OpenNetlinkSocket(int16_t& result);

}  // namespace tmex::w1kernel

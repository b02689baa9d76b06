// What the driver core calls: opening a kernel bus master and the link operations, each one
// request to the kernel's w1 connector with its replies matched on seq and ack.
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "tmex/tmex.h"
#include "tmex/w1kernel/w1_netlink.h"
#include "tmex/w1kernel/w1kernel.h"

namespace tmex::w1kernel {

namespace {

using Clock = std::chrono::steady_clock;

// Blocks longer than this go out as several requests; one request then stays well inside the
// connector's message limit together with its reply.
constexpr std::size_t kMaxTouchChunk = 4096;
constexpr std::size_t kReceiveBufferSize = 65536;

struct CommandResult {
  uint8_t status = 0;
  std::vector<uint8_t> data;
};

bool HangUpLike(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN;
}

class KernelLink final : public Link {
 public:
  KernelLink(int fd, uint32_t masterId, const Options& options)
      : fd_(fd), master_(masterId), options_(options) {
    sockaddr_nl local{};
    socklen_t size = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        local.nl_family == AF_NETLINK) {
      portId_ = local.nl_pid;
    }
    // Start the numbering apart from other processes that may share the multicast group.
    seq_ = static_cast<uint32_t>(getpid()) << 16;
  }
  ~KernelLink() override { close(fd_); }

  int16_t Setup() override {
    std::vector<uint32_t> masters;
    int16_t r = ListMasters(masters);
    if (r < 0) return r;
    if (std::find(masters.begin(), masters.end(), master_) == masters.end()) {
      healthy_ = false;
      return TMEX_E_NO_ADAPTER;
    }
    ResetReply reply = ResetReply::NoPresence;
    r = Reset(reply);
    return r < 0 ? r : int16_t{1};
  }

  int16_t Reset(ResetReply& reply) override {
    std::vector<CommandResult> results;
    const int16_t r = Exchange(kMasterCmd, {Command{kCmdReset, {}}}, results);
    if (r < 0) return r;
    return ResetReplyOf(results[0].status, reply);
  }

  // The kernel offers no single time slot to user space.
  int16_t TouchBit(uint8_t /*bit*/) override { return TMEX_E_UNSUPPORTED; }

  bool Healthy() const override { return healthy_; }

  int16_t TouchByte(uint8_t byte) override {
    uint8_t data = byte;
    const int16_t r = TouchBlock(&data, 1);
    return r < 0 ? r : int16_t{data};
  }

  int16_t TouchBlock(uint8_t* data, std::size_t len) override {
    if (len > 0 && data == nullptr) return TMEX_E_BAD_ARGUMENT;
    for (std::size_t at = 0; at < len; at += kMaxTouchChunk) {
      const std::size_t n = std::min(kMaxTouchChunk, len - at);
      std::vector<CommandResult> results;
      int16_t r = Exchange(kMasterCmd, {Command{kCmdTouch, {data + at, data + at + n}}}, results);
      if (r < 0) return r;
      r = TouchResult(results[0], data + at, n);
      if (r < 0) return r;
    }
    return 0;
  }

  // One message, so the kernel holds the bus from the reset to the block's last byte. The kernel
  // runs every command of a message, so on a silent bus the block still goes out (nobody hears
  // it); the caller's buffer is then left as it was.
  int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) override {
    if (len == 0) return Reset(reply);
    if (data == nullptr) return TMEX_E_BAD_ARGUMENT;
    const std::size_t n = std::min(kMaxTouchChunk, len);
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, {Command{kCmdReset, {}}, Command{kCmdTouch, {data, data + n}}},
                         results);
    if (r < 0) return r;
    r = ResetReplyOf(results[0].status, reply);
    if (r < 0 || !Present(reply)) return r;
    r = TouchResult(results[1], data, n);
    if (r < 0) return r;
    return TouchBlock(data + n, len - n);
  }

  // The kernel searches the whole bus at once; one pass with these choices is then worked out
  // from the numbers it found. No number found counts as no presence.
  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override {
    result = SearchPassResult{};
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, {Command{kCmdSearch, {}}}, results);
    if (r < 0) return r;
    if (results[0].status != 0) return StatusCode(results[0].status);
    std::vector<Rom> ids;
    r = DecodeIds(results[0].data, ids);
    if (r < 0) return r;
    if (ids.empty()) {
      reply = ResetReply::NoPresence;
      return 0;
    }
    reply = ResetReply::Presence;
    result = PassOverIds(ids, choose);
    return 0;
  }

  int16_t ListMasters(std::vector<uint32_t>& masters) {
    masters.clear();
    std::vector<CommandResult> results;
    return Exchange(kListMasters, {}, results, &masters);
  }

 private:
  // Numbers a request: the status replies mirror ack, the data replies carry seq + 1, so the
  // two must differ, and ack stays clear of the kernel's events (ack 0).
  void NextRequest(uint32_t& seq, uint32_t& ack) {
    do {
      seq = ++seq_;
      ack = seq ^ 0x80000000u;
    } while (ack == seq + 1 || ack == 0 || seq + 1 == 0);
  }

  int16_t StatusCode(uint8_t status) {
    if (status == ENODEV) healthy_ = false;
    return CodeForErrno(status);
  }

  int16_t ResetReplyOf(uint8_t status, ResetReply& reply) {
    // The reset reports only whether the master saw a presence pulse.
    if (status == 0) {
      reply = ResetReply::Presence;
      return 0;
    }
    if (status == kResetNoPresenceStatus) {
      reply = ResetReply::NoPresence;
      return 0;
    }
    return StatusCode(status);
  }

  int16_t TouchResult(const CommandResult& result, uint8_t* data, std::size_t len) {
    if (result.status != 0) return StatusCode(result.status);
    if (result.data.size() != len) return TMEX_E_SHORT_REPLY;
    std::copy(result.data.begin(), result.data.end(), data);
    return 0;
  }

  int16_t Send(const std::vector<uint8_t>& bytes) {
    for (int tries = 0; tries < 8; ++tries) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(bytes.size())) return 0;
      if (sent >= 0) return TMEX_E_IO;
      if (errno == EINTR) continue;
      if (errno == EPERM || errno == EACCES) return TMEX_E_PERMISSION;
      if (errno == ENOBUFS || errno == EAGAIN) return TMEX_E_IO;
      healthy_ = false;
      return HangUpLike(errno) ? int16_t{TMEX_E_HANGUP} : int16_t{TMEX_E_IO};
    }
    return TMEX_E_IO;
  }

  // Sends one request and collects its replies until every command has its status (or, for the
  // master list, until the list came). Replies of other requests are skipped; when only those
  // came within the bound the result is TMEX_E_PROTOCOL, when nothing came TMEX_E_TIMEOUT.
  int16_t Exchange(uint8_t type, std::vector<Command> commands, std::vector<CommandResult>& results,
                   std::vector<uint32_t>* masters = nullptr) {
    Request request;
    NextRequest(request.seq, request.ack);
    request.portId = portId_;
    request.type = type;
    request.masterId = master_;
    request.commands = std::move(commands);
    std::vector<uint8_t> bytes;
    if (!EncodeRequest(request, bytes)) return TMEX_E_BAD_ARGUMENT;
    int16_t r = Send(bytes);
    if (r < 0) return r;

    results.assign(request.commands.size(), CommandResult{});
    std::size_t done = 0;
    bool sawOtherReplies = false;
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    const auto deadline = Clock::now() + options_.replyTimeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return sawOtherReplies ? TMEX_E_PROTOCOL : TMEX_E_TIMEOUT;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        healthy_ = false;
        return TMEX_E_IO;
      }
      if (ready == 0) continue;
      if ((p.revents & (POLLIN | POLLERR)) == 0) {
        healthy_ = false;
        return TMEX_E_HANGUP;
      }
      const ssize_t got = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // The socket's queue overflowed: replies may be lost, but the socket still works.
        if (errno == ENOBUFS) return TMEX_E_IO;
        healthy_ = false;
        return HangUpLike(errno) ? int16_t{TMEX_E_HANGUP} : int16_t{TMEX_E_IO};
      }
      if (got == 0) {
        healthy_ = false;
        return TMEX_E_HANGUP;
      }
      if (static_cast<std::size_t>(got) > buffer.size()) return TMEX_E_GARBLED;
      std::vector<ReplyPart> parts;
      r = DecodeDatagram(buffer.data(), static_cast<std::size_t>(got), parts);
      if (r < 0) return r;

      for (const ReplyPart& part : parts) {
        if (part.netlinkType == kNetlinkError) {
          if (part.netlinkError == 0 || part.errorSeq != request.seq) continue;
          if (part.netlinkError < 0 && part.netlinkError > -256) {
            return StatusCode(static_cast<uint8_t>(-part.netlinkError));
          }
          return TMEX_E_IO;
        }
        if (!part.isConnector || part.idx != kConnectorIdx || part.val != kConnectorVal) continue;
        const bool isStatus = part.ack == request.ack;
        const bool isData = part.ack == request.seq + 1;
        for (const ReplyMessage& m : part.messages) {
          // The kernel's events (devices found by its own search) share the group: not ours.
          if (m.type != type || (type == kMasterCmd && m.masterId != master_)) continue;
          if (part.seq != request.seq || (!isStatus && !isData)) {
            sawOtherReplies = true;
            continue;
          }
          if (type == kListMasters) {
            if (m.status != 0) return StatusCode(m.status);
            if (m.payload.size() % 4 != 0) return TMEX_E_GARBLED;
            for (std::size_t at = 0; at < m.payload.size(); at += 4) {
              uint32_t id = 0;
              std::memcpy(&id, m.payload.data() + at, sizeof id);
              if (masters != nullptr) masters->push_back(id);
            }
            return 0;
          }
          if (isStatus) {
            // A status without a command: the kernel could not take the message at all.
            if (m.commands.empty())
              return m.status != 0 ? StatusCode(m.status) : int16_t{TMEX_E_PROTOCOL};
            if (done >= results.size() || m.commands[0].code != request.commands[done].code) {
              return TMEX_E_PROTOCOL;
            }
            results[done++].status = m.status;
            if (done == results.size()) return 0;
          } else {
            for (const Command& c : m.commands) {
              if (done >= results.size() || c.code != request.commands[done].code) {
                return TMEX_E_PROTOCOL;
              }
              auto& data = results[done].data;
              data.insert(data.end(), c.data.begin(), c.data.end());
            }
          }
        }
      }
    }
  }

  int fd_;
  uint32_t master_;
  uint32_t portId_ = 0;
  Options options_;
  uint32_t seq_ = 0;
  bool healthy_ = true;
};

int16_t CodeForSocketErrno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return TMEX_E_PERMISSION;
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
      // No netlink connector in this kernel: it has no bus masters to offer.
      return TMEX_E_PORT_NUM;
    default:
      return TMEX_E_OPEN;
  }
}

// A NETLINK_CONNECTOR socket joined to the w1 group. Joining needs CAP_NET_ADMIN; without it
// the socket is bound without the group, which is enough for kernels that answer the sender
// alone (all since 3.16).
int OpenNetlinkSocket(int16_t& result) {
  struct stat st {};
  if (stat("/sys/bus/w1", &st) != 0) {
    result = TMEX_E_PORT_NUM;  // the kernel's w1 subsystem is not loaded
    return -1;
  }
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (fd < 0) {
    result = CodeForSocketErrno(errno);
    return -1;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;  // the kernel assigns the port
  local.nl_groups = 1u << (kW1Group - 1);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  if (rc != 0 && (errno == EPERM || errno == EACCES)) {
    local.nl_groups = 0;
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (rc == 0) rc = connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  if (rc != 0) {
    result = CodeForSocketErrno(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<Link> Open(int16_t port, int16_t& result, const SocketOpener& openSocket,
                           const Options& options) {
  if (port < 0) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  int16_t openResult = TMEX_E_OPEN;
  const int fd = openSocket ? openSocket(openResult) : -1;
  if (fd < 0) {
    result = openResult < 0 ? openResult : int16_t{TMEX_E_OPEN};
    return nullptr;
  }
  auto link = std::make_unique<KernelLink>(fd, static_cast<uint32_t>(port), options);
  std::vector<uint32_t> masters;
  const int16_t r = link->ListMasters(masters);
  if (r < 0) {
    result = r;
    return nullptr;
  }
  if (std::find(masters.begin(), masters.end(), static_cast<uint32_t>(port)) == masters.end()) {
    result = TMEX_E_PORT_NUM;
    return nullptr;
  }
  result = 1;
  return link;
}

std::unique_ptr<Link> Open(int16_t port, int16_t& result) {
  return Open(port, result, &OpenNetlinkSocket);
}

}  // namespace tmex::w1kernel

#include "tmex/w1kernel/connector.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tmex/onewire/onewire.h"

namespace tmex::w1kernel {

namespace {

constexpr std::size_t kReceiveBufferSize = 65536;
constexpr int16_t kMoreToCome = 1;

bool HangUpLike(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN;
}

}  // namespace

// One request in flight and what has come back for it.
struct Connector::Pending {
  Request request;
  std::vector<CommandResult> results;
  std::size_t done = 0;  // commands with their status
  std::vector<uint32_t>* masters = nullptr;
  bool sawOtherReplies = false;
};

Connector::Connector(int fd, uint32_t masterId, const Options& options)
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

Connector::~Connector() { close(fd_); }

// Numbers a request: the status replies mirror ack, the data replies carry seq + 1, so the
// two must differ, and ack stays clear of the kernel's events (ack 0).
void Connector::NextRequest(uint32_t& seq, uint32_t& ack) {
  do {
    seq = ++seq_;
    ack = seq ^ 0x80000000u;
  } while (ack == seq + 1 || ack == 0 || seq + 1 == 0);
}

int16_t Connector::StatusCode(uint8_t status) {
  if (status == ENODEV) healthy_ = false;
  return CodeForErrno(status);
}

int16_t Connector::Send(const std::vector<uint8_t>& bytes) {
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

// The kernel touches bit by bit, so a request's bound grows with the bytes it touches.
std::chrono::milliseconds Connector::BoundFor(const std::vector<Command>& commands) const {
  std::size_t bytes = 0;
  for (const Command& c : commands) bytes += c.code == kCmdReset ? 1 : c.data.size();
  return options_.replyTimeout + options_.perByte * static_cast<int64_t>(bytes);
}

// Waits until deadline for one datagram; got is its length. TMEX_E_TIMEOUT when none came.
int16_t Connector::ReceiveDatagram(Clock::time_point deadline, std::vector<uint8_t>& buffer,
                                   std::size_t& got) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TMEX_E_TIMEOUT;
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
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // The queue overflowed with the group's events: the socket still works, and a reply
      // that was lost runs into the bound.
      if (errno == ENOBUFS) continue;
      healthy_ = false;
      return HangUpLike(errno) ? int16_t{TMEX_E_HANGUP} : int16_t{TMEX_E_IO};
    }
    if (n == 0) {
      healthy_ = false;
      return TMEX_E_HANGUP;
    }
    if (static_cast<std::size_t>(n) > buffer.size()) return TMEX_E_GARBLED;
    got = static_cast<std::size_t>(n);
    return 0;
  }
}

// Takes what one reply part says about the pending request: 0 once the request is complete,
// kMoreToCome, or a negative code.
int16_t Connector::Take(const ReplyPart& part, Pending& p) {
  const Request& request = p.request;
  if (part.netlinkType == kNetlinkError) {
    if (part.netlinkError == 0 || part.errorSeq != request.seq) return kMoreToCome;
    if (part.netlinkError < 0 && part.netlinkError > -256) {
      return StatusCode(static_cast<uint8_t>(-part.netlinkError));
    }
    return TMEX_E_IO;
  }
  if (!part.isConnector || part.idx != kConnectorIdx || part.val != kConnectorVal) {
    return kMoreToCome;
  }
  const bool isStatus = part.ack == request.ack;
  const bool isData = part.ack == request.seq + 1;
  for (const ReplyMessage& m : part.messages) {
    // The kernel's events (devices found by its own search) share the group: not ours.
    if (m.type != request.type || (request.type == kMasterCmd && m.masterId != master_)) continue;
    if (part.seq != request.seq || (!isStatus && !isData)) {
      p.sawOtherReplies = true;
      continue;
    }
    if (request.type == kListMasters) return TakeMasterList(m, p);
    if (isStatus) {
      // A status without a command: the kernel could not take the message at all.
      if (m.commands.empty())
        return m.status != 0 ? StatusCode(m.status) : int16_t{TMEX_E_PROTOCOL};
      if (p.done >= p.results.size() || m.commands[0].code != request.commands[p.done].code) {
        return TMEX_E_PROTOCOL;
      }
      p.results[p.done++].status = m.status;
      if (p.done == p.results.size()) return 0;
      continue;
    }
    for (const Command& c : m.commands) {
      if (p.done >= p.results.size() || c.code != request.commands[p.done].code) {
        return TMEX_E_PROTOCOL;
      }
      auto& data = p.results[p.done].data;
      data.insert(data.end(), c.data.begin(), c.data.end());
    }
  }
  return kMoreToCome;
}

int16_t Connector::TakeMasterList(const ReplyMessage& m, Pending& p) {
  if (m.status != 0) return StatusCode(m.status);
  if (m.payload.size() % 4 != 0) return TMEX_E_GARBLED;
  for (std::size_t at = 0; at < m.payload.size(); at += 4) {
    uint32_t id = 0;
    std::memcpy(&id, m.payload.data() + at, sizeof id);
    if (p.masters != nullptr) p.masters->push_back(id);
  }
  return 0;
}

// Sends one request and collects its replies until every command has its status (or, for the
// master list, until the list came). Replies of other requests are skipped; when only those
// came within the bound the result is TMEX_E_PROTOCOL, when nothing came TMEX_E_TIMEOUT.
int16_t Connector::Exchange(uint8_t type, std::vector<Command> commands,
                            std::vector<CommandResult>& results, std::vector<uint32_t>* masters) {
  Pending p;
  NextRequest(p.request.seq, p.request.ack);
  p.request.portId = portId_;
  p.request.type = type;
  p.request.masterId = master_;
  p.request.commands = std::move(commands);
  p.results.assign(p.request.commands.size(), CommandResult{});
  p.masters = masters;
  std::vector<uint8_t> bytes;
  if (!EncodeRequest(p.request, bytes)) return TMEX_E_BAD_ARGUMENT;
  int16_t r = Send(bytes);
  if (r < 0) return r;

  std::vector<uint8_t> buffer(kReceiveBufferSize);
  const auto deadline = Clock::now() + BoundFor(p.request.commands);
  for (;;) {
    std::size_t got = 0;
    r = ReceiveDatagram(deadline, buffer, got);
    if (r == TMEX_E_TIMEOUT && p.sawOtherReplies) return TMEX_E_PROTOCOL;
    if (r < 0) return r;
    std::vector<ReplyPart> parts;
    r = DecodeDatagram(buffer.data(), got, parts);
    if (r < 0) return r;
    for (const ReplyPart& part : parts) {
      r = Take(part, p);
      if (r <= 0) {
        if (r == 0) results = std::move(p.results);
        return r;
      }
    }
  }
}

namespace {

int16_t CodeForSocketErrno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return TMEX_E_PERMISSION;
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
      // No netlink connector in this kernel: the masters it may have cannot be reached.
      return TMEX_E_UNSUPPORTED;
    default:
      return TMEX_E_OPEN;
  }
}

// Whether the w1 core registered its netlink handler. When the list cannot be read, the
// requests themselves will tell.
bool W1HandlerRegistered() {
  std::ifstream list("/proc/net/connector");
  if (!list) return true;
  std::ostringstream text;
  text << list.rdbuf();
  return ConnectorListsW1(text.str());
}

}  // namespace

// Joining the w1 group needs CAP_NET_ADMIN; without it the socket is bound without the group,
// which is enough for kernels that answer the sender alone (all since 3.16).
int OpenNetlinkSocket(int16_t& result) {
  struct stat st {};
  if (stat("/sys/bus/w1", &st) != 0) {
    result = TMEX_E_PORT_NUM;  // the kernel's w1 subsystem is not loaded
    return -1;
  }
  if (!W1HandlerRegistered()) {
    // The connector would drop every request unanswered.
    result = TMEX_E_UNSUPPORTED;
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
  // Events of the whole group must not fail our requests when they overflow the queue.
  const int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  return fd;
}

}  // namespace tmex::w1kernel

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
#include <fstream>
#include <sstream>
#include <vector>

#include "tmex/tmex.h"
#include "tmex/w1kernel/w1_netlink.h"
#include "tmex/w1kernel/w1kernel.h"

namespace tmex::w1kernel {

namespace {

using Clock = std::chrono::steady_clock;

// Touches outside a transaction go out in pieces of this size, so each request's bound stays
// short even on a master that needs milliseconds a bit.
constexpr std::size_t kMaxTouchChunk = 256;
// A transaction is sent again whole with every touch (see Transaction), so it must stay short.
constexpr std::size_t kMaxTransaction = 1024;
constexpr std::size_t kReceiveBufferSize = 65536;
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kMatchRom = 0x55;
// F0, then per bit of the number two read slots and a write, eight slots a byte.
constexpr std::size_t kSearchSlotBytes = 1 + 64 * 3 / 8;

struct CommandResult {
  uint8_t status = 0;
  std::vector<uint8_t> data;
};

bool HangUpLike(int err) {
  return err == EPIPE || err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN;
}

// Search ROM that follows rom's bits only, as one touch: F0, then per bit two read slots and
// the write of rom's bit, packed eight slots a byte in wire order.
std::vector<uint8_t> SearchSlotsFor(const Rom& rom) {
  std::vector<uint8_t> bytes(kSearchSlotBytes, 0);
  bytes[0] = kSearchRom;
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int slot = 3 * i + j;
      if (j < 2 || RomBit(rom, i)) bytes[1 + slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
    }
  }
  return bytes;
}

enum class Answer { Answered, Absent, Short, Garbled };

// A bus held low reads 0 in every slot; the kernel reports only presence, and a short passes
// for it.
bool AllZero(const std::vector<uint8_t>& echo) {
  return std::all_of(echo.begin(), echo.end(), [](uint8_t b) { return b == 0; });
}

// What the echo of SearchSlotsFor(rom) shows: a device that holds rom's bit pulls that bit's
// read (the first for a 0, the complement for a 1) low. Nobody drives the master's write slots,
// so they must read back as written.
Answer SearchAnswer(const Rom& rom, const std::vector<uint8_t>& echo) {
  if (echo.size() != kSearchSlotBytes) return Answer::Garbled;
  if (AllZero(echo)) return Answer::Short;
  if (echo[0] != kSearchRom) return Answer::Garbled;
  const auto slot = [&](int k) { return ((echo[1 + k / 8] >> (k % 8)) & 1) != 0; };
  for (int i = 0; i < 64; ++i) {
    const bool bit = RomBit(rom, i);
    if (slot(3 * i + 2) != bit) return Answer::Garbled;
    if (bit ? slot(3 * i + 1) : slot(3 * i)) return Answer::Absent;
  }
  return Answer::Answered;
}

// Everything touched since the last reset. The kernel holds the bus only for the commands of
// one message; between two of ours its own search or w1_therm may select another chip. So each
// touch goes out again from the reset on (and, after Select, from the search that proves the
// chip is there), with all bytes touched since, in one message; what was read before must read
// the same again, or the touch fails.
struct Transaction {
  bool open = false;
  bool verify = false;  // starts with the search restricted to rom
  Rom rom{};
  ResetReply reply = ResetReply::NoPresence;  // of the reset that opened it
  std::vector<uint8_t> sent;
  std::vector<uint8_t> echo;
};

// One request in flight and what has come back for it.
struct Pending {
  Request request;
  std::vector<CommandResult> results;
  std::size_t done = 0;  // commands with their status
  std::vector<uint32_t>* masters = nullptr;
  bool sawOtherReplies = false;
};

constexpr int16_t kMoreToCome = 1;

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
    tx_ = {};
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, {Command{kCmdReset, {}}}, results);
    if (r < 0) return r;
    r = ResetReplyOf(results[0].status, reply);
    if (r < 0) return r;
    tx_.open = true;
    tx_.reply = reply;
    return 0;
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
    if (len == 0) return 0;
    if (data == nullptr) return TMEX_E_BAD_ARGUMENT;
    if (!tx_.open) return TouchOutsideTransaction(data, len);

    if (tx_.sent.size() + len > kMaxTransaction) return TMEX_E_UNSUPPORTED;
    const std::vector<uint8_t> bytes(data, data + len);
    std::vector<uint8_t> echo;
    const int16_t r = Replay(bytes, echo);
    if (r < 0) return r;
    std::copy(echo.begin(), echo.end(), data);
    tx_.sent.insert(tx_.sent.end(), bytes.begin(), bytes.end());
    tx_.echo.insert(tx_.echo.end(), echo.begin(), echo.end());
    return 0;
  }

  // One message, so the kernel holds the bus from the reset to the block's last byte. The kernel
  // runs every command of a message, so on a silent bus the block still goes out (nobody hears
  // it); the caller's buffer is then left as it was.
  int16_t ResetAndBlock(ResetReply& reply, uint8_t* data, std::size_t len) override {
    if (len == 0) return Reset(reply);
    if (data == nullptr) return TMEX_E_BAD_ARGUMENT;
    tx_ = {};
    if (len > kMaxTransaction) return TMEX_E_UNSUPPORTED;
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd,
                         {Command{kCmdReset, {}}, Command{kCmdTouch, {data, data + len}}}, results);
    if (r < 0) return r;
    r = ResetReplyOf(results[0].status, reply);
    if (r < 0) return r;
    std::vector<uint8_t> echo;
    r = TouchResult(results[1], len, echo);
    if (r < 0) return r;
    tx_.open = true;
    tx_.reply = reply;
    tx_.sent.assign(data, data + len);
    tx_.echo = echo;
    if (Present(reply)) std::copy(echo.begin(), echo.end(), data);
    return 0;
  }

  // The search restricted to rom, a reset and Match ROM in one message, so nothing else can
  // take the bus between proving the chip is there and selecting it.
  int16_t Select(const Rom& rom, ResetReply& reply, bool& selected) override {
    selected = false;
    tx_ = {};
    std::vector<uint8_t> match{kMatchRom};
    match.insert(match.end(), rom.begin(), rom.end());
    std::vector<Command> commands = CheckCommands(rom);
    commands.push_back(Command{kCmdReset, {}});
    commands.push_back(Command{kCmdTouch, match});
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, std::move(commands), results);
    if (r < 0) return r;
    Answer answer = Answer::Absent;
    r = CheckAnswer(results, rom, reply, answer);
    if (r < 0) return r;
    switch (answer) {
      case Answer::Answered:
        break;
      case Answer::Absent:
        return 0;
      case Answer::Short:
        reply = ResetReply::Short;
        return 0;
      case Answer::Garbled:
        return TMEX_E_GARBLED;
    }
    r = ResetReplyOf(results[2].status, reply);
    if (r < 0 || !Present(reply)) return r;
    std::vector<uint8_t> echo;
    r = TouchResult(results[3], match.size(), echo);
    if (r < 0) return r;
    if (echo != match) {
      if (!AllZero(echo)) return TMEX_E_GARBLED;
      reply = ResetReply::Short;
      return 0;
    }
    tx_.open = true;
    tx_.verify = true;
    tx_.rom = rom;
    tx_.reply = reply;
    tx_.sent = match;
    tx_.echo = echo;
    selected = true;
    return 0;
  }

  // The kernel searches the whole bus at once; one pass with these choices is then worked out
  // from the numbers it found, which serve every pass of the same search. No number found counts
  // as no presence.
  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override {
    result = SearchPassResult{};
    tx_ = {};  // the kernel's search ends with some chip selected
    if (choose == Rom{} || !searched_) {
      const int16_t r = SearchBus();
      if (r < 0) return r;
    }
    if (ids_.empty()) {
      reply = ResetReply::NoPresence;
      return 0;
    }
    reply = ResetReply::Presence;
    result = PassOverIds(ids_, choose);
    return 0;
  }

  int16_t ListMasters(std::vector<uint32_t>& masters) {
    masters.clear();
    std::vector<CommandResult> results;
    return Exchange(kListMasters, {}, results, &masters);
  }

 private:
  int16_t SearchBus() {
    searched_ = false;
    ids_.clear();
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, {Command{kCmdSearch, {}}}, results);
    if (r < 0) return r;
    if (results[0].status != 0) return StatusCode(results[0].status);
    r = DecodeIds(results[0].data, ids_);
    if (r < 0) return r;
    // The kernel passes on what the master read without a CRC check; a DS2490 can report part
    // of a number.
    std::erase_if(ids_, [](const Rom& id) { return Crc8(id.data(), 7) != id[7]; });
    searched_ = true;
    return 0;
  }

  int16_t TouchOutsideTransaction(uint8_t* data, std::size_t len) {
    for (std::size_t at = 0; at < len; at += kMaxTouchChunk) {
      const std::size_t n = std::min(kMaxTouchChunk, len - at);
      std::vector<CommandResult> results;
      int16_t r = Exchange(kMasterCmd, {Command{kCmdTouch, {data + at, data + at + n}}}, results);
      if (r < 0) return r;
      std::vector<uint8_t> echo;
      r = TouchResult(results[0], n, echo);
      if (r < 0) return r;
      std::copy(echo.begin(), echo.end(), data + at);
    }
    return 0;
  }

  // A reset and the search restricted to rom: the check that the chip is there.
  static std::vector<Command> CheckCommands(const Rom& rom) {
    return {Command{kCmdReset, {}}, Command{kCmdTouch, SearchSlotsFor(rom)}};
  }

  // What the check's results (the first two) say of rom; Absent too when the reset saw no
  // presence, which reply then tells.
  int16_t CheckAnswer(const std::vector<CommandResult>& results, const Rom& rom, ResetReply& reply,
                      Answer& answer) {
    int16_t r = ResetReplyOf(results[0].status, reply);
    if (r < 0) return r;
    answer = Answer::Absent;
    if (!Present(reply)) return 0;
    std::vector<uint8_t> echo;
    r = TouchResult(results[1], kSearchSlotBytes, echo);
    if (r < 0) return r;
    answer = SearchAnswer(rom, echo);
    return 0;
  }

  // Sends the transaction again with bytes after it; echo gets what came back for bytes.
  // TMEX_E_PROTOCOL when the bus no longer answers as it did: the chip stopped answering, or
  // something changed what it reads between two of our messages.
  int16_t Replay(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& echo) {
    std::vector<Command> commands;
    if (tx_.verify) commands = CheckCommands(tx_.rom);
    std::vector<uint8_t> all = tx_.sent;
    all.insert(all.end(), bytes.begin(), bytes.end());
    commands.push_back(Command{kCmdReset, {}});
    commands.push_back(Command{kCmdTouch, all});
    std::vector<CommandResult> results;
    int16_t r = Exchange(kMasterCmd, std::move(commands), results);
    if (r < 0) return r;
    std::size_t at = 0;
    ResetReply reply = ResetReply::NoPresence;
    if (tx_.verify) {
      Answer answer = Answer::Absent;
      r = CheckAnswer(results, tx_.rom, reply, answer);
      if (r < 0) return r;
      if (answer == Answer::Short) return TMEX_E_BUS_SHORT;
      if (answer != Answer::Answered) return TMEX_E_PROTOCOL;
      at = 2;
    }
    r = ResetReplyOf(results[at].status, reply);
    if (r < 0) return r;
    if (Present(reply) != Present(tx_.reply)) return TMEX_E_PROTOCOL;
    std::vector<uint8_t> touched;
    r = TouchResult(results[at + 1], all.size(), touched);
    if (r < 0) return r;
    if (!std::equal(tx_.echo.begin(), tx_.echo.end(), touched.begin())) return TMEX_E_PROTOCOL;
    echo.assign(touched.begin() + static_cast<std::ptrdiff_t>(tx_.echo.size()), touched.end());
    return 0;
  }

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

  int16_t TouchResult(const CommandResult& result, std::size_t len, std::vector<uint8_t>& echo) {
    if (result.status != 0) return StatusCode(result.status);
    if (result.data.size() != len) return TMEX_E_SHORT_REPLY;
    echo = result.data;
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

  // The kernel touches bit by bit, so a request's bound grows with the bytes it touches.
  std::chrono::milliseconds BoundFor(const std::vector<Command>& commands) const {
    std::size_t bytes = 0;
    for (const Command& c : commands) bytes += c.code == kCmdReset ? 1 : c.data.size();
    return options_.replyTimeout + options_.perByte * static_cast<int64_t>(bytes);
  }

  // Waits until deadline for one datagram; got is its length. TMEX_E_TIMEOUT when none came.
  int16_t ReceiveDatagram(Clock::time_point deadline, std::vector<uint8_t>& buffer,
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
        // The socket's queue overflowed: replies may be lost, but the socket still works.
        if (errno == ENOBUFS) return TMEX_E_IO;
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
  int16_t Take(const ReplyPart& part, Pending& p) {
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

  int16_t TakeMasterList(const ReplyMessage& m, Pending& p) {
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
  int16_t Exchange(uint8_t type, std::vector<Command> commands, std::vector<CommandResult>& results,
                   std::vector<uint32_t>* masters = nullptr) {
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

  int fd_;
  uint32_t master_;
  uint32_t portId_ = 0;
  Options options_;
  uint32_t seq_ = 0;
  bool healthy_ = true;
  Transaction tx_;
  std::vector<Rom> ids_;  // of the last whole-bus search
  bool searched_ = false;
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

// Whether the w1 core registered its netlink handler. When the list cannot be read, the
// requests themselves will tell.
bool W1HandlerRegistered() {
  std::ifstream list("/proc/net/connector");
  if (!list) return true;
  std::ostringstream text;
  text << list.rdbuf();
  return ConnectorListsW1(text.str());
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

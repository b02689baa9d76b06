// What the driver core calls: opening a kernel bus master and the link operations, each one
// request to the kernel's w1 connector (connector.cpp).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tmex/onewire/onewire.h"
#include "tmex/onewire/thermometers.h"
#include "tmex/w1kernel/connector.h"
#include "tmex/w1kernel/sysfs.h"
#include "tmex/w1kernel/w1_netlink.h"
#include "tmex/w1kernel/w1kernel.h"
#include "tmex/w1kernel/w1kernel_testing.h"

namespace tmex::w1kernel {

namespace {

// Touches outside a transaction go out in pieces of this size, so each request's bound stays
// short even on a master that needs milliseconds a bit.
constexpr std::size_t kMaxTouchChunk = 256;
// A transaction is sent again whole with every touch (see Transaction), so it must stay short.
constexpr std::size_t kMaxTransaction = 1024;

// "28-00000b7c33e5": the name the w1 core gives a chip, its family and serial number in hex.
std::string ChipName(const Rom& rom) {
  char name[20];
  std::snprintf(name, sizeof name, "%02x-%02x%02x%02x%02x%02x%02x", rom[0], rom[6], rom[5], rom[4],
                rom[3], rom[2], rom[1]);
  return name;
}

// What w1_therm's temperature file holds after a conversion: millidegrees and a newline. It
// reads empty when the conversion or w1_therm's read of the chip failed.
bool IsReading(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  char* end = nullptr;
  errno = 0;
  (void)std::strtol(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\n';
}

// What a transaction touched, in order. The kernel sends writes and reads to the master's block
// operations (one USB transfer each on a DS2490) but touches bit by bit. A block of all ones
// is a read; any other block is a touch, as the link's contract has it (its ones are read
// slots a chip may pull low); writes come only from WriteThenRead, where the caller says so.
struct Piece {
  uint8_t code = kCmdTouch;   // kCmdRead, kCmdWrite or kCmdTouch
  std::vector<uint8_t> data;  // what was written, or what came back
};

// Everything touched since the last reset or selection. The kernel holds the bus only for the
// commands of one message; between two of ours its own search, w1_therm or another program may
// select another chip. So each touch goes out again from the reset on (after Select: the reset
// and Match ROM) with all pieces since, in one message; what was read before must read the same
// again, or the touch fails.
struct Transaction {
  bool open = false;
  bool selected = false;  // opened by Select: starts with Match ROM of rom
  Rom rom{};
  ResetReply reply = ResetReply::NoPresence;  // of the reset that opened it
  std::vector<Piece> pieces;

  std::size_t Bytes() const {
    std::size_t n = selected ? 1 + rom.size() : 0;
    for (const Piece& p : pieces) n += p.data.size();
    return n;
  }
};

// The one request of a transaction with next after it: the reset, then its pieces, writes that
// follow each other as one write. commandOf[i] is the command piece i went into, next's last.
struct Built {
  std::vector<Command> commands;
  std::vector<std::size_t> commandOf;
};

Built BuildRequest(const Transaction& tx, const Piece& next) {
  Built b;
  b.commands.push_back(Command{kCmdReset, {}});
  const auto add = [&](uint8_t code, const std::vector<uint8_t>& data) {
    Command& last = b.commands.back();
    if (code == kCmdWrite && last.code == kCmdWrite) {
      last.data.insert(last.data.end(), data.begin(), data.end());
    } else {
      b.commands.push_back(Command{code, data});
    }
    return b.commands.size() - 1;
  };
  if (tx.selected) {
    std::vector<uint8_t> match{kMatchRom};
    match.insert(match.end(), tx.rom.begin(), tx.rom.end());
    add(kCmdWrite, match);
  }
  for (const Piece& p : tx.pieces) b.commandOf.push_back(add(p.code, p.data));
  b.commandOf.push_back(add(next.code, next.data));
  return b;
}

class KernelLink final : public Link {
 public:
  KernelLink(int fd, uint32_t masterId, const Options& options)
      : kernel_(fd, masterId, options), master_(masterId), options_(options) {}

  int16_t Setup() override {
    std::vector<uint32_t> masters;
    int16_t r = ListMasters(masters);
    if (r < 0) return r;
    if (std::find(masters.begin(), masters.end(), master_) == masters.end()) {
      kernel_.Fail();
      return TMEX_E_NO_ADAPTER;
    }
    ResetReply reply = ResetReply::NoPresence;
    r = Reset(reply);
    return r < 0 ? r : int16_t{1};
  }

  int16_t Reset(ResetReply& reply) override {
    tx_ = {};
    std::vector<CommandResult> results;
    int16_t r = kernel_.Exchange(kMasterCmd, {Command{kCmdReset, {}}}, results);
    if (r < 0) return r;
    r = ResetReplyOf(results[0].status, reply);
    if (r < 0) return r;
    tx_.open = true;
    tx_.reply = reply;
    return 0;
  }

  // The kernel offers no single time slot to user space.
  int16_t TouchBit(uint8_t /*bit*/) override { return TMEX_E_UNSUPPORTED; }

  bool Healthy() const override { return kernel_.Healthy(); }

  int16_t TouchByte(uint8_t byte) override {
    uint8_t data = byte;
    const int16_t r = TouchBlock(&data, 1);
    return r < 0 ? r : int16_t{data};
  }

  int16_t TouchBlock(uint8_t* data, std::size_t len) override {
    if (len == 0) return 0;
    if (data == nullptr) return TMEX_E_BAD_ARGUMENT;
    if (!tx_.open) return TouchOutsideTransaction(data, len);
    if (tx_.Bytes() + len > kMaxTransaction) return TMEX_E_UNSUPPORTED;
    Piece next{AllAre({data, len}, kReadSlots) ? kCmdRead : kCmdTouch, {data, data + len}};
    const int16_t r = Replay(next);
    if (r < 0) return r;
    std::copy(next.data.begin(), next.data.end(), data);
    tx_.pieces.push_back(std::move(next));
    return 0;
  }

  // The write and the read as two pieces of the transaction, sent in one request.
  int16_t WriteThenRead(const uint8_t* out, std::size_t outLen, uint8_t* in, std::size_t inLen,
                        bool& echoed) override {
    // Outside a transaction the block is touched, with a real echo.
    if (!tx_.open) return Link::WriteThenRead(out, outLen, in, inLen, echoed);
    echoed = true;  // the kernel hands back what was written
    if (tx_.Bytes() + outLen + inLen > kMaxTransaction) return TMEX_E_UNSUPPORTED;
    Piece write{kCmdWrite, {out, out + outLen}};
    if (inLen == 0) {
      const int16_t r = Replay(write);
      if (r == 0) tx_.pieces.push_back(std::move(write));
      return r;
    }
    tx_.pieces.push_back(std::move(write));
    Piece read{kCmdRead, std::vector<uint8_t>(inLen, 0xFF)};
    const int16_t r = Replay(read);
    if (r < 0) {
      tx_.pieces.pop_back();
      return r;
    }
    std::copy(read.data.begin(), read.data.end(), in);
    tx_.pieces.push_back(std::move(read));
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
    Transaction tx;
    Piece touch{kCmdTouch, {data, data + len}};
    const int16_t r = Run(tx, touch, reply);
    if (r < 0) return r;
    tx.open = true;
    tx.reply = reply;
    if (Present(reply)) std::copy(touch.data.begin(), touch.data.end(), data);
    tx.pieces.push_back(std::move(touch));
    tx_ = std::move(tx);
    return 0;
  }

  // The kernel's list of the chips it found (W1_CMD_LIST_SLAVES: no bus traffic) says whether the
  // chip is there. Never the kernel's search over netlink: on Linux 6.1, when it finds a chip the
  // kernel does not list, the kernel attaches it on a path that leaves the master's mutex held
  // for good (its own search, sysfs writes to the master and rmmod then hang). A thermometer
  // proves itself by its scratchpad instead (the driver core's guard), so only other chips come
  // here: one the kernel lists is selected (the list is its search's last word, so a chip gone
  // since stays selectable until the kernel drops it), one it does not list is not.
  int16_t Select(const Rom& rom, ResetReply& reply, bool& selected) override {
    selected = false;
    tx_ = {};
    int16_t r = ListChips();
    if (r < 0) return r;
    reply = ResetReply::Presence;
    if (std::find(ids_.begin(), ids_.end(), rom) == ids_.end()) {
      return ids_.empty() ? EmptyBusReply(reply) : int16_t{0};
    }
    return MatchRom(rom, reply, selected);
  }

  // No search: the selection goes out with the next touch, whose answer must prove itself.
  // The kernel hands back what was written, so there is no echo to compare.
  int16_t MatchRom(const Rom& rom, ResetReply& reply, bool& matched) override {
    tx_ = {};
    tx_.open = true;
    tx_.selected = true;
    tx_.rom = rom;
    tx_.reply = reply = ResetReply::Presence;
    matched = true;
    return 0;
  }

  // The chips the kernel lists (see Select), as if one search had found them; one pass with
  // these choices is worked out from them, and the list serves every pass of the same search.
  // An empty list counts as no presence.
  int16_t SearchPass(const Rom& choose, ResetReply& reply, SearchPassResult& result) override {
    result = SearchPassResult{};
    tx_ = {};
    if (choose == Rom{} || !listed_) {
      const int16_t r = ListChips();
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

  // Convert T to the selected thermometer under the master's strong pull-up, by w1_therm: reading
  // its temperature file selects the chip, converts it with the pull-up where w1_therm found it
  // parasite-powered, and reads it, all in the kernel, within Options::conversionTimeout. Nothing
  // else goes to the kernel meanwhile: w1_therm lets go of the bus lock during the conversion,
  // and a request of ours then would end the pull-up early. The value is not taken from the
  // file; the caller reads the scratchpad and checks it as every reading's. TMEX_E_UNSUPPORTED
  // where w1_therm is not bound to the chip (no such file).
  int16_t TouchByteWithPullup(uint8_t byte) override {
    if (byte != kConvertT || !tx_.open || !tx_.selected || !tx_.pieces.empty() ||
        !IsThermometer(tx_.rom[0])) {
      return TMEX_E_UNSUPPORTED;
    }
    const std::string path = options_.devices + "/w1_bus_master" + std::to_string(master_) + "/" +
                             ChipName(tx_.rom) + "/temperature";
    tx_ = {};  // the kernel selected the chip itself and has used the bus since
    std::string text;
    const int err = ReadBounded(path, options_.conversionTimeout, text);
    if (err == ENOENT || err == ENOTDIR) return TMEX_E_UNSUPPORTED;
    if (err == ETIMEDOUT) return TMEX_E_TIMEOUT;
    if (err != 0) return CodeForErrno(err);
    if (!IsReading(text)) return TMEX_E_NO_CONVERSION;
    return byte;
  }

  int16_t ListMasters(std::vector<uint32_t>& masters) {
    masters.clear();
    std::vector<CommandResult> results;
    return kernel_.Exchange(kListMasters, {}, results, &masters);
  }

 private:
  int16_t ListChips() {
    listed_ = false;
    ids_.clear();
    std::vector<CommandResult> results;
    int16_t r = kernel_.Exchange(kMasterCmd, {Command{kCmdListSlaves, {}}}, results);
    if (r < 0) return r;
    if (results[0].status != 0) return kernel_.StatusCode(results[0].status);
    r = DecodeIds(results[0].data, ids_);
    if (r < 0) return r;
    // A chip added by hand (W1_CMD_SLAVE_ADD, w1_master_add) is listed without a CRC check.
    std::erase_if(ids_, [](const Rom& id) { return id == Rom{} || Crc8(id.data(), 7) != id[7]; });
    listed_ = true;
    return 0;
  }

  // No chip listed: an empty bus or a short, which the kernel's reset cannot tell apart (a DS2490
  // reports presence on either). One read slot byte does: a shorted bus reads 0.
  int16_t EmptyBusReply(ResetReply& reply) {
    Transaction tx;
    Piece read{kCmdRead, {0xFF}};
    const int16_t r = Run(tx, read, reply);
    if (r < 0) return r;
    if (Present(reply) && read.data[0] == 0x00) reply = ResetReply::Short;
    return 0;
  }

  int16_t TouchOutsideTransaction(uint8_t* data, std::size_t len) {
    for (std::size_t at = 0; at < len; at += kMaxTouchChunk) {
      const std::size_t n = std::min(kMaxTouchChunk, len - at);
      std::vector<CommandResult> results;
      int16_t r =
          kernel_.Exchange(kMasterCmd, {Command{kCmdTouch, {data + at, data + at + n}}}, results);
      if (r < 0) return r;
      std::vector<uint8_t> echo;
      r = DataOf(results[0], n, echo);
      if (r < 0) return r;
      std::copy(echo.begin(), echo.end(), data + at);
    }
    return 0;
  }

  // Sends tx with next after it as one request. reply is what the reset saw; the pieces of tx
  // that read or touch get what came back, and next too.
  int16_t Run(Transaction& tx, Piece& next, ResetReply& reply) {
    const Built built = BuildRequest(tx, next);
    std::vector<CommandResult> results;
    int16_t r = kernel_.Exchange(kMasterCmd, built.commands, results);
    if (r < 0) return r;
    r = ResetReplyOf(results[0].status, reply);
    if (r < 0) return r;
    for (std::size_t c = 1; c < results.size(); ++c) {
      if (results[c].status != 0) return kernel_.StatusCode(results[c].status);
    }
    for (std::size_t i = 0; i < built.commandOf.size(); ++i) {
      Piece& p = i < tx.pieces.size() ? tx.pieces[i] : next;
      if (p.code == kCmdWrite) continue;
      r = DataOf(results[built.commandOf[i]], p.data.size(), p.data);
      if (r < 0) return r;
    }
    return 0;
  }

  // Sends the transaction again with next after it; next's data is what came back for it.
  // TMEX_E_PROTOCOL when the bus no longer answers as it did: the chip stopped answering, or
  // something changed what it reads between two of our messages.
  int16_t Replay(Piece& next) {
    Transaction again = tx_;
    ResetReply reply = ResetReply::NoPresence;
    const int16_t r = Run(again, next, reply);
    if (r < 0) return r;
    if (Present(reply) != Present(tx_.reply)) return TMEX_E_PROTOCOL;
    for (std::size_t i = 0; i < tx_.pieces.size(); ++i) {
      if (again.pieces[i].data != tx_.pieces[i].data) return TMEX_E_PROTOCOL;
    }
    return 0;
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
    return kernel_.StatusCode(status);
  }

  int16_t DataOf(const CommandResult& result, std::size_t len, std::vector<uint8_t>& data) {
    if (result.status != 0) return kernel_.StatusCode(result.status);
    if (result.data.size() != len) return TMEX_E_SHORT_REPLY;
    data = result.data;
    return 0;
  }

  Connector kernel_;
  uint32_t master_ = 0;
  Options options_;
  Transaction tx_;
  std::vector<Rom> ids_;  // the kernel's list, as ListChips last read it
  bool listed_ = false;
};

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

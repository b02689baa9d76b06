// The w1 netlink messages: encoding requests, decoding replies, and the search pass that the
// kernel's whole-bus search stands in for.
#include <cerrno>
#include <cstring>
#include <sstream>

#include "tmex/onewire/onewire.h"
#include "tmex/w1kernel/w1_netlink.h"

namespace tmex::w1kernel {

namespace {

// Overwrites bytes already in out and never grows it, so at + sizeof value must not pass
// out.size(). The copy also works at offsets that are not aligned for T.
template <typename T>
void Put(std::vector<uint8_t>& out, std::size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// The caller must have checked that sizeof(T) bytes remain at p; the copy avoids an unaligned load
// from the middle of a datagram.
template <typename T>
T Get(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Rounds up to a multiple of four: 50 becomes 52, 52 stays.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

bool CarriesCommands(uint8_t type) { return type == kMasterCmd || type == kSlaveCmd; }

// Walks commands packed back to back with no padding between them. On an error, the commands
// decoded before it stay in the vector.
int16_t DecodeCommands(const uint8_t* p, std::size_t len, std::vector<Command>& commands) {
  while (len > 0) {
    if (len < kCommandHeaderSize) return TMEX_E_GARBLED;
    const auto dataLen = Get<uint16_t>(p + 2);
    // The header size was checked just above, so this subtraction cannot wrap; adding the header
    // to dataLen and comparing later would gain nothing. The same pattern guards each nesting
    // level.
    if (dataLen > len - kCommandHeaderSize) return TMEX_E_GARBLED;
    Command c;
    c.code = p[0];
    c.data.assign(p + kCommandHeaderSize, p + kCommandHeaderSize + dataLen);
    commands.push_back(std::move(c));
    p += kCommandHeaderSize + dataLen;
    len -= kCommandHeaderSize + dataLen;
  }
  return 0;
}

int16_t DecodeMessages(const uint8_t* p, std::size_t len, std::vector<ReplyMessage>& messages) {
  while (len > 0) {
    if (len < kMessageHeaderSize) return TMEX_E_GARBLED;
    const auto payloadLen = Get<uint16_t>(p + 2);
    if (payloadLen > len - kMessageHeaderSize) return TMEX_E_GARBLED;
    ReplyMessage m;
    m.type = p[0];
    m.status = p[1];
    m.masterId = Get<uint32_t>(p + 4);
    const uint8_t* payload = p + kMessageHeaderSize;
    // Only these two types are parsed further. A master list stays raw, because its payload is
    // plain ids that would be misread as command headers.
    if (CarriesCommands(m.type)) {
      const int16_t r = DecodeCommands(payload, payloadLen, m.commands);
      if (r < 0) return r;
    } else {
      m.payload.assign(payload, payload + payloadLen);
    }
    messages.push_back(std::move(m));
    p += kMessageHeaderSize + payloadLen;
    len -= kMessageHeaderSize + payloadLen;
  }
  return 0;
}

// One netlink message's payload of connector messages (several when the kernel bundles them).
int16_t DecodeConnector(const uint8_t* p, std::size_t len, std::vector<ReplyPart>& parts) {
  // An empty payload is an error here, since the loop would otherwise accept it as success with no
  // part added. A connector header with a zero length is accepted and gives a part without
  // messages.
  if (len == 0) return TMEX_E_GARBLED;
  while (len > 0) {
    if (len < kConnectorHeaderSize) return TMEX_E_GARBLED;
    const auto dataLen = Get<uint16_t>(p + 16);
    if (dataLen > len - kConnectorHeaderSize) return TMEX_E_GARBLED;
    ReplyPart part;
    part.netlinkType = kNetlinkDone;
    part.isConnector = true;
    part.idx = Get<uint32_t>(p);
    part.val = Get<uint32_t>(p + 4);
    part.seq = Get<uint32_t>(p + 8);
    part.ack = Get<uint32_t>(p + 12);
    const int16_t r = DecodeMessages(p + kConnectorHeaderSize, dataLen, part.messages);
    if (r < 0) return r;
    parts.push_back(std::move(part));
    p += kConnectorHeaderSize + dataLen;
    len -= kConnectorHeaderSize + dataLen;
  }
  return 0;
}

}  // namespace

// Sizes everything first, then fills one buffer front to back. A single reset without data takes
// 16 + 20 + 12 + 4 = 52 bytes, of which the connector length counts 16 and the message length 4.
bool EncodeRequest(const Request& request, std::vector<uint8_t>& out) {
  std::size_t commandBytes = 0;
  if (request.type != kListMasters) {
    for (const Command& c : request.commands) {
      // The command's length field has 16 bits; a larger size would be cut by the cast below.
      if (c.data.size() > 0xFFFF) return false;
      commandBytes += kCommandHeaderSize + c.data.size();
    }
  }
  if (commandBytes > 0xFFFF - kMessageHeaderSize) return false;
  const std::size_t connectorLen = kMessageHeaderSize + commandBytes;
  // The tighter limit: at most 16384 - 20 - 12 = 16352 bytes of commands, headers included.
  if (kConnectorHeaderSize + connectorLen > kMaxConnectorPayload) return false;
  const std::size_t total = kNetlinkHeaderSize + kConnectorHeaderSize + connectorLen;

  // Zero filling supplies the fields not written below: the reserved byte of each command, the
  // second half of the message id and, for a master list, the whole id.
  std::vector<uint8_t> bytes(total, 0);
  Put<uint32_t>(bytes, 0, static_cast<uint32_t>(total));
  Put<uint16_t>(bytes, 4, kNetlinkDone);
  Put<uint16_t>(bytes, 6, 0);
  Put<uint32_t>(bytes, 8, request.seq);
  Put<uint32_t>(bytes, 12, request.portId);

  std::size_t at = kNetlinkHeaderSize;
  Put<uint32_t>(bytes, at, kConnectorIdx);
  Put<uint32_t>(bytes, at + 4, kConnectorVal);
  Put<uint32_t>(bytes, at + 8, request.seq);
  Put<uint32_t>(bytes, at + 12, request.ack);
  Put<uint16_t>(bytes, at + 16, static_cast<uint16_t>(connectorLen));
  Put<uint16_t>(bytes, at + 18, 0);

  at += kConnectorHeaderSize;
  bytes[at] = request.type;
  bytes[at + 1] = 0;
  Put<uint16_t>(bytes, at + 2, static_cast<uint16_t>(commandBytes));
  if (request.type != kListMasters) Put<uint32_t>(bytes, at + 4, request.masterId);

  at += kMessageHeaderSize;
  if (request.type != kListMasters) {
    for (const Command& c : request.commands) {
      bytes[at] = c.code;
      Put<uint16_t>(bytes, at + 2, static_cast<uint16_t>(c.data.size()));
      if (!c.data.empty())
        std::memcpy(bytes.data() + at + kCommandHeaderSize, c.data.data(), c.data.size());
      at += kCommandHeaderSize + c.data.size();
    }
  }
  // Assigned only here, so that a refused request leaves out as it was.
  out = std::move(bytes);
  return true;
}

// Peels the datagram layer by layer: netlink messages here, then connector messages, w1 messages
// and commands in the helpers. After an error, parts may still hold what was decoded before it.
int16_t DecodeDatagram(const uint8_t* data, std::size_t len, std::vector<ReplyPart>& parts) {
  parts.clear();
  if (data == nullptr || len < kNetlinkHeaderSize) return TMEX_E_GARBLED;
  while (len > 0) {
    if (len < kNetlinkHeaderSize) return TMEX_E_GARBLED;
    const auto msgLen = Get<uint32_t>(data);
    // The lower bound also guarantees progress: every round advances by at least 16 bytes, so a
    // zero length cannot loop forever.
    if (msgLen < kNetlinkHeaderSize || msgLen > len) return TMEX_E_GARBLED;
    const auto type = Get<uint16_t>(data + 4);
    const uint8_t* payload = data + kNetlinkHeaderSize;
    const std::size_t payloadLen = msgLen - kNetlinkHeaderSize;
    if (type == kNetlinkError) {
      if (payloadLen < sizeof(int32_t)) return TMEX_E_GARBLED;
      ReplyPart part;
      part.netlinkType = type;
      part.netlinkError = Get<int32_t>(payload);
      // The header of the offending request follows the error code.
      if (payloadLen >= sizeof(int32_t) + kNetlinkHeaderSize) {
        // Offset 8 within the echoed netlink header is its seq, which the connector compares with
        // its own request. If the header is cut off, errorSeq stays 0.
        part.errorSeq = Get<uint32_t>(payload + sizeof(int32_t) + 8);
      }
      parts.push_back(std::move(part));
    } else if (type == kNetlinkNoop) {
      // Nothing to take from it.
    } else {
      // Any type other than error and no-op is decoded as connector data, and the part is marked
      // kNetlinkDone whatever type came.
      const int16_t r = DecodeConnector(payload, payloadLen, parts);
      if (r < 0) return r;
    }
    // The next message starts at a four-byte boundary; padding after the last one may be absent.
    const std::size_t step = Align4(msgLen);
    // Comparing before subtracting keeps len from wrapping: a last message of 50 bytes has step 52
    // with only 50 left.
    if (step >= len) break;
    data += step;
    len -= step;
  }
  return 0;
}

int16_t DecodeIds(const std::vector<uint8_t>& data, std::vector<Rom>& ids) {
  ids.clear();
  if (data.size() % 8 != 0) return TMEX_E_GARBLED;
  for (std::size_t at = 0; at < data.size(); at += 8) {
    const auto value = Get<uint64_t>(data.data() + at);
    Rom rom{};
    // Shifting the number, not copying its bytes, puts the least significant byte first on either
    // byte order: a value ending in 0x28 gives rom[0] = 0x28. Empty data gives an empty list and
    // 0.
    for (int i = 0; i < 8; ++i) rom[i] = static_cast<uint8_t>(value >> (8 * i));
    ids.push_back(rom);
  }
  return 0;
}

// Replays the pass in memory: path starts with all ids and loses, bit by bit, those that differ
// from the bit taken. Duplicate ids stay together and cause no discrepancy.
SearchPassResult PassOverIds(const std::vector<Rom>& ids, const Rom& choose) {
  SearchPassResult result;
  std::vector<const Rom*> path;
  for (const Rom& id : ids) path.push_back(&id);
  for (int i = 0; i < 64; ++i) {
    bool ones = false;
    bool zeros = false;
    for (const Rom* id : path) (RomBit(*id, i) ? ones : zeros) = true;
    if (!ones && !zeros) {
      // Nobody on the path: both reads come back as idle line, and so does the rest.
      result.lostAll = true;
      for (int j = i; j < 64; ++j) SetRomBit(result.rom, j, true);
      return result;
    }
    // Without a disagreement the bit is the one all remaining ids share, whatever choose says.
    // With ids 01 and 11 in bits 1 and 0, bit 0 is taken as 1, and bit 1 is a discrepancy that
    // choose settles.
    bool taken = ones;
    if (ones && zeros) {
      SetRomBit(result.discrepancies, i, true);
      taken = RomBit(choose, i);
    }
    if (taken) SetRomBit(result.rom, i, true);
    // The bit taken is one that some id on the path has, so this never empties it; only an empty
    // ids reaches the lost case, at bit 0.
    std::erase_if(path, [&](const Rom* id) { return RomBit(*id, i) != taken; });
  }
  return result;
}

bool ConnectorListsW1(const std::string& text) {
  const std::string id = std::to_string(kConnectorIdx) + ":" + std::to_string(kConnectorVal);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    std::string value;
    // Compares the whole field with "3:1", so an entry such as "13:1" does not match. The name is
    // not checked.
    if (fields >> name >> value && value == id) return true;
  }
  return false;
}

// Expects a positive errno; anything unlisted becomes TMEX_E_IO. That includes
// kResetNoPresenceStatus (255), so a reset without presence has to be recognised from the raw
// status byte before this mapping.
int16_t CodeForErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EPERM:
    case EACCES:
      return TMEX_E_PERMISSION;
    case ENODEV:
      return TMEX_E_HANGUP;
    case EINVAL:
    case EOPNOTSUPP:
      return TMEX_E_UNSUPPORTED;
    case EPROTO:
    case E2BIG:
    case EMSGSIZE:
      return TMEX_E_PROTOCOL;
    case ETIMEDOUT:
      return TMEX_E_TIMEOUT;
    default:
      return TMEX_E_IO;
  }
}

}  // namespace tmex::w1kernel

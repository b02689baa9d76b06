// The kernel's w1 protocol over the netlink connector, as pure functions over bytes.
//
// One datagram is a netlink header, a connector header (cn_msg) and one or more w1 messages,
// each with zero or more w1 commands:
//
//   netlink header  16 bytes: u32 length (whole message), u16 type, u16 flags, u32 seq, u32 pid
//   connector       20 bytes: u32 idx, u32 val, u32 seq, u32 ack, u16 len (bytes after it),
//                             u16 flags
//   w1 message      12 bytes: u8 type, u8 status, u16 len (bytes after it), u8 id[8]
//                             (for a master: u32 master id, u32 reserved)
//   w1 command       4 bytes: u8 cmd, u8 reserved, u16 len (bytes after it), then the data
//
// Every field is in the host's byte order. The kernel answers a request with the same seq; a
// reply carrying data (touch, read, search) has ack = seq + 1, a status reply mirrors the
// request's ack. Each command gets one status reply (status 0 or a positive errno); a message
// the kernel could not route (no such master) gets one status reply without a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tmex/link/link.h"

namespace tmex::w1kernel {

// Connector address of the w1 subsystem, and its multicast group (replies of old kernels and
// the kernel's own events go there).
constexpr uint32_t kConnectorIdx = 3;
constexpr uint32_t kConnectorVal = 1;
constexpr uint32_t kW1Group = kConnectorIdx;

constexpr std::size_t kNetlinkHeaderSize = 16;
constexpr std::size_t kConnectorHeaderSize = 20;
constexpr std::size_t kMessageHeaderSize = 12;
constexpr std::size_t kCommandHeaderSize = 4;

// Netlink message types the kernel may send.
constexpr uint16_t kNetlinkNoop = 1;
constexpr uint16_t kNetlinkError = 2;
constexpr uint16_t kNetlinkDone = 3;

// w1 message types.
enum MessageType : uint8_t {
  kSlaveAdd = 0,
  kSlaveRemove = 1,
  kMasterAdd = 2,
  kMasterRemove = 3,
  kMasterCmd = 4,
  kSlaveCmd = 5,
  kListMasters = 6,
};

// w1 commands.
enum CommandCode : uint8_t {
  kCmdRead = 0,
  kCmdWrite = 1,
  kCmdSearch = 2,
  kCmdAlarmSearch = 3,
  kCmdTouch = 4,
  kCmdReset = 5,
  kCmdSlaveAdd = 6,
  kCmdSlaveRemove = 7,
  kCmdListSlaves = 8,
};

// The status byte of a reset's reply when the master saw no presence pulse: the kernel reports
// the master's "no device" result of 1 as the negated error, truncated to a byte.
constexpr uint8_t kResetNoPresenceStatus = 0xFF;

struct Command {
  uint8_t code = 0;
  std::vector<uint8_t> data;  // for a read: as many bytes as are to be read
};

// A request: one w1 message. masterId is ignored for kListMasters, which carries no commands.
struct Request {
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint32_t portId = 0;  // the sender's netlink port, mirrored in the netlink header
  uint8_t type = kMasterCmd;
  uint32_t masterId = 0;
  std::vector<Command> commands;
};

// Largest connector payload the kernel accepts.
constexpr std::size_t kMaxConnectorPayload = 16384;

// Encodes a request into one datagram. Returns false (out untouched) when it does not fit the
// kernel's limits.
bool EncodeRequest(const Request& request, std::vector<uint8_t>& out);

// One w1 message of a reply. For master and slave commands the payload is split into commands;
// for other types (the master list, events) it stays raw in payload.
struct ReplyMessage {
  uint8_t type = 0;
  uint8_t status = 0;
  uint32_t masterId = 0;  // the first four bytes of the message's id, as a host-order number
  std::vector<uint8_t> payload;
  std::vector<Command> commands;
};

// One netlink message of a datagram.
struct ReplyPart {
  uint16_t netlinkType = 0;
  int32_t netlinkError = 0;  // for kNetlinkError: the negative errno the kernel sent
  uint32_t errorSeq = 0;     // for kNetlinkError: seq of the request it answers
  bool isConnector = false;  // a connector message (cn_* fields and messages valid)
  uint32_t idx = 0;
  uint32_t val = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  std::vector<ReplyMessage> messages;
};

// Splits a datagram into its parts, checking every length against the bytes that hold it.
// 0, or TMEX_E_GARBLED for anything truncated, overlong or malformed.
int16_t DecodeDatagram(const uint8_t* data, std::size_t len, std::vector<ReplyPart>& parts);

// 64-bit ids as the kernel's search reports them (host-order numbers, first bit on the wire in
// the least significant bit) to registration numbers, family code first. TMEX_E_GARBLED when
// len is not a multiple of 8.
int16_t DecodeIds(const std::vector<uint8_t>& data, std::vector<Rom>& ids);

// What one Search ROM pass over a bus holding exactly these devices returns when it takes the
// bits of choose where they disagree. With no ids the pass is lost at the first bit.
SearchPassResult PassOverIds(const std::vector<Rom>& ids, const Rom& choose);

// Whether the text of /proc/net/connector (a heading, then one "name idx:val" line a handler)
// lists the w1 core's handler. Without it the connector drops every request unanswered.
bool ConnectorListsW1(const std::string& text);

// Maps a positive errno from the kernel (a status byte or a netlink error) to a TMEX_E_* code.
int16_t CodeForErrno(int err);

}  // namespace tmex::w1kernel

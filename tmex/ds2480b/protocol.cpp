#include "tmex/ds2480b/protocol.h"

namespace tmex::ds2480b::protocol {

bool DecodeReset(uint8_t reply, ResetReply& out) {
  if ((reply & 0xC0) != 0xC0) return false;
  switch (reply & 0x03) {
    case 0:
      out = ResetReply::Short;
      break;
    case 1:
      out = ResetReply::Presence;
      break;
    case 2:
      out = ResetReply::AlarmingPresence;
      break;
    default:
      out = ResetReply::NoPresence;
      break;
  }
  return true;
}

bool DecodeBit(uint8_t command, uint8_t reply, uint8_t& bit) {
  if ((reply & 0xFC) != (command & 0xFC)) return false;
  const uint8_t low = reply & 0x03;
  if (low != 0 && low != 3) return false;
  bit = low == 3 ? 1 : 0;
  return true;
}

bool CheckWriteParam(uint8_t command, uint8_t reply) {
  return reply == static_cast<uint8_t>(command & 0xFE);
}

bool DecodeReadParam(uint8_t reply, uint8_t& value) {
  if ((reply & 0xF1) != 0) return false;
  value = static_cast<uint8_t>((reply >> 1) & 7);
  return true;
}

std::array<uint8_t, 16> EncodeSearch(const Rom& choose) {
  std::array<uint8_t, 16> out{};
  for (int n = 0; n < 64; ++n) {
    if (((choose[n / 8] >> (n % 8)) & 1) != 0) {
      out[n / 4] = static_cast<uint8_t>(out[n / 4] | (1u << (2 * (n % 4) + 1)));
    }
  }
  return out;
}

void DecodeSearch(const std::array<uint8_t, 16>& reply, SearchPassResult& result) {
  result = SearchPassResult{};
  bool discrepancy = false;
  bool taken = false;
  for (int n = 0; n < 64; ++n) {
    const unsigned pair = (reply[n / 4] >> (2 * (n % 4))) & 3u;
    discrepancy = (pair & 1u) != 0;
    taken = (pair & 2u) != 0;
    const auto mask = static_cast<uint8_t>(1u << (n % 8));
    if (discrepancy)
      result.discrepancies[n / 8] = static_cast<uint8_t>(result.discrepancies[n / 8] | mask);
    if (taken) result.rom[n / 8] = static_cast<uint8_t>(result.rom[n / 8] | mask);
  }
  // Two devices cannot differ only in the last CRC bit, so a flagged last bit taken as 1 can only
  // be the error marking: the bus went quiet during the pass.
  result.lostAll = discrepancy && taken;
}

void Frame::Command() {
  if (mode_ == Mode::Data) {
    Raw(kCommandMode);
    mode_ = Mode::Command;
  }
}

void Frame::Data() {
  if (mode_ == Mode::Command) {
    Raw(kDataMode);
    mode_ = Mode::Data;
  }
}

void Frame::Reset() {
  Command();
  Raw(kReset);
  ++reply_;
}

bool CheckPulseResponse(uint8_t reply) { return (reply & 0xE0) == 0xE0; }

void Frame::Bit(uint8_t bit, bool pullup) {
  Command();
  Raw(BitCommand(bit, pullup));
  ++reply_;
}

void Frame::Terminate() {
  Command();
  Raw(kTerminatePulse);
  ++reply_;
}

void Frame::Config(uint8_t command) {
  Command();
  Raw(command);
  ++reply_;
}

void Frame::Bytes(const uint8_t* data, std::size_t len) {
  Data();
  for (std::size_t i = 0; i < len; ++i) {
    Raw(data[i]);
    if (data[i] == kCommandMode) Raw(kCommandMode);
  }
  reply_ += len;
}

void Frame::AcceleratedSearch(const Rom& choose) {
  const uint8_t searchRom = kSearchRom;
  Bytes(&searchRom, 1);
  Command();
  Raw(kAcceleratorOn);
  const std::array<uint8_t, 16> path = EncodeSearch(choose);
  Bytes(path.data(), path.size());
  Command();
  Raw(kAcceleratorOff);
}

}  // namespace tmex::ds2480b::protocol

// The DS2490's command engine: control, communication and mode commands, its two data buffers,
// the status packet with its result bytes, and the search accelerator.
#include <cerrno>
#include <chrono>
#include <cmath>

#include "tests/kernel/ds2490/ds2490.h"

namespace ds2490 {

namespace {

// bRequest of the vendor requests.
constexpr uint8_t kControlCmd = 0;
constexpr uint8_t kCommCmd = 1;
constexpr uint8_t kModeCmd = 2;

// Control command codes (wValue of CONTROL_CMD).
constexpr uint16_t kCtlResetDevice = 0x0000;
constexpr uint16_t kCtlStartExe = 0x0001;
constexpr uint16_t kCtlResumeExe = 0x0002;
constexpr uint16_t kCtlHaltExeIdle = 0x0003;
constexpr uint16_t kCtlHaltExeDone = 0x0004;
constexpr uint16_t kCtlFlushCommCmds = 0x0007;
constexpr uint16_t kCtlFlushRcvBuffer = 0x0008;
constexpr uint16_t kCtlFlushXmtBuffer = 0x0009;
constexpr uint16_t kCtlGetCommCmds = 0x000A;

// Bits of a communication command's wValue.
constexpr uint16_t kImmediate = 0x0001;
constexpr uint16_t kBit3 = 0x0008;  // D, SE, SM, TYPE: by command
constexpr uint16_t kReset = 0x0100;
constexpr uint16_t kNoReadBack = 0x0200;  // ICP
constexpr uint16_t kNotify = 0x0400;      // NTF: a result byte even without an error
constexpr uint16_t kFlushOnError = 0x0800;
constexpr uint16_t kStrongPullup = 0x1000;       // SPU: the strong pull-up after a byte or block
constexpr uint16_t kReturnDiscrepancy = 0x4000;  // RTS, on a search

// Mode register positions in the status packet.
constexpr int kModeEnable = 0;
constexpr int kModeSpeed = 1;
constexpr int kModePullup = 2;
constexpr int kModeProgPulse = 3;

constexpr uint8_t kPulseSpue = 0x02;  // pulse enable: the strong pull-up allowed
constexpr uint8_t kStSpua = 0x01;     // status: the strong pull-up is on
// The pull-up duration register counts 16 ms steps.
constexpr auto kPullupStep = std::chrono::milliseconds(16);

Comm KindOf(uint16_t value) {
  switch (value & 0x00F0) {
    case 0x10:
      return Comm::Duration;
    case 0x20:
      return Comm::Bit;
    case 0x40:
      return Comm::Reset;
    case 0x50:
      return Comm::Byte;
    case 0x60:
      return Comm::Match;
    case 0x70:
      return Comm::Block;
    case 0xF0:
      return Comm::Search;
    default:
      return Comm::Other;
  }
}

}  // namespace

Device::Device(tmex::chips::Net& net, Figures& figures) : net_(net), figures_(figures) {
  ResetDevice();
}

void Device::ResetDevice() {
  EndPullup();
  commands_.clear();
  out_.clear();
  in_.clear();
  results_.clear();
  mode_ = {};
  halted_ = false;
}

bool Device::Vendor(uint8_t request, uint16_t value, uint16_t index) {
  switch (request) {
    case kControlCmd:
      ++figures_.controlCmd;
      switch (value) {
        case kCtlResetDevice:
          ResetDevice();
          return true;
        case kCtlStartExe:
        case kCtlResumeExe:
          halted_ = false;
          Run();
          return true;
        case kCtlHaltExeIdle:
        case kCtlHaltExeDone:
          halted_ = true;
          return true;
        case kCtlFlushCommCmds:
          commands_.clear();
          return true;
        case kCtlFlushRcvBuffer:
          in_.clear();
          return true;
        case kCtlFlushXmtBuffer:
          out_.clear();
          return true;
        case kCtlGetCommCmds:
          return true;
        default:
          return false;
      }
    case kCommCmd:
      ++figures_.comm[static_cast<int>(KindOf(value))];
      commands_.push_back(Command{value, index});
      if ((value & kImmediate) != 0) Run();
      return true;
    case kModeCmd: {
      ++figures_.modeCmd;
      // MODE codes 0..7: pulse enable, speed change enable, speed, pull-up duration, slew rate,
      // programming pulse duration, write-1 low time, sample offset / write-0 recovery.
      static constexpr int kPosition[] = {0, 0, 1, 2, 4, 3, 5, 6};
      if (value > 7) return false;
      const auto v = static_cast<uint8_t>(index);
      if (value == 0) {
        mode_[kModeEnable] = static_cast<uint8_t>((mode_[kModeEnable] & ~0x03) | (v & 0x03));
      } else if (value == 1) {
        mode_[kModeEnable] = static_cast<uint8_t>((mode_[kModeEnable] & ~0x04) | (v ? 0x04 : 0));
      } else {
        mode_[kPosition[value]] = v;
      }
      return true;
    }
    default:
      return false;
  }
}

std::vector<uint8_t> Device::Status() {
  ++figures_.statusReads;
  Run();  // commands held behind a strong pull-up that has ended since
  std::vector<uint8_t> s(mode_.begin(), mode_.end());
  s.resize(16, 0);
  s[8] =
      static_cast<uint8_t>((halted_ ? kStHalt : 0) | (commands_.empty() && !pullup_ ? kStIdle : 0) |
                           (pullup_ ? kStSpua : 0));
  s[9] = static_cast<uint8_t>(last_.value);
  s[10] = static_cast<uint8_t>(last_.value >> 8);
  s[11] = static_cast<uint8_t>(std::min<std::size_t>(commands_.size(), 255));
  s[12] = static_cast<uint8_t>(std::min<std::size_t>(out_.size(), 255));
  s[13] = static_cast<uint8_t>(std::min<std::size_t>(in_.size(), 255));
  // Each result is reported once.
  const std::size_t n = std::min<std::size_t>(results_.size(), 16);
  s.insert(s.end(), results_.begin(), results_.begin() + static_cast<long>(n));
  results_.erase(results_.begin(), results_.begin() + static_cast<long>(n));
  return s;
}

void Device::DataOut(const uint8_t* data, std::size_t len) {
  ++figures_.bulkOut;
  out_.insert(out_.end(), data, data + len);
  Run();
}

std::optional<Device::In> Device::DataIn(std::size_t max, std::size_t packetSize) {
  if (in_.empty()) return std::nullopt;
  ++figures_.bulkIn;
  In got;
  // Packets of packetSize until the transfer is full or a short packet ends it.
  while (got.data.size() < max && !in_.empty()) {
    const std::size_t packet = std::min(packetSize, in_.size());
    if (packet > max - got.data.size()) {
      in_.clear();
      got.status = -EOVERFLOW;
      return got;
    }
    got.data.insert(got.data.end(), in_.begin(), in_.begin() + static_cast<long>(packet));
    in_.erase(in_.begin(), in_.begin() + static_cast<long>(packet));
    if (packet < packetSize) break;
  }
  return got;
}

// The pull-up runs for its duration after the byte; the commands after it wait. Ended when a
// request finds its time over (the driver asks for the status right then) or by a reset.
void Device::StartPullup() {
  if ((mode_[kModeEnable] & kPulseSpue) == 0) return;
  pullup_ = true;
  pullupUntil_ = mode_[kModePullup] == 0
                     ? std::optional<std::chrono::steady_clock::time_point>()
                     : std::chrono::steady_clock::now() + kPullupStep * mode_[kModePullup];
  ++figures_.pullups;
  net_.SetStrongPullup(true);
}

void Device::EndPullup() {
  if (!pullup_) return;
  pullup_ = false;
  net_.SetStrongPullup(false);
}

void Device::Run() {
  if (pullup_ && pullupUntil_ && std::chrono::steady_clock::now() >= *pullupUntil_) EndPullup();
  // Duration 0 holds the pull-up until the next command.
  if (pullup_ && !pullupUntil_ && !commands_.empty()) EndPullup();
  if (pullup_) return;
  while (!halted_ && !commands_.empty()) {
    if (!Execute(commands_.front())) return;
    commands_.pop_front();
    if (pullup_) return;
  }
}

void Device::Result(uint8_t value) { results_.push_back(value); }

bool Device::BusReset(bool notify) {
  ++figures_.resets;
  const tmex::ResetReply reply = net_.Reset();
  uint8_t result = 0;
  if (reply == tmex::ResetReply::Short) result = kRrShort;
  if (reply == tmex::ResetReply::NoPresence) result = kRrNoPresence;
  if (reply == tmex::ResetReply::AlarmingPresence) result = kRrAlarmingPresence;
  if (result != 0 || notify) Result(result);
  return tmex::Present(reply);
}

uint8_t Device::TouchBit(uint8_t bit) {
  ++figures_.slots;
  return net_.TouchBit(bit);
}

uint8_t Device::TouchByte(uint8_t byte) {
  figures_.slots += 8;
  return net_.TouchByte(byte);
}

std::vector<uint8_t> Device::TakeOut(std::size_t n) {
  std::vector<uint8_t> bytes(out_.begin(), out_.begin() + static_cast<long>(n));
  out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
  return bytes;
}

bool Device::Execute(const Command& c) {
  last_ = c;
  const bool readBack = (c.value & kNoReadBack) == 0;
  const bool notify = (c.value & kNotify) != 0;
  switch (KindOf(c.value)) {
    case Comm::Duration:
      mode_[(c.value & kBit3) != 0 ? kModeProgPulse : kModePullup] = static_cast<uint8_t>(c.index);
      return true;
    case Comm::Reset:
      if ((c.value & kBit3) != 0) mode_[kModeSpeed] = static_cast<uint8_t>(c.index);
      BusReset(notify);
      return true;
    case Comm::Bit: {
      const uint8_t level = TouchBit((c.value & kBit3) != 0 ? 1 : 0);
      if (readBack) in_.push_back(level);
      return true;
    }
    case Comm::Byte: {
      const uint8_t level = TouchByte(static_cast<uint8_t>(c.index));
      if (readBack) in_.push_back(level);
      if ((c.value & kStrongPullup) != 0) StartPullup();
      return true;
    }
    case Comm::Block: {
      if (out_.size() < c.index) return false;
      if ((c.value & kReset) != 0) BusReset(notify);
      for (uint8_t b : TakeOut(c.index)) {
        const uint8_t level = TouchByte(b);
        if (readBack) in_.push_back(level);
      }
      if ((c.value & kStrongPullup) != 0) StartPullup();
      return true;
    }
    case Comm::Match: {
      if (out_.size() < 8) return false;
      const std::vector<uint8_t> rom = TakeOut(8);
      if ((c.value & kReset) != 0 && !BusReset(notify)) return true;
      TouchByte(static_cast<uint8_t>(c.index));
      for (uint8_t b : rom) TouchByte(b);
      return true;
    }
    case Comm::Search:
      if (out_.size() < 8) return false;
      Search(c);
      return true;
    case Comm::Other:
    case Comm::Count:
      return true;
  }
  return true;
}

// The search accelerator: passes of the ROM search from the number in the data-out buffer, the
// numbers found into the data-in buffer, low byte first. The first pass follows the given number
// at every discrepancy, so a known chip comes first; later passes go on the usual way.
void Device::Search(const Command& c) {
  const std::vector<uint8_t> start = TakeOut(8);
  tmex::Rom path{};
  std::copy(start.begin(), start.end(), path.begin());
  const auto romCommand = static_cast<uint8_t>(c.index);
  const int limit = c.index >> 8;  // 0: every chip
  const bool all = (c.value & kBit3) != 0;
  const bool notify = (c.value & kNotify) != 0;
  int found = 0;
  int lastZero = -1;
  bool first = true;
  for (;;) {
    if (!BusReset(notify)) return;
    TouchByte(romCommand);
    tmex::Rom rom{};
    int zero = -1;
    for (int i = 0; i < 64; ++i) {
      const uint8_t a = TouchBit(1);
      const uint8_t b = TouchBit(1);
      bool dir = false;
      if (a != 0 && b != 0) {
        // Nobody answered: the chips went away during the pass.
        if ((c.value & kFlushOnError) != 0) in_.clear();
        return;
      }
      if (a != b) {
        dir = a != 0;
      } else {
        dir = first ? tmex::RomBit(path, i) : i < lastZero ? tmex::RomBit(path, i) : i == lastZero;
        if (!dir) zero = i;
      }
      tmex::SetRomBit(rom, i, dir);
      TouchBit(dir ? 1 : 0);
    }
    in_.insert(in_.end(), rom.begin(), rom.end());
    ++found;
    path = rom;
    lastZero = zero;
    first = false;
    if (lastZero < 0 || !all) return;
    if (limit != 0 && found == limit) {
      // More chips wait: the number to go on from, when asked for.
      if ((c.value & kReturnDiscrepancy) != 0) {
        tmex::Rom next = path;
        tmex::SetRomBit(next, lastZero, true);
        in_.insert(in_.end(), next.begin(), next.end());
      }
      return;
    }
  }
}

Counts Counts::Of(const Figures& f) {
  Counts c;
  c.standard = f.standard;
  c.controlCmd = f.controlCmd;
  c.modeCmd = f.modeCmd;
  c.statusReads = f.statusReads;
  c.bulkOut = f.bulkOut;
  c.bulkIn = f.bulkIn;
  c.stalls = f.stalls;
  c.unlinks = f.unlinks;
  c.resets = f.resets;
  c.slots = f.slots;
  for (std::size_t i = 0; i < c.comm.size(); ++i) c.comm[i] = f.comm[i];
  return c;
}

Counts Counts::operator-(const Counts& e) const {
  Counts d;
  d.standard = standard - e.standard;
  d.controlCmd = controlCmd - e.controlCmd;
  d.modeCmd = modeCmd - e.modeCmd;
  d.statusReads = statusReads - e.statusReads;
  d.bulkOut = bulkOut - e.bulkOut;
  d.bulkIn = bulkIn - e.bulkIn;
  d.stalls = stalls - e.stalls;
  d.unlinks = unlinks - e.unlinks;
  d.resets = resets - e.resets;
  d.slots = slots - e.slots;
  for (std::size_t i = 0; i < comm.size(); ++i) d.comm[i] = comm[i] - e.comm[i];
  return d;
}

uint64_t Counts::CommTotal() const {
  uint64_t n = 0;
  for (uint64_t v : comm) n += v;
  return n;
}

uint64_t Counts::Transfers() const {
  return standard + controlCmd + modeCmd + CommTotal() + statusReads + bulkOut + bulkIn;
}

std::string Counts::Describe() const {
  static constexpr const char* kNames[] = {"reset", "bit",    "byte",     "block",
                                           "match", "search", "duration", "other"};
  std::string comms;
  for (std::size_t i = 0; i < comm.size(); ++i) {
    if (comm[i] == 0) continue;
    comms += (comms.empty() ? "" : " ") + std::string(kNames[i]) + " " + std::to_string(comm[i]);
  }
  std::string s = std::to_string(Transfers()) + " USB transfers (COMM " +
                  std::to_string(CommTotal()) + (comms.empty() ? "" : ": " + comms) + "; CONTROL " +
                  std::to_string(controlCmd) + ", MODE " + std::to_string(modeCmd) + ", standard " +
                  std::to_string(standard) + ", status reads " + std::to_string(statusReads) +
                  ", bulk out " + std::to_string(bulkOut) + ", bulk in " + std::to_string(bulkIn) +
                  ")";
  if (unlinks != 0) s += ", " + std::to_string(unlinks) + " given up";
  if (stalls != 0) s += ", " + std::to_string(stalls) + " stalled";
  return s + ", " + std::to_string(resets) + " 1-Wire resets, " + std::to_string(slots) + " slots";
}

std::vector<Chip> ParasiteChips() {
  return {
      Chip{tmex::chips::MakeRom(0x28, 0x00000B81F101), 12.5},
      Chip{tmex::chips::MakeRom(0x10, 0x0008022AF102), -4.5},
  };
}

std::vector<Chip> DemoChips() {
  return {
      Chip{tmex::chips::MakeRom(0x10, 0x0008022A6C11), 21.5},
      Chip{tmex::chips::MakeRom(0x28, 0x00000B81D402), 19.0625},
      Chip{tmex::chips::MakeRom(0x28, 0x00000B81E977), -3.25},
  };
}

long ThermMillidegrees(const Chip& chip) {
  // As w1_therm computes it: sixteenths times 1000 / 16, cut towards zero; the DS1820 model's
  // count-remain gives back its half degrees exactly.
  if (chip.rom[0] == 0x28) return std::lround(chip.celsius * 16) * 1000 / 16;
  return std::lround(chip.celsius * 1000);
}

}  // namespace ds2490

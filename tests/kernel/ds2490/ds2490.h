// An emulated DS2490 USB 1-Wire adapter (the chip inside the DS9490R), for the kernel test: the
// device model behind the vendor requests and endpoints that the kernel's ds2490 driver uses, a
// USB/IP server that hands it to the guest's vhci-hcd, and the figures it keeps (USB transfers
// by kind, 1-Wire slots) in a small file that other programs map to read them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tmex/chips/chips.h"

namespace ds2490 {

// The kinds of communication command (the command code's high nibble, low byte).
enum class Comm { Reset, Bit, Byte, Block, Match, Search, Duration, Other, Count };

// Figures shared through a mapped file: written by the emulator, read by the test, which may
// also set the frame time while the emulator runs.
struct Figures {
  static constexpr uint32_t kMagic = 0x32343930;  // "2490"
  std::atomic<uint32_t> magic{0};
  std::atomic<uint32_t> frameUs{0};     // each transfer completes at the next frame boundary
  std::atomic<uint64_t> standard{0};    // standard requests on EP0 (enumeration, set-up)
  std::atomic<uint64_t> controlCmd{0};  // vendor CONTROL_CMD requests
  std::atomic<uint64_t> modeCmd{0};     // vendor MODE_CMD requests
  std::array<std::atomic<uint64_t>, static_cast<int>(Comm::Count)> comm{};  // vendor COMM_CMD
  std::atomic<uint64_t> statusReads{0};  // EP1 interrupt transfers
  std::atomic<uint64_t> bulkOut{0};      // EP2
  std::atomic<uint64_t> bulkIn{0};       // EP3
  std::atomic<uint64_t> stalls{0};       // requests the device refused
  std::atomic<uint64_t> unlinks{0};      // transfers the host gave up on
  std::atomic<uint64_t> resets{0};       // 1-Wire reset pulses
  std::atomic<uint64_t> slots{0};        // 1-Wire time slots
  std::atomic<uint64_t> pullups{0};      // strong pull-ups after a byte or block
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

// A copy of the counts, for differences and printing.
struct Counts {
  uint64_t standard = 0, controlCmd = 0, modeCmd = 0, statusReads = 0, bulkOut = 0, bulkIn = 0;
  uint64_t stalls = 0, unlinks = 0, resets = 0, slots = 0;
  std::array<uint64_t, static_cast<int>(Comm::Count)> comm{};

  static Counts Of(const Figures& f);
  Counts operator-(const Counts& earlier) const;
  uint64_t CommTotal() const;
  // Every USB transfer: the control requests, the status reads and the bulk transfers.
  uint64_t Transfers() const;
  // "N USB transfers (control: ..., status reads N, bulk out N, bulk in N), N resets, N slots"
  std::string Describe() const;
};

// The figures file: created and zeroed by the emulator, mapped by readers.
class FiguresFile {
 public:
  // create: make the file (truncating it); otherwise map an existing one. Throws
  // std::runtime_error with the reason when it cannot.
  FiguresFile(const std::string& path, bool create);
  ~FiguresFile();
  FiguresFile(const FiguresFile&) = delete;
  FiguresFile& operator=(const FiguresFile&) = delete;
  Figures& operator*() const { return *figures_; }
  Figures* operator->() const { return figures_; }

 private:
  Figures* figures_ = nullptr;
};

// Status flags (byte 8 of the status packet) and result register values.
constexpr uint8_t kStIdle = 0x20;
constexpr uint8_t kStHalt = 0x10;
constexpr uint8_t kRrNoPresence = 0x01;
constexpr uint8_t kRrShort = 0x02;
constexpr uint8_t kRrAlarmingPresence = 0x04;

// The DS2490 behind its endpoints. Communication commands run when they arrive (immediate mode)
// or on CTL_START_EXE; one that needs more bytes from EP2 than are there waits for them, as the
// chip does. A byte or block with SPU, the pulse enabled, puts the bus on the strong pull-up for
// the programmed duration (16 ms steps, in real time like the chips' conversions); commands
// behind it wait. The 1-Wire side is the slot-level net.
class Device {
 public:
  Device(tmex::chips::Net& net, Figures& figures);

  // A vendor request on EP0: bRequest 0 CONTROL_CMD, 1 COMM_CMD, 2 MODE_CMD. False when the
  // device refuses it (a stall).
  bool Vendor(uint8_t request, uint16_t value, uint16_t index);
  // EP1: 16 status bytes, then the result bytes not reported yet (up to 16).
  std::vector<uint8_t> Status();
  // EP2: bytes into the data-out buffer.
  void DataOut(const uint8_t* data, std::size_t len);

  // EP3: what a bulk IN transfer of up to max bytes gets, sent in packets of packetSize. None
  // while the data-in buffer is empty (the device answers NAK and the transfer waits). A packet
  // bigger than the space left is an overflow: status -EOVERFLOW, and the buffer is cleared.
  struct In {
    int status = 0;
    std::vector<uint8_t> data;
  };
  std::optional<In> DataIn(std::size_t max, std::size_t packetSize);

  std::size_t DataInWaiting() const { return in_.size(); }

 private:
  struct Command {
    uint16_t value;
    uint16_t index;
  };
  void ResetDevice();
  void Run();
  bool Execute(const Command& c);  // false: waits for data-out bytes
  bool BusReset(bool notify);      // true on a presence
  void Result(uint8_t value);
  uint8_t TouchBit(uint8_t bit);
  uint8_t TouchByte(uint8_t byte);
  void Search(const Command& c);
  std::vector<uint8_t> TakeOut(std::size_t n);
  void StartPullup();
  void EndPullup();

  tmex::chips::Net& net_;
  Figures& figures_;
  std::deque<Command> commands_;
  std::deque<uint8_t> out_;  // EP2 -> 1-Wire
  std::deque<uint8_t> in_;   // 1-Wire -> EP3
  std::vector<uint8_t> results_;
  std::array<uint8_t, 8> mode_{};  // status bytes 0..7
  Command last_{0, 0};
  bool halted_ = false;
  bool pullup_ = false;
  std::optional<std::chrono::steady_clock::time_point> pullupUntil_;  // none: until a command
};

// The USB/IP device side of one connection: descriptors and standard requests of a full-speed
// 04FA:2490 with alternate settings 0-3 (EP1 interrupt in, EP2 bulk out, EP3 bulk in), the
// vendor requests and endpoints going to the device model.
class UsbipServer {
 public:
  UsbipServer(Device& device, Figures& figures);
  // Serves fd until the host closes it (0) or a protocol error or idleLimit without any
  // request (1, with a message on stderr).
  int Serve(int fd, std::chrono::milliseconds idleLimit);

 private:
  struct Impl;
  Device& device_;
  Figures& figures_;
};

// Brings up the loopback interface, connects a TCP pair on it, runs the import exchange over it
// (the host side asking for bus id 1-1, the device side answering with the 04FA:2490) and hands
// the host side to vhci-hcd: "port sockfd devid speed" into attachFile. Returns the device side
// of the connection, or -1 with the reason in error.
int AttachOverUsbip(const std::string& attachFile, int vhciPort, std::string& error);

// The emulator's chips on its "chips" bus: a DS1820 and two DS18B20.
struct Chip {
  tmex::Rom rom;
  double celsius;
};
std::vector<Chip> DemoChips();
// The "parasite" bus: a DS18B20 and a DS1820 powered from the data line, converting in an
// eighth of their usual time (94 and 63 ms).
std::vector<Chip> ParasiteChips();
// The chip's w1_therm reading: millidegrees as the kernel's driver computes them.
long ThermMillidegrees(const Chip& chip);

}  // namespace ds2490

// A DS2480B line driver on the master side of a pseudo-terminal, for tests and the benchmark.
// The backend opens SlavePath() as its serial port; a thread here answers its bytes as the chip
// would (command and data modes, E3 doubling, reset, single bits, configuration, the search
// accelerator) with a chips::Net behind it. A break cannot cross a pseudo-terminal, so the peer
// takes the host's flush of its output that follows the break (seen through packet mode) as the
// master reset after which the chip is at 9600 baud and the next byte only calibrates.
//
// The chip's rate is 9600 after power-up and a break, and what the configuration command for the
// RS-232 rate sets. The peer keeps the slave side open itself and reads the host's rate from its
// termios for each burst it receives. Bytes the host sends at a rate other than the chip's are
// noise to the chip: it answers each with a garbage byte (or with nothing, silentAtWrongRate).
// Replies the chip sends at its rate while the host's is another come as garbage (or not at all).
// Replies can be held back (Options::latency); a flush of the host's queues does not drop those.
//
// Strong pull-up: a single bit with bit 1 set puts the net on it right after its slot. With the
// duration set to infinite (SPUD 7) it holds until the termination command F1 (or any other
// command), which ends it and brings the pulse response byte; a predefined duration ends it at
// once (shorter than any conversion in modelled time), with the same byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/peers/pty.h"
#include "tests/support/faulty_chips.h"
#include "tmex/chips/chips.h"

namespace tmex::peers {

class LineDriverPeer {
 public:
  struct Options {
    // Pace the traffic as the line would: each character 10 bit times at its rate (1.04 ms at
    // 9600 baud, 87 us at 115200), both ways at once as on a real UART, and the 1-Wire time of
    // each command at standard speed, one after another. Off: answers as fast as it can.
    bool paced = false;
    // A line driver (or cable) that stays at 9600 whatever the rate command says.
    bool ignoresRateSwitch = false;
    // What comes at the wrong rate is lost rather than answered with garbage.
    bool silentAtWrongRate = false;
    // Every reply is held this long before the host can read it, as a USB-serial bridge holds
    // what its UART received until its latency timer runs out (16 ms is an FTDI chip's
    // default). The peer goes on reading the host's bytes meanwhile; a reply's garbling is
    // decided when the chip sends it, by the host's rate then.
    std::chrono::microseconds latency{0};
  };

  enum class Fault {
    None,
    Silent,        // reads everything, answers nothing
    GarbleReset,   // reset replies lose their fixed bits
    HangUp,        // closes the master side: the port hangs up
    Babble,        // answers nothing, sends noise without pause (for kBabbleFor, then stops)
    GarbleBits,    // single-bit replies lose their fixed bits
    GarbleConfig,  // configuration replies come back changed
    // The next calibration byte is missed, as a line driver just powered up may: the chip
    // answers nothing until the next break. Then the fault is over.
    MissCalibration,
    // The chip loses power and comes back as from power-up: at 9600, waiting for calibration,
    // its configuration lost. Then the fault is over.
    PowerLoss,
    // One byte (5F) more after the reply that triggered it, as a bridge that repeats a byte
    // would send: every later reply comes one byte late. Then the fault is over.
    StrayByte,
    // Stops reading: what the host sends stays queued, as behind a USB adapter that stopped
    // taking data.
    Stall,
  };
  static constexpr std::chrono::seconds kBabbleFor{6};

  // When an armed fault starts.
  struct Trigger {
    enum class Kind {
      Now,
      AfterDataByte,  // once a data-mode byte equal to value has been answered
      AtReset,        // at the value-th reset command from now (1 = the next), before answering
    };
    Kind kind = Kind::Now;
    int value = 0;
  };

  struct Counts {
    uint64_t bytesIn = 0;   // from the host, mode switches and doubled E3 included
    uint64_t bytesOut = 0;  // replies sent
    uint64_t chunks = 0;    // reads that brought bytes (at least one per host write)
    uint64_t resets = 0;    // 1-Wire reset commands
    uint64_t calibrations = 0;
    long rate = 9600;           // the chip's rate now, baud
    uint64_t rateSwitches = 0;  // rate commands that changed the chip's rate
    uint64_t wrongRate = 0;     // bytes that came at a rate other than the chip's
    // The least time the host's writes so far could have taken: for each, the larger of the
    // time of its bytes on the line (and of the reply to its last byte) and the 1-Wire time of
    // its commands.
    double floorMicros = 0;
  };

  explicit LineDriverPeer(test_support::FaultyNet& net) : LineDriverPeer(net, Options{}) {}
  LineDriverPeer(test_support::FaultyNet& net, Options options);
  ~LineDriverPeer();
  LineDriverPeer(const LineDriverPeer&) = delete;
  LineDriverPeer& operator=(const LineDriverPeer&) = delete;

  // The device path for the backend (for ds2480b::OpenPath).
  const std::string& SlavePath() const { return pty_.SlavePath(); }

  void Arm(Fault fault) { Arm(fault, Trigger{}); }
  void Arm(Fault fault, Trigger when);
  Counts GetCounts() const;
  // Whether the peer has read bytes bytes from the host (bytesIn), each at the host's rate then.
  bool HasRead(uint64_t bytes) const;
  // Runs fn on the net between two of the host's writes (the net is the peer thread's otherwise).
  void WithNet(const std::function<void(test_support::FaultyNet&)>& fn);

 private:
  void Run();
  void HandleChunk(const uint8_t* data, std::size_t len);
  void HandleByte(uint8_t b);
  void Command(uint8_t b);
  void DataByte(uint8_t b);
  uint8_t AcceleratedByte(uint8_t b);
  void Reply(uint8_t b, double busMicros);
  void Start(Fault fault);
  void EndPullup();
  void PowerUp();
  bool Answers() const;
  void Babble();
  uint8_t Garbage();

  test_support::FaultyNet& net_;
  const Options options_;
  PeerPty pty_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards everything below, and the net
  Fault active_ = Fault::None;
  Fault armed_ = Fault::None;
  Trigger trigger_;
  int resetsUntilFault_ = 0;
  Counts counts_;

  // Chip state.
  bool awaitingCalibration_ = true;
  bool missCalibration_ = false;
  bool deaf_ = false;  // until the next break
  bool dataMode_ = false;
  bool pendingE3_ = false;
  bool accelerator_ = false;
  bool pullupHeld_ = false;  // a single bit's strong pull-up of infinite duration
  bool searchError_ = false;
  int searchBit_ = 0;
  uint8_t config_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  long chipRate_ = 9600;
  uint64_t variety_ = 0;  // picks the next garbage byte

  // The chunk being answered and its timeline (microseconds from the chunk's start): the host's
  // bytes in, the chip's 1-Wire work, its replies out.
  std::string replies_;
  long hostRate_ = 9600;
  double inClock_ = 0;
  double busClock_ = 0;
  double outClock_ = 0;
  double busMicros_ = 0;
  bool hangUpAfterChunk_ = false;
  std::chrono::steady_clock::time_point babbleUntil_{};
};

}  // namespace tmex::peers

// The line behind a passive adapter (a UART joined onto the bus), on the master side of a
// pseudo-terminal, for tests and the benchmark. The backend opens SlavePath() as its serial
// port; a thread here echoes each character it sends as the line would, with a chips::Net on
// the bus.
//
// The peer keeps the slave side open itself and reads the line's rate from its termios for each
// burst it receives, so the rate the backend set is the rate the character had on the line.
// F0 at 9600 baud is a reset; FF and 00 at 115200 are time slots. A character at the wrong
// rate, or any other character, is no bus event this peer models: it comes back as garbage (an
// echo no line could give), so a missed rate switch cannot pass for an empty bus. Presence and
// read-0 echoes vary from one to the next over the values a real line gives.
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

class PassiveBusPeer {
 public:
  struct Options {
    // Pace the echoes as the line would: each character takes 10 bits at the line's rate
    // (1.04 ms at 9600 baud, 87 us at 115200). Off: echoes as fast as it can.
    bool paced = false;
    // Every echo is held this long before the host can read it, as a USB-serial bridge holds
    // what its UART received until its latency timer runs out.
    std::chrono::microseconds latency{0};
  };

  enum class Fault {
    None,
    Silent,  // reads everything, echoes nothing: the UART's RX is not on the bus
    Garble,  // every echo is garbage: noise on the line, or no bus at all
    HangUp,  // closes the master side after the echoes given so far: the port hangs up
    Stall,   // stops reading: what the host sends stays queued, as behind a USB adapter that
             // stopped taking data
  };

  // When an armed fault starts.
  struct Trigger {
    enum class Kind {
      Now,
      AtReset,     // at the value-th reset from now (1 = the next), before echoing it
      AfterSlots,  // once value more slots have been echoed
    };
    Kind kind = Kind::Now;
    int value = 0;
  };

  struct Counts {
    uint64_t chunks = 0;     // reads that brought bytes (at least one per host write)
    uint64_t resets = 0;     // F0 at 9600 baud
    uint64_t slots = 0;      // FF or 00 at 115200 baud
    uint64_t wrongRate = 0;  // characters that were neither
  };

  explicit PassiveBusPeer(test_support::FaultyNet& net) : PassiveBusPeer(net, Options{}) {}
  PassiveBusPeer(test_support::FaultyNet& net, Options options);
  ~PassiveBusPeer();
  PassiveBusPeer(const PassiveBusPeer&) = delete;
  PassiveBusPeer& operator=(const PassiveBusPeer&) = delete;

  // The device path for the backend (for passive::OpenPath).
  const std::string& SlavePath() const { return pty_.SlavePath(); }

  void Arm(Fault fault) { Arm(fault, Trigger{}); }
  void Arm(Fault fault, Trigger when);
  Counts GetCounts() const;
  // Runs fn on the net between two of the host's writes (the net is the peer thread's otherwise).
  void WithNet(const std::function<void(test_support::FaultyNet&)>& fn);

 private:
  void Run();
  void Echo(uint8_t b, long baud);
  uint8_t ResetEcho();
  uint8_t SlotEcho(uint8_t sent);
  uint8_t Garbage();
  void Start(Fault fault);
  bool Stalled() const;
  bool Echoes() const { return active_ == Fault::None || active_ == Fault::Garble; }

  test_support::FaultyNet& net_;
  const Options options_;
  PeerPty pty_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards everything below, and the net
  Fault active_ = Fault::None;
  Fault armed_ = Fault::None;
  Trigger trigger_;
  int untilFault_ = 0;
  Counts counts_;
  uint64_t variety_ = 0;  // picks the next presence, read-0 or garbage echo
  std::string echoes_;    // of the burst being answered
  bool hangUpAfterChunk_ = false;
};

}  // namespace tmex::peers

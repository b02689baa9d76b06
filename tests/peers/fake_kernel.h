// The kernel's side of the w1 connector for tests: a thread that answers requests on one end of
// a socket pair the way the w1 core does (as a real kernel's replies show, all-zero connector
// headers and padded datagrams included), over a simulated bus. Its own byte handling is written
// from the protocol's layout, independent of the backend's encoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/faulty_chips.h"
#include "tmex/chips/chips.h"
#include "tmex/w1kernel/w1kernel.h"
#include "tmex/w1kernel/w1kernel_testing.h"

namespace tmex::peers {

struct Faults {
  int dropRequests = 0;     // that many requests get no reply at all
  int delayMs = 0;          // replies of the next request come this late
  bool wrongSeq = false;    // every reply carries another request's seq
  bool strayFirst = false;  // before the replies: one with an old seq, one with a bad ack
  bool eventFirst = false;  // before the replies: a slave-add event with the same seq
  std::optional<uint8_t> statusNext = std::nullopt;  // the next command's status byte
  bool masterGone = false;   // master commands fail with ENODEV for the whole message
  bool noMasters = false;    // the master list comes back empty
  bool garbageNext = false;  // the next request is answered with a truncated datagram
  bool splitSearch = false;  // one data reply per found id
  bool badId = false;        // the search and the list also report a number whose CRC fails
  int netlinkErrorNext = 0;  // the next request is refused with this errno (NLMSG_ERROR)
  // The kernel's list of chips (W1_CMD_LIST_SLAVES, changed by W1_CMD_SLAVE_ADD and _REMOVE).
  // Unset, the kernel's own search keeps it to what is on the bus; set, its search is off.
  std::optional<std::vector<tmex::Rom>> listed = std::nullopt;
  // What Linux 6.1 does when a netlink search finds a chip the kernel does not list: the
  // master's mutex is left held for good. Set by the fake when that happens.
  bool leftLocked = false;
  // Runs on the bus before each request is answered: the kernel's own traffic between ours.
  std::function<void(tmex::chips::Net&)> between = nullptr;
  // w1_therm, once BindW1Therm made its files. A read of a chip's temperature file selects it,
  // sends Convert T, holds the strong pull-up (unless thermNoPullup: w1_therm took the chip for
  // externally powered) through thermSleep (its wait for the conversion: tests move their clock
  // there), then reads the scratchpad; the file gives millidegrees, or nothing when the CRC
  // failed. thermHangs: reads never return (another reader holds the bus lock for good).
  bool thermNoPullup = false;
  bool thermHangs = false;
  std::function<void()> thermSleep = nullptr;
  int thermReads = 0;  // temperature files read
};

class FakeKernel {
 public:
  // busMaster is the master whose bus is net(); the others exist but have empty buses.
  FakeKernel(std::vector<uint32_t> masters, uint32_t busMaster);
  ~FakeKernel();
  FakeKernel(const FakeKernel&) = delete;
  FakeKernel& operator=(const FakeKernel&) = delete;

  // Hands out the link's end of the pair (once).
  tmex::w1kernel::SocketOpener Opener();

  // Runs fn with the peer idle, for changing the bus or the faults.
  void Locked(const std::function<void(test_support::FaultyNet&, Faults&)>& fn);

  // Shuts the kernel's end: the link then sees a hang-up.
  void Close();

  // Binds w1_therm to the thermometers now on the bus: makes, under a new directory, the kernel's
  // w1_bus_masterN/<chip>/temperature for each (a FIFO the peer answers). Returns the directory,
  // for the link's Options::devices; removed with the peer.
  std::string BindW1Therm();

  // The requests received so far, as raw datagrams.
  std::vector<std::vector<uint8_t>> Requests();

 private:
  void Run();
  void Answer(const std::vector<uint8_t>& request);
  void SendReply(uint32_t seq, uint32_t ack, const std::vector<uint8_t>& w1Messages);
  void SendEmptyConnectorMessage();
  void ServeTemperatureFiles();
  std::string ReadLikeW1Therm(const tmex::Rom& rom);

  std::vector<uint32_t> masters_;
  uint32_t busMaster_;
  int peerFd_ = -1;
  int linkFd_ = -1;
  std::mutex mutex_;
  test_support::FaultyNet net_;
  Faults faults_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::vector<uint8_t>> pending_;  // replies of the request being answered
  bool closed_ = false;
  std::string devices_;  // BindW1Therm's directory
  std::vector<std::pair<tmex::Rom, std::string>> thermFiles_;
  std::vector<int> heldFiles_;  // write ends kept open, unanswered (thermHangs)
  std::vector<std::string> heldPaths_;
  std::vector<std::string> servedPaths_;  // answered, their reader not seen gone yet
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A registration number as the 64-bit host-order number the kernel's search reports.
uint64_t IdOf(const tmex::Rom& rom);

// The w1 core's whole-bus search over a simulated bus; like the kernel's, it leaves the last chip
// it found selected.
std::vector<tmex::Rom> SearchAll(tmex::chips::Net& net);

}  // namespace tmex::peers

// The device side of USB/IP for the kernel test's emulated USB adapters: the import exchange and
// the attach to the guest's vhci-hcd, one connection's URBs (CMD_SUBMIT / RET_SUBMIT, CMD_UNLINK
// / RET_UNLINK) handed to a gadget that completes them now or later, and the standard requests
// a gadget answers from its descriptors.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace usbip {

using Clock = std::chrono::steady_clock;

struct Setup {
  uint8_t type = 0;  // bmRequestType
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// One transfer from the host. ep is the endpoint number without its direction bit.
struct Urb {
  uint32_t seqnum = 0;
  uint32_t ep = 0;
  bool in = false;
  uint32_t length = 0;  // of the transfer buffer
  Setup setup;          // on endpoint 0
  std::vector<uint8_t> out;
};

class Server;

// What an emulated device does with the transfers. Every one is completed once, through the
// server, or dropped when the host unlinks it.
class Gadget {
 public:
  virtual ~Gadget() = default;
  virtual void Submit(Server& server, const Urb& urb) = 0;
  // The host gave up on a transfer.
  virtual void Unlinked(uint32_t /*seqnum*/) {}
  // After every message and whenever ExtraFd() is readable or Deadline() has passed.
  virtual void Tick(Server& /*server*/) {}
  // Another descriptor to wait on besides the connection (-1: none), and the next time Tick is
  // due without it.
  virtual int ExtraFd() const { return -1; }
  virtual Clock::time_point Deadline() const {
    return Clock::now() + std::chrono::milliseconds(100);
  }
  // When a completion made now goes out: at once, or at the next frame boundary.
  virtual Clock::time_point Due() const { return Clock::now(); }
  virtual void Stalled() {}
};

class Server {
 public:
  Server(int fd, Gadget& gadget, const char* name);
  // Serves until the host closes the connection (0), or a protocol error or idleLimit without
  // any request (1, with a message on stderr).
  int Serve(std::chrono::milliseconds idleLimit);

  // Completes a transfer: IN data, or for an OUT transfer the bytes taken. Ignored for one the
  // host has unlinked.
  void Complete(uint32_t seqnum, int status, const std::vector<uint8_t>& in, uint32_t outTaken = 0);
  void Stall(uint32_t seqnum);

 private:
  struct Reply {
    uint32_t seqnum;
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };
  bool Receive();
  bool SendDue();

  int fd_;
  Gadget& gadget_;
  const char* name_;
  std::set<uint32_t> held_;  // submitted, not completed yet
  std::deque<Reply> replies_;
};

// A device's identity as the import reply gives it.
struct Identity {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t release = 0;  // bcdDevice
  uint8_t deviceClass = 0, subClass = 0, protocol = 0;
  uint8_t interfaces = 1;
  const char* path = "/sys/devices/qx517/usb";  // the exporting side's name for it
};

// Brings up the loopback interface, connects a TCP pair on it, runs the import exchange over it
// (the host side asking for bus id 1-1, the device side answering with identity) and hands the
// host side to vhci-hcd: "port sockfd devid speed" (full speed) into attachFile. Returns the
// device side of the connection, or -1 with the reason in error.
int Attach(const std::string& attachFile, int vhciPort, const Identity& identity,
           std::string& error);

// The standard requests of a full-speed device with one configuration, answered from its
// descriptors: the configuration descriptor holds every interface with all its alternate
// settings; strings[i] is string descriptor i + 1 (ASCII).
class StandardRequests {
 public:
  StandardRequests(std::vector<uint8_t> device, std::vector<uint8_t> config,
                   std::vector<std::string> strings = {});
  // False when the request is not a standard one; otherwise it has been answered or stalled.
  bool Handle(Server& server, const Urb& urb);
  int Alternate(int interface) const { return alternate_[interface & 7]; }

 private:
  bool HasAlternate(int interface, int alternate) const;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configDescriptor_;
  std::vector<std::string> strings_;
  int config_ = 0;
  std::array<int, 8> alternate_{};
};

// A little-endian field of setup data.
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace usbip

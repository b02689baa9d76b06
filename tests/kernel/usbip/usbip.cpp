#include "tests/kernel/usbip/usbip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace usbip {

namespace {

constexpr uint16_t kUsbipVersion = 0x0111;
constexpr uint16_t kReqImport = 0x8003;
constexpr uint16_t kRepImport = 0x0003;
constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr std::size_t kHeader = 48;
constexpr uint32_t kSpeedFull = 2;
constexpr uint32_t kBusnum = 1;
constexpr uint32_t kDevnum = 2;
constexpr const char* kBusId = "1-1";
constexpr std::size_t kUsbDeviceSize = 312;  // the exported device's description
constexpr int kIoBoundMs = 5000;             // for the rest of a message once it has begun

void Put16(std::vector<uint8_t>& v, std::size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}
void Put32(std::vector<uint8_t>& v, std::size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// All of len bytes, or false when the peer closes, fails or takes longer than boundMs.
bool ReadAll(int fd, uint8_t* p, std::size_t len, int boundMs) {
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, boundMs) <= 0) return false;
    const ssize_t n = recv(fd, p, len, 0);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, std::size_t len) {
  while (len > 0) {
    pollfd pfd{fd, POLLOUT, 0};
    if (poll(&pfd, 1, kIoBoundMs) <= 0) return false;
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int MsUntil(Clock::time_point t) {
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(wait, 0, 100));
}

}  // namespace

Server::Server(int fd, Gadget& gadget, const char* name) : fd_(fd), gadget_(gadget), name_(name) {}

void Server::Complete(uint32_t seqnum, int status, const std::vector<uint8_t>& in,
                      uint32_t outTaken) {
  if (held_.erase(seqnum) == 0) return;
  std::vector<uint8_t> r(kHeader + in.size(), 0);
  Put32(r, 0, kRetSubmit);
  Put32(r, 4, seqnum);
  Put32(r, 20, static_cast<uint32_t>(status));
  Put32(r, 24, static_cast<uint32_t>(in.empty() ? outTaken : in.size()));
  std::copy(in.begin(), in.end(), r.begin() + kHeader);
  replies_.push_back(Reply{seqnum, gadget_.Due(), std::move(r)});
}

void Server::Stall(uint32_t seqnum) {
  gadget_.Stalled();
  Complete(seqnum, -EPIPE, {});
}

bool Server::Receive() {
  uint8_t h[kHeader];
  if (!ReadAll(fd_, h, sizeof h, kIoBoundMs)) return false;
  const uint32_t command = Get32(h);
  const uint32_t seqnum = Get32(h + 4);
  if (command == kCmdUnlink) {
    const uint32_t victim = Get32(h + 20);
    int status = 0;
    if (held_.erase(victim) != 0) status = -ECONNRESET;
    for (auto it = replies_.begin(); it != replies_.end(); ++it) {
      if (it->seqnum == victim) {
        replies_.erase(it);
        status = -ECONNRESET;
        break;
      }
    }
    gadget_.Unlinked(victim);
    std::vector<uint8_t> r(kHeader, 0);
    Put32(r, 0, kRetUnlink);
    Put32(r, 4, seqnum);
    Put32(r, 20, static_cast<uint32_t>(status));
    replies_.push_back(Reply{seqnum, Clock::now(), std::move(r)});
    return true;
  }
  if (command != kCmdSubmit) {
    std::fprintf(stderr, "%s: unknown USB/IP command %u\n", name_, command);
    return false;
  }
  Urb urb;
  urb.seqnum = seqnum;
  urb.in = Get32(h + 12) == 1;
  urb.ep = Get32(h + 16);
  urb.length = Get32(h + 24);
  if (Get32(h + 32) != 0 && Get32(h + 32) != 0xFFFFFFFF) {
    std::fprintf(stderr, "%s: isochronous transfer on ep %u\n", name_, urb.ep);
    return false;
  }
  if (urb.length > (1u << 20)) {
    std::fprintf(stderr, "%s: transfer of %u bytes\n", name_, urb.length);
    return false;
  }
  if (!urb.in && urb.length > 0) {
    urb.out.resize(urb.length);
    if (!ReadAll(fd_, urb.out.data(), urb.length, kIoBoundMs)) return false;
  }
  const uint8_t* s = h + 40;
  urb.setup =
      Setup{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
            static_cast<uint16_t>(s[4] | s[5] << 8), static_cast<uint16_t>(s[6] | s[7] << 8)};
  held_.insert(seqnum);
  gadget_.Submit(*this, urb);
  return true;
}

bool Server::SendDue() {
  const auto now = Clock::now();
  while (!replies_.empty() && replies_.front().due <= now) {
    const Reply& r = replies_.front();
    if (!WriteAll(fd_, r.bytes.data(), r.bytes.size())) return false;
    replies_.pop_front();
  }
  return true;
}

int Server::Serve(std::chrono::milliseconds idleLimit) {
  auto lastRequest = Clock::now();
  for (;;) {
    int timeoutMs = MsUntil(gadget_.Deadline());
    if (!replies_.empty()) {
      const auto due = replies_.front().due;
      timeoutMs = std::min(timeoutMs, MsUntil(due));
      // Frames are shorter than poll's millisecond: sleep the rest precisely.
      if (timeoutMs <= 1 && due > Clock::now()) {
        std::this_thread::sleep_until(due);
        timeoutMs = 0;
      }
    }
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {gadget_.ExtraFd(), POLLIN, 0}};
    const int ready = poll(pfd, pfd[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll: %s\n", name_, std::strerror(errno));
      return 1;
    }
    if (ready > 0 && pfd[0].revents != 0) {
      if ((pfd[0].revents & POLLIN) != 0) {
        char probe;
        if (recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return 0;  // the host let go
        if (!Receive()) {
          std::fprintf(stderr, "%s: the connection broke off inside a message\n", name_);
          return 1;
        }
        lastRequest = Clock::now();
      } else {
        return 0;  // hang-up or error: the host detached
      }
    } else if (ready <= 0 && replies_.empty() && Clock::now() - lastRequest > idleLimit) {
      std::fprintf(stderr, "%s: no request for %lld s, giving up\n", name_,
                   static_cast<long long>(idleLimit.count() / 1000));
      return 1;
    }
    gadget_.Tick(*this);
    if (!SendDue()) return 0;
  }
}

namespace {

bool LoopbackUp(std::string& error) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok && (ifr.ifr_flags & IFF_UP) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) error = std::string("bringing up the loopback interface: ") + std::strerror(errno);
  close(s);
  return ok;
}

}  // namespace

int Attach(const std::string& attachFile, int vhciPort, const Identity& identity,
           std::string& error) {
  if (!LoopbackUp(error)) return -1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  // Another emulator may just have brought the interface up: its address and route come a
  // moment later.
  const auto settling = [](int& tries) {
    if ((errno != EADDRNOTAVAIL && errno != ENETUNREACH) || ++tries >= 100) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  };
  int tries = 0;
  int bound = -1;
  while (listener >= 0 &&
         (bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
         settling(tries)) {
  }
  if (listener < 0 || bound != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    error = std::string("listening on the loopback interface: ") + std::strerror(errno);
    if (listener >= 0) close(listener);
    return -1;
  }
  const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int dev = -1;
  int connected = -1;
  while (host >= 0 &&
         (connected = connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) != 0 &&
         settling(tries)) {
  }
  if (connected == 0) {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, kIoBoundMs) == 1) dev = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);
  const auto fail = [&](const std::string& why) {
    error = why;
    if (host >= 0) close(host);
    if (dev >= 0) close(dev);
    return -1;
  };
  if (dev < 0)
    return fail(std::string("connecting on the loopback interface: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(dev, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // The host side asks to import bus id 1-1.
  std::vector<uint8_t> req(40, 0);
  Put16(req, 0, kUsbipVersion);
  Put16(req, 2, kReqImport);
  std::memcpy(req.data() + 8, kBusId, std::strlen(kBusId));
  if (!WriteAll(host, req.data(), req.size())) return fail("sending the import request");

  // The device side answers with what it exports.
  uint8_t got[40];
  if (!ReadAll(dev, got, sizeof got, kIoBoundMs)) return fail("receiving the import request");
  if (Get16(got + 2) != kReqImport ||
      std::strncmp(reinterpret_cast<char*>(got + 8), kBusId, 32) != 0)
    return fail("the import request is not for bus id 1-1");
  std::vector<uint8_t> rep(8 + kUsbDeviceSize, 0);
  Put16(rep, 0, kUsbipVersion);
  Put16(rep, 2, kRepImport);
  std::memcpy(rep.data() + 8, identity.path,
              std::min<std::size_t>(std::strlen(identity.path), 255));
  std::memcpy(rep.data() + 8 + 256, kBusId, std::strlen(kBusId));
  std::size_t at = 8 + 256 + 32;
  Put32(rep, at, kBusnum);
  Put32(rep, at + 4, kDevnum);
  Put32(rep, at + 8, kSpeedFull);
  Put16(rep, at + 12, identity.vendor);
  Put16(rep, at + 14, identity.product);
  Put16(rep, at + 16, identity.release);
  rep[at + 18] = identity.deviceClass;
  rep[at + 19] = identity.subClass;
  rep[at + 20] = identity.protocol;
  rep[at + 21] = 1;  // configuration value
  rep[at + 22] = 1;  // configurations
  rep[at + 23] = identity.interfaces;
  if (!WriteAll(dev, rep.data(), rep.size())) return fail("sending the import reply");

  // The host side reads it and hands its end of the connection to vhci-hcd.
  std::vector<uint8_t> back(rep.size());
  if (!ReadAll(host, back.data(), back.size(), kIoBoundMs) ||
      Get16(back.data() + 2) != kRepImport || Get32(back.data() + 4) != 0)
    return fail("the import reply is missing or refuses");
  const uint32_t devid = Get32(back.data() + at) << 16 | Get32(back.data() + at + 4);
  const uint32_t speed = Get32(back.data() + at + 8);
  const std::string line = std::to_string(vhciPort) + " " + std::to_string(host) + " " +
                           std::to_string(devid) + " " + std::to_string(speed);
  const int attach = open(attachFile.c_str(), O_WRONLY | O_CLOEXEC);
  if (attach < 0) return fail("opening " + attachFile + ": " + std::strerror(errno));
  const bool written = write(attach, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int writeErrno = errno;
  close(attach);
  if (!written)
    return fail("writing \"" + line + "\" to " + attachFile + ": " + std::strerror(writeErrno));
  // The kernel holds its own reference to the host side now.
  close(host);
  return dev;
}

StandardRequests::StandardRequests(std::vector<uint8_t> device, std::vector<uint8_t> config,
                                   std::vector<std::string> strings)
    : device_(std::move(device)),
      configDescriptor_(std::move(config)),
      strings_(std::move(strings)) {
  configDescriptor_[2] = static_cast<uint8_t>(configDescriptor_.size());
  configDescriptor_[3] = static_cast<uint8_t>(configDescriptor_.size() >> 8);
}

bool StandardRequests::HasAlternate(int interface, int alternate) const {
  for (std::size_t i = 0; i + 4 < configDescriptor_.size(); i += configDescriptor_[i]) {
    if (configDescriptor_[i] == 0) break;
    if (configDescriptor_[i + 1] == 4 && configDescriptor_[i + 2] == interface &&
        configDescriptor_[i + 3] == alternate)
      return true;
  }
  return false;
}

bool StandardRequests::Handle(Server& server, const Urb& urb) {
  const Setup& s = urb.setup;
  if ((s.type & 0x60) != 0) return false;
  const auto answer = [&](std::vector<uint8_t> data) {
    data.resize(std::min<std::size_t>(data.size(), std::min<std::size_t>(s.length, urb.length)));
    server.Complete(urb.seqnum, 0, data);
  };
  switch (s.request) {
    case 0:  // GET_STATUS
      answer({0, 0});
      break;
    case 1:  // CLEAR_FEATURE (endpoint halt, remote wake-up)
    case 3:  // SET_FEATURE
    case 5:  // SET_ADDRESS
      server.Complete(urb.seqnum, 0, {});
      break;
    case 6:  // GET_DESCRIPTOR
      if (s.value >> 8 == 1) {
        answer(device_);
      } else if (s.value >> 8 == 2 && (s.value & 0xFF) == 0) {
        answer(configDescriptor_);
      } else if (s.value >> 8 == 3 && (s.value & 0xFF) == 0 && !strings_.empty()) {
        answer({4, 3, 0x09, 0x04});  // English (US)
      } else if (s.value >> 8 == 3 && (s.value & 0xFF) >= 1 &&
                 (s.value & 0xFF) <= strings_.size()) {
        const std::string& text = strings_[(s.value & 0xFF) - 1];
        std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
        for (char c : text) d.insert(d.end(), {static_cast<uint8_t>(c), 0});
        answer(d);
      } else {
        server.Stall(urb.seqnum);
      }
      break;
    case 8:  // GET_CONFIGURATION
      answer({static_cast<uint8_t>(config_)});
      break;
    case 9:  // SET_CONFIGURATION
      if (s.value > 1) {
        server.Stall(urb.seqnum);
        break;
      }
      config_ = s.value;
      alternate_ = {};
      server.Complete(urb.seqnum, 0, {});
      break;
    case 10:  // GET_INTERFACE
      answer({static_cast<uint8_t>(Alternate(s.index))});
      break;
    case 11:  // SET_INTERFACE
      if (s.index > 7 || !HasAlternate(s.index, s.value)) {
        server.Stall(urb.seqnum);
        break;
      }
      alternate_[s.index] = s.value;
      server.Complete(urb.seqnum, 0, {});
      break;
    default:
      server.Stall(urb.seqnum);
  }
  return true;
}

}  // namespace usbip

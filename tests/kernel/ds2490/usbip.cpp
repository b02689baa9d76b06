// The USB/IP side: the import exchange and the attach to vhci-hcd, then the URBs of one
// connection (CMD_SUBMIT / RET_SUBMIT, CMD_UNLINK / RET_UNLINK, all fields big-endian) going to
// the standard requests and descriptors here and to the device model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "tests/kernel/ds2490/ds2490.h"

namespace ds2490 {

namespace {

using Clock = std::chrono::steady_clock;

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

constexpr uint16_t kVendorId = 0x04FA;
constexpr uint16_t kProductId = 0x2490;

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

// Device descriptor: USB 1.1, full speed, vendor class, one configuration.
const std::vector<uint8_t> kDeviceDescriptor = {18,
                                                1,
                                                0x10,
                                                0x01,
                                                0xFF,
                                                0x00,
                                                0x00,
                                                8,
                                                kVendorId & 0xFF,
                                                kVendorId >> 8,
                                                kProductId & 0xFF,
                                                kProductId >> 8,
                                                0x00,
                                                0x01,
                                                0,
                                                0,
                                                0,
                                                1};

// Alternate settings 0..3: bulk packets of 16 or 64 bytes, status every 10 ms or every 1 ms.
std::size_t BulkPacket(int alt) { return alt % 2 == 1 ? 64 : 16; }

std::vector<uint8_t> ConfigDescriptor() {
  std::vector<uint8_t> d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (int alt = 0; alt < 4; ++alt) {
    const auto bulk = static_cast<uint8_t>(BulkPacket(alt));
    const uint8_t interval = alt < 2 ? 10 : 1;
    const uint8_t iface[] = {9, 4, 0, static_cast<uint8_t>(alt), 3, 0xFF, 0xFF, 0xFF, 0};
    const uint8_t ep1[] = {7, 5, 0x81, 3, 0x20, 0, interval};
    const uint8_t ep2[] = {7, 5, 0x02, 2, bulk, 0, 0};
    const uint8_t ep3[] = {7, 5, 0x83, 2, bulk, 0, 0};
    for (const auto* part : {&iface[0], &ep1[0], &ep2[0], &ep3[0]})
      d.insert(d.end(), part, part + part[0]);
  }
  d[2] = static_cast<uint8_t>(d.size());
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

struct Reply {
  uint32_t seqnum;
  Clock::time_point due;
  std::vector<uint8_t> bytes;
};

}  // namespace

struct UsbipServer::Impl {
  Device& device;
  Figures& figures;
  int fd;
  int config;
  int alt;
  std::deque<Reply> replies;
  // A bulk IN waiting for data: its seqnum and length.
  std::optional<std::pair<uint32_t, std::size_t>> pendingIn;

  Clock::time_point Due() const {
    const uint32_t frame = figures.frameUs;
    const auto now = Clock::now();
    if (frame == 0) return now;
    // The next frame boundary: a transfer completes in the frame after the one it came in.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const auto next = (us.count() / frame + 1) * static_cast<int64_t>(frame);
    return Clock::time_point(std::chrono::microseconds(next));
  }

  void Submit(uint32_t seqnum, int status, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> r(kHeader + in.size(), 0);
    Put32(r, 0, kRetSubmit);
    Put32(r, 4, seqnum);
    Put32(r, 20, static_cast<uint32_t>(status));
    Put32(r, 24, static_cast<uint32_t>(in.size()));
    std::copy(in.begin(), in.end(), r.begin() + kHeader);
    replies.push_back(Reply{seqnum, Due(), std::move(r)});
  }

  void Stall(uint32_t seqnum) {
    ++figures.stalls;
    Submit(seqnum, -EPIPE, {});
  }

  // A control transfer: the setup packet, and for OUT its data.
  void Control(uint32_t seqnum, const uint8_t* setup, std::size_t length) {
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const auto value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const auto index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    const auto wLength = static_cast<uint16_t>(setup[6] | setup[7] << 8);
    if ((type & 0x60) == 0x40) {
      device.Vendor(request, value, index) ? Submit(seqnum, 0, {}) : Stall(seqnum);
      TryPendingIn();
      return;
    }
    ++figures.standard;
    if ((type & 0x60) != 0) return Stall(seqnum);
    const auto answer = [&](std::vector<uint8_t> data) {
      data.resize(std::min<std::size_t>(data.size(), std::min<std::size_t>(wLength, length)));
      Submit(seqnum, 0, data);
    };
    switch (request) {
      case 0:  // GET_STATUS
        return answer({0, 0});
      case 1:  // CLEAR_FEATURE (endpoint halt, remote wake-up)
      case 3:  // SET_FEATURE
      case 5:  // SET_ADDRESS
        return Submit(seqnum, 0, {});
      case 6:  // GET_DESCRIPTOR
        if (value >> 8 == 1) return answer(kDeviceDescriptor);
        if (value >> 8 == 2 && (value & 0xFF) == 0) return answer(ConfigDescriptor());
        return Stall(seqnum);
      case 8:  // GET_CONFIGURATION
        return answer({static_cast<uint8_t>(config)});
      case 9:  // SET_CONFIGURATION
        if (value > 1) return Stall(seqnum);
        config = value;
        alt = 0;
        return Submit(seqnum, 0, {});
      case 10:  // GET_INTERFACE
        return answer({static_cast<uint8_t>(alt)});
      case 11:  // SET_INTERFACE
        if (index != 0 || value > 3) return Stall(seqnum);
        alt = value;
        return Submit(seqnum, 0, {});
      default:
        return Stall(seqnum);
    }
  }

  void TryPendingIn() {
    if (!pendingIn) return;
    if (auto got = device.DataIn(pendingIn->second, BulkPacket(alt))) {
      Submit(pendingIn->first, got->status, got->data);
      pendingIn.reset();
    }
  }

  // One message from the host; false on a protocol error.
  bool Receive() {
    uint8_t h[kHeader];
    if (!ReadAll(fd, h, sizeof h, kIoBoundMs)) return false;
    const uint32_t command = Get32(h);
    const uint32_t seqnum = Get32(h + 4);
    const uint32_t direction = Get32(h + 12);
    const uint32_t ep = Get32(h + 16);
    if (command == kCmdUnlink) {
      ++figures.unlinks;
      const uint32_t victim = Get32(h + 20);
      int status = 0;
      if (pendingIn && pendingIn->first == victim) {
        pendingIn.reset();
        status = -ECONNRESET;
      }
      for (auto it = replies.begin(); it != replies.end(); ++it) {
        if (it->seqnum == victim) {
          replies.erase(it);
          status = -ECONNRESET;
          break;
        }
      }
      std::vector<uint8_t> r(kHeader, 0);
      Put32(r, 0, kRetUnlink);
      Put32(r, 4, seqnum);
      Put32(r, 20, static_cast<uint32_t>(status));
      replies.push_back(Reply{seqnum, Clock::now(), std::move(r)});
      return true;
    }
    if (command != kCmdSubmit) {
      std::fprintf(stderr, "ds2490: unknown USB/IP command %u\n", command);
      return false;
    }
    const uint32_t length = Get32(h + 24);
    if (Get32(h + 32) != 0 && Get32(h + 32) != 0xFFFFFFFF) {
      std::fprintf(stderr, "ds2490: isochronous transfer on ep %u\n", ep);
      return false;
    }
    if (length > (1u << 20)) {
      std::fprintf(stderr, "ds2490: transfer of %u bytes\n", length);
      return false;
    }
    std::vector<uint8_t> out;
    if (direction == 0 && length > 0) {
      out.resize(length);
      if (!ReadAll(fd, out.data(), length, kIoBoundMs)) return false;
    }
    const uint8_t* setup = h + 40;
    switch (ep) {
      case 0:
        Control(seqnum, setup, length);
        return true;
      case 1:
        if (direction != 1) return Stall(seqnum), true;
        {
          std::vector<uint8_t> s = device.Status();
          if (s.size() > length) {
            Submit(seqnum, -EOVERFLOW, {});
          } else {
            Submit(seqnum, 0, s);
          }
        }
        TryPendingIn();  // a command held behind the strong pull-up may have run
        return true;
      case 2:
        if (direction != 0) return Stall(seqnum), true;
        device.DataOut(out.data(), out.size());
        Submit(seqnum, 0, {});
        // vhci reports the data of an OUT transfer as sent: actual_length is the whole buffer.
        Put32(replies.back().bytes, 24, length);
        TryPendingIn();
        return true;
      case 3:
        if (direction != 1 || pendingIn) return Stall(seqnum), true;
        pendingIn = std::make_pair(seqnum, static_cast<std::size_t>(length));
        TryPendingIn();
        return true;
      default:
        Stall(seqnum);
        return true;
    }
  }

  bool SendDue() {
    const auto now = Clock::now();
    while (!replies.empty() && replies.front().due <= now) {
      const Reply& r = replies.front();
      if (!WriteAll(fd, r.bytes.data(), r.bytes.size())) return false;
      replies.pop_front();
    }
    return true;
  }
};

UsbipServer::UsbipServer(Device& device, Figures& figures) : device_(device), figures_(figures) {}

int UsbipServer::Serve(int fd, std::chrono::milliseconds idleLimit) {
  Impl s{device_, figures_, fd, 0, 0, {}, std::nullopt};
  auto lastRequest = Clock::now();
  for (;;) {
    int timeoutMs = 100;
    if (!s.replies.empty()) {
      const auto wait = s.replies.front().due - Clock::now();
      timeoutMs = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
      // Frames are shorter than poll's millisecond: sleep the rest precisely.
      if (timeoutMs <= 1) {
        std::this_thread::sleep_until(s.replies.front().due);
        timeoutMs = 0;
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "ds2490: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (ready > 0) {
      if ((pfd.revents & POLLIN) != 0) {
        char probe;
        if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return 0;  // the host let go
        if (!s.Receive()) {
          std::fprintf(stderr, "ds2490: the connection broke off inside a message\n");
          return 1;
        }
        lastRequest = Clock::now();
      } else {
        return 0;  // hang-up or error: the host detached
      }
    } else if (s.replies.empty() && Clock::now() - lastRequest > idleLimit) {
      std::fprintf(stderr, "ds2490: no request for %lld s, giving up\n",
                   static_cast<long long>(idleLimit.count() / 1000));
      return 1;
    }
    if (!s.SendDue()) return 0;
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

int AttachOverUsbip(const std::string& attachFile, int vhciPort, std::string& error) {
  if (!LoopbackUp(error)) return -1;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrLen = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
    error = std::string("listening on the loopback interface: ") + std::strerror(errno);
    if (listener >= 0) close(listener);
    return -1;
  }
  const int host = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int dev = -1;
  if (host >= 0 && connect(host, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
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
  const char* path = "/sys/devices/qx517/ds2490";
  std::memcpy(rep.data() + 8, path, std::strlen(path));
  std::memcpy(rep.data() + 8 + 256, kBusId, std::strlen(kBusId));
  std::size_t at = 8 + 256 + 32;
  Put32(rep, at, kBusnum);
  Put32(rep, at + 4, kDevnum);
  Put32(rep, at + 8, kSpeedFull);
  Put16(rep, at + 12, kVendorId);
  Put16(rep, at + 14, kProductId);
  Put16(rep, at + 16, 0x0100);
  rep[at + 18] = 0xFF;  // class, subclass, protocol
  rep[at + 21] = 1;     // configuration value
  rep[at + 22] = 1;     // configurations
  rep[at + 23] = 1;     // interfaces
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

FiguresFile::FiguresFile(const std::string& path, bool create) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  if (create && ftruncate(fd, sizeof(Figures)) != 0) {
    close(fd);
    throw std::runtime_error("cannot size " + path + ": " + std::strerror(errno));
  }
  void* p = mmap(nullptr, sizeof(Figures), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path + ": " + std::strerror(errno));
  figures_ = create ? new (p) Figures : static_cast<Figures*>(p);
  if (create) {
    figures_->magic = Figures::kMagic;
  } else if (figures_->magic != Figures::kMagic) {
    munmap(p, sizeof(Figures));
    throw std::runtime_error(path + " holds no DS2490 figures");
  }
}

FiguresFile::~FiguresFile() { munmap(figures_, sizeof(Figures)); }

}  // namespace ds2490

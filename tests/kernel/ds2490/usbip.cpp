// The DS2490's USB side: its descriptors and the URBs of one connection going to the standard
// requests and to the device model, over the shared USB/IP server.
#include "tests/kernel/usbip/usbip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tests/kernel/ds2490/ds2490.h"

namespace ds2490 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendorId = 0x04FA;
constexpr uint16_t kProductId = 0x2490;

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
  return d;
}

}  // namespace

struct UsbipServer::Impl : usbip::Gadget {
  Impl(Device& d, Figures& f) : device(d), figures(f) {}

  Device& device;
  Figures& figures;
  usbip::StandardRequests standard{kDeviceDescriptor, ConfigDescriptor()};
  // A bulk IN waiting for data: its seqnum and length.
  std::optional<std::pair<uint32_t, std::size_t>> pendingIn;

  Clock::time_point Due() const override {
    const uint32_t frame = figures.frameUs;
    const auto now = Clock::now();
    if (frame == 0) return now;
    // The next frame boundary: a transfer completes in the frame after the one it came in.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
    const auto next = (us.count() / frame + 1) * static_cast<int64_t>(frame);
    return Clock::time_point(std::chrono::microseconds(next));
  }

  void Stalled() override { ++figures.stalls; }

  void Unlinked(uint32_t seqnum) override {
    ++figures.unlinks;
    if (pendingIn && pendingIn->first == seqnum) pendingIn.reset();
  }

  void TryPendingIn(usbip::Server& s) {
    if (!pendingIn) return;
    if (auto got = device.DataIn(pendingIn->second, BulkPacket(standard.Alternate(0)))) {
      s.Complete(pendingIn->first, got->status, got->data);
      pendingIn.reset();
    }
  }

  void Submit(usbip::Server& s, const usbip::Urb& urb) override {
    switch (urb.ep) {
      case 0:
        if ((urb.setup.type & 0x60) == 0x40) {
          device.Vendor(urb.setup.request, urb.setup.value, urb.setup.index)
              ? s.Complete(urb.seqnum, 0, {})
              : s.Stall(urb.seqnum);
          TryPendingIn(s);
          return;
        }
        ++figures.standard;
        if (!standard.Handle(s, urb)) s.Stall(urb.seqnum);
        return;
      case 1:
        if (!urb.in) return s.Stall(urb.seqnum);
        {
          std::vector<uint8_t> st = device.Status();
          if (st.size() > urb.length) {
            s.Complete(urb.seqnum, -EOVERFLOW, {});
          } else {
            s.Complete(urb.seqnum, 0, st);
          }
        }
        TryPendingIn(s);  // a command held behind the strong pull-up may have run
        return;
      case 2:
        if (urb.in) return s.Stall(urb.seqnum);
        device.DataOut(urb.out.data(), urb.out.size());
        // vhci reports the data of an OUT transfer as sent: actual_length is the whole buffer.
        s.Complete(urb.seqnum, 0, {}, urb.length);
        TryPendingIn(s);
        return;
      case 3:
        if (!urb.in || pendingIn) return s.Stall(urb.seqnum);
        pendingIn = std::make_pair(urb.seqnum, static_cast<std::size_t>(urb.length));
        TryPendingIn(s);
        return;
      default:
        s.Stall(urb.seqnum);
    }
  }
};

UsbipServer::UsbipServer(Device& device, Figures& figures) : device_(device), figures_(figures) {}

int UsbipServer::Serve(int fd, std::chrono::milliseconds idleLimit) {
  Impl gadget(device_, figures_);
  usbip::Server server(fd, gadget, "ds2490");
  return server.Serve(idleLimit);
}

int AttachOverUsbip(const std::string& attachFile, int vhciPort, std::string& error) {
  usbip::Identity id;
  id.vendor = kVendorId;
  id.product = kProductId;
  id.release = 0x0100;
  id.deviceClass = 0xFF;
  id.path = "/sys/devices/qx517/ds2490";
  return usbip::Attach(attachFile, vhciPort, id, error);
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

// qx517-ds2490: an emulated DS2490 USB adapter attached to this machine's vhci-hcd over USB/IP,
// so that the kernel's ds2490 driver binds to it. Runs until the port is detached.
//
//   qx517-ds2490 --bus chips|parasite|empty|shorted --vhci-port N --figures FILE [--frame-us N]
//                [--attach FILE] [--idle-seconds N]
//   qx517-ds2490 --chips [parasite]  the chips of the "chips" (or "parasite") bus: w1 name,
//                                    settings-file id, millidegrees
//   qx517-ds2490 --print FILE   the counts of a running or finished emulator
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "tests/kernel/ds2490/ds2490.h"
#include "tests/support/faulty_chips.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qx517-ds2490 --bus chips|parasite|empty|shorted --vhci-port N --figures FILE"
               " [--frame-us N] [--attach FILE] [--idle-seconds N]\n"
               "       qx517-ds2490 --chips [parasite] | --print FILE\n");
  return 2;
}

std::string Hex(const tmex::Rom& rom, bool settingsOrder) {
  std::string s;
  char b[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(b, sizeof b, "%02X", rom[settingsOrder ? 7 - i : i]);
    s += b;
  }
  return s;
}

// "10-0008022a6c11" as the w1 core names a slave.
std::string W1Name(const tmex::Rom& rom) {
  char b[32];
  std::snprintf(b, sizeof b, "%02x-%02x%02x%02x%02x%02x%02x", rom[0], rom[6], rom[5], rom[4],
                rom[3], rom[2], rom[1]);
  return b;
}

// The parasite bus's chips live eight times faster than the machine's clock: a conversion of
// 750 ms takes 94 real ones, so the strong pull-up w1_therm asks for can be short too.
class FastClock final : public tmex::chips::Clock {
 public:
  tmex::chips::Micros Now() const override { return steady_.Now() * 8; }

 private:
  tmex::chips::SteadyClock steady_;
};

bool Number(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  out = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string bus;
  std::string figuresPath;
  std::string attach = "/sys/devices/platform/vhci_hcd.0/attach";
  long port = -1;
  long frameUs = 0;
  long idleSeconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--chips") {
      const bool parasite = hasValue && std::string(argv[i + 1]) == "parasite";
      for (const ds2490::Chip& c : parasite ? ds2490::ParasiteChips() : ds2490::DemoChips()) {
        std::printf("%s %s %ld\n", W1Name(c.rom).c_str(), Hex(c.rom, true).c_str(),
                    ds2490::ThermMillidegrees(c));
      }
      return 0;
    }
    if (a == "--print" && hasValue) {
      try {
        ds2490::FiguresFile f(argv[i + 1], false);
        std::printf("%s\n", ds2490::Counts::Of(*f).Describe().c_str());
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "qx517-ds2490: %s\n", e.what());
        return 1;
      }
    }
    if (!hasValue) return Usage();
    const char* v = argv[++i];
    if (a == "--bus") {
      bus = v;
    } else if (a == "--figures") {
      figuresPath = v;
    } else if (a == "--attach") {
      attach = v;
    } else if (a == "--vhci-port") {
      if (!Number(v, 0, 1000, port)) return Usage();
    } else if (a == "--frame-us") {
      if (!Number(v, 0, 100000, frameUs)) return Usage();
    } else if (a == "--idle-seconds") {
      if (!Number(v, 1, 86400, idleSeconds)) return Usage();
    } else {
      return Usage();
    }
  }
  if ((bus != "chips" && bus != "parasite" && bus != "empty" && bus != "shorted") || port < 0 ||
      figuresPath.empty())
    return Usage();

  try {
    ds2490::FiguresFile figures(figuresPath, true);
    figures->frameUs = static_cast<uint32_t>(frameUs);
    tmex::chips::SteadyClock clock;
    FastClock fastClock;
    test_support::FaultyNet net;
    if (bus == "chips") {
      for (const ds2490::Chip& c : ds2490::DemoChips()) {
        const double celsius = c.celsius;
        net.Attach(std::make_shared<tmex::chips::Thermometer>(
            c.rom, clock, [celsius](tmex::chips::Micros) { return celsius; }));
      }
    }
    if (bus == "parasite") {
      for (const ds2490::Chip& c : ds2490::ParasiteChips()) {
        const double celsius = c.celsius;
        auto chip = std::make_shared<tmex::chips::Thermometer>(
            c.rom, fastClock, [celsius](tmex::chips::Micros) { return celsius; });
        chip->SetParasitePowered(true);
        net.Attach(chip);
      }
    }
    net.SetShorted(bus == "shorted");
    ds2490::Device device(net, *figures);
    std::string error;
    const int fd = ds2490::AttachOverUsbip(attach, static_cast<int>(port), error);
    if (fd < 0) {
      std::fprintf(stderr, "qx517-ds2490: %s\n", error.c_str());
      return 1;
    }
    std::printf("attached to vhci port %ld (bus %s)\n", port, bus.c_str());
    ds2490::UsbipServer server(device, *figures);
    const int rc = server.Serve(fd, std::chrono::seconds(idleSeconds));
    close(fd);
    std::printf("detached after %s\n", ds2490::Counts::Of(*figures).Describe().c_str());
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx517-ds2490: %s\n", e.what());
    return 1;
  }
}

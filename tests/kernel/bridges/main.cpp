// qx517-bridge: an emulated USB-serial bridge attached to this machine's vhci-hcd over USB/IP,
// so that the kernel's own driver for it binds and gives a /dev/ttyUSB or /dev/ttyACM port, with
// a DS2480B or a passive 1-Wire bus behind it (a DS1820 and a DS18B20). Runs until the port is
// detached; prints what the driver asked of it (rates, breaks, latency timer) as it goes.
//
//   qx517-bridge --chip ftdi|ch340|cp2102|acm --bus ds2480b|passive --vhci-port N
//                [--control FILE] [--attach FILE] [--idle-seconds N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/kernel/bridges/bridge.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qx517-bridge --chip ftdi|ch340|cp2102|acm --bus ds2480b|passive"
               " --vhci-port N [--control FILE] [--attach FILE] [--idle-seconds N]\n");
  return 2;
}

bool Number(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  out = std::strtol(s, &end, 10);
  return end != s && *end == '\0' && out >= lo && out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string chipName;
  std::string bus;
  std::string control;
  std::string attach = "/sys/devices/platform/vhci_hcd.0/attach";
  long port = -1;
  long idleSeconds = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--chip") {
      chipName = v;
    } else if (a == "--bus") {
      bus = v;
    } else if (a == "--control") {
      control = v;
    } else if (a == "--attach") {
      attach = v;
    } else if (a == "--vhci-port") {
      if (!Number(v, 0, 1000, port)) return Usage();
    } else if (a == "--idle-seconds") {
      if (!Number(v, 1, 86400, idleSeconds)) return Usage();
    } else {
      return Usage();
    }
  }
  const auto chip = bridges::ChipNamed(chipName);
  if (argc % 2 != 1 || !chip || (bus != "ds2480b" && bus != "passive") || port < 0) return Usage();

  try {
    auto line = bridges::MakeLine(bus);
    bridges::Bridge bridge(*chip, *line, control);
    std::string error;
    const int fd = usbip::Attach(attach, static_cast<int>(port), bridge.Identity(), error);
    if (fd < 0) {
      std::fprintf(stderr, "qx517-bridge: %s\n", error.c_str());
      return 1;
    }
    std::printf("attached to vhci port %ld (%s, %s bus)\n", port, bridges::ChipName(*chip),
                bus.c_str());
    usbip::Server server(fd, bridge, "qx517-bridge");
    const int rc = server.Serve(std::chrono::seconds(idleSeconds));
    close(fd);
    const bridges::Events& e = bridge.Seen();
    std::string latencies;
    for (int l : e.latencies) latencies += (latencies.empty() ? "" : ",") + std::to_string(l);
    std::printf(
        "detached: %llu bytes out, %llu in, %llu breaks, %llu rate requests (%llu at no "
        "standard rate), last rate %ld, latency timer set to %s\n",
        static_cast<unsigned long long>(e.bytesOut), static_cast<unsigned long long>(e.bytesIn),
        static_cast<unsigned long long>(e.breaks), static_cast<unsigned long long>(e.rateRequests),
        static_cast<unsigned long long>(e.wrongRates), e.baud,
        latencies.empty() ? "-" : latencies.c_str());
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qx517-bridge: %s\n", e.what());
    return 1;
  }
}

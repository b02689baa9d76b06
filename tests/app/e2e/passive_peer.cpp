// A passive adapter's bus holding the demo chips, on a pseudo-terminal, for end-to-end tests of
// the real program: prints the device path, serves until its input closes (at most five
// minutes), then prints what it saw on the line. With --wrong-bit N the DS18B20's scratchpad bit
// N reads wrong every time, as on a line too poor for it.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/peers/passive_bus_peer.h"
#include "tests/support/faulty_chips.h"
#include "tmex/chips/chips.h"
#include "tmex/simnet/simnet.h"

int main(int argc, char** argv) {
  using namespace tmex;
  int wrongBit = -1;
  if (argc == 3 && std::strcmp(argv[1], "--wrong-bit") == 0) {
    wrongBit = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: passive_peer [--wrong-bit N]\n");
    return 2;
  }
  chips::SteadyClock clock;
  test_support::FaultyNet net;
  net.Attach(std::make_shared<chips::Thermometer>(simnet::kDemoDs1820, clock,
                                                  [](chips::Micros) { return 21.5; }));
  auto ds18b20 = std::make_shared<test_support::FaultyThermometer>(
      simnet::kDemoDs18b20, clock, [](chips::Micros) { return 23.0625; });
  ds18b20->SetWrongScratchpadBit(wrongBit);
  net.Attach(ds18b20);
  peers::PassiveBusPeer peer(net);
  std::printf("%s\n", peer.SlavePath().c_str());
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 1000) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  const auto counts = peer.GetCounts();
  std::printf("resets %llu slots %llu wrong-rate %llu\n",
              static_cast<unsigned long long>(counts.resets),
              static_cast<unsigned long long>(counts.slots),
              static_cast<unsigned long long>(counts.wrongRate));
  return 0;
}

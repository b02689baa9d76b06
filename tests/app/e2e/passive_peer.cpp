// A passive adapter's bus holding the demo chips, on a pseudo-terminal, for end-to-end tests of
// the real program: prints the device path, serves until its input closes (at most five
// minutes), then prints what it saw on the line.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/peers/passive_bus_peer.h"
#include "tmex/chips/chips.h"
#include "tmex/simnet/simnet.h"

int main() {
  using namespace tmex;
  chips::SteadyClock clock;
  chips::Net net;
  net.Attach(std::make_shared<chips::Thermometer>(simnet::kDemoDs1820, clock,
                                                  [](chips::Micros) { return 21.5; }));
  net.Attach(std::make_shared<chips::Thermometer>(simnet::kDemoDs18b20, clock,
                                                  [](chips::Micros) { return 23.0625; }));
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

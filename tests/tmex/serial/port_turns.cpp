// A program that takes a serial port back to back for a while, as a logger reading without a
// pause does: opens it (waiting for it, or not), holds it for a reading's time, lets it go and
// at once opens it again. Prints "held N busy M" when the time is up.
//
// Usage: port_turns PATH HOLD_MS SECONDS wait|nowait
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tmex/serial/serial.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: port_turns PATH HOLD_MS SECONDS wait|nowait\n");
    return 2;
  }
  using tmex::serial::Clock;
  const std::string path = argv[1];
  const auto hold = std::chrono::milliseconds(std::atoi(argv[2]));
  const auto end = Clock::now() + std::chrono::seconds(std::atoi(argv[3]));
  const bool wait = std::strcmp(argv[4], "wait") == 0;
  int held = 0;
  int busy = 0;
  while (Clock::now() < end) {
    tmex::serial::SerialPort port;
    // Five seconds, as the tools wait; without waiting, a try every quarter second, as they
    // tried before.
    const int16_t r =
        wait ? port.OpenWaiting(path, Clock::now() + std::chrono::seconds(5)) : port.Open(path);
    if (r == 0) {
      ++held;
      std::this_thread::sleep_for(hold);
    } else if (r == 1) {
      ++busy;
      if (!wait) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    } else {
      std::fprintf(stderr, "port_turns: open gave %d\n", r);
      return 1;
    }
  }
  std::printf("held %d busy %d\n", held, busy);
  return 0;
}

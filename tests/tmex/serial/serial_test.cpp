// The serial port's lock between processes: two programs taking one port back to back share it
// when they wait for it, each getting it as the other lets it go.
#include "tmex/serial/serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tmex/onewire/onewire.h"

extern char** environ;

namespace {

struct Turns {
  int held = 0;
  int busy = 0;
};

// Runs two port_turns on path for seconds, each holding the port holdMs at a time.
std::vector<Turns> RunTwo(const std::string& path, int holdMs, int seconds, const char* mode) {
  std::vector<std::pair<pid_t, int>> running;
  for (int i = 0; i < 2; ++i) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string hold = std::to_string(holdMs);
    const std::string secs = std::to_string(seconds);
    const char* argv[] = {QX517_PORT_TURNS, path.c_str(), hold.c_str(),
                          secs.c_str(),     mode,         nullptr};
    pid_t pid = 0;
    EXPECT_EQ(
        posix_spawn(&pid, QX517_PORT_TURNS, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    running.emplace_back(pid, out[0]);
  }
  std::vector<Turns> got;
  for (const auto& [pid, fd] : running) {
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    Turns t;
    EXPECT_EQ(std::sscanf(text.c_str(), "held %d busy %d", &t.held, &t.busy), 2) << text;
    got.push_back(t);
  }
  return got;
}

TEST(SerialPortLock, TwoProgramsBackToBackShareThePort) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  // Holding the port for 300 ms at a time, each waits for it and gets it in turn.
  const std::vector<Turns> fair = RunTwo(slave, 300, 6, "wait");
  const int total = fair[0].held + fair[1].held;
  std::printf("waiting: held %d and %d, busy %d and %d\n", fair[0].held, fair[1].held, fair[0].busy,
              fair[1].busy);
  EXPECT_GE(total, 15) << "the port went unused between holders";
  for (const Turns& t : fair) {
    EXPECT_GE(t.held * 10, total * 4) << "less than 40 % of the turns";
    EXPECT_EQ(t.busy, 0) << "a wait for the port ran out";
  }

  // What trying every quarter second gave: one program holds the port nearly all the time.
  const std::vector<Turns> tries = RunTwo(slave, 300, 3, "nowait");
  std::printf("trying: held %d and %d, busy %d and %d\n", tries[0].held, tries[1].held,
              tries[0].busy, tries[1].busy);
  ::close(master);
}

// A wait that runs out says busy, at its bound; a port nobody holds is had at once.
TEST(SerialPortLock, AWaitEndsAtItsBound) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  using tmex::serial::Clock;
  {
    tmex::serial::SerialPort first;
    auto before = Clock::now();
    ASSERT_EQ(first.OpenWaiting(slave, before + std::chrono::seconds(5)), 0);
    EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(100));
    // Held by this process's other port: no holder to wake it, so the bound ends the wait.
    tmex::serial::SerialPort second;
    before = Clock::now();
    EXPECT_EQ(second.OpenWaiting(slave, before + std::chrono::milliseconds(300)), 1);
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::milliseconds(800));
  }
  tmex::serial::SerialPort again;
  EXPECT_EQ(again.OpenWaiting("/nonexistent/tty", Clock::now() + std::chrono::seconds(1)),
            TMEX_E_OPEN);
  ::close(master);
}

}  // namespace

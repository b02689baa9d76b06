// qx517-log: reads the thermometers of the settings file in rounds and prints a line per
// reading, as text, CSV or JSON lines. See tools/log/log.h.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/log/log.h"

namespace {

int64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// SIGINT, SIGTERM and SIGHUP, blocked and read from a signalfd, so that every wait of the run
// (between rounds, for a busy port, through a conversion, for output that blocks) ends when one
// comes, with no handler and no race. SIGHUP reopens the output file, or without one stops.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~Signals() {
    if (fd_ >= 0) ::close(fd_);
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  void OnHangup(std::function<void()> reopen) { reopen_ = std::move(reopen); }

  // Whether the signals can be watched (there is a signalfd).
  bool Ready() const { return fd_ >= 0; }

  // Takes the signals that came; true once a stop did.
  bool Stopped() {
    signalfd_siginfo info{};
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      Take(static_cast<int>(info.ssi_signo));
    }
    return stopped_;
  }

  // Waits ms, or less when a stop comes: false then.
  bool Wait(int64_t ms) {
    for (const int64_t end = MonotonicMs() + ms;;) {
      if (Stopped()) return false;
      const int64_t left = end - MonotonicMs();
      if (left <= 0) return true;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

  // Waits until fd takes output (or reports an error), or a stop comes: false then.
  bool WaitWritable(int fd) {
    for (;;) {
      if (Stopped()) return false;
      pollfd p[2] = {{fd_, POLLIN, 0}, {fd, POLLOUT, 0}};
      if (::poll(p, 2, -1) > 0 && p[1].revents != 0) return !Stopped();
    }
  }

 private:
  void Take(int signo) {
    if (signo == SIGHUP && reopen_) {
      reopen_();
    } else {
      stopped_ = true;
    }
  }

  sigset_t set_{};
  int fd_ = -1;
  bool stopped_ = false;
  std::function<void()> reopen_;
};

// Standard output, as before --output: a failed write ends the run. One that blocks (a paused
// terminal, a stalled pipe) is waited for until a stop comes, which drops the line.
qx517log::Written WriteStdout(Signals& signals, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    if (!signals.WaitWritable(STDOUT_FILENO)) return qx517log::Written::kStopped;
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      std::fprintf(stderr, "qx517-log: cannot write the output: %s\n", std::strerror(errno));
      return qx517log::Written::kFailed;
    }
    done += static_cast<std::size_t>(n);
  }
  return qx517log::Written::kYes;
}

}  // namespace

int main(int argc, char** argv) {
  qx517log::Options options;
  const std::string problem =
      qx517log::ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) {
    std::fprintf(stderr, "qx517-log: %s (see qx517-log --help)\n", problem.c_str());
    return qx517log::kExitSettings;
  }
  if (options.help) {
    std::fputs(qx517log::kUsage, stdout);
    return qx517log::kExitRead;
  }
  if (options.version) {
    std::printf("qx517-log %s\n", QX517_VERSION);
    return qx517log::kExitRead;
  }

  // A reader that went away (qx517-log | head -1) is a failed write, answered with exit 1 once
  // the reading has released the port, not a death mid-reading.
  signal(SIGPIPE, SIG_IGN);
  Signals signals;
  if (!signals.Ready()) {
    std::fprintf(stderr, "qx517-log: cannot watch for signals: %s\n", std::strerror(errno));
    return qx517log::kExitFailed;
  }

  settings::ToolSettings s;
  std::vector<std::string> problems;
  if (!qx517log::LoadSettings(options.settingsFile, qx517log::DefaultSettingsFiles(), s, problems,
                              !options.all)) {
    for (const std::string& p : problems) std::fprintf(stderr, "qx517-log: %s\n", p.c_str());
    return qx517log::kExitSettings;
  }

  const auto complain = [](const std::string& words) {
    std::fprintf(stderr, "qx517-log: %s\n", words.c_str());
  };
  std::unique_ptr<qx517log::OutputFile> file;
  if (!options.output.empty()) {
    const bool header = options.format == qx517log::Format::kCsv && options.header;
    file = std::make_unique<qx517log::OutputFile>(options.output,
                                                  header ? qx517log::CsvHeader() : "", complain);
    const std::string why = file->Open();
    if (!why.empty()) {
      std::fprintf(stderr, "qx517-log: cannot use --output %s: %s\n", options.output.c_str(),
                   why.c_str());
      return qx517log::kExitSettings;
    }
    signals.OnHangup([&file] { file->Reopen(); });
  }

  qx517log::Services io;
  io.conversionTicks = platform::GetTickCount;
  io.nowMs = MonotonicMs;
  io.sleepMs = [&signals](int64_t ms) { return signals.Wait(ms); };
  io.stopRequested = [&signals] { return signals.Stopped(); };
  io.wallNow = [] { return std::time(nullptr); };
  if (file) {
    io.write = [&file](const std::string& line) {
      file->Write(line);
      return qx517log::Written::kYes;
    };
  } else {
    io.write = [&signals](const std::string& line) { return WriteStdout(signals, line); };
  }
  io.complain = complain;
  return qx517log::Run(options, s, io);
}

#include "tests/support/stuck_output.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

struct State {
  std::mutex mutex;
  bool armed = false;
  std::string path;
  long queued = 0;
  int waits = 0;
};

State& Stuck() {
  static State state;
  return state;
}

// Whether fd is the device the queue is stuck on; the lock is held.
bool IsStuck(const State& s, int fd) {
  if (!s.armed) return false;
  char target[256];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && std::string(target, static_cast<std::size_t>(n)) == s.path;
}

}  // namespace

namespace test_support {

StuckOutput::StuckOutput(const std::string& path) {
  State& s = Stuck();
  std::lock_guard lock(s.mutex);
  s.armed = true;
  s.path = path;
  s.queued = 0;
  s.waits = 0;
}

StuckOutput::~StuckOutput() {
  State& s = Stuck();
  std::lock_guard lock(s.mutex);
  s.armed = false;
}

long StuckOutput::Queued() const {
  State& s = Stuck();
  std::lock_guard lock(s.mutex);
  return s.queued;
}

int StuckOutput::WaitsWhileQueued() const {
  State& s = Stuck();
  std::lock_guard lock(s.mutex);
  return s.waits;
}

}  // namespace test_support

extern "C" int __real_ioctl(int fd, unsigned long request, ...);
extern "C" ssize_t __real_write(int fd, const void* data, size_t len);
extern "C" int __real_tcdrain(int fd);
extern "C" int __real_tcsendbreak(int fd, int duration);

namespace {

// A call the kernel makes wait for the output queue: counted, and not passed on, while the
// queue of the stuck device holds bytes.
bool WouldWait(int fd) {
  State& s = Stuck();
  std::lock_guard lock(s.mutex);
  if (!IsStuck(s, fd) || s.queued == 0) return false;
  ++s.waits;
  return true;
}

}  // namespace

extern "C" int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCOUTQ) {
    State& s = Stuck();
    std::lock_guard lock(s.mutex);
    if (IsStuck(s, fd)) {
      *static_cast<int*>(arg) = static_cast<int>(s.queued);
      return 0;
    }
  }
  // TCSBRK is tcdrain's as well as a break.
  if ((request == TIOCSBRK || request == TCSBRK || request == TCSBRKP) && WouldWait(fd)) return 0;
  return __real_ioctl(fd, request, arg);
}

extern "C" int __wrap_tcdrain(int fd) { return WouldWait(fd) ? 0 : __real_tcdrain(fd); }

extern "C" int __wrap_tcsendbreak(int fd, int duration) {
  return WouldWait(fd) ? 0 : __real_tcsendbreak(fd, duration);
}

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t len) {
  const ssize_t n = __real_write(fd, data, len);
  if (n > 0) {
    State& s = Stuck();
    std::lock_guard lock(s.mutex);
    if (IsStuck(s, fd)) s.queued += n;
  }
  return n;
}

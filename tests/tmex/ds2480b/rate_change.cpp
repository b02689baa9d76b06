#include "tests/tmex/ds2480b/rate_change.h"

#include <termios.h>

#include <mutex>
#include <thread>
#include <utility>

namespace {
std::mutex mutex;
std::function<void()> before;
std::thread::id owner;
}  // namespace

namespace tmex::ds2480b::testing {

void BeforeRateChange(std::function<void()> fn) {
  std::lock_guard lock(mutex);
  before = std::move(fn);
  owner = std::this_thread::get_id();
}

}  // namespace tmex::ds2480b::testing

extern "C" int __real_tcsetattr(int fd, int action, const termios* settings);

extern "C" int __wrap_tcsetattr(int fd, int action, const termios* settings) {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex);
    if (std::this_thread::get_id() == owner) fn = before;
  }
  // Only a change of rate: a port that is closing puts back settings of the same rate, and its
  // peer may be one that reads nothing any more.
  termios now{};
  if (fn && (::tcgetattr(fd, &now) != 0 || cfgetospeed(&now) != cfgetospeed(settings))) fn();
  return __real_tcsetattr(fd, action, settings);
}

/*
 * Runs a blocking file read on a helper thread and waits for it only up to a bound, with the
 * result passed through a jointly owned, mutex-guarded record.
 */
#include "tmex/w1kernel/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tmex::w1kernel {

namespace {

constexpr std::size_t kMaxText = 4096;

// Shared by the caller and the reading thread, so that either may be gone first.
struct Outcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  std::string text;
};

void ReadInto(const std::string& path, Outcome& out) {
  int error = 0;
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
  } else {
    char buffer[kMaxText];
    // Reads until end of file or the cap; a longer file is cut without an error.
    while (text.size() < kMaxText) {
      const ssize_t n = read(fd, buffer, kMaxText - text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  }
  // Taken only after the read: a timed-out waiter must reacquire this mutex to return, so holding
  // it while blocked would defeat the bound.
  std::lock_guard lock(out.mutex);
  out.error = error;
  out.text = std::move(text);
  out.finished = true;
  out.done.notify_all();
}

}  // namespace

int ReadBounded(const std::string& path, std::chrono::milliseconds bound, std::string& text) {
  auto out = std::make_shared<Outcome>();
  std::thread reader;
  try {
    // Captures copies of path and the pointer, since the thread may outlive this call.
    reader = std::thread([path, out] { ReadInto(path, *out); });
  } catch (const std::system_error&) {
    return EAGAIN;
  }
  std::unique_lock lock(out->mutex);
  // The predicate also covers a reader that finished before the wait began.
  if (!out->done.wait_for(lock, bound, [&] { return out->finished; })) {
    lock.unlock();
    reader.detach();
    return ETIMEDOUT;
  }
  lock.unlock();
  reader.join();
  text = std::move(out->text);
  return out->error;
}

}  // namespace tmex::w1kernel

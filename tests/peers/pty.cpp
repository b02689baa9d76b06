/*
 * Opens the pseudo-terminal pair and times what a peer sends back over it. A peer waits in
 * PollReadable for no longer than Until allows, pushes its reply with a due time, and HandOnDue
 * writes it to the master side once that time has come. The queue has no lock, so one thread must
 * do all of this.
 */
#include "tests/peers/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tmex::peers {

PeerPty::PeerPty(bool packetMode) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no ptsname");
  slavePath_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_ < 0) throw std::runtime_error("cannot open the slave side");
  // Raw from the start, so that nothing is echoed or translated before the backend sets it.
  termios tio{};
  ::tcgetattr(slave_, &tio);
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  ::tcsetattr(slave_, TCSANOW, &tio);
  int one = 1;
  // In packet mode each read of the master starts with a control byte, which the reader must take
  // off before the data.
  if (packetMode && ::ioctl(master_, TIOCPKT, &one) != 0) {
    throw std::runtime_error("no packet mode");
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PeerPty::~PeerPty() {
  CloseMaster();
  if (slave_ >= 0) ::close(slave_);
}

void PeerPty::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  // The -1 makes a second close do nothing and ends WriteAll's loop.
  master_ = -1;
}

long PeerPty::Baud() const {
  termios tio{};
  // Line settings belong to the terminal, not to a descriptor, so this one sees what the backend
  // set through its own.
  if (::tcgetattr(slave_, &tio) != 0) return 0;
  switch (::cfgetospeed(&tio)) {
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    default:
      return 0;
  }
}

void PeerPty::WriteAll(const std::string& bytes, const std::atomic<bool>& stop) {
  std::size_t done = 0;
  while (done < bytes.size() && !stop && master_ >= 0) {
    const ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      // The queue is full: wait at most 20 ms, so that stop is looked at again soon.
      pollfd q{master_, POLLOUT, 0};
      ::poll(&q, 1, 20);
    }
  }
}

void HeldReplies::Push(PeerClock::time_point due, std::string bytes, bool hangUp) {
  // The line carries replies in order: none overtakes one made before it.
  if (!queue_.empty()) due = std::max(due, queue_.back().due);
  queue_.push_back({due, std::move(bytes), hangUp});
}

bool HeldReplies::HandOnDue(PeerPty& pty, const std::atomic<bool>& stop) {
  while (!queue_.empty() && queue_.front().due <= PeerClock::now()) {
    pty.WriteAll(queue_.front().bytes, stop);
    if (queue_.front().hangUp) {
      pty.CloseMaster();
      queue_.clear();
      return true;
    }
    queue_.pop_front();
  }
  return false;
}

PeerClock::duration HeldReplies::Until(PeerClock::duration cap) const {
  if (queue_.empty()) return cap;
  const auto left = queue_.front().due - PeerClock::now();
  // An overdue reply leaves a negative time, which becomes zero: the poll then returns at once.
  return std::clamp<PeerClock::duration>(left, PeerClock::duration::zero(), cap);
}

int PollReadable(int fd, PeerClock::duration timeout, short& revents) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  // poll counts whole milliseconds, too coarse for an 87 us character; here that is 0 s and 87000
  // ns.
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{fd, POLLIN, 0};
  const int n = ::ppoll(&p, 1, &ts, nullptr);
  revents = p.revents;
  return n;
}

}  // namespace tmex::peers

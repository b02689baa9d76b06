#include "tmex/serial/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <thread>

#include "tmex/onewire/onewire.h"

namespace tmex::serial {

namespace {

int16_t ErrnoResult(int err) {
  return (err == EIO || err == ENXIO || err == ENODEV) ? int16_t{TMEX_E_HANGUP}
                                                       : int16_t{TMEX_E_IO};
}

speed_t Speed(Rate rate) { return rate == Rate::k115200 ? B115200 : B9600; }

// Who waits for a port, across processes: one at a time holds a datagram socket bound to an
// abstract name made of the device number; the port's holder sends it a byte as it lets the
// port go. Abstract names vanish with their process, so a waiter that died leaves nothing.
sockaddr_un WaitAddress(uint64_t device, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "qx517-port-%llx",
                              static_cast<unsigned long long>(device));
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

int DatagramSocket() { return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

bool SomeoneWaits(uint64_t device) {
  const int s = DatagramSocket();
  if (s < 0) return false;
  socklen_t len = 0;
  const sockaddr_un a = WaitAddress(device, len);
  const bool bound = ::connect(s, reinterpret_cast<const sockaddr*>(&a), len) == 0;
  ::close(s);
  return bound;
}

void TellWaiter(uint64_t device) {
  const int s = DatagramSocket();
  if (s < 0) return;
  socklen_t len = 0;
  const sockaddr_un a = WaitAddress(device, len);
  const char free = 1;
  ::sendto(s, &free, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), len);
  ::close(s);
}

// This process's mark as the one waiting for device, when no other process has it.
class WaitMark {
 public:
  explicit WaitMark(uint64_t device) : fd_(DatagramSocket()) {
    socklen_t len = 0;
    const sockaddr_un a = WaitAddress(device, len);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~WaitMark() {
    if (fd_ >= 0) ::close(fd_);
  }
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

  bool Held() const { return fd_ >= 0; }

  // Sleeps until the holder says the port is free, or deadline.
  void Wait(Clock::time_point deadline) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char byte[16];
      while (::recv(fd_, byte, sizeof byte, 0) > 0) {
      }
    }
  }

 private:
  int fd_;
};

}  // namespace

std::string PortPath(int16_t port) {
  if (port >= 0 && port <= 15) return "/dev/ttyUSB" + std::to_string(port);
  if (port >= 16 && port <= 31) return "/dev/ttyS" + std::to_string(port - 16);
  if (port >= 32 && port <= 47) return "/dev/ttyACM" + std::to_string(port - 32);
  return "";
}

SerialPort::~SerialPort() {
  if (fd_ < 0) return;
  RestoreLatency();
  // The next user of the port (a modem, a console) finds its settings as it left them. TCSANOW:
  // a port that keeps output must not hold this up.
  const auto restore = [original = original_](int fd) { ::tcsetattr(fd, TCSANOW, &original); };
  ::ioctl(fd_, TIOCNXCL);  // the claim lasts while anyone holds the device open
  // close() waits up to the port's closing wait (30 s by default, only root may change it)
  // for output an adapter that stopped taking data will never take. What is still queued after
  // a short wait is dropped where the driver can; usb-serial on Linux 6.1 cannot drop what the
  // adapter holds, so a port that keeps output is closed off this thread. The lock goes with
  // the close: the port stays busy to the next session until it is really closed.
  if (!OutputEmptied(Clock::now() + kCloseDrain)) {
    restore(fd_);  // here: the driver's requests for it may take a while
    std::thread([fd = fd_, device = device_] {
      ::close(fd);
      TellWaiter(device);
    }).detach();
    // Until that thread's close has taken the descriptor out of the table (its wait comes
    // after): a process that exits before then closes the port itself, in its exit, and waits
    // there. Once the thread waits, the exit interrupts it.
    const auto bound = Clock::now() + kCloseHandOver;
    while (::fcntl(fd_, F_GETFD) != -1 && Clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  restore(fd_);
  ::close(fd_);  // also releases the lock
  TellWaiter(device_);
}

bool SerialPort::OutputDrained(Clock::time_point deadline) const {
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return false;
    if (queued == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool SerialPort::OutputEmptied(Clock::time_point deadline) {
  if (OutputDrained(deadline)) return true;
  ::tcflush(fd_, TCOFLUSH);
  return OutputDrained(Clock::now());
}

void SerialPort::RequestLowLatency() {
  serial_struct info{};
  // ENOTTY or EINVAL from ports without serial settings (a pseudo-terminal): nothing to do.
  if (::ioctl(fd_, TIOCGSERIAL, &info) != 0) return;
  if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
    lowLatency_ = true;
    return;
  }
  info.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd_, TIOCSSERIAL, &info) == 0) lowLatency_ = restoreLatency_ = true;
}

void SerialPort::RestoreLatency() {
  if (!restoreLatency_) return;
  serial_struct info{};
  if (::ioctl(fd_, TIOCGSERIAL, &info) != 0) return;
  info.flags &= ~ASYNC_LOW_LATENCY;
  ::ioctl(fd_, TIOCSSERIAL, &info);
}

int16_t SerialPort::Open(const std::string& path) {
  // Non-blocking for good: every read and write below waits in poll with a bound.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case EACCES:
      case EPERM:
        return TMEX_E_PERMISSION;
      case EBUSY:
        return 1;
      default:
        return TMEX_E_OPEN;  // ENOENT, ENXIO, ENODEV: a known port with nothing behind it
    }
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? int16_t{1} : int16_t{TMEX_E_OPEN};
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    return TMEX_E_OPEN;  // not a terminal
  }
  // flock binds only programs that ask for it; a program probing new serial ports (such as
  // ModemManager) does not. Claimed, the device refuses every other open with EBUSY, but
  // root's.
  ::ioctl(fd, TIOCEXCL);
  original_ = tio;
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, B9600) != 0 || ::cfsetospeed(&tio, B9600) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    ::close(fd);
    return TMEX_E_OPEN;
  }
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) device_ = st.st_rdev;
  RequestLowLatency();
  return 0;
}

int16_t SerialPort::OpenWaiting(const std::string& path, Clock::time_point until) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return Open(path);
  const uint64_t device = st.st_rdev;
  // A process waiting already takes the port within a moment of its release: let it, but not
  // for long (it may be slow to wake).
  constexpr auto kLetGo = std::chrono::milliseconds(200);
  constexpr auto kLook = std::chrono::milliseconds(5);
  for (const auto end = std::min(until, Clock::now() + kLetGo);
       SomeoneWaits(device) && Clock::now() < end;) {
    std::this_thread::sleep_for(kLook);
  }
  std::optional<WaitMark> mark;
  for (;;) {
    const int16_t r = Open(path);
    if (r != 1) return r;
    if (!mark || !mark->Held()) mark.emplace(device);
    const auto now = Clock::now();
    if (now >= until) return 1;
    // Woken by the holder's byte; looked at again now and then for a holder that sends none
    // (another program), and more often while another process holds the mark.
    if (mark->Held()) {
      mark->Wait(std::min(until, now + std::chrono::milliseconds(250)));
    } else {
      std::this_thread::sleep_until(std::min(until, now + std::chrono::milliseconds(20)));
    }
  }
}

int16_t SerialPort::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TMEX_E_IO;
    }
    if (n == 0) return 0;
    // A hang-up may come with the last bytes still readable: take those first.
    if ((p.revents & events) != 0) return static_cast<int16_t>(p.revents & events);
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return TMEX_E_HANGUP;
    if ((p.revents & POLLNVAL) != 0) return TMEX_E_IO;
    return 0;
  }
}

int16_t SerialPort::Write(const uint8_t* data, std::size_t len, Clock::time_point deadline) {
  return Transfer(data, len, nullptr, 0, deadline);
}

bool SerialPort::InputPending() const {
  int n = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

int16_t SerialPort::Read(uint8_t* data, std::size_t len, Clock::time_point deadline) {
  return Transfer(nullptr, 0, data, len, deadline);
}

int16_t SerialPort::Transfer(const uint8_t* out, std::size_t outLen, uint8_t* in, std::size_t inLen,
                             Clock::time_point deadline) {
  std::size_t sent = 0;
  std::size_t got = 0;
  while (sent < outLen || got < inLen) {
    short want = 0;
    if (sent < outLen) want |= POLLOUT;
    if (got < inLen) want |= POLLIN;
    const int16_t w = Wait(want, deadline);
    if (w < 0) return w;
    if (w == 0) return got == 0 ? int16_t{TMEX_E_TIMEOUT} : int16_t{TMEX_E_SHORT_REPLY};
    // A raw port with VMIN 0 reads 0 bytes when there is nothing: read only once poll says so.
    if ((w & POLLIN) != 0) {
      const ssize_t n = ::read(fd_, in + got, inLen - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return TMEX_E_HANGUP;
      } else if (errno != EINTR && errno != EAGAIN) {
        return ErrnoResult(errno);
      }
    }
    if ((w & POLLOUT) != 0) {
      const ssize_t n = ::write(fd_, out + sent, outLen - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return ErrnoResult(errno);
      }
    }
  }
  return 0;
}

int16_t SerialPort::DiscardUntilQuiet(Clock::duration quiet, Clock::time_point deadline) {
  uint8_t sink[64];
  auto last = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (now >= last + quiet) return 0;
    if (now >= deadline) return TMEX_E_GARBLED;
    const int16_t w = Wait(POLLIN, std::min(last + quiet, deadline));
    if (w < 0) return w;
    if (w == 0) continue;
    const ssize_t n = ::read(fd_, sink, sizeof sink);
    if (n > 0) {
      last = Clock::now();
    } else if (n == 0) {
      return TMEX_E_HANGUP;
    } else if (errno != EINTR && errno != EAGAIN) {
      return ErrnoResult(errno);
    }
  }
}

void SerialPort::Flush() { ::tcflush(fd_, TCIOFLUSH); }

int16_t SerialPort::SetRate(Rate rate, Clock::time_point deadline) {
  // Not tcdrain: it waits without bound for an adapter that stopped taking data.
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return ErrnoResult(errno);
    if (queued == 0) break;
    const auto now = Clock::now();
    if (now >= deadline) return TMEX_E_TIMEOUT;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
  }
  // The queue no longer counts what sits in a UART's transmitter and FIFO; ports that can say
  // when that is empty (the 8250 family) are asked. The others (USB bridges, pseudo-terminals)
  // cannot, and the callers switch only once the last character's echo or answer came anyway.
  for (;;) {
    unsigned int lsr = 0;
    if (::ioctl(fd_, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT) != 0) break;
    const auto now = Clock::now();
    if (now >= deadline) return TMEX_E_TIMEOUT;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::microseconds(100)));
  }
  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) return ErrnoResult(errno);
  if (::cfsetispeed(&tio, Speed(rate)) != 0 || ::cfsetospeed(&tio, Speed(rate)) != 0) {
    return TMEX_E_IO;
  }
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) return ErrnoResult(errno);
  return 0;
}

int16_t SerialPort::Break(std::chrono::milliseconds hold, Clock::time_point deadline) {
  // TIOCSBRK first waits, without a bound, until the driver counts nothing queued
  // (tty_wait_until_sent); behind an adapter that stopped taking data it never does. Nothing is
  // written between this check and the break.
  if (!OutputEmptied(deadline)) return TMEX_E_TIMEOUT;
  // TIOCSBRK/TIOCCBRK rather than tcsendbreak, which holds the line for a quarter second or
  // more. Ports without break support (a pseudo-terminal) ignore both.
  ::ioctl(fd_, TIOCSBRK);
  std::this_thread::sleep_for(hold);
  ::ioctl(fd_, TIOCCBRK);
  ::tcflush(fd_, TCIOFLUSH);
  return 0;
}

}  // namespace tmex::serial

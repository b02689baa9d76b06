#include "tmex/peers/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
  master_ = -1;
}

long PeerPty::Baud() const {
  termios tio{};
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

}  // namespace tmex::peers

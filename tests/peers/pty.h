// A pseudo-terminal for a peer that stands where serial hardware would: the master side, which
// the peer reads and answers on (non-blocking), and the slave side, held open raw at 9600 baud
// from the start so that the peer can read the line settings the backend makes on its own open
// of SlavePath().
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <string>

namespace tmex::peers {

using PeerClock = std::chrono::steady_clock;

class PeerPty {
 public:
  // packetMode: the master sees the host's queue flushes (TIOCPKT), as after a break.
  explicit PeerPty(bool packetMode);
  ~PeerPty();
  PeerPty(const PeerPty&) = delete;
  PeerPty& operator=(const PeerPty&) = delete;

  int Master() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }
  // The port hangs up for the backend.
  void CloseMaster();
  // The rate the backend set the line to, in baud; 0 for one no serial adapter here runs at.
  long Baud() const;
  // Writes all of bytes to the master side, waiting while the host's input queue is full, until
  // stop is set or the master side fails.
  void WriteAll(const std::string& bytes, const std::atomic<bool>& stop);

 private:
  int master_ = -1;
  int slave_ = -1;  // held open for its termios; never read
  std::string slavePath_;
};

// Replies a peer has made but holds back until they are due (the line's time, a USB-serial
// bridge's latency timer), handed on in the order they were made. The peer keeps reading the
// host's bytes meanwhile, as a bridge does, so it reads each at the rate it was sent at.
class HeldReplies {
 public:
  // A hang-up comes after the bytes of its reply have been handed on.
  void Push(PeerClock::time_point due, std::string bytes, bool hangUp);
  // Hands on every reply that is due by now. True when a hang-up came due: the master side is
  // closed then.
  bool HandOnDue(PeerPty& pty, const std::atomic<bool>& stop);
  // How long to wait for the host's bytes before the next reply is due: at most cap.
  PeerClock::duration Until(PeerClock::duration cap) const;

 private:
  struct Reply {
    PeerClock::time_point due;
    std::string bytes;
    bool hangUp;
  };
  std::deque<Reply> queue_;
};

// Waits up to timeout (to the microsecond: paced replies are due that precisely) for fd to
// become readable: poll's result, with p.revents set.
int PollReadable(int fd, PeerClock::duration timeout, short& revents);

}  // namespace tmex::peers

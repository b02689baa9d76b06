// A pseudo-terminal for a peer that stands where serial hardware would: the master side, which
// the peer reads and answers on (non-blocking), and the slave side, held open raw at 9600 baud
// from the start so that the peer can read the line settings the backend makes on its own open
// of SlavePath().
#pragma once

#include <string>

namespace tmex::peers {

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

 private:
  int master_ = -1;
  int slave_ = -1;  // held open for its termios; never read
  std::string slavePath_;
};

}  // namespace tmex::peers

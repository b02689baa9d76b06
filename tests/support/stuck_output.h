// A serial port whose adapter stopped taking data (a USB-serial bridge that refuses its bulk
// writes): the port's output queue then holds what was written for good, and the kernel's
// TIOCSBRK waits for that queue without a bound. A pseudo-terminal's queue always reads empty
// (TIOCOUTQ is 0), so programs linked with this library (it wraps ioctl, write, tcdrain and
// tcsendbreak) show a stuck queue on the device at a path: every byte written to it from then
// on stays counted in TIOCOUTQ, whatever is flushed. A break or drain asked for while the queue
// holds bytes is counted (the kernel would hang there) and not passed on.
#pragma once

#include <string>

namespace test_support {

class StuckOutput {
 public:
  // From now until destroyed, for the device file at path (a pseudo-terminal's slave side).
  explicit StuckOutput(const std::string& path);
  ~StuckOutput();
  StuckOutput(const StuckOutput&) = delete;
  StuckOutput& operator=(const StuckOutput&) = delete;

  // Bytes written to the device since.
  long Queued() const;
  // Breaks and drains (TIOCSBRK, TCSBRK, TCSBRKP, tcdrain, tcsendbreak) asked for while
  // Queued() was not 0.
  int WaitsWhileQueued() const;
};

}  // namespace test_support

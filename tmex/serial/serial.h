// What the serial backends share below their link (tmex/seriallink): the port numbers of serial
// devices, their traffic counts, and a serial port opened raw (8N1, no flow control), held
// exclusively, with bounded reads and writes. No 1-Wire here. Results are 0 or TMEX_E_* codes.
//
// On open the port asks the kernel for low latency (ASYNC_LOW_LATENCY through TIOCSSERIAL, which
// needs no privilege): a USB-serial driver then hands each received byte on at once, and FTDI's
// sets its chip's latency timer to 1 ms instead of 16, a saving on every write-then-read. Ports
// that refuse the request (a pseudo-terminal) run without it. What the port had (its latency
// and its line settings) is put back on close.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tmex::serial {

using Clock = std::chrono::steady_clock;

// How long a closing port waits for its output to leave before it drops it.
inline constexpr std::chrono::milliseconds kCloseDrain{50};
// How long a closing port that keeps output waits for the thread that closes it to begin.
inline constexpr std::chrono::milliseconds kCloseHandOver{1000};

// The device file of a port: 0-15 /dev/ttyUSB0-15, 16-31 /dev/ttyS0-15, 32-47 /dev/ttyACM0-15;
// "" for a port number outside the table.
std::string PortPath(int16_t port);

// Traffic on one link: each exchange is one write followed by one read (a turnaround).
struct LinkStats {
  uint64_t exchanges = 0;
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  uint64_t rateChanges = 0;  // line speed switches (a control request each on USB adapters)
};

enum class Rate { k9600, k115200 };

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and locks path, at 9600 baud, and asks for low latency. 0 on success; 1 when another
  // process or session holds it (the caller reports that as busy); TMEX_E_OPEN,
  // TMEX_E_PERMISSION otherwise.
  int16_t Open(const std::string& path);
  // The same, but a port another process holds is waited for until `until`, woken as its
  // holder closes it; and where another process waits for the port already, that one has it
  // first (a program reading back to back does not take the port again before the one
  // waiting). The waiting process is known by an abstract socket named after the device.
  int16_t OpenWaiting(const std::string& path, Clock::time_point until);

  // Whether the port runs with the kernel's low latency: set on open, or already set before.
  bool LowLatency() const { return lowLatency_; }

  // Writes all of data before deadline. 0, TMEX_E_TIMEOUT, TMEX_E_HANGUP or TMEX_E_IO.
  int16_t Write(const uint8_t* data, std::size_t len, Clock::time_point deadline);
  // Reads exactly len bytes before deadline. 0; TMEX_E_TIMEOUT when nothing came,
  // TMEX_E_SHORT_REPLY when part of it came; TMEX_E_HANGUP, TMEX_E_IO.
  int16_t Read(uint8_t* data, std::size_t len, Clock::time_point deadline);
  // Writes out and reads exactly inLen bytes before deadline, reading while it writes, so a
  // device that answers each byte as it goes never finds the host's input queue full. Results
  // as for Write and Read; TMEX_E_TIMEOUT also when out could not all be written.
  int16_t Transfer(const uint8_t* out, std::size_t outLen, uint8_t* in, std::size_t inLen,
                   Clock::time_point deadline);
  // Reads and drops whatever arrives until nothing has for quiet (counted from the call, then
  // from each arrival): 0; TMEX_E_GARBLED when the line is still talking at deadline;
  // TMEX_E_HANGUP, TMEX_E_IO.
  int16_t DiscardUntilQuiet(Clock::duration quiet, Clock::time_point deadline);
  // Whether input has arrived that nobody read yet (without waiting). A byte there before a
  // request, or left after its reply, came from nowhere: the replies no longer line up.
  bool InputPending() const;
  // Drops what the kernel holds in both directions.
  void Flush();

  // Switches the line to rate once everything written has left: the queue is waited for until
  // deadline, then the transmitter where the port can tell (tcdrain has no bound).
  // 0, TMEX_E_TIMEOUT (the queue did not empty), TMEX_E_HANGUP or TMEX_E_IO.
  int16_t SetRate(Rate rate, Clock::time_point deadline);

  // A break of about hold, and the kernel's queues emptied afterwards; only once the output
  // queue is empty (by deadline, or after dropping what it holds where the driver can), since the
  // kernel waits for it without bound before a break. 0, or TMEX_E_TIMEOUT: the adapter took
  // nothing, and no break was sent.
  int16_t Break(std::chrono::milliseconds hold, Clock::time_point deadline);

 private:
  // Waits for events on the port until deadline: the events seen (nonzero), 0 timed out, or a
  // negative code.
  int16_t Wait(short events, Clock::time_point deadline);

  // Whether the output queue emptied by deadline (a failed query counts as not).
  bool OutputDrained(Clock::time_point deadline) const;
  // The same, or empty once what it holds is dropped (a USB-serial port cannot drop what its
  // adapter refuses).
  bool OutputEmptied(Clock::time_point deadline);

  void RequestLowLatency();
  void RestoreLatency();

  int fd_ = -1;
  uint64_t device_ = 0;  // the device number, for telling a waiting process the port is free
  bool lowLatency_ = false;
  bool restoreLatency_ = false;  // this port set the flag, and clears it again on close
  termios original_{};           // the line's settings as the port was opened, put back on close
};

}  // namespace tmex::serial

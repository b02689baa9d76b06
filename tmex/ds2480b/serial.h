// A serial port set up for the DS2480B (raw, 9600 baud 8N1, no flow control), held exclusively,
// with bounded reads and writes. Results are 0 or TMEX_E_* codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tmex::ds2480b {

using Clock = std::chrono::steady_clock;

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens and locks path. 0 on success; 1 when another process or session holds it (the caller
  // reports that as busy); TMEX_E_OPEN, TMEX_E_PERMISSION otherwise.
  int16_t Open(const std::string& path);

  // Writes all of data before deadline. 0, TMEX_E_TIMEOUT, TMEX_E_HANGUP or TMEX_E_IO.
  int16_t Write(const uint8_t* data, std::size_t len, Clock::time_point deadline);
  // Reads exactly len bytes before deadline. 0; TMEX_E_TIMEOUT when nothing came,
  // TMEX_E_SHORT_REPLY when part of it came; TMEX_E_HANGUP, TMEX_E_IO.
  int16_t Read(uint8_t* data, std::size_t len, Clock::time_point deadline);
  // Reads and drops whatever arrives until deadline. 0, TMEX_E_HANGUP or TMEX_E_IO.
  int16_t Discard(Clock::time_point deadline);

  // A break of about hold, and the kernel's queues emptied afterwards.
  void Break(std::chrono::milliseconds hold);

 private:
  // Waits for events on the port until deadline: 1 ready, 0 timed out, or a negative code.
  int16_t Wait(short events, Clock::time_point deadline);

  int fd_ = -1;
};

}  // namespace tmex::ds2480b

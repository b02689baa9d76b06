// Reading one of the kernel's attribute files within a bound. A read of w1_therm's temperature
// file blocks in the kernel for the chip's conversion and for the bus lock, which another
// reader may hold for its own conversions; no signal cuts it short (its lock loop spins on a
// pending one). Inside this backend only.
#pragma once

#include <chrono>
#include <string>

namespace tmex::w1kernel {

// Reads path whole (up to 4 KiB, as sysfs hands out). 0 with text, or a positive errno;
// ETIMEDOUT when bound passed first: the read then goes on in a thread of its own, which ends
// whenever the kernel returns and touches nothing of the caller's.
int ReadBounded(const std::string& path, std::chrono::milliseconds bound, std::string& text);

}  // namespace tmex::w1kernel

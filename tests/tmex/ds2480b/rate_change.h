// A UART changes its rate once what was written has left it; a pseudo-terminal cannot tell when
// its peer, a thread, has read what was written, so the host's switch to 115200 could overtake
// the rate command the peer has yet to read, which it would then take for a byte at the wrong
// rate. These tests link with -Wl,--wrap=tcsetattr (rate_change.cpp): every change of a
// terminal's rate in the program first runs the function set here.
#pragma once

#include <functional>

namespace tmex::ds2480b::testing {

// fn runs before each tcsetattr of this thread that changes the rate, from now on; null for
// none.
void BeforeRateChange(std::function<void()> fn);

}  // namespace tmex::ds2480b::testing

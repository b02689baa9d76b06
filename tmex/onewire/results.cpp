// What each result code means: the one table that the scan program prints from and that the
// README's table of codes must match (a test compares them).
#include <iterator>

#include "tmex/onewire/onewire.h"

namespace tmex {

namespace {

struct Meaning {
  int32_t code;
  const char* text;
};

constexpr Meaning kMeanings[] = {
    {0, "the port is held by another session or program"},
    {TMEX_E_PORT_TYPE, "no adapter kind of that port type"},
    {TMEX_E_PORT_NUM, "that port type has no such port (for type 6: no such kernel bus master)"},
    {TMEX_E_OPEN,
     "the device is not there (nothing plugged in at that port) or could not be opened"},
    {TMEX_E_PERMISSION,
     "not allowed to open the device: see the permissions notes under the port type"},
    {TMEX_E_SESSION,
     "not an open session, or the session's adapter has failed since it was opened"},
    {TMEX_E_NO_ADAPTER,
     "the adapter did not answer when it was set up: check the cable and the port number"},
    {TMEX_E_TIMEOUT, "the adapter stopped answering (no reply within its time bound)"},
    {TMEX_E_SHORT_REPLY, "the adapter's reply was shorter than expected"},
    {TMEX_E_GARBLED,
     "the adapter's reply made no sense (wrong baud rate, or not a 1-Wire adapter on that port)"},
    {TMEX_E_HANGUP, "the adapter went away (unplugged)"},
    {TMEX_E_BUS_SHORT, "the 1-Wire bus is shorted: check the wiring"},
    {TMEX_E_NO_ROM,
     "a chip was addressed before its registration number was set (a program fault)"},
    {TMEX_E_BAD_ARGUMENT, "a value out of range was passed to the driver (a program fault)"},
    {TMEX_E_UNSUPPORTED,
     "the adapter cannot do that operation (for type 6 at start: the kernel's w1 core has no "
     "netlink interface)"},
    {TMEX_E_IO, "any other error reading or writing the adapter"},
    {TMEX_E_PROTOCOL,
     "a reply out of sequence, or the chip stopped answering as it did between two requests "
     "(kernel bus masters)"},
    {TMEX_E_CHECK,
     "what the chip sent failed its checks or two reads disagreed: line noise or a bad contact; "
     "try again"},
    {TMEX_E_NOT_CONVERTED,
     "the chip holds its power-on or a failed conversion's value: it lost power while "
     "converting; check its supply"},
    {TMEX_E_NO_CONVERSION,
     "the chip did not start its conversion: line noise or a bad contact; try again"},
    {TMEX_E_PARASITE,
     "the chip is parasite-powered and this adapter cannot hold the strong pull-up its "
     "conversion needs: power it through VDD, or use a DS2480B adapter; on type 6 the kernel's "
     "w1_therm must be bound to the chip (modprobe w1_therm; the chip then shows a temperature "
     "file in /sys/bus/w1/devices/)"},
};

}  // namespace

const char* ResultMeaning(int32_t code) {
  for (const Meaning& m : kMeanings) {
    if (m.code == code) return m.text;
  }
  return "unknown result";
}

}  // namespace tmex

// Runs inside the kernel test's guest, against the real w1 core and the simulated bus masters of
// tests/kernel/module (master A: the DS1820 and DS18B20 below, master B: empty, master C: two
// DS18B20 on bad contacts).
//
//   kernel_guest_checks readings PORT [slots]  complete readings of both chips and an absent one;
//                                              with slots, the slots and resets each touched
//   kernel_guest_checks empty PORT             a master without chips
//   kernel_guest_checks stress PORT CHIP N MS  N readings of CHIP (DS1820 or DS18B20) with the
//                                              sensor unit's call sequence and an MS wait
//   kernel_guest_checks flaky PORT CHIP N MS   the same for a chip of master C (flaky or
//                                              powerloss): every reading right or failed
//   kernel_guest_checks capture PORT_A PORT_B  the kernel's replies to raw requests, dumped
//   kernel_guest_checks gone PORT FILE         a session whose master goes away once FILE exists
//   kernel_guest_checks lowlatency DEVICE      the serial library's low-latency request on a
//                                              real serial port, and what it leaves behind
//   kernel_guest_checks usb PORT FIGURES       an emulated DS2490 (ds2490/) with its chips:
//                                              w1_therm and type-6 readings with the USB
//                                              transfers and time each costs, also at 1 ms
//                                              and 4 ms frames
//   kernel_guest_checks usbfail PORT FIGURES   a reading on an emulated DS2490 without chips
//                                              (empty or shorted bus) fails
//   kernel_guest_checks usbread PORT FIGURES I one reading of the emulated chip I
//   kernel_guest_checks usbstress PORT N MS    stress of the emulated DS1820
//   kernel_guest_checks usbunplug PORT FIGURES a reading whose adapter is unplugged while it
//                                              waits for the conversion: says "converting"
//                                              once the bus has gone quiet in that wait
//   kernel_guest_checks i2c PORT CHIP...       readings on the kernel's ds2482 driver over the
//                                              emulated DS2482 (module/qx517_ds2482.c), each
//                                              with the I2C transfers it cost: CHIP is DS1820,
//                                              DS18B20 or absent; off:CHIP one taken off the
//                                              bus, short:CHIP one on a shorted bus;
//                                              NAME=VALUE sets the module's parameter NAME
//   kernel_guest_checks chip PORT [tries=N] NAME EXPECT...  readings of chips named as the
//                                              kernel names them (28-00000b81f101), the sensor
//                                              unit's calls with a 20 ms wait: EXPECT is the
//                                              temperature (12.5), absent, fail (any failure
//                                              without a value) or =CODE (the result a failure
//                                              ends with); with tries, a reading that failed
//                                              where a value was expected is made again, up to
//                                              N in all (a line that loses slots), but a wrong
//                                              value fails at once
//
// Every check prints "ok: ..." or "FAIL: ..."; the exit status is 0 only when all passed.
#include <fcntl.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sensor/sensor.h"
#include "tests/kernel/ds2490/ds2490.h"
#include "tmex/serial/serial.h"
#include "tmex/tmex.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int16_t kPortType = 6;

struct Chip {
  const char* name;
  const char* id;  // settings-file notation: CRC first, family code last
  bool ds18b20;
  uint8_t lsb;  // scratchpad bytes 0 and 1 of the module's fixed temperature
  uint8_t msb;
  double celsius;
};

constexpr Chip kDs1820{"DS1820", "8F0008019D4A2110", false, 0xEB, 0xFF, -10.5};
constexpr Chip kDs18b20{"DS18B20", "6D00000B7C33E528", true, 0x71, 0x01, 23.0625};
// Master C's: one whose data contact drops now and then, one that loses its power too and comes
// back at its power-on 85.00.
constexpr Chip kFlaky{"flaky", "0600000B7C4A0128", true, 0x90, 0x01, 25.0};
constexpr Chip kPowerLoss{"powerloss", "5F00000B7C4A0228", true, 0xA2, 0x00, 10.125};
// A valid number that is not on any simulated bus.
constexpr Chip kAbsent{"absent DS18B20", "3400000B7C33E628", true, 0, 0, 0};

int failures = 0;

void Ok(const std::string& what) { std::printf("ok: %s\n", what.c_str()); }

void Fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

RomId RomOf(const Chip& chip) {
  RomId rom{};
  for (int i = 0; i < 8; ++i) {
    rom[7 - i] =
        static_cast<uint8_t>(std::strtoul(std::string(chip.id + 2 * i, 2).c_str(), nullptr, 16));
  }
  return rom;
}

long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double Decode(const Chip& chip, uint8_t msb, uint8_t lsb) {
  return chip.ds18b20 ? DS18B20ToCelsius(msb, lsb) : DS1820ToCelsius(msb, lsb);
}

// One reading as the program makes it: a session, then DMLReadTture with its 1800 ms wait.
// figures, when given, says what the reading cost; it is printed after the outcome.
bool FullReading(int port, const Chip& chip, bool present,
                 const std::function<std::string()>& figures = nullptr) {
  const std::string what = Format("reading %s %s on master %d", chip.name, chip.id, port);
  const auto start = Clock::now();
  try {
    uint8_t sessionStatus = 0;
    int32_t handle = 0;
    DMLEstablishSession(port, kPortType, sessionStatus, handle);
    if (sessionStatus != 0) {
      Fail(Format("%s: session status %d, result %d", what.c_str(), sessionStatus, handle));
      return false;
    }
    uint8_t msb = 0;
    uint8_t lsb = 0;
    SensorStatus status = 0;
    DriverResult result = 0;
    DMLReadTture(msb, lsb, status, result, handle, RomOf(chip));
    const std::string got =
        Format("%s: status %d, result %d, bytes %02X %02X, %.4f C, %ld ms", what.c_str(), status,
               result, lsb, msb, Decode(chip, msb, lsb), MsSince(start)) +
        (figures ? ", " + figures() : std::string());
    const bool right = present ? status == 0 && lsb == chip.lsb && msb == chip.msb &&
                                     Decode(chip, msb, lsb) == chip.celsius
                               : status == 4 && result == 0;
    right ? Ok(got)
          : Fail(got + (present ? Format(", expected %02X %02X", chip.lsb, chip.msb)
                                : std::string(", expected status 4, result 0")));
    return right;
  } catch (const std::exception& e) {
    Fail(Format("%s: driver fault: %s", what.c_str(), e.what()));
    return false;
  }
}

// The test module's counts of what its masters touched (all three together).
long ModuleCount(const char* name) {
  std::ifstream in(std::string("/sys/module/qx517_w1sim/parameters/") + name);
  long n = -1;
  return in >> n ? n : -1;
}

// What a reading costs on a touch-only master: the slots and resets since this was made.
struct SlotCost {
  std::string operator()() const {
    return Format("%ld slots, %ld resets", ModuleCount("slots") - slots,
                  ModuleCount("resets") - resets);
  }
  long slots = ModuleCount("slots");
  long resets = ModuleCount("resets");
};

int Readings(int port, bool slots) {
  if (slots && (ModuleCount("slots") < 0 || ModuleCount("resets") < 0)) {
    Fail("the test module counts no slots or resets");
    slots = false;
  }
  for (const Chip* chip : {&kDs1820, &kDs18b20, &kAbsent}) {
    FullReading(port, *chip, chip != &kAbsent,
                slots ? std::function<std::string()>(SlotCost{}) : nullptr);
  }
  return failures == 0 ? 0 : 1;
}

int Empty(int port) {
  const int32_t session = TMExtendedStartSession(static_cast<int16_t>(port), kPortType, nullptr);
  if (session <= 0) {
    Fail(Format("empty master %d: session start gave %d", port, session));
  } else {
    const int16_t setup = TMSetup(session);
    const int16_t reset = setup == 1 ? TMTouchReset(session) : setup;
    const std::string got = Format("empty master %d: set-up %d, reset %d", port, setup, reset);
    setup == 1 && reset == 0 ? Ok(got + " (no presence)") : Fail(got + ", expected 1 and 0");
    TMEndSession(session);
  }
  FullReading(port, kDs1820, false);
  return failures == 0 ? 0 : 1;
}

// ---- Stress: the sensor unit's calls in the same order, with a short wait --------------------

struct StressRun {
  std::string failedStep;  // empty when every call succeeded
  int code = 0;
  uint8_t lsb = 0;
  uint8_t msb = 0;
};

StressRun OneStressReading(int port, const RomId& rom, int waitMs) {
  static uint8_t state[TMEX_STATE_BUFFER_SIZE];
  int16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = rom[i];
  StressRun run;
  const auto failed = [&](const char* step, int code) {
    run.failedStep = step;
    run.code = code;
  };
  const int32_t session = TMExtendedStartSession(static_cast<int16_t>(port), kPortType, nullptr);
  if (session <= 0) {
    failed("TMExtendedStartSession", session);
    return run;
  }
  // Each step runs only while all before it succeeded; the session is always ended.
  const auto step = [&](const char* name, int16_t r, bool good) {
    if (run.failedStep.empty() && !good) failed(name, r);
    return run.failedStep.empty();
  };
  int16_t r = TMSetup(session);
  if (step("TMSetup", r, r == 1) && (r = TMRom(session, state, words), step("TMRom", r, r == 1)) &&
      (r = TMAccess(session, state), step("TMAccess", r, r == 1)) &&
      (r = TMValidSession(session), step("TMValidSession", r, r == 1)) &&
      (r = TMTouchByte(session, 0x44), step("Convert T", r, r >= 0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    if ((r = TMValidSession(session), step("TMValidSession", r, r == 1)) &&
        (r = TMRom(session, state, words), step("TMRom", r, r == 1)) &&
        (r = TMAccess(session, state), step("second TMAccess", r, r == 1)) &&
        (r = TMValidSession(session), step("TMValidSession", r, r == 1)) &&
        (r = TMTouchByte(session, 0xBE), step("Read Scratchpad", r, r >= 0)) &&
        (r = TMTouchByte(session, 0xFF), step("byte 0", r, r >= 0))) {
      run.lsb = static_cast<uint8_t>(r);
      if ((r = TMValidSession(session), step("TMValidSession", r, r == 1)) &&
          (r = TMTouchByte(session, 0xFF), step("byte 1", r, r >= 0))) {
        run.msb = static_cast<uint8_t>(r);
      }
    }
  }
  r = TMEndSession(session);
  step("TMEndSession", r, r == 1);
  return run;
}

// Where a wrong pair of bytes came from, byte by byte, among the chips of the bus.
std::string WhoseBytes(uint8_t lsb, uint8_t msb, const std::vector<Chip>& bus) {
  for (const Chip& c : bus) {
    if (lsb == c.lsb && msb == c.msb) return Format("the %s %s's temperature", c.name, c.id);
  }
  if (lsb == 0xFF && msb == 0xFF) return "nobody answered";
  if ((lsb == 0x50 && msb == 0x05) || (lsb == 0xAA && msb == 0x00)) return "85 C, power-on value";
  // FF is both no answer and the DS1820's byte 1 at this temperature: named as itself.
  const auto whose = [&bus](uint8_t b, int i) -> std::string {
    if (b == 0xFF) return "FF";
    for (const Chip& c : bus) {
      if (b == (i == 0 ? c.lsb : c.msb)) return Format("the %s %s's byte %d", c.name, c.id, i);
    }
    return "unknown";
  };
  return whose(lsb, 0) + ", then " + whose(msb, 1);
}

// N readings of chip, one of bus; all must be right, or with mayFail, each right or failed but
// none wrong.
int Stress(int port, const Chip& chip, int count, int waitMs, bool mayFail = false,
           const std::vector<Chip>& bus = {kDs1820, kDs18b20}) {
  const RomId rom = RomOf(chip);
  int right = 0;
  int failedRuns = 0;
  int wrong = 0;
  std::map<std::string, int> failedBy;
  std::map<std::string, int> wrongBy;
  std::vector<long> times;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    StressRun run;
    try {
      run = OneStressReading(port, rom, waitMs);
    } catch (const std::exception& e) {
      run.failedStep = std::string("driver fault: ") + e.what();
    }
    times.push_back(MsSince(t));
    if (!run.failedStep.empty()) {
      ++failedRuns;
      ++failedBy[Format("%s gave %d", run.failedStep.c_str(), run.code)];
    } else if (run.lsb == chip.lsb && run.msb == chip.msb) {
      ++right;
    } else {
      ++wrong;
      ++wrongBy[Format("%02X %02X (%s)", run.lsb, run.msb,
                       WhoseBytes(run.lsb, run.msb, bus).c_str())];
    }
  }
  std::sort(times.begin(), times.end());
  std::printf("stress %s on master %d: %d readings in %ld ms (each %ld..%ld ms, median %ld)\n",
              chip.name, port, count, MsSince(start), times.front(), times.back(),
              times[times.size() / 2]);
  std::printf("stress counts: right %d, failed %d, WRONG %d\n", right, failedRuns, wrong);
  for (const auto& [what, n] : failedBy) std::printf("  failed: %s: %d\n", what.c_str(), n);
  for (const auto& [what, n] : wrongBy) std::printf("  WRONG: %s: %d\n", what.c_str(), n);
  const std::string summary = Format("stress %s: %d of %d right, %d failed, %d WRONG", chip.name,
                                     right, count, failedRuns, wrong);
  (mayFail ? wrong == 0 : right == count) ? Ok(summary) : Fail(summary);
  return failures == 0 ? 0 : 1;
}

// ---- Capture: raw requests, every reply datagram dumped with notes on its shape -------------

constexpr uint8_t kW1MasterCmd = 4;
constexpr uint8_t kW1ListMasters = 6;
constexpr uint8_t kCmdSearch = 2;
constexpr uint8_t kCmdAlarmSearch = 3;
constexpr uint8_t kCmdTouch = 4;
constexpr uint8_t kCmdReset = 5;

template <typename T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Append(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

struct RawCommand {
  uint8_t cmd;
  std::vector<uint8_t> data;
};

struct ReplyCommand {
  uint8_t status;
  uint8_t cmd;
  bool hasCommand;
  std::vector<uint8_t> data;
};

class RawSocket {
 public:
  RawSocket() {
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Fail(Format("capture: netlink socket: %s", std::strerror(errno)));
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  bool Usable() const { return fd_ >= 0; }

  // Sends one w1 message and prints every datagram that comes back until 300 ms pass without
  // one. Returns the w1 messages of the replies, flattened.
  std::vector<ReplyCommand> Request(const char* label, uint8_t type, uint32_t master,
                                    const std::vector<RawCommand>& commands) {
    std::vector<uint8_t> w1;
    uint16_t cmdBytes = 0;
    for (const RawCommand& c : commands) cmdBytes += static_cast<uint16_t>(4 + c.data.size());
    w1.push_back(type);
    w1.push_back(0);
    Append<uint16_t>(w1, cmdBytes);
    Append<uint32_t>(w1, master);
    Append<uint32_t>(w1, 0);
    for (const RawCommand& c : commands) {
      w1.push_back(c.cmd);
      w1.push_back(0);
      Append<uint16_t>(w1, static_cast<uint16_t>(c.data.size()));
      w1.insert(w1.end(), c.data.begin(), c.data.end());
    }
    const uint32_t seq = ++seq_;
    const uint32_t ack = seq | 0x40000000u;
    std::vector<uint8_t> out;
    Append<uint32_t>(out, static_cast<uint32_t>(16 + sizeof(cn_msg) + w1.size()));
    Append<uint16_t>(out, NLMSG_DONE);
    Append<uint16_t>(out, 0);
    Append<uint32_t>(out, seq);
    Append<uint32_t>(out, 0);
    Append<uint32_t>(out, CN_W1_IDX);
    Append<uint32_t>(out, CN_W1_VAL);
    Append<uint32_t>(out, seq);
    Append<uint32_t>(out, ack);
    Append<uint16_t>(out, static_cast<uint16_t>(w1.size()));
    Append<uint16_t>(out, 0);
    out.insert(out.end(), w1.begin(), w1.end());

    std::printf("capture %s: request seq %u ack %u\n", label, seq, ack);
    std::vector<ReplyCommand> replies;
    if (send(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      Fail(Format("capture %s: send: %s", label, std::strerror(errno)));
      return replies;
    }
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 300) <= 0) break;
      uint8_t buf[16384];
      const ssize_t got = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) break;
      Dump(buf, static_cast<std::size_t>(got), replies);
    }
    return replies;
  }

 private:
  // Prints one datagram: its bytes, then each netlink, connector, w1 and command header, with
  // notes on anything beside the documented shape.
  void Dump(const uint8_t* d, std::size_t len, std::vector<ReplyCommand>& replies) {
    std::string hex;
    for (std::size_t i = 0; i < len; ++i) hex += Format("%02x", d[i]);
    std::printf("  datagram %zu bytes: %s\n", len, hex.c_str());
    std::size_t at = 0;
    while (at + 16 <= len) {
      const auto nlLen = Get<uint32_t>(d + at);
      const auto nlType = Get<uint16_t>(d + at + 4);
      std::printf("    netlink len %u type %u seq %u\n", nlLen, nlType, Get<uint32_t>(d + at + 8));
      if (nlLen < 16 || at + nlLen > len) {
        std::printf("    note: netlink length %u does not fit the %zu bytes\n", nlLen, len - at);
        return;
      }
      std::size_t c = at + 16;
      const std::size_t end = at + nlLen;
      while (c + sizeof(cn_msg) <= end) {
        const uint32_t idx = Get<uint32_t>(d + c);
        const uint32_t val = Get<uint32_t>(d + c + 4);
        const uint32_t cseq = Get<uint32_t>(d + c + 8);
        const uint32_t cack = Get<uint32_t>(d + c + 12);
        const uint16_t clen = Get<uint16_t>(d + c + 16);
        std::printf("    connector idx %u val %u seq %u ack %u len %u\n", idx, val, cseq, cack,
                    clen);
        if (clen == 0) {
          std::printf("    note: connector message without data%s\n",
                      idx == 0 && val == 0 && cseq == 0 && cack == 0 ? ", header all zero" : "");
        }
        std::size_t m = c + sizeof(cn_msg);
        const std::size_t mend = std::min(end, m + clen);
        while (m + 12 <= mend) {
          const uint8_t type = d[m];
          const uint8_t status = d[m + 1];
          const uint16_t mlen = Get<uint16_t>(d + m + 2);
          std::printf("      w1 type %u status %u len %u id %u\n", type, status, mlen,
                      Get<uint32_t>(d + m + 4));
          std::size_t k = m + 12;
          const std::size_t kend = std::min(mend, k + mlen);
          if (type == kW1ListMasters) {
            ReplyCommand r{status, 0, false, {d + k, d + kend}};
            replies.push_back(r);
          } else if (k == kend) {
            replies.push_back(ReplyCommand{status, 0, false, {}});
          }
          while (type != kW1ListMasters && k + 4 <= kend) {
            const uint16_t dlen = Get<uint16_t>(d + k + 2);
            std::printf("        command %u len %u\n", d[k], dlen);
            const std::size_t dend = std::min(kend, k + 4 + dlen);
            replies.push_back(ReplyCommand{status, d[k], true, {d + k + 4, d + dend}});
            k = dend;
          }
          m += 12 + mlen;
        }
        c += sizeof(cn_msg) + clen;
      }
      if (c > end) std::printf("    note: the last connector message runs past the netlink one\n");
      if (c < end) std::printf("    note: %zu bytes after the connector messages\n", end - c);
      if (nlLen % 4 != 0 && at + NLMSG_ALIGN(nlLen) <= len) {
        std::printf("    note: netlink length %u, padded to %u in the datagram\n", nlLen,
                    static_cast<unsigned>(NLMSG_ALIGN(nlLen)));
      }
      at += NLMSG_ALIGN(nlLen);
    }
    if (at < len) std::printf("    note: %zu bytes after the last netlink message\n", len - at);
  }

  int fd_ = -1;
  uint32_t seq_ = 0x5100;
};

std::vector<uint64_t> IdsIn(const std::vector<ReplyCommand>& replies, uint8_t cmd) {
  std::vector<uint64_t> ids;
  for (const ReplyCommand& r : replies) {
    if (!r.hasCommand || r.cmd != cmd) continue;
    for (std::size_t i = 0; i + 8 <= r.data.size(); i += 8)
      ids.push_back(Get<uint64_t>(&r.data[i]));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

uint64_t IdOf(const Chip& chip) {
  const RomId rom = RomOf(chip);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(rom[i]) << (8 * i);
  return v;
}

// The status of the command cmd, or -1 when none came.
int StatusOf(const std::vector<ReplyCommand>& replies, uint8_t cmd) {
  for (const ReplyCommand& r : replies) {
    if (r.hasCommand && r.cmd == cmd && r.data.empty()) return r.status;
  }
  return -1;
}

int Capture(uint32_t a, uint32_t b) {
  RawSocket s;
  if (!s.Usable()) return 1;

  const auto masters = s.Request("list masters", kW1ListMasters, 0, {});
  std::vector<uint32_t> ids;
  for (const ReplyCommand& r : masters) {
    for (std::size_t i = 0; i + 4 <= r.data.size(); i += 4)
      ids.push_back(Get<uint32_t>(&r.data[i]));
  }
  const bool listed =
      std::count(ids.begin(), ids.end(), a) == 1 && std::count(ids.begin(), ids.end(), b) == 1;
  const std::string got = Format("capture: the master list holds %zu ids", ids.size());
  listed ? Ok(got + Format(", %u and %u among them", a, b)) : Fail(got + ", not both masters");

  std::vector<uint64_t> both = {IdOf(kDs1820), IdOf(kDs18b20)};
  std::sort(both.begin(), both.end());
  const auto search = IdsIn(s.Request("search A", kW1MasterCmd, a, {{kCmdSearch, {}}}), kCmdSearch);
  search == both ? Ok("capture: the kernel's search on A finds both chips")
                 : Fail(Format("capture: the search on A found %zu ids", search.size()));
  // The simulated DS1820 lies below its TL once it has converted; the DS18B20 inside its range.
  const auto alarm =
      IdsIn(s.Request("alarm search A", kW1MasterCmd, a, {{kCmdAlarmSearch, {}}}), kCmdAlarmSearch);
  alarm == std::vector<uint64_t>{IdOf(kDs1820)}
      ? Ok("capture: the alarm search on A finds the DS1820 alone")
      : Fail(Format("capture: the alarm search on A found %zu ids", alarm.size()));

  const int present = StatusOf(s.Request("reset A", kW1MasterCmd, a, {{kCmdReset, {}}}), kCmdReset);
  const int absent = StatusOf(s.Request("reset B", kW1MasterCmd, b, {{kCmdReset, {}}}), kCmdReset);
  const std::string resets = Format("capture: reset status on A %d, on B %d", present, absent);
  present == 0 && absent > 0 ? Ok(resets) : Fail(resets + ", expected 0 and a nonzero status");

  // Skip ROM, Read Power Supply, then a byte of read slots: externally powered chips leave them
  // high.
  const auto touch =
      s.Request("touch A", kW1MasterCmd, a, {{kCmdReset, {}}, {kCmdTouch, {0xCC, 0xB4, 0xFF}}});
  std::vector<uint8_t> back;
  for (const ReplyCommand& r : touch) {
    if (r.hasCommand && r.cmd == kCmdTouch && !r.data.empty()) back = r.data;
  }
  back == std::vector<uint8_t>{0xCC, 0xB4, 0xFF}
      ? Ok("capture: Read Power Supply on A reads external power")
      : Fail(Format("capture: the touch on A came back with %zu bytes", back.size()));
  s.Request("single touch A", kW1MasterCmd, a, {{kCmdTouch, {0xFF}}});
  s.Request("reset on a master that does not exist", kW1MasterCmd, 9, {{kCmdReset, {}}});
  return failures == 0 ? 0 : 1;
}

// A session whose master is removed under it: the script unloads the bus masters once this
// says "ready", then creates the file go.
int Gone(int port, const char* go) {
  const int32_t session = TMExtendedStartSession(static_cast<int16_t>(port), kPortType, nullptr);
  const int16_t setup = session > 0 ? TMSetup(session) : int16_t{0};
  if (session <= 0 || setup != 1) {
    Fail(Format("master %d going away: session %d, set-up %d", port, session, setup));
    return 1;
  }
  std::printf("ready\n");
  const auto start = Clock::now();
  while (access(go, F_OK) != 0 && MsSince(start) < 30000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int16_t reset = TMTouchReset(session);
  const int16_t valid = TMValidSession(session);
  const int16_t end = TMEndSession(session);
  const std::string got =
      Format("master %d gone: reset %d, session valid %d, session end %d", port, reset, valid, end);
  reset == TMEX_E_HANGUP&& valid != 1
      ? Ok(got)
      : Fail(got + Format(", expected reset %d and an invalid session", TMEX_E_HANGUP));
  return failures == 0 ? 0 : 1;
}

// Whether the port at fd has the low-latency flag: 0 or 1, or -1 when it cannot say.
int LowLatencyFlag(int fd) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return -1;
  return (info.flags & ASYNC_LOW_LATENCY) != 0 ? 1 : 0;
}

bool SetLowLatencyFlag(int fd, bool on) {
  serial_struct info{};
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;
  info.flags = on ? (info.flags | ASYNC_LOW_LATENCY) : (info.flags & ~ASYNC_LOW_LATENCY);
  return ioctl(fd, TIOCSSERIAL, &info) == 0 && LowLatencyFlag(fd) == (on ? 1 : 0);
}

// A serial port opened by the library has low latency while it is open, and afterwards what it
// had before: the flag it set is cleared again, one that was there already stays.
int LowLatency(const char* path) {
  const int probe = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (probe < 0) {
    Fail(Format("low latency: cannot open %s (errno %d)", path, errno));
    return 1;
  }
  for (const bool before : {false, true}) {
    const std::string what =
        Format("low latency on %s, %s before", path, before ? "set" : "not set");
    if (!SetLowLatencyFlag(probe, before)) {
      Fail(what + ": cannot prepare the flag");
      continue;
    }
    int during = -1;
    int16_t opened = -99;
    bool reported = false;
    {
      tmex::serial::SerialPort port;
      opened = port.Open(path);
      reported = port.LowLatency();
      during = LowLatencyFlag(probe);
    }
    const int after = LowLatencyFlag(probe);
    const std::string got = Format("%s: open %d, reported %d, flag while open %d, after close %d",
                                   what.c_str(), opened, reported, during, after);
    opened == 0 && reported&& during == 1 && after == (before ? 1 : 0) ? Ok(got) : Fail(got);
  }
  SetLowLatencyFlag(probe, false);
  close(probe);
  return failures == 0 ? 0 : 1;
}

// ---- The emulated DS2490: the kernel's ds2490 driver over USB/IP ----------------------------

// The emulator's chips as the checks above describe them.
std::vector<Chip> EmulatedChips() {
  static std::deque<std::string> text;  // the names and ids the Chips point into
  std::vector<Chip> chips;
  for (const ds2490::Chip& c : ds2490::DemoChips()) {
    const bool b20 = c.rom[0] == 0x28;
    std::string id;
    for (int i = 7; i >= 0; --i) id += Format("%02X", c.rom[i]);
    text.push_back(b20 ? "DS18B20" : "DS1820");
    const char* name = text.back().c_str();
    text.push_back(id);
    const long raw = b20 ? std::lround(c.celsius * 16) : std::lround(c.celsius * 2);
    chips.push_back(Chip{name, text.back().c_str(), b20, static_cast<uint8_t>(raw & 0xFF),
                         static_cast<uint8_t>((raw >> 8) & 0xFF), c.celsius});
  }
  return chips;
}

// What the emulator counted since this was made, and how long it took.
struct Cost {
  explicit Cost(const ds2490::Figures& f) : figures(f), before(ds2490::Counts::Of(f)) {}
  std::string operator()() const {
    return (ds2490::Counts::Of(figures) - before).Describe() + Format(", %ld ms", MsSince(start));
  }
  const ds2490::Figures& figures;
  ds2490::Counts before;
  Clock::time_point start = Clock::now();
};

int Usb(int port, const char* figuresPath) {
  ds2490::FiguresFile figures(figuresPath, false);
  const std::vector<Chip> chips = EmulatedChips();
  const std::vector<ds2490::Chip> models = ds2490::DemoChips();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const tmex::Rom& r = models[i].rom;
    const std::string name =
        Format("%02x-%02x%02x%02x%02x%02x%02x", r[0], r[6], r[5], r[4], r[3], r[2], r[1]);
    const Cost cost(*figures);
    std::ifstream in("/sys/bus/w1/devices/" + name + "/temperature");
    long milli = 0;
    const bool read = static_cast<bool>(in >> milli);
    const std::string got = Format("w1_therm reads %s %s: ", chips[i].name, name.c_str()) +
                            (read ? std::to_string(milli) : std::string("nothing")) + ", " + cost();
    read&& milli == ds2490::ThermMillidegrees(models[i])
        ? Ok(got)
        : Fail(got + Format(", expected %ld", ds2490::ThermMillidegrees(models[i])));
  }
  // Type-6 readings, then with every transfer held to a 1 ms and a 4 ms USB frame, as on a
  // real bus; the transfers and wall time of each right one, for the summary.
  std::map<uint32_t, std::vector<long>> times;
  std::map<uint64_t, int> transfers;
  const auto reading = [&](const Chip& chip, bool present) {
    const Cost cost(*figures);
    if (FullReading(port, chip, present, cost) && present) {
      times[figures->frameUs].push_back(MsSince(cost.start));
      ++transfers[(ds2490::Counts::Of(*figures) - cost.before).Transfers()];
    }
  };
  reading(chips[0], true);
  reading(chips[1], true);
  reading(kAbsent, false);
  figures->frameUs = 1000;
  std::printf("at 1 ms frames:\n");
  reading(chips[2], true);
  figures->frameUs = 4000;
  std::printf("at 4 ms frames:\n");
  reading(chips[0], true);
  reading(chips[2], true);
  figures->frameUs = 0;
  std::string summary = "figures per reading on the DS2490:";
  for (const auto& [n, count] : transfers)
    summary +=
        Format(" %llu USB transfers (%d readings)", static_cast<unsigned long long>(n), count);
  for (const auto& [frame, ms] : times) {
    summary += Format("; at %u ms frames", frame / 1000);
    for (const long t : ms) summary += Format(" %ld", t);
    summary += " ms";
  }
  std::printf("%s\n", summary.c_str());
  return failures == 0 ? 0 : 1;
}

// One reading of an emulated chip, with what it cost.
int UsbRead(int port, const char* figuresPath, const Chip& chip) {
  ds2490::FiguresFile figures(figuresPath, false);
  const Cost cost(*figures);
  FullReading(port, chip, true, cost);
  return failures == 0 ? 0 : 1;
}

// The adapter unplugged while a reading waits in its conversion: a watcher says "converting"
// once the adapter has had its Convert T and the bus has been quiet for a while, the script
// detaches it, and the reading must fail, soon, with a hang-up or an invalid session.
int UsbUnplug(int port, const char* figuresPath) {
  ds2490::FiguresFile figures(figuresPath, false);
  const Chip chip = EmulatedChips()[1];
  const std::string what = Format("reading %s %s on master %d", chip.name, chip.id, port);
  std::atomic<bool> done{false};
  std::atomic<long> quietAt{-1};  // ms into the reading at which "converting" was said
  const auto start = Clock::now();
  std::thread watcher([&] {
    const uint64_t first = ds2490::Counts::Of(*figures).Transfers();
    uint64_t last = first;
    auto since = Clock::now();
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = ds2490::Counts::Of(*figures).Transfers();
      if (now != last) {
        last = now;
        since = Clock::now();
      } else if (last - first >= 8 && MsSince(since) >= 300) {
        quietAt = MsSince(start);
        std::printf("converting\n");
        return;
      }
    }
  });
  uint8_t sessionStatus = 0;
  int32_t handle = 0;
  uint8_t msb = 0;
  uint8_t lsb = 0;
  SensorStatus status = 0;
  DriverResult result = 0;
  try {
    DMLEstablishSession(port, kPortType, sessionStatus, handle);
    if (sessionStatus == 0) DMLReadTture(msb, lsb, status, result, handle, RomOf(chip));
  } catch (const std::exception& e) {
    done = true;
    watcher.join();
    Fail(Format("%s unplugged: driver fault: %s", what.c_str(), e.what()));
    return 1;
  }
  const long took = MsSince(start);
  done = true;
  watcher.join();
  const int32_t again = TMExtendedStartSession(static_cast<int16_t>(port), kPortType, nullptr);
  if (again > 0) TMEndSession(again);
  const std::string got = Format(
      "%s, unplugged %ld ms into it: session status %d, status %d, result %d, bytes %02X %02X, "
      "returned after %ld ms; a new session on the master: %d",
      what.c_str(), quietAt.load(), sessionStatus, status, result, lsb, msb, took, again);
  // The reading is bounded by its own conversion wait and a few requests' time-outs.
  const bool failed =
      sessionStatus == 0 && status != 0 && (result == TMEX_E_HANGUP || result == TMEX_E_SESSION);
  if (quietAt < 0) {
    Fail(got + ": the reading never went quiet for its conversion");
  } else if (!failed || took > quietAt + 10000) {
    Fail(got + Format(", expected a failure with result %d or %d within 10 s of the unplug",
                      TMEX_E_HANGUP, TMEX_E_SESSION));
  } else {
    Ok(got);
  }
  return failures == 0 ? 0 : 1;
}

// A reading that must fail, with a code and without a value; figures says what it cost.
void FailingReading(int port, const Chip& chip, const char* why,
                    const std::function<std::string()>& figures) {
  const auto start = Clock::now();
  uint8_t sessionStatus = 0;
  int32_t handle = 0;
  DMLEstablishSession(port, kPortType, sessionStatus, handle);
  uint8_t msb = 0;
  uint8_t lsb = 0;
  SensorStatus status = 0;
  DriverResult result = 0;
  if (sessionStatus == 0) DMLReadTture(msb, lsb, status, result, handle, RomOf(chip));
  const std::string got =
      Format(
          "reading %s %s on master %d: session status %d, status %d, result %d, bytes %02X "
          "%02X, %ld ms, ",
          chip.name, chip.id, port, sessionStatus, status, result, lsb, msb, MsSince(start)) +
      figures();
  sessionStatus != 0 || status != 0 ? Ok(got + " (no reading)")
                                    : Fail(got + Format(": a reading from %s", why));
}

// A reading on an emulated DS2490 whose bus has no chip (empty, or shorted) must fail.
int UsbFail(int port, const char* figuresPath) {
  ds2490::FiguresFile figures(figuresPath, false);
  FailingReading(port, EmulatedChips()[1], "a bus without chips", Cost(*figures));
  return failures == 0 ? 0 : 1;
}

// ---- The emulated DS2482 behind the kernel's ds2482 driver ----------------------------------

// One of the emulated DS2482's counters, -1 when its module is not loaded.
long Ds2482Count(const char* name) {
  std::ifstream in(std::string("/sys/module/qx517_ds2482/parameters/") + name);
  long n = -1;
  return in >> n ? n : -1;
}

// What a reading cost on the DS2482: its I2C transfers and their time on a 100 kHz bus.
struct I2cCost {
  std::string operator()() const {
    return Format("%ld I2C transfers, %.1f ms of I2C at 100 kHz", Ds2482Count("transfers") - count,
                  static_cast<double>(Ds2482Count("bus_us") - us) / 1000.0);
  }
  long count = Ds2482Count("transfers");
  long us = Ds2482Count("bus_us");
};

// Readings named as the usage says: right ones, absent ones (status 4, result 0) and failing
// ones on a short; between them the settings of the module's bus.
int I2c(int port, char** names, int count) {
  if (Ds2482Count("transfers") < 0) Fail("the DS2482 module counts no transfers");
  for (int i = 0; i < count; ++i) {
    std::string name = names[i];
    if (const auto eq = name.find('='); eq != std::string::npos) {
      std::ofstream out("/sys/module/qx517_ds2482/parameters/" + name.substr(0, eq));
      if (!(out << name.substr(eq + 1) << std::flush)) Fail("i2c: cannot set " + name);
      continue;
    }
    const bool off = name.starts_with("off:");
    const bool shorted = name.starts_with("short:");
    if (off || shorted) name = name.substr(name.find(':') + 1);
    const Chip* chip = name == kDs1820.name    ? &kDs1820
                       : name == kDs18b20.name ? &kDs18b20
                       : name == "absent"      ? &kAbsent
                                               : nullptr;
    if (chip == nullptr) {
      Fail(Format("i2c: no chip %s", names[i]));
    } else if (shorted) {
      FailingReading(port, *chip, "a shorted bus", I2cCost{});
    } else {
      FullReading(port, *chip, !off && chip != &kAbsent, I2cCost{});
    }
  }
  return failures == 0 ? 0 : 1;
}

// ---- Chips by their kernel names --------------------------------------------------------------

// "28-00000b81f101": the family, then the serial number's six bytes, last first; the CRC is
// worked out.
bool RomOfName(const std::string& name, RomId& rom) {
  if (name.size() != 15 || name[2] != '-') return false;
  const auto byte = [&](std::size_t at) {
    return static_cast<uint8_t>(std::strtoul(name.substr(at, 2).c_str(), nullptr, 16));
  };
  rom[0] = byte(0);
  for (int k = 0; k < 6; ++k) rom[6 - k] = byte(3 + 2 * static_cast<std::size_t>(k));
  rom[7] = tmex::Crc8(rom.data(), 7);
  return true;
}

int Chips(int port, char** args, int count) {
  int tries = 1;
  if (count > 0 && std::string(args[0]).starts_with("tries=")) {
    tries = std::max(1, std::atoi(args[0] + 6));
    ++args;
    --count;
  }
  if (count < 2 || count % 2 != 0) {
    Fail("chip: NAME EXPECT pairs wanted");
    return 1;
  }
  for (int i = 0; i + 1 < count; i += 2) {
    const std::string name = args[i];
    const std::string expect = args[i + 1];
    RomId rom{};
    if (!RomOfName(name, rom)) {
      Fail("chip: not a chip's name: " + name);
      continue;
    }
    const bool value = expect != "absent" && expect != "fail" && !expect.starts_with("=");
    const double c = std::atof(expect.c_str());
    const long raw = rom[0] == 0x28 ? std::lround(c * 16) : std::lround(c * 2);
    std::string failed;  // what the tries before the last gave
    for (int t = 1; t <= tries; ++t) {
      const auto start = Clock::now();
      const StressRun run = OneStressReading(port, rom, 20);
      const std::string got = run.failedStep.empty()
                                  ? Format("bytes %02X %02X", run.lsb, run.msb)
                                  : Format("%s gave %d", run.failedStep.c_str(), run.code);
      const std::string what = Format("reading %s on master %d, %s: %s, %ld ms", name.c_str(), port,
                                      expect.c_str(), got.c_str(), MsSince(start)) +
                               (failed.empty() ? "" : " (after " + failed + ")");
      bool right = false;
      if (expect == "absent") {
        right = run.failedStep == "TMAccess" && run.code == 0;
      } else if (expect == "fail") {
        right = !run.failedStep.empty();
      } else if (expect.starts_with("=")) {
        right = !run.failedStep.empty() && run.code == std::atoi(expect.c_str() + 1);
      } else {
        right = run.failedStep.empty() && run.lsb == (raw & 0xFF) && run.msb == ((raw >> 8) & 0xFF);
      }
      if (right) {
        Ok(what);
        break;
      }
      // A wrong value, or a failure where one was expected, is not tried again.
      if (!value || run.failedStep.empty() || t == tries) {
        Fail(what);
        break;
      }
      failed += (failed.empty() ? "" : ", ") + got;
    }
  }
  return failures == 0 ? 0 : 1;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: kernel_guest_checks readings PORT | empty PORT | stress PORT CHIP N MS |"
      " flaky PORT CHIP N MS | capture PORT_A PORT_B | gone PORT FILE | lowlatency DEVICE |"
      " usb PORT FIGURES | usbfail PORT FIGURES | usbread PORT FIGURES I |"
      " usbstress PORT N MS | usbunplug PORT FIGURES | i2c PORT CHIP... |"
      " chip PORT NAME EXPECT...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  if (mode == "lowlatency") return argc == 3 ? LowLatency(argv[2]) : Usage();
  const int port = std::atoi(argv[2]);
  try {
    if (mode == "readings" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "slots")))
      return Readings(port, argc == 4);
    if (mode == "empty" && argc == 3) return Empty(port);
    if (mode == "stress" && argc == 6) {
      const std::string name = argv[3];
      const Chip* chip = name == kDs1820.name    ? &kDs1820
                         : name == kDs18b20.name ? &kDs18b20
                                                 : nullptr;
      if (chip == nullptr) return Usage();
      return Stress(port, *chip, std::atoi(argv[4]), std::atoi(argv[5]));
    }
    if (mode == "flaky" && argc == 6) {
      const std::string name = argv[3];
      const Chip* chip = name == kFlaky.name       ? &kFlaky
                         : name == kPowerLoss.name ? &kPowerLoss
                                                   : nullptr;
      if (chip == nullptr) return Usage();
      return Stress(port, *chip, std::atoi(argv[4]), std::atoi(argv[5]), true);
    }
    if (mode == "capture" && argc == 4) return Capture(port, std::atoi(argv[3]));
    if (mode == "gone" && argc == 4) return Gone(port, argv[3]);
    if (mode == "usb" && argc == 4) return Usb(port, argv[3]);
    if (mode == "usbfail" && argc == 4) return UsbFail(port, argv[3]);
    if (mode == "usbread" && argc == 5) {
      const std::vector<Chip> chips = EmulatedChips();
      const int i = std::atoi(argv[4]);
      if (i < 0 || static_cast<std::size_t>(i) >= chips.size()) return Usage();
      return UsbRead(port, argv[3], chips[static_cast<std::size_t>(i)]);
    }
    if (mode == "usbstress" && argc == 5) {
      const std::vector<Chip> chips = EmulatedChips();
      return Stress(port, chips[0], std::atoi(argv[3]), std::atoi(argv[4]), false, chips);
    }
    if (mode == "usbunplug" && argc == 4) return UsbUnplug(port, argv[3]);
    if (mode == "i2c" && argc >= 4) return I2c(port, argv + 3, argc - 3);
    if (mode == "chip" && argc >= 5) return Chips(port, argv + 3, argc - 3);
  } catch (const std::exception& e) {
    std::printf("FAIL: %s: driver fault: %s\n", mode.c_str(), e.what());
    return 1;
  }
  return Usage();
}

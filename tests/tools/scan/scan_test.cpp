// qx517-scan: the line it prints per chip, the chips it picks for a settings file, and whole runs
// of the program on the simulated nets of port type 0 (port 1 empty, port 2 five chips including
// port 0's two and a DS2401).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tmex/tmex.h"
#include "tools/scan/report.h"

extern char** environ;

namespace {

using qx517scan::RomBytes;

TEST(ScanReport, ChipLines) {
  struct Row {
    RomBytes rom;
    const char* line;
  };
  const Row rows[] = {
      {{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F}, "8F0008019D4A2110  DS1820  readable"},
      {{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D}, "6D00000B7C33E528  DS18B20  readable"},
      {{0x01, 0xB4, 0xA9, 0xF3, 0x12, 0x00, 0x00, 0xDA},
       "DA000012F3A9B401  DS2401/DS1990A  not readable"},
      // One bit off in the CRC byte.
      {{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6C},
       "6C00000B7C33E528  DS18B20  readable  bad CRC"},
      {{0x22, 0, 0, 0, 0, 0, 0, 0}, "0000000000000022  DS1822  not readable  bad CRC"},
      {{0x3A, 0, 0, 0, 0, 0, 0, 0}, "000000000000003A  unknown family 3A  not readable  bad CRC"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0000000000000000  unknown family 00  not readable"},  // CRC 0
  };
  for (const Row& r : rows) EXPECT_EQ(qx517scan::ChipLine(r.rom), r.line);
  const RomBytes ds18b20{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};
  EXPECT_EQ(qx517scan::ChipLine(ds18b20, qx517scan::Power::NotAnswering),
            "6D00000B7C33E528  DS18B20  readable  not answering");
  EXPECT_EQ(qx517scan::ChipLine(ds18b20, qx517scan::Power::Shorted),
            "6D00000B7C33E528  DS18B20  readable  bus shorted");
  EXPECT_EQ(qx517scan::ChipLine(ds18b20, qx517scan::Power::External, 9),
            "6D00000B7C33E528  DS18B20  readable  external  9 bits");
}

// A port that cannot be used: its device, the result worded for the port type given, and what
// to do.
TEST(ScanReport, PortDeviceResultAndAdvice) {
  struct Row {
    int16_t type, port;
    int32_t code;
    const char* device;
    const char* result;  // a part of the result's text
    const char* advice;  // a part of it; "" for none
  };
  const Row rows[] = {
      {5, 0, TMEX_E_OPEN, "/dev/ttyUSB0", "could not be opened", "/dev/ttyUSB0 is not there"},
      {1, 33, TMEX_E_OPEN, "/dev/ttyACM1", "could not be opened", "/dev/ttyACM1 is not there"},
      {5, 16, TMEX_E_PERMISSION, "/dev/ttyS0", "not allowed", "not allowed to open /dev/ttyS0"},
      {1, 0, TMEX_E_PERMISSION, "/dev/ttyUSB0", "not allowed", "group dialout"},
      {6, 2, TMEX_E_PERMISSION, "w1_bus_master2", "not allowed", "cap_net_admin"},
      {0, 4, TMEX_E_PORT_NUM, "", "type 0 has no such port: its simulated nets are 0 to 3", ""},
      {5, 48, TMEX_E_PORT_NUM, "", "type 5 has no such port: its ports are 0-15", ""},
      {1, -1, TMEX_E_PORT_NUM, "", "type 1 has no such port", ""},
      {6, 9, TMEX_E_PORT_NUM, "w1_bus_master9", "no bus master w1_bus_master9", ""},
      {9, 0, TMEX_E_PORT_TYPE, "", "no adapter kind of that port type", ""},
      // The adapter, not a chip: what failed and what to check.
      {5, 0, TMEX_E_TIMEOUT, "/dev/ttyUSB0", "stopped answering",
       "the adapter on /dev/ttyUSB0 stopped answering or takes no data: unplug it"},
      {1, 1, TMEX_E_HANGUP, "/dev/ttyUSB1", "went away", "the adapter on /dev/ttyUSB1 went away"},
      {5, 32, TMEX_E_NO_ADAPTER, "/dev/ttyACM0", "did not answer",
       "no adapter answers on /dev/ttyACM0: check that it is plugged in"},
      {6, 1, TMEX_E_TIMEOUT, "w1_bus_master1", "stopped answering",
       "the adapter on w1_bus_master1 stopped answering"},
      {5, 0, TMEX_E_BUS_SHORT, "/dev/ttyUSB0", "shorted", ""},  // the bus, not the adapter
  };
  for (const Row& r : rows) {
    const std::string where = std::to_string(r.type) + " " + std::to_string(r.port);
    EXPECT_EQ(qx517scan::PortDevice(r.type, r.port), r.device) << where;
    const std::string result = qx517scan::ResultText(r.type, r.port, r.code);
    EXPECT_NE(result.find(r.result), std::string::npos) << where << ": " << result;
    const std::string advice = qx517scan::PortAdvice(r.type, r.port, r.code);
    if (*r.advice == '\0') {
      EXPECT_EQ(advice, "") << where;
    } else {
      EXPECT_NE(advice.find(r.advice), std::string::npos) << where << ": " << advice;
    }
  }
}

TEST(ScanReport, PicksEveryReadableThermometer) {
  const RomBytes ds1820{0x10, 0x21, 0x4A, 0x9D, 0x01, 0x08, 0x00, 0x8F};
  const RomBytes ds1820b{0x10, 0x0F, 0xC0, 0xA0, 0x01, 0x08, 0x00, 0x89};
  const RomBytes ds18b20{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6D};
  const RomBytes ds2401{0x01, 0xB4, 0xA9, 0xF3, 0x12, 0x00, 0x00, 0xDA};
  const RomBytes badCrc{0x28, 0xE5, 0x33, 0x7C, 0x0B, 0x00, 0x00, 0x6C};
  struct Row {
    std::vector<RomBytes> found;
    std::vector<RomBytes> chosen;
    std::vector<std::string> skipped;  // the reasons, in the order found
  };
  const Row rows[] = {
      {{ds1820, ds18b20}, {ds1820, ds18b20}, {}},
      // Either family in either place: the program decodes each chip by its family code.
      {{ds18b20, ds1820}, {ds18b20, ds1820}, {}},
      {{ds1820, ds1820b, ds18b20}, {ds1820, ds1820b, ds18b20}, {}},
      {{ds2401, badCrc, ds18b20, ds1820},
       {ds18b20, ds1820},
       {"QX517 cannot read this family", "its number fails the CRC check (scan again)"}},
      {{ds2401, ds18b20}, {ds18b20}, {"QX517 cannot read this family"}},
      {{}, {}, {}},
  };
  for (const Row& r : rows) {
    const qx517scan::Pick pick = qx517scan::PickThermometers(r.found);
    EXPECT_EQ(pick.chosen, r.chosen) << r.found.size();
    std::vector<std::string> reasons;
    for (const auto& s : pick.skipped) reasons.push_back(s.reason);
    EXPECT_EQ(reasons, r.skipped) << r.found.size();
    EXPECT_EQ(pick.chosen.size() + pick.skipped.size(), r.found.size());
  }
}

struct ScanRun {
  int exitCode = -1;
  std::string out, err;
  std::vector<std::string> lines;
};

// Runs the program with args, bounded in time, and collects what it printed; with stdoutPath,
// its standard output goes to that file instead.
ScanRun RunScan(const std::vector<std::string>& args, const char* stdoutPath = nullptr) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutPath != nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath, O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> all{QX517_SCAN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, QX517_SCAN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ScanRun run;
  EXPECT_EQ(spawned, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  EXPECT_EQ(open, 0) << "qx517-scan did not finish";
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exitCode = WEXITSTATUS(status);
  }
  std::istringstream lines(run.out);
  for (std::string l; std::getline(lines, l);) run.lines.push_back(l);
  return run;
}

// Which port an adapter is: the serial devices there are, by port number, with the by-id names
// that point to them, and the kernel's bus masters; a fake /dev and /sys.
TEST(ScanReport, PortLinesListTheAdaptersThereAre) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qx517-ports-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path dev = root / "dev";
  const fs::path sys = root / "sys";
  fs::create_directories(dev / "serial" / "by-id");
  fs::create_directories(sys / "bus" / "w1" / "devices");
  for (const char* name : {"ttyUSB0", "ttyS1", "ttyACM2", "ttyUSB16", "tty0"}) {
    std::ofstream(dev / name).put('\n');
  }
  fs::create_symlink("../../ttyUSB0", dev / "serial" / "by-id" / "usb-FTDI_FT232R_A1B2-if00-port0");
  for (const char* name :
       {"w1_bus_master3", "w1_bus_master12", "28-00000b7c33e5", "w1_bus_masterX"}) {
    fs::create_directories(sys / "bus" / "w1" / "devices" / name);
  }
  EXPECT_EQ(qx517scan::PortLines(dev.string(), sys.string()),
            (std::vector<std::string>{
                "type 1 or 5, port 0: /dev/ttyUSB0  usb-FTDI_FT232R_A1B2-if00-port0",
                "type 1 or 5, port 17: /dev/ttyS1",
                "type 1 or 5, port 34: /dev/ttyACM2",
                "type 6, port 3: w1_bus_master3",
                "type 6, port 12: w1_bus_master12",
            }));
  EXPECT_EQ(qx517scan::PortLines((root / "none").string(), (root / "none").string()),
            std::vector<std::string>{});
  fs::remove_all(root);
}

// --probe writes to no console and no terminal a login runs on: a fake /sys naming the console,
// and a pseudo-terminal that a child process (standing for a getty) has as its terminal.
TEST(ScanReport, ConsolesAndLoginTerminalsAreNotProbed) {
  namespace fs = std::filesystem;
  const fs::path sys = fs::temp_directory_path() / ("qx517-console-" + std::to_string(::getpid()));
  fs::remove_all(sys);
  fs::create_directories(sys / "class" / "tty" / "console");
  std::ofstream(sys / "class" / "tty" / "console" / "active") << "tty0 ttyS1\n";
  EXPECT_EQ(qx517scan::NotToProbe("/dev/ttyS1", sys.string(), "/proc"), "it is the system console");
  EXPECT_EQ(qx517scan::NotToProbe("/dev/ttyS10", sys.string(), "/proc"), "");

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  EXPECT_EQ(qx517scan::NotToProbe(slave, sys.string(), "/proc"), "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session leader's first terminal it opens becomes its controlling terminal.
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  const std::string why = qx517scan::NotToProbe(slave, sys.string(), "/proc");
  EXPECT_NE(why.find("it is the terminal of "), std::string::npos) << why;
  EXPECT_NE(why.find("(process " + std::to_string(child) + ")"), std::string::npos) << why;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(master);
  fs::remove_all(sys);
}

// Each thermometer's power as it answers Read Power Supply: port 3's chips are two-wire.
TEST(ScanProgram, SaysHowEachThermometerIsPowered) {
  const ScanRun run = RunScan({"--", "0", "3"});  // "--" ends the options
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{"8F0008019D4A2110  DS1820  readable  parasite",
                                      "6D00000B7C33E528  DS18B20  readable  parasite  12 bits"}));
}

TEST(ScanProgram, ListsEveryChipOnASimulatedNet) {
  const ScanRun run = RunScan({"0", "2"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> got = run.lines;
  std::sort(got.begin(), got.end());
  // Port 0's two chips, a second of each thermometer, and a chip it cannot read.
  const std::vector<std::string> want = {
      "3400000B7C33E628  DS18B20  readable  external  12 bits",
      "6D00000B7C33E528  DS18B20  readable  external  12 bits",
      "89000801A0C00F10  DS1820  readable  external",
      "8F0008019D4A2110  DS1820  readable  external",
      "DA000012F3A9B401  DS2401/DS1990A  not readable",
  };
  EXPECT_EQ(got, want);
}

TEST(ScanProgram, EmptyNetIsNotAnError) {
  const ScanRun run = RunScan({"0", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "no chips found\n");
}

TEST(ScanProgram, PortsThatCannotBeUsed) {
  struct Row {
    std::vector<std::string> args;
    const char* code;  // as printed on stderr
    std::string meaning;
  };
  std::vector<Row> rows = {
      {{"9", "0"}, "result -1 ", "no adapter kind of that port type"},
      {{"0", "4"}, "result -2 ", "(type 0 has no such port: its simulated nets are 0 to 3)"},
      {{"5", "48"}, "result -2 ", "port 48 of type 5: result -2 (type 5 has no such port"},
      {{"1", "48"}, "result -2 ", "(type 1 has no such port"},
      {{"1", "-1"}, "result -2 ", "(type 1 has no such port"},
  };
  struct stat st {};
  if (::stat("/dev/ttyUSB15", &st) != 0) {
    for (const char* type : {"1", "5"}) {
      // Nothing plugged in: the device is named.
      rows.push_back({{type, "15"},
                      "result -3 ",
                      "port 15 of type " + std::string(type) + " (/dev/ttyUSB15): result -3 "});
    }
  }
  for (const Row& r : rows) {
    const ScanRun run = RunScan(r.args);
    EXPECT_EQ(run.exitCode, 1) << r.args[0] << " " << r.args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(r.code), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(r.meaning), std::string::npos) << run.err;
  }
}

// What the program's own settings reader sees in text: the adapter, the chips in key order, and
// the keys of [names].
struct Settings {
  std::string type, port;
  std::vector<std::string> chips, names;
  bool operator==(const Settings&) const = default;
};

Settings Parse(const std::string& text) {
  char name[] = "/tmp/qx517-scan-test.XXXXXX";
  const int fd = ::mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  const platform::IniFile ini(name);
  Settings s{ini.ReadString("adapter", "type", "?"),
             ini.ReadString("adapter", "port", "?"),
             {},
             ini.Keys("names")};
  for (const std::string& key : ini.Keys("chips"))
    s.chips.push_back(ini.ReadString("chips", key, "?"));
  for (const std::string& key : s.names) EXPECT_EQ(ini.ReadString("names", key, "?"), "") << key;
  ::unlink(name);
  return s;
}

TEST(ScanProgram, SettingsNameEveryReadableThermometer) {
  struct Row {
    std::string port;
    Settings want;
    std::vector<std::string> skipped;  // stderr, one line each
  };
  const Row rows[] = {
      // The demo net: its DS1820 and DS18B20.
      {"0", {"0", "0", {"8F0008019D4A2110", "6D00000B7C33E528"}, {"0", "1"}}, {}},
      // Four thermometers in the order of the search; the DS2401 is named on stderr.
      {"2",
       {"0",
        "2",
        {"8F0008019D4A2110", "89000801A0C00F10", "3400000B7C33E628", "6D00000B7C33E528"},
        {"0", "1", "2", "3"}},
       {"qx517-scan: skipped DA000012F3A9B401 (DS2401/DS1990A): QX517 cannot read this family"}},
  };
  for (const Row& r : rows) {
    const ScanRun run = RunScan({"--settings", "0", r.port});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Parse(run.out), r.want) << run.out;
    EXPECT_EQ(run.out.find("\r"), std::string::npos);
    std::vector<std::string> err;
    std::istringstream lines(run.err);
    for (std::string l; std::getline(lines, l);) err.push_back(l);
    EXPECT_EQ(err, r.skipped);
  }
}

// Nothing on stdout when no complete file can be written, so a redirection gets no half file.
TEST(ScanProgram, SettingsFailWithoutOutput) {
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  };
  const Row rows[] = {
      {{"--settings", "0", "1"},
       3,
       "found no readable thermometer (DS1820 or DS18B20) on port 1 of type 0"},
      {{"--settings", "9", "0"}, 1, "no adapter kind of that port type"},
      {{"--settings", "0"}, 2, "expected two arguments"},
      {{"--settings"}, 2, "expected two arguments"},
      {{"0", "--settings"}, 2, "expected two arguments"},
      {{"--settings", "--ports"}, 2, "--ports lists ports"},
      {{"--settings", "0", "x"}, 2, "PORT takes a whole number, as in the settings file"},
  };
  for (const Row& r : rows) {
    const ScanRun run = RunScan(r.args);
    EXPECT_EQ(run.exitCode, r.exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
  }
}

// A list or a settings file the disk did not take is a failure, not a scan that ran.
TEST(ScanProgram, OutputThatCannotBeWrittenFails) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"0", "2"}, {"--settings", "0", "0"}, {"--help"}}) {
    const ScanRun run = RunScan(args, "/dev/full");
    EXPECT_EQ(run.exitCode, 1) << args.front();
    EXPECT_NE(run.err.find("qx517-scan: cannot write the output"), std::string::npos) << run.err;
  }
}

TEST(ScanProgram, ArgumentsAndHelp) {
  const ScanRun help = RunScan({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: qx517-scan TYPE PORT\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  struct Row {
    std::vector<std::string> args;
    const char* err;
  };
  const Row rows[] = {
      {{}, "expected two arguments"},
      {{"0"}, "expected two arguments"},
      {{"0", "2", "3"}, "expected two arguments"},
      {{"zero", "2"},
       "TYPE takes a whole number, as in the settings file (5, $5 or 0x5), not 'zero'"},
      {{"0", "2x"}, "PORT takes a whole number"},
      {{"0", "99999"}, "PORT takes a whole number"},
      {{"--setting", "0", "2"}, "unknown option '--setting'"},
      {{"0", "2", "-v"}, "unknown option '-v'"},
      {{"--probe"}, "--probe goes with --ports"},
      {{"--ports", "5", "0"}, "--ports takes no TYPE or PORT"},
  };
  for (const Row& r : rows) {
    const ScanRun run = RunScan(r.args);
    EXPECT_EQ(run.exitCode, 2) << r.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
  }
}

// TYPE and PORT in the settings file's number forms.
TEST(ScanProgram, TakesTheSettingsFilesNumberForms) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"0x0", "$1"}, {"$0", "x1"}, {"0", "0X1"}}) {
    const ScanRun run = RunScan(args);
    EXPECT_EQ(run.exitCode, 0) << args[0] << " " << args[1] << ": " << run.err;
    EXPECT_EQ(run.out, "no chips found\n");
  }
}

}  // namespace

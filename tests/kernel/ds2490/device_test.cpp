// The DS2490 model driven with the request sequences of the kernel's ds2490 driver: its search,
// a reading as w1_therm makes it, the result bytes, and the data-in buffer's edge cases.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "tests/kernel/ds2490/ds2490.h"
#include "tests/support/faulty_chips.h"
#include "tests/support/manual_clock.h"
#include "tmex/tmex.h"

namespace {

using tmex::Rom;

constexpr uint8_t kComm = 1;
constexpr uint16_t kReset = 0x0043;      // 1-Wire reset, immediate
constexpr uint16_t kByteIo = 0x0053;     // byte I/O, immediate
constexpr uint16_t kBlockIo = 0x0075;    // block I/O, immediate
constexpr uint16_t kSearchAll = 0x49FD;  // search access: IM RST SM F RTS
constexpr std::size_t kPacket = 64;

struct Bus {
  explicit Bus(const std::string& kind) {
    if (kind == "chips") {
      for (const ds2490::Chip& c : ds2490::DemoChips()) {
        const double celsius = c.celsius;
        net.Attach(std::make_shared<tmex::chips::Thermometer>(
            c.rom, clock, [celsius](tmex::chips::Micros) { return celsius; }));
      }
    }
    if (kind == "parasite") {
      for (const ds2490::Chip& c : ds2490::ParasiteChips()) {
        const double celsius = c.celsius;
        auto chip = std::make_shared<tmex::chips::Thermometer>(
            c.rom, clock, [celsius](tmex::chips::Micros) { return celsius; });
        chip->SetParasitePowered(true);
        net.Attach(chip);
      }
    }
    net.SetShorted(kind == "shorted");
  }

  // The driver's wait: status reads until the device is idle, the last packet kept.
  std::vector<uint8_t> WaitIdle() {
    std::vector<uint8_t> s;
    for (int i = 0; i < 100; ++i) {
      s = device.Status();
      if ((s[8] & ds2490::kStIdle) != 0) break;
    }
    return s;
  }

  std::vector<uint8_t> Read(std::size_t n) {
    auto got = device.DataIn(n, kPacket);
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    EXPECT_EQ(got->status, 0);
    return got->data;
  }

  std::vector<uint8_t> Block(std::vector<uint8_t> bytes) {
    device.DataOut(bytes.data(), bytes.size());
    EXPECT_TRUE(device.Vendor(kComm, kBlockIo, static_cast<uint16_t>(bytes.size())));
    WaitIdle();
    return Read(bytes.size());
  }

  std::vector<Rom> Search(uint8_t limit, const Rom& from = {}) {
    device.DataOut(from.data(), from.size());
    EXPECT_TRUE(device.Vendor(kComm, kSearchAll, static_cast<uint16_t>(0xF0 | limit << 8)));
    status = device.Status();
    std::vector<Rom> roms;
    if (status[13] == 0) return roms;
    const std::vector<uint8_t> data = Read(128);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      Rom r;
      std::copy(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i) + 8,
                r.begin());
      roms.push_back(r);
    }
    return roms;
  }

  test_support::ManualClock clock;
  test_support::FaultyNet net;
  ds2490::Figures figures;
  ds2490::Device device{net, figures};
  std::vector<uint8_t> status;
};

TEST(Ds2490Search, FindsEveryChipInOneCommandWithItsCrc) {
  Bus bus("chips");
  const std::vector<Rom> found = bus.Search(0);
  std::vector<Rom> expected;
  for (const ds2490::Chip& c : ds2490::DemoChips()) expected.push_back(c.rom);
  ASSERT_EQ(found.size(), 3u);
  for (const Rom& r : found) {
    EXPECT_EQ(tmex::Crc8(r.data(), 7), r[7]);
    EXPECT_NE(std::find(expected.begin(), expected.end(), r), expected.end());
  }
  EXPECT_NE(found[0], found[1]);
  EXPECT_NE(found[1], found[2]);
  EXPECT_NE(found[0], found[2]);
  EXPECT_EQ(bus.status.size(), 16u) << "no result bytes on a good search";
  EXPECT_TRUE(bus.status[8] & ds2490::kStIdle);
  // One control request, one bulk out, one status read and one bulk in, as the kernel sees it.
  const ds2490::Counts c = ds2490::Counts::Of(bus.figures);
  EXPECT_EQ(c.Transfers(), 4u) << c.Describe();
}

TEST(Ds2490Search, ALimitReturnsWhereToGoOnAndGoingOnStartsWithTheLastFound) {
  Bus bus("chips");
  const std::vector<Rom> all = bus.Search(0);
  const std::vector<Rom> two = bus.Search(2);
  ASSERT_EQ(two.size(), 3u) << "two numbers and where to go on";
  EXPECT_EQ(two[0], all[0]);
  EXPECT_EQ(two[1], all[1]);
  const std::vector<Rom> rest = bus.Search(0, two[1]);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], all[1]);
  EXPECT_EQ(rest[1], all[2]);
}

TEST(Ds2490Search, EmptyAndShortedBusesFindNothingAndSayWhy) {
  for (const auto& [kind, result] :
       {std::pair{"empty", ds2490::kRrNoPresence}, std::pair{"shorted", ds2490::kRrShort}}) {
    Bus bus(kind);
    EXPECT_TRUE(bus.Search(0).empty()) << kind;
    ASSERT_EQ(bus.status.size(), 17u) << kind;
    EXPECT_EQ(bus.status[16], result) << kind;
  }
}

TEST(Ds2490Reading, AsW1ThermMakesItWithBlocksAndBytes) {
  Bus bus("chips");
  const ds2490::Chip chip = ds2490::DemoChips()[1];
  std::vector<uint8_t> select = {0x55};
  select.insert(select.end(), chip.rom.begin(), chip.rom.end());

  const auto touch = [&](uint8_t byte) {
    EXPECT_TRUE(bus.device.Vendor(kComm, kByteIo, byte));
    bus.WaitIdle();
    return bus.Read(1).at(0);
  };
  EXPECT_TRUE(bus.device.Vendor(kComm, kReset, 0));
  EXPECT_EQ(bus.Block(select), select);
  EXPECT_EQ(touch(0x44), 0x44);
  EXPECT_EQ(touch(0xFF), 0x00) << "converting";
  bus.clock.Advance(std::chrono::milliseconds(750));
  EXPECT_EQ(touch(0xFF), 0xFF) << "done";

  EXPECT_TRUE(bus.device.Vendor(kComm, kReset, 0));
  bus.Block(select);
  EXPECT_EQ(touch(0xBE), 0xBE);
  const std::vector<uint8_t> pad = bus.Block(std::vector<uint8_t>(9, 0xFF));
  ASSERT_EQ(pad.size(), 9u);
  EXPECT_EQ(tmex::Crc8(pad.data(), 8), pad[8]);
  EXPECT_EQ(pad[0] | pad[1] << 8, 305) << "19.0625 C in sixteenths";
  EXPECT_EQ(ds2490::ThermMillidegrees(chip), 19062);
  EXPECT_EQ(bus.device.Status().size(), 16u) << "a reset with a presence reports nothing";
}

// w1_therm's conversion of a parasite-powered chip as ds2490 drives it: the pulse enabled, the
// duration set, Convert T as a byte with SPU; the pull-up holds for its duration, the device
// busy meanwhile. Without the pulse enabled the chip browns out to its power-on value.
TEST(Ds2490Reading, AParasiteChipConvertsOnlyUnderTheStrongPullup) {
  constexpr uint8_t kMode = 2;
  constexpr uint16_t kPulseEnable = 0x0000;
  constexpr uint16_t kSetDuration = 0x0013;  // immediate
  constexpr uint16_t kStrongPullup = 0x1000;
  for (const bool enabled : {true, false}) {
    Bus bus("parasite");
    const ds2490::Chip chip = ds2490::ParasiteChips()[0];
    std::vector<uint8_t> select = {0x55};
    select.insert(select.end(), chip.rom.begin(), chip.rom.end());
    EXPECT_TRUE(bus.device.Vendor(kMode, kPulseEnable, enabled ? 0x02 : 0x00));
    EXPECT_TRUE(bus.device.Vendor(kComm, kSetDuration, 1));  // 16 ms
    EXPECT_TRUE(bus.device.Vendor(kComm, kReset, 0));
    bus.Block(select);
    EXPECT_TRUE(bus.device.Vendor(kComm, kByteIo | kStrongPullup, 0x44));
    EXPECT_EQ(bus.Read(1).at(0), 0x44);
    const std::vector<uint8_t> during = bus.device.Status();
    EXPECT_EQ((during[8] & 0x01) != 0, enabled) << "SPUA";
    EXPECT_EQ((during[8] & ds2490::kStIdle) == 0, enabled) << "busy under the pull-up";
    bus.clock.Advance(std::chrono::milliseconds(800));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(bus.WaitIdle()[8] & ds2490::kStIdle);

    EXPECT_TRUE(bus.device.Vendor(kComm, kReset, 0));
    bus.Block(select);
    EXPECT_TRUE(bus.device.Vendor(kComm, kByteIo, 0xBE));
    bus.WaitIdle();
    bus.Read(1);
    const std::vector<uint8_t> pad = bus.Block(std::vector<uint8_t>(9, 0xFF));
    ASSERT_EQ(pad.size(), 9u);
    EXPECT_EQ(pad[0] | pad[1] << 8, enabled ? 200 : 0x0550) << "12.5 C, or the power-on 85";
  }
}

TEST(Ds2490Results, ResetWithoutPresenceIsReportedOnce) {
  Bus bus("empty");
  EXPECT_TRUE(bus.device.Vendor(kComm, kReset, 0));
  const std::vector<uint8_t> first = bus.device.Status();
  ASSERT_EQ(first.size(), 17u);
  EXPECT_EQ(first[16], ds2490::kRrNoPresence);
  EXPECT_EQ(bus.device.Status().size(), 16u);
  EXPECT_EQ(bus.Block({0xFF, 0xFF}), (std::vector<uint8_t>{0xFF, 0xFF})) << "nobody pulls low";
}

TEST(Ds2490DataIn, EmptyWaitsAndTooMuchOverflowsAndClears) {
  Bus bus("chips");
  EXPECT_FALSE(bus.device.DataIn(1, kPacket).has_value());
  for (uint8_t b : {0xCC, 0xBE}) EXPECT_TRUE(bus.device.Vendor(kComm, kByteIo, b));
  const auto got = bus.device.DataIn(1, kPacket);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, -EOVERFLOW);
  EXPECT_EQ(bus.device.DataInWaiting(), 0u);
}

TEST(Ds2490Block, WaitsForItsBytesBeforeItRuns) {
  Bus bus("chips");
  EXPECT_TRUE(bus.device.Vendor(kComm, kBlockIo, 2));
  std::vector<uint8_t> s = bus.device.Status();
  EXPECT_FALSE(s[8] & ds2490::kStIdle);
  EXPECT_EQ(s[11], 1) << "one command waiting";
  const uint8_t one = 0xFF;
  bus.device.DataOut(&one, 1);
  EXPECT_FALSE(bus.device.Status()[8] & ds2490::kStIdle);
  bus.device.DataOut(&one, 1);
  s = bus.device.Status();
  EXPECT_TRUE(s[8] & ds2490::kStIdle);
  EXPECT_EQ(s[13], 2) << "two bytes to read";
}

}  // namespace

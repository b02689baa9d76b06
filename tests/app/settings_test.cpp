// Start-up with qx517ini.txt: one row per file, the boxes it brings in order, whether the
// program asks to end, and the fields it leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/QX517u1.h"
#include "platform/platform.h"
#include "tests/app/app_fixture.h"
#include "tests/support/scripted_driver.h"
#include "tests/ui/modal_driver.h"

namespace {

using test_support::ModalDriver;

const std::string kType = "The adapter type must be a number";
const std::string kPort = "The adapter port must be a number";
const std::string kFamily = "Unsuitable tture sensor chip. Family code must end 10 or 28";
const std::string kChip0 =
    "The chip id of the first chip is not valid. Must be 16 hex characters, and last must be "
    "tture sensor family code.";
const std::string kChip1 =
    "The chip id of the second chip is not valid. Must be 16 hex characters, and last must be "
    "tture sensor family code.";
const char kZero[] = "0000000000000000";
const char kId0[] = "8F0008019D4A2110";
const char kId1[] = "6D00000B7C33E528";

// The error report, as the boxes are recorded: "!" marks the one with the error icon.
std::string Error(const std::string& text) { return "!" + text; }

// A settings file; a null value leaves its key out.
std::string File(const char* type, const char* port, const char* id0, const char* id1) {
  std::string s = "[adapter]\n";
  if (type != nullptr) s += std::string("type=") + type + "\n";
  if (port != nullptr) s += std::string("port=") + port + "\n";
  s += "[chips]\n";
  if (id0 != nullptr) s += std::string("0=") + id0 + "\n";
  if (id1 != nullptr) s += std::string("1=") + id1 + "\n";
  return s;
}

// A registration number written the way the file writes it, byte 7 first.
std::string RomText(const RomId& rom) {
  std::string s;
  char buf[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", rom[static_cast<size_t>(i)]);
    s += buf;
  }
  return s;
}

struct SettingsCase {
  std::string name;
  std::optional<std::string> file;  // none: no settings file
  std::vector<std::string> boxes;
  bool terminated;
  int32_t type, port;
  std::string id0, id1;    // ChipIdText
  std::string rom0, rom1;  // ChipRom
};

std::vector<SettingsCase> Cases() {
  const std::string templ =
      File("you must put number here", "you must put number here",
           "you must put 16 hex characters here", "you must put 16 hex characters here");
  std::vector<SettingsCase> cases = {
      {"no file", std::nullopt, {}, false, 0, 0, "", "", kZero, kZero},
      {"demo settings", File("0", "0", kId0, kId1), {}, false, 0, 0, kId0, kId1, kId0, kId1},
      {"unedited template",
       templ,
       {kType, kPort, kFamily, kChip0, kFamily, kChip1,
        Error("'$yo' is not a valid integer value.")},
       true,
       0,
       0,
       "you must put 16 ",
       "you must put 16 ",
       kZero,
       kZero},
      {"every key missing",
       "[adapter]\n",
       {kType, kPort, kFamily, kChip0, kFamily, kChip1,
        Error("'$xx' is not a valid integer value.")},
       true,
       0,
       0,
       "xx",
       "xx",
       kZero,
       kZero},
      {"chip keys missing",
       File("5", "1", nullptr, nullptr),
       {kFamily, kChip0, kFamily, kChip1, Error("'$xx' is not a valid integer value.")},
       true,
       5,
       1,
       "xx",
       "xx",
       kZero,
       kZero},
      // A failed number keeps what was parsed before the bad character.
      {"port not a number",
       File("6", "1x", kId0, kId1),
       {kPort},
       true,
       6,
       1,
       kId0,
       kId1,
       kId0,
       kId1},
      {"20 characters, family in place",
       File("0", "0", kId0, "6D00000B7C33E528ABCD"),
       {},
       false,
       0,
       0,
       kId0,
       kId1,
       kId0,
       kId1},
      {"lower-case hex",
       File("0", "0", "8f0008019d4a2110", kId1),
       {},
       false,
       0,
       0,
       "8f0008019d4a2110",
       kId1,
       kId0,
       kId1},
      {"wrong family",
       File("0", "0", kId0, "6D00000B7C33E520"),
       {kFamily, kChip1},
       true,
       0,
       0,
       kId0,
       "6D00000B7C33E520",
       kId0,
       "6D00000B7C33E520"},
      // Conversion stops at the bad pair: the family byte and the second chip stay zero.
      {"pair not hex",
       File("0", "0", "8F0008019D4AZZ10", kId1),
       {Error("'$ZZ' is not a valid integer value.")},
       false,
       0,
       0,
       "8F0008019D4AZZ10",
       kId1,
       "8F0008019D4A0000",
       kZero},
      {"id too short",
       File("0", "0", "8F00", kId1),
       {kFamily, kChip0, Error("'$' is not a valid integer value.")},
       true,
       0,
       0,
       "8F00",
       kId1,
       "8F00000000000000",
       kZero},
      {"family in place but template text",
       File("0", "0", "you0000000000010", kId1),
       {kChip0, Error("'$yo' is not a valid integer value.")},
       true,
       0,
       0,
       "you0000000000010",
       kId1,
       kZero,
       kZero},
  };
  // Adapter type spellings. The reader drops blanks around a value and one pair of quotes, so
  // quotes are what bring blanks to the parser.
  const char* accepted[] = {"5", "\" 5\"", "+5", "$5", "x5", "X5", "0x5", "0X5", "00005"};
  for (const char* t : accepted) {
    cases.push_back({std::string("type ") + t,
                     File(t, "0", kId0, kId1),
                     {},
                     false,
                     5,
                     0,
                     kId0,
                     kId1,
                     kId0,
                     kId1});
  }
  // A refused number leaves what was parsed before the fault in the field.
  const struct {
    const char* text;
    int32_t partial;
  } refused[] = {{"5a", 5},   {"\"5 \"", 5}, {"-$5", 0}, {"+$5", 0},
                 {"\"\"", 0}, {"", 0},       {"five", 0}};
  for (const auto& r : refused) {
    cases.push_back({std::string("type ") + r.text,
                     File(r.text, "0", kId0, kId1),
                     {kType},
                     true,
                     r.partial,
                     0,
                     kId0,
                     kId1,
                     kId0,
                     kId1});
  }
  return cases;
}

class SettingsTest : public test_support::AppFixture {
 protected:
  test_support::ScriptedDriver driver;  // start-up never talks to the net

  std::vector<std::string> Boxes(const ModalDriver& d) {
    std::vector<std::string> out;
    for (const auto& b : d.seen) out.push_back(b.icon ? Error(b.text) : b.text);
    return out;
  }
};

TEST_F(SettingsTest, StartUpTable) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Restart();
    std::vector<std::string> seen;
    {
      ModalDriver boxes;
      Open(c.file ? c.file->c_str() : nullptr);
      seen = Boxes(boxes);
    }
    const TQX517f1& w = *window;
    EXPECT_EQ(seen, c.boxes);
    EXPECT_EQ(app->Terminated(), c.terminated);
    EXPECT_EQ(w.PortType, c.type);
    EXPECT_EQ(w.PortNum, c.port);
    EXPECT_EQ(w.ChipIdText[0], c.id0);
    EXPECT_EQ(w.ChipIdText[1], c.id1);
    EXPECT_EQ(RomText(w.ChipRom[0]), c.rom0);
    EXPECT_EQ(RomText(w.ChipRom[1]), c.rom1);
    EXPECT_EQ(w.IniFile, nullptr) << "the file stays open";
    EXPECT_EQ(w.windowTitle(), "QX51724 Aug 06");
    EXPECT_TRUE(driver.Calls().empty());
  }
}

TEST_F(SettingsTest, MissingFileGetsATemplateThatFailsAtTheNextStart) {
  {
    ModalDriver boxes;
    Open(nullptr);
    EXPECT_TRUE(boxes.seen.empty());
  }
  const platform::IniFile ini(SettingsPath());
  EXPECT_EQ(ini.ReadString("adapter", "type", "-"), "you must put number here");
  EXPECT_EQ(ini.ReadString("adapter", "port", "-"), "you must put number here");
  EXPECT_EQ(ini.ReadString("chips", "0", "-"), "you must put 16 hex characters here");
  EXPECT_EQ(ini.ReadString("chips", "1", "-"), "you must put 16 hex characters here");
  EXPECT_FALSE(app->Terminated());

  // Next start, same directory; only the first box waits for the user.
  window.reset();
  app.reset();
  app = std::make_unique<ui::Application>(argc, argv);
  ModalDriver boxes(ModalDriver::Answer::ClickOk);
  window = std::make_unique<TQX517f1>(*app, ProgramFile());
  ASSERT_FALSE(boxes.seen.empty());
  EXPECT_EQ(boxes.seen[0].text, kType);
  EXPECT_TRUE(app->Terminated());
  EXPECT_TRUE(RunEnds()) << "the program did not end at the loop";
}

TEST_F(SettingsTest, UnwritableTemplateIsReportedAndTheWindowOpens) {
  // A directory that does not exist cannot take the file, even for root.
  const std::string programDir = dir->filePath("missing").toStdString();
  ModalDriver boxes;
  window = std::make_unique<TQX517f1>(*app, programDir + "/QX517");
  window->show();
  EXPECT_EQ(Boxes(boxes),
            std::vector<std::string>{Error("Unable to write to " + programDir + "/qx517ini.txt.")});
  EXPECT_FALSE(app->Terminated());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->IniFile, nullptr);
  EXPECT_EQ(RomText(window->ChipRom[0]), kZero);
}

}  // namespace

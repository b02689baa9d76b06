#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "platform/internal/ini_text.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using platform::IniFile;
using platform::IniFileError;

const std::string kDefault = "DEF";

// Waits for a forked child, killing it when it takes longer than the bound. Returns the
// waitpid status, or -1 when the child had to be killed.
int WaitForChild(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A fresh directory for each test, removed afterwards.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "platform_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name = "qx517ini.txt") const { return dir_ + "/" + name; }

  void Put(const std::string& content, const std::string& name = "qx517ini.txt") const {
    std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good());
  }

  std::string Get(const std::string& name = "qx517ini.txt") const {
    std::ifstream in(Path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    return names;
  }

  // Runs body in a forked child that, when this process is root, first becomes the user
  // nobody and takes the directory over, so that file permissions bind it as they bind an
  // ordinary user. The child's failures print as usual; its exit status carries them here.
  void AsOrdinaryUser(const std::function<void()>& body) const {
    constexpr uid_t kUser = 65534;
    constexpr gid_t kGroup = 65534;
    constexpr int kFailed = 1, kCannotDrop = 2, kNoAccess = 3;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (geteuid() == 0) {
        if (chown(dir_.c_str(), kUser, kGroup) != 0 || setgroups(0, nullptr) != 0 ||
            setgid(kGroup) != 0 || setuid(kUser) != 0 || setuid(0) == 0) {
          std::fprintf(stderr, "cannot become uid %u: %s\n", kUser, std::strerror(errno));
          _exit(kCannotDrop);
        }
        if (access(dir_.c_str(), R_OK | W_OK | X_OK) != 0) {
          std::fprintf(stderr, "uid %u cannot reach %s\n", kUser, dir_.c_str());
          _exit(kNoAccess);
        }
      }
      body();
      std::fflush(stdout);
      _exit(testing::Test::HasFailure() ? kFailed : 0);
    }
    const int status = WaitForChild(pid);
    ASSERT_NE(status, -1) << "the child did not end within its bound";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    if (WEXITSTATUS(status) == kCannotDrop || WEXITSTATUS(status) == kNoAccess) {
      GTEST_SKIP() << "root cannot run this as an unprivileged user here (see the line above)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the checks failed in the child (see above)";
  }

  std::string dir_;
};

// ---- FileExists and ExtractFileDir -------------------------------------------------------

class FilesTest : public TempDirTest {};

TEST_F(FilesTest, FileExistsIgnoresDirectories) {
  Put("x");
  EXPECT_TRUE(platform::FileExists(Path()));
  EXPECT_FALSE(platform::FileExists(Path("missing")));
  EXPECT_FALSE(platform::FileExists(dir_));
  EXPECT_FALSE(platform::FileExists(""));
}

TEST(ExtractFileDirTest, DropsTheNameAndTheSeparator) {
  EXPECT_EQ(platform::ExtractFileDir("/a/b/QX517"), "/a/b");
  EXPECT_EQ(platform::ExtractFileDir("/QX517"), "/");
  EXPECT_EQ(platform::ExtractFileDir("/a/b/"), "/a/b");
  EXPECT_EQ(platform::ExtractFileDir("/a//b"), "/a");
  EXPECT_EQ(platform::ExtractFileDir("QX517"), "");
  EXPECT_EQ(platform::ExtractFileDir("rel/QX517"), "rel");
}

// ---- Reading -----------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  std::string expected;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniReadTest : public TempDirTest, public testing::WithParamInterface<ReadCase> {};

TEST_P(IniReadTest, Reads) {
  const ReadCase& c = GetParam();
  Put(c.content);
  EXPECT_EQ(IniFile(Path()).ReadString(c.section, c.key, kDefault), c.expected);
}

const std::string kLong(3000, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, IniReadTest,
    testing::Values(
        ReadCase{"Plain", "[adapter]\ntype=5\nport=1\n", "adapter", "port", "1"},
        ReadCase{"NamesIgnoreCase", "[ADAPTER]\nType=5\n", "adapter", "TYPE", "5"},
        ReadCase{"BlanksAroundNames", "  [ adapter ]  \n  type  =   5  \n", "adapter", "type", "5"},
        ReadCase{"TabsAroundNames", "[adapter]\n\ttype\t=\t5\t\n", "adapter", "type", "5"},
        ReadCase{"RequestNamesTrimmed", "[adapter]\ntype=5\n", " adapter ", "type ", "5"},
        ReadCase{"DoubleQuotes", "[a]\nk=\"  x y  \"\n", "a", "k", "  x y  "},
        ReadCase{"SingleQuotes", "[a]\nk='v'\n", "a", "k", "v"},
        ReadCase{"OnePairOnly", "[a]\nk=\"\"v\"\"\n", "a", "k", "\"v\""},
        ReadCase{"MismatchedQuotesKept", "[a]\nk=\"v'\n", "a", "k", "\"v'"},
        ReadCase{"LoneQuoteKept", "[a]\nk=\"\n", "a", "k", "\""},
        ReadCase{"EmptyQuotes", "[a]\nk=\"\"\n", "a", "k", ""},
        ReadCase{"EmptyValueIsNotMissing", "[a]\nk=\n", "a", "k", ""},
        ReadCase{"EqualsInValue", "[a]\nk=x=y\n", "a", "k", "x=y"},
        ReadCase{"Crlf", "[a]\r\nk=v\r\n", "a", "k", "v"},
        ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[a]\nk=v\n", "a", "k", "v"},
        ReadCase{"NoFinalLineEnd", "[a]\nk=v", "a", "k", "v"},
        ReadCase{"HeaderWithTrailer", "[a] ; note\nk=v\n", "a", "k", "v"},
        ReadCase{"EmptyFile", "", "a", "k", kDefault},
        ReadCase{"MissingSection", "[b]\nk=v\n", "a", "k", kDefault},
        ReadCase{"MissingKey", "[a]\nj=v\n", "a", "k", kDefault},
        ReadCase{"KeyOfTheNextSection", "[a]\nx=1\n[b]\nk=v\n", "a", "k", kDefault},
        ReadCase{"KeyBeforeAnySection", "k=v\n[a]\n", "a", "k", kDefault},
        ReadCase{"FirstDuplicateKeyWins", "[a]\nk=1\nK=2\n", "a", "k", "1"},
        ReadCase{"FirstDuplicateSectionOnly", "[a]\nx=1\n[A]\nk=2\n", "a", "k", kDefault},
        ReadCase{"FirstDuplicateSectionWins", "[a]\nk=1\n[a]\nk=2\n", "a", "k", "1"},
        ReadCase{"Comment", "[a]\n;k=1\n  ; k=3\nk=2\n", "a", "k", "2"},
        ReadCase{"LineWithoutEquals", "[a]\njunk\nk=v\n", "a", "k", "v"},
        ReadCase{"NulBytes", std::string("[a]\n\0\0\0\nk=v\0w\n", 13), "a", "k",
                 std::string("v\0w", 3)},
        ReadCase{"LongValueCut", "[a]\nk=" + kLong + "\n", "a", "k", kLong.substr(0, 2047)},
        ReadCase{"LongValueCutAfterTrim", "[a]\nk=    " + kLong + "   \n", "a", "k",
                 kLong.substr(0, 2047)},
        // Quotes go first, then the cut: what is seen is a prefix of the whole value.
        ReadCase{"LongQuotedValue", "[a]\nk=\"" + kLong + "\"\n", "a", "k", kLong.substr(0, 2047)}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// A section's keys as ReadString finds them: the first section of its name, each key once,
// trimmed, in the file's order.
TEST(IniKeysTest, ListsTheFirstSectionsKeysOnce) {
  const struct {
    std::string text;
    std::vector<std::string> keys;
  } rows[] = {
      {"[chips]\n0=a\n 2 =b\n1=c\n", {"0", "2", "1"}},
      {"[CHIPS]\n0=a\n[other]\nx=1\n[chips]\n5=b\n", {"0"}},  // the first only
      {"[chips]\nKey=a\nkey=b\n;3=c\njunk\n=d\n", {"Key"}},   // once; no comments
      {"\xEF\xBB\xBF[chips]\r\n0=a\r\n", {"0"}},
      {"[other]\n0=a\n", {}},
      {"", {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform::ini::Keys(r.text, " chips "), r.keys) << r.text;
  }
}

class IniReadFileTest : public TempDirTest {};

TEST_F(IniReadFileTest, BinaryJunkGivesTheDefault) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  Put(junk);
  EXPECT_EQ(IniFile(Path()).ReadString("adapter", "type", kDefault), kDefault);
}

TEST_F(IniReadFileTest, NoFileGivesTheDefault) {
  EXPECT_EQ(IniFile(Path()).ReadString("adapter", "type", kDefault), kDefault);
  EXPECT_TRUE(IniFile(Path()).Keys("adapter").empty());
  EXPECT_EQ(IniFile(dir_).ReadString("adapter", "type", kDefault), kDefault);  // a directory
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // must not wait for a writer
  EXPECT_EQ(IniFile(Path("fifo")).ReadString("adapter", "type", kDefault), kDefault);
}

TEST_F(IniReadFileTest, UnreadableFileGivesTheDefault) {
  AsOrdinaryUser([&] {
    Put("[adapter]\ntype=5\n");
    ASSERT_EQ(chmod(Path().c_str(), 0), 0);
    EXPECT_EQ(IniFile(Path()).ReadString("adapter", "type", kDefault), kDefault);
  });
}

TEST_F(IniReadFileTest, ReadsEveryTimeAndOnlyTheFirstMebibyte) {
  IniFile ini(Path());
  Put("[a]\nk=1\n");
  EXPECT_EQ(ini.ReadString("a", "k", kDefault), "1");
  EXPECT_EQ(ini.Keys("a"), std::vector<std::string>{"k"});
  Put("[a]\nk=2\n");
  EXPECT_EQ(ini.ReadString("a", "k", kDefault), "2");

  std::string big = "[a]\nk=3\n";
  big += std::string(platform::ini::kMaxFileBytes - big.size() - 2, ';') + "\nj";
  big += "=4\n";
  Put(big);
  EXPECT_EQ(ini.ReadString("a", "k", kDefault), "3");
  EXPECT_EQ(ini.ReadString("a", "j", kDefault), kDefault);  // its '=' lies past the cap
}

// ---- Writing -----------------------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::string before;
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class IniUpdateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(IniUpdateTest, ChangesOnlyThatEntry) {
  const UpdateCase& c = GetParam();
  ASSERT_TRUE(platform::ini::CanWrite(c.section, c.key, c.value));
  EXPECT_EQ(platform::ini::Update(c.before, c.section, c.key, c.value), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniUpdateTest,
    testing::Values(
        UpdateCase{"Empty", "", "s", "k", "v", "[s]\nk=v\n"},
        UpdateCase{"ReplaceKeepsTheRest",
                   "; c\n[adapter]\ntype = 5 ; old\nport=1\n\n[chips]\n0=a\n", "ADAPTER", "Type",
                   "6", "; c\n[adapter]\nType=6\nport=1\n\n[chips]\n0=a\n"},
        UpdateCase{"NewKeyAfterTheLastEntry", "[a]\nk=1\n\n; about b\n[b]\n", "a", "j", "2",
                   "[a]\nk=1\nj=2\n\n; about b\n[b]\n"},
        UpdateCase{"NewKeyInEmptySection", "[a]\n[b]\n", "a", "k", "1", "[a]\nk=1\n[b]\n"},
        UpdateCase{"NewKeyAtEndWithoutLineEnd", "[a]\nk=1", "a", "j", "2", "[a]\nk=1\nj=2\n"},
        UpdateCase{"HeaderAtEndWithoutLineEnd", "[a]", "a", "k", "1", "[a]\nk=1\n"},
        UpdateCase{"NewSectionAppended", "[a]\nk=1\n", "b", "k", "2", "[a]\nk=1\n[b]\nk=2\n"},
        UpdateCase{"NewSectionWithoutLineEnd", "[a]\nk=1", "b", "k", "2", "[a]\nk=1\n[b]\nk=2\n"},
        UpdateCase{"CrlfReplace", "[a]\r\nk=1\r\nj=2\r\n", "a", "k", "3", "[a]\r\nk=3\r\nj=2\r\n"},
        UpdateCase{"CrlfNewKey", "[adapter]\r\ntype=5\r\n\r\n[chips]\r\n0=a\r\n", "adapter", "port",
                   "1", "[adapter]\r\ntype=5\r\nport=1\r\n\r\n[chips]\r\n0=a\r\n"},
        UpdateCase{"CrlfNewSection", "[a]\r\nk=1", "b", "k", "2", "[a]\r\nk=1\r\n[b]\r\nk=2\r\n"},
        UpdateCase{"FirstDuplicateSection", "[a]\nx=1\n[a]\nk=1\n", "a", "k", "2",
                   "[a]\nx=1\nk=2\n[a]\nk=1\n"},
        UpdateCase{"FirstDuplicateKey", "[a]\nk=1\nk=1\n", "a", "k", "2", "[a]\nk=2\nk=1\n"},
        UpdateCase{"ByteOrderMarkKept", "\xEF\xBB\xBF[a]\nk=1\n", "a", "k", "2",
                   "\xEF\xBB\xBF[a]\nk=2\n"}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

class IniWriteTest : public TempDirTest {
 protected:
  // Runs the write and checks it fails with the one message.
  static void ExpectWriteFails(const std::string& path, const std::string& section,
                               const std::string& key, const std::string& value) {
    try {
      IniFile(path).WriteString(section, key, value);
      ADD_FAILURE() << "no error writing to " << path;
    } catch (const IniFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
  }
};

TEST_F(IniWriteTest, CreatesTheFile) {
  IniFile ini(Path());
  ini.WriteString("adapter", "type", "you must put number here");
  ini.WriteString("adapter", "port", "you must put number here");
  ini.WriteString("chips", "0", "you must put 16 hex characters here");
  ini.WriteString("chips", "1", "you must put 16 hex characters here");
  EXPECT_EQ(Get(),
            "[adapter]\ntype=you must put number here\nport=you must put number here\n"
            "[chips]\n0=you must put 16 hex characters here\n"
            "1=you must put 16 hex characters here\n");
  EXPECT_EQ(ini.ReadString("chips", "1", kDefault), "you must put 16 hex characters here");
  EXPECT_EQ(Entries(), std::set<std::string>{"qx517ini.txt"});
}

// An installed program's settings file is a link into /etc: writing must land in the file the
// link names, even one not there yet, and leave the link a link.
TEST_F(IniWriteTest, WritesThroughASymbolicLink) {
  fs::create_directory(Path("etc"));
  struct Case {
    const char* name;
    std::string linkTarget;
  };
  const Case cases[] = {
      {"absolute, to a missing file", Path("etc/settings.txt")},
      {"relative, to a file there", "etc/settings.txt"},
  };
  for (const Case& c : cases) {
    fs::remove(Path());
    fs::create_symlink(c.linkTarget, Path());
    IniFile(Path()).WriteString("adapter", "type", "0");
    EXPECT_TRUE(fs::is_symlink(Path())) << c.name;
    EXPECT_EQ(Get("etc/settings.txt"), "[adapter]\ntype=0\n") << c.name;
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"etc", "qx517ini.txt"}));

  fs::remove(Path());
  fs::create_symlink("qx517ini.txt", Path());  // a link to itself
  ExpectWriteFails(Path(), "adapter", "type", "0");
}

TEST_F(IniWriteTest, RewritesOneEntryAndKeepsTheFileMode) {
  Put("; my adapter\r\n[adapter]\r\ntype=5\r\nport=1\r\n");
  ASSERT_EQ(chmod(Path().c_str(), 0640), 0);
  IniFile(Path()).WriteString("adapter", "port", "2");
  EXPECT_EQ(Get(), "; my adapter\r\n[adapter]\r\ntype=5\r\nport=2\r\n");
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::set<std::string>{"qx517ini.txt"});
}

TEST_F(IniWriteTest, RefusesEntriesThatWouldBreakTheFile) {
  const std::string old = "[a]\nk=1\n";
  Put(old);
  struct Entry {
    std::string section, key, value;
  };
  for (const Entry& e :
       {Entry{"a", "k", "2\n[b]\nx=1"}, Entry{"a", "k", "2\rx"},
        Entry{"a", "k", std::string("2\0", 2)}, Entry{"a", "k=x", "2"}, Entry{"a", "", "2"},
        Entry{"a", " ", "2"}, Entry{"a", ";k", "2"}, Entry{"a", "[k", "2"}, Entry{"", "k", "2"},
        Entry{"a]b", "k", "2"}, Entry{"a\n", "k", "2"}}) {
    SCOPED_TRACE("[" + e.section + "] " + e.key + "=" + e.value);
    ExpectWriteFails(Path(), e.section, e.key, e.value);
  }
  EXPECT_EQ(Get(), old);
  EXPECT_EQ(Entries(), std::set<std::string>{"qx517ini.txt"});
}

TEST_F(IniWriteTest, FailsWhereNoFileCanBeWritten) {
  ExpectWriteFails(Path("missing/qx517ini.txt"), "a", "k", "v");
  ExpectWriteFails("/proc/qx517ini.txt", "a", "k", "v");
  ExpectWriteFails(dir_, "a", "k", "v");                         // a directory at the path
  ExpectWriteFails(Path(std::string(250, 'n')), "a", "k", "v");  // no room for the temp name
  EXPECT_TRUE(Entries().empty());
}

TEST_F(IniWriteTest, FailsInReadOnlyPlaces) {
  AsOrdinaryUser([&] {
    Put("[a]\nk=1\n", "ro.txt");
    ASSERT_EQ(chmod(Path("ro.txt").c_str(), 0444), 0);
    ExpectWriteFails(Path("ro.txt"), "a", "k", "2");
    EXPECT_EQ(Get("ro.txt"), "[a]\nk=1\n");
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    ExpectWriteFails(Path(), "a", "k", "v");
    EXPECT_EQ(Entries(), std::set<std::string>{"ro.txt"});
  });
}

TEST_F(IniWriteTest, KeepsAFileTooLongToRewrite) {
  const std::string big = "[a]\nk=1\n" + std::string(platform::ini::kMaxFileBytes, ';');
  Put(big);
  ExpectWriteFails(Path(), "a", "k", "2");
  EXPECT_EQ(Get(), big);
  EXPECT_EQ(Entries(), std::set<std::string>{"qx517ini.txt"});
}

// The new file cannot be written whole (the file size limit stops it half way): the old file
// must stay as it was and the temporary file must go. Runs in a child, which alone gets the
// limit.
TEST_F(IniWriteTest, WriteFailingHalfWayLeavesTheOldFile) {
  const std::string old = "[adapter]\ntype=5\nport=1\n";
  Put(old);
  const std::string path = Path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    const rlimit limit{256, 256};
    int status = 4;
    if (setrlimit(RLIMIT_FSIZE, &limit) == 0) {
      try {
        IniFile(path).WriteString("adapter", "type", std::string(1000, '7'));
        status = 1;
      } catch (const IniFileError& e) {
        status = std::string(e.what()) == "Unable to write to " + path ? 0 : 2;
      } catch (...) {
        status = 3;
      }
    }
    _exit(status);
  }
  const int status = WaitForChild(pid);
  ASSERT_NE(status, -1) << "the child did not end within its bound";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 2: wrong message, 3: other error";
  EXPECT_EQ(Get(), old);
  EXPECT_EQ(Entries(), std::set<std::string>{"qx517ini.txt"});
}

}  // namespace

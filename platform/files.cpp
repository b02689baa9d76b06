#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/internal/ini_text.h"
#include "platform/platform.h"

namespace platform {

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExtractFileDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  while (slash > 0 && path[slash - 1] == '/') --slash;  // "/a//b" -> "/a"
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

enum class ReadResult { kOk, kMissing, kFailed };

// Reads at most limit + 1 bytes of a regular file, so the caller can tell a file that is too
// long. Opening does not wait on a FIFO, and anything but a regular file (a directory, a
// device) counts as unreadable.
ReadResult ReadCapped(const std::string& path, std::size_t limit, std::string& out,
                      mode_t* mode = nullptr) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
  struct stat st {};
  ReadResult result = ReadResult::kOk;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = ReadResult::kFailed;
  } else {
    if (mode != nullptr) *mode = st.st_mode & 07777;
    char buf[65536];
    while (out.size() <= limit) {
      const ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = ReadResult::kFailed;
        break;
      }
      if (got == 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    if (out.size() > limit + 1) out.resize(limit + 1);
  }
  close(fd);
  return result;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t put = write(fd, data.data() + done, data.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

// The file a write of path lands in: a symbolic link (a settings file kept elsewhere, such as
// an installed program's link into /etc) is followed, so that the rename below replaces the
// file and not the link. Empty for a loop of links.
std::string WriteTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = readlink(target.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return "";
    std::string next(buf.data(), static_cast<std::size_t>(n));
    if (next.empty()) return "";
    if (next[0] != '/') {
      const std::string dir = ExtractFileDir(target);
      if (!dir.empty()) next = (dir == "/" ? dir : dir + "/") + next;
    }
    target = next;
  }
  return "";
}

}  // namespace

IniFile::IniFile(std::string fileName) : fileName_(std::move(fileName)) {}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& def) const {
  std::string text;
  if (ReadCapped(fileName_, ini::kMaxFileBytes, text) != ReadResult::kOk) return def;
  if (text.size() > ini::kMaxFileBytes) text.resize(ini::kMaxFileBytes);
  std::optional<std::string> value = ini::Lookup(text, section, key);
  return value ? std::move(*value) : def;
}

std::vector<std::string> IniFile::Keys(const std::string& section) const {
  std::string text;
  if (ReadCapped(fileName_, ini::kMaxFileBytes, text) != ReadResult::kOk) return {};
  if (text.size() > ini::kMaxFileBytes) text.resize(ini::kMaxFileBytes);
  return ini::Keys(text, section);
}

void IniFile::WriteString(const std::string& section, const std::string& key,
                          const std::string& value) {
  const std::string message = "Unable to write to " + fileName_;
  // A line break in a value would smuggle in an entry of its own.
  if (!ini::CanWrite(section, key, value)) throw IniFileError(message);

  std::string text;
  mode_t mode = 0644;
  switch (ReadCapped(fileName_, ini::kMaxFileBytes, text, &mode)) {
    case ReadResult::kMissing:
      break;
    case ReadResult::kFailed:
      throw IniFileError(message);
    case ReadResult::kOk:
      // Rewriting a file we could not read whole would lose its tail; a read-only file stays
      // read-only: the user made it so.
      if (text.size() > ini::kMaxFileBytes ||
          faccessat(AT_FDCWD, fileName_.c_str(), W_OK, AT_EACCESS) != 0) {
        throw IniFileError(message);
      }
      break;
  }
  const std::string updated = ini::Update(text, section, key, value);
  const std::string target = WriteTarget(fileName_);
  if (target.empty()) throw IniFileError(message);

  // Write a sibling and rename it over the file: the old file stays whole until the new one is.
  std::string tempName = target + ".XXXXXX";
  std::vector<char> pattern(tempName.begin(), tempName.end());
  pattern.push_back('\0');
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throw IniFileError(message);
  tempName = pattern.data();
  bool ok = WriteAll(fd, updated) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tempName.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(tempName.c_str());
    throw IniFileError(message);
  }
  // Make the rename itself durable; the data is already safe, so this is best effort.
  const std::string dir = ExtractFileDir(target);
  const int dirFd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
}

}  // namespace platform

// qx517-log's --output file. See OutputFile in log.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/log/log.h"

namespace qx517log {

OutputFile::OutputFile(std::string path, std::string header, Complain complain, std::size_t maxKept)
    : path_(std::move(path)),
      header_(std::move(header)),
      complain_(std::move(complain)),
      maxKept_(maxKept == 0 ? 1 : maxKept) {}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string OutputFile::Open() {
  Close();
  if (!Ensure()) return why_;
  return {};
}

void OutputFile::Reopen() {
  Close();
  Ensure();  // a failure shows, and is tried again, at the next row
}

bool OutputFile::Ensure() {
  if (fd_ >= 0) {
    struct stat byName {};
    if (::stat(path_.c_str(), &byName) == 0 && byName.st_dev == dev_ && byName.st_ino == ino_) {
      return true;
    }
    Close();  // renamed, deleted or replaced: the rows belong under the name
  }
  // Non-blocking only so that a FIFO put in its place cannot hold the open up; it is refused.
  const int fd = ::open(path_.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    why_ = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why_ = "not a regular file";
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

bool OutputFile::WriteWhole(const std::string& row) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    why_ = std::strerror(errno);
    return false;
  }
  const std::string chunk = st.st_size == 0 ? header_ + row : row;
  ssize_t n = -1;
  do {
    n = ::write(fd_, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(chunk.size())) return true;
  if (n < 0) {
    why_ = std::strerror(errno);
    return false;
  }
  // Appending leaves the offset just past what was written: cut exactly that off again.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  if (end < n || ::ftruncate(fd_, end - n) != 0) {
    why_ = "part of a row was written and could not be cut off again";
  } else {
    why_ = "only part of a row could be written (is the disk full?)";
  }
  return false;
}

void OutputFile::Write(const std::string& row) {
  kept_.push_back(row);
  const std::size_t late = kept_.size() - 1;
  while (!kept_.empty()) {
    if (!Ensure() || !WriteWhole(kept_.front())) {
      if (!failing_) {
        failing_ = true;
        droppedWhileFailing_ = 0;
        complain_("cannot write to " + path_ + ": " + why_ + "; rows are kept (up to " +
                  std::to_string(maxKept_) + ") and written when it works again");
      }
      for (; kept_.size() > maxKept_; kept_.pop_front()) {
        ++dropped_;
        ++droppedWhileFailing_;
      }
      return;
    }
    kept_.pop_front();
  }
  if (failing_) {
    failing_ = false;
    std::string words = "writing to " + path_ + " works again: " + std::to_string(late) +
                        (late == 1 ? " row" : " rows") + " kept meanwhile written";
    if (droppedWhileFailing_ > 0) {
      words += ", the " + std::to_string(droppedWhileFailing_) + " oldest dropped";
    }
    complain_(words);
  }
}

}  // namespace qx517log

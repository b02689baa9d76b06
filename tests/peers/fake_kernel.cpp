#include "tests/peers/fake_kernel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tmex/onewire/thermometers.h"

namespace tmex::peers {

namespace {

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

// One w1 message header: type, status, len, then the 8 id bytes as given.
void AppendMessage(std::vector<uint8_t>& out, uint8_t type, uint8_t status, uint16_t len,
                   const uint8_t* id) {
  out.push_back(type);
  out.push_back(status);
  Append<uint16_t>(out, len);
  out.insert(out.end(), id, id + 8);
}

void AppendCommand(std::vector<uint8_t>& out, uint8_t cmd, const std::vector<uint8_t>& data) {
  out.push_back(cmd);
  out.push_back(0);
  Append<uint16_t>(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

constexpr uint8_t kMasterCmd = 4;
constexpr uint8_t kSlaveAdd = 0;
constexpr uint8_t kListMasters = 6;
constexpr uint8_t kStatusNoPresence = 0xFF;

void AppendBadId(std::vector<uint8_t>& data);

}  // namespace

uint64_t IdOf(const tmex::Rom& rom) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(rom[i]) << (8 * i);
  return v;
}

namespace {

void AppendBadId(std::vector<uint8_t>& data) {
  tmex::Rom bad = tmex::chips::MakeRom(0x28, 0x0BADC0DE);
  bad[7] ^= 1;
  Append<uint64_t>(data, IdOf(bad));
}

}  // namespace

std::vector<tmex::Rom> SearchAll(tmex::chips::Net& net) {
  std::vector<tmex::Rom> found;
  tmex::Rom last{};
  int lastDiscrepancy = -1;
  for (int pass = 0; pass < 64; ++pass) {
    if (net.Reset() != tmex::ResetReply::Presence) break;
    net.TouchByte(0xF0);
    tmex::Rom rom{};
    int lastZero = -1;
    bool lost = false;
    for (int i = 0; i < 64; ++i) {
      const uint8_t a = net.TouchBit(1);
      const uint8_t b = net.TouchBit(1);
      if (a && b) {
        lost = true;
        break;
      }
      uint8_t bit = a;
      if (a == b) {
        if (i < lastDiscrepancy) {
          bit = tmex::RomBit(last, i) ? 1 : 0;
        } else {
          bit = i == lastDiscrepancy ? 1 : 0;
        }
        if (bit == 0) lastZero = i;
      }
      tmex::SetRomBit(rom, i, bit != 0);
      net.TouchBit(bit);
    }
    if (lost) break;
    found.push_back(rom);
    last = rom;
    lastDiscrepancy = lastZero;
    if (lastDiscrepancy < 0) break;
  }
  return found;
}

FakeKernel::FakeKernel(std::vector<uint32_t> masters, uint32_t busMaster)
    : masters_(std::move(masters)), busMaster_(busMaster) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  peerFd_ = fds[0];
  linkFd_ = fds[1];
  thread_ = std::thread([this] { Run(); });
}

FakeKernel::~FakeKernel() {
  stop_ = true;
  thread_.join();
  close(peerFd_);
  if (linkFd_ >= 0) close(linkFd_);
  // Readers still waiting on a file get its end, so their threads finish.
  for (const auto& [rom, path] : thermFiles_) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  }
  for (int fd : heldFiles_) close(fd);
  if (!devices_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(devices_, ignored);
  }
}

std::string FakeKernel::BindW1Therm() {
  std::lock_guard lock(mutex_);
  if (devices_.empty()) {
    std::string dir = (std::filesystem::temp_directory_path() / "fake-w1-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    devices_ = dir;
  }
  for (const tmex::Rom& rom : SearchAll(net_)) {
    if (!tmex::IsThermometer(rom[0])) continue;
    char name[20];
    std::snprintf(name, sizeof name, "%02x-%02x%02x%02x%02x%02x%02x", rom[0], rom[6], rom[5],
                  rom[4], rom[3], rom[2], rom[1]);
    const auto chip =
        std::filesystem::path(devices_) / ("w1_bus_master" + std::to_string(busMaster_)) / name;
    std::filesystem::create_directories(chip);
    const std::string path = (chip / "temperature").string();
    if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) {
      throw std::runtime_error("mkfifo failed");
    }
    thermFiles_.emplace_back(rom, path);
  }
  return devices_;
}

// A reader waits in open() until a writer comes: each one found gets what w1_therm would give.
// A reader already answered may still be draining the file: it gets its end again, no second
// answer, until a look finds nobody reading.
void FakeKernel::ServeTemperatureFiles() {
  std::vector<std::pair<tmex::Rom, std::string>> files;
  {
    std::lock_guard lock(mutex_);
    files = thermFiles_;
  }
  for (const auto& [rom, path] : files) {
    if (std::find(heldPaths_.begin(), heldPaths_.end(), path) != heldPaths_.end()) continue;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const auto served = std::find(servedPaths_.begin(), servedPaths_.end(), path);
    if (fd < 0) {  // nobody reading
      if (served != servedPaths_.end()) servedPaths_.erase(served);
      continue;
    }
    if (served != servedPaths_.end()) {
      close(fd);
      continue;
    }
    servedPaths_.push_back(path);
    std::string text;
    {
      std::lock_guard lock(mutex_);
      if (faults_.thermHangs) {
        heldFiles_.push_back(fd);
        heldPaths_.push_back(path);
        continue;
      }
      ++faults_.thermReads;
      text = ReadLikeW1Therm(rom);
    }
    if (!text.empty() && write(fd, text.data(), text.size()) < 0) {
      // The reader went away; nothing to tell.
    }
    close(fd);
  }
}

// w1_therm's convert_t and read_scratchpad on the bus, with mutex_ held.
std::string FakeKernel::ReadLikeW1Therm(const tmex::Rom& rom) {
  const auto select = [&] {
    net_.Reset();
    net_.TouchByte(0x55);
    for (uint8_t b : rom) net_.TouchByte(b);
  };
  select();
  net_.TouchByte(0x44);
  if (!faults_.thermNoPullup) net_.SetStrongPullup(true);
  if (faults_.thermSleep) faults_.thermSleep();
  select();  // the reset ends the pull-up
  net_.TouchByte(0xBE);
  uint8_t pad[9];
  for (auto& b : pad) b = net_.TouchByte(0xFF);
  if (tmex::Crc8(pad, 8) != pad[8] || std::all_of(pad, pad + 9, [](uint8_t b) { return b == 0; })) {
    return "";
  }
  const auto raw = static_cast<int16_t>(pad[1] << 8 | pad[0]);
  const long milli = rom[0] == tmex::kFamilyDs18b20 ? raw * 1000L / 16 : raw * 500L;
  return std::to_string(milli) + "\n";
}

tmex::w1kernel::SocketOpener FakeKernel::Opener() {
  return [this](int16_t& result) {
    std::lock_guard lock(mutex_);
    const int fd = linkFd_;
    linkFd_ = -1;
    if (fd < 0) result = -3;
    return fd;
  };
}

void FakeKernel::Locked(const std::function<void(test_support::FaultyNet&, Faults&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(net_, faults_);
}

void FakeKernel::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  shutdown(peerFd_, SHUT_RDWR);
}

std::vector<std::vector<uint8_t>> FakeKernel::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeKernel::Run() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    pollfd p{peerFd_, POLLIN, 0};
    const bool therm = [&] {
      std::lock_guard lock(mutex_);
      return !thermFiles_.empty();
    }();
    const int ready = poll(&p, 1, therm ? 2 : 20);
    if (therm) ServeTemperatureFiles();
    if (ready <= 0) continue;
    const ssize_t got = recv(peerFd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got == 0) return;  // shut down
    if (got < 0) continue;
    std::vector<uint8_t> request(buffer.begin(), buffer.begin() + got);
    int delayMs = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      pending_.clear();
      Answer(request);
      delayMs = faults_.delayMs;
      faults_.delayMs = 0;
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (const auto& reply : pending_) send(peerFd_, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

void FakeKernel::SendReply(uint32_t seq, uint32_t ack, const std::vector<uint8_t>& w1Messages) {
  std::vector<uint8_t> out;
  const auto total = static_cast<uint32_t>(16 + 20 + w1Messages.size());
  Append<uint32_t>(out, total);
  Append<uint16_t>(out, 3);  // NLMSG_DONE, as the connector sends
  Append<uint16_t>(out, 0);
  Append<uint32_t>(out, seq);
  Append<uint32_t>(out, 0);
  Append<uint32_t>(out, 3);
  Append<uint32_t>(out, 1);
  Append<uint32_t>(out, faults_.wrongSeq ? seq + 1000 : seq);
  Append<uint32_t>(out, ack);
  Append<uint16_t>(out, static_cast<uint16_t>(w1Messages.size()));
  Append<uint16_t>(out, 0);
  out.insert(out.end(), w1Messages.begin(), w1Messages.end());
  out.resize((out.size() + 3) & ~std::size_t{3}, 0);  // the datagram pads its message to 4 bytes
  pending_.push_back(std::move(out));
}

// The kernel sends this ahead of the replies to a reset: a connector message whose header is
// all zero, on netlink sequence 0.
void FakeKernel::SendEmptyConnectorMessage() {
  std::vector<uint8_t> out;
  Append<uint32_t>(out, 16 + 20);
  Append<uint16_t>(out, 3);
  out.resize(16 + 20, 0);
  pending_.push_back(std::move(out));
}

// Runs with mutex_ held; the replies go to pending_.
void FakeKernel::Answer(const std::vector<uint8_t>& request) {
  if (faults_.dropRequests > 0) {
    --faults_.dropRequests;
    return;
  }
  if (faults_.garbageNext) {
    faults_.garbageNext = false;
    pending_.push_back({0x40, 0, 0, 0, 3, 0, 0, 0});
    return;
  }
  if (faults_.netlinkErrorNext != 0 && request.size() >= 16) {
    // As netlink refuses a message: the negative errno, then the refused message's header.
    std::vector<uint8_t> out;
    Append<uint32_t>(out, 16 + 4 + 16);
    Append<uint16_t>(out, 2);  // NLMSG_ERROR
    Append<uint16_t>(out, 0);
    Append<uint32_t>(out, Get<uint32_t>(request.data() + 8));
    Append<uint32_t>(out, 0);
    Append<int32_t>(out, -faults_.netlinkErrorNext);
    out.insert(out.end(), request.begin(), request.begin() + 16);
    pending_.push_back(std::move(out));
    faults_.netlinkErrorNext = 0;
    return;
  }
  if (request.size() < 16 + 20 + 12) return;  // the kernel drops what it cannot read
  if (faults_.between) faults_.between(net_);
  const uint8_t* cn = request.data() + 16;
  const auto seq = Get<uint32_t>(cn + 8);
  const auto ack = Get<uint32_t>(cn + 12);
  const uint8_t* msg = cn + 20;
  const uint8_t type = msg[0];
  const auto msgLen = Get<uint16_t>(msg + 2);
  const auto master = Get<uint32_t>(msg + 4);
  const uint8_t* id = msg + 4;

  if (faults_.strayFirst) {
    std::vector<uint8_t> m;
    AppendMessage(m, type, 0, 0, id);
    SendReply(seq - 1, ack, m);
    SendReply(seq, ack + 5, m);
  }
  if (faults_.eventFirst) {
    std::vector<uint8_t> m;
    const uint8_t slave[8] = {0x28, 1, 2, 3, 4, 5, 6, 7};
    AppendMessage(m, kSlaveAdd, 0, 0, slave);
    SendReply(seq, 0, m);
  }

  if (type == kListMasters) {
    std::vector<uint8_t> m;
    const uint8_t zero[8] = {};
    const std::vector<uint32_t> listed = faults_.noMasters ? std::vector<uint32_t>{} : masters_;
    AppendMessage(m, kListMasters, 0, static_cast<uint16_t>(4 * listed.size()), zero);
    for (uint32_t id32 : listed) Append<uint32_t>(m, id32);
    SendReply(seq, seq + 1, m);
    return;
  }
  const bool known = std::find(masters_.begin(), masters_.end(), master) != masters_.end();
  if (type != kMasterCmd || !known || faults_.masterGone) {
    std::vector<uint8_t> m;
    AppendMessage(m, type, type != kMasterCmd ? EPROTO : ENODEV, 0, id);
    SendReply(seq, ack, m);
    return;
  }

  tmex::chips::Net empty;
  tmex::chips::Net& net = master == busMaster_ ? net_ : empty;
  const uint8_t* cmd = msg + 12;
  std::size_t left = msgLen;
  while (left >= 4) {
    const uint8_t code = cmd[0];
    const auto len = Get<uint16_t>(cmd + 2);
    if (len + 4u > left) return;
    std::vector<uint8_t> data(cmd + 4, cmd + 4 + len);
    uint8_t status = 0;
    bool hasData = false;
    std::vector<std::vector<uint8_t>> dataReplies;
    switch (code) {
      case 0:  // read
        for (auto& b : data) b = net.TouchByte(0xFF);
        hasData = true;
        break;
      case 1:  // write
        for (auto b : data) net.TouchByte(b);
        break;
      case 4:  // touch
        for (auto& b : data) b = net.TouchByte(b);
        hasData = true;
        break;
      case 5:  // reset
        if (cmd == msg + 12) SendEmptyConnectorMessage();
        status = net.Reset() == tmex::ResetReply::NoPresence ? kStatusNoPresence : 0;
        break;
      case 8: {  // list slaves
        data.clear();
        for (const auto& rom : faults_.listed ? *faults_.listed : SearchAll(net)) {
          Append<uint64_t>(data, IdOf(rom));
        }
        if (faults_.badId) AppendBadId(data);
        hasData = true;
        break;
      }
      case 6:    // slave add
      case 7: {  // slave remove
        if (data.size() != 8) {
          status = EINVAL;
          break;
        }
        if (!faults_.listed) faults_.listed = SearchAll(net);
        tmex::Rom rom{};
        std::copy(data.begin(), data.end(), rom.begin());
        auto& list = *faults_.listed;
        const auto at = std::find(list.begin(), list.end(), rom);
        if ((code == 6) == (at != list.end())) {
          status = EINVAL;
        } else if (code == 6) {
          list.push_back(rom);
        } else {
          list.erase(at);
        }
        break;
      }
      case 2: {  // search
        data.clear();
        for (const auto& rom : SearchAll(net)) {
          if (faults_.listed) {
            auto& list = *faults_.listed;
            if (std::find(list.begin(), list.end(), rom) == list.end()) {
              faults_.leftLocked = true;
              list.push_back(rom);
            }
          }
          if (faults_.splitSearch && !data.empty()) {
            dataReplies.push_back(data);
            data.clear();
          }
          Append<uint64_t>(data, IdOf(rom));
        }
        if (faults_.badId) AppendBadId(data);
        hasData = true;
        break;
      }
      default:
        status = EINVAL;
        break;
    }
    if (faults_.statusNext) {
      status = *faults_.statusNext;
      faults_.statusNext.reset();
    }
    if (hasData) {
      dataReplies.push_back(data);
      for (const auto& d : dataReplies) {
        std::vector<uint8_t> m;
        AppendMessage(m, kMasterCmd, 0, static_cast<uint16_t>(4 + d.size()), id);
        AppendCommand(m, code, d);
        SendReply(seq, seq + 1, m);
      }
    }
    std::vector<uint8_t> m;
    AppendMessage(m, kMasterCmd, status, 4, id);
    AppendCommand(m, code, {});
    SendReply(seq, ack, m);
    cmd += 4 + len;
    left -= 4 + len;
  }
}

}  // namespace tmex::peers

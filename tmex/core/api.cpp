// The driver API: the session table, and the ROM layer (selection and search) written once
// above every backend's link.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tmex/core/registry.h"
#include "tmex/core/thermometer_guard.h"
#include "tmex/link/link.h"
#include "tmex/tmex.h"

namespace tmex {

namespace {

// Results a backend may give: one of the named codes or a value in [lo, hi]. Anything else is
// a bug in it, not a condition on the bus (and a code the README could not explain).
int16_t Expect(int16_t r, int16_t lo, int16_t hi, const char* what) {
  if (r < 0 && r >= TMEX_E_LAST) return r;
  if (r < lo || r > hi) {
    throw DriverFault(std::string("backend returned ") + std::to_string(r) + " from " + what);
  }
  return r;
}

// Open sessions of this process. A C API has to keep them somewhere: this one object. Its
// mutex guards the table only; each session has a mutex of its own, held for a call's whole
// run (calls on one bus are serial anyway), so a slow adapter holds up only its own port.
class SessionTable {
 public:
  // wait: how long a port another process holds is waited for, where the backend can (a
  // session of this process holding it gives 0 at once: it is this process's own doing).
  int32_t Start(int16_t type, int16_t port, std::chrono::milliseconds wait) {
    const Backend* backend = FindBackend(type);
    if (backend == nullptr) return TMEX_E_PORT_TYPE;
    const auto until = std::chrono::steady_clock::now() + wait;
    // The port is claimed while it opens (which may take a while), not the whole table.
    {
      std::lock_guard lock(mutex_);
      if (Held(type, port)) return 0;
      opening_.emplace_back(type, port);
    }
    // Let go of again on every way out, a fault thrown by the open included.
    struct Claim {
      SessionTable& table;
      std::pair<int16_t, int16_t> port;
      bool held = true;
      void Release() {  // with the table locked
        std::erase(table.opening_, port);
        held = false;
      }
      ~Claim() {
        if (!held) return;
        std::lock_guard lock(table.mutex_);
        Release();
      }
    } claim{*this, {type, port}};
    int16_t result = TMEX_E_OPEN;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    std::unique_ptr<Link> link = left.count() > 0 && backend->openWaiting != nullptr
                                     ? backend->openWaiting(port, left, result)
                                     : backend->open(port, result);
    std::lock_guard lock(mutex_);
    claim.Release();
    if (!link) {
      Expect(result, TMEX_E_PROTOCOL, 0, "open");
      return result;
    }
    return Insert(type, port, std::move(link), backend->capabilities);
  }

  // Runs fn on the session's link, its backend's behind the thermometer guard, with the session
  // locked.
  template <class Fn>
  int16_t With(int32_t handle, Fn&& fn) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(handle);
      if (it == open_.end()) return TMEX_E_SESSION;
      entry = it->second;
    }
    std::lock_guard lock(entry->mutex);
    if (!entry->link) return TMEX_E_SESSION;  // ended while this call waited
    return fn(*entry->link);
  }

  int16_t End(int32_t handle) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(handle);
      if (it == open_.end()) return TMEX_E_SESSION;
      entry = it->second;
      open_.erase(it);
    }
    // After a call still running on it; the port stays held until the link is closed.
    std::lock_guard lock(entry->mutex);
    entry->link.reset();
    return 1;
  }

 private:
  struct Entry {
    int16_t type;
    int16_t port;
    std::unique_ptr<Link> link;
    std::mutex mutex;
  };

  bool Held(int16_t type, int16_t port) const {
    for (const auto& [handle, entry] : open_) {
      if (entry->type == type && entry->port == port) return true;
    }
    return std::find(opening_.begin(), opening_.end(), std::pair(type, port)) != opening_.end();
  }

  int32_t Insert(int16_t type, int16_t port, std::unique_ptr<Link> link, const Capabilities& can) {
    if (next_ == INT32_MAX) return TMEX_E_OPEN;  // handles are never reused within a run
    const int32_t handle = next_++;
    auto entry = std::make_shared<Entry>();
    entry->type = type;
    entry->port = port;
    entry->link = std::make_unique<ThermometerGuard>(std::move(link), can);
    open_.emplace(handle, std::move(entry));
    return handle;
  }

  std::mutex mutex_;
  std::map<int32_t, std::shared_ptr<Entry>> open_;
  std::vector<std::pair<int16_t, int16_t>> opening_;  // ports whose open is under way
  int32_t next_ = 1;
};

SessionTable& Sessions() {
  static SessionTable table;
  return table;
}

// What the driver keeps in the caller's state buffer. Copied in and out with memcpy: the
// buffer need not be aligned.
struct DriverState {
  static constexpr uint32_t kMagic = 0x544D5831;  // "TMX1"
  uint32_t magic = kMagic;
  uint8_t romSet = 0;
  uint8_t lastDevice = 0;       // the previous search step found the last device
  uint8_t lastDiscrepancy = 0;  // 1-based bit where the next search turns to 1; 0 = from scratch
  uint8_t unused = 0;
  Rom rom{};
};
static_assert(sizeof(DriverState) <= TMEX_STATE_BUFFER_SIZE);

DriverState Load(const void* buffer) {
  DriverState s;
  std::memcpy(&s, buffer, sizeof s);
  if (s.magic != DriverState::kMagic) s = DriverState{};
  return s;
}

void Store(void* buffer, const DriverState& s) { std::memcpy(buffer, &s, sizeof s); }

// One step of the ROM search: follows the state's last discrepancy into the next branch.
int16_t SearchStep(Link& link, DriverState& s) {
  if (s.lastDevice) {
    s.lastDevice = 0;
    s.lastDiscrepancy = 0;
    return 0;
  }
  Rom choose{};
  for (int i = 0; i < 64; ++i) {
    const bool one = (i + 1 < s.lastDiscrepancy) ? RomBit(s.rom, i) : (i + 1 == s.lastDiscrepancy);
    SetRomBit(choose, i, one);
  }
  ResetReply reply = ResetReply::NoPresence;
  SearchPassResult pass;
  const int16_t r = Expect(link.SearchPass(choose, reply, pass), 0, 0, "SearchPass");
  if (r < 0) return r;
  if (reply == ResetReply::Short) return TMEX_E_BUS_SHORT;
  if (!Present(reply) || pass.lostAll) {
    s.lastDiscrepancy = 0;
    return 0;
  }
  uint8_t nextDiscrepancy = 0;
  for (int i = 0; i < 64; ++i) {
    if (RomBit(pass.discrepancies, i) && !RomBit(pass.rom, i)) {
      nextDiscrepancy = static_cast<uint8_t>(i + 1);
    }
  }
  s.lastDiscrepancy = nextDiscrepancy;
  s.lastDevice = nextDiscrepancy == 0 ? 1 : 0;
  s.rom = pass.rom;
  s.romSet = 1;
  return 1;
}

int16_t Search(int32_t session, void* state, bool first) {
  return Sessions().With(session, [&](Link& link) -> int16_t {
    if (state == nullptr) return TMEX_E_BAD_ARGUMENT;
    DriverState s = Load(state);
    if (first) {
      s.lastDevice = 0;
      s.lastDiscrepancy = 0;
    }
    const int16_t r = SearchStep(link, s);
    Store(state, s);
    return r;
  });
}

}  // namespace

const Backend* FindBackend(int16_t portType) {
  for (const Backend& row : Backends()) {
    if (row.portType == portType) return &row;
  }
  return nullptr;
}

}  // namespace tmex

using tmex::DriverState;
using tmex::Expect;
using tmex::Link;
using tmex::ResetReply;
using tmex::Sessions;

extern "C" {

int32_t TMExtendedStartSession(int16_t portNum, int16_t portType, void* options) {
  int32_t waitMs = 0;
  if (options != nullptr) {
    TMExSessionOptions o{};
    std::memcpy(&o.size, options, sizeof o.size);  // the size first: it says what is there
    if (o.size != sizeof o) return TMEX_E_BAD_ARGUMENT;
    std::memcpy(&o, options, sizeof o);
    if (o.waitMs < 0 || o.waitMs > TMEX_MAX_WAIT_MS) return TMEX_E_BAD_ARGUMENT;
    waitMs = o.waitMs;
  }
  return Sessions().Start(portType, portNum, std::chrono::milliseconds(waitMs));
}

int16_t TMSetup(int32_t session) {
  return Sessions().With(session,
                         [](Link& link) -> int16_t { return Expect(link.Setup(), 1, 1, "Setup"); });
}

int16_t TMRom(int32_t session, void* state, int16_t* rom) {
  return Sessions().With(session, [&](Link&) -> int16_t {
    if (state == nullptr || rom == nullptr) return TMEX_E_BAD_ARGUMENT;
    for (int i = 0; i < 8; ++i) {
      if (rom[i] < 0 || rom[i] > 255) return TMEX_E_BAD_ARGUMENT;
    }
    DriverState s = tmex::Load(state);
    for (int i = 0; i < 8; ++i) s.rom[i] = static_cast<uint8_t>(rom[i]);
    s.romSet = 1;
    tmex::Store(state, s);
    return 1;
  });
}

int16_t TMAccess(int32_t session, void* state) {
  return Sessions().With(session, [&](Link& link) -> int16_t {
    if (state == nullptr) return TMEX_E_BAD_ARGUMENT;
    const DriverState s = tmex::Load(state);
    if (!s.romSet) return TMEX_E_NO_ROM;

    ResetReply reply = ResetReply::NoPresence;
    bool selected = false;
    const int16_t r = Expect(link.Select(s.rom, reply, selected), 0, 0, "Select");
    if (r < 0) return r;
    if (reply == ResetReply::Short) return TMEX_E_BUS_SHORT;
    return selected ? 1 : 0;
  });
}

int16_t TMTouchByte(int32_t session, int16_t byte) {
  return Sessions().With(session, [&](Link& link) -> int16_t {
    if (byte < 0 || byte > 255) return TMEX_E_BAD_ARGUMENT;
    return Expect(link.TouchByte(static_cast<uint8_t>(byte)), 0, 255, "TouchByte");
  });
}

int16_t TMTouchBit(int32_t session, int16_t bit) {
  return Sessions().With(session, [&](Link& link) -> int16_t {
    if (bit < 0 || bit > 1) return TMEX_E_BAD_ARGUMENT;
    return Expect(link.TouchBit(static_cast<uint8_t>(bit)), 0, 1, "TouchBit");
  });
}

int16_t TMTouchReset(int32_t session) {
  return Sessions().With(session, [](Link& link) -> int16_t {
    ResetReply reply = ResetReply::NoPresence;
    const int16_t r = Expect(link.Reset(reply), 0, 0, "Reset");
    if (r < 0) return r;
    switch (reply) {
      case ResetReply::Presence:
        return 1;
      case ResetReply::AlarmingPresence:
        return 2;
      case ResetReply::NoPresence:
        return 0;
      case ResetReply::Short:
        return TMEX_E_BUS_SHORT;
    }
    throw tmex::DriverFault("backend returned an unknown reset reply");
  });
}

int16_t TMFirst(int32_t session, void* state) { return tmex::Search(session, state, true); }

int16_t TMNext(int32_t session, void* state) { return tmex::Search(session, state, false); }

int16_t TMGetRom(int32_t session, void* state, int16_t* rom) {
  return Sessions().With(session, [&](Link&) -> int16_t {
    if (state == nullptr || rom == nullptr) return TMEX_E_BAD_ARGUMENT;
    const DriverState s = tmex::Load(state);
    if (!s.romSet) return TMEX_E_NO_ROM;
    for (int i = 0; i < 8; ++i) rom[i] = s.rom[i];
    return 1;
  });
}

int16_t TMValidSession(int32_t session) {
  return Sessions().With(session, [](Link& link) -> int16_t {
    return link.Healthy() ? int16_t{1} : int16_t{TMEX_E_SESSION};
  });
}

int16_t TMEndSession(int32_t session) { return Sessions().End(session); }

}  // extern "C"

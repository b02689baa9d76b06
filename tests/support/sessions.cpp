// The driver's registry of backends with a test's links in front of it. This file takes the
// place of tmex/core/registry.cpp in a test's link: it compiles that file's table under another
// name and hands out a copy of it whose rows first look for a link the test left for the port.
#include "tests/support/sessions.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tmex/core/registry.h"
#include "tmex/simnet/simnet.h"
#include "tmex/tmex.h"

#define Backends ProductBackends
#include "tmex/core/registry.cpp"  // NOLINT(bugprone-suspicious-include)
#undef Backends

namespace {

using tmex::Backend;
using tmex::Link;

std::mutex mutex;
std::map<std::pair<int16_t, int16_t>, std::unique_ptr<Link>> waiting;  // by (type, port)
std::atomic<const tmex::chips::Clock*> simnetClock{nullptr};

std::unique_ptr<Link> Waiting(int16_t type, int16_t port) {
  std::lock_guard lock(mutex);
  auto it = waiting.find({type, port});
  if (it == waiting.end()) return nullptr;
  std::unique_ptr<Link> link = std::move(it->second);
  waiting.erase(it);
  return link;
}

constexpr std::size_t kMaxRows = 8;

const Backend& ProductRow(std::size_t i) {
  std::size_t count = 0;
  const Backend* table = tmex::ProductBackends(count);
  return table[i];
}

template <std::size_t I>
std::unique_ptr<Link> OpenRow(int16_t port, int16_t& result) {
  const Backend& row = ProductRow(I);
  if (std::unique_ptr<Link> link = Waiting(row.portType, port)) {
    result = 1;
    return link;
  }
  const tmex::chips::Clock* clock = simnetClock.load();
  if (row.portType == 0 && clock != nullptr) return tmex::simnet::Open(port, *clock, result);
  return row.open(port, result);
}

template <std::size_t... I>
std::vector<Backend> Rows(std::index_sequence<I...>) {
  std::size_t count = 0;
  const Backend* table = tmex::ProductBackends(count);
  if (count > kMaxRows)
    throw std::logic_error("more backends than tests/support/sessions.cpp has rows for");
  std::vector<Backend> rows(table, table + count);
  constexpr std::array opens{&OpenRow<I>...};
  for (std::size_t i = 0; i < count; ++i) rows[i].open = opens[i];
  return rows;
}

}  // namespace

namespace tmex {

const Backend* Backends(std::size_t& count) {
  static const std::vector<Backend> rows = Rows(std::make_index_sequence<kMaxRows>());
  count = rows.size();
  return rows.data();
}

}  // namespace tmex

namespace test_support {

int32_t StartSessionOnLink(int16_t portType, int16_t portNum, std::unique_ptr<tmex::Link> link) {
  if (!link) return TMEX_E_BAD_ARGUMENT;
  {
    std::lock_guard lock(mutex);
    waiting[{portType, portNum}] = std::move(link);
  }
  const int32_t handle = TMExtendedStartSession(portNum, portType, nullptr);
  Waiting(portType, portNum);  // not taken when the port was held: closed here
  return handle;
}

void UseSimnetClock(const tmex::chips::Clock* clock) { simnetClock.store(clock); }

}  // namespace test_support

// The table of backends for tests: the product's rows, each of which first looks for a link the
// test left for the port. Linked in place of tmex_registry (QX517_BACKEND_TABLE).
#include "tests/support/sessions.h"

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tmex/core/registry.h"
#include "tmex/simnet/simnet.h"
#include "tmex/simnet/simnet_testing.h"
#include "tmex/tmex.h"

namespace {

using tmex::Backend;
using tmex::Link;

std::mutex mutex;
using Opener = std::function<std::unique_ptr<Link>(int16_t& result)>;
std::map<std::pair<int16_t, int16_t>, Opener> waiting;  // by (type, port)
std::atomic<const tmex::chips::Clock*> simnetClock{nullptr};

Opener Waiting(int16_t type, int16_t port) {
  std::lock_guard lock(mutex);
  auto it = waiting.find({type, port});
  if (it == waiting.end()) return nullptr;
  Opener open = std::move(it->second);
  waiting.erase(it);
  return open;
}

constexpr std::size_t kMaxRows = 8;

const Backend& ProductRow(std::size_t i) { return tmex::ProductBackends()[i]; }

template <std::size_t I>
std::unique_ptr<Link> OpenRow(int16_t port, int16_t& result) {
  const Backend& row = ProductRow(I);
  if (const Opener open = Waiting(row.portType, port)) return open(result);
  const tmex::chips::Clock* clock = simnetClock.load();
  if (row.portType == 0 && clock != nullptr) return tmex::simnet::Open(port, *clock, result);
  return row.open(port, result);
}

template <std::size_t... I>
std::vector<Backend> Rows(std::index_sequence<I...>) {
  const std::span<const Backend> table = tmex::ProductBackends();
  if (table.size() > kMaxRows)
    throw std::logic_error("more backends than tests/support/sessions.cpp has rows for");
  std::vector<Backend> rows(table.begin(), table.end());
  constexpr std::array opens{&OpenRow<I>...};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].open = opens[i];
  return rows;
}

}  // namespace

namespace tmex {

std::span<const Backend> Backends() {
  static const std::vector<Backend> rows = Rows(std::make_index_sequence<kMaxRows>());
  return rows;
}

}  // namespace tmex

namespace test_support {

int32_t StartSessionOpenedBy(int16_t portType, int16_t portNum, Opener open) {
  {
    std::lock_guard lock(mutex);
    waiting[{portType, portNum}] = std::move(open);
  }
  struct Drop {  // not taken when the port was held
    int16_t type, port;
    ~Drop() { Waiting(type, port); }
  } drop{portType, portNum};
  return TMExtendedStartSession(portNum, portType, nullptr);
}

int32_t StartSessionOnLink(int16_t portType, int16_t portNum, std::unique_ptr<tmex::Link> link) {
  if (!link) return TMEX_E_BAD_ARGUMENT;
  auto shared = std::make_shared<std::unique_ptr<Link>>(std::move(link));
  return StartSessionOpenedBy(portType, portNum, [shared](int16_t& result) {
    result = 1;
    return std::move(*shared);
  });
}

void UseSimnetClock(const tmex::chips::Clock* clock) { simnetClock.store(clock); }

}  // namespace test_support

// The adapter kinds the driver knows, one row each, for the session table and for the test that
// walks it.
//
// Adding an adapter kind: a folder tmex/<name>/ whose CMakeLists.txt defines the library
// tmex_<name> with an Open(port, result) in its header; <name> in the backend list of
// tmex/CMakeLists.txt; and its row in registry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tmex/link/link.h"

namespace tmex {

struct Backend {
  int16_t portType;
  const char* name;
  // Opens port. On success returns the link; otherwise returns null and sets result to 0 when
  // the port is held elsewhere (busy), or to a negative code.
  std::unique_ptr<Link> (*open)(int16_t port, int16_t& result);
};

const Backend* Backends(std::size_t& count);

}  // namespace tmex

// The table of adapter kinds the session table opens ports with.
//
// Adding an adapter kind: a folder tmex/<name>/ whose CMakeLists.txt defines the library
// tmex_<name>, and whose header tmex/<name>/<name>.h gives its row as <name>::kBackend; and
// <name> in the backend list of tmex/CMakeLists.txt, the one place backends are registered.
#pragma once

#include <span>

#include "tmex/link/link.h"

namespace tmex {

// Every backend's row, in the order of the backend list (core's backends.cpp, generated from
// it).
std::span<const Backend> ProductBackends();

// The table the session table uses: a seam, defined by a library of its own that each program
// links (the QX517_BACKEND_TABLE property; tmex_registry, whose Backends() is ProductBackends(),
// unless set), so that tests can put their own links in front of the rows.
std::span<const Backend> Backends();

// The row of portType in the table, or null.
const Backend* FindBackend(int16_t portType);

}  // namespace tmex

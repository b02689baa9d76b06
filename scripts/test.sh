#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ sources, builds with warnings as
# errors and the address and undefined-behaviour sanitizers, and runs every test headless.
# Exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test

status=0

# Formatting as .clang-format has it, over the project's own C++ files (build trees are
# ignored by git).
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h'
  else
    find . -path './build*' -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||'
  fi
}
files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f")
done < <(sources)
format_rc=0
format_out=$(printf '%s\0' "${files[@]}" | xargs -0 clang-format --dry-run --Werror 2>&1) ||
  format_rc=$?
unformatted=()
while IFS= read -r f; do
  unformatted+=("$f")
done < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$format_out" | cut -d: -f1 | sort -u)
if [ $format_rc -ne 0 ] && ! grep -qE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$format_out"; then
  echo "FAIL: clang-format did not run: $format_out" >&2
  unformatted+=("(all)")
elif [ ${#unformatted[@]} -gt 0 ]; then
  echo "FAIL: not formatted as .clang-format says: ${unformatted[*]}" >&2
  echo "      fix with: clang-format -i ${unformatted[*]}" >&2
fi
[ ${#unformatted[@]} -eq 0 ] || status=1

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX517_WERROR=ON -DQX517_SANITIZE=ON
cmake --build build/test -j "$jobs"

# The fuzz targets need clang's libFuzzer; each runs a fixed number of inputs.
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX517_FUZZ=ON \
  -DQX517_WERROR=ON -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz -j "$jobs"

# The kernel tests' guest kernel: Debian's image of the installed headers' version, downloaded
# and unpacked into the build tree, not installed. Without a network they skip, saying why.
tests/kernel/fetch_kernel.sh build/test/kernel-image

# A test without a TIMEOUT of its own ends after 60 s, not ctest's default 25 minutes, when a
# peer thread it waits on is stuck. The slowest take about 4 s, on two cores about 6 s.
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 60 || status=1
ctest --test-dir build/fuzz --output-on-failure -j "$jobs" --timeout 60 || status=1
[ ${#unformatted[@]} -eq 0 ] || echo "FAIL: formatting (see the top of the output)" >&2
exit $status

#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the sanitizer build,
# then a short run of each fuzz target. Installs what it needs on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev zlib1g-dev socat lrzsz ifcico python3
          xvfb xterm xdotool x11-utils tmux netpbm libtiff-tools efax)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

JOBS=$(nproc)

# A test that fails once is a fault until shown otherwise, so nothing is run twice but
# the tests named here: each one's failure was traced to the peer program's own timing,
# written beside its name. A failure of any other test fails the run at once.
#   "exact ctest name|why its failure is the peer's"
PEER_TIMING_RETRIES=()

retry_reason() {
  local name=$1 entry
  for entry in "${PEER_TIMING_RETRIES[@]}"; do
    [ "${entry%%|*}" = "$name" ] && { echo "${entry#*|}"; return 0; }
  done
  return 1
}

run_preset() {
  local preset=$1 dir=$2
  cmake --preset "$preset" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  if ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --timeout 300; then
    return 0
  fi
  # Only a failure of a listed test is run again, once, and said so with its reason.
  local failed="$dir/Testing/Temporary/LastTestsFailed.log" line name reason
  local -a again=()
  [ -f "$failed" ] || return 1
  while IFS= read -r line; do
    name=${line#*:}
    if ! reason=$(retry_reason "$name"); then
      echo "FAILED: $name (not a known peer-timing test: not retried)"
      return 1
    fi
    echo "Retrying $name once: $reason"
    again+=("$name")
  done <"$failed"
  local regex
  regex="^($(printf '%s|' "${again[@]}" | sed 's/[][().*+?{}^$\\]/\\&/g; s/|$//'))\$"
  ctest --test-dir "$dir" --output-on-failure --timeout 300 -R "$regex"
}

run_preset x86-64 build
# The optimised build (-O3) raises warnings the others do not: it must build, warnings as
# errors, everything included; its tests are the ones just run.
cmake --preset release >/dev/null
cmake --build build-release -j "$JOBS"
run_preset asan build-asan

# Fuzz targets: each runs briefly on its seed corpus (if any), so CI catches a reader that crashes.
if command -v clang++ >/dev/null; then
  targets=()
  for src in tests/fuzz/fuzz_*.cpp; do
    [ -f "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --preset fuzz >/dev/null
    cmake --build build-fuzz -j "$JOBS" --target "${targets[@]}"
  fi
  # The targets run side by side, a few per core at most, each for its 15 seconds.
  fuzz_one() {
    local f=$1 name corpus work
    name=$(basename "$f")
    corpus="tests/fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    if "$f" -max_total_time=15 -timeout=10 -rss_limit_mb=2048 "$work" >"$work.log" 2>&1; then
      echo "fuzzed $name"
      rm -rf "$work" "$work.log"
    else
      echo "fuzz target $name failed:"
      tail -50 "$work.log"
      return 1
    fi
  }
  pids=()
  for f in build-fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    fuzz_one "$f" &
    pids+=($!)
  done
  failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  [ "$failed" -eq 0 ] || exit 1
fi
echo "All tests passed."

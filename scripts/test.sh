#!/usr/bin/env bash
# Installs what is missing, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer and once more as an optimised release build (warnings
# are errors in both), runs each libFuzzer target for a short bounded
# time (when clang is there), then runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build=build/test
# -O1 with line tables: what the sanitizers want, and a fraction of the
# compile time of -O2 -g on a small machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_WERROR=ON \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$build" -j "$jobs"

# The optimised build of the whole tree, tests and benchmarks included: some
# warnings only appear once the optimiser inlines, and -Werror must catch them
# too. Built, not run.
release=build/release
# Tests and benchmarks are named: scripts/run.sh shares this tree and turns
# them off in its cache.
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON \
  -DQUILLON_TESTS=ON -DQUILLON_BENCH=ON >/dev/null
cmake --build "$release" -j "$jobs"

if command -v clang++ >/dev/null 2>&1; then
  fuzz=build/fuzz
  cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_FUZZ=ON -DQUILLON_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target fuzz_all
  seconds=${QUILLON_FUZZ_SECONDS:-10}
  for f in "$fuzz"/fuzz/*/fuzz_* "$fuzz"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    echo "fuzz: $(basename "$f") for ${seconds}s"
    corpus=$(mktemp -d)
    # Seed inputs kept beside a target's source, read but never written.
    seeds="fuzz/$(basename "$(dirname "$f")")/corpus"
    [ -d "$seeds" ] || seeds=""
    "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      ${seeds:+"$seeds"} >"$corpus.log" 2>&1 || { cat "$corpus.log"; echo "fuzz: $(basename "$f") found a crash" >&2; exit 1; }
    rm -rf "$corpus" "$corpus.log"
  done
else
  echo "fuzz: clang++ not found, fuzz targets skipped"
fi

# Ends with CTest's own summary line.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

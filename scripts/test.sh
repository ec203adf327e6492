#!/usr/bin/env bash
# Installs what is missing, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs each libFuzzer target for a short bounded
# time (when clang is there), then runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build=build/test
# -O1 with line tables: what the sanitizers want, and a fraction of the
# compile time of -O2 -g on a small machine.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build "$build" -j "$jobs"

if command -v clang++ >/dev/null 2>&1; then
  fuzz=build/fuzz
  cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_FUZZ=ON \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$fuzz" -j "$jobs" --target fuzz_all
  seconds=${QUILLON_FUZZ_SECONDS:-10}
  for f in "$fuzz"/fuzz/*/fuzz_* "$fuzz"/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    echo "fuzz: $(basename "$f") for ${seconds}s"
    corpus=$(mktemp -d)
    # Start from the target's seed corpus in the tree (fuzz/<name>/corpus);
    # the run adds to the copy only.
    seeds="fuzz/$(basename "$f" | sed 's/^fuzz_//')/corpus"
    if [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; fi
    "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$corpus" \
      >"$corpus.log" 2>&1 || { cat "$corpus.log"; echo "fuzz: $(basename "$f") found a crash" >&2; exit 1; }
    rm -rf "$corpus" "$corpus.log"
  done
else
  echo "fuzz: clang++ not found, fuzz targets skipped"
fi

# Ends with CTest's own summary line.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

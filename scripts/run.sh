#!/usr/bin/env bash
# Installs what is missing, builds a Release tree and runs the main job:
# QuillonMedia on the default route (L24 stereo from 127.0.0.1:5004 to AM824
# stereo on 127.0.0.1:5006) with JSON status lines, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
exec build/release/engine/QuillonMedia l24 5004 96 2 am824 5006 97 1,2 --json-status

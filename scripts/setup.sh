#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Does nothing when everything is already there; otherwise refreshes the
# package lists once and installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libssl-dev libsamplerate0-dev libbrotli-dev nlohmann-json3-dev
  libcurl4-openssl-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  xvfb x11-utils openssl librsvg2-common
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The resampler stage is only trusted on this exact libsamplerate release.
if ! pkg-config --modversion samplerate | grep -q '^0\.2\.2$'; then
  echo "setup: libsamplerate 0.2.2 is required, found $(pkg-config --modversion samplerate 2>/dev/null || echo none)" >&2
  exit 1
fi

# The page tests drive Debian's chromium through playwright-core, pinned in
# tests/page/package-lock.json. They need the machine's Node 20 or later
# (never Debian's nodejs package, which is older).
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "setup: Node.js 20 or later is required for the page tests, found $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi
page_tests="$(dirname "$0")/../tests/page"
installed=$(cd "$page_tests" && node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null || true)
wanted=$(cd "$page_tests" && node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
if [ "$installed" != "$wanted" ]; then
  (cd "$page_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi

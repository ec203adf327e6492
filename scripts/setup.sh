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

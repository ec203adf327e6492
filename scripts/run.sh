#!/usr/bin/env bash
# Installs what is missing, builds a Release tree and runs kestova-console
# from its bundle (build/release/bundle/bin/kestova-console, with the engine
# at build/release/bundle/Helpers/QuillonMedia) until the window is closed or
# Ctrl-C. Without a display it runs the application under a private Xvfb and
# refreshes a screenshot of it every few seconds at a path it prints.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

app=build/release/bundle/bin/kestova-console
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app"
fi

shot="$PWD/build/release/artifacts/kestova-console.png"
mkdir -p "$(dirname "$shot")"
scratch=$(mktemp -d)
# Xvfb in its own session, so Ctrl-C reaches the application (which then
# stops the engine) while its display stays up until it has finished.
setsid Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.1
done
if ! [ -s "$scratch/display" ]; then
  echo "run: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null || true
  exit 1
fi
export DISPLAY=":$(head -n1 "$scratch/display")"
echo "run: no display found; running kestova-console under Xvfb on $DISPLAY"
echo "run: screenshot refreshed every 3 s at $shot (Ctrl-C stops the application and its engine)"

"$app" &
app_pid=$!
(
  while sleep 3; do build/release/console/shell/kestova-screenshot "$shot" 2>/dev/null || true; done
) &
shots=$!

stop() { kill -TERM "$app_pid" 2>/dev/null || true; }
trap stop INT TERM
status=0
while :; do
  if wait "$app_pid"; then status=0; else status=$?; fi
  kill -0 "$app_pid" 2>/dev/null || break  # else a signal interrupted the wait
done
# A wait that a signal interrupted does not hold the exit status; ask again.
if wait "$app_pid" 2>/dev/null; then status=0; else last=$?; [ "$last" -eq 127 ] || status=$last; fi
trap - INT TERM
kill "$shots" 2>/dev/null || true
wait "$shots" 2>/dev/null || true
kill "$xvfb" 2>/dev/null || true
wait "$xvfb" 2>/dev/null || true
rm -rf "$scratch"
echo "run: kestova-console ended (status $status)"
exit "$status"

#!/usr/bin/env bash
# Installs what is missing, builds the Release executable and runs it in the
# current working directory (the database lives in ./data there): the one
# with the control window where it is built, else the headless kavreno.
# Arguments are passed to kavreno.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRENO_TESTS=OFF >/dev/null
# Where the window is built, its program runs (it opens the window where there
# is a display, else it runs headless), with the settings file of kavreno.
if grep -q '^KAVRENO_WINDOW:BOOL=ON$' "$build/CMakeCache.txt"; then
  cmake --build "$build" --target kavreno-window
  exec "$build/kavreno-window" --settings "$build/kavreno.ini" "$@"
fi
cmake --build "$build" --target kavreno
exec "$build/kavreno" "$@"

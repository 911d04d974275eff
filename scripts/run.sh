#!/usr/bin/env bash
# Installs what is missing, builds the Release executable and runs it in the
# current working directory (the database lives in ./data there).
# Arguments are passed to kavreno.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRENO_TESTS=OFF >/dev/null
cmake --build "$build" --target kavreno
exec "$build/kavreno" "$@"

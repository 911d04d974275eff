#!/usr/bin/env bash
# Installs what is missing, builds everything in Debug with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, and checks that the Release
# build of the server compiles without a warning.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
KAVRENO_WITH_TESTS=1 "$root/scripts/install-deps.sh"
build="$root/build/test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVRENO_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
status=0
ctest --output-on-failure -j "$(nproc)" || status=1
# g++ warns at -O2 where a Debug build does not (-Wrestrict through
# std::string, for one): the Release programs, kavreno and kavreno-window,
# must compile under -Werror too. They are compiled exactly as the packages
# build them (scripts/package.sh, in build/package), so the package test
# below reuses these objects instead of compiling them again.
"$root/scripts/package.sh" --compile ||
  { echo "!! the Release build fails or warns (build/package)" >&2; status=1; }
# Each fuzz target a few seconds from its seed corpus (a separate clang build).
# The two that talk to a real server replay their corpora only (see fuzz.sh).
FUZZ_REPLAY_ONLY=${FUZZ_REPLAY_ONLY-"RequestHeadFuzz QueryFuzz"} \
  "$root/scripts/fuzz.sh" "${KAVRENO_FUZZ_SECONDS:-5}" || status=1
"$root/scripts/package-test.sh" || status=1  # the Debian packages: lintian, sandbox, install, upgrade, purge
exit $status

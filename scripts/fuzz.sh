#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (build/fuzz, only the
# libraries they need) and runs each for SECONDS seconds (default 60), from
# its seed corpus in tests/fuzz/corpus/<target>/. New inputs go to a working
# corpus in build/fuzz/corpus/, crashes to build/fuzz/artifacts/; the seeds
# are only read. Put a crashing input into the seed corpus once it is fixed,
# so that every later run (scripts/test.sh runs each target a few seconds)
# tries it again.
#
#   scripts/fuzz.sh            # a minute each
#   scripts/fuzz.sh 5          # five seconds each
#   scripts/fuzz.sh 60 ISO8601Fuzz
#
# FUZZ_REPLAY_ONLY="A B" runs the named targets over their corpora only,
# without fuzzing (the test command does so for the targets that talk to a
# real server: long runs of those now and then meet an exchange that takes
# over 20 s inside the fuzzer process, which would make the test command flaky).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build="$root/build/fuzz"
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKAVRENO_FUZZ=ON -DKAVRENO_TESTS=OFF -DKAVRENO_WINDOW=OFF \
  "${launcher[@]}" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/tests/fuzz/*Fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
# kavreno_host too, so that the clang build checks the mutex rules
# (-Wthread-safety) of every library, not only of those the targets link.
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" kavreno_host

# Leaks are looked for by the sanitizer tests; here the server's own threads
# would make every input look like one.
export ASAN_OPTIONS=${FUZZ_ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/fuzz/ubsan.supp
status=0
for t in "${targets[@]}"; do
  seeds="$root/tests/fuzz/corpus/$t"
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/artifacts" "$seeds"
  limit=(-max_total_time="$seconds")
  case " ${FUZZ_REPLAY_ONLY:-} " in *" $t "*) limit=(-runs=0) ;; esac
  echo "== $t: ${limit[*]}" >&2
  if ! "$build/$t" "${limit[@]}" -timeout=30 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "$work" "$seeds" \
       >"$build/$t.log" 2>&1; then
    echo "!! $t failed; see $build/$t.log and $build/artifacts/" >&2
    tail -n 40 "$build/$t.log" >&2
    status=1
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$t.log" | tr '\n' ' ' >&2
    echo >&2
  fi
done
exit $status

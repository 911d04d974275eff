#!/usr/bin/env bash
# What the usage reports cost on ten years of bookings: 1,000,000
# reservations on one table of 20 items by 200 users, 2017-01-01 to
# 2026-12-31 (bench/GenerateReservations.cpp), against the Release server
# over loopback. Reports of a week, a month, a year and all ten years, the
# month again with an ETag (304), and the month's report at the start and at
# the end of the ten years, so that a cost which grew with the history would
# show.
#
# Usage: bench/run-reports.sh
# Environment (all optional): BUILD_DIR (default build/release), SEED
# (default 20261213), ROWS (default 1000000), REPS (default 21), LOCK
# (default /tmp/kavreno-build.lock).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
SEED=${SEED:-20261213}
ROWS=${ROWS:-1000000}
REPS=${REPS:-21}
LOCK=${LOCK:-/tmp/kavreno-build.lock}

flock "$LOCK" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRENO_TESTS=OFF -DKAVRENO_BENCH=ON -DKAVRENO_WINDOW=OFF > /dev/null
flock "$LOCK" cmake --build "$BUILD_DIR" -j2 --target kavreno GenerateReservations > /dev/null

WORK=$(mktemp -d /tmp/kavreno-reports-XXXXXX)
PID=""
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2> /dev/null && wait "$PID" 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

export TZ=Asia/Tokyo
mkdir -p "$WORK/data"
"$BUILD_DIR/bench/GenerateReservations" "$WORK/data/Kavreno.db" "$ROWS" "$SEED"
cp "$BUILD_DIR/kavreno" "$WORK/kavreno"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() { curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' -H 'Accept: application/json' "$@"; }

exec 9>> "$LOCK"
flock 9
(cd "$WORK" && exec ./kavreno --headless --port 0 > out.txt 2> err.txt) &
PID=$!
port=""
for _ in $(seq 2400); do
  port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$WORK/out.txt")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "kavreno did not start: $(cat "$WORK/err.txt")" >&2; exit 1; }
U="http://127.0.0.1:$port/v0/reports/usage?table_id=1"
declare -A TARGET=(
  [week]="$U&start_date=2026-06-15&end_date=2026-06-21"
  [month]="$U&start_date=2026-06-01&end_date=2026-06-30"
  [month2017]="$U&start_date=2017-06-01&end_date=2017-06-30"
  [year]="$U&start_date=2026-01-01&end_date=2026-12-31"
  [tenyears]="$U&start_date=2017-01-01&end_date=2026-12-31"
)
KINDS="week month month2017 year tenyears"
for kind in $KINDS; do timed "${TARGET[$kind]}" > /dev/null; : > "$WORK/$kind"; done
etag=$(curl -s -D - -o /dev/null -H 'Accept: application/json' "${TARGET[month]}" | sed -n 's/^ETag: *\([^\r]*\).*/\1/Ip')
: > "$WORK/month304"
for _ in $(seq "$REPS"); do
  for kind in $KINDS; do
    [[ $kind == tenyears && -s $WORK/tenyears && $(wc -l < "$WORK/tenyears") -ge 5 ]] && continue
    timed "${TARGET[$kind]}" >> "$WORK/$kind"
  done
  timed -H "If-None-Match: $etag" "${TARGET[month]}" >> "$WORK/month304"
done
kill "$PID"; wait "$PID" 2> /dev/null || true; PID=""
flock -u 9

printf '| report | median ms | KB | status | runs |\n|---|---|---|---|---|\n'
for kind in $KINDS month304; do
  ms=$(awk '{print $1 * 1000}' "$WORK/$kind" | median)
  kb=$(awk 'NR == 1 {printf "%.0f", $2 / 1024}' "$WORK/$kind")
  code=$(awk 'NR == 1 {print $3}' "$WORK/$kind")
  printf '| %s | %.1f | %s | %s | %s |\n' "$kind" "$ms" "$kb" "$code" "$(wc -l < "$WORK/$kind")"
done

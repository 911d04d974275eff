#!/usr/bin/env bash
# What "My bookings" costs: it reads each reservation table's listing from
# today a year ahead and keeps the signed-in person's rows. Here a year holds
# 10,000 reservations on one table of 20 items by 200 users
# (bench/GenerateReservations.cpp over the 365 days of 2026), and the page's
# read is the listing of that whole year: beside it the week listing that the
# reservation view reads, the same year answered 304 (a refresh while nothing
# changed), and the page's own work on the answer (JSON.parse and the filter
# by user, in node, as the browser does it).
#
# Usage: bench/run-mybookings.sh
# Environment (all optional): BUILD_DIR (default build/release), SEED
# (default 20261213), REPS (default 21), LOCK (default /work/.buildlock).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
SEED=${SEED:-20261213}
REPS=${REPS:-21}
LOCK=${LOCK:-/work/.buildlock}

flock "$LOCK" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRENO_TESTS=OFF -DKAVRENO_BENCH=ON -DKAVRENO_WINDOW=OFF > /dev/null
flock "$LOCK" cmake --build "$BUILD_DIR" -j2 --target kavreno GenerateReservations > /dev/null

WORK=$(mktemp -d /tmp/kavreno-mine-XXXXXX)
PID=""
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2> /dev/null && wait "$PID" 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

export TZ=Asia/Tokyo
mkdir -p "$WORK/data"
"$BUILD_DIR/bench/GenerateReservations" "$WORK/data/Kavreno.db" 10000 "$SEED" 365
cp "$BUILD_DIR/kavreno" "$WORK/kavreno"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() { curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' -H 'Accept: application/json' "$@"; }

exec 9>> "$LOCK"
flock 9
(cd "$WORK" && exec ./kavreno --headless --port 0 > out.txt 2> err.txt) &
PID=$!
port=""
for _ in $(seq 1200); do
  port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$WORK/out.txt")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n $port ]] || { echo "kavreno did not start: $(cat "$WORK/err.txt")" >&2; exit 1; }
K="http://127.0.0.1:$port/v0/reservations?table_id=1"
YEAR="$K&start_datetime=2026-01-01T00:00:00.000%2B09:00&end_datetime=2027-01-01T00:00:00.000%2B09:00"
WEEK="$K&start_datetime=2026-06-15T00:00:00.000%2B09:00&end_datetime=2026-06-22T00:00:00.000%2B09:00"
etag=$(curl -s -D - -o /dev/null -H 'Accept: application/json' "$YEAR" | sed -n 's/^ETag: *\([^\r]*\).*/\1/Ip')
timed "$YEAR" > /dev/null
timed "$WEEK" > /dev/null
: > "$WORK/year"; : > "$WORK/week"; : > "$WORK/y304"
for _ in $(seq "$REPS"); do
  timed "$YEAR" >> "$WORK/year"
  timed "$WEEK" >> "$WORK/week"
  timed -H "If-None-Match: $etag" "$YEAR" >> "$WORK/y304"
done
curl -s -H 'Accept: application/json' "$YEAR" > "$WORK/year.json"
kill "$PID"; wait "$PID" 2> /dev/null || true; PID=""
flock -u 9

page=$(node -e '
const fs = require("fs");
const text = fs.readFileSync(process.argv[1], "utf8");
const times = [];
let kept = 0;
for (let i = 0; i < Number(process.argv[2]); i++) {
  const t0 = process.hrtime.bigint();
  const rows = JSON.parse(text).reservations;
  kept = rows.filter((r) => r.user_id === 7).length;
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(`${times[times.length >> 1].toFixed(1)} ${JSON.parse(text).reservations.length} ${kept}`);
' "$WORK/year.json" "$REPS")
read -r parse rows kept <<< "$page"
printf '| read | median ms | KB | status |\n|---|---|---|---|\n'
for kind in week year y304; do
  ms=$(awk '{print $1 * 1000}' "$WORK/$kind" | median)
  kb=$(awk 'NR == 1 {printf "%.0f", $2 / 1024}' "$WORK/$kind")
  code=$(awk 'NR == 1 {print $3}' "$WORK/$kind")
  printf '| %s | %.1f | %s | %s |\n' "$kind" "$ms" "$kb" "$code"
done
printf '| page: JSON.parse + filter of the year (%s rows, %s kept) | %s | | |\n' "$rows" "$kept" "$parse"

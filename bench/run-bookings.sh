#!/usr/bin/env bash
# Bookings in a rush: CLIENTS wrk connections (default 32) each booking the
# same three items as one bulk over and over (bench/reservations-rush.lua),
# against the limit: one data module alone on the same file committing the
# same transaction (bench/BookingsAlone.cpp). Interleaved, round after round,
# on one server in a fresh temporary folder. See bench/README.md.
#
# Usage: bench/run-bookings.sh
# Environment (all optional):
#   BUILD_DIR  Release build folder (default build/release; configured if needed)
#   LOCK       the build lock to take while building (default /tmp/kavreno-build.lock)
#   ROUNDS     interleaved rounds (default 3)
#   DURATION   seconds of one run (default 10)
#   CLIENTS    wrk connections of the rush (default 32)

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
LOCK=${LOCK:-/tmp/kavreno-build.lock}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CLIENTS=${CLIENTS:-32}

die() {
  echo "run-bookings: $*" >&2
  exit 1
}
for tool in wrk curl cmake ninja; do
  command -v "$tool" > /dev/null || die "$tool is missing"
done

flock "$LOCK" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRENO_TESTS=OFF -DKAVRENO_BENCH=ON > /dev/null
flock "$LOCK" cmake --build "$BUILD_DIR" -j2 --target kavreno BookingsAlone > "$BUILD_DIR/bookings-build.log" ||
  die "the build failed: $(tail -20 "$BUILD_DIR/bookings-build.log")"

WORK=$(mktemp -d /tmp/kavreno-bookings-XXXXXX)
SERVER_PID=""
cleanup() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2> /dev/null && wait "$SERVER_PID" 2> /dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/kavreno/public"
cp "$BUILD_DIR/kavreno" "$WORK/kavreno/"
(cd "$WORK/kavreno" && exec ./kavreno --headless --port 0 > "$WORK/kavreno.out" 2> "$WORK/kavreno.err") &
SERVER_PID=$!
PORT=""
for _ in $(seq 200); do
  PORT=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$WORK/kavreno.out")
  [[ -n $PORT ]] && break
  kill -0 "$SERVER_PID" 2> /dev/null || die "kavreno ended: $(cat "$WORK/kavreno.err")"
  sleep 0.1
done
[[ -n $PORT ]] || die "kavreno did not report its port"
K="http://127.0.0.1:$PORT"

api() {
  local expect=$1 method=$2 path=$3 body=${4:-} status
  local args=(-s -o "$WORK/api.body" -w '%{http_code}' -X "$method" -H "Accept: application/json")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  status=$(curl "${args[@]}" "$K$path")
  [[ $status == "$expect" ]] || die "$method $path answered $status, not $expect: $(cat "$WORK/api.body")"
  cat "$WORK/api.body"
}
api 201 POST /v0/users '{"users":[{"user_account":"booker","user_name":"山田 太郎"}]}' > /dev/null
USER_ID=$(api 200 GET "/v0/users?user_account=booker" | sed -n 's/.*"user_id": *\([0-9]*\).*/\1/p')
api 201 POST /v0/tables '{"tables":[{"table_name":"会議室","table_custom":0,"table_uri":"rooms","table_desc":"本社の会議室","item_name":"部屋","item_bulk":1,"duration_days":90}]}' > /dev/null
TABLE_ID=$(api 200 GET /v0/tables | grep -o '"table_id": *[0-9]*' | tail -1 | grep -o '[0-9]*$')
api 201 POST "/v0/items?table_id=$TABLE_ID" '{"items":[{"item_name":"第1会議室"},{"item_name":"第2会議室"},{"item_name":"プロジェクター"}]}' > /dev/null
ITEM_IDS=$(api 200 GET "/v0/items?table_id=$TABLE_ID" | grep -o '"item_id": *[0-9]*' | grep -o '[0-9]*$' | paste -sd, -)
[[ $ITEM_IDS =~ ^[0-9]+,[0-9]+,[0-9]+$ ]] || die "the table lists items '$ITEM_IDS', not three"
export BENCH_ITEM_IDS=$ITEM_IDS BENCH_USER_ID=$USER_ID
DB="$WORK/kavreno/data/Kavreno.db"

# Every booking lengthens the table, and the rate falls as it grows (and as
# this disk's rate drifts): each rush is compared with the mean of the alone
# runs just before and just after it, so the drift counts on both sides.
run_alone() {
  "$BUILD_DIR/bench/BookingsAlone" "$DB" "$TABLE_ID" "$ITEM_IDS" "$USER_ID" "$DURATION" |
    sed -n 's/.*per_second \([0-9.]*\).*/\1/p'
}
echo "| round | alone before | rush req/s | alone after | rush 201 | rush 503 | other | p99 ms | rush / mean of alone |"
echo "|---|---|---|---|---|---|---|---|---|"
before=$(run_alone)
for round in $(seq "$ROUNDS"); do
  sleep 1
  wrk -t2 -c"$CLIENTS" -d"${DURATION}s" --timeout 10s -H "Connection: close" --latency \
    -s "$ROOT/bench/reservations-rush.lua" "$K/v0/reservations?table_id=$TABLE_ID" > "$WORK/wrk.out"
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" { print $2 }' "$WORK/wrk.out")
  read -r created busy other < <(sed -n 's/^statuses 201=\([0-9]*\) 503=\([0-9]*\) other=\([0-9]*\)$/\1 \2 \3/p' "$WORK/wrk.out")
  sleep 1
  after=$(run_alone)
  ratio=$(awk -v r="$rps" -v a="$before" -v b="$after" 'BEGIN { printf "%.0f%%", 200 * r / (a + b) }')
  echo "| $round | $before | $rps | $after | $created | $busy | $other | $p99 | $ratio |"
  before=$after
done

#!/usr/bin/env bash
# Big reads beside small ones, against the Release build and, side by side,
# an earlier kavreno (BEFORE_BIN). See bench/README.md ("Big reads beside
# small ones and one memory budget").
#
#   stall   a copy of a ROWS-reservation file (GenerateReservations, ten
#           years on one table); 8 clients pull the two-year listing again
#           and again while a probe times "GET /" and a configuration 304
#           (bench/BigReadsClients stall).
#   memory  a fresh server on the same file: 300 clients hold a 2 MiB body
#           each (all but its last byte), 40 ask for the two-year listing and
#           never read; the process's peak (VmHWM, reset just before) and the
#           GET /v0/users probes meanwhile (BigReadsClients memory).
#   cached  the cached reads of run-loopback.sh, wrk -t2 -c32 against a fresh
#           server with 200 users: (a) configuration 200, (b) its 304,
#           users200, users304, (c) a 20 KB static page; both servers' runs
#           interleaved, ROUNDS rounds.
#
# Usage: BEFORE_BIN=/path/to/old/kavreno bench/run-bigreads.sh
# Environment: BUILD_DIR (default build/release, with kavreno and
# bench/{GenerateReservations,BigReadsClients} built), ROWS (1000000),
# STALL_SECONDS (20), MEMORY_SECONDS (15), ROUNDS (3), DURATION (8s),
# ONLY (a subset of "stall memory cached"), CACHED_RUNS (a subset of
# "a b users200 users304 c").
set -euo pipefail

BUILD_DIR=${BUILD_DIR:-build/release}
BEFORE_BIN=${BEFORE_BIN:-}
ROWS=${ROWS:-1000000}
STALL_SECONDS=${STALL_SECONDS:-20}
MEMORY_SECONDS=${MEMORY_SECONDS:-15}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-8s}
ONLY=${ONLY:-stall memory cached}
CACHED_RUNS=${CACHED_RUNS:-a b users200 users304 c}
LISTING="/v0/reservations?table_id=1&start_datetime=2025-01-01T00:00:00%2B09:00&end_datetime=2027-01-01T00:00:00%2B09:00"
CONFIG="/v0/configuration?items=Color%20style,Account%20Placeholder,reservation,inoutboard,Server%20name"

die() { echo "run-bigreads: $*" >&2; exit 1; }
WORK=$(mktemp -d /tmp/kav-bigreads.XXXXXX)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2> /dev/null || true; done; }
trap cleanup EXIT

DB="$BUILD_DIR/bigreads-$ROWS.db"
[[ -f $DB ]] || "$BUILD_DIR/bench/GenerateReservations" "$DB" "$ROWS" > /dev/null

SERVERS=(after)
[[ -n $BEFORE_BIN ]] && SERVERS+=(before)
bin_of() { [[ $1 == after ]] && echo "$BUILD_DIR/kavreno" || echo "$BEFORE_BIN"; }

# start NAME DB|- : a server in $WORK/NAME (a copy of the file, or a fresh
# one); sets PORT and PID.
start() {
  local dir="$WORK/$1.$RANDOM"
  mkdir -p "$dir/data" "$dir/public"
  cp "$(bin_of "$1")" "$dir/kavreno"
  [[ $2 != - ]] && cp "$2" "$dir/data/Kavreno.db"
  {
    printf '<!DOCTYPE html>\n<html lang="ja">\n<head><meta charset="utf-8"><title>会議室の予約</title></head>\n<body>\n<table>\n'
    for i in $(seq 1 214); do
      printf '<tr><td>%03d</td><td>第%d会議室</td><td>定例会議 (週次)</td><td>10:00-11:30</td></tr>\n' "$i" "$((i % 9 + 1))"
    done
    printf '</table>\n</body>\n</html>\n'
  } > "$dir/public/page.html"
  cp "$dir/public/page.html" "$dir/public/index.html"
  printf '[httpd]\nMaxConnections=10000\nLogFileLiveDays=0\n' > "$dir/kavreno.ini"
  (cd "$dir" && exec ./kavreno --headless --port 0 > out.log 2> err.log) &
  PID=$!
  PIDS+=("$PID")
  for _ in $(seq 1 600); do
    PORT=$(sed -n 's/.*Listening on port \([0-9]*\).*/\1/p' "$dir/out.log" | head -1)
    [[ -n $PORT ]] && return 0
    kill -0 "$PID" 2> /dev/null || die "$1 ended: $(cat "$dir/err.log")"
    sleep 0.2
  done
  die "$1 did not start"
}
stop() { kill "$PID"; wait "$PID" 2> /dev/null || true; }
etag_of() {
  curl -s -D - -o /dev/null -H "Accept: application/json" "$1" |
    sed -n 's/^[Ee][Tt][Aa][Gg]: *\(.*\)\r$/\1/p'
}
mib() { awk -v f="$2:" '$1 == f {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }
selected() { [[ " $ONLY " == *" $1 "* ]]; }

echo "# run-bigreads $(date -u '+%F %H:%M UTC'), rows $ROWS, load $(cut -d' ' -f1-3 /proc/loadavg)"

if selected stall; then
  for s in "${SERVERS[@]}"; do
    start "$s" "$DB"
    curl -s -o /dev/null -H "Accept: application/json" "http://127.0.0.1:$PORT$LISTING"
    bytes=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' -H "Accept: application/json" "http://127.0.0.1:$PORT$LISTING")
    echo "## stall, $s: the two-year listing alone: $bytes (bytes, s)"
    "$BUILD_DIR/bench/BigReadsClients" stall "$PORT" "$STALL_SECONDS" "$LISTING" \
      "$(etag_of "http://127.0.0.1:$PORT/v0/configuration?items=reservation")"
    stop
  done
fi

if selected memory; then
  for s in "${SERVERS[@]}"; do
    start "$s" "$DB"
    echo "## memory, $s: RSS at start $(mib "$PID" VmRSS) MiB"
    echo 5 > "/proc/$PID/clear_refs"
    "$BUILD_DIR/bench/BigReadsClients" memory "$PORT" "$MEMORY_SECONDS" "$LISTING"
    echo "peak (VmHWM) $(mib "$PID" VmHWM) MiB, RSS now $(mib "$PID" VmRSS) MiB"
    stop
  done
fi

if selected cached; then
  declare -A URL_PORT
  for s in "${SERVERS[@]}"; do
    start "$s" -
    URL_PORT[$s]=$PORT
    users='{"users":['
    for i in $(seq 2 200); do
      ((i > 2)) && users+=','
      users+=$(printf '{"user_account":"user%03d","user_prefix":"総務部","user_name":"山田 太郎%03d","user_ruby":"やまだ たろう","user_suffix":"課長","user_desc":"内線 %d","user_series":"本社 3F"}' "$i" "$i" "$((2000 + i))")
    done
    users+=']}'
    curl -s -o /dev/null -X POST -H "Content-Type: application/json" --data-binary "$users" \
      "http://127.0.0.1:$PORT/v0/users"
  done
  echo "## cached reads: req/s per round (wrk -t2 -c32 -d$DURATION, Connection: close)"
  for round in $(seq 1 "$ROUNDS"); do
    for run in $CACHED_RUNS; do
      for s in "${SERVERS[@]}"; do
        base="http://127.0.0.1:${URL_PORT[$s]}"
        args=(-t2 -c32 -d"$DURATION" -H "Connection: close" -H "Accept: application/json")
        case $run in
          a) url="$base$CONFIG" ;;
          b) url="$base$CONFIG"; args+=(-H "If-None-Match: $(etag_of "$url")") ;;
          users200) url="$base/v0/users" ;;
          users304) url="$base/v0/users"; args+=(-H "If-None-Match: $(etag_of "$url")") ;;
          c) url="$base/page.html" ;;
        esac
        rate=$(wrk "${args[@]}" "$url" | awk '/Requests\/sec/ {print $2}')
        echo "round $round $run $s $rate"
        sleep 1
      done
    done
  done
fi

#!/usr/bin/env bash
# Loopback load runs of the web frame and the API against the Release build,
# with wrk opening one connection per request (the server closes every
# connection). See bench/README.md for what each run is and the targets.
#
# Usage: bench/run-loopback.sh
# Environment (all optional):
#   BUILD_DIR   Release build folder (default build/bench; configured if needed)
#   ROUNDS      interleaved rounds (default 3)
#   DURATION    wrk duration of one run (default 10s)
#   PAUSE       seconds between two runs (default 2)
#   ONLY        space-separated run names to keep (default: all), e.g. "a d"
#   HOLD_BUILD_LOCK=1  hold the shared build lock during the runs, so that no
#               build of this tree competes for the cores meanwhile
#   SKIP_BUILD=1  use the binaries already in BUILD_DIR
#   LOCK        the build lock file (default /tmp/kavreno-build.lock)
#   BEFORE_BIN  a kavreno executable of an earlier version: its runs
#               ("<name>-before") are interleaved with the same runs of this one
#   STALLS      stalled connections beside run f (default 2000)
#   MANY_STALLS stalled connections of the memory check after the rounds
#               (default 10000; 0 skips it)
#
# Needs wrk and nginx (Debian packages; see bench/README.md), curl and the
# build tools. Writes the summary to stdout and to $BUILD_DIR/loopback-results.md,
# the raw wrk outputs to $BUILD_DIR/loopback-raw/.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/bench}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10s}
PAUSE=${PAUSE:-2}
ONLY=${ONLY:-}
LOCK=${LOCK:-/tmp/kavreno-build.lock}
BEFORE_BIN=${BEFORE_BIN:-}
STALLS=${STALLS:-2000}
MANY_STALLS=${MANY_STALLS:-10000}
WRK_ARGS=(-t2 -c32 -d"$DURATION" -H "Connection: close" --latency)
CONFIG_ITEMS="Color%20style,Account%20Placeholder,reservation,inoutboard,Server%20name"
USERS=200

die() {
  echo "run-loopback: $*" >&2
  exit 1
}

for tool in wrk nginx curl cmake ninja; do
  command -v "$tool" > /dev/null ||
    die "$tool is missing (wrk and nginx: apt-get install wrk nginx; see bench/README.md)"
done

# ---- build ------------------------------------------------------------------

if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  flock "$LOCK" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKAVRENO_TESTS=OFF -DKAVRENO_BENCH=ON > /dev/null
  flock "$LOCK" cmake --build "$BUILD_DIR" -j2 --target kavreno MinimalResponder StallClients > /dev/null
fi

# ---- processes and clean-up -------------------------------------------------

WORK=$(mktemp -d /tmp/kavreno-loopback-XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts "$@" in folder $2 in the background, its output in $WORK/$1.out and
# .err; the pid goes to PIDS and to STARTED.
start() {
  local name=$1 dir=$2
  shift 2
  (cd "$dir" && exec "$@" > "$WORK/$name.out" 2> "$WORK/$name.err") &
  STARTED=$!
  PIDS+=("$STARTED")
}

# Waits for "Listening on port N" in a program's output; prints N.
listening_port() {
  local name=$1 pid=$2 port=""
  for _ in $(seq 200); do
    port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$WORK/$name.out")
    [[ -n $port ]] && break
    kill -0 "$pid" 2> /dev/null || die "$name ended: $(cat "$WORK/$name.err")"
    sleep 0.1
  done
  [[ -n $port ]] || die "$name did not report its port"
  echo "$port"
}

free_port() {
  local port
  for port in $(seq 18080 18180); do
    if [[ -z $(ss -Htln "sport = :$port") ]]; then
      echo "$port"
      return
    fi
  done
  die "no free port between 18080 and 18180"
}

# ---- kavreno in a fresh working folder ---------------------------------------

mkdir -p "$WORK/kavreno/public" "$WORK/nginx/tmp" "$WORK/raw"
cp "$BUILD_DIR/kavreno" "$WORK/kavreno/"
# The static file: about 20 KB of UTF-8 HTML.
{
  printf '<!DOCTYPE html>\n<html lang="ja">\n<head><meta charset="utf-8"><title>会議室の予約</title></head>\n<body>\n<table>\n'
  for i in $(seq 1 214); do
    printf '<tr><td>%03d</td><td>第%d会議室</td><td>定例会議 (週次)</td><td>10:00-11:30</td></tr>\n' "$i" "$((i % 9 + 1))"
  done
  printf '</table>\n</body>\n</html>\n'
} > "$WORK/kavreno/public/page.html"
STATIC_BYTES=$(stat -c %s "$WORK/kavreno/public/page.html")
# The answer the stalled "unread" clients never read.
head -c $((8 * 1024 * 1024)) /dev/zero > "$WORK/kavreno/public/big.bin"
# Room for MANY_STALLS stalled connections and the normal requests beside them.
MAX_CONNECTIONS=$((MANY_STALLS > STALLS ? MANY_STALLS + 100 : STALLS + 100))
((MAX_CONNECTIONS < 10000)) && MAX_CONNECTIONS=10000
printf '[httpd]\nMaxConnections=%d\n' "$MAX_CONNECTIONS" > "$WORK/kavreno/kavreno.ini"

start kavreno "$WORK/kavreno" ./kavreno --headless --port 0
KAVRENO_PID=$STARTED
KAVRENO_PORT=$(listening_port kavreno "$KAVRENO_PID")
K="http://127.0.0.1:$KAVRENO_PORT"
KB=""
if [[ -n $BEFORE_BIN ]]; then
  mkdir -p "$WORK/before"
  cp -r "$WORK/kavreno/public" "$WORK/before/"
  cp "$BEFORE_BIN" "$WORK/before/kavreno"
  start before "$WORK/before" ./kavreno --headless --port 0
  BEFORE_PID=$STARTED
  BEFORE_PORT=$(listening_port before "$BEFORE_PID")
  KB="http://127.0.0.1:$BEFORE_PORT"
fi

start minimal "$WORK" "$BUILD_DIR/bench/MinimalResponder" 0
MINIMAL_PID=$STARTED
MINIMAL_PORT=$(listening_port minimal "$MINIMAL_PID")

NGINX_PORT=$(free_port)
cat > "$WORK/nginx/nginx.conf" << EOF
user root;
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  access_log $WORK/nginx/access.log;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/kavreno/public;
  }
}
EOF
start nginx "$WORK/nginx" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" \
  -e "$WORK/nginx/error.log"
NGINX_PID=$STARTED
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/page.html" && break
  kill -0 "$NGINX_PID" 2> /dev/null || die "nginx ended: $(cat "$WORK/nginx.err" "$WORK/nginx/error.log")"
  sleep 0.1
done

# ---- seeding over the API -----------------------------------------------------

# Sends a request; fails unless the status is the expected one. Prints the body.
api() {
  local expect=$1 method=$2 path=$3 body=${4:-} status
  local args=(-s -o "$WORK/api.body" -w '%{http_code}' -X "$method" -H "Accept: application/json")
  [[ -n $body ]] && args+=(-H "Content-Type: application/json" --data-binary "$body")
  status=$(curl "${args[@]}" "$K$path")
  [[ $status == "$expect" ]] || die "$method $path answered $status, not $expect: $(cat "$WORK/api.body")"
  cat "$WORK/api.body"
}

etag_of() {
  curl -s -D - -o /dev/null -H "Accept: application/json" "$1" |
    sed -n 's/^[Ee][Tt][Aa][Gg]: *\(.*\)\r$/\1/p'
}
# Seeds the instance at $K; sets TABLE_ID, ITEM_IDS, USER_ID, CONFIG_URL and the ETags.
seed() {
# 199 users beside the seeded "superadmin": a listing of 200.
users='{"users":['
for i in $(seq 2 "$USERS"); do
  ((i > 2)) && users+=','
  users+=$(printf '{"user_account":"user%03d","user_prefix":"総務部","user_name":"山田 太郎%03d","user_ruby":"やまだ たろう","user_suffix":"課長","user_desc":"内線 %d","user_series":"本社 3F"}' "$i" "$i" "$((2000 + i))")
done
users+=']}'
api 201 POST /v0/users "$users" > /dev/null
listed=$(api 200 GET /v0/users | grep -c '"user_id"')
((listed == USERS)) || die "GET /v0/users lists $listed users, not $USERS"
USER_ID=$(api 200 GET "/v0/users?user_account=user002" | sed -n 's/.*"user_id": *\([0-9]*\).*/\1/p')

api 201 POST /v0/tables '{"tables":[{"table_name":"会議室","table_custom":0,"table_uri":"rooms","table_desc":"本社の会議室","item_name":"部屋","item_bulk":1,"duration_days":90}]}' > /dev/null
TABLE_ID=$(api 200 GET /v0/tables | grep -o '"table_id": *[0-9]*' | tail -1 | grep -o '[0-9]*$')
api 201 POST "/v0/items?table_id=$TABLE_ID" '{"items":[{"item_name":"第1会議室","item_desc":"8名"},{"item_name":"第2会議室","item_desc":"12名"},{"item_name":"プロジェクター","item_desc":"持ち出し可"}]}' > /dev/null
ITEM_IDS=$(api 200 GET "/v0/items?table_id=$TABLE_ID" | grep -o '"item_id": *[0-9]*' | grep -o '[0-9]*$' | paste -sd, -)
[[ $ITEM_IDS =~ ^[0-9]+,[0-9]+,[0-9]+$ ]] || die "the new table lists items '$ITEM_IDS', not three"
export BENCH_ITEM_IDS=$ITEM_IDS BENCH_USER_ID=$USER_ID

CONFIG_URL="$K/v0/configuration?items=$CONFIG_ITEMS"
CONFIG_ETAG=$(etag_of "$CONFIG_URL")
USERS_ETAG=$(etag_of "$K/v0/users")
[[ -n $CONFIG_ETAG && -n $USERS_ETAG ]] || die "no ETag on the configuration or the users listing"

}

seed
K_CONFIG_URL=$CONFIG_URL K_CONFIG_ETAG=$CONFIG_ETAG K_USERS_ETAG=$USERS_ETAG
if [[ -n $KB ]]; then
  K_SAVED=$K
  K=$KB
  seed
  B_CONFIG_URL=$CONFIG_URL B_CONFIG_ETAG=$CONFIG_ETAG B_USERS_ETAG=$USERS_ETAG
  K=$K_SAVED
fi
CONFIG_URL=$K_CONFIG_URL CONFIG_ETAG=$K_CONFIG_ETAG USERS_ETAG=$K_USERS_ETAG

# ---- the runs -------------------------------------------------------------------

# name|what|server|expected status|URL|extra wrk arguments (one per line after the URL)
RUNS=(
  "a|GET /v0/configuration 200|kavreno|200|$CONFIG_URL|-H|Accept: application/json"
  "b|GET /v0/configuration 304 (If-None-Match)|kavreno|304|$CONFIG_URL|-H|Accept: application/json|-H|If-None-Match: $CONFIG_ETAG"
  "c|static file, $STATIC_BYTES bytes|kavreno|200|$K/page.html"
  "d|minimal responder (the limit)|minimal|304|http://127.0.0.1:$MINIMAL_PORT/"
  "e|nginx, the same static file|nginx|200|http://127.0.0.1:$NGINX_PORT/page.html"
  "users200|GET /v0/users, $USERS users, 200|kavreno|200|$K/v0/users|-H|Accept: application/json"
  "users304|GET /v0/users 304 (If-None-Match)|kavreno|304|$K/v0/users|-H|Accept: application/json|-H|If-None-Match: $USERS_ETAG"
  "post|POST /v0/reservations, three items as one bulk|kavreno|201|$K/v0/reservations?table_id=$TABLE_ID|-s|$ROOT/bench/reservations-post.lua"
  "f|GET /v0/users 304 beside $STALLS stalled connections|kavreno|304|$K/v0/users|-H|Accept: application/json|-H|If-None-Match: $USERS_ETAG"
)
if [[ -n $KB ]]; then
  RUNS+=(
    "b-before|(b), the earlier version|before|304|$B_CONFIG_URL|-H|Accept: application/json|-H|If-None-Match: $B_CONFIG_ETAG"
    "c-before|(c), the earlier version|before|200|$KB/page.html"
    "users200-before|users200, the earlier version|before|200|$KB/v0/users|-H|Accept: application/json"
    "users304-before|users304, the earlier version|before|304|$KB/v0/users|-H|Accept: application/json|-H|If-None-Match: $B_USERS_ETAG"
    "f-before|(f), the earlier version|before|304|$KB/v0/users|-H|Accept: application/json|-H|If-None-Match: $B_USERS_ETAG"
  )
fi
# Runs beside stalled connections (held by StallClients for the run's length).
stalled_run() { [[ $1 == f || $1 == f-before ]]; }
port_of() { case $1 in kavreno) echo "$KAVRENO_PORT" ;; before) echo "$BEFORE_PORT" ;; esac; }

# Starts StallClients with $2 connections to the server on port $1 and waits
# until it holds them; sets STALL_PID.
start_stalls() {
  start stalls "$WORK" "$BUILD_DIR/bench/StallClients" "$1" "$2" /big.bin
  STALL_PID=$STARTED
  for _ in $(seq 600); do
    grep -q '^Holding' "$WORK/stalls.out" && return
    kill -0 "$STALL_PID" 2> /dev/null || die "StallClients ended: $(cat "$WORK/stalls.err")"
    sleep 0.1
  done
  die "StallClients did not open its connections"
}
stop_stalls() {
  kill "$STALL_PID" 2> /dev/null || true
  wait "$STALL_PID" 2> /dev/null || true
  sleep 1
}

selected() { [[ -z $ONLY || " $ONLY " == *" $1 "* ]]; }

# Pids whose memory counts for a server: nginx's master and its workers.
server_pids() {
  case $1 in
    kavreno) echo "$KAVRENO_PID" ;;
    before) echo "$BEFORE_PID" ;;
    minimal) echo "$MINIMAL_PID" ;;
    nginx) echo "$NGINX_PID" "$(pgrep -P "$NGINX_PID" | paste -sd' ' -)" ;;
  esac
}

# Check every run once with curl: the status each run must see.
for run in "${RUNS[@]}"; do
  IFS='|' read -r -a f <<< "$run"
  selected "${f[0]}" || continue
  headers=()
  for ((i = 5; i < ${#f[@]}; i += 2)); do
    [[ ${f[i]} == -H ]] && headers+=(-H "${f[i + 1]}")
  done
  if [[ ${f[0]} == post ]]; then
    status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "${headers[@]}" \
      -H "Accept: application/json" -H "Content-Type: application/json" \
      --data-binary "{\"reservations\":[{\"item_ids\":[$ITEM_IDS],\"user_id\":$USER_ID,\"start_datetime\":\"2026-06-01T10:00:00+09:00\",\"end_datetime\":\"2026-06-01T11:30:00+09:00\"}]}" "${f[4]}")
  else
    status=$(curl -s -o /dev/null -w '%{http_code}' "${headers[@]}" "${f[4]}")
  fi
  [[ $status == "${f[3]}" ]] || die "run ${f[0]} (${f[1]}): ${f[4]} answered $status, not ${f[3]}"
done

if [[ ${HOLD_BUILD_LOCK:-0} == 1 ]]; then
  exec {lockfd}> "$LOCK"
  flock "$lockfd"
fi

# CPU time (user and system, all threads) of the given pids, in clock ticks.
cpu_ticks() {
  local pid total=0
  for pid in "$@"; do
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))

to_ms() { # wrk's "14.11ms", "850.00us", "1.02s"
  awk -v t="$1" 'BEGIN {
    if (t ~ /us$/) { sub(/us$/, "", t); print t / 1000 }
    else if (t ~ /ms$/) { sub(/ms$/, "", t); print t + 0 }
    else if (t ~ /m$/) { sub(/m$/, "", t); print t * 60000 }
    else { sub(/s$/, "", t); print t * 1000 } }'
}

RESULTS=$WORK/results.tsv
: > "$RESULTS"
for round in $(seq 1 "$ROUNDS"); do
  for run in "${RUNS[@]}"; do
    IFS='|' read -r -a f <<< "$run"
    name=${f[0]}
    selected "$name" || continue
    pids=$(server_pids "${f[2]}")
    for pid in $pids; do echo 5 > "/proc/$pid/clear_refs"; done # reset VmHWM
    busy=$(pgrep -c cc1plus || true)
    raw=$WORK/raw/$name.$round.txt
    stalled_run "$name" && start_stalls "$(port_of "${f[2]}")" "$STALLS"
    # shellcheck disable=SC2086 # one pid a word
    ticks=$(cpu_ticks $pids)
    wrk "${WRK_ARGS[@]}" "${f[@]:5}" "${f[4]}" > "$raw" 2>&1 || die "wrk failed: $(cat "$raw")"
    # shellcheck disable=SC2086
    ticks=$(($(cpu_ticks $pids) - ticks))
    if stalled_run "$name"; then
      rss=0
      for pid in $pids; do rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"))); done
      echo "$name $round $rss" >> "$WORK/stalled-rss.txt"
      stop_stalls
    fi
    busy=$((busy + $(pgrep -c cc1plus || true)))
    hwm=0
    for pid in $pids; do
      hwm=$((hwm + $(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")))
    done
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$raw")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$raw")")
    errors=$(awk '/Socket errors:/ {gsub(/,/, ""); print $4 + $6 + $8 + $10}' "$raw")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$raw")
    requests=$(awk '/ requests in / {print $1}' "$raw")
    cpu=$(awk -v t="$ticks" -v u="$TICK_US" -v n="$requests" 'BEGIN {printf "%.1f", (n > 0 ? t * u / n : 0)}')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$round" "$rps" "$p99" "$hwm" \
      "${errors:-0}" "${non2xx:-0}" "$busy" "$cpu" >> "$RESULTS"
    printf 'round %s %-9s %10s req/s  p99 %8s ms  peak %6s KiB  errors %s/%s  cc1plus %s  CPU %s us/req\n' \
      "$round" "$name" "$rps" "$p99" "$hwm" "${errors:-0}" "${non2xx:-0}" "$busy" "$cpu" >&2
    sleep "$PAUSE"
  done
done

# ---- many stalled connections -------------------------------------------------

MANY_RESULT=""
if ((MANY_STALLS > 0)); then
  start_stalls "$KAVRENO_PORT" "$MANY_STALLS"
  sleep 2
  many_answer=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H "Accept: application/json" "$K/v0/users")
  many_rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$KAVRENO_PID/status")
  many_threads=$(awk '/^Threads:/ {print $2}' "/proc/$KAVRENO_PID/status")
  many_held=$(grep '^Holding' "$WORK/stalls.out" | tail -1)
  many_open=$(ss -Htn state established "sport = :$KAVRENO_PORT" | wc -l)
  MANY_RESULT="$MANY_STALLS stalled connections ($many_held; $many_open established at the server): GET /v0/users answered ${many_answer% *} in ${many_answer#* } s; kavreno's RSS $(awk -v k="$many_rss" 'BEGIN {printf "%.1f", k / 1024}') MiB, $many_threads threads."
  echo "$MANY_RESULT" >&2
  stop_stalls
fi

# ---- summary --------------------------------------------------------------------

# median min max of column $2 for run $1
stats() {
  awk -F'\t' -v n="$1" -v c="$2" '$1 == n {print $c}' "$RESULTS" | sort -g |
    awk '{v[NR] = $1} END {
      if (NR == 0) { print "- - -"; exit }
      m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      print m, v[1], v[NR] }'
}
median() { stats "$1" "$2" | cut -d' ' -f1; }
fmt() { awk -v x="$2" -v f="$1" 'BEGIN { if (x == "-") print "-"; else printf f, x }'; }
ratio() { awk -v x="$1" -v y="$2" 'BEGIN { if (y > 0 && x != "-") printf "%.0f%%", 100 * x / y; else print "-" }'; }
atleast() { awk -v x="$1" -v y="$2" 'BEGIN { print (x != "-" && y > 0 && x >= y) ? "pass" : "FAIL" }'; }

D=$(median d 3)
E=$(median e 3)
SUMMARY=$BUILD_DIR/loopback-results.md
mkdir -p "$BUILD_DIR/loopback-raw"
cp "$WORK"/raw/*.txt "$RESULTS" "$BUILD_DIR/loopback-raw/"
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC'); $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'); $(uname -r);"
  echo "$(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $(nginx -v 2>&1 | cut -d' ' -f3); ${ROUNDS} rounds of ${DURATION}, interleaved."
  echo "Command per run: wrk -t2 -c32 -d$DURATION -H \"Connection: close\" --latency [headers or script] URL"
  echo
  echo "| run | what | req/s median | min | max | p99 ms median | min | max | peak memory MiB (max) | vs (d) | vs (e) | server CPU µs/request median | min | max | errors | compilers seen |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for run in "${RUNS[@]}"; do
    IFS='|' read -r -a f <<< "$run"
    name=${f[0]}
    selected "$name" || continue
    read -r rm rmin rmax <<< "$(stats "$name" 3)"
    read -r pm pmin pmax <<< "$(stats "$name" 4)"
    read -r _ _ hmax <<< "$(stats "$name" 5)"
    read -r cm cmin cmax <<< "$(stats "$name" 9)"
    vs_e=""
    [[ $name == c || $name == c-before ]] && vs_e=$(ratio "$rm" "$E")
    errs=$(awk -F'\t' -v n="$name" '$1 == n {s += $6 + $7} END {print s + 0}' "$RESULTS")
    busy=$(awk -F'\t' -v n="$name" '$1 == n {s += $8} END {print s + 0}' "$RESULTS")
    echo "| $name | ${f[1]} | $(fmt %.0f "$rm") | $(fmt %.0f "$rmin") | $(fmt %.0f "$rmax")" \
      "| $(fmt %.2f "$pm") | $(fmt %.2f "$pmin") | $(fmt %.2f "$pmax")" \
      "| $(awk -v k="$hmax" 'BEGIN {printf "%.1f", k / 1024}') | $(ratio "$rm" "$D") | $vs_e" \
      "| $(fmt %.1f "$cm") | $(fmt %.1f "$cmin") | $(fmt %.1f "$cmax") | $errs | $busy |"
  done
  echo
  KMAX=$(awk -F'\t' '$1 != "d" && $1 != "e" && $1 != "f" && $1 !~ /-before$/ && $5 > m {m = $5} END {print m + 0}' "$RESULTS")
  echo "kavreno's threads after the runs: $(awk '/^Threads:/ {print $2}' "/proc/$KAVRENO_PID/status") (connection workers are reused and never end before the server stops)."
  echo
  echo "| target | measured | result |"
  echo "|---|---|---|"
  A=$(median a 3)
  B=$(median b 3)
  C=$(median c 3)
  U=$(median users200 3)
  U304=$(median users304 3)
  F=$(median f 3)
  FRSS=$(awk '$1 == "f" && $3 > m {m = $3} END {print m + 0}' "$WORK/stalled-rss.txt" 2> /dev/null || echo 0)
  echo "| (b) at least 75% of (d) | $(ratio "$B" "$D") | $(atleast "$B" "$(awk -v d="$D" 'BEGIN {print 0.75 * d}')") |"
  echo "| users304 at least 70% of (d) | $(ratio "$U304" "$D") | $(atleast "$U304" "$(awk -v d="$D" 'BEGIN {print 0.70 * d}')") |"
  echo "| (a) at least 45% of (d) | $(ratio "$A" "$D") | $(atleast "$A" "$(awk -v d="$D" 'BEGIN {print 0.45 * d}')") |"
  echo "| (c) at least 90% of (e) | $(ratio "$C" "$E") | $(atleast "$C" "$(awk -v e="$E" 'BEGIN {print 0.90 * e}')") |"
  echo "| GET /v0/users 200 at least 6,000 req/s | $(fmt %.0f "$U") req/s | $(atleast "$U" 6000) |"
  echo "| (f) beside $STALLS stalled connections at least 90% of users304 | $(ratio "$F" "$U304") | $(atleast "$F" "$(awk -v u="$U304" 'BEGIN {print 0.90 * u}')") |"
  echo "| kavreno's memory with $STALLS stalled connections open (RSS, max over rounds) | $(awk -v k="$FRSS" 'BEGIN {printf "%.1f MiB", k / 1024}') | - |"
  echo "| kavreno's peak memory under load (runs a to users304) below 64 MiB | $(awk -v k="$KMAX" 'BEGIN {printf "%.1f MiB", k / 1024}') | $(awk -v k="$KMAX" 'BEGIN {print (k > 0 && k < 65536) ? "pass" : "FAIL"}') |"
  if [[ -n $MANY_RESULT ]]; then
    echo
    echo "$MANY_RESULT Target: answered (200) and under 256 MiB: $(awk -v k="$many_rss" -v a="${many_answer% *}" 'BEGIN {print (a == 200 && k < 262144) ? "pass" : "FAIL"}')."
  fi
  if [[ -s $WORK/stalled-rss.txt ]]; then
    echo
    echo "RSS with the stalled connections open, per round (KiB): $(paste -sd';' "$WORK/stalled-rss.txt")"
  fi
} | tee "$SUMMARY"

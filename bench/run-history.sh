#!/usr/bin/env bash
# Reads over years of history: for files of 10,000, 100,000 and 1,000,000
# reservations over ten years (bench/GenerateReservations.cpp, from a seed),
# the range listing of the latest week and of the first week, the last uses
# at the latest moment, and the same under wrk with 32 connections, against
# the Release build. See bench/README.md for the figures.
#
# Usage: bench/run-history.sh
# Environment (all optional):
#   BUILD_DIR   Release build folder (default build/release; configured if needed)
#   SIZES       reservation counts, each over ten years, or N@D for N over the
#               last D days (default "10000 100000 1000000 10000@37": the last
#               is 10,000 at the density of the 1,000,000, so its latest week
#               lists as many rows with a tenth of a year behind them)
#   SEED        generator seed (default 20261213)
#   REPS        sequential requests of each kind, interleaved (default 21)
#   DURATION    wrk duration of one run (default 10s)
#   BINARIES    "label=path ..." of servers to compare side by side on copies
#               of the same file (default: new=$BUILD_DIR/kavreno)
#   LOCK        lock file held while building and while each server is measured
#               (default /work/.buildlock)
#
# Generated files stay in $BUILD_DIR/history/ (never committed); the summary
# goes to stdout and $BUILD_DIR/history/results.md.

set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
SIZES=${SIZES:-"10000 100000 1000000 10000@37"}
SEED=${SEED:-20261213}
REPS=${REPS:-21}
DURATION=${DURATION:-10s}
LOCK=${LOCK:-/work/.buildlock}
BINARIES=${BINARIES:-"new=$BUILD_DIR/kavreno"}
DATA=$BUILD_DIR/history

die() {
  echo "run-history: $*" >&2
  exit 1
}

for tool in wrk curl cmake ninja; do
  command -v "$tool" > /dev/null || die "$tool is missing"
done

flock "$LOCK" cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKAVRENO_TESTS=OFF -DKAVRENO_BENCH=ON -DKAVRENO_WINDOW=OFF > /dev/null
flock "$LOCK" cmake --build "$BUILD_DIR" -j2 --target kavreno GenerateReservations > /dev/null
mkdir -p "$DATA"

WORK=$(mktemp -d /tmp/kavreno-history-XXXXXX)
PID=""
cleanup() {
  if [[ -n $PID ]]; then
    kill "$PID" 2> /dev/null || true
    wait "$PID" 2> /dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Asia/Tokyo; "+" of the offset written %2B.
export TZ=Asia/Tokyo
LATEST="start_datetime=2026-12-21T00:00:00.000%2B09:00&end_datetime=2026-12-28T00:00:00.000%2B09:00"
FIRST="start_datetime=2017-01-02T00:00:00.000%2B09:00&end_datetime=2017-01-09T00:00:00.000%2B09:00"
MOMENT="datetime=2026-12-31T23:59:59.000%2B09:00"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Milliseconds of one request (curl's total time) and its body size.
timed() { curl -s -o /dev/null -w '%{time_total} %{size_download} %{http_code}\n' -H 'Accept: application/json' "$1"; }

wrk_line() { # label url
  local out
  out=$(wrk -t2 -c32 -d"$DURATION" -H "Connection: close" -H "Accept: application/json" \
    --latency "$2" 2>&1)
  echo "$out" > "$WORK/wrk-$1.txt"
  local rps p99 errors non2xx
  rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<< "$out")
  p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
  errors=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<< "$out")
  echo "${rps:-0} ${p99:-?} ${errors:-0} ${non2xx:-0}"
}

hwm_reset() { echo 5 > "/proc/$PID/clear_refs"; }
hwm() { awk '/^VmHWM/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status"; }
rss() { awk '/^VmRSS/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status"; }

RESULTS=$DATA/results.md
{
  echo "| rows | server | file MB | start s | latest week ms | rows, KB | first week ms | ratio | last uses ms | wrk last uses req/s | p99 | errors | peak MiB | wrk mixed req/s | p99 | errors | peak MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} > "$RESULTS"

for size in $SIZES; do
  rows=${size%@*}
  days=0
  [[ $size == *@* ]] && days=${size#*@}
  file=$DATA/history-$rows-$days-$SEED.db
  [[ $days == 0 ]] && file=$DATA/history-$rows-$SEED.db
  if [[ ! -f $file ]]; then
    echo "generating $size reservations (seed $SEED)" >&2
    "$BUILD_DIR/bench/GenerateReservations" "$file.tmp" "$rows" "$SEED" "$days"
    mv "$file.tmp" "$file"
  fi
  for binary in $BINARIES; do
    label=${binary%%=*}
    exe=${binary#*=}
    dir=$WORK/$label-$size
    mkdir -p "$dir/data"
    cp "$file" "$dir/data/Kavreno.db"
    cp "$exe" "$dir/kavreno"
    sync
    (
      flock 9
      trap 'kill $PID 2> /dev/null || true' EXIT
      began=$(date +%s.%N)
      (cd "$dir" && exec ./kavreno --headless --port 0 > out.txt 2> err.txt) &
      PID=$!
      port=""
      for _ in $(seq 1200); do
        port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$dir/out.txt")
        [[ -n $port ]] && break
        kill -0 "$PID" 2> /dev/null || die "$label ended: $(cat "$dir/err.txt")"
        sleep 0.05
      done
      [[ -n $port ]] || die "$label did not start"
      started=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
      K="http://127.0.0.1:$port/v0/reservations?table_id=1"
      # Warm the cache once, as a running server has it.
      for url in "$K&$LATEST" "$K&$FIRST" "$K&last_uses=1&$MOMENT"; do timed "$url" > /dev/null; done
      : > "$WORK/latest" ; : > "$WORK/first" ; : > "$WORK/last"
      for _ in $(seq "$REPS"); do
        timed "$K&$LATEST" >> "$WORK/latest"
        timed "$K&$FIRST" >> "$WORK/first"
        timed "$K&last_uses=1&$MOMENT" >> "$WORK/last"
      done
      latest=$(awk '{print $1 * 1000}' "$WORK/latest" | median)
      first=$(awk '{print $1 * 1000}' "$WORK/first" | median)
      last=$(awk '{print $1 * 1000}' "$WORK/last" | median)
      bytes=$(awk 'NR == 1 {printf "%.0f", $2 / 1024}' "$WORK/latest")
      listed=$(curl -s -H 'Accept: application/json' "$K&$LATEST" | grep -c '"reservation_id"' || true)
      ratio=$(awk -v a="$latest" -v b="$first" 'BEGIN {printf "%.2f", a / b}')
      hwm_reset
      read -r w_rps w_p99 w_err w_non <<< "$(wrk_line "$label-$size-last" "$K&last_uses=1&$MOMENT")"
      w_peak=$(hwm)
      # Mixed: one connection in two asks for the last uses, the other for the latest week.
      cat > "$WORK/mixed.lua" << EOF
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("GET", "/v0/reservations?table_id=1&last_uses=1&$MOMENT")
  end
  return wrk.format("GET", "/v0/reservations?table_id=1&$LATEST")
end
EOF
      hwm_reset
      out=$(wrk -t2 -c32 -d"$DURATION" -H "Connection: close" -H "Accept: application/json" \
        --latency -s "$WORK/mixed.lua" "http://127.0.0.1:$port/" 2>&1)
      echo "$out" > "$WORK/wrk-$label-$size-mixed.txt"
      m_rps=$(awk '/^Requests\/sec/ {printf "%.0f", $2}' <<< "$out")
      m_p99=$(awk '$1 == "99%" {print $2}' <<< "$out")
      m_err=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<< "$out")
      m_non=$(awk '/Non-2xx/ {print $5}' <<< "$out")
      m_peak=$(hwm)
      mb=$(du -m "$dir/data/Kavreno.db" | cut -f1)
      kill "$PID"
      wait "$PID" 2> /dev/null || true
      printf '| %s | %s | %s | %s | %.1f | %s, %s | %.1f | %s | %.1f | %s | %s | %s | %s | %s | %s | %s | %s |\n' \
        "$size" "$label" "$mb" "$started" "$latest" "$listed" "$bytes" "$first" "$ratio" "$last" \
        "$w_rps" "$w_p99" "$((w_err + ${w_non:-0}))" "$w_peak" \
        "${m_rps:-0}" "${m_p99:-?}" "$((${m_err:-0} + ${m_non:-0}))" "$m_peak" >> "$RESULTS"
      tail -n 1 "$RESULTS" >&2
    ) 9>> "$LOCK"
    rm -rf "$dir"
  done
done
cat "$RESULTS"

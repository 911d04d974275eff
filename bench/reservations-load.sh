#!/usr/bin/env bash
# Loopback load runs with wrk against the Release build, one connection per
# request (the server closes every connection):
#   (u200) GET /v0/users with 200 users, answered 200
#   (u304) the same with a matching If-None-Match, answered 304
#   (post) POST /v0/reservations booking three items (one bulk)
# Each run in a fresh folder with a new database, three rounds interleaved.
#
#   bench/reservations-load.sh [path/to/kavreno]     (default build/bench/kavreno)
#   DURATION=10 ROUNDS=3 bench/reservations-load.sh
set -euo pipefail

bin=$(realpath "${1:-build/bench/kavreno}")
duration=${DURATION:-10}
rounds=${ROUNDS:-3}
wrk_args=(-t2 -c32 -d"${duration}s" --latency -H "Connection: close")

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$bin" "$work/kavreno"
cd "$work"
./kavreno --headless --port 0 >server.log 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*Listening on port \([0-9]*\).*/\1/p' server.log | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat server.log; exit 1; }
base="http://127.0.0.1:$port/v0"

# 199 users beside the seed user, and items 2 and 3 on table 1.
users=$(for i in $(seq 2 200); do
  printf '{"user_account":"user%03d","user_name":"利用者 %03d","user_desc":"bench"},' "$i" "$i"
done)
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data "{\"users\":[${users%,}]}" "$base/users"
curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' \
  --data '{"items":[{"item_name":"i2"},{"item_name":"i3"}]}' "$base/items?table_id=1"
etag=$(curl -sf -D - -o /dev/null -H 'Accept: application/json' "$base/users" |
  sed -n 's/^[Ee][Tt][Aa][Gg]: *\([0-9a-f]*\).*/\1/p')
[ -n "$etag" ] || { echo "no ETag from /v0/users" >&2; exit 1; }

cat >post.lua <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"reservations":[{"item_ids":[1,2,3],"user_id":1,' ..
  '"start_datetime":"2026-06-01T10:00:00+09:00","end_datetime":"2026-06-01T11:00:00+09:00",' ..
  '"reservation_desc":"bench"}]}'
EOF

report() {  # name, wrk output
  local rps p99 non2xx
  rps=$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$2")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$2")
  non2xx=$(sed -n 's/.*Non-2xx or 3xx responses: *\([0-9]*\).*/\1/p' <<<"$2")
  printf '%-5s round %d: %10s req/s  p99 %8s  non-2xx/3xx %s\n' "$1" "$round" "$rps" "$p99" "${non2xx:-0}"
}

for round in $(seq "$rounds"); do
  report u200 "$(wrk "${wrk_args[@]}" -H 'Accept: application/json' "$base/users")"
  report u304 "$(wrk "${wrk_args[@]}" -H 'Accept: application/json' -H "If-None-Match: $etag" "$base/users")"
  report post "$(wrk "${wrk_args[@]}" -s post.lua "$base/reservations?table_id=1")"
done
echo "server peak memory: $(sed -n 's/^VmHWM: *//p' "/proc/$pid/status")"
echo "reservations stored: $(curl -sf -H 'Accept: application/json' \
  "$base/reservations?table_id=1&start_datetime=2026-06-01&end_datetime=2026-06-02" |
  grep -c '"reservation_id"')"

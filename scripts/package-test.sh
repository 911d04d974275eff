#!/usr/bin/env bash
# Builds the Debian package (Release, in build/package), installs it with
# dpkg -i, checks the installed files, verifies the unit where systemd-analyze
# exists, starts the installed program as the kavreno user with the unit's
# command line and working directory, asks it for /v0/users and /, checks its
# database, and purges the package again. Needs root: it installs into the
# real /opt, /etc and /var. Leaves the machine as it found it (the database
# folder and the kavreno user, which a purge keeps, are removed when this
# script made them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/package"

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: it installs the package and needs root" >&2
  exit 0
fi
if dpkg-query -W -f='${Status}' kavreno 2>/dev/null | grep -q 'installed'; then
  echo "package test skipped: a kavreno package is installed on this machine" >&2
  exit 0
fi

fail() {
  echo "package test: $*" >&2
  exit 1
}

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVRENO_SANITIZE=OFF \
  -DKAVRENO_TESTS=OFF "${launcher[@]}" >/dev/null
rm -f "$build"/kavreno_*.deb
cmake --build "$build" -j "$(nproc)" --target package >/dev/null
debs=("$build"/kavreno_*_"$(dpkg --print-architecture)".deb)
[ -f "${debs[0]}" ] || fail "no kavreno_<version>_<arch>.deb in $build"
deb=${debs[0]}
version=$(sed -n 's/^project(Kavreno VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ "$(basename "$deb")" = "kavreno_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected package name $(basename "$deb")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3-0 libssl3 libqt6widgets6; do
  [[ $depends == *"$lib "* ]] || fail "Depends lacks $lib: $depends"
done

user_existed=0
getent passwd kavreno >/dev/null && user_existed=1
state_existed=0
[ -e /var/lib/kavreno ] && state_existed=1
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  dpkg --purge kavreno >/dev/null 2>&1 || true
  [ "$state_existed" = 1 ] || rm -rf /var/lib/kavreno
  [ "$user_existed" = 1 ] || userdel kavreno 2>/dev/null || true
  rm -rf "$scratch"
}
scratch=$(mktemp -d)
trap cleanup EXIT

dpkg -i "$deb" >/dev/null

# ---- the installed files ----
unit=/lib/systemd/system/kavreno.service
[ -x /opt/kavreno/kavreno ] || fail "/opt/kavreno/kavreno is missing"
[ -f /opt/kavreno/public/index.html ] || fail "/opt/kavreno/public is missing"
[ -f /opt/kavreno/public/registry/index.html ] || fail "/opt/kavreno/public/registry is missing"
[ "$(readlink /opt/kavreno/kavreno.ini)" = /etc/kavreno/kavreno.ini ] ||
  fail "/opt/kavreno/kavreno.ini does not link to /etc/kavreno/kavreno.ini"
[ "$(readlink /opt/kavreno/log)" = /var/log/kavreno ] ||
  fail "/opt/kavreno/log does not link to /var/log/kavreno"
[ -f "$unit" ] || fail "$unit is missing"
dpkg-query -W -f='${Conffiles}\n' kavreno | grep -q '^ /etc/kavreno/kavreno.ini ' ||
  fail "/etc/kavreno/kavreno.ini is not a conffile"
getent passwd kavreno >/dev/null || fail "no kavreno user"
for d in /var/lib/kavreno/data /var/log/kavreno /etc/kavreno; do
  [ "$(stat -c %U "$d")" = kavreno ] || fail "$d is not the kavreno user's"
done
if command -v deb-systemd-helper >/dev/null 2>&1; then
  [ -L /etc/systemd/system/multi-user.target.wants/kavreno.service ] ||
    fail "kavreno.service is not enabled"
fi
[ "$(/opt/kavreno/kavreno --version)" = "Kavreno ver.$version" ] || fail "--version"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

# ---- the installed program, as the service runs it ----
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
work_dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
service_user=$(sed -n 's/^User=//p' "$unit")
[ "$service_user" = kavreno ] || fail "the unit runs as '$service_user'"
# Any free port, as an operator would set it in the settings.
sed -i 's/^PORT=.*/PORT=0/' /etc/kavreno/kavreno.ini
# shellcheck disable=SC2086 # the unit's command line, split as systemd does
(cd "$work_dir" && exec setpriv --reuid=kavreno --regid=kavreno --init-groups -- $exec_start) \
  >"$scratch/out" 2>"$scratch/err" &
server_pid=$!
port=
for _ in $(seq 300); do
  port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$scratch/out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "the installed server did not start: $(cat "$scratch/out" "$scratch/err")"

# One HTTP/1.1 GET over bash's /dev/tcp; prints the whole answer.
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAccept: %s\r\nConnection: close\r\n\r\n' \
    "$1" "$port" "$2" >&3
  timeout 10 cat <&3
  exec 3<&-
}
users=$(http_get /v0/users application/json)
[[ $users == "HTTP/1.1 200 "* && $users == *'"users": ['* ]] ||
  fail "GET /v0/users: $users"
page=$(http_get / text/html)
[[ $page == "HTTP/1.1 200 "* && $page == *"<html"* ]] || fail "GET /: ${page:0:300}"
db=/var/lib/kavreno/data/Kavreno.db
[ -f "$db" ] && [ "$(stat -c %U "$db")" = kavreno ] || fail "no $db of the kavreno user"
ls /var/log/kavreno/*.log >/dev/null 2>&1 || fail "no day file in /var/log/kavreno"

# ---- the purge stops the server and removes the package's files ----
# Whether a child of this script still runs (an ended one is a zombie until
# waited for).
running() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}
dpkg --purge kavreno >/dev/null
for _ in $(seq 50); do
  running "$server_pid" || break
  sleep 0.1
done
! running "$server_pid" || fail "the server still runs after the purge"
code=0
wait "$server_pid" || code=$?
server_pid=
[ "$code" = 0 ] || fail "the server exited with $code: $(cat "$scratch/err")"
for f in /opt/kavreno /etc/kavreno /var/log/kavreno "$unit" \
  /etc/systemd/system/multi-user.target.wants/kavreno.service; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done
[ -f "$db" ] || fail "the purge removed the database"
echo "package test passed: $(basename "$deb")"

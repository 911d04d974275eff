#!/usr/bin/env bash
# The Debian packages as an administrator meets them. Builds both with
# scripts/package.sh (lintian clean), checks what they depend on, scores the
# unit's sandbox, then on this machine (as root):
#   1. installs an older package of the same build (the version lowered) and
#      checks the layout, the conffile, the user, the enabled unit and the
#      manual page; verifies the unit where systemd-analyze exists;
#   2. edits the conffile as an administrator would, runs the installed
#      program as the unit runs it (its user, working directory and command
#      line), writes a user through the API, and has it make its daily backup;
#   3. installs the newer packages over it and finds the data, the backup, the
#      day files and the conffile edit, with the new program serving them;
#   4. removes the packages (the running server is stopped; the data and the
#      conffile stay) and purges kavreno (it says what it removed and what it
#      kept; the database stays).
# Where systemd runs as the init system the service itself is started by the
# package and checked instead of the hand-started program. Leaves the machine
# as it found it: no kavreno package installed, and the database folder and
# the kavreno user removed when this script made them. Skips itself when not
# run as root or when a kavreno package is installed already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: it installs the packages and needs root" >&2
  exit 0
fi
for p in kavreno kavreno-window; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "package test skipped: the package $p is installed on this machine" >&2
    exit 0
  fi
done

fail() {
  echo "package test: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
user_existed=0
getent passwd kavreno >/dev/null && user_existed=1
state_existed=0
[ -e /var/lib/kavreno ] && state_existed=1
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  dpkg --purge kavreno-window kavreno >/dev/null 2>&1 || true
  [ "$state_existed" = 1 ] || rm -rf /var/lib/kavreno
  [ "$user_existed" = 1 ] || userdel kavreno 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---- the packages ----
"$root/scripts/package.sh" "$scratch/debs" >/dev/null
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^project(Kavreno VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb_version=$version-1
deb=$scratch/debs/kavreno_${deb_version}_$arch.deb
window_deb=$scratch/debs/kavreno-window_${deb_version}_$arch.deb
[ -f "$deb" ] && [ -f "$window_deb" ] || fail "package.sh made: $(ls "$scratch/debs")"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsqlite3-0 libssl3 zlib1g; do
  [[ $depends == *"$lib "* ]] || fail "kavreno's Depends lacks $lib: $depends"
done
[[ $depends != *qt* && $depends != *libx* ]] || fail "kavreno depends on the desktop: $depends"
window_depends=$(dpkg-deb -f "$window_deb" Depends)
[[ $window_depends == *"kavreno (= $deb_version)"* && $window_depends == *libqt6widgets6* ]] ||
  fail "kavreno-window's Depends: $window_depends"

unit=/lib/systemd/system/kavreno.service
if command -v systemd-analyze >/dev/null 2>&1; then
  dpkg-deb -x "$deb" "$scratch/unpacked"
  score=$(systemd-analyze security --offline=true "$scratch/unpacked$unit" 2>/dev/null |
    sed -n 's/^→ Overall exposure level for kavreno.service: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "systemd-analyze security gave no score"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's sandbox scores $score (2.0 at most)"
fi

# The older package: the same build with a lower version.
old_version=${deb_version}~older
dpkg-deb -R "$deb" "$scratch/old"
sed -i "s/^Version: .*/Version: $old_version/" "$scratch/old/DEBIAN/control"
dpkg-deb --root-owner-group -b "$scratch/old" "$scratch/kavreno_old.deb" >/dev/null

with_systemd=0
[ -d /run/systemd/system ] && with_systemd=1
dpkg -i "$scratch/kavreno_old.deb" >/dev/null

# ---- 1. the installed files ----
[ -x /usr/sbin/kavreno ] || fail "/usr/sbin/kavreno is missing"
for f in /usr/share/kavreno/public/index.html /usr/share/kavreno/public/registry/index.html \
  /usr/share/man/man8/kavreno.8.gz /usr/share/doc/kavreno/copyright \
  /usr/share/doc/kavreno/changelog.Debian.gz "$unit"; do
  [ -f "$f" ] || fail "$f is missing"
done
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
[ "$(/usr/sbin/kavreno --version)" = "Kavreno ver.$version" ] || fail "--version"
if command -v man >/dev/null 2>&1; then
  man 8 kavreno 2>/dev/null | grep -q -- '--settings' || fail "man 8 kavreno"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi

# ---- 2. the service at work, an administrator's edit, data, a backup ----
db=/var/lib/kavreno/data/Kavreno.db
ini=/etc/kavreno/kavreno.ini
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
work_dir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
umask_unit=$(sed -n 's/^UMask=//p' "$unit")
[ "$(sed -n 's/^User=//p' "$unit")" = kavreno ] || fail "the unit runs as another user"
port=
# Runs as the unit runs the program: as kavreno, in its working directory,
# with its umask and command line.
as_service() {
  (cd "$work_dir" && umask "$umask_unit" &&
    exec setpriv --reuid=kavreno --regid=kavreno --init-groups -- "$@")
}
start_server() {
  if [ "$with_systemd" = 1 ]; then
    systemctl restart kavreno.service
    port=8080
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
      sleep 0.1
    done
    fail "the service does not answer: $(systemctl status kavreno.service 2>&1 | tail -20)"
  fi
  # One subshell that becomes the server, so that $! is the server's pid.
  # shellcheck disable=SC2086 # the unit's command line, split as systemd does
  (cd "$work_dir" && umask "$umask_unit" &&
    exec setpriv --reuid=kavreno --regid=kavreno --init-groups -- $exec_start) \
    >"$scratch/out" 2>"$scratch/err" &
  server_pid=$!
  port=
  for _ in $(seq 300); do
    port=$(sed -n 's/^Listening on port \([0-9]*\)$/\1/p' "$scratch/out")
    [ -n "$port" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the installed server did not start: $(cat "$scratch/out" "$scratch/err")"
}
# Whether a child of this script still runs (an ended one is a zombie until
# waited for).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}
# Waits for the hand-started server to end (stopped by the caller or by a
# package script) and checks its exit status.
server_ended() {
  [ "$with_systemd" = 1 ] && return 0
  for _ in $(seq 100); do
    running "$server_pid" || break
    sleep 0.1
  done
  ! running "$server_pid" || fail "the server still runs ($1)"
  local code=0
  wait "$server_pid" || code=$?
  server_pid=
  [ "$code" = 0 ] || fail "the server exited with $code ($1): $(cat "$scratch/err")"
}
stop_server() {
  if [ "$with_systemd" = 1 ]; then systemctl stop kavreno.service; else kill -TERM "$server_pid"; fi
  server_ended "$1"
}
# One HTTP/1.1 request over bash's /dev/tcp; prints the whole answer.
http() {
  local method=$1 path=$2 body=${3:-}
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  if [ -n "$body" ]; then
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nContent-Length: %s\r\nConnection: close\r\n\r\n%s' \
      "$method" "$path" "$port" "${#body}" "$body" >&3
  else
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nAccept: application/json, text/html\r\nConnection: close\r\n\r\n' \
      "$method" "$path" "$port" >&3
  fi
  timeout 10 cat <&3
  exec 3<&-
}

# The administrator's edit of the conffile; without systemd also any free
# port, since the test command runs beside other servers.
echo "HostNames=kavreno.office.example" >>"$ini"
[ "$with_systemd" = 1 ] || sed -i 's/^PORT=.*/PORT=0/' "$ini"
start_server
answer=$(http POST /v0/users '{"users":[{"user_account":"upgrade-check","user_name":"Kept Across Upgrades"}]}')
[[ $answer == "HTTP/1.1 201 "* ]] || fail "POST /v0/users: $answer"
page=$(http GET /)
[[ $page == "HTTP/1.1 200 "* && $page == *"<html"* ]] || fail "GET /: ${page:0:300}"
[ -f "$db" ] && [ "$(stat -c %U "$db")" = kavreno ] || fail "no $db of the kavreno user"
stop_server "stopped to seed a backup"
# A copy of an earlier day, made by hand as kavreno, makes the server copy
# today's at once when it starts past BackupTime: the backup is written by the
# server itself, inside its sandbox.
as_service mkdir -p /var/lib/kavreno/data/backup
as_service /usr/sbin/kavreno --backup /var/lib/kavreno/data/backup/Kavreno-20000101.db >/dev/null ||
  fail "kavreno --backup as kavreno"
echo "BackupTime=00:00" >>"$ini"
backup=/var/lib/kavreno/data/backup/Kavreno-$(date +%Y%m%d).db
start_server
for _ in $(seq 200); do
  [ -f "$backup" ] && break
  sleep 0.1
done
[ -f "$backup" ] || fail "the server made no backup $backup: $(ls /var/lib/kavreno/data/backup)"
stop_server "stopped before the upgrade"
ls /var/log/kavreno/*.log >/dev/null 2>&1 || fail "no day file in /var/log/kavreno"

# ---- 3. the upgrade keeps the data and the edit ----
dpkg -i "$deb" "$window_deb" >/dev/null </dev/null
[ "$(dpkg-query -W -f='${Version}' kavreno)" = "$deb_version" ] || fail "kavreno was not upgraded"
grep -q '^HostNames=kavreno.office.example$' "$ini" || fail "the upgrade lost the conffile edit"
[ ! -e "$ini.dpkg-new" ] && [ ! -e "$ini.dpkg-dist" ] || fail "the upgrade asked about the conffile"
[ -f "$backup" ] || fail "the upgrade lost the backup"
[ -f /var/lib/kavreno/data/Kavreno-history.db ] || fail "the upgrade lost the history file"
[ "$(/usr/bin/kavreno-window --version)" = "Kavreno ver.$version" ] || fail "kavreno-window --version"
start_server
users=$(http GET /v0/users)
[[ $users == "HTTP/1.1 200 "* && $users == *'"Kept Across Upgrades"'* ]] ||
  fail "the upgraded server lost the user: $users"
history=$(http GET '/v0/history?resource=users')
[[ $history == "HTTP/1.1 200 "* && $history == *upgrade-check* ]] ||
  fail "the upgraded server lost the history: ${history:0:500}"

# ---- 4. remove keeps the data and the conffile; purge says what it does ----
dpkg --remove kavreno-window kavreno >/dev/null
server_ended "after the removal"
[ ! -e /usr/sbin/kavreno ] || fail "the removal left /usr/sbin/kavreno"
[ -f "$ini" ] && [ -f "$db" ] && [ -f "$backup" ] || fail "the removal took data or settings"
said=$(dpkg --purge kavreno)
[[ $said == *"removed the settings (/etc/kavreno)"* && $said == *"kept /var/lib/kavreno"* ]] ||
  fail "the purge did not say what it removed and kept: $said"
for f in /etc/kavreno /var/log/kavreno "$unit" /usr/share/kavreno \
  /etc/systemd/system/multi-user.target.wants/kavreno.service; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is left after the purge"
done
[ -f "$db" ] && [ -f "$backup" ] || fail "the purge removed the database or its backup"
echo "package test passed: $(basename "$deb") $(basename "$window_deb"), upgrade from $old_version"

#!/usr/bin/env bash
# Installs the Debian packages Kavreno needs to build, run and test.
# Idempotent: quiet when everything is present. Needs root (or sudo).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libsqlite3-dev libboost1.81-dev rapidjson-dev libssl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format tzdata locales
  qt6-base-dev fonts-noto-cjk fonts-noto-color-emoji
  zlib1g-dev
)
# scripts/package.sh: Debian's build flags and shared-library dependencies
# (dpkg-dev), and lintian with what it reads manual pages with.
if [ "${KAVRENO_WITH_PACKAGING:-0}" = 1 ] || [ "${KAVRENO_WITH_TESTS:-0}" = 1 ]; then
  packages+=(dpkg-dev lintian man-db groff-base)
fi
if [ "${KAVRENO_WITH_TESTS:-0}" = 1 ]; then
  # The package test verifies the unit and scores its sandbox (systemd-analyze).
  packages+=(systemd)
  packages+=(sqlite3 chromium)
  # The calendar feed's test reads it with two independent iCalendar parsers.
  packages+=(python3 python3-icalendar python3-vobject)
  # The fuzz targets build with clang and its libFuzzer runtime.
  packages+=(clang libclang-rt-14-dev)
  # The window's caption is read from a real X server (Xvfb) through xcb.
  packages+=(xvfb libxcb1-dev)
  # The web pages' tests run on node and npm; a machine that has them from
  # elsewhere (a newer Node.js) keeps its own.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# Builds Kavreno's Debian packages from this clone:
#
#   scripts/package.sh OUTDIR   kavreno_<version>_<arch>.deb (headless, the
#                               service) and kavreno-window_<version>_<arch>.deb
#                               (the control window) into OUTDIR, each checked
#                               with lintian (no error, no warning)
#   scripts/package.sh --compile   only compiles the two programs, as the
#                               packages build them (the test command's check
#                               that the Release build does not warn)
#
# Installs what it needs first (scripts/install-deps.sh). The build is
# Release with Debian's hardening flags (dpkg-buildflags) in build/package,
# under -Werror; a later run reuses its objects. Set the maintainer with
# KAVRENO_MAINTAINER="Name <address>" (default: a placeholder at example.org)
# and the version with KAVRENO_DEB_VERSION (default: the project version with
# Debian revision 1, e.g. 0.7.1-1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/package"

if [ $# -ne 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
  sed -n '2,/^set -e/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
fi

KAVRENO_WITH_PACKAGING=1 "$root/scripts/install-deps.sh"

# Debian's flags for a package: stack protector, fortified functions, format
# checks, full RELRO, immediate binding (PIE is gcc's default). -g is left out:
# the packages ship stripped programs and it would only slow the build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(cd "$root" && dpkg-buildflags --get CPPFLAGS) $(cd "$root" && dpkg-buildflags --get CXXFLAGS)"
cxxflags=$(echo "$cxxflags" | sed 's/\(^\| \)-g\( \|$\)/ /')
ldflags=$(cd "$root" && dpkg-buildflags --get LDFLAGS)
options=(-DCMAKE_BUILD_TYPE=Release -DKAVRENO_SANITIZE=OFF -DKAVRENO_TESTS=OFF -DKAVRENO_WERROR=ON
  -DKAVRENO_WINDOW=ON "-DCMAKE_CXX_FLAGS=$cxxflags" "-DCMAKE_EXE_LINKER_FLAGS=$ldflags")
[ -n "${KAVRENO_MAINTAINER:-}" ] && options+=("-DKAVRENO_MAINTAINER=$KAVRENO_MAINTAINER")
options+=("-DKAVRENO_DEB_VERSION=${KAVRENO_DEB_VERSION:-}")
command -v ccache >/dev/null 2>&1 && options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null

if [ "$1" = --compile ]; then
  cmake --build "$build" -j "$(nproc)" --target kavreno kavreno-window
  exit 0
fi

outdir=$1
mkdir -p "$outdir"
rm -f "$build"/kavreno*.deb
cmake --build "$build" -j "$(nproc)" --target package >/dev/null
debs=("$build"/kavreno_*.deb "$build"/kavreno-window_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "package.sh: no $(basename "$deb") was made" >&2; exit 1; }
done
# lintian's default profile; any error or warning fails the build (the
# informational tags do not).
if ! lintian --fail-on error,warning "${debs[@]}" >&2; then
  echo "package.sh: lintian found errors or warnings in the packages" >&2
  exit 1
fi
cp "${debs[@]}" "$outdir"/
for deb in "${debs[@]}"; do echo "$outdir/$(basename "$deb")"; done

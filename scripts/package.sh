#!/usr/bin/env bash
# Builds the Debian packages vell-agentd and vell-host (CPack's DEB generator, cmake/Packaging.cmake) in a build of
# their own, build/package: /usr as the prefix, Debian's build flags with all hardening, no tests; then the Windows
# installer and zip, from the win32 preset's build (the plug-in and vellhost.exe are built there first). Prints the
# files made. As root on a fresh machine it first installs what the build needs (scripts/setup.sh).
#   VELL_PACKAGE_JOBS     parallel build jobs (default: the number of processors)
#   VELL_PACKAGE_WINDOWS  0: the Debian packages only (the packaging test; the installer has its own)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  scripts/setup.sh >/dev/null
fi
jobs=${VELL_PACKAGE_JOBS:-$(nproc)}
build=build/package

# The build's date (changelog, archives) is the last commit's, so that a rebuild of one commit gives the same files.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DVELL_TESTS=OFF \
  -DVELL_BENCH=OFF -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -f "$build"/packages/*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
(cd "$build" && cpack -G DEB) >"$log" 2>&1 || { cat "$log" >&2; echo "package: cpack failed" >&2; exit 1; }
ls -1 "$PWD/$build"/packages/*.deb

# The Windows installer and the zip, from what the win32 preset builds of the product.
if [ "${VELL_PACKAGE_WINDOWS:-1}" != 0 ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32 -j "$jobs" --target vell vellhost >/dev/null
  scripts/installer.sh
fi

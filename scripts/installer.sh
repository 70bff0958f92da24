#!/usr/bin/env bash
# Builds the Windows installer (vell-setup-VERSION.exe, NSIS) and the zip of the same files (vell-VERSION-win32.zip)
# from a win32 build: vell.dll, its type library vell.tlb, vellhost.exe, installer/vell-settings.reg and the README.
# The version is the one the build was made with (its generated module/Version.h), so the names match the binaries.
#
#   scripts/installer.sh [--build DIR] [--out DIR]     defaults: build/win32, build/dist
#
# Prints the two paths it made. Needs makensis (Debian's nsis) and zip; scripts/deps-agent.sh installs both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/win32
out=$root/build/dist
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    *) echo "usage: scripts/installer.sh [--build DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

for tool in makensis zip; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "installer: $tool is missing (scripts/deps-agent.sh installs it)" >&2
    exit 1
  fi
done
files=("$build/module/vell.dll" "$build/module/vell.tlb" "$build/tools/vellhost/vellhost.exe"
       "$build/generated/module/Version.h")
for f in "${files[@]}"; do
  if [ ! -f "$f" ]; then
    echo "installer: $f is missing; build the win32 preset first" \
         "(cmake --preset win32 && cmake --build --preset win32)" >&2
    exit 1
  fi
done
version=$(sed -n 's/^#define VELL_VERSION_TEXT "\([0-9.]*\)"$/\1/p' "$build/generated/module/Version.h")
if ! [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "installer: no four-part version in $build/generated/module/Version.h" >&2
  exit 1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The zip unpacks into a folder of its own, named like the zip.
stage=$work/vell-$version-win32
mkdir "$stage"
cp "$build/module/vell.tlb" "$root/installer/vell-settings.reg" "$root/README.md" "$stage/"
# The build keeps debug information for its own tests and debuggers; users get the code alone.
strip=$(command -v i686-w64-mingw32-strip || true)
for binary in "$build/module/vell.dll" "$build/tools/vellhost/vellhost.exe"; do
  if [ -n "$strip" ]; then
    "$strip" --strip-debug -o "$stage/$(basename "$binary")" "$binary"
  else
    cp "$binary" "$stage/"
  fi
done

setup=$out/vell-setup-$version.exe
zipfile=$out/vell-$version-win32.zip
rm -f "$setup" "$zipfile"
log=$work/makensis.log
if ! makensis -V2 -WX -INPUTCHARSET UTF8 -DVERSION="$version" -DSTAGE="$stage" -DOUTFILE="$setup" \
    "$root/installer/vell.nsi" >"$log" 2>&1; then
  cat "$log" >&2
  echo "installer: makensis failed" >&2
  exit 1
fi
# -X: no Unix owners or extra time stamps, which mean nothing to Windows' own unzip.
(cd "$work" && zip -q -X -r "$zipfile" "vell-$version-win32")
echo "$setup"
echo "$zipfile"

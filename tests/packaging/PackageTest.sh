#!/usr/bin/env bash
# Builds the Debian packages (scripts/package.sh), checks them with lintian, installs them with apt-get, checks the
# programs, the unit and the manual, then removes (the state kept) and purges them (nothing of theirs left, the
# state gone). Needs root; skips (77) without it, or when the machine has the packages or a state of its own, which
# the test must not touch. Whatever happens, the machine is left as it was: the packages and any dependency they
# pulled in are purged, and the state the test made is deleted.
# usage: PackageTest.sh SOURCE_DIR VERSION
set -euo pipefail
source_dir=$(realpath "$1")
version=$2
skip() { echo "skipped: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root (apt-get install of the packages)"
for p in vell-agentd vell-host; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    skip "$p is already on this machine (dpkg-query -W $p); the test would remove it"
  fi
done
for d in /var/lib/vell-agentd /var/lib/private/vell-agentd; do
  [ ! -e "$d" ] && [ ! -L "$d" ] || skip "$d exists; the test's purge would delete it"
done
export DEBIAN_FRONTEND=noninteractive

work=$(mktemp -d /tmp/vell-package-test.XXXXXX)
# What a purge must leave as it found: every path under the roots a package writes to, less dpkg's and apt's own
# records (which the installation rightly changes) and the tree, where the packages are built.
snapshot() {
  find /etc /usr /var/lib /lib/systemd -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path "$source_dir" \) \
    -prune -o -print |
    LC_ALL=C sort
}
installedPackages() { dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort; }
snapshot >"$work/before"
installedPackages >"$work/packages-before"

cleanup() {
  local rc=$?
  trap - EXIT
  # Every step is tried, whatever the one before it did.
  set +e
  local p
  for p in vell-agentd vell-host; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
      echo "cleanup: purging $p"
      timeout 300 apt-get purge -y -q "$p" >/dev/null 2>&1 || dpkg --purge "$p" >/dev/null 2>&1
    fi
  done
  installedPackages >"$work/packages-after"
  local pulled
  pulled=$(comm -13 "$work/packages-before" "$work/packages-after")
  if [ -n "$pulled" ]; then
    echo "cleanup: purging what the installation pulled in: $pulled"
    # shellcheck disable=SC2086
    timeout 300 apt-get purge -y -q $pulled >/dev/null 2>&1
  fi
  rm -rf /var/lib/vell-agentd /var/lib/private/vell-agentd
  # What a faulty maintainer script left (its unit's records, links): new paths of ours, deepest first.
  snapshot >"$work/after-cleanup"
  comm -13 "$work/before" "$work/after-cleanup" | grep 'vell' | LC_ALL=C sort -r | while IFS= read -r path; do
    echo "cleanup: removing $path"
    rm -rf -- "$path"
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

echo "== build the packages"
VELL_PACKAGE_WINDOWS=0 VELL_PACKAGE_JOBS=${VELL_PACKAGE_JOBS:-4} \
  timeout 900 "$source_dir/scripts/package.sh" >"$work/package.out" 2>&1 ||
  { cat "$work/package.out"; fail "scripts/package.sh"; }
agentdDeb=$(grep -E '/vell-agentd_[^/]*\.deb$' "$work/package.out" || true)
hostDeb=$(grep -E '/vell-host_[^/]*\.deb$' "$work/package.out" || true)
arch=$(dpkg --print-architecture)
[ "$(basename "$agentdDeb")" = "vell-agentd_${version}_$arch.deb" ] || fail "no vell-agentd_${version}_$arch.deb made"
[ "$(basename "$hostDeb")" = "vell-host_${version}_$arch.deb" ] || fail "no vell-host_${version}_$arch.deb made"
for deb in "$agentdDeb" "$hostDeb"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: Version is not $version"
done
dpkg-deb -f "$agentdDeb" Depends | grep -q 'libsqlite3' || fail "vell-agentd's Depends lack the store's library"

# The packages' paths that the machine has already (the shared folders): the only ones a purge may leave.
for deb in "$agentdDeb" "$hostDeb"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's#^\.##' -e 's#/$##' -e '/^$/d'
done | LC_ALL=C sort -u >"$work/files"
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "$path"
  fi
done <"$work/files" >"$work/files-before"

echo "== lintian"
timeout 300 lintian "$agentdDeb" "$hostDeb" >"$work/lintian.out" 2>&1 || true
cat "$work/lintian.out"
! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"

echo "== install"
timeout 300 apt-get install -y -q "$agentdDeb" "$hostDeb" >"$work/install.out" 2>&1 ||
  { cat "$work/install.out"; fail "apt-get install"; }
dpkg-query -L vell-agentd vell-host | sed -e '/^\/\.$/d' -e '/^$/d' | LC_ALL=C sort -u >"$work/files-installed"
if ! cmp -s "$work/files" "$work/files-installed"; then
  diff "$work/files" "$work/files-installed" || true
  fail "dpkg -L differs from the packages' contents"
fi

out=$(/usr/sbin/vell-agentd --version) || fail "vell-agentd --version failed"
[ "$out" = "vell-agentd $version" ] || fail "vell-agentd --version printed '$out'"
out=$(vellhost --version) || fail "vellhost --version failed"
[ "$out" = "vellhost $version" ] || fail "vellhost --version printed '$out'"
# vellhost finds the installed plug-in beside itself, not the build tree's.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
out=$(timeout 30 vellhost info) || fail "vellhost info failed: $out"
grep -qx "module: /usr/lib/$multiarch/vell/libvell.so" <<<"$out" || fail "vellhost info loaded another module: $out"

unit=/lib/systemd/system/vell-agentd.service
[ -f "$unit" ] || fail "$unit is not installed"
grep -q '^ExecStart=/usr/sbin/vell-agentd serve ' "$unit" || fail "$unit does not run /usr/sbin/vell-agentd"
timeout 60 systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
grep -qx /usr/share/man/man8/vell-agentd.8.gz "$work/files" || fail "no manual page for vell-agentd"
zcat /usr/share/man/man8/vell-agentd.8.gz | sed -n 1p | grep -q '^\.TH VELL-AGENTD 8 ' ||
  fail "vell-agentd.8.gz is not the daemon's manual page"

echo "== remove: the program goes, the state stays"
timeout 60 /usr/sbin/vell-agentd init --state /var/lib/vell-agentd >/dev/null || fail "vell-agentd init"
[ -s /var/lib/vell-agentd/agentd.db ] || fail "init made no store"
timeout 300 apt-get remove -y -q vell-agentd vell-host >"$work/remove.out" 2>&1 ||
  { cat "$work/remove.out"; fail "apt-get remove"; }
[ ! -e /usr/sbin/vell-agentd ] && [ ! -e "$unit" ] && [ ! -e /usr/bin/vellhost ] || fail "remove left programs"
[ -s /var/lib/vell-agentd/agentd.db ] || fail "remove deleted the state"

echo "== purge: nothing of the packages left, the state gone"
# vell-host has no maintainer script, so nothing of it is left to purge.
known=()
for p in vell-agentd vell-host; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    known+=("$p")
  fi
done
[ "${known[*]}" = vell-agentd ] || fail "after remove dpkg knows '${known[*]}', not vell-agentd alone (its state)"
timeout 300 apt-get purge -y -q vell-agentd >"$work/purge.out" 2>&1 ||
  { cat "$work/purge.out"; fail "apt-get purge"; }
for p in vell-agentd vell-host; do
  ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' || fail "$p is still known to dpkg"
done
[ ! -e /var/lib/vell-agentd ] && [ ! -e /var/lib/private/vell-agentd ] || fail "purge left the state"
# A packaged path still there after the purge must have been there before the installation (a shared folder).
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    grep -qxF "$path" "$work/files-before" || fail "purge left $path"
  fi
done <"$work/files"
snapshot >"$work/after"
if ! diff "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" || true
  fail "the machine's files differ from before the installation"
fi
echo "ok: vell-agentd and vell-host $version built, lintian without errors, installed, removed and purged"

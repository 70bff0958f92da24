#!/usr/bin/env bash
# Installs what the software agent, the remote agent, the daemon, their tests and the load run need from Debian: the
# SIP parser, the MD5 library, OpenSSL (the TLS of the remote agent on Linux and of the daemon; the openssl tool and
# python3 serve the remote agent's test daemon), SQLite (the daemon's store), libmicrohttpd (its metrics page, which
# the tests parse with python3-prometheus-client), sipp (package sip-tester), Kamailio, for the end-to-end tests on a LAN of network namespaces iproute2, nftables (the NAT router), conntrack
# (its mappings, shown when a test fails) and procps (sysctl, for its timeouts), and systemd (its systemd-analyze
# scores the daemon's service file; nothing is started), lintian and dpkg-dev (the Debian packages: checked, and
# their dependencies computed), nsis and zip (the Windows installer and zip), libsystemd-dev (sd-bus: `vellhost
# standby` follows logind's sleep and wake), dbus-daemon and python3-dbusmock (its tests play logind on a bus of their
# own). Does nothing when all are there; quiet unless something fails.
set -euo pipefail

packages=(libosip2-dev nettle-dev sip-tester kamailio libssl-dev openssl python3 libsqlite3-dev iproute2 nftables
          conntrack procps systemd libmicrohttpd-dev python3-prometheus-client
          lintian dpkg-dev nsis zip
          libsystemd-dev dbus-daemon python3-dbusmock)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { apt-get install -y -q --no-install-recommends "${missing[@]}" >"$log" 2>&1 ||
       { apt-get update -q >>"$log" 2>&1 && apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$log" 2>&1; }; }; then
  cat "$log" >&2
  echo "deps-agent: could not install ${missing[*]}" >&2
  exit 1
fi
# Kamailio's package starts a system service; the load run starts its own instance on loopback instead.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet kamailio 2>/dev/null; then
  systemctl stop kamailio >/dev/null 2>&1 || true
fi

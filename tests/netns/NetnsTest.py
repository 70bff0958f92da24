#!/usr/bin/env python3
"""The sleep proxy deployed on a LAN of network namespaces, as README.md's "Letting the PC sleep" says.

Every party has an address of its own (the PC 10.77.0.2, the proxy 10.77.0.3, Kamailio as the registrar 10.77.0.4,
the caller 10.77.0.5, a second PC 10.77.0.6), joined by a bridge that lives in a namespace of its own; in the NAT
cases the proxy and the PC sit behind a router namespace doing nftables masquerade. On loopback every address is
127.0.0.1 and a call that goes to the wrong party still arrives; here it cannot.

One case a run (--case NAME; --list shows them), each registered with ctest. A case needs root and the tools; it
exits 77 (skipped) with the reason when either is missing. Every process is started in its own process group,
bounded in time and stopped by its pid; the namespaces and files are removed at the end, whatever happened. A
failing case prints what it checked, why it failed and the logs of every party; VELL_NETNS_LOGS=1 prints the logs
of a passing one too.
"""

import argparse
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from casetools import SKIP, Failure, Skip, check, run, step, tail, wait_for  # noqa: E402
PASSWORD = "s3cret-lan"
MACS = {"alice-pc": "02:00:5E:77:00:02", "bob-pc": "02:00:5E:77:00:06"}
USERS = {"alice-pc": "alice", "bob-pc": "bob"}
WOL_PORT = 9
SIP_PORT = 5060  # the proxy's --sip port, and the registrar's
# A case that runs longer than this is stopped, its logs shown and everything it made removed; ctest's own
# time-out is set above it, so the clean-up always gets to run.
CASE_BUDGET_S = 240


class Process:
    """A program started in a namespace as a process group of its own, its output in a file."""

    def __init__(self, lab, name, netns, argv, env=None):
        self.name = name
        self.log_path = os.path.join(lab.dir, "%s.%d.log" % (name, len(lab.processes)))
        with open(self.log_path, "wb") as out:
            # nsenter and unshare exec what they run, so the pid is the program's and a signal reaches it.
            self.popen = subprocess.Popen(["nsenter", "--net=/run/netns/" + netns, "--"] + argv, stdout=out,
                                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env,
                                          start_new_session=True)
        self.pid = self.popen.pid
        lab.processes.append(self)

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def wait_output(self, pattern, timeout_s, start=0):
        regex = re.compile(pattern)
        wait_for(lambda: regex.search(self.output(), start) or not self.running(), timeout_s)
        return regex.search(self.output(), start)

    def running(self):
        return self.popen.poll() is None

    def signal_group(self, sig):
        if self.running():
            os.killpg(self.pid, sig)

    def wait(self, timeout_s):
        try:
            return self.popen.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.running():
            self.signal_group(signal.SIGCONT)
            self.popen.send_signal(signal.SIGTERM)
            if self.wait(5) is None:
                self.popen.kill()
                self.popen.wait()
        # Whatever the program left in its group (Wine's server, Kamailio's workers) goes with it.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class Node:
    def __init__(self, netns, address, gateway=None):
        self.netns = netns
        self.address = address
        self.gateway = gateway


class Lab:
    """The namespaces, processes and files of one case; close() removes all of them."""

    def __init__(self, options):
        self.options = options
        self.tag = "vn%d%s" % (os.getpid() % 100000, secrets.token_hex(2))
        self.dir = tempfile.mkdtemp(prefix="vell-netns-")
        self.namespaces = []
        self.processes = []
        self.logs = []  # (title, callable giving the text) shown when the case fails

    def close(self):
        for process in reversed(self.processes):
            try:
                process.stop()
            except Exception as error:  # keep cleaning up
                print("could not stop %s (pid %d): %s" % (process.name, process.pid, error))
        for netns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", netns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def show_logs(self):
        for title, text in self.logs:
            try:
                body = text()
            except Exception as error:
                body = "(unavailable: %s)" % error
            print("==== %s\n%s" % (title, tail(body.rstrip()) or "(empty)"))

    def ns(self, role):
        name = "%s-%s" % (self.tag, role)
        run(["ip", "netns", "add", name])
        self.namespaces.append(name)
        run(["ip", "-n", name, "link", "set", "lo", "up"])
        return name

    def bridge(self, role):
        netns = self.ns(role)
        run(["ip", "-n", netns, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", netns, "link", "set", "br0", "up"])
        return netns

    def attach(self, bridge, netns, ifname, address, mac=None):
        # Both ends are made inside namespaces of the test's own: nothing appears in the machine's namespace.
        port = "p-" + netns[len(self.tag) + 1:][:12]
        run(["ip", "-n", bridge, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", netns])
        run(["ip", "-n", bridge, "link", "set", port, "master", "br0", "up"])
        if mac:
            run(["ip", "-n", netns, "link", "set", ifname, "address", mac])
        run(["ip", "-n", netns, "addr", "add", address + "/24", "broadcast", "+", "dev", ifname])
        run(["ip", "-n", netns, "link", "set", ifname, "up"])

    def host(self, role, bridge, address, gateway=None, mac=None):
        netns = self.ns(role)
        self.attach(bridge, netns, "eth0", address, mac)
        if gateway:
            run(["ip", "-n", netns, "route", "add", "default", "via", gateway])
        return Node(netns, address, gateway)

    def router(self, lan, lan_address, wan, wan_address, udp_timeout_s):
        netns = self.ns("router")
        self.attach(lan, netns, "lan", lan_address)
        self.attach(wan, netns, "wan", wan_address)
        run(["ip", "netns", "exec", netns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        rules = os.path.join(self.dir, "nat.nft")
        with open(rules, "w") as f:
            f.write("table ip vellnat {\n  chain post {\n"
                    "    type nat hook postrouting priority srcnat; policy accept;\n"
                    "    oifname \"wan\" masquerade\n  }\n}\n")
        run(["ip", "netns", "exec", netns, "nft", "-f", rules])
        for key in ("net.netfilter.nf_conntrack_udp_timeout", "net.netfilter.nf_conntrack_udp_timeout_stream"):
            run(["ip", "netns", "exec", netns, "sysctl", "-q", "-w", "%s=%d" % (key, udp_timeout_s)])
            _, value = run(["ip", "netns", "exec", netns, "sysctl", "-n", key])
            check(value.strip() == str(udp_timeout_s), "the router's %s is %s, not %d" % (key, value.strip(),
                                                                                       udp_timeout_s))
        self.logs.append(("the router's NAT mappings (conntrack -L)",
                          lambda: run(["ip", "netns", "exec", netns, "conntrack", "-L"], check_rc=False)[1]))
        return Node(netns, wan_address)

    def start(self, name, node, argv, env=None):
        return Process(self, name, node.netns, argv, env)


class Kamailio:
    def __init__(self, lab, node, max_expires, fix_nated=False):
        self.lab = lab
        self.node = node
        self.run_dir = tempfile.mkdtemp(prefix="kamailio.", dir=lab.dir)
        modules = subprocess.run("find /usr/lib /usr/local/lib -name sl.so -path '*kamailio*' 2>/dev/null | head -1",
                                 shell=True, stdout=subprocess.PIPE).stdout.decode().strip()
        check(modules, "Kamailio's modules are not installed")
        with open(os.path.join(HERE, "registrar.cfg.in")) as f:
            config = f.read()
        for key, value in (("@ADDRESS@", node.address), ("@MODULES@", os.path.dirname(modules)),
                           ("@RUN@", self.run_dir), ("@MAX_EXPIRES@", str(max_expires)), ("@PASSWORD@", PASSWORD)):
            config = config.replace(key, value)
        self.config = os.path.join(self.run_dir, "kamailio.cfg")
        with open(self.config, "w") as f:
            f.write(config)
        self.defines = ["-A", "WITH_FIX_NATED"] if fix_nated else []
        self.process = None
        self.runs = []
        lab.logs.append(("Kamailio's log", lambda: "\n".join("---- run %d\n%s" % (i + 1, p.output())
                                                               for i, p in enumerate(self.runs))))
        lab.logs.append(("Kamailio's bindings (ul.dump)", self.dump))

    def start(self):
        self.process = self.lab.start("kamailio", self.node, ["kamailio", "-f", self.config, "-DD", "-E", "-m", "32",
                                                              "-M", "8", "-Y", self.run_dir, "-P",
                                                              os.path.join(self.run_dir, "kamailio.pid")]
                                      + self.defines)
        self.runs.append(self.process)
        ready = wait_for(lambda: self.ctl("ul.dump")[0] == 0 or not self.process.running(), 15)
        check(ready and self.process.running(), "Kamailio did not start")

    def stop(self):
        self.process.stop()
        try:
            os.remove(os.path.join(self.run_dir, "ctl.sock"))
        except OSError:
            pass

    def ctl(self, *command):
        return run(["kamcmd", "-s", "unix:" + os.path.join(self.run_dir, "ctl.sock")] + list(command), timeout=10,
                   check_rc=False)

    def dump(self):
        return self.ctl("ul.dump")[1]

    def contacts(self, user):
        """The contact addresses of the user's bindings."""
        found = []
        current = None
        for line in self.dump().splitlines():
            line = line.strip()
            if line.startswith("AoR:"):
                current = line.split(":", 1)[1].strip()
            elif line.startswith("Address:") and current == user:
                found.append(line.split(":", 1)[1].strip())
        return found

    def wait_binding_at(self, user, address, timeout_s, port=None):
        """Waits until every binding of the user points at this address (and port, when given), and there is one."""
        where = re.escape(address) + (":%d([;>]|$)" % port if port else "([:;>]|$)")

        def at_address():
            contacts = self.contacts(user)
            return contacts and all(re.match(r"sips?:[^@]*@" + where, c) for c in contacts)
        return wait_for(at_address, timeout_s, 0.25)

    def register_times(self, source):
        """When REGISTERs came from this address (wall-clock seconds)."""
        found = re.findall(r"at (\d+\.\d+): REGISTER sip:\S+ from %s:" % re.escape(source), self.process.output())
        return [float(t) for t in found]


class Agentd:
    def __init__(self, lab, node):
        self.lab = lab
        self.node = node
        self.state = os.path.join(lab.dir, "agentd-state")
        self.hosts = {}  # host name -> token
        _, out = run([lab.options.agentd, "init", "--state", self.state])
        found = re.search(r"^fingerprint: (sha256:[0-9a-f]{64})$", out, re.M)
        check(found, "vell-agentd init printed no fingerprint:\n" + out)
        self.fingerprint = found.group(1)
        self.process = None
        self.runs = []
        lab.logs.append(("vell-agentd's log", lambda: "\n".join("---- run %d\n%s" % (i + 1, p.output())
                                                                for i, p in enumerate(self.runs))))
        lab.logs.append(("vell-agentd hosts", lambda: run([lab.options.agentd, "hosts", "--state", self.state],
                                                         check_rc=False)[1]))

    def pair(self, host, wake=None):
        argv = [self.lab.options.agentd, "pair", "--state", self.state, "--host", host, "--mac", MACS[host]]
        if wake:
            argv += ["--wake", wake]
        _, out = run(argv)
        token = re.search(r"^token: (\S+)$", out, re.M)
        check(token, "vell-agentd pair printed no token:\n" + out)
        check("fingerprint: " + self.fingerprint in out, "pair showed another fingerprint:\n" + out)
        self.hosts[host] = token.group(1)

    def serve(self, extra=()):
        # A short idle limit: a frozen PC's control connection is gone by the time it wakes, as after real sleep.
        self.process = self.lab.start("agentd", self.node, [self.lab.options.agentd, "serve", "--state", self.state,
                                                            "--control", self.node.address + ":5070", "--sip",
                                                            self.node.address + ":5060", "--idle-timeout", "1"]
                                      + list(extra))
        self.runs.append(self.process)
        check(self.process.wait_output(r"control: listening on", 10), "vell-agentd serve did not start")

    def log(self):
        return self.process.output()

    def count(self, pattern):
        return len(re.findall(pattern, self.log()))


class WakeListener:
    """A UDP socket on port 9 in a PC's namespace, as the PC's adapter would see a Wake-on-LAN packet."""

    def __init__(self, lab, name, node):
        self.path = os.path.join(lab.dir, "wol-%s.txt" % name)
        open(self.path, "w").close()
        self.process = lab.start("wol-" + name, node, [sys.executable, os.path.abspath(__file__), "listen",
                                                       self.path, str(CASE_BUDGET_S)])
        check(wait_for(lambda: "listening" in self.process.output() or not self.process.running(), 10)
              and self.process.running(), "the wake listener did not start:\n" + self.process.output())
        lab.logs.append(("magic packets seen on %s" % name, self.text))

    def text(self):
        with open(self.path) as f:
            return f.read()

    def packets(self):
        """(monotonic time, destination address, MAC or None for anything that is no magic packet)"""
        seen = []
        for line in self.text().splitlines():
            at, destination, _, payload = line.split(" ")
            seen.append((float(at), destination, MagicMac(bytes.fromhex(payload))))
        return seen


def MagicMac(payload):
    if len(payload) != 102 or payload[:6] != b"\xff" * 6 or payload[6:] != payload[6:12] * 16:
        return None
    return ":".join("%02X" % b for b in payload[6:12])


def Listen(path, seconds):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_PKTINFO", 8), 1)
    sock.bind(("0.0.0.0", WOL_PORT))
    print("listening", flush=True)
    deadline = time.monotonic() + seconds
    with open(path, "a") as out:
        while time.monotonic() < deadline:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                data, ancillary, _, source = sock.recvmsg(2048, 256)
            except socket.timeout:
                continue
            destination = "?"
            for level, kind, value in ancillary:
                if level == socket.IPPROTO_IP and kind == getattr(socket, "IP_PKTINFO", 8) and len(value) >= 12:
                    destination = socket.inet_ntoa(value[8:12])  # in_pktinfo.ipi_addr: the header's destination
            out.write("%.3f %s %s:%d %s\n" % (time.monotonic(), destination, source[0], source[1], data.hex()))
            out.flush()
    return 0


class Pc:
    """A PC on the LAN: its name resolves to its LAN address, and vellhost run --agentd keeps its account."""

    def __init__(self, lab, name, node):
        self.lab = lab
        self.name = name
        self.node = node
        self.hosts_file = os.path.join(lab.dir, "hosts-" + name)
        with open(self.hosts_file, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (node.address, name))
        self.wake = WakeListener(lab, name, node)
        self.vellhost = None

    def run(self, agentd, server, transport="udp", wine=False):
        options = self.lab.options
        if wine:
            command = [options.wine_run, options.win32_vellhost, "run", options.win32_plugin]
        else:
            command = [options.vellhost, "run", options.plugin]
        command += ["--server", server, "--port", "5060", "--transport", transport, "--user", USERS[self.name],
                    "--password-env", "VELL_LAN_PASSWORD", "--agentd", agentd.node.address + ":5070",
                    "--agentd-fingerprint", agentd.fingerprint, "--agentd-token-env", "VELL_LAN_TOKEN",
                    "--agentd-host", self.name, "--for", str(CASE_BUDGET_S), "--until-wake"]
        env = dict(os.environ, VELL_LAN_PASSWORD=PASSWORD, VELL_LAN_TOKEN=agentd.hosts[self.name])
        # Its own host name and hosts file, as a PC has: the plug-in's local-address lookup gives the LAN address.
        script = 'hostname "$1" && mount --bind "$2" /etc/hosts && shift 2 && exec "$@"'
        self.vellhost = self.lab.start("vellhost-" + self.name, self.node,
                                       ["unshare", "--uts", "--mount", "--", "sh", "-c", script, "sh", self.name,
                                        self.hosts_file] + command, env)
        self.lab.logs.append(("vellhost on %s" % self.name, self.vellhost.output))
        registered = self.vellhost.wait_output(r"Register: S_OK", 90 if wine else 30)
        check(registered, "vellhost on %s did not register through the proxy" % self.name)

    def sleep(self, agentd):
        """SIGSTOP to vellhost's process group: the PC sleeps; the proxy sees its connection go quiet."""
        self.vellhost.signal_group(signal.SIGSTOP)
        # The PC's last control connection, not one it made while awake, must be the one let go.
        def let_go():
            lines = re.findall(r"^control: host %s \(.*$" % re.escape(self.name), agentd.log(), re.M)
            return lines and lines[-1].endswith("its agents stay")
        time.sleep(0.5)
        check(wait_for(let_go, 10),
              "the proxy did not let %s's silent control connection go (keeping its agents)" % self.name)

    def wake_up_and_unregister(self):
        self.vellhost.signal_group(signal.SIGCONT)
        code = self.vellhost.wait(60)
        out = self.vellhost.output()
        check(code == 0, "vellhost on %s exited %s after the wake" % (self.name, code))
        for line in ("agentd connect: S_OK", "Register: S_OK",
                     "wake reason: 4 (ZUN_AGENT_REQUEST_VELL_ON_FILTER_MATCH)", "UnRegister: S_OK"):
            check(line in out, "vellhost on %s did not print %r" % (self.name, line))
        check(PASSWORD not in out, "vellhost printed the password")


class Caller:
    def __init__(self, lab, node, registrar):
        self.lab = lab
        self.node = node
        self.registrar = registrar
        self.calls = 0
        self.last = None
        lab.logs.append(("the last call (sipp)", lambda: self.last.output() if self.last else ""))

    def call(self, user):
        """One INVITE to user through the registrar; true when it was turned down with 486."""
        self.calls += 1
        trace = os.path.join(self.lab.dir, "call-%d" % self.calls)
        self.last = self.lab.start("sipp", self.node,
                                   ["sipp", "-sf", os.path.join(HERE, "caller-486.xml"), "-s", user, "-i",
                                    self.node.address, "-p", "5062", self.registrar.address + ":5060", "-m", "1",
                                    "-nostdin", "-timeout", "15s", "-timeout_error", "-trace_msg", "-message_file",
                                    trace + ".messages", "-trace_err", "-error_file", trace + ".errors"])
        code = self.last.wait(25)
        # sipp's messages and errors join its output, for the failure report.
        with open(self.last.log_path, "ab") as log:
            for suffix in (".messages", ".errors"):
                if os.path.exists(trace + suffix):
                    with open(trace + suffix, "rb") as f:
                        log.write(b"\n---- sipp " + suffix[1:].encode() + b"\n" + f.read())
        return code == 0

    def expect_486(self, user, why=""):
        check(self.call(user), "the call to %s was not turned down with 486 by the proxy%s" % (user, why))


# The cases. Each builds its LAN, deploys as README.md says and checks what must hold, with a line per step.

def Lan(lab, caller_addr="10.77.0.5"):
    lan = lab.bridge("lan")
    registrar = lab.host("reg", lan, "10.77.0.4")
    proxy = lab.host("proxy", lan, "10.77.0.3")
    caller = Caller(lab, lab.host("caller", lan, caller_addr), registrar)
    return lan, registrar, proxy, caller


def AddPc(lab, lan, name, address, gateway=None):
    return Pc(lab, name, lab.host(name, lan, address, gateway, MACS[name]))


def ExpectBindingAtProxy(kamailio, user, proxy, timeout_s=10):
    """Kamailio must send calls for user to the proxy's SIP address (as serve's --sip), not the PC's or another."""
    check(kamailio.wait_binding_at(user, proxy.address, timeout_s, SIP_PORT),
          "%s's binding is %s, not at the proxy's %s:%d: calls would not reach the proxy"
          % (user, kamailio.contacts(user), proxy.address, SIP_PORT))


def ExpectWake(pcs, mac, destination, after, what):
    """Magic packets for mac (and nothing else) reach every PC on the LAN, to the paired address."""
    def seen():
        return [p for p in pcs[0].wake.packets() if p[0] >= after]
    check(wait_for(seen, 5), "no magic packet reached %s %s" % (pcs[0].name, what))
    time.sleep(1)  # the rest of the burst
    for pc in pcs:
        for at, to, found in (p for p in pc.wake.packets() if p[0] >= after):
            check(found == mac, "%s saw a packet for %s %s; only %s may be woken" % (pc.name, found, what, mac))
            check(to == destination, "the magic packet went to %s, not to the paired %s" % (to, destination))


def CaseLan(lab, wake, expected_destination, wine=False):
    lan, registrar, proxy, caller = Lan(lab)
    pc = AddPc(lab, lan, "alice-pc", "10.77.0.2")
    kamailio = Kamailio(lab, registrar, max_expires=600)
    kamailio.start()
    agentd = Agentd(lab, proxy)
    agentd.pair("alice-pc", wake)
    agentd.serve()
    step("vellhost run --agentd on alice-pc (10.77.0.2) registers alice through the proxy (10.77.0.3)")
    pc.run(agentd, registrar.address, wine=wine)
    step("Kamailio holds alice's binding at the proxy's address, not the PC's")
    ExpectBindingAtProxy(kamailio, "alice", proxy)
    step("alice-pc sleeps (SIGSTOP); the caller (10.77.0.5) calls alice through Kamailio")
    pc.sleep(agentd)
    before = time.monotonic()
    caller.expect_486("alice")
    step("the magic packet for alice-pc's MAC reaches alice-pc, sent to %s" % expected_destination)
    ExpectWake([pc], MACS["alice-pc"], expected_destination, before, "after the call")
    step("alice-pc wakes (SIGCONT): wake reason 4, UnRegister, and Kamailio holds no binding for alice")
    pc.wake_up_and_unregister()
    check(wait_for(lambda: not kamailio.contacts("alice"), 10),
          "Kamailio still holds %s for alice after the UnRegister" % kamailio.contacts("alice"))


def CaseLanDefaultWake(lab):
    """pair without --wake (255.255.255.255:9): the call is turned down by the proxy and the PC woken"""
    CaseLan(lab, None, "255.255.255.255")


def CaseLanSubnetWake(lab):
    """pair --wake 10.77.0.255:9: the call is turned down by the proxy and the PC woken"""
    CaseLan(lab, "10.77.0.255:9", "10.77.0.255")


def CaseLanWine(lab):
    """vellhost.exe and vell.dll under Wine on the PC: the call is turned down by the proxy and the PC woken"""
    options = lab.options
    for path in (options.win32_vellhost, options.win32_plugin):
        if not os.path.exists(path):
            raise Skip("the win32 build (%s) is not there; build the win32 preset" % path)
    CaseLan(lab, "10.77.0.255:9", "10.77.0.255", wine=True)


def CaseTwoPcs(lab):
    """two PCs behind one proxy: a call to each wakes only its own PC"""
    lan, registrar, proxy, caller = Lan(lab)
    pcs = [AddPc(lab, lan, "alice-pc", "10.77.0.2"), AddPc(lab, lan, "bob-pc", "10.77.0.6")]
    kamailio = Kamailio(lab, registrar, max_expires=600)
    kamailio.start()
    agentd = Agentd(lab, proxy)
    for pc in pcs:
        agentd.pair(pc.name, "10.77.0.255:9")
    agentd.serve()
    for pc in pcs:
        step("%s registers %s through the proxy" % (pc.name, USERS[pc.name]))
        pc.run(agentd, registrar.address)
        ExpectBindingAtProxy(kamailio, USERS[pc.name], proxy)
    for pc in pcs:
        pc.sleep(agentd)
    for pc in pcs:
        others = [p for p in pcs if p is not pc]
        step("a call to %s: 486 from the proxy, magic packets for %s's MAC only" % (USERS[pc.name], pc.name))
        before = time.monotonic()
        caller.expect_486(USERS[pc.name])
        ExpectWake([pc] + others, MACS[pc.name], "10.77.0.255", before, "after the call to " + USERS[pc.name])
    for pc in pcs:
        step("%s wakes: reason 4 and UnRegister" % pc.name)
        pc.wake_up_and_unregister()
    check(wait_for(lambda: not kamailio.contacts("alice") and not kamailio.contacts("bob"), 10),
          "bindings are left after both UnRegisters:\n" + kamailio.dump())


def CaseNat(lab, fix_nated):
    wan = lab.bridge("wan")
    lan = lab.bridge("lan")
    registrar = lab.host("reg", wan, "10.77.0.4")
    caller = Caller(lab, lab.host("caller", wan, "10.77.0.5"), registrar)
    router = lab.router(lan, "10.78.0.1", wan, "10.77.0.1", udp_timeout_s=20)
    proxy = lab.host("proxy", lan, "10.78.0.3", gateway="10.78.0.1")
    pc = AddPc(lab, lan, "alice-pc", "10.78.0.2", gateway="10.78.0.1")
    kamailio = Kamailio(lab, registrar, max_expires=60, fix_nated=fix_nated)
    kamailio.start()
    agentd = Agentd(lab, proxy)
    agentd.pair("alice-pc", "10.78.0.255:9")
    agentd.serve()
    step("alice-pc registers alice through the proxy (10.78.0.3), which reaches Kamailio through the NAT")
    pc.run(agentd, registrar.address)
    step("Kamailio holds alice's binding at the NAT's public address %s" % router.address)
    check(kamailio.wait_binding_at("alice", router.address, 20),
          "alice's binding is %s, not at the NAT's public address %s: calls cannot reach the proxy"
          % (kamailio.contacts("alice"), router.address))
    check(wait_for(lambda: agentd.count(r"registered for 60 s"), 5),
          "the proxy did not take the 60 s Kamailio granted; it would refresh too late")
    pc.sleep(agentd)
    # Registrations last 60 s (refreshed about every 30 s) and the NAT forgets a mapping after 20 s of silence.
    # Calls 5 to 7 s apart fall at every phase of the refresh cycle; then, after a refresh, 23 s of quiet leave the
    # mapping to the proxy's keep-alives alone before the next call.
    start = time.time()

    def call(number, why):
        registers = kamailio.register_times(router.address)
        phase = time.time() - registers[-1] if registers else -1
        step("call %d at %.0f s, %.1f s after the last REGISTER%s" % (number, time.time() - start, phase, why))
        caller.expect_486("alice", " (call %d, %.1f s after the last REGISTER%s)" % (number, phase, why))
    number = 0
    for gap in (0, 5, 6, 7, 5, 6, 7):
        time.sleep(gap)
        number += 1
        call(number, "")
    before = len(kamailio.register_times(router.address))
    check(wait_for(lambda: len(kamailio.register_times(router.address)) > before, 40, 0.2),
          "the proxy did not refresh its registration within 40 s of calls and quiet (granted 60 s)")
    time.sleep(23)
    number += 1
    call(number, ", no call since")
    for gap in (5, 7):
        time.sleep(gap)
        number += 1
        call(number, "")


def CaseNatPlainRegistrar(lab):
    """the proxy behind a NAT, Kamailio without NAT handling: every call reaches the proxy"""
    CaseNat(lab, fix_nated=False)


def CaseNatFixingRegistrar(lab):
    """the proxy behind a NAT, Kamailio rewriting the Contact from the source: every call reaches the proxy"""
    CaseNat(lab, fix_nated=True)


def CaseRepeatedWake(lab):
    """a PC that did not wake is woken again by a call after --wake-interval, not by one within it"""
    lan, registrar, proxy, caller = Lan(lab)
    pc = AddPc(lab, lan, "alice-pc", "10.77.0.2")
    kamailio = Kamailio(lab, registrar, max_expires=600)
    kamailio.start()
    agentd = Agentd(lab, proxy)
    agentd.pair("alice-pc", "10.77.0.255:9")
    agentd.serve(["--wake-interval", "2"])
    pc.run(agentd, registrar.address)
    ExpectBindingAtProxy(kamailio, "alice", proxy)
    pc.sleep(agentd)
    step("the first call: 486 and a burst of magic packets; the PC stays asleep")
    first = time.monotonic()
    caller.expect_486("alice", " (the first call)")
    check(wait_for(lambda: pc.wake.packets(), 5), "no magic packet after the first call")
    first_packet = pc.wake.packets()[0][0]
    step("a second call within the 2 s interval: 486, and no packet beyond the first burst")
    second = time.monotonic()
    check(second - first < 1.5, "the second call came %.1f s after the first; it must come within 2 s"
          % (second - first))
    caller.expect_486("alice", " (the call within the interval)")
    time.sleep(max(0.0, first_packet + 2.5 - time.monotonic()))
    burst_end = first_packet + 1.0  # 3 packets 300 ms apart
    late = [p for p in pc.wake.packets() if p[0] > burst_end]
    check(not late, "a call within the wake interval sent %d more magic packets" % len(late))
    step("a third call after the interval, the PC still asleep: 486 and the magic packet again")
    third = time.monotonic()
    caller.expect_486("alice", " (the call after the interval)")
    check(wait_for(lambda: [p for p in pc.wake.packets() if p[0] >= third], 5),
          "no magic packet for the call %.1f s after the first wake, though the PC has not come back"
          % (third - first_packet))
    check(all(p[2] == MACS["alice-pc"] for p in pc.wake.packets()), "a packet for another MAC was sent")


def CaseRegistrarRestart(lab, transport):
    lan, registrar, proxy, caller = Lan(lab)
    pcs = [AddPc(lab, lan, "alice-pc", "10.77.0.2"), AddPc(lab, lan, "bob-pc", "10.77.0.6")]
    kamailio = Kamailio(lab, registrar, max_expires=60)
    kamailio.start()
    agentd = Agentd(lab, proxy)
    for pc in pcs:
        agentd.pair(pc.name, "10.77.0.255:9")
    agentd.serve()
    for pc in pcs:
        step("%s registers %s through the proxy over %s" % (pc.name, USERS[pc.name], transport.upper()))
        pc.run(agentd, registrar.address, transport)
        ExpectBindingAtProxy(kamailio, USERS[pc.name], proxy)
    for pc in pcs:
        pc.sleep(agentd)
    step("Kamailio is restarted while both PCs sleep; it has lost every binding")
    kamailio.stop()
    time.sleep(1)
    kamailio.start()
    check(not kamailio.contacts("alice") and not kamailio.contacts("bob"), "the restarted Kamailio kept bindings")
    # Over TCP the proxy sees its connection close and registers again (retrying while Kamailio is still down),
    # well before its next refresh; over UDP nothing tells it, and the binding comes back at that refresh
    # (registrations last 60 s, refreshed about every 30 s).
    limit = 20 if transport == "tcp" else 45
    step("both bindings come back at the proxy within %d s, and no PC is woken" % limit)
    restarted = time.monotonic()
    problems = []
    for user in ("alice", "bob"):
        left = max(1, limit - (time.monotonic() - restarted))
        if not kamailio.wait_binding_at(user, proxy.address, left, SIP_PORT):
            problems.append("%s's binding did not come back at the proxy within %d s of the restart (now %s)"
                            % (user, limit, kamailio.contacts(user)))
    time.sleep(1)
    for pc in pcs:
        if pc.wake.packets():
            problems.append("%s was sent %d magic packets during the registrar's restart"
                            % (pc.name, len(pc.wake.packets())))
    wakes = re.findall(r"^.*asks to wake the host.*$", agentd.log(), re.M)
    if wakes:
        problems.append("the proxy asked to wake a host during the restart:\n  " + "\n  ".join(wakes))
    check(not problems, "\n".join(problems))
    step("a call to alice after the restart is turned down by the proxy and wakes alice-pc only")
    before = time.monotonic()
    caller.expect_486("alice", " after the registrar's restart")
    ExpectWake(pcs, MACS["alice-pc"], "10.77.0.255", before, "after the call to alice")


def CaseRegistrarRestartUdp(lab):
    """Kamailio restarted while the PCs sleep (UDP): no wake, the bindings come back at the next refresh"""
    CaseRegistrarRestart(lab, "udp")


def CaseRegistrarRestartTcp(lab):
    """Kamailio restarted while the PCs sleep (TCP): no wake, the proxy registers again when the connection closes"""
    CaseRegistrarRestart(lab, "tcp")


CASES = {case.__name__[4:]: case for case in (CaseLanDefaultWake, CaseLanSubnetWake, CaseLanWine, CaseTwoPcs,
                                              CaseNatPlainRegistrar, CaseNatFixingRegistrar, CaseRepeatedWake,
                                              CaseRegistrarRestartUdp, CaseRegistrarRestartTcp)}


def Missing(options, case):
    if os.geteuid() != 0:
        return "not root: network namespaces need root"
    tools = ["ip", "nsenter", "unshare", "mount", "sipp", "kamailio", "kamcmd"]
    if case.startswith("Nat"):
        tools += ["nft", "conntrack", "sysctl"]
    if case == "LanWine":
        tools += ["wine"]
    absent = [t for t in tools if not shutil.which(t)]
    if absent:
        return "missing %s (scripts/deps-agent.sh installs them)" % ", ".join(absent)
    for path in (options.agentd, options.vellhost, options.plugin):
        if not os.path.exists(path):
            return "%s is not built" % path
    return None


def Main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", help="the case to run")
    parser.add_argument("--list", action="store_true", help="list the cases")
    parser.add_argument("--agentd", default="")
    parser.add_argument("--vellhost", default="")
    parser.add_argument("--plugin", default="")
    parser.add_argument("--wine-run", default="")
    parser.add_argument("--win32-vellhost", default="")
    parser.add_argument("--win32-plugin", default="")
    if len(sys.argv) > 1 and sys.argv[1] == "listen":
        return Listen(sys.argv[2], float(sys.argv[3]))
    options = parser.parse_args()
    if options.list:
        for name, case in CASES.items():
            print("%-24s %s" % (name, case.__doc__))
        return 0
    if options.case not in CASES:
        parser.error("--case takes one of " + ", ".join(CASES))
    case = CASES[options.case]
    print("== %s: %s" % (options.case, case.__doc__), flush=True)
    missing = Missing(options, options.case)
    if missing:
        print("SKIPPED: " + missing)
        return SKIP

    def stop(signum, _):
        raise Failure("stopped by signal %d" % signum if signum != signal.SIGALRM else
                      "the case ran longer than %d s" % CASE_BUDGET_S)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGALRM):
        signal.signal(sig, stop)
    signal.alarm(CASE_BUDGET_S)
    lab = Lab(options)
    started = time.monotonic()
    try:
        case(lab)
        print("PASSED in %.0f s" % (time.monotonic() - started))
        if os.environ.get("VELL_NETNS_LOGS"):
            lab.show_logs()
        return 0
    except Skip as reason:
        print("SKIPPED: %s" % reason)
        return SKIP
    except Failure as failure:
        print("FAILED after %.0f s: %s" % (time.monotonic() - started, failure), flush=True)
        signal.alarm(0)
        lab.show_logs()
        return 1
    finally:
        signal.alarm(0)
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
        lab.close()


if __name__ == "__main__":
    sys.exit(Main())

#!/usr/bin/env python3
"""A fake vell-agentd for the TLS tests of the remote agent's client, on both builds.

    fake_agentd.py [--token-env NAME] [--expect TEXT]... [--reject TEXT]... [--expect-credential TEXT]
                   [--expect-slots N,N,...] [--expect-host NAME] [--expect-exit N] -- PROGRAM [ARGS...]

Makes two self-signed P-256 certificates and an RSA one with the openssl tool, serves TLS (Python's ssl, that is
OpenSSL) on an ephemeral port of 127.0.0.1 with the first, runs PROGRAM (a test, possibly through Wine) with
VELL_FAKE_AGENTD_PORT, VELL_FAKE_AGENTD_FINGERPRINT (the served certificate) and VELL_FAKE_AGENTD_OTHER_FINGERPRINT
(one it never serves) in its environment, and exits with its exit code. Two more ports serve suites our clients must
refuse, TLS 1.2 only: VELL_FAKE_AGENTD_CBC_PORT ECDHE with CBC ciphers only, with the first certificate, and
VELL_FAKE_AGENTD_RSA_KX_PORT AES-GCM with RSA key exchange only, with the RSA certificate, whose fingerprint is
VELL_FAKE_AGENTD_RSA_FINGERPRINT. At the end it prints each TLS version and suite it negotiated. In ARGS, {port} and
{fingerprint} are replaced by those values. --token-env puts the accepted token in the variable NAME. With --expect
or --reject the program's output (standard output and error) is checked to hold (or not hold) each TEXT;
--expect-credential checks the text of the SipAgentAddCredential calls, --expect-slots the slots of every CALL in
order, --expect-host that every HELLO gave that host name ({hostname}: this machine's); --expect-exit N makes exit
code N the program's success (0 by default). The HELLO's host name picks how the daemon behaves on that connection
(any name not below behaves as good):

    good         HELLO with token "tls-token" accepted (any other: E_ACCESSDENIED, then close); every CALL answered
                 S_OK with its out values: a handle of 1000 + slot, except AddSipDocument, whose handle is the
                 length of the text it carried, and AgentGetStatus, which says stopped, reason 4; any other
                 frame gets ERROR 6 (unknown type) and a close, as from a daemon older than that frame
    silent       HELLO accepted, then no CALL is ever answered
    hello-silent the HELLO is never answered
    flaky        the first connection of this name is closed on its first CALL without an answer; later ones are good
    idle-close   answers the first CALL, then sends ERROR 5 (idle timeout) and closes, as the daemon does when the
                 host is silent; later connections do the same
    garbage      answers a CALL with bytes that are no frame
    oversized    answers a CALL with a frame header announcing 70000 bytes
    truncated    answers a CALL with half a RESULT, then closes
    never-...    must never be seen: a client that says HELLO with such a name (one that was to refuse the
                 daemon's certificate or suites before sending a byte) fails the run

Every wait is bounded: a connection lives at most 30 s, the whole run 240 s.
"""
import hashlib
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

E_ACCESSDENIED = 0x80070005
HELLO, HELLO_OK, CALL, RESULT, ERROR = 1, 2, 16, 17, 32
SLOTS_WITH_HANDLE = {5, 7, 19, 22, 25}

lock = threading.Lock()
connections_by_host = {}
negotiated = set()
credentials = []
slots = []


def make_certificate(directory, name, key_options=("ec", "-pkeyopt", "ec_paramgen_curve:P-256")):
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key_options, "-nodes",
                    "-subj", "/CN=vell-agentd-test-" + name, "-days", "2", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return key, cert, "sha256:" + hashlib.sha256(der).hexdigest()


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = read_exactly(conn, 4)
    if head is None:
        return None
    (length,) = struct.unpack("<I", head)
    if length < 8 or length > 65536:
        return None
    rest = read_exactly(conn, length)
    if rest is None:
        return None
    version, kind, ident = struct.unpack("<HHI", rest[:8])
    return kind, ident, rest[8:]


def frame(kind, ident, payload):
    return struct.pack("<IHHI", 8 + len(payload), 1, kind, ident) + payload


def u32s(*values):
    return b"".join(struct.pack("<I", v) for v in values)


def strings(payload, offset):
    (n,) = struct.unpack_from("<I", payload, offset)
    return payload[offset + 4:offset + 4 + n], offset + 4 + n


def answer(slot, payload, ident):
    if slot == 5:
        text, _ = strings(payload, 4)
        return frame(RESULT, ident, u32s(0, len(text)))
    if slot in SLOTS_WITH_HANDLE:
        return frame(RESULT, ident, u32s(0, 1000 + slot))
    if slot == 14:
        return frame(RESULT, ident, u32s(0, 1, 0, 4, 0, 0, 0))
    if slot == 16:
        return frame(RESULT, ident, u32s(0, 0, 0, 0))
    return frame(RESULT, ident, u32s(0))


def serve(conn):
    try:
        hello = read_frame(conn)
        if hello is None or hello[0] != HELLO:
            return
        host, offset = strings(hello[2], 0)
        token, _ = strings(hello[2], offset)
        host = host.decode("ascii", "replace")
        with lock:
            connections_by_host[host] = connections_by_host.get(host, 0) + 1
            nth = connections_by_host[host]
        if host.startswith("never-"):
            return
        if host == "hello-silent":
            time.sleep(10)
            return
        if token != b"tls-token":
            conn.sendall(frame(HELLO_OK, hello[1], u32s(E_ACCESSDENIED)))
            return
        conn.sendall(frame(HELLO_OK, hello[1], u32s(0)))
        calls = 0
        while True:
            request = read_frame(conn)
            if request is None:
                return
            if request[0] != CALL:
                # As a daemon that predates a frame type answers it: ERROR "unknown type", then close.
                message = b"unknown frame type"
                conn.sendall(frame(ERROR, request[1], u32s(6, len(message)) + message))
                return
            calls += 1
            (slot,) = struct.unpack_from("<I", request[2], 0)
            ident = request[1]
            with lock:
                slots.append(slot)
                if slot == 19:
                    credentials.append(strings(request[2], 28)[0])
            if host == "silent":
                continue
            if host == "flaky" and nth == 1:
                return
            if host == "garbage":
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")
                continue
            if host == "oversized":
                conn.sendall(struct.pack("<I", 70000) + b"\x01\x00\x11\x00" + u32s(ident) + b"x" * 100)
                continue
            if host == "truncated":
                conn.sendall(answer(slot, request[2], ident)[:10])
                return
            conn.sendall(answer(slot, request[2], ident))
            if host == "idle-close":
                message = b"idle"
                conn.sendall(frame(ERROR, 0, u32s(5, len(message)) + message))
                return
    except (OSError, ssl.SSLError, struct.error):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    args = sys.argv[1:]
    expect, reject, expect_credential, expect_slots, token_env, expect_exit = [], [], None, None, None, None
    expect_host = None
    while args and args[0] != "--":
        option = args.pop(0)
        if not args:
            break
        value = args.pop(0)
        if option == "--expect":
            expect.append(value)
        elif option == "--reject":
            reject.append(value)
        elif option == "--expect-credential":
            expect_credential = value.encode()
        elif option == "--expect-slots":
            expect_slots = [int(v) for v in value.split(",")]
        elif option == "--expect-host":
            expect_host = value.replace("{hostname}", socket.gethostname())
        elif option == "--expect-exit":
            expect_exit = int(value)
        elif option == "--token-env":
            token_env = value
        else:
            args = []
    if len(args) < 2 or args[0] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as directory:
        key, cert, fingerprint = make_certificate(directory, "served")
        _, _, other = make_certificate(directory, "other")
        rsa_key, rsa_cert, rsa_fingerprint = make_certificate(directory, "rsa", ("rsa:2048",))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(cert, key)
        # A server of the old kind, whose suites only a client that offers them accepts (set_ciphers rules 1.2 only).
        cbc = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cbc.minimum_version = cbc.maximum_version = ssl.TLSVersion.TLSv1_2
        cbc.set_ciphers("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:"
                        "ECDHE-ECDSA-AES256-SHA384")
        cbc.load_cert_chain(cert, key)
        rsa_kx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        rsa_kx.minimum_version = rsa_kx.maximum_version = ssl.TLSVersion.TLSv1_2
        rsa_kx.set_ciphers("AES128-GCM-SHA256:AES256-GCM-SHA384")
        rsa_kx.load_cert_chain(rsa_cert, rsa_key)
        listeners = {}
        for tls in (context, cbc, rsa_kx):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(16)
            listener.setblocking(False)
            listeners[listener] = tls
        ports = [listener.getsockname()[1] for listener in listeners]
        port = ports[0]

        env = dict(os.environ)
        env["VELL_FAKE_AGENTD_PORT"] = str(port)
        env["VELL_FAKE_AGENTD_FINGERPRINT"] = fingerprint
        env["VELL_FAKE_AGENTD_OTHER_FINGERPRINT"] = other
        env["VELL_FAKE_AGENTD_CBC_PORT"] = str(ports[1])
        env["VELL_FAKE_AGENTD_RSA_KX_PORT"] = str(ports[2])
        env["VELL_FAKE_AGENTD_RSA_FINGERPRINT"] = rsa_fingerprint
        if token_env:
            env[token_env] = "tls-token"
        command = [a.replace("{port}", str(port)).replace("{fingerprint}", fingerprint) for a in args[1:]]
        capture = bool(expect or reject)
        output = tempfile.TemporaryFile() if capture else None
        child = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT if capture else None)
        deadline = time.monotonic() + 240
        while child.poll() is None and time.monotonic() < deadline:
            ready, _, _ = select.select(list(listeners), [], [], 0.5)
            for listener in ready:
                try:
                    raw, _ = listener.accept()
                except BlockingIOError:
                    continue
                raw.setblocking(True)
                raw.settimeout(30)
                def handshake_and_serve(raw=raw, tls=listeners[listener]):
                    try:
                        conn = tls.wrap_socket(raw, server_side=True)
                    except (OSError, ssl.SSLError):
                        raw.close()
                        return
                    with lock:
                        negotiated.add("%s %s" % (conn.version(), conn.cipher()[0]))
                    serve(conn)
                threading.Thread(target=handshake_and_serve, daemon=True).start()
        if child.poll() is None:
            child.kill()
            print("fake_agentd: the test did not end within 240 s", file=sys.stderr)
            return 1
        status = child.returncode
        if expect_exit is not None:
            if status != expect_exit:
                print("fake_agentd: exit code %d, expected %d" % (status, expect_exit), file=sys.stderr)
            status = 0 if status == expect_exit else 1
        elif status == 0 and not connections_by_host:
            # A program that never reached us (say, one that could not start) has tested nothing.
            print("fake_agentd: the test passed without a single HELLO", file=sys.stderr)
            status = 1
        if capture:
            output.seek(0)
            text = output.read().decode("utf-8", "replace").replace("\r", "")
            sys.stdout.write(text)
            for t in expect:
                if t not in text:
                    print("fake_agentd: missing in the output: [%s]" % t, file=sys.stderr)
                    status = status or 1
            for t in reject:
                if t in text:
                    print("fake_agentd: unexpected in the output: [%s]" % t, file=sys.stderr)
                    status = status or 1
        with lock:
            print("fake_agentd: CALL slots %s" % ",".join(str(v) for v in slots), file=sys.stderr)
            print("fake_agentd: negotiated %s" % ", ".join(sorted(negotiated)), file=sys.stderr)
            seen = sorted(h for h in connections_by_host if h.startswith("never-"))
            if seen:
                print("fake_agentd: HELLO from %s, which was to refuse the daemon before it" % seen, file=sys.stderr)
                status = status or 1
            if expect_credential is not None and credentials != [expect_credential]:
                print("fake_agentd: credential calls carried %d texts, not the one expected" % len(credentials),
                      file=sys.stderr)
                status = status or 1
            if expect_host is not None and set(connections_by_host) != {expect_host}:
                print("fake_agentd: HELLO host names %s, expected only %s" % (sorted(connections_by_host),
                                                                           expect_host), file=sys.stderr)
                status = status or 1
            if expect_slots is not None and slots != expect_slots:
                print("fake_agentd: expected CALL slots %s" % ",".join(str(v) for v in expect_slots),
                      file=sys.stderr)
                status = status or 1
        return status


if __name__ == "__main__":
    sys.exit(main())

"""What the Python test drivers (tests/netns, tests/installer) share: one case a run, its outcome and the commands
it runs, each bounded in time with its output kept for the failure message."""

import subprocess
import time

# ctest's SKIP_RETURN_CODE for a case whose tools or rights are missing.
SKIP = 77


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def step(text):
    print("-- " + text, flush=True)


def run(argv, timeout=30, check_rc=True, cwd=None, env=None):
    """Runs argv to its end (subprocess.TimeoutExpired past timeout), standard input empty; returns its exit code
    and its standard output and error together. A non-zero exit is a Failure unless check_rc is false."""
    done = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, timeout=timeout)
    out = done.stdout.decode(errors="replace")
    if check_rc and done.returncode != 0:
        raise Failure("%s exited %d:\n%s" % (" ".join(argv), done.returncode, out))
    return done.returncode, out


def wait_for(predicate, timeout_s, interval_s=0.1):
    """predicate's first true value within timeout_s, or its last false one."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval_s)


def tail(text, limit=12000):
    return text if len(text) <= limit else "[...]\n" + text[-limit:]

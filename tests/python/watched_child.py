"""What the tests share about processes: whether the module is sanitized, how much memory a
process holds, and a child process watched while it runs a script."""
import json
import os
import queue
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

# Set by `make test-sanitize`: the module runs under AddressSanitizer, which reserves far more
# address space than any limit leaves and keeps freed memory in quarantine.
SANITIZED = bool(os.environ.get("TERVALO_SANITIZED"))

# A child whose resident memory passes this is killed: its refusal did not come in time.
RSS_LIMIT = 3 << 30


# Child-script code (with os and resource imported) that lets the child start EXTRA more threads
# than it has: as the superuser, whom the limit does not bind, the child first becomes an
# unprivileged user, and the limit is shared by every process of that user.
THREAD_LIMIT = r"""
if os.getuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
    used = 1
else:
    used = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/status") as f:
                status = f.read()
        except OSError:
            continue
        if int(status.split("Uid:")[1].split()[0]) == os.getuid():
            used += int(status.split("Threads:")[1].split()[0])
resource.setrlimit(resource.RLIMIT_NPROC, (used + EXTRA, used + EXTRA))
"""


def rss_bytes(pid="self"):
    """A process's resident memory in bytes; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def child_env(threads=None, **extra):
    """This environment with TERVALO_NUM_THREADS set to `threads`, or unset for None."""
    env = dict(os.environ)
    env.pop("TERVALO_NUM_THREADS", None)
    if threads is not None:
        env["TERVALO_NUM_THREADS"] = str(threads)
    env.update(extra)
    return env


# Whether a child can be shown a made-up /proc/meminfo (see meminfo_prefix).
CAN_FAKE_MEMINFO = os.geteuid() == 0 and shutil.which("unshare") is not None


def meminfo_prefix(directory, available_bytes):
    """A command prefix under which the child runs in a private mount namespace where
    /proc/meminfo says `available_bytes` can be had (the superuser only)."""
    path = os.path.join(directory, "meminfo")
    with open(path, "w") as f:
        kb = available_bytes >> 10
        f.write(f"MemTotal: {2 * kb} kB\nMemFree: {kb} kB\nMemAvailable: {kb} kB\n"
                "SwapTotal: 0 kB\nSwapFree: 0 kB\n")
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /proc/meminfo && exec "$@"', path]


class Child:
    """A Python child running `script` with `args`. Its lines are read one at a time while a
    watchdog kills it (failing the test) when its memory passes RSS_LIMIT or it outlives
    `timeout`; the timeout is for a hung child, not a measure of speed."""

    def __init__(self, script, *args, timeout=120.0, env=None, prefix=(), **popen):
        self.proc = subprocess.Popen([*prefix, sys.executable, "-c", textwrap.dedent(script),
                                      *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env or child_env(),
                                     **popen)
        self.deadline = time.monotonic() + timeout
        self.ended = False
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self):
        """The next line the child prints; None once it has ended."""
        while not self.ended:
            try:
                line = self.lines.get(timeout=0.005)
                self.ended = line is None
                return line
            except queue.Empty:
                pass
            rss = rss_bytes(self.proc.pid)
            if rss > RSS_LIMIT or time.monotonic() > self.deadline:
                self.kill()
                pytest.fail(f"child killed at {rss >> 20} MB resident")
        return None

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def finish(self):
        """Waits for the end; the child must exit with 0."""
        while self.line() is not None:
            pass
        assert self.proc.wait() == 0, self.proc.stderr.read()

    def result(self):
        """The child's last line, read as JSON, once it exited with 0."""
        last = None
        while (line := self.line()) is not None:
            last = line
        self.finish()
        return json.loads(last)

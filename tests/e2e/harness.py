"""Shared helpers for the end-to-end suites: run the real velmard binary on a generated
configuration in a temporary directory, read its log with bounded waits, stop it cleanly.

Every wait has a generous deadline and polls; nothing sleeps for a fixed time to let
something happen."""

import os
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import uuid

import yaml

BUILD_DIR = os.environ.get("VELMARD_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("VELMARD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
DEADLINE = float(os.environ.get("VELMARD_E2E_DEADLINE", "60"))


def binary(name="velmard"):
    """Path of a built executable (searched below the build directory)."""
    for root, _dirs, files in os.walk(BUILD_DIR):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    raise FileNotFoundError(f"{name} not found below {BUILD_DIR}")


def unique(prefix="velmard-test"):
    """A name no other test uses: for abstract sockets and shared-memory queue paths."""
    return f"{prefix}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port chosen by the kernel (TCP by default, socket.SOCK_DGRAM for UDP)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, timeout=DEADLINE, interval=0.02):
    """Polls condition() until it is truthy or the deadline passes; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def end_process(proc, timeout=DEADLINE):
    """Ends a peer server the test started: SIGTERM, then SIGKILL if it outlives timeout."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def shm_objects(prefix):
    """Names of /dev/shm objects whose name starts with prefix (without the leading slash)."""
    prefix = prefix.lstrip("/")
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(prefix))


class Daemon:
    """A running velmard. Use as a context manager; stop() sends SIGTERM and waits."""

    def __init__(self, config, args=(), env=None, tmpdir=None):
        self.tmp = tmpdir or tempfile.mkdtemp(prefix="velmard-e2e-")
        self.config_path = os.path.join(self.tmp, "config.yaml")
        with open(self.config_path, "w") as f:
            f.write(config if isinstance(config, str) else yaml.safe_dump(config, sort_keys=False))
        self.args = list(args)
        self.env = dict(os.environ, **(env or {}))
        self._out = []
        self._err = []
        self._lock = threading.Lock()
        self.proc = None
        self._pumps = []

    def start(self):
        self.proc = subprocess.Popen([binary(), "--config", self.config_path, *self.args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, text=True, errors="replace")
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            pump = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            pump.start()
            self._pumps.append(pump)
        return self

    def _pump(self, stream, sink):
        for line in stream:
            with self._lock:
                sink.append(line)

    @property
    def stdout(self):
        with self._lock:
            return "".join(self._out)

    @property
    def stderr(self):
        with self._lock:
            return "".join(self._err)

    def wait_for_log(self, needle, timeout=DEADLINE):
        """Waits until needle appears on standard output; fails with the log otherwise."""
        if not wait_until(lambda: needle in self.stdout or self.proc.poll() is not None, timeout):
            raise AssertionError(f"timed out waiting for {needle!r}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")
        if needle not in self.stdout:
            wait_until(lambda: needle in self.stdout, 2)
        if needle not in self.stdout:
            raise AssertionError(f"exited ({self.proc.returncode}) before {needle!r}\n--- stdout\n"
                                 f"{self.stdout}\n--- stderr\n{self.stderr}")

    def stop(self, sig=signal.SIGTERM, timeout=DEADLINE):
        """Signals the daemon and waits for it; returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"daemon did not stop\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")
        # The process has gone: read what it wrote up to the end before anyone looks at it.
        for pump in self._pumps:
            pump.join(timeout)
        return self.proc.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_velmard(args, timeout=DEADLINE, env=None):
    """Runs velmard to completion; returns CompletedProcess with text output."""
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))


# Collector-to-aggregator datagrams, built by hand as the collector would send them.
COUNTER, GAUGE, GAUGE_ADD, GAUGE_SUB, TIMING = range(5)


def metric_frame(name, tag, payload):
    """One frame: the big-endian record length, then the little-endian record (name length,
    name, kind tag, payload; timings in nanoseconds)."""
    raw = name.encode()
    record = struct.pack("<Q", len(raw)) + raw + struct.pack("<IQ", tag, payload)
    return struct.pack(">I", len(record)) + record


def send_datagram(port, *frames, host="127.0.0.1"):
    """Sends the frames back to back in one UDP datagram."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"".join(frames), (host, port))

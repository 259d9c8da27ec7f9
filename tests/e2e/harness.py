"""Shared helpers for the end-to-end suites: run the real velmard binary on a generated
configuration in a temporary directory, read its log with bounded waits, stop it cleanly.

Every wait has a generous deadline and polls; nothing sleeps for a fixed time to let
something happen."""

import atexit
import csv
import fcntl
import io
import json
import os
import random
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import uuid

import yaml

BUILD_DIR = os.environ.get("VELMARD_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
SOURCE_DIR = os.environ.get("VELMARD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
DEADLINE = float(os.environ.get("VELMARD_E2E_DEADLINE", "60"))

# Every daemon of the suites keeps its cache (where a stop leaves its interval in progress)
# below a temporary directory, never in the user's: Daemon gives each its own, and whatever
# else starts velmard with this environment shares this process's.
_CACHE_ROOT = tempfile.mkdtemp(prefix="velmard-e2e-cache-")
atexit.register(shutil.rmtree, _CACHE_ROOT, True)
os.environ["XDG_CACHE_HOME"] = _CACHE_ROOT


def binary(name="velmard"):
    """Path of a built executable (searched below the build directory)."""
    for root, _dirs, files in os.walk(BUILD_DIR):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    raise FileNotFoundError(f"{name} not found below {BUILD_DIR}")


def sanitized_build():
    """Whether the binaries under test carry a sanitizer, whose shadow memory and quarantine of
    freed blocks make resident memory larger and slower to come back."""
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            return any(line.startswith("CMAKE_BUILD_TYPE:") and line.strip().split("=", 1)[1] in ("AsanUbsan", "Tsan")
                       for line in f)
    except OSError:
        return False


def unique(prefix="velmard-test"):
    """A name no other test uses: for abstract sockets and shared-memory queue paths."""
    return f"{prefix}-{os.getpid()}-{uuid.uuid4().hex[:8]}"


class PortReservation:
    """A loopback port held by a bound socket that never listens: nobody else can bind it while
    the reservation lives, and a TCP connection to it is refused. Hand the socket itself to the
    test's own server (take()), or close the reservation once the peer it was meant for has bound
    the port. reuse_port=True is for peers that bind with SO_REUSEPORT themselves (carbon): they
    can share the port with the reservation, nobody else can."""

    def __init__(self, kind=socket.SOCK_STREAM, reuse_port=False):
        self.sock = socket.socket(socket.AF_INET, kind)
        if reuse_port:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def take(self):
        """The bound socket, now owned by the caller."""
        sock, self.sock = self.sock, None
        return sock

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


_STATES = {socket.SOCK_STREAM: ("tcp", "0A"),  # TCP_LISTEN
           socket.SOCK_DGRAM: ("udp", "07")}   # TCP_CLOSE: bound, not connected


def bound_ports(pid, kind=socket.SOCK_DGRAM):
    """The (address, port) pairs a running process has bound: listening sockets for TCP,
    unconnected ones for UDP, IPv4 and IPv6, read from /proc and matched to the process's own
    socket inodes. Empty once the process has gone."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue  # closed meanwhile
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    table, state = _STATES[kind]
    found = []
    for name, family in ((table, socket.AF_INET), (table + "6", socket.AF_INET6)):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] != state or fields[9] not in inodes:
                continue
            address, port = fields[1].split(":")
            raw = bytes.fromhex(address)
            # The kernel prints each 32-bit word of the address in host (little-endian) order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            found.append((socket.inet_ntop(family, raw), int(port, 16)))
    return found


def wait_for_bound_port(proc, kind=socket.SOCK_DGRAM, address="127.0.0.1", what="process",
                        timeout=None):
    """Waits until the running process proc (a Popen) has sockets of kind bound on address,
    all on one port (the receive threads of one input share it), and returns that port; fails
    if the process ends first or binds several ports."""
    def ports():
        return sorted({p for a, p in bound_ports(proc.pid, kind) if a == address})

    found = wait_until(lambda: ports() or proc.poll() is not None, DEADLINE if timeout is None else timeout)
    found = ports()
    if len(found) != 1:
        raise AssertionError(f"{what} has bound {found or 'no'} {_STATES[kind][0]} port(s) on {address}"
                             f" (exit status {proc.poll()})")
    return found[0]


# Ports the suites write into a configuration themselves. The aggregator binds its UDP
# listen address with SO_REUSEPORT, so a second daemon of the same user on that port would
# not fail but take part of the datagrams, and a SO_REUSEPORT bind to port 0 may be given a
# port such a group already holds. These ports therefore come from outside the kernel's
# ephemeral range, where no automatic bind lands, and are claimed through lock files shared
# by every suite on the host; a claim lasts as long as the test process.
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "velmard-e2e-ports")
_claimed = []


def _claimable_ports():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low, high = (int(v) for v in f.read().split())
    below, above = range(max(10000, low - 10000), low), range(high + 1, 65536)
    for ports in (below, above):
        if len(ports) >= 1000:
            return ports
    return range(1024, 65536)  # no room outside: the locks and the check below still hold


def _port_in_use(port):
    """Whether any socket of this network namespace, TCP or UDP, is bound to port."""
    for table in ("tcp", "tcp6", "udp", "udp6"):
        try:
            with open(f"/proc/self/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        if any(int(row.split()[1].rsplit(":", 1)[1], 16) == port for row in rows):
            return True
    return False


def free_port(kind=socket.SOCK_DGRAM):
    """A loopback port (for TCP or UDP alike) that no other test on this host is given and that
    nothing had bound when claimed; for a configuration that must name its port. Let the daemon
    bind a TCP listening port 0 instead wherever it can (Daemon.bound_port())."""
    if not os.path.isdir(PORT_LOCK_DIR):
        os.makedirs(PORT_LOCK_DIR, exist_ok=True)
        try:
            os.chmod(PORT_LOCK_DIR, 0o1777)  # shared by the suites of every user, like /tmp
        except OSError:
            pass
    ports = _claimable_ports()
    for _ in range(1000):
        port = random.choice(ports)
        fd = os.open(os.path.join(PORT_LOCK_DIR, str(port)), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        if _port_in_use(port):
            os.close(fd)
            continue
        _claimed.append(fd)
        return port
    raise AssertionError(f"no free port to claim in {ports}")


def csv_file_rows(path, delimiter=","):
    """The rows of a CSV file the daemon may still be writing: whole lines only, so that a row
    caught half-written is read at the next look instead of as a short row."""
    with open(path, newline="") as f:
        text = f.read()
    text = text[: text.rfind("\n") + 1]
    return list(csv.reader(io.StringIO(text), delimiter=delimiter, lineterminator="\n"))


def csv_directory_rows(directory):
    """The data rows of every CSV file of the directory (none while it does not exist)."""
    found = []
    if os.path.isdir(directory):
        for name in sorted(os.listdir(directory)):
            found.extend(csv_file_rows(os.path.join(directory, name))[1:])
    return found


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


def shm_objects(queue_path):
    """Names of the queue objects of queue_path in /dev/shm (queue_path + "-" + n, without the
    leading slash); the collector's lock object beside them is not one."""
    prefix = queue_path.lstrip("/") + "-"
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith(prefix))


class NotifySocket:
    """A datagram socket in a fresh directory standing in for the service manager's
    notification socket (NOTIFY_SOCKET). Use as a context manager or close() it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velmard-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def receive(self, timeout=DEADLINE):
        """The next datagram, or None if none comes within timeout seconds."""
        readable, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(4096) if readable else None

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _notify(path, message):
    address = "\0" + path[1:] if path.startswith("@") else path
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(message, address)


class Daemon:
    """A running velmard. Use as a context manager; stop() sends SIGTERM and waits.

    A configuration with a UDP listen address is given as a function of the port, for example
    Daemon(lambda port: {..., "listen_address": f"127.0.0.1:{port}"}): start() claims a port
    (free_port()), waits until the daemon reports readiness (its roles, the bind included, have
    started) and starts it again on another port should something else hold it ("address in
    use"). The port is then in self.port; the readiness datagram goes on to the test's
    NOTIFY_SOCKET if any. A TCP endpoint of the daemon (Prometheus) listens best on port 0, read
    back with bound_port()."""

    ATTEMPTS = 20

    def __init__(self, config, args=(), env=None, tmpdir=None, program="velmard"):
        self.program = program  # velmard-faults: the daemon with the test fault hook
        self.tmp = tmpdir or tempfile.mkdtemp(prefix="velmard-e2e-")
        self.config_path = os.path.join(self.tmp, "config.yaml")
        self.config = config
        self.port = None
        self.args = list(args)
        # The daemon's own cache directory (where a stop leaves its interval in progress), kept
        # with tmpdir: a daemon started again on the same tmpdir finds what the last one left.
        self.env = {**os.environ, "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"), **(env or {})}
        self._lock = threading.Lock()
        self._out = []
        self._err = []
        self._pumps = []
        self.proc = None

    def _write_config(self, config):
        with open(self.config_path, "w") as f:
            f.write(config if isinstance(config, str) else yaml.safe_dump(config, sort_keys=False))

    def start(self):
        if not callable(self.config):
            self._write_config(self.config)
            return self._spawn()
        relay_to = self.env.get("NOTIFY_SOCKET")
        with NotifySocket() as ready:
            self.env["NOTIFY_SOCKET"] = ready.path
            try:
                for _ in range(self.ATTEMPTS):
                    self.port = free_port()
                    self._write_config(self.config(self.port))
                    self._spawn()
                    message = wait_until(lambda: ready.receive(0) or self.proc.poll() is not None)
                    if isinstance(message, bytes):
                        if relay_to:
                            _notify(relay_to, message)
                        return self
                    if message:  # exited: read what it wrote up to the end
                        for pump in self._pumps:
                            pump.join(DEADLINE)
                    if not message or "EADDRINUSE" not in self.stderr:
                        raise AssertionError(f"daemon did not get ready on port {self.port} (exit status "
                                             f"{self.proc.poll()})\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")
            finally:
                if relay_to is None:
                    del self.env["NOTIFY_SOCKET"]
                else:
                    self.env["NOTIFY_SOCKET"] = relay_to
        raise AssertionError(f"every port tried was in use\n--- stderr\n{self.stderr}")

    def _spawn(self):
        self._out = []
        self._err = []
        self._pumps = []
        self.proc = subprocess.Popen([binary(self.program), "--config", self.config_path, *self.args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, text=True, errors="replace")
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            pump = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            pump.start()
            self._pumps.append(pump)
        return self

    def bound_port(self, kind=socket.SOCK_STREAM, address="127.0.0.1"):
        """The port the daemon has bound on address for kind (a listening TCP endpoint by
        default), once it has. Not for the UDP listen address: see free_port()."""
        try:
            return wait_for_bound_port(self.proc, kind, address, "velmard")
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}") from None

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
            # It has exited: what it wrote last may still be in the pipe, read up to the end.
            for pump in self._pumps:
                pump.join(timeout)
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
    """Runs velmard to completion, with a cache directory of its own; returns CompletedProcess
    with text output."""
    cache = tempfile.mkdtemp(dir=_CACHE_ROOT)
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "XDG_CACHE_HOME": cache, **(env or {})})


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


class PrometheusProcess:
    """A real Prometheus on loopback with `config_text` as its configuration and its own data
    directory (in `tmp`, kept with keep_data for a restart on the same data), listening on `port`
    or a port of the kernel's choice, read over its HTTP API."""

    def __init__(self, config_text="", extra_args=(), port=0, tmp=None):
        self.tmp = tmp or tempfile.mkdtemp(prefix="velmard-prom-")
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write(config_text)
        self.log = open(os.path.join(self.tmp, "prometheus.log"), "a")
        self.proc = subprocess.Popen(
            [shutil.which("prometheus"), f"--config.file={config}", *extra_args,
             f"--storage.tsdb.path={os.path.join(self.tmp, 'data')}",
             f"--web.listen-address=127.0.0.1:{port}"],
            stdout=self.log, stderr=subprocess.STDOUT)
        try:
            self.port = wait_for_bound_port(self.proc, socket.SOCK_STREAM, what="prometheus")
        except AssertionError as e:
            self.stop()
            raise AssertionError(f"{e}\n{self.logtext()}") from None

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
            return r.read().decode()

    def ready(self):
        try:
            return self.get("/-/ready").startswith("Prometheus Server is Ready")
        except OSError:
            return False

    def query(self, expr):
        body = json.loads(self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expr})))
        assert body["status"] == "success", body
        return body["data"]["result"]

    def logtext(self):
        with open(self.log.name) as f:
            return f.read()

    def stop(self, keep_data=False):
        end_process(self.proc)
        self.log.close()
        if not keep_data:
                shutil.rmtree(self.tmp, ignore_errors=True)

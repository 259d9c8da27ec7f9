"""The aggregator on its own: handcrafted collector datagrams in on the UDP listen address,
Graphite plaintext lines out, to an in-test TCP listener (exact bytes) and to a real carbon."""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading

import pytest

from harness import DEADLINE, Daemon, PortReservation, end_process, wait_until

COUNTER, GAUGE, GAUGE_ADD, GAUGE_SUB, TIMING = range(5)


def frame(name, tag, payload):
    """One datagram frame: big-endian record length, then the little-endian record."""
    raw = name.encode()
    record = struct.pack("<Q", len(raw)) + raw + struct.pack("<IQ", tag, payload)
    return struct.pack(">I", len(record)) + record


def send_datagram(port, *frames):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"".join(frames), ("127.0.0.1", port))


class LineListener:
    """A carbon stand-in: accepts connections on loopback and keeps every byte received. It
    listens on a port of its own, or on the socket of a PortReservation when given one."""

    def __init__(self, reserved=None):
        if reserved is None:
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
        else:
            self.sock = reserved.take()
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self._data = b""
        self._lock = threading.Lock()
        self._open = 0  # connections accepted whose sender has not closed them yet
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._open += 1
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn:
            while chunk := conn.recv(65536):
                with self._lock:
                    self._data += chunk
        with self._lock:
            self._open -= 1

    def all_closed(self):
        """Whether every connection accepted so far has ended: once a sender has exited and
        this holds, everything it sent is in text."""
        with self._lock:
            return self._open == 0

    @property
    def text(self):
        with self._lock:
            return self._data.decode()

    def lines_at(self, ts):
        return [line for line in self.text.splitlines(keepends=True) if line.endswith(f" {ts}\n")]

    def close(self):
        self.sock.close()


def aggregator_config(listen_port, graphite_port, prefix=None, interval="1s"):
    graphite = {"graphite": None, "address": f"127.0.0.1:{graphite_port}"}
    if prefix is not None:
        graphite["prefix"] = prefix
    return {
        "verbosity": "info",
        "aggregation": {
            "listen_address": f"127.0.0.1:{listen_port}",
            "send_interval": interval,
            "percentiles_list": [50, 95, 999],
            "backends": [graphite],
        },
    }


def stop_normally(daemon):
    assert daemon.stop(signal.SIGTERM) == 0, daemon.stderr
    assert "Terminating normally" in daemon.stdout


def test_lines_of_every_kind_reach_the_listener_byte_for_byte():
    carbon = LineListener()
    with Daemon(lambda port: aggregator_config(port, carbon.port, prefix="servers.db1"),
                args=["--only-aggregator"]) as d:
        udp = d.port
        d.wait_for_log('Backend "Graphite" initialized')
        d.wait_for_log(f"Connection graphite at 127.0.0.1:{carbon.port} established")
        send_datagram(udp,
                      frame("ovra.query", TIMING, 1000), frame("ovra.query", TIMING, 1001),
                      frame("ab.cd", COUNTER, 5), frame("ab.cd", COUNTER, 2),
                      frame("ovra.conn", GAUGE, 40), frame("ovra.conn", GAUGE_ADD, 2),
                      frame("bad name\nforged.metric 1", COUNTER, 1))
        assert wait_until(lambda: "servers.db1.ovra.query.mean" in carbon.text), carbon.text
        ts = int(re.search(r"servers\.db1\.ovra\.query\.mean \S+ (\d+)\n", carbon.text).group(1))
        assert wait_until(lambda: any("_velmard.aggregator.undecodable_records" in l for l in carbon.lines_at(ts)))
        snapshot = carbon.lines_at(ts)
        counters = sorted(snapshot[10:12])
        assert snapshot[:10] + counters + snapshot[12:] == [
            f"servers.db1.ovra.query.mean 1000.5 {ts}\n",
            f"servers.db1.ovra.query.std 0.5 {ts}\n",
            f"servers.db1.ovra.query.max 1001 {ts}\n",
            f"servers.db1.ovra.query.min 1000 {ts}\n",
            f"servers.db1.ovra.query.sum 2001 {ts}\n",
            f"servers.db1.ovra.query.count 2 {ts}\n",
            f"servers.db1.ovra.query.median 1000 {ts}\n",
            f"servers.db1.ovra.query.percentile_50 1000 {ts}\n",
            f"servers.db1.ovra.query.percentile_95 1001 {ts}\n",
            f"servers.db1.ovra.query.percentile_99.9 1001 {ts}\n",
            f"servers.db1.ab.cd 7 {ts}\n",
            f"servers.db1.bad_name_forged.metric_1 1 {ts}\n",
            f"servers.db1.ovra.conn 42 {ts}\n",
            f"servers.db1._velmard.aggregator.received 7 {ts}\n",
            f"servers.db1._velmard.aggregator.kernel_dropped 0 {ts}\n",
            f"servers.db1._velmard.aggregator.invalid_kind_records 0 {ts}\n",
            f"servers.db1._velmard.aggregator.undecodable_records 0 {ts}\n",
        ]
        # The next tick: counters and the timer are gone, the gauge stays fresh.
        assert wait_until(lambda: len(carbon.lines_at(ts + 1)) == 5 or len(carbon.lines_at(ts + 2)) == 5)
        later = carbon.lines_at(ts + 1) or carbon.lines_at(ts + 2)
        assert [line.split(" ")[:2] for line in later] == [["servers.db1.ovra.conn", "42"],
                                                           ["servers.db1._velmard.aggregator.received", "0"],
                                                           ["servers.db1._velmard.aggregator.kernel_dropped", "0"],
                                                           ["servers.db1._velmard.aggregator.invalid_kind_records", "0"],
                                                           ["servers.db1._velmard.aggregator.undecodable_records", "0"]]
        stop_normally(d)
    carbon.close()


def test_a_graphite_server_that_comes_late_is_connected_on_a_later_snapshot():
    graphite = PortReservation()  # refuses connections until the listener takes it
    graphite_port = graphite.port
    with Daemon(lambda port: aggregator_config(port, graphite_port), args=["--only-aggregator"]) as d:
        udp = d.port
        refused = (f'Unable to init backend "Graphite": Can\'t connect to graphite at 127.0.0.1:{graphite_port}\n'
                   "Caused by:\n  -> ECONNREFUSED: Connection refused")
        d.wait_for_log(refused)
        carbon = LineListener(graphite)
        # Snapshots keep coming every second; the next attempt waits 10 s after the first.
        d.wait_for_log('Backend "Graphite" initialized', timeout=DEADLINE)
        assert d.stdout.count("Unable to init backend") == 1
        send_datagram(udp, frame("late.counter", COUNTER, 3))
        assert wait_until(lambda: "late.counter 3 " in carbon.text), carbon.text
        stop_normally(d)
    carbon.close()


class Carbon:
    """A real carbon-cache on a loopback port with its storage in a temporary directory. Carbon
    binds its line receiver with SO_REUSEPORT: the port stays reserved (shareable only by such
    a socket of the same user) until carbon listens on it. The pickle receiver is off (port 0)
    and the cache query port is the kernel's choice. With tags, carbon reads tagged series
    ("name;k=v") and stores them under _tagged/; the tag database it would tell about them is a
    loopback port that refuses connections."""

    def __init__(self, tags=False):
        self.dir = tempfile.mkdtemp(prefix="velmard-carbon-")
        reservation = PortReservation(reuse_port=True)
        self.port = reservation.port
        self.tagdb = PortReservation() if tags else None
        storage = os.path.join(self.dir, "storage")
        with open(os.path.join(self.dir, "carbon.conf"), "w") as f:
            f.write(f"""[cache]
STORAGE_DIR = {storage}/
LOCAL_DATA_DIR = {storage}/whisper/
WHITELISTS_DIR = {storage}/lists/
LOG_DIR = {self.dir}/log/
PID_DIR = {self.dir}/
ENABLE_LOGROTATION = False
MAX_CACHE_SIZE = inf
MAX_UPDATES_PER_SECOND = inf
MAX_CREATES_PER_MINUTE = inf
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = {self.port}
ENABLE_UDP_LISTENER = False
PICKLE_RECEIVER_PORT = 0
CACHE_QUERY_INTERFACE = 127.0.0.1
CACHE_QUERY_PORT = 0
ENABLE_TAGS = {tags}
GRAPHITE_URL = http://127.0.0.1:{self.tagdb.port if tags else 9}
CARBON_METRIC_INTERVAL = 0
""")
        with open(os.path.join(self.dir, "storage-schemas.conf"), "w") as f:
            f.write("[all]\npattern = .*\nretentions = 1s:1d\n")
        self.whisper = os.path.join(storage, "whisper")
        self.log = open(os.path.join(self.dir, "carbon.out"), "w")
        self.proc = subprocess.Popen(["carbon-cache", f"--config={self.dir}/carbon.conf", "--nodaemon", "start"],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        listening = wait_until(lambda: self._listening() or self.proc.poll() is not None) and self._listening()
        reservation.close()
        if not listening:
            self.stop()
            pytest.fail("carbon-cache did not start:\n" + open(self.log.name).read())

    def _listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def value(self, metric, ts):
        """The stored value of metric at ts, or None. A tagged series is looked for where carbon
        keeps it: _tagged/, two levels named by the series' hash, then the hash itself (the file
        name carbon 1.1 gives by default)."""
        if ";" in metric:
            digest = hashlib.sha256(metric.encode()).hexdigest()
            path = os.path.join(self.whisper, "_tagged", digest[0:3], digest[3:6], digest + ".wsp")
        else:
            path = os.path.join(self.whisper, *metric.split(".")) + ".wsp"
        if not os.path.exists(path):
            return None
        out = subprocess.run(["whisper-fetch", "--json", "--from", str(ts - 5), "--until", str(ts + 5), path],
                             capture_output=True, text=True)
        if out.returncode != 0:
            return None
        series = json.loads(out.stdout)
        index = (ts - series["start"]) // series["step"]
        return series["values"][index] if 0 <= index < len(series["values"]) else None

    def stop(self):
        end_process(self.proc)
        self.log.close()
        if self.tagdb:
            self.tagdb.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.mark.skipif(shutil.which("carbon-cache") is None, reason="graphite-carbon is not installed")
def test_a_real_carbon_stores_the_values():
    carbon = Carbon()
    watch = LineListener()  # the same snapshots, to learn the timestamps carbon should hold

    def config(port):
        config = aggregator_config(port, carbon.port, prefix="velmard-e2e")
        config["aggregation"]["backends"].append({"graphite": None, "address": f"127.0.0.1:{watch.port}",
                                                  "prefix": "velmard-e2e"})
        return config

    try:
        with Daemon(config, args=["--only-aggregator"]) as d:
            udp = d.port
            assert wait_until(lambda: d.stdout.count('Backend "Graphite" initialized') == 2), d.stdout
            send_datagram(udp, frame("db.commits", COUNTER, 7), frame("db.size", GAUGE, 12345),
                          frame("db.latency", TIMING, 1500))
            assert wait_until(lambda: "velmard-e2e.db.commits 7 " in watch.text), watch.text
            ts = int(re.search(r"velmard-e2e\.db\.commits 7 (\d+)\n", watch.text).group(1))
            expected = {"db.commits": 7, "db.size": 12345, "db.latency.mean": 1500, "db.latency.count": 1,
                        "db.latency.percentile_99.9": 1500}
            for name, value in expected.items():
                # Each poll starts a whisper-fetch process: poll gently.
                assert wait_until(lambda: carbon.value(f"velmard-e2e.{name}", ts) == value, interval=0.25), \
                    (name, carbon.value(f"velmard-e2e.{name}", ts), open(carbon.log.name).read())
            stop_normally(d)
    finally:
        carbon.stop()
        watch.close()

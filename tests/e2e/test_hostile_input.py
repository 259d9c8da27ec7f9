"""The aggregator against what an attacker or a buggy client sends: floods of random
datagrams, very long names, huge timer values, floods of distinct names, idle and half-sent
Prometheus connections under a small descriptor limit, and a CSV directory on a full file
system. The real daemon, real sockets and files; every wait has a generous deadline."""

import os
import random
import resource
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from harness import (COUNTER, GAUGE, TIMING, Daemon, csv_directory_rows, metric_frame, sanitized_build,
                     send_datagram, wait_until)

MAX_U64 = 2**64 - 1
MAX_DATAGRAM = 65507


def aggregation(backends, **keys):
    """Aggregator only: a configuration as a function of its UDP listen port (see Daemon)."""
    def config(port):
        section = {"listen_address": f"127.0.0.1:{port}", "send_interval": "1s", "percentiles_list": [50],
                   "backends": backends}
        section.update(keys)
        return {"verbosity": "info", "aggregation": section}
    return config


def csv_backend(directory):
    return {"csv": None, "directory": str(directory), "ovra_instance": "db1"}


def rows(directory):
    """Every data row of every CSV file of the directory."""
    return csv_directory_rows(directory)


def values(directory, name):
    """METRIC_VALUE of every row of `name` (counters and gauges)."""
    return [int(r[5]) for r in rows(directory) if r[3] == name and r[4] == ""]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_frames(port, frames):
    """Sends the frames packed into as few datagrams as fit."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        batch = b""
        for frame in frames:
            if len(batch) + len(frame) > MAX_DATAGRAM:
                s.sendto(batch, ("127.0.0.1", port))
                batch = b""
            batch += frame
        if batch:
            s.sendto(batch, ("127.0.0.1", port))


def log_lines(daemon, needle):
    return sum(needle in line for line in daemon.stdout.splitlines())


def flood_of_random_datagrams(tmp_path):
    """40,000 random datagrams, then a good one. Returns the lines that reported bad
    datagrams and the flood's duration in seconds."""
    out = tmp_path / "csv"
    with Daemon(aggregation([csv_backend(out)]), args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        port = daemon.port
        rng = random.Random(11)
        started = time.monotonic()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for _ in range(40000):
                s.sendto(rng.randbytes(rng.randrange(4, 200)), ("127.0.0.1", port))
        elapsed = time.monotonic() - started
        assert wait_until(lambda: send_datagram(port, metric_frame("after.flood", COUNTER, 7))
                          or values(out, "after.flood"), interval=0.2), daemon.stdout[-2000:]
        bad = log_lines(daemon, "Failed to deserialize incoming metric")
        assert daemon.stop() == 0
        return bad, elapsed


def test_a_flood_of_random_datagrams_is_refused_with_a_bounded_log_and_good_ones_still_count(tmp_path):
    bad, elapsed = flood_of_random_datagrams(tmp_path)
    assert 1 <= bad <= 2 * (elapsed + 5), f"{bad} lines for a flood of {elapsed:.1f} s"


def test_names_beyond_the_length_bound_are_dropped_counted_and_never_written(tmp_path):
    out = tmp_path / "csv"
    with Daemon(aggregation([csv_backend(out)], gauge_lifetime="1h"), args=["--only-aggregator"],
                tmpdir=str(tmp_path)) as daemon:
        port = daemon.port
        # 1,000 gauges with 60 KB names, one per datagram, and one at the default bound.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(1000):
                s.sendto(metric_frame(f"{i:06}" + "x" * 60000, GAUGE, i), ("127.0.0.1", port))
        # The kernel may drop part of a 60 MB burst: the one at the bound is sent until it lands.
        at_bound = "b" * 1024
        assert wait_until(lambda: send_datagram(port, metric_frame(at_bound, GAUGE, 1)) or values(out, at_bound),
                          interval=0.2), daemon.stdout[-2000:]
        assert wait_until(lambda: values(out, "_velmard.aggregator.dropped_long_names"))
        assert max(len(r[3]) for r in rows(out)) == 1024
        assert 1 <= sum(values(out, "_velmard.aggregator.dropped_long_names")) <= 1000
        # Several ticks later the files hold short rows only: a few hundred bytes per tick.
        size = sum(os.path.getsize(out / f) for f in os.listdir(out))
        assert size < 64 * 1024, size
        warnings = log_lines(daemon, "whose name is longer than 1024 bytes")
        assert 1 <= warnings <= 3
        assert daemon.stop() == 0


def timers_rss_growth(tmp_path, value, count=2000):
    """RSS growth (KiB) of an aggregator given `count` distinct timers of `value` ns."""
    out = tmp_path / f"csv-{value}"
    with Daemon(aggregation([csv_backend(out)], max_timer_value="1s"), args=["--only-aggregator"],
                tmpdir=str(tmp_path)) as daemon:
        port = daemon.port
        send_datagram(port, metric_frame("warm", TIMING, value))
        assert wait_until(lambda: any(r[3] == "warm" for r in rows(out)))
        before = rss_kib(daemon.proc.pid)
        send_frames(port, [metric_frame(f"timer.{i}", TIMING, value) for i in range(count)])
        send_datagram(port, metric_frame("last", TIMING, value))
        assert wait_until(lambda: any(r[3] == "last" for r in rows(out)))
        growth = rss_kib(daemon.proc.pid) - before
        # A value and the count of its clamping are taken at a tick one after the other, with
        # no lock over both, so the count of the last values may come one snapshot later.
        clamped_values = lambda: sum(values(out, "_velmard.aggregator.clamped_timer_values"))  # noqa: E731
        if value > 1_000_000_000:
            wait_until(lambda: clamped_values() >= count)
        clamped = clamped_values()
        maxima = {int(r[5]) for r in rows(out) if r[4] == "max" and r[3].startswith("timer.")}
        assert daemon.stop() == 0
        return growth, clamped, maxima


def test_huge_timer_values_cost_what_the_bound_costs(tmp_path):
    at_bound, clamped_at_bound, _ = timers_rss_growth(tmp_path, 1_000_000_000)
    huge, clamped, maxima = timers_rss_growth(tmp_path, MAX_U64)
    assert clamped_at_bound == 0
    assert clamped >= 2000
    assert len(maxima) == 1 and 1_000_000_000 <= maxima.pop() < 1_002_000_000
    assert huge <= 1.25 * at_bound + 4096, f"{huge} KiB for 2^64-1 against {at_bound} KiB at the bound"


def test_many_distinct_names_stay_within_the_bound_and_their_memory_returns(tmp_path):
    out = tmp_path / "csv"
    config = aggregation([csv_backend(out)], max_names_per_kind=20000, idle_intervals=2, gauge_lifetime="2s")
    with Daemon(config, args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        port = daemon.port
        send_datagram(port, metric_frame("warm", COUNTER, 1))
        assert wait_until(lambda: values(out, "warm"))
        base = rss_kib(daemon.proc.pid)
        pad = "p" * 200
        peak = base
        for round_ in range(4):  # 4 x 50,000 distinct names per kind, 20,000 of each kept
            names = [f"{pad}.{round_}.{i}" for i in range(50000)]
            send_frames(port, [metric_frame(n, COUNTER, 1) for n in names])
            send_frames(port, [metric_frame(n, GAUGE, 1) for n in names])
            peak = max(peak, rss_kib(daemon.proc.pid))
        assert wait_until(lambda: sum(values(out, "_velmard.aggregator.dropped_new_names")) > 0)
        # Without the bound 400,000 names of 200 bytes hold well over 300 MB (several times
        # that under a sanitizer, whose redzones also make the bounded tables larger).
        peak = max(peak, rss_kib(daemon.proc.pid))
        assert peak - base < (3 if sanitized_build() else 1) * 120 * 1024, f"grew by {peak - base} KiB"
        # The bound holds at every moment, not over the run: a gauge that outlived its
        # lifetime while a slow flood went on left the table, and a later round's name took its
        # room. So each snapshot (one METRIC_DT each, stamps never repeat) reports at most
        # 20,000 of the flood's names per kind.
        per_snapshot = {}
        for r in rows(out):
            if r[3].startswith(pad):
                per_snapshot.setdefault((r[1], r[2]), set()).add(r[3])
        assert {kind for _, kind in per_snapshot} == {"0", "1"}
        fullest = max(len(names) for names in per_snapshot.values())
        assert fullest <= 20000, f"{fullest} names of one kind in one snapshot"
        # The flood is over: the gauges expire, the counters' room goes, the memory comes back
        # (not to be seen under a sanitizer, whose quarantine holds on to freed memory).
        if not sanitized_build():
            send_datagram(port, metric_frame("quiet", COUNTER, 1))
            returned = wait_until(lambda: rss_kib(daemon.proc.pid) - base < (peak - base) / 2 + 8 * 1024)
            assert returned, f"base {base} KiB, peak {peak} KiB, now {rss_kib(daemon.proc.pid)} KiB"
        assert daemon.stop() == 0


def test_idle_and_half_sent_prometheus_clients_cannot_stop_scrapes_under_128_descriptors(tmp_path):
    config = aggregation([{"prometheus": None, "listening_address": "127.0.0.1:0", "read_timeout": "2s",
                           "idle_timeout": "3s", "max_connections": 64}])
    with Daemon(config, args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        subprocess.run(["prlimit", f"--pid={daemon.proc.pid}", "--nofile=128:128"], check=True)
        endpoint = ("127.0.0.1", daemon.bound_port())
        udp = daemon.port
        held = []
        served = 0
        try:
            for i in range(200):
                c = socket.create_connection(endpoint, timeout=30)
                if i % 2:
                    c.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # never finished
                held.append(c)
                if i % 20 == 19:
                    send_datagram(udp, metric_frame("scraped", COUNTER, i))
                    served += scrape_until(endpoint, b"scraped")
        finally:
            for c in held:
                c.close()
        assert served == 10
        assert "Too many open files" not in daemon.stdout
        assert daemon.stop() == 0


def scrape_until(endpoint, needle):
    """Scrapes on fresh connections until a body holds `needle`; 1 once it did."""
    def attempt():
        with socket.create_connection(endpoint, timeout=30) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
            return needle in answer
    return 1 if wait_until(attempt) else 0


@pytest.fixture
def full_tmpfs():
    """A 1 MiB tmpfs mounted for the test and filled to the last byte."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root")
    mountpoint = tempfile.mkdtemp(prefix="velmard-full-")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mountpoint], capture_output=True)
    if mounted.returncode != 0:
        os.rmdir(mountpoint)
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.decode().strip()}")
    try:
        os.mkdir(os.path.join(mountpoint, "csv"))
        fd = os.open(os.path.join(mountpoint, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        yield mountpoint
    finally:
        subprocess.run(["umount", "-l", mountpoint], check=False)
        os.rmdir(mountpoint)


def test_a_full_file_system_gets_no_empty_csv_files_and_rows_resume_with_room(tmp_path, full_tmpfs):
    out = os.path.join(full_tmpfs, "csv")
    with Daemon(aggregation([csv_backend(out)]), args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        port = daemon.port
        send_datagram(port, metric_frame("waiting", COUNTER, 1))
        # The first attempt at start-up and one retry 10 s later both fail on the full disk.
        assert wait_until(lambda: log_lines(daemon, "Unable to write data to CSV file") >= 2, timeout=90), \
            daemon.stdout[-3000:]
        assert os.listdir(out) == []
        os.remove(os.path.join(full_tmpfs, "filler"))
        assert wait_until(lambda: values(out, "_velmard.aggregator.received"), timeout=90), daemon.stdout[-3000:]
        assert len(os.listdir(out)) == 1
        assert daemon.stop() == 0

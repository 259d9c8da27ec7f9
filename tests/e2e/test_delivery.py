"""Delivery end to end: the real daemon feeding a Graphite stand-in and CSV files while one
backend fails mid-run or carbon goes away and comes back. Every backend that lives gets every
snapshot, a failed backend starts again, carbon's outage leaves no hole within the backlog's
bound, and whatever is lost is counted in the internal counters every backend reports.

A failure is injected with velmard-faults, the daemon built with the test fault hook."""

import calendar
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import harness

INTERVAL = "1s"


class CarbonStandIn:
    """A carbon stand-in on a fixed loopback port that can go down and come back. down() stops
    listening and half-closes every connection, as a carbon that shuts down in order; what the
    daemon sent before it noticed is still read. Lines are kept in arrival order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._data = b""
        self._conns = []
        self.sock = None
        self.port = None
        self.up()

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def up(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port or 0))
        sock.listen(8)
        self.port = sock.getsockname()[1]
        self.sock = sock
        threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def down(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept; a bare close would not end the listening
        except OSError:
            pass
        self.sock.close()
        with self._lock:
            for conn in self._conns:
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

    def _serve(self, sock):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn:
            while True:
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                with self._lock:
                    self._data += chunk
        with self._lock:
            self._conns.remove(conn)

    def connected(self):
        with self._lock:
            return len(self._conns)

    def lines(self):
        """(path, value, timestamp) of every complete line, in arrival order."""
        with self._lock:
            text = self._data.decode()
        out = []
        for line in text.split("\n")[:-1]:
            path, value, ts = line.split(" ")
            out.append((path, float(value), int(ts)))
        return out

    def close(self):
        self.down()


@pytest.fixture
def carbon():
    stand_in = CarbonStandIn()
    yield stand_in
    stand_in.close()


class Feeder:
    """Sends the counter dl.c with amount 1 to the daemon's UDP port every 20 ms until stopped;
    `sent` is the total."""

    def __init__(self, port):
        self.port = port
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while not self._stop.is_set():
                s.sendto(harness.metric_frame("dl.c", harness.COUNTER, 1), ("127.0.0.1", self.port))
                self.sent += 1
                self._stop.wait(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.sent


def config(port, carbon, csv_dir, backlog_bytes=None):
    graphite = {"graphite": None, "address": carbon.address}
    if backlog_bytes is not None:
        graphite["backlog_bytes"] = backlog_bytes
    return {"verbosity": "info",
            "aggregation": {"listen_address": "127.0.0.1:%d" % port, "send_interval": INTERVAL,
                            "backends": [graphite, {"csv": None, "directory": csv_dir, "ovra_instance": "db1"}]}}


def csv_points(directory):
    """[(name, value, timestamp)] of every counter row in the CSV files, file by file."""
    out = []
    if not os.path.isdir(directory):
        return out
    for name in sorted(os.listdir(directory)):
        for row in harness.csv_file_rows(os.path.join(directory, name))[1:]:
            if row[2] == "0":
                ts = calendar.timegm(time.strptime(row[1], "%Y-%m-%d %H:%M:%S"))
                out.append((row[3], float(row[5]), ts))
    return out


def total(points, name):
    return sum(v for n, v, _ts in points if n == name)


def stamps(points, name="_velmard.aggregator.received"):
    """The timestamps of the snapshots seen: the received count is in every one of them."""
    return [ts for n, _v, ts in points if n == name]


def counted(points, name):
    return total(points, name)


def start(cfg, env=None, program="velmard"):
    return harness.Daemon(cfg, args=["--only-aggregator"], env=env, program=program).start()


def stop(daemon):
    assert daemon.stop() == 0, daemon.stdout + daemon.stderr
    daemon.wait_for_log("Terminating normally")


def stop_once_delivered(daemon, points, sent):
    """Stops the daemon once points() holds all of the feeder's `sent`: a final stop leaves the
    interval in progress for the next start rather than sending it."""
    assert harness.wait_until(lambda: total(points(), "dl.c") == sent), (total(points(), "dl.c"), sent, daemon.stdout)
    stop(daemon)


@pytest.mark.parametrize("faulty", ["Graphite", "CSV"])
def test_a_backend_whose_task_fails_mid_run_comes_back_and_the_other_keeps_every_snapshot(faulty, carbon, tmp_path):
    csv_dir = str(tmp_path / "csv")
    daemon = start(lambda port: config(port, carbon, csv_dir), env={"VELMARD_TEST_BACKEND_FAULT": faulty + ":4"},
                   program="velmard-faults")
    try:
        feeder = Feeder(daemon.port)
        failed = "Backend %s stopped by an unexpected failure: injected test fault; it starts again in 1s" % faulty
        daemon.wait_for_log(failed)
        # It delivers again after its restart: a few snapshots later than the failure.
        seen = carbon.lines if faulty == "Graphite" else (lambda: csv_points(csv_dir))
        after = len(stamps(seen()))
        assert harness.wait_until(lambda: len(stamps(seen())) >= after + 3), daemon.stdout
        sent = feeder.stop()
        stop_once_delivered(daemon, (lambda: csv_points(csv_dir)) if faulty == "Graphite" else carbon.lines, sent)
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
    assert daemon.stdout.count("stopped by an unexpected failure") == 1, "logged once"
    graphite, csv = carbon.lines(), csv_points(csv_dir)
    healthy, broken = (csv, graphite) if faulty == "Graphite" else (graphite, csv)
    label = faulty.lower()
    # The backend that did not fail has every snapshot and every value.
    assert total(healthy, "dl.c") == sent, (total(healthy, "dl.c"), sent)
    assert counted(healthy, "_velmard.backend.%s.failures" % label) == 1
    # Graphite keeps the snapshot it failed on and sends it after the restart; CSV, which keeps
    # no backlog, loses that one snapshot and counts it.
    if faulty == "Graphite":
        assert total(broken, "dl.c") == sent
        assert stamps(broken) == stamps(healthy)
        assert counted(healthy, "_velmard.backend.graphite.discarded") == 0
    else:
        missing = sorted(set(stamps(healthy)) - set(stamps(broken)))
        assert len(missing) == 1 and set(stamps(broken)) <= set(stamps(healthy)), missing
        lost = sum(v for n, v, ts in healthy if n == "dl.c" and ts == missing[0])
        assert total(broken, "dl.c") == sent - lost
        assert counted(healthy, "_velmard.backend.csv.discarded") == 1


@pytest.mark.parametrize("bounded", [False, True], ids=["default backlog", "backlog of one snapshot"])
def test_carbon_down_then_back_gets_the_backlog_in_order(bounded, carbon, tmp_path):
    csv_dir = str(tmp_path / "csv")
    daemon = start(lambda port: config(port, carbon, csv_dir, backlog_bytes=1 if bounded else None))
    try:
        feeder = Feeder(daemon.port)
        assert harness.wait_until(lambda: len(stamps(carbon.lines())) >= 2), daemon.stdout
        carbon.down()
        daemon.wait_for_log("Can't connect to graphite at " + carbon.address)
        # Several snapshots come and wait while carbon is away.
        outage_start = len(stamps(csv_points(csv_dir)))
        assert harness.wait_until(lambda: len(stamps(csv_points(csv_dir))) >= outage_start + 4), daemon.stdout
        carbon.up()
        assert harness.wait_until(lambda: daemon.stdout.count('Backend "Graphite" initialized') == 2), daemon.stdout
        sent = feeder.stop()
        stop_once_delivered(daemon, lambda: csv_points(csv_dir), sent)
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
    graphite, csv = carbon.lines(), csv_points(csv_dir)
    assert total(csv, "dl.c") == sent
    arrived = stamps(graphite)
    assert arrived == sorted(arrived), "the backlog is delivered in order"
    missing = set(stamps(csv)) - set(arrived)
    dropped = counted(csv, "_velmard.backend.graphite.backlog_dropped")
    if bounded:
        # Only the newest snapshot is kept: the older ones of the outage went, and were counted.
        assert len(missing) >= 3 and dropped == len(missing), (missing, dropped)
        assert total(graphite, "dl.c") == sent - sum(v for n, v, ts in csv if n == "dl.c" and ts in missing)
    else:
        assert not missing and dropped == 0, missing
        assert total(graphite, "dl.c") == sent


def test_an_orderly_restart_under_load_loses_nothing_on_any_backend(carbon, tmp_path):
    from test_restart import client_command, restart_config

    clients, names = 4, 4
    prefixes = ["ld.%d" % i for i in range(clients)]
    all_names = ["%s.%d" % (p, n) for p in prefixes for n in range(names)]
    csv_dir = str(tmp_path / "csv")
    sock, cfg = restart_config(str(tmp_path), carbon, all_names, csv_dir)
    first = harness.Daemon(cfg, tmpdir=str(tmp_path)).start()
    procs = []
    try:
        from test_collector import abstract_listed
        assert harness.wait_until(lambda: abstract_listed(sock)), first.stdout + first.stderr
        outputs = []
        for prefix in prefixes:
            # A file, not a pipe: the client reports every round, and a full pipe would stop it.
            outputs.append(open(str(tmp_path / (prefix + ".out")), "w+"))
            procs.append(subprocess.Popen(client_command(sock, "--prefix", prefix, "--names", str(names),
                                                         "--counters", "200", "--value", "1", "--stream-ms", "5"),
                                          stdout=outputs[-1], stderr=subprocess.STDOUT, text=True))
        assert harness.wait_until(lambda: total_under(carbon.lines(), "ld.") > 10000), first.stdout
        stop(first)
        second = harness.Daemon(cfg, tmpdir=str(tmp_path)).start()
        assert harness.wait_until(lambda: abstract_listed(sock)), second.stdout + second.stderr
        before = total_under(carbon.lines(), "ld.")
        assert harness.wait_until(lambda: total_under(carbon.lines(), "ld.") > before + 10000), second.stdout
        attempted = dropped = 0
        for proc, output in zip(procs, outputs):
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=harness.DEADLINE)
            output.seek(0)
            out = output.read()
            assert proc.returncode == 0, out[-2000:]
            report = out.strip().splitlines()[-1].split()
            assert report[0] == "attempted" and report[2] == "dropped", out[-2000:]
            attempted += int(report[1])
            dropped += int(report[3])
        stop(second)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        for daemon in (first, locals().get("second")):
            if daemon is not None and daemon.proc.poll() is None:
                daemon.proc.kill()
    # What the clients counted as written reached Graphite and CSV, every record of it.
    delivered = attempted - dropped
    assert total_under(carbon.lines(), "ld.") == delivered, (total_under(carbon.lines(), "ld."), attempted, dropped)
    assert total_under(csv_points(csv_dir), "ld.") == delivered
    seen = stamps(carbon.lines())
    assert len(seen) == len(set(seen)), "no two snapshots share a timestamp"


def total_under(points, prefix):
    return sum(v for n, v, _ts in points if n.startswith(prefix))


def test_vector_answering_503_for_a_while_gets_the_backlog_in_order(tmp_path):
    import json
    from test_prometheus_vector import VectorSink

    sink = VectorSink()
    csv_dir = str(tmp_path / "csv")

    def cfg(port):
        return {"verbosity": "info",
                "aggregation": {"listen_address": "127.0.0.1:%d" % port, "send_interval": INTERVAL,
                                "backends": [{"vector.dev": None, "url": "http://127.0.0.1:%d/" % sink.port},
                                             {"csv": None, "directory": csv_dir, "ovra_instance": "db1"}]}}

    def delivered():
        """(name, value, timestamp) of the documents of every answered post, in arrival order."""
        out = []
        for post in sink.snapshot():
            if post["status"] != 204:
                continue
            for line in post["body"].decode().split("\n") if post["body"] else []:
                metric = json.loads(line)["metric"]
                if "counter" in metric:
                    ts = calendar.timegm(time.strptime(metric["timestamp"], "%Y-%m-%dT%H:%M:%S+00:00"))
                    out.append((metric["name"], float(metric["counter"]["value"]), ts))
        return out

    daemon = start(cfg)
    try:
        feeder = Feeder(daemon.port)
        assert harness.wait_until(lambda: len(stamps(delivered())) >= 2), daemon.stdout
        sink.answer(503)  # the endpoint is there but cannot take anything
        daemon.wait_for_log("Server responded with a non-success status code")
        outage_start = len(stamps(csv_points(csv_dir)))
        assert harness.wait_until(lambda: len(stamps(csv_points(csv_dir))) >= outage_start + 4), daemon.stdout
        sink.answer(204)
        assert harness.wait_until(lambda: set(stamps(csv_points(csv_dir))) <= set(stamps(delivered()))), daemon.stdout
        sent = feeder.stop()
        stop_once_delivered(daemon, lambda: csv_points(csv_dir), sent)
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
        sink.close()
    got, csv = delivered(), csv_points(csv_dir)
    assert stamps(got) == sorted(stamps(got)), "the backlog is delivered in order"
    assert sorted(stamps(got)) == sorted(stamps(csv)), "every snapshot once"
    assert total(got, "dl.c") == sent == total(csv, "dl.c")


def test_vector_sends_a_snapshot_in_bounded_requests_and_resumes_after_a_refused_one(tmp_path):
    import json
    from test_prometheus_vector import VectorSink

    limit = 1024
    names = ["vb.c.%02d" % i for i in range(40)]
    long_gauge = "vb.g." + "x" * 1000  # its document alone is beyond the bound
    sink = VectorSink()
    csv_dir = str(tmp_path / "csv")

    def cfg(port):
        return {"verbosity": "info",
                "aggregation": {"listen_address": "127.0.0.1:%d" % port, "send_interval": INTERVAL,
                                "backends": [{"vector.dev": None, "url": "http://127.0.0.1:%d/" % sink.port,
                                              "max_request_bytes": limit},
                                             {"csv": None, "directory": csv_dir, "ovra_instance": "db1"}]}}

    def documents(post):
        return [json.loads(line)["metric"] for line in post["body"].decode().split("\n")] if post["body"] else []

    def accepted(posts):
        """(name, timestamp, value) of our metrics in the requests the sink accepted."""
        return [(m["name"], m["timestamp"], m.get("counter", m.get("gauge"))["value"])
                for p in posts if p["status"] == 204 for m in documents(p) if m["name"].startswith("vb.")]

    accepted_stamps = set()

    def refuse_mid_snapshot(body):
        """A request carrying our counters of a snapshot whose earlier request was accepted."""
        stamps_here = {m["timestamp"] for m in (json.loads(line)["metric"] for line in body.decode().split("\n"))
                       if m["name"].startswith("vb.c.")} if body else set()
        if stamps_here & accepted_stamps:
            return True
        accepted_stamps.update(stamps_here)
        return False

    sink.refuse_once(refuse_mid_snapshot)
    daemon = start(cfg)
    sent = 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            def feed():
                nonlocal sent
                frames = [harness.metric_frame(n, harness.COUNTER, 1) for n in names]
                s.sendto(b"".join(frames + [harness.metric_frame(long_gauge, harness.GAUGE, 7)]),
                         ("127.0.0.1", daemon.port))
                sent += 1

            refused = lambda: any(p["status"] == 503 for p in sink.snapshot())
            assert harness.wait_until(lambda: feed() or refused()), daemon.stdout
            daemon.wait_for_log("Server responded with a non-success status code")
            # Fed on until the retry (10 s later) has delivered what waited, and a snapshot after it.
            refused_at = next(p["time"] for p in sink.snapshot() if p["status"] == 503)
            assert harness.wait_until(
                lambda: feed() or sum(1 for p in sink.snapshot() if p["time"] > refused_at + 1) > 5,
                timeout=harness.DEADLINE * 2), daemon.stdout
        # A stop keeps the interval in progress for the next start: stop once the last fed one is out.
        assert harness.wait_until(lambda: all(sum(v for n, _ts, v in accepted(sink.snapshot()) if n == name) == sent
                                              == total(csv_points(csv_dir), name) for name in names),
                                  interval=0.2), (sent, daemon.stdout)
        stop(daemon)
    finally:
        if daemon.proc.poll() is None:
            daemon.proc.kill()
        sink.close()

    posts = sink.snapshot()
    for post in posts:
        assert len(post["body"]) <= limit or len(documents(post)) == 1, len(post["body"])
    got = accepted(posts)
    # Every metric of every snapshot exactly once, the refused request's included.
    keys = [(n, ts) for n, ts, _ in got]
    assert len(keys) == len(set(keys)), "nothing sent twice"
    refused = [(m["name"], m["timestamp"]) for p in posts if p["status"] == 503 for m in documents(p)
               if m["name"].startswith("vb.")]
    assert refused and set(refused) <= set(keys), "the refused request went again"
    csv = csv_points(csv_dir)
    for name in names:
        assert sum(v for n, _ts, v in got if n == name) == sent == total(csv, name), name
    # The gauge's document, alone beyond the bound, goes in every snapshot of the counters (and
    # in those after them, which repeat its last value).
    assert {ts for n, ts, _ in got if n == names[0]} <= {ts for n, ts, _ in got if n == long_gauge}

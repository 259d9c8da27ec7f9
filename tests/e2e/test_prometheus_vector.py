"""The aggregator on its own, fed with handcrafted collector datagrams: (1) a real Prometheus
server scrapes the Prometheus backend and the test reads the series back through its HTTP API;
(2) an in-test HTTP endpoint receives the Vector POSTs byte for byte, then answers 500 and sees
the backend dropped and re-initialised no sooner than 10 s later."""

import datetime
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import pytest

from harness import (COUNTER, DEADLINE, GAUGE, TIMING, Daemon, PrometheusProcess, end_process, send_datagram,
                     wait_for_bound_port, wait_until)
from harness import metric_frame as frame

VECTOR_RETRY_SECONDS = 10


def aggregator_config(backend, percentiles=(50, 99)):
    """Aggregator only: a configuration as a function of its UDP listen port (see Daemon)."""
    return lambda port: {
        "verbosity": "info",
        "aggregation": {
            "listen_address": f"127.0.0.1:{port}",
            "send_interval": "1s",
            "percentiles_list": list(percentiles),
            "gauge_lifetime": "1h",
            "backends": [backend],
        },
    }


# ----- Prometheus -----

class PrometheusServer(PrometheusProcess):
    """A real Prometheus on loopback scraping `target` (one host:port or a list) every second,
    with its own data directory, listening on a port of the kernel's choice."""

    def __init__(self, target):
        targets = ", ".join(f"'{t}'" for t in ([target] if isinstance(target, str) else target))
        super().__init__("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                         "scrape_configs:\n  - job_name: velmard\n    static_configs:\n"
                         f"      - targets: [{targets}]\n")

    def samples(self, expr):
        """{labels-without-__name__: [(timestamp, value), ...]} of a range-vector query."""
        out = {}
        for series in self.query(expr):
            labels = tuple(sorted((k, v) for k, v in series["metric"].items() if k not in ("__name__", "job", "instance")))
            out[labels] = [(float(t), v) for t, v in series.get("values", [])]
        return out


@pytest.fixture
def prometheus_binary():
    path = shutil.which("prometheus")
    if path is None:
        pytest.fail("the prometheus package is not installed (scripts/install-deps.sh installs it)")
    return path


def test_real_prometheus_scrapes_the_backend(prometheus_binary):
    config = aggregator_config({"prometheus": None, "listening_address": "127.0.0.1:0"})
    with Daemon(config, args=["--only-aggregator"]) as daemon:
        daemon.wait_for_log('Backend "Prometheus" initialized')
        udp_port = daemon.port
        endpoint = f"127.0.0.1:{daemon.bound_port()}"
        prom = PrometheusServer(endpoint)
        try:
            assert wait_until(prom.ready), prom.logtext()
            assert wait_until(lambda: prom.query('up{job="velmard"} == 1')), prom.logtext()
            # Everything in one datagram lands in one snapshot: the counter appears once.
            send_datagram(udp_port,
                          frame("e2e.requests", COUNTER, 7),
                          frame("1st.gauge", GAUGE, 42),
                          frame("e2e.latency", TIMING, 1000),
                          frame("e2e.latency", TIMING, 2000))
            assert wait_until(lambda: prom.samples("e2e_requests[5m]")), daemon.stdout + prom.logtext()

            requests = prom.samples("e2e_requests[5m]")
            assert list(requests) == [()]
            [(ts, value)] = requests[()]
            assert value == "7" and ts == int(ts)  # millisecond timestamps of a whole-second snapshot

            # The gauge (name with a leading digit) is in every snapshot since.
            assert wait_until(lambda: len(prom.samples("_st_gauge[5m]").get((), [])) >= 2)
            assert {v for _, v in prom.samples("_st_gauge[5m]")[()]} == {"42"}

            # The summary: sum, count, max as quantile 1, median / configured 0.5, and 0.99.
            assert prom.samples("e2e_latency_sum[5m]") == {(): [(ts, "3000")]}
            assert prom.samples("e2e_latency_count[5m]") == {(): [(ts, "2")]}
            quantiles = prom.samples("e2e_latency[5m]")
            assert quantiles == {(("quantile", "1"),): [(ts, "2000")],
                                 (("quantile", "0.5"),): [(ts, "1000")],
                                 (("quantile", "0.99"),): [(ts, "2000")]}

            # The aggregator's own counter saw the four records in that same snapshot.
            received = dict(prom.samples("_velmard_aggregator_received[5m]")[()])
            assert received[ts] == "4"
        finally:
            prom.stop()
        assert daemon.stop() == 0
    assert "Terminating normally" in daemon.stdout


def test_real_prometheus_reads_counter_totals_with_the_text_format_content_type(prometheus_binary):
    config = aggregator_config({"prometheus": None, "listening_address": "127.0.0.1:0", "counter_totals": True})
    with Daemon(config, args=["--only-aggregator"]) as daemon:
        daemon.wait_for_log('Backend "Prometheus" initialized')
        udp_port = daemon.port
        endpoint = f"127.0.0.1:{daemon.bound_port()}"
        with urllib.request.urlopen(f"http://{endpoint}/metrics", timeout=5) as r:
            assert r.status == 200
            assert r.headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
        prom = PrometheusServer(endpoint)
        try:
            assert wait_until(prom.ready), prom.logtext()
            assert wait_until(lambda: prom.query('up{job="velmard"} == 1')), prom.logtext()
            send_datagram(udp_port, frame("e2e.requests", COUNTER, 5))
            assert wait_until(lambda: prom.samples("e2e_requests_total[5m]")), daemon.stdout + prom.logtext()
            send_datagram(udp_port, frame("e2e.requests", COUNTER, 7))
            assert wait_until(lambda: "12" in [v for _, v in prom.samples("e2e_requests_total[5m]").get((), [])]), \
                daemon.stdout + prom.logtext()
            # Quiet intervals repeat the total; it never goes down, so rate() sees no reset.
            values = [int(v) for _, v in prom.samples("e2e_requests_total[5m]")[()]]
            assert values == sorted(values) and values[0] == 5 and values[-1] == 12, values
            assert prom.query("resets(e2e_requests_total[5m]) > 0") == []
            assert prom.query("e2e_requests") == []
        finally:
            prom.stop()
        assert daemon.stop() == 0


# ----- Vector -----

class VectorSink:
    """An HTTP/1.1 endpoint standing in for Vector: keeps every POST with its arrival time and
    connection, and answers with the status currently set. refuse_once(test) answers 503 to the
    first POST whose body passes `test`, once."""

    def __init__(self):
        self.posts = []
        self.status = 204
        self.refusal = None
        self.lock = threading.Lock()
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with sink.lock:
                    status = sink.status
                    if sink.refusal is not None and sink.refusal(body):
                        status, sink.refusal = 503, None
                    sink.posts.append({"time": time.monotonic(), "path": self.path, "body": body,
                                       "peer": self.client_address, "status": status,
                                       "content_type": self.headers.get("Content-Type")})
                self.send_response(status)
                if status != 204:
                    self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, status):
        with self.lock:
            self.status = status

    def refuse_once(self, test):
        with self.lock:
            self.refusal = test

    def snapshot(self):
        with self.lock:
            return list(self.posts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


TIMESTAMP = re.compile(r'"timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"')


def document(name, ts, data):
    # Counters carry the amount of their interval: incremental; the other kinds absolute.
    kind = "incremental" if data.startswith('"counter"') else "absolute"
    return '{"metric":{"name":"%s","timestamp":"%s","kind":"%s",%s}}' % (name, ts, kind, data)


def expected_body(ts):
    return "\n".join([
        document("e2e.vec.timer", ts, '"aggregated_summary":{"quantiles":[{"quantile":0.5,"value":1000.0},'
                                      '{"quantile":0.99,"value":2000.0},{"quantile":0.5,"value":1000.0},'
                                      '{"quantile":0.0,"value":1000.0},{"quantile":1.0,"value":2000.0}],'
                                      '"count":2,"sum":3000.0}'),
        document("e2e.vec.counter", ts, '"counter":{"value":3}'),
        document("e2e.vec.gauge", ts, '"gauge":{"value":11}'),
        document("_velmard.aggregator.received", ts, '"counter":{"value":4}'),
        *input_losses(ts),
    ]).encode()


def input_losses(ts):
    """The binary input's loss counters, in every snapshot while it is on."""
    return [document(name, ts, '"counter":{"value":0}') for name in
            ("_velmard.aggregator.kernel_dropped", "_velmard.aggregator.invalid_kind_records",
             "_velmard.aggregator.undecodable_records")]


def log_times(stdout, needle):
    """Seconds of the day of every log line that contains needle ("[HH:MM:SS.mmm] ...")."""
    out = []
    for line in stdout.splitlines():
        if needle in line:
            m = re.search(r"(\d\d):(\d\d):(\d\d)\.(\d{3})", line)
            out.append(int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3]) + int(m[4]) / 1000)
    return out


def test_vector_posts_and_retry_after_a_failed_delivery():
    sink = VectorSink()
    url = f"http://127.0.0.1:{sink.port}/vector?x=1"
    config = aggregator_config({"vector.dev": None, "url": url})
    try:
        with Daemon(config, args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "vector.dev" initialized')
            send_datagram(daemon.port,
                          frame("e2e.vec.timer", TIMING, 1000),
                          frame("e2e.vec.timer", TIMING, 2000),
                          frame("e2e.vec.counter", COUNTER, 3),
                          frame("e2e.vec.gauge", GAUGE, 11))
            with_counter = lambda: [p for p in sink.snapshot() if b"e2e.vec.counter" in p["body"]]
            assert wait_until(with_counter), daemon.stdout
            post = with_counter()[0]
            ts = TIMESTAMP.search(post["body"].decode())[1]
            assert datetime.datetime.fromisoformat(ts).tzinfo == datetime.timezone.utc
            assert post["body"] == expected_body(ts)
            assert post["path"] == "/vector?x=1" and post["content_type"] is None

            # Later snapshots: the fresh gauge and the received counter, on the same connection.
            seen = len(sink.snapshot())
            assert wait_until(lambda: len(sink.snapshot()) > seen)
            ok_posts = sink.snapshot()
            assert len({p["peer"] for p in ok_posts}) == 1
            later = ok_posts[-1]["body"].decode()
            later_ts = TIMESTAMP.search(later)[1]
            assert later_ts > ts
            assert later == "\n".join([document("e2e.vec.gauge", later_ts, '"gauge":{"value":11}'),
                                       document("_velmard.aggregator.received", later_ts, '"counter":{"value":0}'),
                                       *input_losses(later_ts)])

            # A failed delivery drops the backend; snapshots are discarded until the next attempt.
            sink.answer(500)
            failure = (f"Backend vector.dev returned error while sending: Server responded with a "
                       f"non-success status code to {url}: 500 Internal Server Error")
            daemon.wait_for_log(failure)
            sink.answer(204)
            assert wait_until(lambda: len(log_times(daemon.stdout, 'Backend "vector.dev" initialized')) >= 2,
                              DEADLINE), daemon.stdout
            inits = log_times(daemon.stdout, 'Backend "vector.dev" initialized')
            gap = (inits[1] - inits[0]) % 86400
            assert gap >= VECTOR_RETRY_SECONDS - 0.01, daemon.stdout
            assert daemon.stdout.count(failure) == 1

            # One failed POST, then nothing until the re-initialised backend delivers again.
            assert wait_until(lambda: sink.snapshot()[-1]["status"] == 204 and
                              sum(p["status"] == 500 for p in sink.snapshot()) == 1)
            posts = sink.snapshot()
            failed = next(i for i, p in enumerate(posts) if p["status"] == 500)
            assert posts[failed + 1]["peer"] != posts[failed]["peer"]  # a new instance, a new connection
            assert daemon.stop() == 0
        assert "Terminating normally" in daemon.stdout
    finally:
        sink.close()

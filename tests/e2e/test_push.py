"""The push backends against real receivers on loopback: (1) Prometheus 2.42 taking remote write
with native histograms, read back through its HTTP API, from several velmard instances at once;
(2) an OTLP/HTTP receiver (otlp_receiver.js) whose decoding is the OpenTelemetry JavaScript SDK's
own generated code, checking every data point; (3) faults: a receiver that is down, answers 500,
429 or 400, or answers too slowly; the byte bound of the queue; HTTPS with a private CA and a
bearer token."""

import json
import math
import os
import shutil
import socket
import subprocess
import tempfile
import urllib.request

import pytest

from harness import Daemon, PortReservation, PrometheusProcess, end_process, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_MODULES = os.path.join(HERE, "..", "node_modules", "@opentelemetry", "otlp-transformer")

# A 3-digit HDR histogram's slots are at most 1/1024 of their values wide; the native bucket
# adds its own width on top.
HDR_RELATIVE_WIDTH = 1 / 1024


def statsd_config(*backends, interval="1s", verbosity="info"):
    """Aggregator only, fed through the statsd input on the port the Daemon claims. At debug
    level every snapshot is logged ("<name>: counter <n>"), which lets a test wait for one."""
    return lambda port: {
        "verbosity": verbosity,
        "aggregation": {
            "statsd_listen_address": f"127.0.0.1:{port}",
            "send_interval": interval,
            "percentiles_list": [50, 99],
            "gauge_lifetime": "1h",
            "backends": list(backends),
        },
    }


def send_lines(port, *lines):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto("\n".join(lines).encode(), ("127.0.0.1", port))


def send_timings(port, name, values_ms, tags=""):
    """Timer values in milliseconds, in datagrams of a few hundred lines."""
    suffix = f"|#{tags}" if tags else ""
    lines = [f"{name}:{v}|ms{suffix}" for v in values_ms]
    for i in range(0, len(lines), 200):
        send_lines(port, *lines[i:i + 200])


# ----- Prometheus remote write -----

class RemoteWriteReceiver(PrometheusProcess):
    """Prometheus 2.42 taking remote write with native histograms, on `port` (or the kernel's
    choice), with an empty configuration and its own data directory."""

    def __init__(self, port=0, tmp=None):
        super().__init__("", ["--web.enable-remote-write-receiver", "--enable-feature=native-histograms"],
                         port=port, tmp=tmp)
        assert wait_until(self.ready), self.logtext()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/api/v1/write"

    def scalar(self, expr):
        result = self.query(expr)
        return float(result[0]["value"][1]) if result else None


@pytest.fixture
def prometheus_binary():
    if shutil.which("prometheus") is None:
        pytest.fail("the prometheus package is not installed (scripts/install-deps.sh installs it)")


def exact_quantile(values, q):
    """The value at rank ceil(q * n), as the HDR histogram and Prometheus define it."""
    ordered = sorted(values)
    return ordered[max(1, math.ceil(q * len(ordered))) - 1]


def native_bucket_width(receiver, expr):
    """The widest relative bucket width of the native histogram `expr` (from its buckets)."""
    [series] = receiver.query(expr)
    widths = [float(upper) / float(lower) - 1 for _, lower, upper, _ in series["histogram"][1]["buckets"]
              if float(lower) > 0]
    return max(widths)


def test_remote_write_from_two_instances_to_a_real_prometheus(prometheus_binary):
    receiver = RemoteWriteReceiver()
    try:
        def backend(instance):
            return {"prometheus_remote_write": None, "url": receiver.url,
                    "external_labels": {"instance": instance, "cluster": "e2e"}}
        values = {"a": [10 + i * 0.01 for i in range(1000)], "b": [12 + i * 0.03 for i in range(500)]}
        with Daemon(statsd_config(backend("a")), args=["--only-aggregator"]) as a, \
                Daemon(statsd_config(backend("b")), args=["--only-aggregator"]) as b:
            for d in (a, b):
                d.wait_for_log('Backend "prometheus_remote_write" initialized')
            for name, d in (("a", a), ("b", b)):
                send_lines(d.port, "e2e.rw.requests:5|c|#db:main", "e2e.rw.connections:42|g|#db:main")
                send_timings(d.port, "e2e.rw.latency", values[name], tags="db:main")
            assert wait_until(lambda: len(receiver.query("e2e_rw_requests_total")) == 2), a.stdout + receiver.logtext()
            for d in (a, b):
                send_lines(d.port, "e2e.rw.requests:7|c|#db:main")
            assert wait_until(lambda: receiver.scalar("sum(e2e_rw_requests_total)") == 24), receiver.logtext()

            # Counters: running totals, labelled with the tags and the external labels.
            series = receiver.query("e2e_rw_requests_total")
            labels = sorted(tuple(sorted(s["metric"].items())) for s in series)
            assert labels == [tuple(sorted({"__name__": "e2e_rw_requests_total", "db": "main", "cluster": "e2e",
                                            "instance": i}.items())) for i in ("a", "b")]
            # increase() up to the last sample: the 7 between the two samples, which Prometheus
            # extrapolates towards the first sample's side, at most as far as the counter's zero.
            [series] = receiver.query('e2e_rw_requests_total{instance="a"}[10m]')
            # (The total goes out with every snapshot, so a value may repeat.)
            values_seen = [v for _, v in series["values"]]
            assert [v for i, v in enumerate(values_seen) if i == 0 or v != values_seen[i - 1]] == ["5", "12"]
            last = series["values"][-1][0]
            increase = receiver.scalar(f'increase(e2e_rw_requests_total{{instance="a"}}[10m] @ {last})')
            assert increase is not None and 7 <= increase <= 12, increase
            # Gauges: the value, from both instances.
            assert receiver.scalar("sum(e2e_rw_connections)") == 84

            # Timers: native histograms whose 99th percentile is within one bucket (plus an HDR
            # slot) of the exact one, per instance and summed across both.
            for name in ("a", "b"):
                expr = f'e2e_rw_latency{{instance="{name}"}}'
                assert wait_until(lambda: receiver.query(expr)), receiver.logtext()
                width = native_bucket_width(receiver, expr)
                assert width < 0.01, width  # the 160-bucket default keeps these at schema 7 or 8
                got = receiver.scalar(f"histogram_quantile(0.99, {expr})")
                exact = exact_quantile(values[name], 0.99) * 1e6
                assert abs(got - exact) / exact <= width + HDR_RELATIVE_WIDTH, (got, exact, width)
                assert receiver.scalar(f"histogram_count({expr})") == len(values[name])
            both = values["a"] + values["b"]
            width = max(native_bucket_width(receiver, f'e2e_rw_latency{{instance="{i}"}}') for i in ("a", "b"))
            got = receiver.scalar("histogram_quantile(0.99, sum(e2e_rw_latency))")
            exact = exact_quantile(both, 0.99) * 1e6
            assert abs(got - exact) / exact <= width + HDR_RELATIVE_WIDTH, (got, exact, width)

            # The backend's own counters travel with the data.
            assert wait_until(lambda: (receiver.scalar(
                'sum(_velmard_prometheus_remote_write_samples_sent_total{instance="a"})') or 0) > 0)
            assert receiver.scalar('sum(_velmard_prometheus_remote_write_dropped_total)') == 0
            for d in (a, b):
                assert d.stop() == 0
            assert "Terminating normally" in a.stdout
    finally:
        receiver.stop()


def test_remote_write_counters_restart_as_resets_and_data_waits_for_a_receiver_that_is_down(prometheus_binary):
    reservation = PortReservation()  # connections are refused until the receiver takes the port
    port = reservation.port
    backend = {"prometheus_remote_write": None, "url": f"http://127.0.0.1:{port}/api/v1/write",
               "retry_min_backoff": "100ms", "retry_max_backoff": "1s"}
    receiver = None
    tmp = tempfile.mkdtemp(prefix="velmard-rw-")
    try:
        with Daemon(statsd_config(backend, verbosity="debug"), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "prometheus_remote_write" initialized')
            send_lines(daemon.port, "e2e.rw.down:5|c")
            assert wait_until(lambda: "will retry" in daemon.stdout), daemon.stdout
            send_lines(daemon.port, "e2e.rw.down:7|c")
            assert wait_until(lambda: daemon.stdout.count("e2e.rw.down: counter") >= 2), daemon.stdout
            reservation.close()
            receiver = RemoteWriteReceiver(port=port, tmp=tmp)
            assert wait_until(lambda: receiver.scalar("e2e_rw_down_total") == 12), daemon.stdout + receiver.logtext()
            assert daemon.stop() == 0
        # The next process starts its totals again: Prometheus sees one reset.
        with Daemon(statsd_config(backend), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "prometheus_remote_write" initialized')
            send_lines(daemon.port, "e2e.rw.down:3|c")
            assert wait_until(lambda: receiver.scalar("e2e_rw_down_total") == 3), daemon.stdout + receiver.logtext()
            assert receiver.scalar("resets(e2e_rw_down_total[10m])") == 1
            assert receiver.scalar("increase(e2e_rw_down_total[10m])") >= 10
            assert daemon.stop() == 0
    finally:
        reservation.close()
        if receiver:
            receiver.stop()
        shutil.rmtree(tmp, ignore_errors=True)


# ----- OTLP -----

class OtlpReceiver:
    """otlp_receiver.js on loopback: decodes with @opentelemetry/otlp-transformer, answers as
    scripted."""

    def __init__(self, port=None, tls=None):
        if not os.path.isdir(NODE_MODULES):
            pytest.fail("tests/node_modules is missing (scripts/install-deps.sh installs it)")
        args = ["node", os.path.join(HERE, "otlp_receiver.js")]
        if port:
            args += ["--port", str(port)]
        if tls:
            args += ["--tls", *tls]
        self.scheme = "https" if tls else "http"
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("{"), line + self.proc.stdout.read()
        self.port = json.loads(line)["port"]

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}/v1/metrics"

    def _call(self, method, path, body=None):
        import ssl
        context = ssl._create_unverified_context() if self.scheme == "https" else None
        request = urllib.request.Request(f"{self.scheme}://127.0.0.1:{self.port}{path}", data=body, method=method)
        with urllib.request.urlopen(request, timeout=5, context=context) as r:
            return json.loads(r.read().decode()) if method == "GET" else None

    def script(self, *steps):
        self._call("POST", "/script", json.dumps(list(steps)).encode())

    def received(self):
        return self._call("GET", "/received")

    def attempts(self):
        return self._call("GET", "/attempts")

    def points(self):
        """Every data point received: (metric name, kind, point, resource attributes, headers)."""
        out = []
        for entry in self.received():
            for rm in entry["request"]["resourceMetrics"]:
                resource = {a["key"]: a["value"]["stringValue"] for a in rm["resource"]["attributes"]}
                for sm in rm["scopeMetrics"]:
                    for m in sm["metrics"]:
                        kind = m["data"]
                        for p in m[kind]["dataPoints"]:
                            out.append((m["name"], kind, p, m, resource, entry["headers"]))
        return out

    def total(self, name, kind="sum"):
        """The largest cumulative value of a counter (its last, as totals only grow)."""
        values = [int(p["asInt"]) for n, k, p, *_ in self.points() if n == name and k == kind]
        return max(values) if values else None

    def delta_sum(self, name):
        return sum(int(p["asInt"]) for n, k, p, *_ in self.points() if n == name and k == "sum")

    def stop(self):
        end_process(self.proc)


def attributes(point):
    return {a["key"]: a["value"]["stringValue"] for a in point["attributes"]}


def expected_exponential(values_ns, scale):
    """The buckets a value list gives at `scale` (index i holds (base^i, base^(i+1)])."""
    buckets = {}
    for v in values_ns:
        if v == 0:
            continue
        i = math.ceil(math.log2(v) * 2 ** scale) - 1
        buckets[i] = buckets.get(i, 0) + 1
    return buckets


@pytest.mark.parametrize("mode", ["cumulative_gzip", "delta_summary"])
def test_otlp_every_data_point(mode):
    receiver = OtlpReceiver()
    try:
        backend = {"otlp": None, "url": receiver.url, "resource_attributes": {"deployment.environment": "e2e"},
                   "max_series_per_request": 3}
        if mode == "cumulative_gzip":
            backend["compression"] = "gzip"
        else:
            backend.update({"temporality": "delta", "timers": "summary"})
        with Daemon(statsd_config(backend), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            values = [0, 1, 2, 5, 5, 10, 250]
            send_lines(daemon.port, "e2e.otlp.commits:5|c|#db:main", "e2e.otlp.backends:12|g",
                       *[f"e2e.otlp.latency:{v}|ms|#db:main" for v in values])
            assert wait_until(lambda: receiver.total("e2e.otlp.commits") is not None), daemon.stdout
            send_lines(daemon.port, "e2e.otlp.commits:7|c|#db:main")
            if mode == "cumulative_gzip":
                assert wait_until(lambda: receiver.total("e2e.otlp.commits") == 12), daemon.stdout
                # Idle, the total still goes out with the following snapshots.
                def resent():
                    return [int(p["asInt"]) for n, k, p, *_ in receiver.points() if n == "e2e.otlp.commits"].count(12)
                assert wait_until(lambda: resent() >= 3), daemon.stdout
            else:
                assert wait_until(lambda: receiver.delta_sum("e2e.otlp.commits") == 12), daemon.stdout
            assert daemon.stop() == 0

        points = receiver.points()
        assert points
        hostname = socket.gethostname()
        for name, kind, point, metric, resource, headers in points:
            # Every request: the protobuf content type, gzip when asked, the resource.
            assert headers["content-type"] == "application/x-protobuf"
            assert headers.get("content-encoding") == ("gzip" if mode == "cumulative_gzip" else None)
            assert resource == {"deployment.environment": "e2e", "service.name": "velmard", "host.name": hostname}
            assert int(point["timeUnixNano"]) % 1_000_000_000 == 0 and int(point["timeUnixNano"]) > 0
            if kind == "sum":
                assert metric["sum"]["isMonotonic"] is True
                temporality = "DELTA" if mode == "delta_summary" else "CUMULATIVE"
                assert metric["sum"]["aggregationTemporality"] == f"AGGREGATION_TEMPORALITY_{temporality}"
                assert int(point["startTimeUnixNano"]) < int(point["timeUnixNano"])
                assert point["value"] == "asInt"
        # No request held more than the configured number of metrics.
        for entry in receiver.received():
            assert len(entry["request"]["resourceMetrics"][0]["scopeMetrics"][0]["metrics"]) <= 3

        commits = [p for n, k, p, *_ in points if n == "e2e.otlp.commits"]
        assert all(attributes(p) == {"db": "main"} for p in commits)
        amounts = [int(p["asInt"]) for p in commits]
        if mode == "cumulative_gzip":
            # The running total goes out with every snapshot, updated or not, once per snapshot.
            assert [a for i, a in enumerate(amounts) if i == 0 or a != amounts[i - 1]] == [5, 12]
            times = [int(p["timeUnixNano"]) for p in commits]
            assert times == sorted(set(times))
        else:
            assert amounts == [5, 7]
        gauges = [p for n, k, p, *_ in points if n == "e2e.otlp.backends"]
        assert gauges and all(k == "gauge" for n, k, *_ in points if n == "e2e.otlp.backends")
        assert {p["asInt"] for p in gauges} == {"12"}

        latency = [x for x in points if x[0] == "e2e.otlp.latency"]
        # A cumulative histogram goes out again with every later snapshot, unchanged.
        assert len(latency) == 1 or (mode == "cumulative_gzip" and
                                     all(x[2] == latency[0][2] | {"timeUnixNano": x[2]["timeUnixNano"]} for x in latency))
        (name, kind, point, metric, *_) = latency[0]
        assert metric["unit"] == "ns" and attributes(point) == {"db": "main"}
        assert int(point["count"]) == len(values)
        if mode == "cumulative_gzip":
            assert kind == "exponentialHistogram"
            scale = point["scale"]

            def span(at):
                indexes = expected_exponential([v * 1_000_000 for v in values], at)
                return max(indexes) - min(indexes) + 1
            # The finest scale whose buckets from 1 ms to 250 ms number at most 160.
            assert span(scale) <= 160 < span(scale + 1)
            assert int(point["zeroCount"]) == 1
            counts = [int(c) for c in point["positive"]["bucketCounts"]]
            got = {point["positive"]["offset"] + i: c for i, c in enumerate(counts) if c}
            # Each value lands in its own bucket or, by the HDR slot's rounding up, the next one.
            exact = expected_exponential([v * 1_000_000 for v in values], scale)
            assert sum(got.values()) == len(values) - 1
            for index, count in exact.items():
                assert got.get(index, 0) + got.get(index + 1, 0) >= count, (got, exact)
            assert len(counts) <= 160
        else:
            assert kind == "summary"
            quantiles = {q["quantile"]: q["value"] for q in point["quantileValues"]}
            assert quantiles[0.0] == 0 and abs(quantiles[1.0] - 250e6) / 250e6 < HDR_RELATIVE_WIDTH
            assert set(quantiles) == {0.0, 0.5, 0.99, 1.0}
    finally:
        receiver.stop()


def otlp_backend(receiver_url, **keys):
    backend = {"otlp": None, "url": receiver_url, "retry_min_backoff": "100ms", "retry_max_backoff": "500ms"}
    backend.update(keys)
    return backend


def receiver_counter(receiver, counter):
    # The counters are cumulative totals: the largest is the latest.
    return receiver.total(f"_velmard.otlp.{counter}") or 0


@pytest.mark.parametrize("status", [500, 503, 429])
def test_otlp_retries_5xx_and_429_until_taken(status):
    receiver = OtlpReceiver()
    try:
        receiver.script({"status": status, "retry_after": "1", "body": "busy, try again"},
                        {"status": status}, {"status": status})
        with Daemon(statsd_config(otlp_backend(receiver.url)), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            send_lines(daemon.port, "e2e.otlp.retried:9|c")
            assert wait_until(lambda: receiver.total("e2e.otlp.retried") == 9), daemon.stdout
            assert wait_until(lambda: receiver_counter(receiver, "retries") >= 3), daemon.stdout
            assert receiver_counter(receiver, "dropped") == 0
            assert "will retry: busy, try again" in daemon.stdout
            assert daemon.stop() == 0
    finally:
        receiver.stop()


def test_otlp_drops_a_request_the_receiver_refuses_with_400_and_counts_it():
    receiver = OtlpReceiver()
    try:
        receiver.script({"status": 400, "body": "bad\nrequest: unknown field"})
        with Daemon(statsd_config(otlp_backend(receiver.url), interval="2s"), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            assert wait_until(lambda: receiver.attempts() >= 1)
            assert wait_until(lambda: "refused a request (400 Bad Request)" in daemon.stdout), daemon.stdout
            send_lines(daemon.port, "e2e.otlp.after:1|c")
            assert wait_until(lambda: receiver.total("e2e.otlp.after") == 1), daemon.stdout
            assert wait_until(lambda: receiver_counter(receiver, "dropped") > 0), daemon.stdout
            # Not retried: every attempt but the refused one was taken.
            assert receiver.attempts() == len(receiver.received()) + 1
            assert receiver_counter(receiver, "retries") == 0
            assert "bad request: unknown field" in daemon.stdout  # the server's text, on one line
            assert daemon.stop() == 0
    finally:
        receiver.stop()


def test_otlp_a_slow_receiver_hits_the_time_limit_and_the_request_is_retried():
    receiver = OtlpReceiver()
    try:
        receiver.script({"status": 200, "delay_ms": 3000})
        backend = otlp_backend(receiver.url, request_timeout="500ms")
        with Daemon(statsd_config(backend), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            send_lines(daemon.port, "e2e.otlp.slow:4|c")
            assert wait_until(lambda: "within 500ms" in daemon.stdout), daemon.stdout
            assert wait_until(lambda: receiver.total("e2e.otlp.slow") == 4), daemon.stdout
            # The receiver may still take the late request too: delivery is at least once.
            assert wait_until(lambda: receiver_counter(receiver, "retries") >= 1), daemon.stdout
            assert daemon.stop() == 0
    finally:
        receiver.stop()


def test_otlp_receiver_down_then_up_gets_everything_and_the_queue_bound_drops_oldest_first():
    # Down for a while with a short back-off: every interval's total arrives afterwards, in order.
    reservation = PortReservation()
    port = reservation.port
    receiver = None
    try:
        backend = otlp_backend(f"http://127.0.0.1:{port}/v1/metrics")
        with Daemon(statsd_config(backend, verbosity="debug"), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            for i in range(1, 6):  # one snapshot each
                send_lines(daemon.port, "e2e.otlp.outage:1|c")
                assert wait_until(lambda: daemon.stdout.count("e2e.otlp.outage: counter") >= i), daemon.stdout
            assert "will retry" in daemon.stdout
            reservation.close()
            receiver = OtlpReceiver(port=port)
            assert wait_until(lambda: receiver.total("e2e.otlp.outage") == 5), daemon.stdout
            totals = [int(p["asInt"]) for n, k, p, *_ in receiver.points() if n == "e2e.otlp.outage"]
            assert totals == sorted(totals) and totals[-1] == 5
            assert receiver_counter(receiver, "dropped") == 0
            assert daemon.stop() == 0
    finally:
        reservation.close()
        if receiver:
            receiver.stop()

    # A bound of a few requests: what overflows goes oldest first and is counted.
    reservation = PortReservation()
    port = reservation.port
    receiver = None
    try:
        backend = otlp_backend(f"http://127.0.0.1:{port}/v1/metrics", backlog_bytes=2048,
                               retry_min_backoff="1s", retry_max_backoff="1s")
        with Daemon(statsd_config(backend, verbosity="debug"), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "otlp" initialized')
            for i in range(1, 13):  # one snapshot each
                send_lines(daemon.port, "e2e.otlp.bounded:1|c")
                assert wait_until(lambda: daemon.stdout.count("e2e.otlp.bounded: counter") >= i), daemon.stdout
            assert wait_until(lambda: "the queue of unsent requests is full" in daemon.stdout), daemon.stdout
            reservation.close()
            receiver = OtlpReceiver(port=port)
            send_lines(daemon.port, "e2e.otlp.bounded:1|c")
            assert wait_until(lambda: receiver_counter(receiver, "dropped") > 0), daemon.stdout
            assert wait_until(lambda: receiver.total("e2e.otlp.bounded") is not None)
            # The first snapshots went, the latest arrived.
            totals = [int(p["asInt"]) for n, k, p, *_ in receiver.points() if n == "e2e.otlp.bounded"]
            assert 1 not in totals and max(totals) >= 12, totals
            assert daemon.stop() == 0
    finally:
        reservation.close()
        if receiver:
            receiver.stop()


def test_otlp_over_https_with_a_private_ca_and_a_bearer_token_that_is_never_logged(tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    token = tmp_path / "token"
    token.write_text("s3cret-token-value\n")
    receiver = OtlpReceiver(tls=(str(cert), str(key)))
    try:
        good = otlp_backend(receiver.url, tls_ca_file=str(cert), bearer_token_file=str(token))
        untrusted = otlp_backend(receiver.url, bearer_token_file=str(token))  # the system's CAs only
        with Daemon(statsd_config(good, untrusted), args=["--only-aggregator"]) as daemon:
            send_lines(daemon.port, "e2e.otlp.tls:1|c")
            assert wait_until(lambda: receiver.total("e2e.otlp.tls") == 1), daemon.stdout
            assert wait_until(lambda: "certificate verify failed" in daemon.stdout), daemon.stdout
            assert daemon.stop() == 0
        headers = {h["authorization"] for *_, h in receiver.points()}
        assert headers == {"Bearer s3cret-token-value"}
        assert "s3cret" not in daemon.stdout + daemon.stderr
    finally:
        receiver.stop()

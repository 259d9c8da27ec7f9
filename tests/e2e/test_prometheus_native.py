"""The Prometheus endpoint as Prometheus users run it: statsd clients with DogStatsD tags feed
velmard, `promtool check metrics` checks every scrape shape, two velmard instances are scraped
by one real Prometheus 2.42 whose `sum by (region) (rate(...))` and `histogram_quantile(...)`
(the README's queries) must agree with what was sent, and a pair of Prometheus servers
scraping one cumulative endpoint see the same counter. Requests of other paths and methods,
and the orderly stop, lose nothing."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import DEADLINE, Daemon, wait_until
from test_aggregator_graphite import LineListener
from test_prometheus_vector import PrometheusServer
from test_tags import needs_hot_shots, run_client

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
BUCKETS_MS = [0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000]


@pytest.fixture(autouse=True)
def prometheus_tools():
    for tool in ("prometheus", "promtool"):
        if shutil.which(tool) is None:
            pytest.fail(f"{tool} is not installed (scripts/install-deps.sh installs the prometheus package)")


def velmard_config(prometheus, extra_backends=()):
    """Aggregator only, statsd input on the given port, one Prometheus endpoint on port 0."""
    return lambda port: {
        "verbosity": "info",
        "aggregation": {
            "statsd_listen_address": f"127.0.0.1:{port}",
            "send_interval": "1s",
            "percentiles_list": [50, 99, 100],
            "backends": [dict({"prometheus": None, "listening_address": "127.0.0.1:0"}, **prometheus),
                         *extra_backends],
        },
    }


def send_lines(port, lines):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        for start in range(0, len(lines), 40):
            client.sendto(("\n".join(lines[start:start + 40]) + "\n").encode(), ("127.0.0.1", port))


def request(endpoint, method="GET", path="/metrics", accept=None):
    host, port = endpoint.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    try:
        conn.request(method, path, headers={"Accept": accept} if accept else {})
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read().decode()
    finally:
        conn.close()


def promtool_check(body):
    result = subprocess.run([shutil.which("promtool"), "check", "metrics"], input=body, capture_output=True,
                            text=True, timeout=DEADLINE)
    return result.returncode, result.stdout + result.stderr


SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*(?:\{.*\})?) (\S+)(?: (\d+))?$")


def sample_lines(body):
    """[(series, value, timestamp or None)] of the sample lines of an exposition."""
    out = []
    for line in body.splitlines():
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, line
        out.append((m[1], m[2], m[3]))
    return out


def readme_queries():
    """The PromQL of the README's Prometheus section, one query a line."""
    text = open(README).read()
    blocks = re.findall(r"```promql\n(.*?)```", text, re.S)
    assert blocks, "the README shows no PromQL"
    return [line for block in blocks for line in block.splitlines() if line.strip()]


class Pacer:
    """Sends statsd lines at steady rates from its own thread: counters by rate per second, and
    timer values in milliseconds cycling through `timer_values`, `timer_rate` values a second.
    What was due is sent however late the thread runs, so the totals follow the clock."""

    def __init__(self, port, counters, timer_lines=(), timer_values=(), timer_rate=0):
        self.port, self.counters = port, counters
        self.timer_lines, self.timer_values, self.timer_rate = list(timer_lines), list(timer_values), timer_rate
        self.sent = {name: 0 for name in counters}
        self.timers_sent = []
        self.start = time.monotonic()
        self._stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop.wait(0.05):
            elapsed = time.monotonic() - self.start
            lines = []
            for line, rate in self.counters.items():
                due = int(rate * elapsed) - self.sent[line]
                if due > 0:
                    lines.append(line.replace("{n}", str(due)))
                    self.sent[line] += due
            due_timers = int(self.timer_rate * elapsed) - len(self.timers_sent)
            for _ in range(max(due_timers, 0)):
                k = len(self.timers_sent)
                value = self.timer_values[k % len(self.timer_values)]
                lines.append(self.timer_lines[k % len(self.timer_lines)].replace("{v}", str(value)))
                self.timers_sent.append(value)
            if lines:
                send_lines(self.port, lines)

    def stop(self):
        self._stop.set()
        self.thread.join()


def exact_quantile(values, q):
    ordered = sorted(values)
    return ordered[max(int(-(-q * len(ordered) // 1)) - 1, 0)]


def bucket_index(ms):
    return next((i for i, bound in enumerate(BUCKETS_MS) if ms <= bound), len(BUCKETS_MS))


# ----- valid exposition for every scrape shape -----

MIXED = ["db.rows.read:{n}|c|#region:eu-west,shard.id:1",
         "db.rows.read:{n}|c|#region:us",
         'db.errors:{n}|c|#path:/a"b\\c']


def snapshot_stamps(watch, prefix):
    """The timestamps of the snapshots a Graphite listener got (each carries the received count)."""
    return {int(m) for m in re.findall(re.escape(prefix) + r"\._velmard\.aggregator\.received \S+ (\d+)\n", watch.text)}


def test_promtool_accepts_scrapes_of_one_two_and_many_snapshots_with_tags_and_timers():
    # Graphite gets every snapshot too: it tells how many the endpoint holds without a scrape.
    watch = LineListener()
    graphite = {"graphite": None, "address": f"127.0.0.1:{watch.port}", "prefix": "shape"}
    config = velmard_config({"counter_totals": True, "timers": "both"}, [graphite])
    try:
        with Daemon(config, args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "Prometheus" initialized')
            endpoint = f"127.0.0.1:{daemon.bound_port()}"
            pacer = Pacer(daemon.port, {line: 50 for line in MIXED},
                          ["db.query.latency:{v}|ms|#region:eu", "db.query.latency:{v}|ms|#region:us"],
                          [3, 7, 12, 60, 250], 60)
            try:
                assert wait_until(lambda: "db_query_latency_bucket" in request(endpoint)[2]), daemon.stdout
                shapes = {}
                newest = lambda body: max([int(ts) // 1000 for _, _, ts in sample_lines(body) if ts] + [0])
                last = 0
                for wanted in (1, 2, 6):
                    last = max(last, newest(request(endpoint)[2]))  # the list is empty now
                    assert wait_until(lambda: len([t for t in snapshot_stamps(watch, "shape") if t > last])
                                      > wanted), watch.text
                    shapes[wanted] = request(endpoint)[2]
                    last = max(last, newest(shapes[wanted]))
                for wanted, body in shapes.items():
                    stamps = {ts for _, _, ts in sample_lines(body)}
                    assert len(stamps) >= wanted, (wanted, body)
                    code, out = promtool_check(body)
                    assert code == 0 and out == "", (wanted, out, body)
                    series = [(name, ts) for name, _, ts in sample_lines(body)]
                    assert len(series) == len(set(series)), "a series twice with one timestamp"
                    for family in re.findall(r"^# TYPE (\S+) ", body, re.M):
                        assert body.count(f"# TYPE {family} ") == 1, family
                    assert 'db_rows_read_total{region="eu-west",shard_id="1"}' in body
                    assert 'db_errors_total{path="/a\\"b\\\\c"}' in body
                    assert 'db_query_latency_bucket{region="eu",le="+Inf"}' in body
                    assert 'db_query_latency_quantiles{region="us",quantile="0.99"}' in body
            finally:
                pacer.stop()
            assert daemon.stop() == 0
    finally:
        watch.close()

    # The cumulative form of the same data: the whole state, without timestamps; OpenMetrics
    # when asked for.
    with Daemon(velmard_config({"cumulative": True}), args=["--only-aggregator"]) as daemon:
        daemon.wait_for_log('Backend "Prometheus" initialized')
        endpoint = f"127.0.0.1:{daemon.bound_port()}"
        pacer = Pacer(daemon.port, {line: 50 for line in MIXED}, ["db.query.latency:{v}|ms|#region:eu"],
                      [3, 7, 12, 60, 250], 60)
        try:
            assert wait_until(lambda: "db_query_latency_seconds_bucket" in request(endpoint)[2]), daemon.stdout
            status, headers, body = request(endpoint)
            assert status == 200 and headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
            code, out = promtool_check(body)
            assert code == 0 and out == "", (out, body)
            assert all(ts is None for _, _, ts in sample_lines(body))
            assert 'db_query_latency_seconds_bucket{region="eu",le="0.01"}' in body
            status, headers, om = request(endpoint, accept="application/openmetrics-text;version=1.0.0")
            assert headers["Content-Type"] == "application/openmetrics-text; version=1.0.0; charset=utf-8"
            assert om.endswith("# EOF\n") and "# TYPE db_rows_read counter\n" in om, om
            assert re.search(r'^db_rows_read_created\{region="us"\} \d+$', om, re.M), om
        finally:
            pacer.stop()
        assert daemon.stop() == 0


def test_names_that_fold_together_are_counted_for_every_backend():
    watch = LineListener()
    graphite = {"graphite": None, "address": f"127.0.0.1:{watch.port}", "prefix": "fold"}
    try:
        with Daemon(velmard_config({}, [graphite]), args=["--only-aggregator"]) as daemon:
            daemon.wait_for_log('Backend "Prometheus" initialized')
            endpoint = f"127.0.0.1:{daemon.bound_port()}"
            send_lines(daemon.port, ["1min.load:1|g"])
            assert wait_until(lambda: "fold.1min.load 1 " in watch.text), watch.text
            send_lines(daemon.port, ["5min.load:5|g"])
            assert wait_until(lambda: "fold._velmard.prometheus.folded_names 1 " in watch.text), \
                daemon.stdout + watch.text
            bodies = []
            assert wait_until(lambda: bodies.append(request(endpoint)[2]) or
                              "_velmard_prometheus_folded_names 1 " in "".join(bodies)), "".join(bodies)
            loads = [(value, ts) for name, value, ts in sample_lines("".join(bodies)) if name == "_min_load"]
            assert loads and {value for value, _ in loads} == {"1"}, bodies
            assert daemon.stop() == 0
        assert 'Prometheus exposition leaves "5min.load" out' in daemon.stdout
    finally:
        watch.close()


@needs_hot_shots
def test_tags_of_a_statsd_client_library_are_labels_in_prometheus():
    config = velmard_config({"cumulative": True, "constant_tags": {"host": "db1", "region": "none"}})
    with Daemon(config, args=["--only-aggregator"]) as daemon:
        daemon.wait_for_log('Backend "Prometheus" initialized')
        prom = PrometheusServer(f"127.0.0.1:{daemon.bound_port()}")
        try:
            assert wait_until(prom.ready), prom.logtext()
            run_client(daemon.port, [["increment", "db.requests", 3, {"shard": "1", "region": "eu"}],
                                     ["increment", "db.requests", 2, ["region:eu", "shard:1"]],
                                     ["increment", "db.requests", 4, ["shard:2"]],
                                     ["timing", "db.latency", 42, {"region": "eu", "le": "x"}]])
            query = 'db_requests_total{host="db1"}'
            assert wait_until(lambda: len(prom.query(query)) == 2), prom.logtext()
            values = {(r["metric"]["region"], r["metric"]["shard"]): r["value"][1] for r in prom.query(query)}
            assert values == {("eu", "1"): "5", ("none", "2"): "4"}, values  # the metric's own tag wins
            latency = 'db_latency_seconds_bucket{region="eu",exported_le="x",le="0.05"}'
            assert wait_until(lambda: prom.query(latency)), prom.query("db_latency_seconds_bucket")
            assert prom.query(latency)[0]["value"][1] == "1"
            assert prom.query('db_latency_seconds_bucket{region="eu",le="0.025"}')[0]["value"][1] == "0"
        finally:
            prom.stop()
        assert daemon.stop() == 0


# ----- aggregation across hosts, and a pair of servers on one endpoint -----

RATES = {  # per instance: counter line -> amount per second
    "a": {"db.queries:{n}|c|#region:eu": 100, "db.queries:{n}|c|#region:us": 40},
    "b": {"db.queries:{n}|c|#region:eu": 60, "db.queries:{n}|c|#region:ap": 25},
}
BY_REGION = {"eu": 160, "us": 40, "ap": 25}
LATENCIES_MS = list(range(1, 101))  # uniform: the exact 99th percentile is 99 ms
TIMER_LINES = ["db.query.latency:{v}|ms|#region:eu", "db.query.latency:{v}|ms|#region:us"]


def test_two_instances_aggregate_in_one_prometheus_and_two_servers_agree_on_one_endpoint():
    queries = readme_queries()
    rate_query = next(q for q in queries if q.startswith("sum by (region) (rate("))
    quantile_query = next(q for q in queries if q.startswith("histogram_quantile(0.99"))
    config = velmard_config({"cumulative": True})
    with Daemon(config, args=["--only-aggregator"]) as a, Daemon(config, args=["--only-aggregator"]) as b:
        for d in (a, b):
            d.wait_for_log('Backend "Prometheus" initialized')
        endpoints = {"a": f"127.0.0.1:{a.bound_port()}", "b": f"127.0.0.1:{b.bound_port()}"}
        both = PrometheusServer(list(endpoints.values()))
        pair = PrometheusServer(endpoints["a"])  # the second server of a high-availability pair
        pacers = []
        try:
            for prom in (both, pair):
                assert wait_until(prom.ready), prom.logtext()
            assert wait_until(lambda: len(both.query("up == 1")) == 2 and pair.query("up == 1")), both.logtext()
            pacers = [Pacer(a.port, RATES["a"], TIMER_LINES, LATENCIES_MS, 200),
                      Pacer(b.port, RATES["b"], TIMER_LINES, LATENCIES_MS, 200)]
            # A minute of data, and the query's window full of it.
            started = time.monotonic()
            assert wait_until(lambda: time.monotonic() - started > 70, 120)

            rates = {r["metric"]["region"]: float(r["value"][1]) for r in both.query(rate_query)}
            assert set(rates) == set(BY_REGION), rates
            for region, sent in BY_REGION.items():
                assert rates[region] == pytest.approx(sent, rel=0.02), (region, rates)

            [estimate] = both.query(quantile_query)
            estimate_ms = float(estimate["value"][1]) * 1000
            exact_ms = exact_quantile(pacers[0].timers_sent + pacers[1].timers_sent, 0.99)
            assert abs(bucket_index(estimate_ms) - bucket_index(exact_ms)) <= 1, (estimate_ms, exact_ms)
            print(f"rates by region {rates} for {BY_REGION}; 99th percentile {estimate_ms:.2f} ms for {exact_ms} ms")
            mean = both.query(next(q for q in queries if "_sum[1m]" in q))
            assert mean and all(float(m["value"][1]) == pytest.approx(0.0505, rel=0.1) for m in mean), mean
        finally:
            for pacer in pacers:
                pacer.stop()
        try:
            # Once sending stops, both servers of the pair hold the very total that instance a
            # received, and saw the same increase over the run.
            sent_eu = pacers[0].sent["db.queries:{n}|c|#region:eu"]
            series = f'db_queries_total{{region="eu",instance="{endpoints["a"]}"}}'
            for prom in (both, pair):
                assert wait_until(lambda: [float(r["value"][1]) for r in prom.query(series)] == [sent_eu]), \
                    (sent_eu, prom.query(series))
            increases = [float(prom.query(f"increase({series}[2m])")[0]["value"][1]) for prom in (both, pair)]
            assert increases[0] == pytest.approx(increases[1], rel=0.02), increases
            for prom in (both, pair):
                assert prom.query(f"resets({series}[5m]) > 0") == []
        finally:
            both.stop()
            pair.stop()
        for d in (a, b):
            assert d.stop() == 0


# ----- requests that take nothing, an orderly stop that loses nothing -----

def test_other_paths_and_methods_take_nothing_and_the_last_snapshot_is_served_at_stop(tmp_path):
    watch = LineListener()
    graphite = {"graphite": None, "address": f"127.0.0.1:{watch.port}", "prefix": "paths"}
    # A cache directory that cannot be made: the stop sends its interval in progress as a last
    # snapshot instead of leaving it for the next start.
    no_cache = tmp_path / "a-file"
    no_cache.write_text("")
    try:
        with Daemon(velmard_config({"counter_totals": True}, [graphite]), args=["--only-aggregator"],
                    env={"XDG_CACHE_HOME": str(no_cache)}) as daemon:
            daemon.wait_for_log('Backend "Prometheus" initialized')
            endpoint = f"127.0.0.1:{daemon.bound_port()}"
            send_lines(daemon.port, ["kept:3|c"])
            # Once a later snapshot reached Graphite, the endpoint holds the one with the counter.
            assert wait_until(lambda: "paths.kept 3 " in watch.text), watch.text
            stamp = int(re.search(r"paths\.kept 3 (\d+)", watch.text)[1])
            assert wait_until(lambda: max(snapshot_stamps(watch, "paths")) > stamp), watch.text
            for method, path, status in [("HEAD", "/metrics", 200), ("GET", "/", 404), ("GET", "/favicon.ico", 404),
                                         ("GET", "/healthz", 404), ("POST", "/metrics", 405),
                                         ("PUT", "/metrics", 405)]:
                got, _, body = request(endpoint, method, path)
                assert got == status and "kept" not in body, (method, path, got, body)
            assert "kept_total 3 " in request(endpoint)[2]

            # The last snapshot of a stopping daemon holds what came just before the stop; the
            # endpoint stays open until a scrape has taken it.
            send_lines(daemon.port, ["last:5|c"])
            daemon.proc.send_signal(signal.SIGTERM)
            bodies = []
            assert wait_until(lambda: daemon.proc.poll() is None and
                              (bodies.append(request(endpoint)[2]) or "last_total 5 " in "".join(bodies))), \
                daemon.stdout
            assert daemon.stop() == 0
    finally:
        watch.close()

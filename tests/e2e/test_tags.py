"""Tags end to end: a real statsd client library (hot-shots from npm, which writes DogStatsD
tags) and names in Graphite's tagged form into velmard's statsd input; Graphite's tagged
series out to an in-test listener (exact lines) and to a real carbon that reads the tags, and
Vector documents with a tags object to an in-test HTTP endpoint."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from harness import DEADLINE, Daemon, wait_until
from test_aggregator_graphite import Carbon, LineListener
from test_prometheus_vector import VectorSink

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "statsd_client.js")
HOT_SHOTS = os.path.join(HERE, "..", "node_modules", "hot-shots")
PREFIX = "velmard-tags"

needs_hot_shots = pytest.mark.skipif(shutil.which("node") is None or not os.path.isdir(HOT_SHOTS),
                                     reason="node or the npm package hot-shots (scripts/install-deps.sh) is missing")

# What the client library sends: tags as an object and as "k:v" texts, in no particular order,
# one metric with more tags than the bound allows.
CALLS = [
    ["increment", "db.requests", 3, {"shard": "1", "region": "eu"}],
    ["increment", "db.requests", 2, ["region:eu", "shard:1"]],
    ["timing", "db.latency", 42, {"region": "eu"}],
    ["gauge", "db.connections", 7, ["region:us", "host:app7"]],
    ["increment", "db.wide", 1, {"a": "1", "b": "2", "c": "3", "d": "4"}],
]
# A client of its own writing Graphite's tagged form, keys out of order.
RAW_LINES = ["db.raw;shard=2;region=us:5|c"]


def tags_config(statsd_port, graphite_ports, vector_port):
    graphite = [{"graphite": None, "address": f"127.0.0.1:{port}", "prefix": PREFIX,
                 "constant_tags": {"job": "velmard", "host": "db1"}} for port in graphite_ports]
    return {
        "verbosity": "info",
        "aggregation": {
            "statsd_listen_address": f"127.0.0.1:{statsd_port}",
            "receive_threads": 1,
            "send_interval": "1s",
            "percentiles_list": [99],
            "max_tags_per_metric": 3,
            "backends": graphite + [{"vector.dev": None, "url": f"http://127.0.0.1:{vector_port}/",
                                     "constant_tags": {"job": "velmard"}}],
        },
    }


def run_client(port, calls):
    done = subprocess.run(["node", CLIENT, str(port), json.dumps(calls)], capture_output=True, text=True,
                          timeout=DEADLINE)
    assert done.returncode == 0, done.stderr


def send_lines(port, lines):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.sendto("\n".join(lines).encode(), ("127.0.0.1", port))


def snapshot_lines(watch, path):
    """The lines of the first snapshot that holds `path`, as {path: value}, and its timestamp."""
    pattern = re.escape(path) + r" \S+ (\d+)\n"
    assert wait_until(lambda: re.search(pattern, watch.text)), watch.text
    ts = int(re.search(pattern, watch.text).group(1))
    assert wait_until(lambda: any("_velmard.aggregator.received" in line for line in watch.lines_at(ts)))
    return {line.split()[0]: line.split()[1] for line in watch.lines_at(ts)}, ts


def tagged(path, *tags):
    return path + "".join(f";{tag}" for tag in tags)


LATENCY_STATS = ["mean", "std", "max", "min", "sum", "count", "median", "percentile_99"]


def expected_graphite():
    """The tagged series of the snapshot, every suffix before the tags, keys sorted, the
    backend's constant tags among them (a metric's own host wins). The timer's values are
    what its histogram gives for 42 ms: near 42,000,000 ns."""
    constant = ("host=db1", "job=velmard")
    lines = {tagged(f"{PREFIX}.db.latency.{stat}", *constant, "region=eu"): None for stat in LATENCY_STATS}
    lines.update({
        tagged(f"{PREFIX}.db.latency.count", *constant, "region=eu"): "1",
        tagged(f"{PREFIX}.db.requests", *constant, "region=eu", "shard=1"): "5",
        tagged(f"{PREFIX}.db.connections", "host=app7", "job=velmard", "region=us"): "7",
        tagged(f"{PREFIX}.db.raw", *constant, "region=us", "shard=2"): "5",
        tagged(f"{PREFIX}._velmard.aggregator.dropped_tags", *constant): "1",
    })
    return lines


def check_lines(values, expected):
    for path, value in expected.items():
        assert path in values, (path, values)
        if value is not None:
            assert values[path] == value, (path, values)
        elif not path.startswith(f"{PREFIX}.db.latency.std"):
            assert float(values[path]) == pytest.approx(42e6, rel=1e-3), (path, values)


@needs_hot_shots
def test_tags_from_a_statsd_client_library_reach_graphite_and_vector_as_data():
    watch = LineListener()
    vector = VectorSink()
    try:
        with Daemon(lambda port: tags_config(port, [watch.port], vector.port), args=["--only-aggregator"]) as d:
            d.wait_for_log('Backend "Graphite" initialized')
            run_client(d.port, CALLS)
            send_lines(d.port, RAW_LINES)
            path = tagged(f"{PREFIX}.db.raw", "host=db1", "job=velmard", "region=us", "shard=2")
            values, ts = snapshot_lines(watch, path)
            check_lines(values, expected_graphite())
            assert not [k for k in values if "db.wide" in k], values
            # Nothing else of the client's metrics, in particular no statistic after the tags.
            assert sorted(k for k in values if ".db." in k) == sorted(k for k in expected_graphite() if ".db." in k)

            # The same snapshot to Vector: bare names, a tags object, counters incremental.
            stamp = None
            def with_raw():
                posts = [p["body"].decode() for p in vector.snapshot() if b'"name":"db.raw"' in p["body"]]
                return posts[0] if posts else None
            assert wait_until(with_raw), vector.snapshot()
            docs = {}
            for line in with_raw().split("\n"):
                metric = json.loads(line)["metric"]
                stamp = metric.pop("timestamp")
                docs[metric["name"]] = metric
            assert docs["db.requests"] == {"name": "db.requests", "tags": {"job": "velmard", "region": "eu", "shard": "1"},
                                           "kind": "incremental", "counter": {"value": 5}}
            assert docs["db.connections"] == {"name": "db.connections",
                                              "tags": {"host": "app7", "job": "velmard", "region": "us"},
                                              "kind": "absolute", "gauge": {"value": 7}}
            assert docs["db.raw"]["tags"] == {"job": "velmard", "region": "us", "shard": "2"}
            assert docs["db.latency"]["tags"] == {"job": "velmard", "region": "eu"}
            assert docs["db.latency"]["kind"] == "absolute"
            assert docs["db.latency"]["aggregated_summary"]["count"] == 1
            assert docs["_velmard.aggregator.dropped_tags"]["counter"] == {"value": 1}
            # Keys in the documented order: name, tags, timestamp, kind, value.
            raw_line = next(l for l in with_raw().split("\n") if '"name":"db.raw"' in l)
            assert raw_line == ('{"metric":{"name":"db.raw","tags":{"job":"velmard","region":"us","shard":"2"},'
                                f'"timestamp":"{stamp}","kind":"incremental","counter":{{"value":5}}}}}}')
            assert d.stop(signal.SIGTERM) == 0, d.stderr
            assert "Dropped 1 metric(s) for their tags: more than 3 tags" in d.stdout
    finally:
        watch.close()
        vector.close()


@needs_hot_shots
@pytest.mark.skipif(shutil.which("carbon-cache") is None, reason="graphite-carbon is not installed")
def test_a_real_carbon_reads_the_tags_and_the_statistic_of_each_series():
    carbon = Carbon(tags=True)
    watch = LineListener()
    vector = VectorSink()
    try:
        with Daemon(lambda port: tags_config(port, [carbon.port, watch.port], vector.port),
                    args=["--only-aggregator"]) as d:
            assert wait_until(lambda: d.stdout.count('Backend "Graphite" initialized') == 2), d.stdout
            run_client(d.port, CALLS)
            path = tagged(f"{PREFIX}.db.requests", "host=db1", "job=velmard", "region=eu", "shard=1")
            values, ts = snapshot_lines(watch, path)
            values = {k: float(v) for k, v in values.items()}
            expected = {
                path: 5,
                tagged(f"{PREFIX}.db.latency.count", "host=db1", "job=velmard", "region=eu"): 1,
                tagged(f"{PREFIX}.db.latency.percentile_99", "host=db1", "job=velmard", "region=eu"): values[
                    tagged(f"{PREFIX}.db.latency.percentile_99", "host=db1", "job=velmard", "region=eu")],
                tagged(f"{PREFIX}.db.connections", "host=app7", "job=velmard", "region=us"): 7,
            }
            # Carbon's own reading of a series: the statistic belongs to the name, not to a tag.
            from carbon.util import TaggedSeries
            mean = tagged(f"{PREFIX}.db.latency.mean", "host=db1", "job=velmard", "region=eu")
            assert TaggedSeries.parse(mean).tags == {"name": f"{PREFIX}.db.latency.mean", "host": "db1",
                                                    "job": "velmard", "region": "eu"}
            for series, value in expected.items():
                # Each poll starts a whisper-fetch process: poll gently.
                assert wait_until(lambda: carbon.value(series, ts) == value, interval=0.25), \
                    (series, carbon.value(series, ts), open(carbon.log.name).read())
            assert d.stop(signal.SIGTERM) == 0, d.stderr
    finally:
        carbon.stop()
        watch.close()
        vector.close()

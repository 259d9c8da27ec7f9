"""The statsd text input: a plain statsd client (a UDP socket sending the lines Etsy's statsd
documents) to velmard's statsd_listen_address, Graphite lines out to a real carbon."""

import re
import shutil
import signal
import socket

import pytest

from harness import Daemon, wait_until
from test_aggregator_graphite import Carbon, LineListener

PREFIX = "velmard-statsd"

# One datagram, as a statsd client batches lines: every type, sample rates, several values in
# one line, DogStatsD tags, and one line velmard refuses.
LINES = [
    "gorets:1|c",
    "gorets:1|c|@0.1",
    "glork:320|ms",
    "glork:320|ms|@0.1",
    "gaugor:333|g",
    "gaugor:-10|g",
    "gaugor:+4|g",
    "uniques:765|s",
    "uniques:765|s",
    "uniques:766|s",
    "multi:2:3|c",
    "req:1|c|#env:prod,code:200",
    "broken:1|x",
]

# What one snapshot holds, in Graphite's names: each counter's sum, the gauge after its
# updates, the timer's count, the distinct set members, the refused line and the values seen.
EXPECTED = {
    "gorets": 11,
    "gaugor": 327,
    "glork.count": 11,
    "uniques": 2,
    "multi": 5,
    "_velmard.aggregator.statsd_bad_lines": 1,
    "_velmard.aggregator.received": 13,
}


def statsd_config(port, graphite_ports):
    return {
        "verbosity": "info",
        "aggregation": {
            "statsd_listen_address": f"127.0.0.1:{port}",
            "receive_threads": 2,
            "send_interval": "1s",
            "percentiles_list": [50, 99],
            "backends": [{"graphite": None, "address": f"127.0.0.1:{port}", "prefix": PREFIX}
                         for port in graphite_ports],
        },
    }


def send_lines(port, lines):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.sendto("\n".join(lines).encode() + b"\n", ("127.0.0.1", port))


def snapshot_with(watch, name):
    """The lines of the first snapshot that holds the metric name, and its timestamp."""
    pattern = re.escape(f"{PREFIX}.{name} ") + r"\S+ (\d+)\n"
    assert wait_until(lambda: re.search(pattern, watch.text)), watch.text
    ts = int(re.search(pattern, watch.text).group(1))
    assert wait_until(lambda: any("_velmard.aggregator.received" in line for line in watch.lines_at(ts)))
    return {line.split()[0][len(PREFIX) + 1:]: float(line.split()[1]) for line in watch.lines_at(ts)}, ts


def test_statsd_lines_become_graphite_values():
    watch = LineListener()
    with Daemon(lambda port: statsd_config(port, [watch.port]), args=["--only-aggregator"]) as d:
        port = d.port
        d.wait_for_log('Backend "Graphite" initialized')
        send_lines(port, LINES)
        values, _ = snapshot_with(watch, "gorets")
        for name, value in EXPECTED.items():
            assert values.get(name) == value, (name, values)
        assert values["glork.mean"] == pytest.approx(320e6, rel=1e-3)  # nanoseconds
        assert values["req;code=200;env=prod"] == 1
        d.wait_for_log('Dropped a bad statsd line (unknown type): "broken:1|x"')
        assert d.stop(signal.SIGTERM) == 0, d.stderr
    watch.close()


@pytest.mark.skipif(shutil.which("carbon-cache") is None, reason="graphite-carbon is not installed")
def test_a_real_carbon_stores_what_a_statsd_client_sent():
    carbon = Carbon()
    watch = LineListener()  # the same snapshots, to learn the timestamp carbon should hold
    try:
        with Daemon(lambda port: statsd_config(port, [carbon.port, watch.port]), args=["--only-aggregator"]) as d:
            port = d.port
            assert wait_until(lambda: d.stdout.count('Backend "Graphite" initialized') == 2), d.stdout
            send_lines(port, LINES)
            _, ts = snapshot_with(watch, "gorets")
            for name, value in EXPECTED.items():
                # Each poll starts a whisper-fetch process: poll gently.
                assert wait_until(lambda: carbon.value(f"{PREFIX}.{name}", ts) == value, interval=0.25), \
                    (name, carbon.value(f"{PREFIX}.{name}", ts), open(carbon.log.name).read())
            assert carbon.value(f"{PREFIX}.glork.mean", ts) == pytest.approx(320e6, rel=1e-3)
            assert d.stop(signal.SIGTERM) == 0, d.stderr
    finally:
        carbon.stop()
        watch.close()

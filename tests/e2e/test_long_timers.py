"""Long durations (a vacuum, a backup, a long transaction) are timed as they are: with the
default bound a two-day timing reaches the backends within the histogram's precision (three
significant digits), over both UDP inputs, and nothing is clamped."""

import socket

from harness import TIMING, Daemon, csv_directory_rows, free_port, metric_frame, send_datagram, wait_until

TWO_DAYS_NS = 2 * 86400 * 10**9


def test_a_two_day_duration_is_reported_within_the_histograms_precision(tmp_path):
    csv = tmp_path / "csv"
    statsd_port = free_port()
    config = lambda port: {"verbosity": "info", "aggregation": {
        "listen_address": f"127.0.0.1:{port}", "statsd_listen_address": f"127.0.0.1:{statsd_port}",
        "send_interval": "1s", "percentiles_list": [50, 99],
        "backends": [{"csv": None, "directory": str(csv), "ovra_instance": "db1"}]}}
    with Daemon(config) as daemon:
        send_datagram(daemon.port, metric_frame("vacuum.binary", TIMING, TWO_DAYS_NS))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(f"vacuum.statsd:{2 * 86400 * 1000}|ms\n".encode(), ("127.0.0.1", statsd_port))
        timers = lambda: {(r[3], r[4]): float(r[5]) for r in csv_directory_rows(csv) if r[3].startswith("vacuum.")}
        assert wait_until(lambda: len({name for name, _ in timers()}) == 2), daemon.stdout[-2000:]
        seen = timers()
        for name in ("vacuum.binary", "vacuum.statsd"):
            for field in ("max", "min", "mean", "median", "p50", "p99", "sum"):
                value = seen[(name, field)]
                assert abs(value - TWO_DAYS_NS) <= TWO_DAYS_NS / 1000, (name, field, value)
            assert seen[(name, "count")] == 1
        clamped = [r for r in csv_directory_rows(csv) if r[3] == "_velmard.aggregator.clamped_timer_values"]
        assert clamped == []
        assert daemon.stop() == 0

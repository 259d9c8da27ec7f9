"""An orderly restart loses nothing that a real Prometheus 2.42 scrapes: what the endpoint held
unscraped at the stop (Prometheus is paused, so no scrape comes during the linger) is kept in
the cache directory, the next process on the same address serves it, and counters and timer
counts go on without a reset, in both modes. A damaged keep file is set aside and counted,
and the daemon runs on."""

import os
import signal
import socket
import urllib.request

import pytest

from harness import Daemon, free_port, wait_until
from test_prometheus_native import send_lines
from test_prometheus_vector import PrometheusServer


@pytest.fixture(autouse=True)
def prometheus_installed():
    import shutil
    if shutil.which("prometheus") is None:
        pytest.fail("prometheus is not installed (scripts/install-deps.sh installs the prometheus package)")


def config(http_port, mode):
    """Aggregator only: statsd on the port Daemon gives, the endpoint on a fixed port."""
    return lambda port: {
        "verbosity": "info",
        "aggregation": {
            "statsd_listen_address": f"127.0.0.1:{port}",
            "send_interval": "1s",
            "backends": [dict({"prometheus": None, "listening_address": f"127.0.0.1:{http_port}"}, **mode)],
        },
    }


def keep_file(cache, http_port):
    return os.path.join(cache, "velmard", f"prometheus-127.0.0.1_{http_port}.keep")


def values(prom, expr):
    """The values of the one series of a range query, oldest first."""
    found = prom.query(f"{expr}[10m]")
    return [float(v) for _, v in found[0]["values"]] if found else []


@pytest.mark.parametrize("mode,timer_count", [({"counter_totals": True}, "keep_t_count"),
                                              ({"cumulative": True}, "keep_t_seconds_count")],
                         ids=["draining", "cumulative"])
def test_what_no_scrape_took_before_the_restart_is_scraped_from_the_next_process(tmp_path, mode, timer_count):
    http_port = free_port(socket.SOCK_STREAM)
    cache = str(tmp_path / "cache")
    env = {"XDG_CACHE_HOME": cache}
    first = Daemon(config(http_port, mode), args=["--only-aggregator"], env=env, tmpdir=str(tmp_path)).start()
    second = None
    prom = PrometheusServer(f"127.0.0.1:{http_port}")
    paused = False
    try:
        assert wait_until(prom.ready), prom.logtext()
        assert wait_until(lambda: prom.query('up{job="velmard"} == 1')), prom.logtext()
        send_lines(first.port, ["keep.c:3|c", "keep.t:5|ms"])
        assert wait_until(lambda: values(prom, "keep_c_total")[-1:] == [3]), first.stdout + prom.logtext()

        # No scrape from here to the restart: the last interval reaches Prometheus only through
        # the next process.
        os.kill(prom.proc.pid, signal.SIGSTOP)
        paused = True
        send_lines(first.port, ["keep.c:5|c", "keep.t:6|ms"])
        assert first.stop() == 0, first.stdout + first.stderr
        assert "Prometheus endpoint kept" in first.stdout, first.stdout
        assert os.path.exists(keep_file(cache, http_port))

        second = Daemon(config(http_port, mode), args=["--only-aggregator"], env=env, tmpdir=str(tmp_path)).start()
        second.wait_for_log("Prometheus endpoint revived")
        assert not os.path.exists(keep_file(cache, http_port))
        os.kill(prom.proc.pid, signal.SIGCONT)
        paused = False
        assert wait_until(lambda: 8 in values(prom, "keep_c_total")), second.stdout + prom.logtext()
        assert wait_until(lambda: 2 in values(prom, timer_count)), second.stdout + prom.logtext()
        send_lines(second.port, ["keep.c:7|c"])
        assert wait_until(lambda: values(prom, "keep_c_total")[-1:] == [15]), second.stdout + prom.logtext()

        counted = values(prom, "keep_c_total")
        assert counted == sorted(counted) and {3, 8, 15} <= set(counted), counted
        assert values(prom, timer_count)[-1] == 2
        assert prom.query("resets(keep_c_total[10m]) > 0") == [], counted
        assert prom.query(f"resets({timer_count}[10m]) > 0") == []
        assert second.stop() == 0
    finally:
        if paused:
            os.kill(prom.proc.pid, signal.SIGCONT)
        prom.stop()
        for daemon in (first, second):
            if daemon is not None and daemon.proc.poll() is None:
                daemon.proc.kill()
                daemon.proc.wait()


def test_a_damaged_keep_file_is_set_aside_and_counted(tmp_path):
    http_port = free_port(socket.SOCK_STREAM)
    cache = str(tmp_path / "cache")
    path = keep_file(cache, http_port)
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(b"VLMDKEEP\x01\x00\x00\x00cut short")
    with Daemon(config(http_port, {"counter_totals": True}), args=["--only-aggregator"],
                env={"XDG_CACHE_HOME": cache}, tmpdir=str(tmp_path)) as daemon:
        daemon.wait_for_log("Prometheus endpoint does not revive")
        assert "cut short" in daemon.stdout and "set aside as " + path + ".rejected" in daemon.stdout, daemon.stdout
        assert os.path.exists(path + ".rejected") and not os.path.exists(path)
        bodies = []

        def scrape():
            with urllib.request.urlopen(f"http://127.0.0.1:{http_port}/metrics", timeout=10) as r:
                bodies.append(r.read().decode())
            return "_velmard_prometheus_keep_refused_total 1 " in "".join(bodies)

        assert wait_until(scrape), "".join(bodies)
        assert daemon.stop() == 0
    assert "Terminating normally" in daemon.stdout

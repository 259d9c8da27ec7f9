"""The collector role end to end: real velmard processes, real client processes writing
through the client library, a Graphite listener in the test receiving the aggregates.

Every scenario writes a known number of counters, gauges and timings from several clients
and checks that the totals reaching Graphite are exact, that the internal metrics appear,
that the client queues go away with the clients, and that SIGTERM leaves nothing behind."""

import os
import subprocess
from collections import defaultdict

import pytest

import harness
from test_aggregator_graphite import LineListener

CLIENTS = 3
NAMES = 4
RECORDS = 500  # per kind and name
VALUE = 7


class GraphiteListener(LineListener):
    """The carbon stand-in, read as sums over every snapshot received so far."""

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def _values(self):
        for line in self.text.split("\n")[:-1]:  # complete lines only
            path, value, _ts = line.split(" ")
            yield path, float(value)

    def sums(self):
        totals = defaultdict(float)
        for path, value in self._values():
            totals[path] += value
        return totals

    def last(self, path):
        values = [v for p, v in self._values() if p == path]
        return values[-1] if values else None


@pytest.fixture
def graphite():
    listener = GraphiteListener()
    yield listener
    listener.close()


def aggregation_section(graphite, listen_address=None):
    section = {"send_interval": "1s", "percentiles_list": [50, 99],
               "backends": [{"graphite": None, "address": graphite.address}]}
    if listen_address:
        section["listen_address"] = listen_address
    return section


def collection_section(tmp, bind_addr, aggregator_address=None):
    # The test clients write in bursts far faster than one UDP sender sends datagrams; pages
    # of the largest payload (loopback carries them whole) let a burst fit into the page pool.
    section = {"bind_addr": bind_addr, "queue_path": "/" + harness.unique("vq"),
               "send_interval": "20ms", "threads": 2, "udp_payload": 65507, "workers": 2,
               "known_metrics_directory": os.path.join(tmp, "known"),
               "cache_directory": os.path.join(tmp, "cache")}
    os.makedirs(section["known_metrics_directory"], exist_ok=True)
    if aggregator_address:
        section["aggregator_address"] = aggregator_address
    return section


# Option of the test client and the short name part of each kind. Names stay below 17 bytes:
# longer names that differ only in their last byte share one id.
KINDS = {"counters": "c", "gauge-adds": "g", "timings": "t"}
WRITTEN = len(KINDS) * CLIENTS * NAMES * RECORDS


def register_names(collector, address, prefix):
    """Registers every name the clients of run_clients write, one client per kind writing no
    records, and waits until the collector has logged each registration. Registration has no
    acknowledgement: on a loaded host records written right after registering can overtake
    their names and be discarded, and the totals here must be exact."""
    for kind, short in KINDS.items():
        out = subprocess.run([harness.binary("velmard-test-client"), "--address", address,
                              "--prefix", "%s.%s" % (prefix, short), "--names", str(NAMES)],
                             capture_output=True, text=True, timeout=harness.DEADLINE)
        assert out.returncode == 0, out.stdout + out.stderr
    for short in KINDS.values():
        for i in range(NAMES):
            collector.wait_for_log(": %s.%s.%d\n" % (prefix, short, i))


def run_clients(address, prefix):
    """For every kind, CLIENTS test clients each writing RECORDS records of VALUE for the same
    NAMES names (prefix.c.0 ...), all at the same time."""
    procs = [subprocess.Popen([harness.binary("velmard-test-client"), "--address", address,
                               "--prefix", "%s.%s" % (prefix, short), "--names", str(NAMES),
                               "--" + kind, str(RECORDS), "--value", str(VALUE)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for kind, short in KINDS.items() for _ in range(CLIENTS)]
    for p in procs:
        out, err = p.communicate(timeout=harness.DEADLINE)
        assert p.returncode == 0, out + err
        assert "written %d" % (NAMES * RECORDS) in out


def expect_exact_totals(graphite, prefix, factor=1):
    """Waits until every name's totals are exact: counter sums, the gauge's final value (the
    sum of all adds) and the timers' count and sum; factor 2 when every record arrives twice."""
    total = CLIENTS * RECORDS * factor

    def mismatches():
        sums = graphite.sums()
        wrong = []
        for i in range(NAMES):
            for what, got, want in (("counter sum", sums.get("%s.c.%d" % (prefix, i)), total * VALUE),
                                    ("gauge value", graphite.last("%s.g.%d" % (prefix, i)), total * VALUE),
                                    ("timer count", sums.get("%s.t.%d.count" % (prefix, i)), total),
                                    ("timer sum", sums.get("%s.t.%d.sum" % (prefix, i)), total * VALUE)):
                if got != want:
                    wrong.append("%s of %s.%d: %s, expected %s" % (what, prefix, i, got, want))
        return wrong

    assert harness.wait_until(lambda: not mismatches()), mismatches()
    for i in range(NAMES):
        assert graphite.last("%s.t.%d.max" % (prefix, i)) == VALUE


def check_internal_metrics(graphite, written):
    def reported():
        sums = graphite.sums()
        return sums.get("_velmard.collector.sent", 0) >= written
    assert harness.wait_until(reported), dict(graphite.sums())
    sums = graphite.sums()
    assert sums.get("_velmard.collector.errors", 0) == 0
    assert "_velmard.collector.discarded" in sums
    assert "_velmard.aggregator.received" in sums


def assert_clean_stop(daemon, queue_path, socket_check):
    assert harness.wait_until(lambda: harness.shm_objects(queue_path) == []), harness.shm_objects(queue_path)
    assert daemon.stop() == 0, daemon.stdout + daemon.stderr
    daemon.wait_for_log("Terminating normally")  # the output may still be on its way
    assert harness.shm_objects(queue_path) == []
    socket_check()


def abstract_listed(name):
    with open("/proc/net/unix") as table:
        return any(line.rstrip("\n").endswith(" @" + name) for line in table)


def test_collector_and_aggregator_as_two_processes(graphite, tmp_path):
    os.makedirs(str(tmp_path / "agg"))
    os.makedirs(str(tmp_path / "col"))
    aggregator = harness.Daemon(lambda port: {"verbosity": "info",
                                              "aggregation": aggregation_section(graphite, "127.0.0.1:%d" % port)},
                                args=["--only-aggregator"], tmpdir=str(tmp_path / "agg"))
    sock = harness.unique("vs")
    with aggregator:
        udp = "127.0.0.1:%d" % aggregator.port
        collection = collection_section(str(tmp_path), "@" + sock, udp)
        collector = harness.Daemon({"verbosity": "debug", "collection": collection},
                                   args=["--only-collector"], tmpdir=str(tmp_path / "col"))
        with collector:
            assert harness.wait_until(lambda: abstract_listed(sock))
            register_names(collector, "@" + sock, "tp")
            run_clients("@" + sock, "tp")
            expect_exact_totals(graphite, "tp")
            check_internal_metrics(graphite, WRITTEN)
            assert_clean_stop(collector, collection["queue_path"], lambda: not abstract_listed(sock))
            assert aggregator.stop() == 0
            aggregator.wait_for_log("Terminating normally")


def test_both_roles_in_one_process_without_udp(graphite, tmp_path):
    udp = "127.0.0.1:%d" % harness.free_port()  # written alike in both sections: nothing is sent to it
    sock_path = str(tmp_path / "collector.sock")
    collection = collection_section(str(tmp_path), sock_path, udp)
    config = {"verbosity": "debug", "collection": collection, "aggregation": aggregation_section(graphite, udp)}
    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        daemon.wait_for_log("Sending data from collector to aggregator over UDP has been disabled")
        assert harness.wait_until(lambda: os.path.exists(sock_path))
        register_names(daemon, sock_path, "op")
        run_clients(sock_path, "op")
        expect_exact_totals(graphite, "op")
        check_internal_metrics(graphite, WRITTEN)
        assert_clean_stop(daemon, collection["queue_path"], lambda: not os.path.exists(sock_path))


def test_both_roles_sending_over_udp_and_in_process(graphite, tmp_path):
    sock = harness.unique("vs")
    # "localhost" differs from the listen address's text, so both paths stay on: every metric
    # reaches the aggregator twice, once in process and once over UDP.
    collection = collection_section(str(tmp_path), "@" + sock)

    def config(port):
        collection["aggregator_address"] = "localhost:%d" % port
        return {"verbosity": "debug", "collection": collection,
                "aggregation": aggregation_section(graphite, "127.0.0.1:%d" % port)}

    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        assert harness.wait_until(lambda: abstract_listed(sock))
        assert "has been disabled" not in daemon.stdout
        register_names(daemon, "@" + sock, "bw")
        run_clients("@" + sock, "bw")
        expect_exact_totals(graphite, "bw", factor=2)
        check_internal_metrics(graphite, WRITTEN)
        assert_clean_stop(daemon, collection["queue_path"], lambda: not abstract_listed(sock))


def test_the_collectors_tags_join_every_name_its_clients_register(graphite, tmp_path):
    """Both roles in one process: the collector's tags join each client's name in the
    canonical form, a name's own tag of the same key wins, and Graphite gets tagged series."""
    sock_path = str(tmp_path / "collector.sock")
    collection = collection_section(str(tmp_path), sock_path)
    collection["tags"] = {"region": "all", "host": "db1"}
    config = {"verbosity": "debug", "collection": collection, "aggregation": aggregation_section(graphite)}
    stored = {"tg.plain": "tg.plain;host=db1;region=all", "tg.own;region=eu;az=b": "tg.own;az=b;host=db1;region=eu"}
    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        assert harness.wait_until(lambda: os.path.exists(sock_path))
        for name, series in stored.items():
            out = subprocess.run([harness.binary("velmard-test-client"), "--address", sock_path, "--prefix", name,
                                  "--names", "1"], capture_output=True, text=True, timeout=harness.DEADLINE)
            assert out.returncode == 0, out.stdout + out.stderr
            daemon.wait_for_log(": %s\n" % series)
        for name in stored:
            out = subprocess.run([harness.binary("velmard-test-client"), "--address", sock_path, "--prefix", name,
                                  "--names", "1", "--counters", str(RECORDS), "--value", str(VALUE)],
                                 capture_output=True, text=True, timeout=harness.DEADLINE)
            assert out.returncode == 0, out.stdout + out.stderr
        assert harness.wait_until(lambda: all(graphite.sums().get(s) == RECORDS * VALUE for s in stored.values())), \
            graphite.text
        assert not [p for p in graphite.sums() if p.startswith("tg.") and p not in stored.values()], graphite.text
        assert_clean_stop(daemon, collection["queue_path"], lambda: not os.path.exists(sock_path))

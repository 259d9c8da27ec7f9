"""Restarts end to end: the real daemon stopped with SIGTERM or killed, started again on the
same configuration, with real client processes before, across and after the restart, a
Graphite listener and CSV files receiving the aggregates.

An orderly restart must lose nothing and never reuse a snapshot's timestamp; a client that
writes on across a restart gets its values delivered before and after, and what it wrote
while no collector was there is counted by the client; after a kill the next collector
serves its first client at once."""

import contextlib
import datetime
import os
import signal
import socket
import struct
import statistics
import subprocess
import time
from collections import defaultdict

import pytest

import harness
from test_collector import GraphiteListener, abstract_listed, collection_section


@pytest.fixture
def graphite():
    listener = GraphiteListener()
    yield listener
    listener.close()


def restart_config(tmp, graphite, names, csv_dir, interval="1s"):
    """Both roles in one process, handing over in process, Graphite and CSV backends; the
    clients' names are known from the start, so no record waits for its registration."""
    sock = harness.unique("vr")
    udp = "127.0.0.1:%d" % harness.free_port(socket.SOCK_DGRAM)
    collection = collection_section(tmp, "@" + sock, udp)
    with open(os.path.join(collection["known_metrics_directory"], "restart.list"), "w") as f:
        f.write("".join("- %s\n" % n for n in names))
    aggregation = {"send_interval": interval, "listen_address": udp,
                   "backends": [{"graphite": None, "address": graphite.address},
                                {"csv": None, "directory": csv_dir, "ovra_instance": "db1"}]}
    return sock, {"verbosity": "info", "collection": collection, "aggregation": aggregation}


STARTED = []


@pytest.fixture(autouse=True)
def no_daemon_left():
    yield
    while STARTED:
        daemon = STARTED.pop()
        if daemon.proc.poll() is None:
            daemon.proc.kill()
            daemon.proc.wait()


def start(config, tmp, sock):
    daemon = harness.Daemon(config, tmpdir=tmp).start()
    STARTED.append(daemon)
    assert harness.wait_until(lambda: abstract_listed(sock)), daemon.stdout + daemon.stderr
    return daemon


def stop(daemon):
    assert daemon.stop() == 0, daemon.stdout + daemon.stderr
    daemon.wait_for_log("Terminating normally")


def client_command(sock, *args):
    return [harness.binary("velmard-test-client"), "--address", "@" + sock, "--timeout-ms", "60000", *args]


def write_counters(sock, prefix, names, count, value):
    out = subprocess.run(client_command(sock, "--prefix", prefix, "--names", str(names), "--counters", str(count),
                                     "--value", str(value)),
                         capture_output=True, text=True, timeout=harness.DEADLINE)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "written %d" % (names * count) in out.stdout


def graphite_points(graphite, prefix):
    """(path, timestamp) -> list of values of the complete lines under prefix."""
    points = defaultdict(list)
    for line in graphite.text.split("\n")[:-1]:
        path, value, ts = line.split(" ")
        if path.startswith(prefix):
            points[(path, int(ts))].append(float(value))
    return points


def carry_file(tmp):
    """Where a daemon of restart_config leaves its interval in progress: the collection's cache
    directory, which the aggregation shares."""
    return os.path.join(tmp, "cache", "aggregator-interval.carry")


def carried_interval_start(tmp):
    """The start (seconds since the epoch) of the interval the carried file holds."""
    with open(carry_file(tmp), "rb") as f:
        header = f.read(24)
    return struct.unpack_from("<Q", header, 16)[0]


def csv_interval_sums(directory, names):
    """{timestamp: sum of the names' counter rows stamped with it} over every CSV file; fails on
    a name given twice for one timestamp."""
    sums, seen = defaultdict(int), set()
    if not os.path.isdir(directory):
        return sums
    for name in os.listdir(directory):
        for row in harness.csv_file_rows(os.path.join(directory, name))[1:]:
            if row[2] == "0" and row[3] in names:
                ts = int(datetime.datetime.strptime(row[1], "%Y-%m-%d %H:%M:%S")
                         .replace(tzinfo=datetime.timezone.utc).timestamp())
                assert (row[3], ts) not in seen, "two snapshots shared the timestamp %d" % ts
                seen.add((row[3], ts))
                sums[ts] += int(row[5])
    return sums


def csv_counter_sums(directory, names):
    """{name: sum of its counter rows} over every CSV file, for the given names."""
    sums = {n: 0 for n in names}
    if not os.path.isdir(directory):
        return sums
    for name in os.listdir(directory):
        for row in harness.csv_file_rows(os.path.join(directory, name))[1:]:
            if row[2] == "0" and row[3] in sums:  # counters
                sums[row[3]] += int(row[5])
    return sums


def test_counters_around_an_orderly_restart_add_up_exactly(graphite, tmp_path):
    names = ["rs.c.%d" % i for i in range(4)]
    csv_dir = str(tmp_path / "csv")
    sock, config = restart_config(str(tmp_path), graphite, names, csv_dir)
    first = start(config, str(tmp_path), sock)
    write_counters(sock, "rs.c", 4, 1000, 3)
    stop(first)  # at once: the records are still in the queue or the aggregator's tables
    assert harness.wait_until(graphite.all_closed), "the first daemon's Graphite connection is still open"
    assert os.path.exists(carry_file(str(tmp_path))), "the stop leaves the interval in progress for the next start"
    first_stamps = {ts for (_path, ts) in graphite_points(graphite, "rs.c.")}

    second = start(config, str(tmp_path), sock)
    write_counters(sock, "rs.c", 4, 500, 3)
    expected = {n: 1500 * 3 for n in names}

    def graphite_sums():
        sums = defaultdict(float)
        for (path, _ts), values in graphite_points(graphite, "rs.c.").items():
            sums[path] += sum(values)
        return dict(sums)

    assert harness.wait_until(lambda: graphite_sums() == expected), graphite_sums()
    assert harness.wait_until(lambda: csv_counter_sums(csv_dir, names) == expected), csv_counter_sums(csv_dir, names)
    stop(second)
    assert harness.wait_until(graphite.all_closed), "the second daemon's Graphite connection is still open"
    points = graphite_points(graphite, "rs.c.")
    assert all(len(values) == 1 for values in points.values()), "two snapshots shared a timestamp"
    second_stamps = {ts for (_path, ts) in points} - first_stamps
    assert not first_stamps or max(first_stamps) < min(second_stamps)
    assert graphite_sums() == expected and csv_counter_sums(csv_dir, names) == expected


@contextlib.contextmanager
def streaming_client(sock, prefix, counters):
    """A client writing `counters` counters to each of two names every 10 ms, killed at the
    end unless stopped before."""
    client = subprocess.Popen(client_command(sock, "--prefix", prefix, "--names", "2", "--counters", str(counters),
                                          "--stream-ms", "10"),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield client
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()


def delivered(graphite, prefix):
    return sum(sum(v) for v in graphite_points(graphite, prefix).values())


def stop_streaming(client):
    """Stops a streaming client that connected once after a loss (or after starting before
    any collector) and returns how many of its records reached a queue."""
    client.send_signal(signal.SIGTERM)
    out, err = client.communicate(timeout=harness.DEADLINE)
    assert client.returncode == 0, out + err
    report = out.strip().splitlines()[-1].split()
    assert report[0] == "attempted" and report[2] == "dropped" and report[4] == "reconnections", out
    attempted, dropped, reconnections = int(report[1]), int(report[3]), int(report[5])
    assert reconnections == 1 and 0 < dropped < attempted, out
    return attempted - dropped


def test_a_client_writing_across_a_restart_is_delivered_before_and_after(graphite, tmp_path):
    names = ["rs.s.0", "rs.s.1"]
    sock, config = restart_config(str(tmp_path), graphite, names, str(tmp_path / "csv"))
    first = start(config, str(tmp_path), sock)
    with streaming_client(sock, "rs.s", 5) as client:
        assert harness.wait_until(lambda: graphite_points(graphite, "rs.s.")), first.stdout
        stop(first)
        # Its last snapshot may still be on its way to the listener: only once the connection
        # has ended does a later stamp show the second daemon.
        assert harness.wait_until(graphite.all_closed), "the first daemon's Graphite connection is still open"
        before = max(ts for (_path, ts) in graphite_points(graphite, "rs.s."))
        second = start(config, str(tmp_path), sock)
        assert harness.wait_until(lambda: any(ts > before for (_p, ts) in graphite_points(graphite, "rs.s."))), \
            second.stdout
        expected = stop_streaming(client)
    assert harness.wait_until(lambda: delivered(graphite, "rs.s.") == expected), delivered(graphite, "rs.s.")
    stop(second)
    assert delivered(graphite, "rs.s.") == expected


def test_a_client_started_before_the_daemon_reports_once_it_is_up(graphite, tmp_path):
    names = ["rs.e.0", "rs.e.1"]
    sock, config = restart_config(str(tmp_path), graphite, names, str(tmp_path / "csv"))
    with streaming_client(sock, "rs.e", 3) as client:
        assert client.stdout.readline().startswith("waiting "), "the client found a collector already"
        daemon = start(config, str(tmp_path), sock)
        assert harness.wait_until(lambda: graphite_points(graphite, "rs.e.")), daemon.stdout
        expected = stop_streaming(client)
    assert harness.wait_until(lambda: delivered(graphite, "rs.e.") == expected), delivered(graphite, "rs.e.")
    stop(daemon)


def test_a_client_refused_a_queue_goes_on_without_metrics_and_reports_once_it_gets_one(graphite, tmp_path):
    names = ["rs.a.0", "rs.a.1", "rs.b.0", "rs.b.1"]
    sock, config = restart_config(str(tmp_path), graphite, names, str(tmp_path / "csv"))
    config["collection"]["max_queues_per_user"] = 1
    daemon = start(config, str(tmp_path), sock)
    with streaming_client(sock, "rs.a", 1) as first:
        # The second client starts only once the first holds the user's one queue: started
        # together, either may reach the collector first.
        granted = first.stdout.readline()
        assert granted.startswith("queue "), "the first client got no queue: " + granted
        with streaming_client(sock, "rs.b", 2) as second:
            refusal = second.stdout.readline()
            assert refusal.startswith("waiting The collector refused the connection"), refusal
            assert second.poll() is None, "the refused client did not go on"
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=harness.DEADLINE)
            # Its queue goes once drained; the refused client's upkeep then gets one.
            assert harness.wait_until(lambda: graphite_points(graphite, "rs.b.")), daemon.stdout
            expected = stop_streaming(second)
    assert harness.wait_until(lambda: delivered(graphite, "rs.b.") == expected), delivered(graphite, "rs.b.")
    stop(daemon)


def test_after_a_kill_the_next_collector_serves_its_first_client_at_once(graphite, tmp_path):
    sock, config = restart_config(str(tmp_path), graphite, ["rs.k"], str(tmp_path / "csv"))
    queue_path = config["collection"]["queue_path"]
    assert "overwrite" not in config["collection"]  # the default: false
    first = start(config, str(tmp_path), sock)
    held = subprocess.Popen(client_command(sock, "--prefix", "rs.k", "--counters", "1", "--stop-before-exit"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert held.stdout.readline().startswith("queue %s-1 " % queue_path)
        assert first.stop(signal.SIGKILL) == -signal.SIGKILL
        assert harness.shm_objects(queue_path) == [queue_path.lstrip("/") + "-1"]
    finally:
        held.kill()
        held.wait()
    second = start(config, str(tmp_path), sock)
    second.wait_for_log("Removed 1 queue object left by a dead collector with queue path " + queue_path)
    out = subprocess.run(client_command(sock, "--prefix", "rs.k", "--counters", "1"), capture_output=True, text=True,
                         timeout=harness.DEADLINE)
    assert out.returncode == 0, out.stdout + out.stderr + second.stdout
    assert out.stdout.startswith("queue %s-1 " % queue_path)
    stop(second)
    assert harness.shm_objects(queue_path) == []


def test_a_steady_load_across_an_orderly_restart_has_one_intervals_worth_in_every_snapshot(graphite, tmp_path):
    """A client writes at a steady rate before, across and after a restart: every record it got
    into a queue reaches CSV exactly once, and no snapshot around the restart holds more than
    one interval's worth (the stopping daemon leaves its interval in progress to the next)."""
    names = ["rs.l.0", "rs.l.1"]
    csv_dir = str(tmp_path / "csv")
    sock, config = restart_config(str(tmp_path), graphite, names, csv_dir)
    first = start(config, str(tmp_path), sock)
    with streaming_client(sock, "rs.l", 5) as client:
        # Three snapshots of the steady load before the stop (the first one of a cold start
        # may cover up to two intervals).
        assert harness.wait_until(lambda: len(csv_interval_sums(csv_dir, names)) >= 4), first.stdout
        stop(first)
        stopped_at = max(csv_interval_sums(csv_dir, names))
        assert os.path.exists(carry_file(str(tmp_path)))
        second = start(config, str(tmp_path), sock)
        assert harness.wait_until(lambda: len([ts for ts in csv_interval_sums(csv_dir, names) if ts > stopped_at]) >= 4), \
            second.stdout
        expected = stop_streaming(client)
    assert harness.wait_until(lambda: sum(csv_interval_sums(csv_dir, names).values()) == expected), \
        (csv_interval_sums(csv_dir, names), expected)
    sums = csv_interval_sums(csv_dir, names)
    stamps = sorted(sums)
    steady = statistics.median(sums[ts] for ts in stamps[1:-1])
    # From the first daemon's second snapshot on: the restart's snapshot (the carried interval
    # with what the second daemon received in it) is no larger than any other.
    around = [(ts, sums[ts]) for ts in stamps[1:]]
    assert all(value <= 1.5 * steady for _ts, value in around), (steady, around, second.stdout)
    stop(second)


def test_an_interval_that_ended_while_the_daemon_was_down_arrives_with_its_own_stamp(graphite, tmp_path):
    """Counters written right after a snapshot and then a stop: they wait in the cache while the
    daemon is down for longer than their interval, and the next start sends them first, stamped
    with the end of the interval they came in, once and on no other stamp."""
    names = ["rs.g.0", "rs.g.1"]
    csv_dir = str(tmp_path / "csv")
    sock, config = restart_config(str(tmp_path), graphite, names, csv_dir, interval="3s")
    first = start(config, str(tmp_path), sock)

    def received_stamps():
        return {ts for (path, ts) in graphite_points(graphite, "_velmard.aggregator.received")}

    # Right after a snapshot, so that the counters and the stop fall into one interval (on a slow
    # machine a snapshot may still come between them: it takes its part, the interval the rest).
    assert harness.wait_until(received_stamps), first.stdout
    ticked = max(received_stamps())
    assert harness.wait_until(lambda: max(received_stamps()) > ticked), first.stdout
    write_counters(sock, "rs.g", 2, 100, 7)
    stop(first)
    before = dict(csv_interval_sums(csv_dir, names))
    carried_start = carried_interval_start(str(tmp_path))
    carried = 1400 - sum(before.values())
    assert carried_start + 3 not in before and carried > 0, (before, carried_start)
    # Down until the carried interval is over and one more has begun.
    assert harness.wait_until(lambda: time.time() >= carried_start + 4, timeout=harness.DEADLINE)
    second = start(config, str(tmp_path), sock)
    second.wait_for_log("The interval the last run left unfinished is over: it goes first, stamped %d"
                        % (carried_start + 3))
    assert not os.path.exists(carry_file(str(tmp_path)))
    expected = {**before, carried_start + 3: carried}
    assert harness.wait_until(lambda: csv_interval_sums(csv_dir, names) == expected), \
        (csv_interval_sums(csv_dir, names), expected)
    # The second daemon's own snapshots start after it, on the next boundary after its start.
    assert harness.wait_until(lambda: max(received_stamps()) > carried_start + 3), second.stdout
    stop(second)
    assert csv_interval_sums(csv_dir, names) == expected
    points = graphite_points(graphite, "_velmard.aggregator.received")
    assert all(len(values) == 1 for values in points.values()), "two snapshots shared a timestamp"

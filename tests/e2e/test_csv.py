"""CSV backend end to end: the real daemon in aggregator-only mode receives handcrafted
collector datagrams over UDP and writes them as CSV rows into per-instance files, which
rotate at fixed boundaries."""

import calendar
import os
import re
import time

from harness import COUNTER, GAUGE, TIMING, Daemon, csv_file_rows, metric_frame, send_datagram, wait_until

HEADER = ["INSTANCE_ID", "METRIC_DT", "METRIC_TYPE_ID", "METRIC_NAME", "METRIC_NAME_EXT", "METRIC_VALUE"]
TIMER_EXTS = ["mean", "std", "max", "min", "sum", "count", "median", "p50", "p99", "p99.9"]
FILE_NAME = re.compile(r"^(?P<instance>.*)_(?P<time>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\.csv$")
DT = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def epoch(text, layout):
    return calendar.timegm(time.strptime(text, layout))


def read_dir(directory, delimiter=","):
    """{file name: list of rows} for every CSV file of the directory."""
    if not os.path.isdir(directory):
        return {}
    files = {}
    for name in sorted(os.listdir(directory)):
        files[name] = csv_file_rows(os.path.join(directory, name), delimiter)
    return files


def data_rows(files):
    return [row for rows in files.values() for row in rows[1:]]


def check_layout(files, delimiter=","):
    """Every file is named instance_time.csv and starts with the one header row."""
    for name, rows in files.items():
        match = FILE_NAME.match(name)
        assert match, name
        assert rows and rows[0] == HEADER, (name, rows[:2])
        assert HEADER not in rows[1:], name
        for row in rows[1:]:
            assert len(row) == 6 and DT.match(row[1]), (name, row)
            assert match["instance"] == row[0].replace("/", "_"), (name, row)


def aggregation(backends, interval="1s"):
    """Aggregator only: a configuration as a function of its UDP listen port (see Daemon)."""
    return lambda port: {
        "verbosity": "info",
        "aggregation": {
            "listen_address": f"127.0.0.1:{port}",
            "send_interval": interval,
            "percentiles_list": [50, 99, 999],
            "backends": backends,
        },
    }


def test_rows_of_every_kind_reach_per_instance_files(tmp_path):
    plain = tmp_path / "plain" / "nested"
    prefixed = tmp_path / "prefixed"
    config = aggregation([
        {"csv": None, "directory": str(plain), "ovra_instance": "db1"},
        {"csv": None, "directory": str(prefixed), "ovra_instance": "", "prefix_as_ovra_instance": True,
         "delimiter": 59},
    ])
    with Daemon(config, args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        daemon.wait_for_log('Backend "CSV" initialized')
        send_datagram(daemon.port,
                      metric_frame("e2e.count", COUNTER, 5), metric_frame("e2e.count", COUNTER, 7),
                      metric_frame("e2e.gauge", GAUGE, 42), metric_frame("e2e.time", TIMING, 1_000_000),
                      metric_frame("e2e.time", TIMING, 2_000_000), metric_frame("e2e.time", TIMING, 3_000_000),
                      metric_frame("hostA.cpu", COUNTER, 3), metric_frame("semi;colon=yes", GAUGE, 9),
                      metric_frame("rack/7.temp", GAUGE, 21))

        def timer_rows():
            rows = [r for r in data_rows(read_dir(plain)) if r[3] == "e2e.time"]
            return rows if len(rows) >= len(TIMER_EXTS) else None

        def prefixed_done():
            rows = data_rows(read_dir(prefixed, ";"))
            return {r[3] for r in rows} >= {"hostA.cpu", "semi;colon=yes", "rack/7.temp"}

        assert wait_until(lambda: sum(int(r[5]) for r in data_rows(read_dir(plain)) if r[3] == "e2e.count") == 12)
        assert wait_until(timer_rows)
        assert wait_until(prefixed_done)
        assert daemon.stop() == 0

    files = read_dir(plain)
    check_layout(files)
    assert {FILE_NAME.match(n)["instance"] for n in files} == {"db1"}
    rows = data_rows(files)
    gauges = [r for r in rows if r[3] == "e2e.gauge"]
    assert gauges and all(r[0] == "db1" and r[2] == "1" and r[4] == "" and r[5] == "42" for r in gauges)
    timer = [r for r in rows if r[3] == "e2e.time"]
    assert [r[4] for r in timer] == TIMER_EXTS and {r[2] for r in timer} == {"2"}
    value = {r[4]: r[5] for r in timer}
    assert value["count"] == "3"
    assert int(value["min"]) <= int(value["median"]) <= int(value["max"])
    assert abs(float(value["mean"]) - 2_000_000) < 20_000
    assert any(r[3] == "_velmard.aggregator.received" and r[2] == "0" for r in rows)

    files = read_dir(prefixed, ";")
    check_layout(files, ";")
    by_instance = {FILE_NAME.match(n)["instance"]: rows for n, rows in files.items()}
    assert set(by_instance) >= {"hostA", "semi", "rack_7", "_velmard"}
    assert by_instance["hostA"][1][0] == "hostA" and by_instance["hostA"][1][2:] == ["0", "hostA.cpu", "", "3"]
    assert by_instance["rack_7"][1][0] == "rack/7"
    # The raw text quotes the field that holds the delimiter, and only that one: a tagged
    # name keeps its tags, its instance is the name without them.
    semi = next(n for n in os.listdir(prefixed) if n.startswith("semi_"))
    line = (prefixed / semi).read_text().splitlines()[1]
    assert re.fullmatch(r'semi;\d{4}-\d\d-\d\d \d\d:\d\d:\d\d;1;"semi;colon=yes";;9', line), line


def test_files_rotate_at_fixed_boundaries(tmp_path):
    out = tmp_path / "rotating"
    config = aggregation([{"csv": None, "directory": str(out), "ovra_instance": "db1", "rotation_age": "2s"}])
    with Daemon(config, args=["--only-aggregator"], tmpdir=str(tmp_path)) as daemon:
        daemon.wait_for_log('Backend "CSV" initialized')
        # The received counter alone gives every snapshot a row; three rotations are enough.
        assert wait_until(lambda: len(read_dir(out)) >= 4), read_dir(out)
        send_datagram(daemon.port, metric_frame("late.count", COUNTER, 1))
        assert wait_until(lambda: any(r[3] == "late.count" for r in data_rows(read_dir(out))))
        assert daemon.stop() == 0
        opened = "Metrics will be saved to the file "
        assert wait_until(lambda: daemon.stdout.count(opened) == len(read_dir(out)), 10), daemon.stdout

    files = read_dir(out)
    check_layout(files)
    names = sorted(files)
    starts = [epoch(FILE_NAME.match(n)["time"], "%Y-%m-%dT%H:%M:%SZ") for n in names]
    # The first file is named after its first row; the others after boundaries 2 s apart.
    assert all(b - a == 2 for a, b in zip(starts[1:], starts[2:])), names
    for name, start in zip(names[1:], starts[1:]):
        assert all(epoch(r[1], "%Y-%m-%d %H:%M:%S") >= start for r in files[name][1:]), (name, files[name])

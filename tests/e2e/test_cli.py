"""The velmard command line and process frame, run as the real binary: commit id, usage
errors, version and help, start-up failures on standard error, readiness notification over a
real datagram socket, and an orderly stop on SIGTERM and SIGINT."""

import os
import re
import signal
import subprocess

import pytest
import yaml

from harness import (DEADLINE, Daemon, NotifySocket, PortReservation, binary, free_port, run_velmard, unique,
                     wait_until)


def write_config(tmp_path, text):
    path = tmp_path / "config.yaml"
    path.write_text(text)
    return str(path)


# A port held for the whole module where nothing listens: connections to it are refused.
NOBODY_LISTENS = PortReservation()


def aggregator_config():
    """Aggregator only, feeding a Graphite backend on a port where nothing listens."""
    return {"verbosity": "info",
            "aggregation": {"backends": [{"graphite": None, "address": f"127.0.0.1:{NOBODY_LISTENS.port}"}]}}


@pytest.fixture
def notify():
    sock = NotifySocket()
    yield sock
    sock.close()


@pytest.mark.parametrize("args", [["--commit-id"], ["--commit-id", "-c", "/nonexistent/velmard.yaml"]])
def test_commit_id_prints_without_reading_the_configuration(args):
    result = run_velmard(args)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"[0-9a-f]{40}\n", result.stdout), result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("args", [
    ["--only-collector", "--only-aggregator"],
    ["--no-such-option"],
    ["--config"],
    ["unexpected-argument"],
    ["-c", os.fsdecode(b"/tmp/\xff.yaml")],
])
def test_usage_errors_exit_with_status_1(args):
    result = run_velmard(args)
    assert result.returncode == 1
    assert result.stderr.strip() != ""
    assert "Terminating with error" not in result.stderr


@pytest.mark.parametrize("flag", ["--version", "-V"])
def test_version(flag):
    result = run_velmard([flag])
    assert (result.returncode, result.stdout) == (0, "velmard 1.5.3\n")


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_lists_every_option(flag):
    result = run_velmard([flag])
    assert result.returncode == 0
    for text in ["A tool for collecting and aggregating metrics", "-c,--config", "config-path",
                 "/etc/velmard/config.yaml", "Configuration file", "--only-collector",
                 "Run only metrics collection", "--only-aggregator", "Run only metrics aggregation",
                 "--commit-id", "Print commit id and exit", "--check-config", "-V,--version"]:
        assert text in result.stdout, text


def test_missing_configuration_file(tmp_path):
    path = str(tmp_path / "missing.yaml")
    result = run_velmard(["--config", path])
    assert result.returncode == 1
    assert result.stderr == ("Terminating with error:\nCan't open configuration file " + path +
                             "\nCaused by:\n  -> ENOENT: No such file or directory\n")
    assert result.stdout == ""


def test_yaml_error_names_line_and_column(tmp_path):
    path = write_config(tmp_path, "verbosity: info\ncollection:\n  threads: [1,\n")
    result = run_velmard(["-c", path])
    assert result.returncode == 1
    assert result.stderr.startswith("Terminating with error:\nCan't parse configuration file " + path +
                                    "\nCaused by:\n  -> ")
    assert re.search(r"at line 4 column 1\n$", result.stderr), result.stderr


@pytest.mark.parametrize("text,args,message", [
    ("verbosity: info\n", [], "No collection or aggregation is configured"),
    ("verbosity: info\n", ["--only-aggregator"], "No collection or aggregation is configured"),
    ("verbosity: info\naggregation:\n  backends: []\n", ["--only-collector"],
     "Metrics collection requested, but no configuration provided"),
])
def test_role_selection_failures(tmp_path, text, args, message):
    path = write_config(tmp_path, text)
    result = run_velmard(["-c", path, *args])
    assert result.returncode == 1
    assert result.stderr == "Terminating with error:\n" + message + "\n"
    # The logger was installed: the loaded configuration is in the log, nothing else is.
    assert re.match(r"\[\d\d:\d\d:\d\d\.\d{3}\] \[INFO \] \[metrics-server/src/daemon/process\.cpp:\d+\] config file at " +
                    re.escape(path) + "\nverbosity: info\n", result.stdout), result.stdout
    assert message not in result.stdout


def check_config_text(tmp_path):
    """Both roles on a socket file, a UDP port and a CSV directory, none of which may appear."""
    return f"""verbosity: info
collection:
  bind_addr: {tmp_path}/collector.sock
  queue_path: /{unique()}
  aggregator_address: 127.0.0.1:{NOBODY_LISTENS.port}
  cache_directory: {tmp_path}/cache
aggregation:
  listen_address: 127.0.0.1:{NOBODY_LISTENS.port}
  backends:
    - csv:
      directory: {tmp_path}/csv
      ovra_instance: db1
      delimitr: 59
"""


def test_check_config_prints_the_effective_configuration_and_creates_nothing(tmp_path):
    path = write_config(tmp_path, check_config_text(tmp_path))
    result = run_velmard(["--check-config", "--config", path])
    assert result.returncode == 0, result.stderr
    effective = yaml.safe_load(result.stdout)
    # Defaults filled in, and the local hand-over applied as a start would.
    assert effective["collection"]["queue_capacity"] == 100000
    assert effective["collection"]["aggregator_address"] is None
    assert effective["aggregation"]["backends"][0]["delimiter"] == 44
    assert result.stderr == ("warning: Unknown configuration key aggregation.backends[0].csv.delimitr ignored "
                             "(the closest known key is delimiter) at line 13 column 7\n")
    assert sorted(os.listdir(tmp_path)) == ["config.yaml"]


@pytest.mark.parametrize("text,args,message", [
    ("verbosity: info\naggregation:\n  backends:\n    - csv:\n      directory: /d\n",
     [], "aggregation.backends[0].csv: missing field ovra_instance at line 4 column 7"),
    ("verbosity: info\n", [], "No collection or aggregation is configured"),
    ("verbosity: info\naggregation:\n  backends: []\n", ["--only-collector"],
     "Metrics collection requested, but no configuration provided"),
])
def test_check_config_fails_with_status_1_and_the_reason(tmp_path, text, args, message):
    path = write_config(tmp_path, text)
    result = run_velmard(["--check-config", "-c", path, *args])
    assert result.returncode == 1
    assert result.stderr.startswith(f"Invalid configuration {path}:\n"), result.stderr
    assert message in result.stderr
    assert result.stdout == ""


def csv_backend(tmp_path):
    return f"    - csv:\n      directory: {tmp_path}/csv\n      ovra_instance: db1\n"


def aggregation(tmp_path, *lines, backends=None):
    body = "".join(f"  {line}\n" for line in lines)
    return f"verbosity: info\naggregation:\n{body}  backends:\n{backends or csv_backend(tmp_path)}"


# (case, configuration text from tmp_path and a free UDP port, flags, what both refuse it with or
# None when both accept it)
AGREEMENT_CASES = [
    ("interval under a second", lambda t, p: aggregation(t, "send_interval: 500ms"), [],
     "Send interval is shorter than one second: 500ms"),
    ("no backends", lambda t, p: "verbosity: info\naggregation:\n  backends: []\n", [],
     "No backends were specified in config for the aggregation"),
    ("queue path in a directory", lambda t, p: f"verbosity: info\ncollection:\n  bind_addr: '@{unique()}'\n"
     f"  queue_path: /missing-{unique()}/queues\n  aggregator_address: 127.0.0.1:{p}\n", [],
     "Invalid queue_path /missing-"),
    ("socket file in a missing directory", lambda t, p: f"verbosity: info\ncollection:\n"
     f"  bind_addr: {t}/missing/collector.sock\n  queue_path: /{unique()}\n  aggregator_address: 127.0.0.1:{p}\n", [],
     "Invalid bind_addr"),
    ("only the collector, no aggregator address", lambda t, p: f"verbosity: info\ncollection:\n"
     f"  bind_addr: '@{unique()}'\n  queue_path: /{unique()}\n" + aggregation(t).removeprefix("verbosity: info\n"),
     ["--only-collector"], "No sinks for metrics collector configured"),
    ("statsd on the binary input's address", lambda t, p: aggregation(
        t, f"listen_address: 127.0.0.1:{p}", f"statsd_listen_address: 127.0.0.1:{p}"), [],
     f"Two sockets would share one address: listen_address 127.0.0.1:{{p}} and statsd_listen_address"),
    ("statsd on the wildcard of the binary input's port", lambda t, p: aggregation(
        t, f"listen_address: 127.0.0.1:{p}", f"statsd_listen_address: 0.0.0.0:{p}"), [],
     "Two sockets would share one address"),
    ("statsd on the IPv6 wildcard of the binary input's port", lambda t, p: aggregation(
        t, f"listen_address: 127.0.0.1:{p}", f"statsd_listen_address: '[::]:{p}'"), [],
     f"listen_address 127.0.0.1:{{p}} and statsd_listen_address [::]:{{p}}"),
    ("two Prometheus endpoints on one address", lambda t, p: aggregation(
        t, backends=f"    - prometheus:\n      listening_address: 127.0.0.1:{p}\n"
                    f"    - prometheus: {{listening_address: '0.0.0.0:{p}'}}\n"),
     [], "backends[0] (prometheus) listening_address 127.0.0.1:{p} and backends[1] (prometheus)"),
    ("CSV directory under a file", lambda t, p: aggregation(
        t, backends=f"    - csv:\n      directory: {t}/config.yaml/csv\n      ovra_instance: db1\n"), [],
     "Invalid backends[0] (csv) directory"),
    ("Vector URL without a scheme", lambda t, p: aggregation(
        t, backends="    - vector.dev:\n      url: 127.0.0.1:9000\n"), [], "Invalid backends[0] (vector.dev) url"),
    ("nested backend entries", lambda t, p: aggregation(
        t, f"listen_address: 127.0.0.1:{p}",
        backends=f"    - prometheus: {{listening_address: '127.0.0.1:0'}}\n    - csv:\n        directory: {t}/csv\n"
                 "        ovra_instance: db1\n"), [], None),
    ("one port number for UDP input and TCP endpoint", lambda t, p: aggregation(
        t, f"statsd_listen_address: 127.0.0.1:{p}",
        backends=f"    - prometheus:\n      listening_address: 127.0.0.1:{p}\n"), [], None),
    ("both roles", lambda t, p: f"verbosity: info\ncollection:\n  bind_addr: {t}/collector.sock\n"
     f"  queue_path: /{unique()}\n  aggregator_address: 127.0.0.1:{p}\n"
     + aggregation(t, f"listen_address: 127.0.0.1:{p}").removeprefix("verbosity: info\n"), [], None),
]


@pytest.mark.parametrize("case,make,args,refusal", AGREEMENT_CASES, ids=[c[0] for c in AGREEMENT_CASES])
def test_check_config_and_start_up_agree(tmp_path, notify, case, make, args, refusal):
    port = free_port()
    path = write_config(tmp_path, make(tmp_path, port))
    expected = refusal.replace("{p}", str(port)) if refusal else None
    checked = run_velmard(["--check-config", "-c", path, *args])
    proc = subprocess.Popen([binary(), "-c", path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env={**os.environ, "NOTIFY_SOCKET": notify.path,
                                            "XDG_CACHE_HOME": str(tmp_path / "cache")})
    try:
        ready = wait_until(lambda: notify.receive(0) or proc.poll() is not None)
        started = isinstance(ready, bytes)
        if started:
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if expected is None:
        assert checked.returncode == 0, checked.stderr
        assert started and proc.returncode == 0, out + err
        assert "ERROR" not in out, out
    else:
        assert checked.returncode == 1 and expected in checked.stderr, checked.stderr
        assert not started and proc.returncode == 1, out + err
        assert err.startswith("Terminating with error:\n") and expected in err, err
        # One message for one fault, whichever way it was found.
        assert err.removeprefix("Terminating with error:\n") == checked.stderr.split(":\n", 1)[1]


def test_a_prometheus_port_held_by_another_process_stops_the_start(tmp_path, notify):
    """A port taken at start-up is the machine's state, not the file's: --check-config accepts the file
    (a running daemon holds the ports of the file it checks a successor for), the start refuses it
    rather than reporting readiness with an endpoint that never comes up."""
    with PortReservation() as held:
        path = write_config(tmp_path, aggregation(
            tmp_path, backends=f"    - prometheus:\n      listening_address: 127.0.0.1:{held.port}\n"))
        assert run_velmard(["--check-config", "-c", path]).returncode == 0
        result = run_velmard(["-c", path], env=dict(os.environ, NOTIFY_SOCKET=notify.path))
    assert result.returncode == 1
    assert (f"Unable to listen on backends[0] (prometheus) listening_address 127.0.0.1:{held.port}\n"
            "  -> EADDRINUSE: Address already in use") in result.stderr, result.stderr
    assert notify.receive(0) is None


def test_unknown_keys_are_logged_as_warnings_at_start(tmp_path):
    config = aggregator_config()
    config["aggregation"]["sendinterval"] = "1s"
    with Daemon(config) as daemon:
        daemon.wait_for_log("Unknown configuration key aggregation.sendinterval ignored "
                            "(the closest known key is send_interval)")
        assert daemon.stop() == 0
    assert re.search(r"\[WARN \] .*Unknown configuration key aggregation\.sendinterval", daemon.stdout)


def test_verbosity_off_prints_nothing(tmp_path):
    result = run_velmard(["-c", write_config(tmp_path, "verbosity: OFF\n")])
    assert (result.returncode, result.stdout) == (1, "")


def test_readiness_is_reported_once_the_roles_run(notify):
    with Daemon(aggregator_config(), env={"NOTIFY_SOCKET": notify.path}) as daemon:
        assert notify.receive() == b"READY=1\n", daemon.stdout + daemon.stderr
        assert daemon.stop() == 0
    assert "systemd ready notify error" not in daemon.stdout


def test_readiness_failure_is_logged_and_survived(tmp_path, notify):
    nobody = str(tmp_path / "nobody-listens")
    with Daemon(aggregator_config(), env={"NOTIFY_SOCKET": nobody}) as daemon:
        daemon.wait_for_log("systemd ready notify error: ENOENT: No such file or directory")
        assert daemon.proc.poll() is None
        assert daemon.stop() == 0
    assert "Terminating normally" in daemon.stdout


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signals_stop_the_daemon_normally(notify, sig):
    with Daemon(aggregator_config(), env={"NOTIFY_SOCKET": notify.path}) as daemon:
        assert notify.receive() == b"READY=1\n", daemon.stdout + daemon.stderr
        daemon.proc.send_signal(sig)
        daemon.proc.send_signal(sig)  # a second signal changes nothing
        assert daemon.stop(sig) == 0, daemon.stdout + daemon.stderr
    assert "] Terminating normally\n" in daemon.stdout, daemon.stdout
    assert daemon.stderr == ""


def both_roles_config(tmp_path, listen, aggregator):
    """Both roles in one process, on names and ports no other test uses."""
    config = aggregator_config()
    config["aggregation"]["listen_address"] = listen
    config["collection"] = {"aggregator_address": aggregator, "bind_addr": "@" + unique(),
                            "queue_path": "/" + unique(), "known_metrics_directory": str(tmp_path),
                            "cache_directory": str(tmp_path / "cache")}
    return config


@pytest.mark.parametrize("aggregator,disabled", [("127.0.0.1:{port}", True), ("localhost:{port}", False)])
def test_local_hand_over_needs_the_same_written_address(tmp_path, notify, aggregator, disabled):
    def config(port):
        return both_roles_config(tmp_path, f"127.0.0.1:{port}", aggregator.format(port=port))

    with Daemon(config, env={"NOTIFY_SOCKET": notify.path}) as daemon:
        assert notify.receive() == b"READY=1\n", daemon.stdout + daemon.stderr
        assert daemon.stop() == 0, daemon.stdout + daemon.stderr
    message = "] Sending data from collector to aggregator over UDP has been disabled\n"
    assert (message in daemon.stdout) == disabled, daemon.stdout
    assert "Terminating normally" in daemon.stdout


def test_collector_start_failure(tmp_path):
    config = both_roles_config(tmp_path, "127.0.0.1:1", "no-such-host.invalid:1")
    del config["aggregation"]
    result = run_velmard(["-c", write_config(tmp_path, yaml.safe_dump(config))])
    assert result.returncode == 1
    assert result.stderr.startswith("Terminating with error:\nCollector task\nCaused by:\n  -> "), result.stderr


def test_aggregator_start_failure(tmp_path):
    path = write_config(tmp_path, "verbosity: info\naggregation:\n  backends: []\n")
    result = run_velmard(["-c", path])
    assert result.returncode == 1
    assert result.stderr.startswith("Terminating with error:\nAggregation task\nCaused by:\n  -> "), result.stderr


def test_a_closed_standard_output_does_not_stop_the_daemon(tmp_path, notify):
    path = write_config(tmp_path, yaml.safe_dump(aggregator_config()))
    proc = subprocess.Popen([binary(), "-c", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, NOTIFY_SOCKET=notify.path))
    try:
        proc.stdout.close()  # every log line now fails with EPIPE
        assert notify.receive() == b"READY=1\n"
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(DEADLINE) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()

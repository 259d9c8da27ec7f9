"""What the aggregator's inputs lose, counted where every backend sees it: datagrams the
kernel drops when a receive buffer is full (both UDP inputs together), and the warning at
start that names the buffer granted, the one asked for and the sysctl that raises the
limit. The real daemon, real sockets and CSV files; every wait has a generous deadline."""

import socket
import subprocess

import yaml

from harness import COUNTER, DEADLINE, Daemon, binary, csv_directory_rows, free_port, metric_frame, wait_until

KERNEL_DROPPED = "_velmard.aggregator.kernel_dropped"


def csv_config(directory, port, **keys):
    section = {"listen_address": f"127.0.0.1:{port}", "send_interval": "1s", "percentiles_list": [50],
               "backends": [{"csv": None, "directory": str(directory), "ovra_instance": "db1"}]}
    section.update(keys)
    return {"verbosity": "info", "aggregation": section}


def totals(directory):
    """The sum of every counter row per name, over every CSV file of the directory."""
    found = {}
    for row in csv_directory_rows(directory):
        if row[4] == "":
            found[row[3]] = found.get(row[3], 0) + int(row[5])
    return found


def flood(port, payload, datagrams):
    """Sends the datagrams as fast as one socket can; the number sent."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _ in range(datagrams):
            s.sendto(payload, ("127.0.0.1", port))
    return datagrams


def test_datagrams_the_kernel_drops_are_counted_and_equal_what_was_sent_minus_what_arrived(tmp_path):
    """One receive thread per input behind a 4 KiB buffer: a flood of both inputs overruns them.
    Every datagram carries 20 counter increments, so the counters tell how many arrived."""
    per_datagram = 20
    binary_payload = metric_frame("flood.binary", COUNTER, 1) * per_datagram
    statsd_payload = b"flood.statsd:1|c\n" * per_datagram
    statsd_port = free_port()
    csv = tmp_path / "csv"
    config = lambda port: csv_config(csv, port, statsd_listen_address=f"127.0.0.1:{statsd_port}",
                                     receive_threads=1, receive_buffer=4096)
    with Daemon(config) as daemon:
        sent = flood(daemon.port, binary_payload, 20000) + flood(statsd_port, statsd_payload, 20000)

        def accounted():
            t = totals(csv)
            arrived = (t.get("flood.binary", 0) + t.get("flood.statsd", 0)) // per_datagram
            return arrived, t.get(KERNEL_DROPPED, 0)

        # Every datagram either arrived or was dropped, and the drops after the last one that
        # arrived are read from the socket once it has been idle for its receive time-out.
        assert wait_until(lambda: sum(accounted()) == sent, DEADLINE), (accounted(), sent, daemon.stdout[-3000:])
        arrived, dropped = accounted()
        assert dropped > 0 and arrived > 0, (arrived, dropped)
        assert daemon.stop() == 0
    assert "The UDP receive buffer" not in daemon.stdout  # 4 KiB asked, 4 KiB granted


def test_a_receive_buffer_above_the_system_limit_is_warned_about_with_the_sysctl_that_raises_it(tmp_path):
    """Without CAP_NET_ADMIN (dropped from the bounding set, as the shipped unit runs) the kernel
    grants at most net.core.rmem_max."""
    with open("/proc/sys/net/core/rmem_max") as f:
        limit = int(f.read())
    wanted = limit * 2
    port = free_port()
    config = csv_config(tmp_path / "csv", port, receive_buffer=wanted, receive_threads=2)
    path = tmp_path / "config.yaml"
    path.write_text(yaml.safe_dump(config))
    proc = subprocess.Popen(["setpriv", "--bounding-set=-net_admin", binary(), "-c", str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        lines = []
        needle = "The UDP receive buffer of"
        for line in proc.stdout:
            lines.append(line)
            if needle in line or "Terminating" in line:
                break
        proc.terminate()
        rest, _ = proc.communicate(timeout=DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    log = "".join(lines) + rest
    expected = "[WARN ] [metrics-server/src/aggregator/udp_receive_group.cpp:"
    warning = [l for l in log.splitlines() if needle in l]
    assert len(warning) == 1, log  # once per input, not once per socket
    assert expected in warning[0]
    assert (f"The UDP receive buffer of 127.0.0.1:{port} (udp source) holds {limit} bytes, {wanted} were asked for"
            in warning[0])
    assert f"Raise net.core.rmem_max to at least {wanted} (sysctl -w net.core.rmem_max={wanted}" in warning[0]
    assert proc.returncode == 0, log

#!/usr/bin/env python3
"""Side by side: the same UDP metrics load offered to velmard and to the statsd servers users
pick instead (netdata's built-in statsd server, collectd's statsd plugin), each writing to the
same Graphite listener of this script, which counts what arrives.

For each server and load (counters only; half counters, half timers) the load generator
(velmard-udp-blast) offers rising rates for a few seconds each; after a quiet spell that lets
the last interval out, the script reads what the listener counted and the server's CPU time
from /proc. It prints, per step: offered and delivered metrics/s, loss, and CPU-seconds per
million metrics delivered; and last, the ratios of velmard to netdata: the delivered rate at
full speed, and the metrics per CPU-second at each offered rate that neither server lost (a
server that saturates divides its CPU time by what the senders got through, not by its cost).

Every counter adds 1 and every timer counts once, so counter sums and timer counts equal the
metrics a server took in. Loopback only; each run stops by itself.

    python3 bench/compare.py --build-dir build-bench --seconds 4 --rates 1e6,3e6,10e6,0

velmard runs twice: on the statsd text load (when it has a statsd input) and on its own
binary frames, the load its collector sends."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
NAMES = 1000
# A step whose loss stays under this share found the server below its saturation.
UNSATURATED_LOSS = 0.01


class Graphite:
    """A plaintext Graphite listener that sums what it is told, per counting rule."""

    def __init__(self, rules):
        self.rules = rules  # [(key, compiled regex matched against the path)]
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.sums = {key: 0.0 for key, _ in rules}
        self.lines = 0
        self.unmatched = set()  # a few paths no rule counted, to show when nothing adds up
        self.lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        pending = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(1 << 20)
                except OSError:
                    return
                if not chunk:
                    return
                pending += chunk
                *lines, pending = pending.split(b"\n")
                self._count(lines)

    def _count(self, lines):
        local = {}
        for raw in lines:
            parts = raw.split()
            if len(parts) != 3:
                continue
            path = parts[0].split(b";", 1)[0].decode("utf-8", "replace")
            for key, rule in self.rules:
                if rule.fullmatch(path):
                    try:
                        value = float(parts[1])
                    except ValueError:
                        break
                    if value == value:  # not NaN
                        local[key] = local.get(key, 0.0) + value
                    break
            else:
                if len(self.unmatched) < 20:
                    self.unmatched.add(path)
        with self.lock:
            self.lines += len(lines)
            for key, value in local.items():
                self.sums[key] += value

    def read(self):
        with self.lock:
            return dict(self.sums), self.lines

    def close(self):
        self.sock.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def udp_bound(port):
    """Whether some socket on this host is bound to the UDP port."""
    needle = ":%04X " % port
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                if any(needle in line.split(None, 2)[1] + " " for line in f.readlines()[1:]):
                    return True
        except OSError:
            pass
    return False


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One aggregator under test: how to start it and which Graphite paths count what."""

    name = ""

    def __init__(self, tmp):
        self.tmp = tmp
        self.proc = None
        self.port = free_udp_port()

    def rules(self):
        raise NotImplementedError

    def command(self, graphite_port):
        raise NotImplementedError

    def start(self, graphite_port):
        cmd = self.command(graphite_port)
        self.log = open(os.path.join(self.tmp, self.name + ".log"), "w")
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, cwd=self.tmp)
        deadline = time.monotonic() + 60
        while not udp_bound(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s did not start; see %s" % (self.name, self.log.name))
            time.sleep(0.05)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Velmard(Server):
    def __init__(self, tmp, binary, text):
        super().__init__(tmp)
        self.binary = binary
        self.text = text
        self.name = "velmard-statsd" if text else "velmard-binary"
        self.format = "statsd" if text else "velmard"

    def rules(self):
        return [("counters", re.compile(r"v\.blast\.c\d+")), ("timers", re.compile(r"v\.blast\.t\d+\.count"))]

    def command(self, graphite_port):
        key = "statsd_listen_address" if self.text else "listen_address"
        config = {
            "verbosity": "warn",
            "aggregation": {
                key: "127.0.0.1:%d" % self.port,
                "send_interval": "1s",
                "backends": [{"graphite": None, "address": "127.0.0.1:%d" % graphite_port, "prefix": "v"}],
            },
        }
        path = os.path.join(self.tmp, self.name + ".yaml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        return [self.binary, "--only-aggregator", "--config", path]


class Netdata(Server):
    name = "netdata"
    format = "statsd"

    def rules(self):
        return [("counters", re.compile(r"nd\.[^.]+\.statsd_blast\.c\d+_counter\.counter")),
                ("timers", re.compile(r"nd\.[^.]+\.netdata\.statsd_events\.timers"))]

    def command(self, graphite_port):
        conf = os.path.join(self.tmp, "netdata")
        for sub in ("", "cache", "lib", "log"):
            os.makedirs(os.path.join(conf, sub), exist_ok=True)
        with open(os.path.join(conf, "netdata.conf"), "w") as f:
            f.write(NETDATA_CONF % {"port": self.port, "dir": conf})
        with open(os.path.join(conf, "exporting.conf"), "w") as f:
            f.write(NETDATA_EXPORTING % {"graphite": graphite_port})
        return ["/usr/sbin/netdata", "-D", "-c", os.path.join(conf, "netdata.conf"),
                "-W", "set", "global", "config directory", conf]


class Collectd(Server):
    name = "collectd"
    format = "statsd"

    def rules(self):
        return [("counters", re.compile(r"cd\.cd\.statsd\.count-blast_c\d+")),
                ("timers", re.compile(r"cd\.cd\.statsd\.gauge-blast_t\d+-count"))]

    def command(self, graphite_port):
        path = os.path.join(self.tmp, "collectd.conf")
        with open(path, "w") as f:
            f.write(COLLECTD_CONF % {"port": self.port, "graphite": graphite_port, "dir": self.tmp})
        return ["/usr/sbin/collectd", "-f", "-C", path]


NETDATA_CONF = """[global]
\trun as user = root
\tupdate every = 1
\tmemory mode = ram
\tbind socket to IP = 127.0.0.1
\tcache directory = %(dir)s/cache
\tlib directory = %(dir)s/lib
\tlog directory = %(dir)s/log
[web]
\tmode = none
[plugins]
\tproc = no
\tdiskspace = no
\tcgroups = no
\ttc = no
\tidlejitter = no
\tapps = no
\tpython.d = no
\tcharts.d = no
\tgo.d = no
\tnode.d = no
\tebpf = no
\ttimex = no
\tchecks = no
\tstatsd = yes
[statsd]
\tenabled = yes
\tupdate every (flushInterval) = 1
\tcreate private charts for metrics matching = *
\tmax private charts hard limit = 4000
\tbind to = udp:127.0.0.1:%(port)d
[health]
\tenabled = no
[ml]
\tenabled = no
"""

NETDATA_EXPORTING = """[exporting:global]
    enabled = yes
    update every = 1
[graphite:compare]
    enabled = yes
    destination = tcp:127.0.0.1:%(graphite)d
    data source = sum
    prefix = nd
    update every = 1
    send charts matching = *
"""

COLLECTD_CONF = """Interval 1
FQDNLookup false
Hostname "cd"
BaseDir "%(dir)s"
PIDFile "%(dir)s/collectd.pid"
LoadPlugin statsd
LoadPlugin write_graphite
<Plugin statsd>
  Host "127.0.0.1"
  Port "%(port)d"
  DeleteCounters false
  DeleteTimers false
  CounterSum true
  TimerCount true
  TimerPercentile 95
</Plugin>
<Plugin write_graphite>
  <Node "compare">
    Host "127.0.0.1"
    Port "%(graphite)d"
    Protocol "tcp"
    Prefix "cd."
  </Node>
</Plugin>
"""


def settle(graphite, quiet, deadline):
    """Waits until the listener's counted sums stop moving for `quiet` seconds."""
    last, since = graphite.read()[0], time.monotonic()
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        time.sleep(0.25)
        now = graphite.read()[0]
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def counted_within(graphite, deadline):
    """Whether the listener counts anything within `deadline` seconds."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if any(graphite.read()[0].values()):
            return True
        time.sleep(0.25)
    return False


def blast(args, server, rate, timer_share):
    cmd = [args.blast, "--port", str(server.port), "--format", server.format, "--names", str(NAMES),
           "--timer-share", str(timer_share), "--payload", str(args.payload), "--rate", str(int(rate)),
           "--seconds", str(args.seconds), "--threads", str(args.threads)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_server(args, server, load, timer_share):
    graphite = Graphite(server.rules())
    rows = []
    try:
        # A server whose exporter never connected (netdata once, out of many runs) delivers
        # nothing in any step: it is started again, once, rather than reported as a zero.
        for attempt in (1, 2):
            server.start(graphite.port)
            # Warm-up: every name seen once at a low rate, so that first-sight costs (netdata's
            # charts, velmard's interning) are not part of the first step.
            blast(args, server, 200_000, timer_share)
            if counted_within(graphite, 60):
                break
            print("  %s delivered nothing after its warm-up (attempt %d)" % (server.name, attempt), flush=True)
            server.stop()
        before = settle(graphite, 2.5, 30)
        for rate in args.rates:
            cpu0 = cpu_seconds(server.proc.pid)
            sent = blast(args, server, rate, timer_share)
            after = settle(graphite, 2.5, 30)
            cpu = cpu_seconds(server.proc.pid) - cpu0
            delivered = sum(after[k] - before[k] for k in after)
            before = after
            offered = sent["sent"] / sent["seconds"]
            rows.append({
                "server": server.name, "load": load, "rate": "max" if rate == 0 else "%.1fM" % (rate / 1e6),
                "offered": offered, "delivered": delivered / sent["seconds"],
                "loss": max(0.0, 1 - delivered / sent["sent"]) if sent["sent"] else 0.0,
                "cpu_per_million": cpu / (delivered / 1e6) if delivered else float("inf"),
            })
            print("  %-15s %-9s %-5s offered %6.2f M/s delivered %6.2f M/s loss %5.1f %% cpu %.3f s/M" % (
                server.name, load, rows[-1]["rate"], offered / 1e6, rows[-1]["delivered"] / 1e6,
                100 * rows[-1]["loss"], rows[-1]["cpu_per_million"]), flush=True)
        if not any(r["delivered"] for r in rows):
            print("  nothing counted; some paths received: %s" % sorted(graphite.unmatched)[:10])
    finally:
        server.stop()
        graphite.close()
    return rows


def velmard_has_statsd(binary, tmp):
    """Whether this velmard knows the statsd input (its configuration check accepts the key)."""
    path = os.path.join(tmp, "probe.yaml")
    with open(path, "w") as f:
        json.dump({"verbosity": "warn", "aggregation": {
            "statsd_listen_address": "127.0.0.1:1",
            "backends": [{"graphite": None, "address": "127.0.0.1:2", "prefix": "v"}]}}, f)
    try:
        out = subprocess.run([binary, "--check-config", "--config", path], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return out.returncode == 0 and "statsd_listen_address" in out.stdout + out.stderr and \
        "unknown" not in (out.stdout + out.stderr).lower()


def summary(rows):
    def best(server, load, key, pick):
        values = [r[key] for r in rows if r["server"] == server and r["load"] == load]
        return pick(values) if values else None

    print("\nSide by side (same run): best delivered rate and lowest CPU-seconds per million")
    print("%-15s %-9s %14s %14s" % ("server", "load", "max M/s", "CPU-s per M"))
    for server in sorted({r["server"] for r in rows}):
        for load in ("counters", "mixed"):
            top = best(server, load, "delivered", max)
            cpu = best(server, load, "cpu_per_million", min)
            if top is not None:
                print("%-15s %-9s %14.2f %14.3f" % (server, load, top / 1e6, cpu))
    print("\nPer step, against netdata at the same offered rate: metrics per CPU-second (netdata's"
          " CPU-s per million / velmard's) and delivered rate")
    steps = {(r["server"], r["load"], r["rate"]): r for r in rows}
    for mine in ("velmard-statsd", "velmard-binary"):
        for load in ("counters", "mixed"):
            for (server, step_load, rate), row in steps.items():
                theirs = steps.get(("netdata", load, rate))
                if server != mine or step_load != load or theirs is None or not row["cpu_per_million"]:
                    continue
                print("%-15s %-9s %-5s CPU-s per M %.3f vs %.3f: x%.2f   delivered %.2f vs %.2f M/s: x%.2f" % (
                    mine, load, rate, row["cpu_per_million"], theirs["cpu_per_million"],
                    theirs["cpu_per_million"] / row["cpu_per_million"], row["delivered"] / 1e6,
                    theirs["delivered"] / 1e6, row["delivered"] / theirs["delivered"] if theirs["delivered"] else 0))
    # CPU per million compares the two servers at the same offered rate, below both one's
    # saturation: at a step where either lost datagrams, the senders' rate, not the server's
    # cost, decides how many metrics its CPU time is divided by. The lowest ratio of those
    # steps is the one judged; the delivered rates compare at full speed.
    print("\nAgainst netdata: best delivered rate, and metrics per CPU-second at each offered rate that"
          " neither lost (loss under %.0f %%), judged by the lowest" % (100 * UNSATURATED_LOSS))
    for mine in ("velmard-statsd", "velmard-binary"):
        for load in ("counters", "mixed"):
            a, b = best(mine, load, "delivered", max), best("netdata", load, "delivered", max)
            if None in (a, b) or not b:
                continue
            ratios = []
            for (server, step_load, rate), row in steps.items():
                theirs = steps.get(("netdata", load, rate))
                if server != mine or step_load != load or theirs is None or rate == "max":
                    continue
                if max(row["loss"], theirs["loss"]) < UNSATURATED_LOSS and row["cpu_per_million"]:
                    ratios.append((rate, theirs["cpu_per_million"] / row["cpu_per_million"]))
            if not ratios:
                print("%s / netdata, %s: delivered rate x%.2f; no offered rate that neither lost (add a lower one"
                      " to --rates)" % (mine, load, a / b))
                continue
            lowest = min(r for _, r in ratios)
            print("%s / netdata, %s: delivered rate x%.2f, metrics per CPU-second %s (limit 5 each: %s)" % (
                mine, load, a / b, ", ".join("x%.2f at %s" % (r, rate) for rate, r in ratios),
                "met" if a / b >= 5 and lowest >= 5 else "NOT met"))
    print("\nHalf timers against counters only, same server and run: lowest CPU-seconds per million, and"
          " at each offered rate")
    for mine in ("velmard-statsd", "velmard-binary"):
        counters, mixed = best(mine, "counters", "cpu_per_million", min), best(mine, "mixed", "cpu_per_million", min)
        if counters and mixed:
            print("%-15s lowest: %.3f / %.3f = x%.2f (limit 1.5: %s)" % (
                mine, mixed, counters, mixed / counters, "met" if mixed / counters <= 1.5 else "NOT met"))
        for (server, load, rate), row in sorted(steps.items(), key=lambda kv: str(kv[0])):
            other = steps.get((server, "counters", rate))
            if server == mine and load == "mixed" and other and other["cpu_per_million"] and row["cpu_per_million"]:
                print("%-15s at %-5s: %.3f / %.3f = x%.2f" % (
                    mine, rate, row["cpu_per_million"], other["cpu_per_million"],
                    row["cpu_per_million"] / other["cpu_per_million"]))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(here, "..", "build"))
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--rates", default="1e6,3e6,10e6,0", help="metrics/s per step; 0 is full speed")
    parser.add_argument("--payload", type=int, default=1432)
    parser.add_argument("--threads", type=int, default=4, help="load generator threads")
    parser.add_argument("--servers", default="velmard-statsd,velmard-binary,netdata,collectd")
    parser.add_argument("--json", help="also write the rows to this file")
    args = parser.parse_args()
    args.rates = [float(r) for r in args.rates.split(",")]
    args.build_dir = os.path.abspath(args.build_dir)
    args.blast = os.path.join(args.build_dir, "bench", "velmard-udp-blast")
    velmard = os.path.join(args.build_dir, "metrics-server", "velmard")

    rows = []
    with tempfile.TemporaryDirectory(prefix="velmard-compare-") as tmp:
        wanted = args.servers.split(",")
        if "velmard-statsd" in wanted and not velmard_has_statsd(velmard, tmp):
            print("velmard has no statsd input in this build: velmard-statsd skipped")
            wanted.remove("velmard-statsd")
        for name in wanted:
            if name in ("netdata", "collectd") and not shutil.which("/usr/sbin/" + name):
                print("%s is not installed (apt-get install netdata collectd-core): skipped" % name)
                continue
            for load, share in (("counters", 0.0), ("mixed", 0.5)):
                sub = os.path.join(tmp, "%s-%s" % (name, load))
                os.makedirs(sub)
                server = {"velmard-statsd": lambda: Velmard(sub, velmard, True),
                          "velmard-binary": lambda: Velmard(sub, velmard, False),
                          "netdata": lambda: Netdata(sub), "collectd": lambda: Collectd(sub)}[name]()
                rows += run_server(args, server, load, share)
    summary(rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())

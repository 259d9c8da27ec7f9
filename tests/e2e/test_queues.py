"""The client queues end to end, against what a host or a client can do to them: a /dev/shm
too small for every queue, a client that shrinks its own queue object while records flow,
two names that share one id. Real velmard processes, real client processes (the test
client), the aggregates read from a Graphite listener in the test."""

import os
import shutil
import subprocess
import tempfile
import threading

import pytest
import yaml

import harness
from test_collector import GraphiteListener, aggregation_section, collection_section

QUEUE_BYTES = 64 + 24 * 100000  # the object of one queue of the default capacity


@pytest.fixture
def graphite():
    listener = GraphiteListener()
    yield listener
    listener.close()


def start_client(address, *args, prefix="tq.c", names=2, env=None, preexec_fn=None):
    return subprocess.Popen([harness.binary("velmard-test-client"), "--address", address, "--prefix", prefix,
                             "--names", str(names), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, preexec_fn=preexec_fn)


def finish(proc):
    out, err = proc.communicate(timeout=harness.DEADLINE)
    return proc.returncode, out + (err or "")


class Followed:
    """A process whose output (standard error merged in) is collected as it comes, by a thread
    of its own. A process may be seen to have exited before that thread has read its last
    lines: what a process wrote up to its end is all in `text` once `ended` holds."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self._lock = threading.Lock()
        self._lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self._lines.append(line)

    @property
    def text(self):
        with self._lock:
            return "".join(self._lines)

    @property
    def ended(self):
        """Whether the process has exited and its output has been read to the end."""
        return not self._reader.is_alive() and self.proc.poll() is not None

    def wait_ended(self, timeout=harness.DEADLINE):
        """Waits for the end of the process and of its output; returns its exit status."""
        self.proc.wait(timeout)
        self._reader.join(timeout)
        assert not self._reader.is_alive(), "the output of %s never ended" % self.proc.args
        return self.proc.returncode


class PrivateShm(Followed):
    """velmard in a mount namespace of its own whose /dev/shm is a tmpfs of `size`; clients
    join that namespace with nsenter."""

    def __init__(self, config_path, size):
        script = "mount -t tmpfs -o size=%s tmpfs /dev/shm && exec %s --config %s" % (size, harness.binary(),
                                                                                    config_path)
        super().__init__(["unshare", "-m", "--propagation", "private", "sh", "-c", script])

    @property
    def log(self):
        return self.text

    def wait_for_log(self, needle):
        """Waits until needle is in the log (its writer may lag behind the daemon's other
        effects); fails with the log otherwise."""
        assert harness.wait_until(lambda: needle in self.log or self.ended), self.log
        assert needle in self.log, self.log

    def client(self, *args):
        return ["nsenter", "-t", str(self.proc.pid), "-m", harness.binary("velmard-test-client"), *args]


def unshare_allowed():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("nsenter"):
        return False
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs -o size=1m tmpfs /dev/shm"], capture_output=True)
    return probe.returncode == 0


def test_a_small_dev_shm_refuses_queues_at_connect_time_and_counts_them(graphite, tmp_path):
    if not unshare_allowed():
        pytest.skip("needs root with unshare -m and nsenter, to mount a small /dev/shm in a private namespace")
    sock = harness.unique("vqs")
    collection = collection_section(str(tmp_path), "@" + sock)
    collection["queue_capacity"] = 100000
    config_path = str(tmp_path / "config.yaml")
    with open(config_path, "w") as f:
        yaml.safe_dump({"verbosity": "info", "collection": collection, "aggregation": aggregation_section(graphite)}, f)
    # 3 MiB: the first queue (2.4 MB) fits, the next ones do not.
    daemon = PrivateShm(config_path, "3m")
    clients = []
    try:
        assert harness.wait_until(lambda: "@" + sock in open("/proc/net/unix").read() or daemon.ended)
        assert daemon.proc.poll() is None, daemon.log
        # Each client keeps its queue once it has written: the three hold their queues at once.
        clients = [Followed(daemon.client("--address", "@" + sock, "--prefix", "tq.small.%d" % i,
                                          "--counters", "20000", "--timeout-ms", "20000", "--stop-before-exit"))
                   for i in range(3)]
        # A refused client's last words may still be in the pipe when it is seen to exit: it
        # counts as done once its output has been read to the end.
        assert harness.wait_until(lambda: all(c.ended or "ready" in c.text for c in clients)), \
            [c.text for c in clients]
        refused = [c for c in clients if c.ended]
        served = [c for c in clients if c not in refused]
        # Nobody died of a signal: one client wrote everything, the others were told why not.
        assert len(served) == 1 and "written 20000" in served[0].text, [c.text for c in clients]
        for c in refused:
            assert c.proc.returncode == 3, c.text
            assert "refused The collector refused the connection" in c.text, c.text
            assert "Unable to reserve %d bytes of shared memory for the queue" % QUEUE_BYTES in c.text, c.text
            assert "ENOSPC" in c.text, c.text
        served[0].proc.terminate()
        served[0].proc.wait(harness.DEADLINE)
        assert harness.wait_until(lambda: graphite.sums().get("_velmard.collector.refused_queues", 0) == 2), \
            dict(graphite.sums())
        assert daemon.proc.poll() is None, daemon.log
        daemon.wait_for_log("Unable to create a queue for client")
        daemon.wait_for_log("reserve %d bytes" % QUEUE_BYTES)
    finally:
        for c in clients:
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait()
        if daemon.proc.poll() is None:
            daemon.proc.terminate()
        daemon.wait_ended()
    assert daemon.proc.returncode == 0, daemon.log


def test_a_client_that_truncates_its_queue_harms_neither_the_collector_nor_other_clients(graphite, tmp_path):
    sock = harness.unique("vqt")
    collection = collection_section(str(tmp_path), "@" + sock)
    config = {"verbosity": "info", "collection": collection, "aggregation": aggregation_section(graphite)}
    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        address = "@" + sock
        assert harness.wait_until(lambda: "@" + sock in open("/proc/net/unix").read())
        hostile = start_client(address, "--counters", "1000", "--misbehave", "truncate", prefix="tq.hostile", names=1)
        honest = [start_client(address, "--counters", "50000", "--value", "1", prefix="tq.h%d" % i, names=1)
                  for i in range(2)]
        assert harness.wait_until(lambda: "truncated" in (hostile.stdout.readline() or "")), finish(hostile)
        assert harness.wait_until(lambda: graphite.sums().get("_velmard.collector.dropped_queues", 0) == 1), \
            daemon.stdout
        results = [finish(p) for p in honest]
        assert all(rc == 0 and "written 50000" in out for rc, out in results), results
        # Every record of the honest clients arrives; the collector lives on.
        assert harness.wait_until(lambda: all(graphite.sums().get("tq.h%d" % i) == 50000 for i in range(2))), \
            dict(graphite.sums())
        assert daemon.proc.poll() is None
        daemon.wait_for_log("Dropped the queue %s-" % collection["queue_path"])
        # A client started after the drop is served as usual.
        late = start_client(address, "--counters", "10", prefix="tq.late", names=1)
        assert finish(late)[0] == 0
        hostile.kill()
        hostile.wait()
        assert harness.wait_until(lambda: harness.shm_objects(collection["queue_path"]) == []), \
            harness.shm_objects(collection["queue_path"])
        assert daemon.stop() == 0, daemon.stdout + daemon.stderr


def test_two_names_that_share_an_id_are_counted_and_both_logged(graphite, tmp_path):
    sock = harness.unique("vqc")
    collection = collection_section(str(tmp_path), "@" + sock)
    config = {"verbosity": "info", "collection": collection, "aggregation": aggregation_section(graphite)}
    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        address = "@" + sock
        assert harness.wait_until(lambda: "@" + sock in open("/proc/net/unix").read())
        # 17 bytes each, differing in the last byte only: one id for both.
        for name in ("db.queries.reads1", "db.queries.reads2"):
            rc, out = finish(start_client(address, prefix=name, names=1))
            assert rc == 0, out
        daemon.wait_for_log('of "db.queries.reads1" is registered again for "db.queries.reads2"')
        assert harness.wait_until(lambda: graphite.sums().get("_velmard.collector.id_collisions", 0) == 1), \
            dict(graphite.sums())
        # The same name again is no collision.
        assert finish(start_client(address, prefix="db.queries.reads2", names=1))[0] == 0
        assert daemon.stop() == 0
    assert graphite.sums().get("_velmard.collector.id_collisions") == 1


NOBODY = 65534


def as_user(uid, gid, umask=None):
    """A preexec_fn that makes the child another user (and sets its umask)."""
    def switch():
        if umask is not None:
            os.umask(umask)
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return switch


@pytest.fixture
def open_dir():
    """A directory under /tmp that every user may enter and read: a process of another user
    finds its program and configuration there (the test's own temporary directory is
    private)."""
    path = tempfile.mkdtemp(prefix="velmard-e2e-any-", dir="/tmp")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_a_user_outside_the_allowed_ones_is_refused_at_once_and_counted(graphite, tmp_path, open_dir):
    if os.geteuid() != 0:
        pytest.skip("running a client as another user needs root")
    sock = harness.unique("vqu")
    collection = collection_section(str(tmp_path), "@" + sock)
    config = {"verbosity": "info", "collection": collection, "aggregation": aggregation_section(graphite)}
    with harness.Daemon(config, tmpdir=str(tmp_path)) as daemon:
        address = "@" + sock
        assert harness.wait_until(lambda: "@" + sock in open("/proc/net/unix").read())
        program = shutil.copy(harness.binary("velmard-test-client"), open_dir)
        for _ in range(3):
            proc = subprocess.Popen([program, "--address", address, "--counters", "5"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, preexec_fn=as_user(NOBODY, NOBODY))
            rc, out = finish(proc)
            assert rc == 3, out
            assert "The collector does not serve user %d (gid %d)" % (NOBODY, NOBODY) in out, out
            assert "Add the user to the group root" in out, out
        assert harness.wait_until(lambda: graphite.sums().get("_velmard.collector.refused_connections", 0) == 3), \
            dict(graphite.sums())
        assert harness.shm_objects(collection["queue_path"]) == []
        # One warning for the three, at most one a second.
        assert daemon.stdout.count("uid %d gid %d: not an allowed user or group" % (NOBODY, NOBODY)) <= 2, daemon.stdout
        assert daemon.stop() == 0


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_queues_get_the_configured_mode_whatever_the_umask_and_a_stop_leaves_nothing(umask, open_dir):
    """An unprivileged daemon cannot hand a root client's queue over: the queue gets the
    configured bits (0660 by default) exactly, under either umask."""
    if os.geteuid() != 0:
        pytest.skip("running the daemon as another user needs root")
    where = open_dir
    sock = harness.unique("vqm")
    queue_path = "/" + harness.unique("vqm")
    collection = {"bind_addr": "@" + sock, "queue_path": queue_path, "threads": 1,
                  "known_metrics_directory": where, "cache_directory": where}
    config_path = os.path.join(where, "config.yaml")
    with open(config_path, "w") as f:
        yaml.safe_dump({"verbosity": "info", "collection": collection,
                        "aggregation": {"send_interval": "1s",
                                        "backends": [{"csv": None, "directory": where, "ovra_instance": "m"}]}}, f)
    os.chmod(config_path, 0o644)
    velmard = shutil.copy(harness.binary(), where)
    daemon = subprocess.Popen([velmard, "--config", config_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, preexec_fn=as_user(NOBODY, NOBODY, umask))
    try:
        assert harness.wait_until(lambda: "@" + sock in open("/proc/net/unix").read() or daemon.poll() is not None)
        assert daemon.poll() is None, daemon.communicate()[0]
        client = Followed([harness.binary("velmard-test-client"), "--address", "@" + sock, "--counters", "3",
                           "--stop-before-exit"])
        assert harness.wait_until(lambda: "ready" in client.text or client.ended), client.text
        assert "ready" in client.text, client.text
        name = client.text.split("queue ", 1)[1].split(" ", 1)[0]
        st = os.stat("/dev/shm" + name)
        assert (st.st_mode & 0o7777, st.st_uid) == (0o660, NOBODY), oct(st.st_mode)
        client.proc.kill()
        client.proc.wait()
        assert harness.wait_until(lambda: harness.shm_objects(queue_path) == [])
    finally:
        if daemon.poll() is None:
            daemon.terminate()
        out = daemon.communicate(timeout=harness.DEADLINE)[0]
    assert daemon.returncode == 0, out
    assert "is not private" in out
    # Nothing of this collector stays in /dev/shm, its lock object included.
    prefix = queue_path.lstrip("/")
    assert [n for n in os.listdir("/dev/shm") if n.startswith(prefix)] == []

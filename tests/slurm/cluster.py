#!/usr/bin/python3
"""A single-node Slurm cluster for the tests, from Debian's packages (slurmctld, slurmd,
slurm-client, munge), with every file under one temporary folder.

    with SlurmCluster() as cluster:
        job = cluster.sbatch(["--wrap", "true"])
        cluster.wait([job])            # {job: "COMPLETED"}

It runs as root without systemd or cgroups: process tracking by /proc, no task plugin, no
accounting. Every daemon listens on 127.0.0.1 only, on ports free when it starts. stop() (also
at the end of the `with` block, whatever happened inside) cancels the jobs, waits for their
slurmstepd processes, which outlive slurmd, and then ends the daemons by the PIDs in their pid
files. Nothing outside the temporary folder is changed.

Run this file to start a cluster, submit one job and stop it again (a smoke check).
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SLURMCTLD = "/usr/sbin/slurmctld"
SLURMD = "/usr/sbin/slurmd"
MUNGED = "/usr/sbin/munged"
SBATCH = "/usr/bin/sbatch"
# The one node's feature (sbatch --constraint).
FEATURE = "veldari-test"


class ClusterError(RuntimeError):
    pass


def missing_programs():
    """The programs of the cluster that are not installed (see scripts/install-deps)."""
    return [p for p in (SLURMCTLD, SLURMD, MUNGED, SBATCH) if not os.access(p, os.X_OK)]


def free_ports(count):
    """`count` TCP ports on 127.0.0.1 that nothing listens on now."""
    sockets, ports = [], []
    try:
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in sockets:
            s.close()
    return ports


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state != "Z"
    except OSError:
        return False


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def processes_named(name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() == name:
                    found.append(int(entry))
        except OSError:
            pass
    return found


def process_args(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def process_env(pid):
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


class SlurmCluster:
    def __init__(self, cpus=4, root=None, keep=False, memory_mb=16000):
        self.cpus = cpus
        self.memory_mb = memory_mb
        self.keep = keep
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="veldari-slurm-")
        # munged runs as the munge user, which must reach its folders.
        os.chmod(self.root, 0o755)
        self.conf = os.path.join(self.root, "slurm.conf")
        self.env = dict(os.environ, SLURM_CONF=self.conf)
        for name in list(self.env):
            # A job's own variables must not leak into the commands of a nested cluster.
            if name.startswith("SLURM_") and name != "SLURM_CONF":
                del self.env[name]
        self._pid_files = {}
        self._started = False
        self._slurmd_pid = None

    # --- files ----------------------------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def _write_munge_files(self):
        munge = pwd.getpwnam("munge")
        folder = self.path("munge")
        os.makedirs(folder)
        os.makedirs(self.path("munge", "run"))
        with open(self.path("munge", "munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        for p in (folder, self.path("munge", "run"), self.path("munge", "munge.key")):
            os.chown(p, munge.pw_uid, munge.pw_gid)
        os.chmod(folder, 0o700)
        os.chmod(self.path("munge", "run"), 0o755)  # clients reach the socket through it
        os.chmod(self.path("munge", "munge.key"), 0o400)
        # The socket sits in a folder of its own that everyone may enter.
        os.chmod(folder, 0o711)

    def _write_slurm_conf(self):
        for d in ("state", "spool", "log", "run"):
            os.makedirs(self.path(d), exist_ok=True)
        ctld_port, slurmd_port = free_ports(2)
        self.ctld_port, self.slurmd_port = ctld_port, slurmd_port
        lines = [
            "ClusterName=veldari-test",
            "SlurmctldHost=localhost(127.0.0.1)",
            "SlurmctldPort=%d" % ctld_port,
            "SlurmdPort=%d" % slurmd_port,
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            # cred_expire is also how long a requeued job waits before it may start again.
            "AuthInfo=socket=%s,cred_expire=10" % self.munge_socket,
            "StateSaveLocation=%s" % self.path("state"),
            "SlurmdSpoolDir=%s" % self.path("spool", "%n"),
            "SlurmctldPidFile=%s" % self.path("run", "slurmctld.pid"),
            "SlurmdPidFile=%s" % self.path("run", "slurmd.pid"),
            "SlurmctldLogFile=%s" % self.path("log", "slurmctld.log"),
            "SlurmdLogFile=%s" % self.path("log", "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "SlurmdParameters=config_overrides",
            "CommunicationParameters=NoCtldInAddrAny,NoInAddrAny",
            "SchedulerType=sched/backfill",
            "SchedulerParameters=batch_sched_delay=0",
            "DependencyParameters=kill_invalid_depend",
            "MpiDefault=none",
            "ReturnToService=2",
            # Jobs are not requeued unless they ask for it (sbatch --requeue).
            "JobRequeue=0",
            "MailProg=/bin/true",
            "MaxArraySize=100001",
            "KillWait=2",
            "InactiveLimit=0",
            "MinJobAge=300",
            "SlurmctldDebug=info",
            "SlurmdDebug=info",
            # Memory and a feature, so that --mem and --constraint have something to match.
            "NodeName=localhost NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d Feature=%s State=UNKNOWN"
            % (self.cpus, self.memory_mb, FEATURE),
            "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    @property
    def munge_socket(self):
        return self.path("munge", "run", "munge.socket.2")

    # --- start and stop -------------------------------------------------------------------

    def start(self, timeout=60):
        missing = missing_programs()
        if missing:
            raise ClusterError("not installed: " + ", ".join(missing) +
                               " (run scripts/install-deps)")
        self._started = True
        try:
            self._write_munge_files()
            self._write_slurm_conf()
            self._start_munged()
            self._start_daemon("slurmctld", [SLURMCTLD, "-f", self.conf, "-i"],
                               self.path("run", "slurmctld.pid"))
            self._wait(lambda: self._run(["scontrol", "ping"], check=False).returncode == 0,
                       timeout, "slurmctld to answer")
            self._start_daemon("slurmd", [SLURMD, "-f", self.conf, "-N", "localhost"],
                               self.path("run", "slurmd.pid"))
            self._slurmd_pid = read_pid(self.path("run", "slurmd.pid"))
            self._wait(self._node_idle, timeout, "the node to become idle")
            # The controller's first scheduling pass comes a few seconds after it starts:
            # one job here, so that the tests' own jobs start at once.
            warm_up = self.sbatch(["--wrap", "true", "--output", "/dev/null"])
            states = self.wait([warm_up], timeout)
            if states[warm_up] != "COMPLETED":
                raise ClusterError("the warm-up job ended " + states[warm_up])
        except BaseException:
            self.stop()
            raise
        return self

    def _start_munged(self):
        pid_file = self.path("munge", "run", "munged.pid")
        cmd = ["runuser", "-u", "munge", "--", MUNGED,
               "--socket=" + self.munge_socket,
               "--key-file=" + self.path("munge", "munge.key"),
               "--log-file=" + self.path("munge", "munged.log"),
               "--pid-file=" + pid_file,
               "--seed-file=" + self.path("munge", "munged.seed")]
        self._start_daemon("munged", cmd, pid_file)
        self._wait(lambda: os.path.exists(self.munge_socket), 20, "munged's socket")

    def _start_daemon(self, name, cmd, pid_file):
        # Each daemon forks into the background and writes its pid file; the command returns.
        self._pid_files[name] = pid_file
        done = subprocess.run(cmd, env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        if done.returncode != 0:
            raise ClusterError("%s did not start (status %d): %s%s" % (
                name, done.returncode, done.stdout.decode(errors="replace"), self.logs()))
        self._wait(lambda: read_pid(pid_file) is not None, 20, name + "'s pid file")

    def _node_idle(self):
        out = self._run(["sinfo", "-h", "-N", "-o", "%T"], check=False).stdout.strip()
        return out == "idle"

    def _wait(self, ready, timeout, what):
        deadline = time.monotonic() + timeout
        while not ready():
            if time.monotonic() > deadline:
                raise ClusterError("timed out waiting for " + what + self.logs())
            time.sleep(0.1)

    def logs(self):
        text = ""
        for name in ("log/slurmctld.log", "log/slurmd.log", "munge/munged.log"):
            try:
                with open(self.path(name), errors="replace") as f:
                    tail = f.read()[-3000:]
                text += "\n--- %s ---\n%s" % (name, tail)
            except OSError:
                pass
        return text

    def _our_stepds(self):
        """slurmstepd processes of this cluster: children of our slurmd, or orphans whose
        environment names our configuration."""
        mine = []
        marker = ("SLURM_CONF=" + self.conf).encode()
        for pid in processes_named("slurmstepd"):
            if self._slurmd_pid and parent_of(pid) == self._slurmd_pid:
                mine.append(pid)
            elif marker in process_env(pid):
                mine.append(pid)
        return mine

    def stop(self):
        if not self._started:
            return
        self._started = False
        ctld = read_pid(self._pid_files.get("slurmctld", "")) if "slurmctld" in self._pid_files else None
        if ctld and alive(ctld):
            self._run(["scancel", "--full", "--user=root"], check=False, timeout=20)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                queue = self._run(["squeue", "-h", "-o", "%i"], check=False, timeout=20)
                if queue.returncode != 0 or not queue.stdout.strip():
                    break
                time.sleep(0.2)
        deadline = time.monotonic() + 15
        while self._our_stepds() and time.monotonic() < deadline:
            time.sleep(0.2)
        for pid in self._our_stepds():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for name in ("slurmd", "slurmctld", "munged"):
            pid_file = self._pid_files.get(name)
            pid = read_pid(pid_file) if pid_file else None
            if pid and alive(pid):
                os.kill(pid, signal.SIGTERM)
                deadline = time.monotonic() + 15
                while alive(pid) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if alive(pid):
                    os.kill(pid, signal.SIGKILL)
        if self._own_root and not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # --- commands -------------------------------------------------------------------------

    def _run(self, cmd, check=True, timeout=60, **kw):
        done = subprocess.run(cmd, env=kw.pop("env", self.env), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout, **kw)
        if check and done.returncode != 0:
            raise ClusterError("%s failed (status %d): %s" % (" ".join(cmd), done.returncode,
                                                               done.stderr.strip()))
        return done

    def run(self, cmd, **kw):
        """Runs a command (a Slurm client, or a script that calls them) against this cluster."""
        return self._run(cmd, **kw)

    def sbatch(self, args):
        """Submits a batch job; returns its id."""
        out = self._run([SBATCH, "--parsable"] + list(args)).stdout.strip()
        return out.split(";")[0]

    def job_state(self, job):
        """JobState of a job (for an array, of each task: {task id: state})."""
        out = self._run(["scontrol", "-o", "show", "job", str(job)], check=False).stdout
        states = {}
        for line in out.splitlines():
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            task = fields.get("ArrayTaskId")
            key = task if task is not None else fields.get("JobId")
            states[key] = fields.get("JobState")
        return states

    def wait(self, jobs, timeout=120):
        """Waits until none of `jobs` is pending or running; returns {job: JobState} (for an
        array, its worst task state: FAILED over CANCELLED over COMPLETED)."""
        jobs = [str(j) for j in jobs]
        deadline = time.monotonic() + timeout
        while True:
            queue = self._run(["squeue", "-h", "-r", "-o", "%A %F %T", "-j", ",".join(jobs)],
                              check=False)
            active = [l for l in queue.stdout.splitlines()
                      if l.split()[-1] in ("PENDING", "RUNNING", "CONFIGURING", "COMPLETING",
                                           "SUSPENDED", "REQUEUED", "RESIZING")]
            if queue.returncode == 0 and not active:
                break
            if time.monotonic() > deadline:
                raise ClusterError("jobs %s still active after %ds:\n%s%s" % (
                    ",".join(jobs), timeout, queue.stdout, self.logs()))
            time.sleep(0.2)
        order = ["FAILED", "NODE_FAIL", "TIMEOUT", "OUT_OF_MEMORY", "CANCELLED", "COMPLETED"]
        result = {}
        for job in jobs:
            states = [s for s in self.job_state(job).values() if s]
            if not states:
                result[job] = "UNKNOWN"
                continue
            worst = min(states, key=lambda s: order.index(s) if s in order else -1)
            result[job] = worst
        return result


def main():
    started = time.monotonic()
    with SlurmCluster() as cluster:
        up = time.monotonic()
        job = cluster.sbatch(["--wrap", "echo hello from $SLURM_JOB_ID",
                              "--output", cluster.path("hello.out")])
        states = cluster.wait([job])
        with open(cluster.path("hello.out")) as f:
            print(f.read().strip())
        print("start (with warm-up job): %.1f s, job: %.1f s, state %s" %
              (up - started, time.monotonic() - up, states[job]))
    print("stopped after %.1f s" % (time.monotonic() - started))
    return 0 if states[job] == "COMPLETED" else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""veldari-detect under a memory limit of its own cgroup, as under `systemd-run --scope -p
MemoryMax=...` or Slurm's task/cgroup: a cgroup folder the test makes below its own (cgroup v2
with the memory controller, else cgroup v1's memory hierarchy) and removes afterwards. The run
chooses its detectors within the limit and completes.

Skipped, saying why, where the machine offers neither (not root, a read-only /sys/fs/cgroup, no
memory controller).

Usage: cgroup_limit_cli.py VELDARI_DETECT FIXTURE_MODEL [unittest options]
"""

import csv
import os
import re
import subprocess
import sys
import tempfile
import shutil
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "longrun"))
from long_run_cli import png  # noqa: E402

TOOL = None
MODEL = None
LIMIT = 200 * 1024 * 1024  # half of it holds one detector of the fixture model (64 MiB and more)
IMAGES = 12


def mounts():
    """(fstype, super options, mount root, mount point) of each mount."""
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            out.append((fields[dash + 1], fields[dash + 3].split(","), fields[3],
                        fields[4].replace("\\040", " ")))
    return out


def own_cgroups():
    """{controllers: path} of /proc/self/cgroup ("" for cgroup v2)."""
    out = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            out[controllers] = path
    return out


def below(point, root, path):
    """The folder of cgroup `path` in a mount of the hierarchy at `point` showing `root`."""
    if root != "/" and not (path == root or path.startswith(root + "/")):
        return None
    rest = path[len(root):] if root != "/" else path
    return os.path.join(point, rest.lstrip("/"))


def make_cgroup(name):
    """A new cgroup with a memory limit of LIMIT bytes: (folder, kind), or (None, why not)."""
    if os.geteuid() != 0:
        return None, "not root"
    own = own_cgroups()
    reasons = []
    for fstype, options, root, point in mounts():
        if fstype == "cgroup2" and "" in own:
            parent = below(point, root, own[""])
            limit_file, kind = "memory.max", "cgroup v2"
        elif fstype == "cgroup" and "memory" in options:
            key = next((k for k in own if "memory" in k.split(",")), None)
            if key is None:
                continue
            parent = below(point, root, own[key])
            limit_file, kind = "memory.limit_in_bytes", "cgroup v1"
        else:
            continue
        if parent is None:
            reasons.append(f"{kind}: this process's cgroup is not visible at {point}")
            continue
        folder = os.path.join(parent, name)
        try:
            os.mkdir(folder)
        except OSError as e:
            reasons.append(f"{kind}: cannot make {folder}: {e.strerror}")
            continue
        if not os.path.exists(os.path.join(folder, limit_file)):
            os.rmdir(folder)
            reasons.append(f"{kind}: the memory controller is not enabled at {parent}")
            continue
        try:
            with open(os.path.join(folder, limit_file), "w") as f:
                f.write(str(LIMIT))
        except OSError as e:
            os.rmdir(folder)
            reasons.append(f"{kind}: cannot set {limit_file}: {e.strerror}")
            continue
        return folder, kind
    return None, "; ".join(reasons) or "no cgroup hierarchy with the memory controller"


def remove_cgroup(folder):
    # The group empties once the run and its workers are reaped.
    for _ in range(100):
        try:
            os.rmdir(folder)
            return
        except OSError:
            time.sleep(0.1)
    os.rmdir(folder)


class CgroupLimit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cgroup-limit-")
        self.cgroup, self.kind = make_cgroup(os.path.basename(self.dir))
        if self.cgroup is None:
            shutil.rmtree(self.dir)
            self.skipTest("no cgroup with a memory limit can be made here: " + self.kind)
        self.addCleanup(shutil.rmtree, self.dir)
        self.addCleanup(remove_cgroup, self.cgroup)

    def run_in_cgroup(self, *args):
        procs = os.path.join(self.cgroup, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        return subprocess.run([TOOL, *args], preexec_fn=enter, capture_output=True, text=True,
                              timeout=300)

    def photos(self):
        photos = os.path.join(self.dir, "photos")
        os.mkdir(photos)
        for i in range(IMAGES):
            with open(os.path.join(photos, f"img_{i:02d}.png"), "wb") as f:
                f.write(png(64, 48, lambda x, y, i=i: ((i * 19 + x * 7) % 256, y * 5, 90)))
        return photos

    def test_the_detectors_fit_the_limit_of_the_runs_own_cgroup(self):
        photos = self.photos()
        out = os.path.join(self.dir, "out.csv")
        # One thread per detector: without the limit the run would start one per processor.
        done = self.run_in_cgroup("-v", "--threads", "1", "--model", MODEL, "--csv", out, photos)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        choice = re.search(r"Up to (\d+) detectors? of \d+ threads? for \d+ processors? and (\d+) MB "
                           r"of memory available \(about (\d+) MB each\)", said)
        self.assertIsNotNone(choice, said)
        detectors, available, _ = (int(g) for g in choice.groups())
        self.assertLessEqual(available * 1000 * 1000, LIMIT, f"{self.kind}: {said}")
        self.assertEqual(detectors, 1, f"{LIMIT} bytes hold one detector: {said}")
        with open(out, newline="") as f:
            rows = {row[0] for row in list(csv.reader(f))[1:]}
        self.assertEqual(len(rows), IMAGES, said)


if __name__ == "__main__":
    TOOL, MODEL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])

#!/usr/bin/python3
"""veldari-slurm and veldari-detect's shards on a real single-node Slurm cluster (cluster.py):
an array of shards and the merge give the files of one run; a failed shard cancels the merge
and running veldari-slurm again completes it; a shard killed part way goes on from its part.

One cluster serves the whole group and is stopped at the end, whatever happened. Exits 77
(skipped) when not root or when Slurm is not installed.

Usage: test_slurm.py VELDARI_DETECT FIXTURE_MODEL SLURM_RUN [unittest options]
"""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "longrun"))
import checkpoint_file  # noqa: E402
import cluster as slurm_cluster  # noqa: E402
import long_run_cli  # noqa: E402

TOOL = MODEL = SLURM_RUN = None
IMAGES = 80
OUTPUTS = (".csv", ".json", ".md.json")
CLUSTER = None


def stop_cluster(*_):
    if CLUSTER is not None:
        CLUSTER.stop()


class SlurmRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        global CLUSTER
        cls.dir = tempfile.mkdtemp(prefix="slurm-runs-")
        os.chmod(cls.dir, 0o755)
        CLUSTER = slurm_cluster.SlurmCluster(cpus=4)
        CLUSTER.start()
        cls.env = dict(CLUSTER.env, SOURCE_DATE_EPOCH="1766300000", TZ="UTC")
        cls.folder = os.path.join(cls.dir, "photos")
        long_run_cli.IMAGE_COUNT = IMAGES
        long_run_cli.make_folder(cls.folder)
        done = subprocess.run([TOOL, "-m", MODEL, cls.folder] + cls.output_args(cls.dir, "ref"),
                              capture_output=True, text=True, env=cls.env, timeout=300)
        assert done.returncode == 0, done.stderr
        cls.ref = cls.read_outputs(cls.dir, "ref")

    @classmethod
    def tearDownClass(cls):
        stop_cluster()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def output_args(where, tag):
        args = []
        for option, ext in zip(("--csv", "--json", "--md-json"), OUTPUTS):
            args += [option, os.path.join(where, tag + ext)]
        return args

    @staticmethod
    def read_outputs(where, tag):
        contents = {}
        for ext in OUTPUTS:
            path = os.path.join(where, tag + ext)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    contents[ext] = f.read()
        return contents

    def setUp(self):
        self.case = tempfile.mkdtemp(prefix="case-", dir=self.dir)

    def slurm_run(self, folder, shards, *extra, run_dir=None):
        """Runs veldari-slurm; returns (status, stdout, stderr, {"array": id, "merge": id})."""
        cmd = [SLURM_RUN, "--shards", str(shards), "--cpus-per-task", "1", "--detect", TOOL]
        if run_dir:
            cmd += ["--run-dir", run_dir]
        cmd += [folder, "-m", MODEL] + list(extra) + self.output_args(self.case, "out")
        done = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=60)
        jobs = {}
        for what in ("array", "merge"):
            m = re.search(r"^%s job (\d+)" % what, done.stdout, re.M)
            if m:
                jobs[what] = m.group(1)
        return done.returncode, done.stdout, done.stderr, jobs

    def assert_same_as_single_run(self):
        self.assertEqual(self.read_outputs(self.case, "out"), self.ref)

    def log(self, run_dir):
        text = ""
        for name in sorted(os.listdir(os.path.join(run_dir, "logs"))):
            with open(os.path.join(run_dir, "logs", name), errors="replace") as f:
                text += "--- %s ---\n%s" % (name, f.read())
        return text

    def test_array_and_merge_give_the_files_of_one_run(self):
        status, out, err, jobs = self.slurm_run(self.folder, 4)
        self.assertEqual(status, 0, err)
        self.assertIn("array job %s: all 4 shards" % jobs["array"], out)
        self.assertIn("merge job %s: starts when array job %s has succeeded" %
                      (jobs["merge"], jobs["array"]), out)
        # While they are queued or running, a second call refuses to submit again.
        status, _, again_err, _ = self.slurm_run(self.folder, 4)
        self.assertEqual(status, 1)
        self.assertIn("still queued or running", again_err)
        run_dir = self.folder + "-veldari-slurm"
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run()
        # The run folder: the scripts, its arguments, the jobs, one complete part per shard.
        self.assertEqual(sorted(os.listdir(run_dir)),
                         ["jobs.json", "logs", "merge.sh", "parts", "run.json", "shard.sh"])
        with open(os.path.join(run_dir, "shard.sh")) as f:
            self.assertIn("#SBATCH --cpus-per-task=1", f.read())
        held = 0
        for k in range(4):
            header, records, complete = checkpoint_file.read(
                os.path.join(run_dir, "parts", "part-%d.checkpoint" % k))
            self.assertEqual(header["shard"], {"index": k, "count": 4})
            self.assertTrue(complete)
            held += len(records)
        self.assertEqual(held, IMAGES + 1)
        # Everything done: a new call submits only the merge.
        os.remove(os.path.join(self.case, "out.csv"))
        status, out, err, jobs = self.slurm_run(self.folder, 4)
        self.assertEqual(status, 0, err)
        self.assertNotIn("array", jobs)
        self.assertEqual(CLUSTER.wait([jobs["merge"]]), {jobs["merge"]: "COMPLETED"})
        self.assert_same_as_single_run()
        shutil.rmtree(run_dir)

    def test_failed_shard_cancels_the_merge_and_a_second_call_completes_it(self):
        run_dir = os.path.join(self.case, "run")
        # A folder where shard 2's part should be: that shard cannot write its checkpoint.
        os.makedirs(os.path.join(run_dir, "parts", "part-2.checkpoint"))
        status, _, err, jobs = self.slurm_run(self.folder, 4, run_dir=run_dir)
        self.assertEqual(status, 0, err)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "FAILED", jobs["merge"]: "CANCELLED"},
                         self.log(run_dir))
        tasks = CLUSTER.job_state(jobs["array"])
        self.assertEqual(tasks, {"0": "COMPLETED", "1": "COMPLETED", "2": "FAILED",
                                 "3": "COMPLETED"})
        self.assertIn("Cannot read checkpoint", self.log(run_dir))
        self.assertEqual(self.read_outputs(self.case, "out"), {})

        os.rmdir(os.path.join(run_dir, "parts", "part-2.checkpoint"))
        status, out, err, jobs = self.slurm_run(self.folder, 4, run_dir=run_dir)
        self.assertEqual(status, 0, err)
        self.assertIn("array job %s: shards 2 of 4" % jobs["array"], out)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run()
        with open(os.path.join(run_dir, "jobs.json")) as f:
            submitted = json.load(f)
        self.assertEqual([j["shards"] for s in submitted for j in s["jobs"] if "shards" in j],
                         [[0, 1, 2, 3], [2]])

    def test_shard_killed_part_way_goes_on_from_its_part(self):
        # A folder of its own: the images a part holds are spoilt below.
        folder = os.path.join(self.case, "photos")
        shutil.copytree(self.folder, folder)
        run_dir = os.path.join(self.case, "run")
        part = os.path.join(run_dir, "parts", "part-0.checkpoint")
        status, _, err, jobs = self.slurm_run(folder, 1, "--checkpoint-every", "1",
                                              run_dir=run_dir)
        self.assertEqual(status, 0, err)
        # Once shard 0 has saved a few records, kill it as a crashed node would: SIGKILL to
        # the process, no chance to save (scancel would send SIGTERM first, which saves).
        deadline = time.monotonic() + 60
        killed = False
        while time.monotonic() < deadline and not killed:
            try:
                with open(part, "rb") as f:
                    saved = f.read().count(b"\n") - 1
            except OSError:
                saved = 0
            if saved >= 3:
                for pid in slurm_cluster.processes_named("veldari-detect"):
                    if part.encode() in b"\0".join(slurm_cluster.process_args(pid)):
                        os.kill(pid, signal.SIGKILL)
                        killed = True
            time.sleep(0.01)
        self.assertTrue(killed, "shard 0 saved nothing")
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states[jobs["merge"]], "CANCELLED", self.log(run_dir))
        self.assertEqual(CLUSTER.job_state(jobs["array"]).get("0"), "FAILED", self.log(run_dir))
        _, records, complete = checkpoint_file.read(part)
        self.assertFalse(complete, "shard 0 ended before it was killed")
        self.assertGreaterEqual(len(records), 3)
        # Images the part holds, spoilt: run again, they would become failed records and the
        # files would differ from the single run's.
        for r in records:
            with open(os.path.join(folder, r["file"]), "wb") as f:
                f.write(b"spoilt")
        status, out, err, jobs = self.slurm_run(folder, 1, "--checkpoint-every", "1",
                                                run_dir=run_dir)
        self.assertEqual(status, 0, err)
        self.assertIn("array job %s: the one shard" % jobs["array"], out)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run()


class SlurmRunArguments(unittest.TestCase):
    """What veldari-slurm refuses before it submits anything (no cluster needed)."""

    def test_refused(self):
        root = tempfile.mkdtemp(prefix="slurm-args-")
        self.addCleanup(shutil.rmtree, root, True)
        folder = os.path.join(root, "photos")
        os.makedirs(folder)
        base = [SLURM_RUN, "--detect", TOOL]
        cases = [
            ([folder, "--csv", "x.csv"], 2, "--shards N is required"),
            (["--shards", "0", folder, "--csv", "x.csv"], 2, "--shards must be a whole number"),
            (["--shards", "2", folder], 2, "no output file"),
            (["--shards", "2", folder, "--image-dir", "out", "--csv", "x.csv"], 2,
             "--image-dir is not taken here"),
            (["--shards", "2", folder, "--checkpoint", "c", "--csv", "x.csv"], 2,
             "--checkpoint is not taken here"),
            (["--shards", "2", "--bogus", "1", folder, "--csv", "x.csv"], 2, "unknown option"),
            (["--shards", "2", os.path.join(root, "none"), "--csv", "x.csv"], 1,
             "is not a folder"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = subprocess.run(base + args, capture_output=True, text=True, timeout=60,
                                      cwd=root)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)
        # A run folder holds one run: other arguments are refused before anything is submitted.
        run_dir = os.path.join(root, "run")
        os.makedirs(run_dir)
        with open(os.path.join(run_dir, "run.json"), "w") as f:
            json.dump({"folder": folder, "shards": 3}, f)
        done = subprocess.run(base + ["--shards", "2", "--run-dir", run_dir, folder, "--csv",
                                      os.path.join(root, "x.csv")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("holds a run with other arguments", done.stderr)
        self.assertIn("shards", done.stderr)

        # The batch file's options go to the merge, the scoring rule to the shards. The
        # scripts are written before sbatch is called, here one that refuses at once.
        run_dir = os.path.join(root, "run2")
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "bin", "sbatch"), "w") as f:
            f.write("#!/bin/sh\necho 'sbatch: error: no cluster here' >&2\nexit 1\n")
        os.chmod(os.path.join(root, "bin", "sbatch"), 0o755)
        env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"])
        done = subprocess.run(base + ["--shards", "2", "--run-dir", run_dir, folder,
                                      "--scoring", "yolov5", "--md-json", "x.md.json",
                                      "--md-image-size", "--md-path-prefix", "p/"],
                              capture_output=True, text=True, timeout=60, cwd=root, env=env)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("no cluster here", done.stderr)
        with open(os.path.join(run_dir, "shard.sh")) as f:
            shard = f.read().splitlines()[-1]
        with open(os.path.join(run_dir, "merge.sh")) as f:
            merge = f.read().splitlines()[-1]
        self.assertIn("--scoring yolov5", shard)
        self.assertNotIn("--md", shard)
        self.assertIn("--md-json %s --md-image-size --md-path-prefix p/" %
                      os.path.join(root, "x.md.json"), merge)
        self.assertNotIn("--scoring", merge)


if __name__ == "__main__":
    TOOL, MODEL, SLURM_RUN = (os.path.abspath(a) for a in sys.argv[1:4])
    long_run_cli.TOOL, long_run_cli.MODEL = TOOL, MODEL
    if os.geteuid() != 0 or slurm_cluster.missing_programs():
        print("skipped: needs root and Slurm (%s)" %
              (", ".join(slurm_cluster.missing_programs()) or "not root"))
        sys.exit(77)
    atexit.register(stop_cluster)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)

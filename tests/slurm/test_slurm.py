#!/usr/bin/python3
"""veldari-slurm and veldari-detect's shards on a real single-node Slurm cluster (cluster.py):
an array of shards and the merge give the files of one run; a failed shard cancels the merge
and running veldari-slurm again completes it; a shard killed part way goes on from its part;
the scheduling options reach the jobs and what the cluster refuses submits nothing; a corrected
resubmission is taken and a changed run refused; one call at a time per run folder; a shard
stopped before its time limit, or requeued, goes on from its part.

One cluster serves the whole group and is stopped at the end, whatever happened. Exits 77
(skipped) when not root or when Slurm is not installed.

Usage: test_slurm.py VELDARI_DETECT FIXTURE_MODEL SLURM_RUN [unittest options]
"""

import atexit
import csv
import fcntl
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


def output_args(where, tag):
    args = []
    for option, ext in zip(("--csv", "--json", "--md-json"), OUTPUTS):
        args += [option, os.path.join(where, tag + ext)]
    return args


def read_outputs(where, tag):
    contents = {}
    for ext in OUTPUTS:
        path = os.path.join(where, tag + ext)
        if os.path.exists(path):
            with open(path, "rb") as f:
                contents[ext] = f.read()
    return contents


def make_slow_folder(folder, count):
    """`count` names of one large JPEG (hard links): about a tenth of a second each for a
    single-threaded detector, so that a shard is still running when the test acts on it."""
    os.makedirs(folder)
    first = os.path.join(folder, "img_0000.jpg")
    subprocess.run(["convert", "-size", "6000x4000", "gradient:red-blue", "-quality", "90",
                    first], check=True, timeout=60)
    for i in range(1, count):
        os.link(first, os.path.join(folder, "img_%04d.jpg" % i))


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
        cls.ref = cls.single_run(cls.folder, "ref")

    @classmethod
    def single_run(cls, folder, tag, *options):
        done = subprocess.run([TOOL, "-m", MODEL, folder, *options] + output_args(cls.dir, tag),
                              capture_output=True, text=True, env=cls.env, timeout=300)
        assert done.returncode == 0, done.stderr
        return read_outputs(cls.dir, tag)

    @classmethod
    def tearDownClass(cls):
        stop_cluster()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.case = tempfile.mkdtemp(prefix="case-", dir=self.dir)

    def slurm_run(self, folder, shards, *extra, run_dir=None, before=(), tag="out",
                  outputs=None, model=None):
        """Runs veldari-slurm (`before`: its own options, `extra`: veldari-detect's); returns
        (status, stdout, stderr, {"array": id, "merge": id})."""
        cmd = [SLURM_RUN, "--shards", str(shards), "--cpus-per-task", "1", "--detect", TOOL]
        if run_dir:
            cmd += ["--run-dir", run_dir]
        cmd += list(before) + [folder, "-m", model or MODEL] + list(extra)
        cmd += output_args(self.case, tag) if outputs is None else outputs
        done = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=60)
        jobs = {}
        for what in ("array", "merge"):
            m = re.search(r"^%s job (\d+)" % what, done.stdout, re.M)
            if m:
                jobs[what] = m.group(1)
        return done.returncode, done.stdout, done.stderr, jobs

    def assert_same_as_single_run(self, ref=None, tag="out"):
        self.assertEqual(read_outputs(self.case, tag), self.ref if ref is None else ref)

    def log(self, run_dir):
        text = ""
        for name in sorted(os.listdir(os.path.join(run_dir, "logs"))):
            with open(os.path.join(run_dir, "logs", name), errors="replace") as f:
                text += "--- %s ---\n%s" % (name, f.read())
        return text

    def queued(self):
        out = CLUSTER.run(["squeue", "-h", "-o", "%i"]).stdout
        return out.split()

    def job_fields(self, job):
        """scontrol's fields of a job, of its first line (a pending array shows one)."""
        out = CLUSTER.run(["scontrol", "-o", "show", "job", job]).stdout.splitlines()[0]
        return dict(f.split("=", 1) for f in out.split() if "=" in f)

    def wait_for_records(self, part, count, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(part, "rb") as f:
                    if f.read().count(b"\n") - 1 >= count:
                        return
            except OSError:
                pass
            time.sleep(0.05)
        self.fail("%s holds fewer than %d records after %ds" % (part, count, timeout))

    def spoil_recorded(self, part, folder):
        """Replaces each image the part holds by a file that is no image of the same stamp:
        detected again, it would give a row of its own."""
        _, records, _ = checkpoint_file.read(part)
        for r in records:
            checkpoint_file.spoil(os.path.join(folder, r["file"]))
        return len(records)

    def assert_every_image_once(self, csv_path, folder):
        """The merged CSV of a folder of one image under many names: each name once, with the
        same rows."""
        with open(csv_path, newline="") as f:
            rows = list(csv.reader(f))[1:]
        by_file = {}
        for row in rows:
            by_file.setdefault(row[0], []).append(row[1:])
        self.assertEqual(sorted(by_file), sorted(os.listdir(folder)))
        first = by_file["img_%04d.jpg" % (len(by_file) - 1)]
        self.assertTrue(first and first[0][0] == "", first)  # detections, not a failure
        self.assertEqual([f for f, r in by_file.items() if r != first], [])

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
                         ["jobs.json", "lock", "logs", "merge.sh", "parts", "run.json",
                          "shard.sh"])
        scripts = {}
        for name in ("shard.sh", "merge.sh"):
            with open(os.path.join(run_dir, name)) as f:
                scripts[name] = [l for l in f.read().splitlines() if l.startswith("#SBATCH")]
        # One detector per shard by default: its memory; the merge's own; the early signal.
        for line in ("--cpus-per-task=1", "--mem=3300M", "--signal=B:TERM@120"):
            self.assertIn("#SBATCH " + line, scripts["shard.sh"])
        for line in ("--cpus-per-task=1", "--mem=2G"):
            self.assertIn("#SBATCH " + line, scripts["merge.sh"])
        self.assertNotIn("#SBATCH --signal=B:TERM@120", scripts["merge.sh"])
        # Each log starts with the attempt's header: the job, the host, the time, the try.
        header = re.compile(r"^=== veldari-slurm: (shard (\d) of 4|merge), job (\S+) on (\S+) at "
                            r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ), submission 1, attempt 1$", re.M)
        for k in range(4):
            with open(os.path.join(run_dir, "logs", "shard-%d.out" % k)) as f:
                m = header.match(f.read())
            self.assertTrue(m, self.log(run_dir))
            self.assertEqual((m.group(2), m.group(3), m.group(4)),
                             (str(k), "%s_%d" % (jobs["array"], k), os.uname().nodename))
        with open(os.path.join(run_dir, "logs", "merge.out")) as f:
            m = header.match(f.read())
        self.assertTrue(m and m.group(3) == jobs["merge"], self.log(run_dir))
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
        self.assertEqual(read_outputs(self.case, "out"), {})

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
        self.assertIn("submission 2, attempt 1", self.log(run_dir))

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
        self.assertEqual(self.job_fields(jobs["array"])["ExitCode"], "0:9")
        _, records, complete = checkpoint_file.read(part)
        self.assertFalse(complete, "shard 0 ended before it was killed")
        self.assertGreaterEqual(len(records), 3)
        # Images the part holds, spoilt: run again, they would become failed records and the
        # files would differ from the single run's.
        for r in records:
            checkpoint_file.spoil(os.path.join(folder, r["file"]))
        status, out, err, jobs = self.slurm_run(folder, 1, "--checkpoint-every", "1",
                                                run_dir=run_dir)
        self.assertEqual(status, 0, err)
        self.assertIn("array job %s: the one shard" % jobs["array"], out)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run()

    def test_scheduling_options_reach_the_jobs(self):
        # Held, so that scontrol shows them as submitted; cancelled at the end.
        cases = [
            ([], {"Requeue": "0", "MinMemoryNode": "3300M", "TimeLimit": "UNLIMITED",
                  "Nice": "0", "Features": "(null)"},
             {"Requeue": "0", "MinMemoryNode": "2G", "Dependency": None}),
            (["--partition", "debug", "--time", "7", "--cpus-per-task", "2", "--mem", "1500M",
              "--merge-mem", "1G", "--max-running", "1", "--account", "survey",
              "--constraint", slurm_cluster.FEATURE, "--mail-type", "END,FAIL",
              "--mail-user", "survey@example.org", "--requeue", "--sbatch-arg=--nice=7"],
             {"Partition": "debug", "TimeLimit": "00:07:00", "CPUs/Task": "2",
              "MinMemoryNode": "1500M", "ArrayTaskThrottle": "1", "Account": "survey",
              "Features": slurm_cluster.FEATURE, "MailType": "END,FAIL",
              "MailUser": "survey@example.org", "Requeue": "1", "Nice": "7"},
             {"Partition": "debug", "TimeLimit": "00:07:00", "CPUs/Task": "2",
              "MinMemoryNode": "1G", "Account": "survey", "Features": slurm_cluster.FEATURE,
              "MailType": "END,FAIL", "Requeue": "1", "Nice": "7"}),
            # Two detectors for four CPUs: twice the memory.
            (["--cpus-per-task", "4"], {"CPUs/Task": "4", "MinMemoryNode": "6600M"},
             {"CPUs/Task": "4", "MinMemoryNode": "2G"}),
        ]
        for i, (options, shard, merge) in enumerate(cases):
            with self.subTest(options=options):
                status, _, err, jobs = self.slurm_run(
                    self.folder, 2, run_dir=os.path.join(self.case, "run%d" % i),
                    before=options + ["--sbatch-arg=--hold"])
                self.assertEqual(status, 0, err)
                try:
                    got = self.job_fields(jobs["array"])
                    self.assertEqual({k: got.get(k) for k in shard}, shard)
                    merge = dict(merge, Dependency="afterok:%s_*(unfulfilled)" % jobs["array"])
                    got = self.job_fields(jobs["merge"])
                    self.assertEqual({k: got.get(k) for k in merge}, merge)
                finally:
                    CLUSTER.run(["scancel", jobs["array"], jobs["merge"]])

    def test_what_the_cluster_refuses_submits_nothing(self):
        cases = [
            (["--partition", "nowhere"], "invalid partition specified: nowhere"),
            (["--mem", "900G"], "Requested node configuration is not available"),
            (["--gpus-per-task", "1"], "Invalid generic resource (gres)"),
            (["--gres", "gpu:1"], "Invalid generic resource (gres)"),
            (["--constraint", "fast"], "Invalid feature"),
            (["--time", "soon"], "Invalid --time"),
            (["--sbatch-arg=--frobnicate"], "unrecognized option '--frobnicate'"),
        ]
        for i, (options, reason) in enumerate(cases):
            with self.subTest(options=options):
                run_dir = os.path.join(self.case, "run%d" % i)
                status, out, err, _ = self.slurm_run(self.folder, 2, run_dir=run_dir,
                                                     before=options)
                self.assertEqual(status, 1, out + err)
                self.assertIn("nothing was submitted", err)
                self.assertIn(reason, err)
                self.assertEqual(self.queued(), [])
                self.assertFalse(os.path.exists(os.path.join(run_dir, "run.json")))
                self.assertFalse(os.path.exists(os.path.join(run_dir, "jobs.json")))

    def test_what_veldari_detect_refuses_submits_nothing(self):
        # The same checks as a run makes before its first image, by the tool itself.
        none = os.path.join(self.case, "none")
        not_onnx = os.path.join(os.path.dirname(MODEL), "not_onnx.onnx")
        cases = [
            # veldari-detect options, model, outputs, status, reason
            (["--bogus", "1"], None, None, 2,
             "The following arguments were not expected: 1 --bogus"),
            (["-t", "1.5"], None, None, 2,
             "--threshold: the threshold must be a number from 0 to 1, not '1.5'"),
            ([], None, ["--csv", os.path.join(none, "x.csv")], 1,
             'The folder "%s" of --csv "%s" does not exist' % (none, os.path.join(none, "x.csv"))),
            ([], os.path.join(none, "m.onnx"), None, 1,
             "Model file not found: %s" % os.path.join(none, "m.onnx")),
            ([], not_onnx, None, 1, "Cannot load the model %s" % not_onnx),
        ]
        for i, (options, model, outputs, status, reason) in enumerate(cases):
            with self.subTest(options=options, model=model, outputs=outputs):
                run_dir = os.path.join(self.case, "run%d" % i)
                got, out, err, _ = self.slurm_run(self.folder, 2, *options, run_dir=run_dir,
                                                  model=model, outputs=outputs)
                self.assertEqual(got, status, out + err)
                self.assertIn("veldari-detect refuses the run, nothing was submitted: " + reason,
                              err)
                self.assertEqual(self.queued(), [])
                self.assertFalse(os.path.exists(os.path.join(run_dir, "run.json")))
                self.assertEqual(os.listdir(os.path.join(run_dir, "parts")), [])

    def test_a_corrected_call_is_taken_and_a_changed_run_refused(self):
        run_dir = os.path.join(self.case, "run")
        # Submitted with the wrong threshold and cancelled before any shard ran: no part holds
        # a detection, so the corrected threshold is taken.
        status, _, err, jobs = self.slurm_run(self.folder, 2, "-t", "0.9", run_dir=run_dir,
                                              before=["--sbatch-arg=--hold"])
        self.assertEqual(status, 0, err)
        CLUSTER.run(["scancel", jobs["array"], jobs["merge"]])
        CLUSTER.wait([jobs["array"], jobs["merge"]])
        status, _, err, jobs = self.slurm_run(self.folder, 2, run_dir=run_dir)
        self.assertEqual(status, 0, err)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run()

        # Once the parts hold detections: the scheduling and the outputs may change (here
        # only the merge runs again, with the new outputs), what makes detections may not.
        other_model = os.path.join(os.path.dirname(MODEL), "grid_four_classes.onnx")
        refused = [
            (2, ["-t", "0.3"], None, "--threshold was not given, is 0.3"),
            (2, ["--scoring", "yolov5"], None, "--scoring was not given, is yolov5"),
            (2, ["--no-recursive"], None, "--no-recursive was not given, is given"),
            (2, [], other_model, "--model was %s, is %s" % (MODEL, other_model)),
            (3, [], None, "--shards was 2, is 3"),
        ]
        for shards, options, model, change in refused:
            with self.subTest(shards=shards, options=options, model=model):
                status, _, err, _ = self.slurm_run(self.folder, shards, *options,
                                                   run_dir=run_dir, model=model)
                self.assertEqual(status, 1, err)
                self.assertIn("holds parts made with other options (%s)" % change, err)
                self.assertIn("--restart", err)
                self.assertEqual(self.queued(), [])
        status, out, err, jobs = self.slurm_run(
            self.folder, 2, run_dir=run_dir, tag="new", outputs=["--json", os.path.join(
                self.case, "new.json")],
            before=["--time", "9", "--mem", "1000M", "--merge-mem", "500M", "--cpus-per-task",
                    "2", "--partition", "debug"])
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[0], "merge job %s: every part is complete"
                         % jobs["merge"])
        self.assertEqual(CLUSTER.wait([jobs["merge"]]), {jobs["merge"]: "COMPLETED"})
        self.assertEqual(read_outputs(self.case, "new"), {".json": self.ref[".json"]})

        # --restart: the parts go, every shard runs with the new threshold.
        status, out, err, jobs = self.slurm_run(self.folder, 2, "-t", "0.3", run_dir=run_dir,
                                                before=["--restart"], tag="t3")
        self.assertEqual(status, 0, err)
        self.assertIn("all 2 shards", out)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]])
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_same_as_single_run(self.single_run(self.folder, "ref-t3", "-t", "0.3"),
                                       tag="t3")

    def test_one_call_at_a_time_on_a_run_folder(self):
        run_dir = os.path.join(self.case, "run")
        os.makedirs(run_dir)
        with open(os.path.join(run_dir, "lock"), "a+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            status, _, err, _ = self.slurm_run(self.folder, 2, run_dir=run_dir)
        self.assertEqual(status, 1, err)
        self.assertIn("another veldari-slurm is submitting the run in %s" % run_dir, err)
        self.assertEqual(self.queued(), [])

        # Two at once: one array is submitted, the other call is refused.
        cmd = [SLURM_RUN, "--shards", "2", "--detect", TOOL, "--run-dir", run_dir,
               "--sbatch-arg=--hold", self.folder, "-m", MODEL, "--csv",
               os.path.join(self.case, "out.csv")]
        calls = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=self.env) for _ in range(2)]
        results = sorted((c.wait(60), c.stdout.read(), c.stderr.read()) for c in calls)
        for c in calls:
            c.stdout.close()
            c.stderr.close()
        queued = self.queued()
        CLUSTER.run(["scancel"] + [q.split("_")[0] for q in queued])
        self.assertEqual([r[0] for r in results], [0, 1], results)
        self.assertRegex(results[1][2], "another veldari-slurm is submitting|still queued")
        self.assertEqual(len(queued), 2, queued)  # the array and its merge

    def test_a_shard_stopped_before_its_time_limit_goes_on_with_a_longer_time(self):
        folder = os.path.join(self.case, "slow")
        # Enough images that the run outlasts the signal's coming even with the photos decoded
        # on several reader threads (about 40 ms each here, so well over a minute).
        make_slow_folder(folder, 2000)
        run_dir = os.path.join(self.case, "run")
        slow = ["--workers", "1", "--threads", "1", "--checkpoint-every", "10"]
        outputs = ["--csv", os.path.join(self.case, "slow.csv")]
        # One minute, less than the signal's 120 s: SIGTERM comes at the controller's first
        # look at the job (within 30 s), long before the shard is through.
        status, _, err, jobs = self.slurm_run(folder, 1, *slow, run_dir=run_dir,
                                              before=["--time", "1"], outputs=outputs)
        self.assertEqual(status, 0, err)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]], timeout=150)
        self.assertEqual(states, {jobs["array"]: "FAILED", jobs["merge"]: "CANCELLED"},
                         self.log(run_dir))
        fields = self.job_fields(jobs["array"])
        self.assertEqual((fields["ExitCode"], fields["Reason"]), ("130:0", "NonZeroExitCode"))
        self.assertRegex(self.log(run_dir), r"Interrupted after \d+ images; the checkpoint "
                         r"\S+part-0.checkpoint holds them")
        part = os.path.join(run_dir, "parts", "part-0.checkpoint")
        self.assertFalse(checkpoint_file.read(part)[2])
        self.spoil_recorded(part, folder)
        # The time limit is scheduling: a longer one is taken, and the shard goes on.
        status, out, err, jobs = self.slurm_run(folder, 1, *slow, run_dir=run_dir,
                                                before=["--time", "20"], outputs=outputs)
        self.assertEqual(status, 0, err)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]], timeout=240)
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assert_every_image_once(os.path.join(self.case, "slow.csv"), folder)

    def test_a_requeued_shard_goes_on_from_its_part(self):
        folder = os.path.join(self.case, "slow")
        make_slow_folder(folder, 120)
        run_dir = os.path.join(self.case, "run")
        outputs = ["--csv", os.path.join(self.case, "slow.csv")]
        status, _, err, jobs = self.slurm_run(
            folder, 1, "--workers", "1", "--threads", "1", "--checkpoint-every", "5",
            run_dir=run_dir, before=["--requeue"], outputs=outputs)
        self.assertEqual(status, 0, err)
        self.wait_for_records(os.path.join(run_dir, "parts", "part-0.checkpoint"), 5)
        CLUSTER.run(["scontrol", "requeue", jobs["array"] + "_0"])
        # Requeued, the task waits a few seconds before it may start again: the images its
        # part holds are spoilt meanwhile.
        deadline = time.monotonic() + 30
        while self.job_fields(jobs["array"])["JobState"] != "PENDING":
            self.assertLess(time.monotonic(), deadline, self.job_fields(jobs["array"]))
            time.sleep(0.05)
        self.assertGreaterEqual(self.spoil_recorded(os.path.join(run_dir, "parts",
                                                                 "part-0.checkpoint"), folder), 5)
        states = CLUSTER.wait([jobs["array"], jobs["merge"]], timeout=240)
        self.assertEqual(states, {jobs["array"]: "COMPLETED", jobs["merge"]: "COMPLETED"},
                         self.log(run_dir))
        self.assertEqual(self.job_fields(jobs["array"])["Restarts"], "1")
        with open(os.path.join(run_dir, "logs", "shard-0.out")) as f:
            attempts = re.findall(r"^=== veldari-slurm: shard 0 of 1, job %s_0 .* attempt (\d)$"
                                  % jobs["array"], f.read(), re.M)
        self.assertEqual(attempts, ["1", "2"], self.log(run_dir))
        self.assert_every_image_once(os.path.join(self.case, "slow.csv"), folder)


class SlurmRunArguments(unittest.TestCase):
    """What veldari-slurm refuses before it submits anything (no cluster needed)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="slurm-args-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.folder = os.path.join(self.root, "photos")
        os.makedirs(self.folder)
        # An sbatch that refuses everything: the scripts are written before it is called.
        os.makedirs(os.path.join(self.root, "bin"))
        with open(os.path.join(self.root, "bin", "sbatch"), "w") as f:
            f.write("#!/bin/sh\necho 'sbatch: error: no cluster here' >&2\nexit 1\n")
        os.chmod(os.path.join(self.root, "bin", "sbatch"), 0o755)
        self.env = dict(os.environ,
                        PATH=os.path.join(self.root, "bin") + ":" + os.environ["PATH"])

    def run_slurm(self, args):
        return subprocess.run([SLURM_RUN, "--detect", TOOL] + args, capture_output=True,
                              text=True, timeout=60, cwd=self.root, env=self.env)

    def script_lines(self, run_dir, name):
        with open(os.path.join(run_dir, name)) as f:
            return f.read().splitlines()

    def test_refused(self):
        folder = self.folder
        cases = [
            ([folder, "--csv", "x.csv"], 2, "the following arguments are required: --shards"),
            (["--shards", "0", folder, "--csv", "x.csv"], 2,
             "argument --shards: must be a whole number from 1, not '0'"),
            (["--shards", "2", folder], 2, "no output file"),
            (["--shards", "2", folder, "--image-dir", "out", "--csv", "x.csv"], 2,
             "--image-dir is not taken here"),
            (["--shards", "2", folder, "--checkpoint", "c", "--csv", "x.csv"], 2,
             "--checkpoint is not taken here"),
            (["--shards", "2", "--bogus", "1", folder, "--csv", "x.csv"], 2,
             "unrecognized arguments: --bogus"),
            # veldari-slurm's own options after FOLDER would go to veldari-detect.
            (["--shards", "2", folder, "--mem", "4G", "--csv", "x.csv"], 2,
             "--mem is an option of veldari-slurm: give it before FOLDER"),
            (["--shards", "2", "--mem", "4 G", folder, "--csv", "x.csv"], 2,
             "argument --mem: must be a size such as 4000M or 8G, not '4 G'"),
            (["--shards", "2", "--partition", "a\nb", folder, "--csv", "x.csv"], 2,
             "argument --partition: must be one word without quotes"),
            (["--shards", "2", "--sbatch-arg", "nice", folder, "--csv", "x.csv"], 2,
             "argument --sbatch-arg: must be an sbatch option"),
            (["--shards", "2", os.path.join(self.root, "none"), "--csv", "x.csv"], 1,
             "is not a folder"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = self.run_slurm(args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(message, done.stderr)

    def test_scripts(self):
        # The batch file's options go to the merge, the scoring rule to the shards; the
        # default memory follows the shard's detectors.
        cases = [
            ([], ["--scoring", "yolov5"], "--mem=3300M"),
            (["--cpus-per-task", "3"], [], "--mem=3300M"),
            (["--cpus-per-task", "7"], [], "--mem=9900M"),
            (["--cpus-per-task", "7"], ["--workers", "1"], "--mem=3300M"),
            (["--mem", "12G"], ["--workers", "4"], "--mem=12G"),
        ]
        for i, (own, detect, mem) in enumerate(cases):
            with self.subTest(own=own, detect=detect):
                run_dir = os.path.join(self.root, "run%d" % i)
                done = self.run_slurm(["--shards", "2", "--run-dir", run_dir] + own +
                                      [self.folder, "-m", MODEL] + detect +
                                      ["--md-json", "x.md.json", "--md-image-size",
                                       "--md-path-prefix", "p/"])
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("no cluster here", done.stderr)
                self.assertIn("nothing was submitted", done.stderr)
                shard = self.script_lines(run_dir, "shard.sh")
                merge = self.script_lines(run_dir, "merge.sh")
                self.assertIn("#SBATCH " + mem, shard)
                self.assertIn(" ".join(detect), shard[-1])
                self.assertNotIn("--md", shard[-1])
                self.assertIn("--md-json %s --md-image-size --md-path-prefix p/" %
                              os.path.join(self.root, "x.md.json"), merge[-1])
                self.assertNotIn("--scoring", merge[-1])
                self.assertFalse(os.path.exists(os.path.join(run_dir, "run.json")))


    def test_scheduling_lines_the_test_cluster_cannot_take(self):
        # A quality of service and GPUs: the lines of both scripts. The shard's alone carry the
        # GPUs and the early SIGTERM before the time limit, both take the quality of service.
        run_dir = os.path.join(self.root, "run")
        done = self.run_slurm(["--shards", "2", "--run-dir", run_dir, "--time", "30",
                               "--qos", "long", "--gpus-per-task", "1", "--gres", "gpu:1",
                               "--requeue", self.folder, "-m", MODEL, "--csv", "x.csv"])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("no cluster here", done.stderr)
        shard = [l for l in self.script_lines(run_dir, "shard.sh") if l.startswith("#SBATCH")]
        merge = [l for l in self.script_lines(run_dir, "merge.sh") if l.startswith("#SBATCH")]
        for line in ("--time=30", "--qos=long", "--requeue"):
            self.assertIn("#SBATCH " + line, shard)
            self.assertIn("#SBATCH " + line, merge)
        for line in ("--signal=B:TERM@120", "--gpus-per-task=1", "--gres=gpu:1"):
            self.assertIn("#SBATCH " + line, shard)
            self.assertFalse([l for l in merge if l.startswith("#SBATCH " + line.split("=")[0])],
                             merge)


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

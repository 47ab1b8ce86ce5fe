#!/usr/bin/python3
"""End-to-end checks of veldari-detect's long-run options: checkpoints, resuming after SIGKILL,
Ctrl-C, refused checkpoints and the MegaDetector output file.

Usage: long_run_cli.py VELDARI_DETECT FIXTURE_MODEL [unittest options]
"""

import json
import os
import pty
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "exports"))
import check_md  # noqa: E402
import checkpoint_file  # noqa: E402

TOOL = None
MODEL = None
IMAGE_COUNT = 36
# The MegaDetector file names the time its detection ended; fixed here so that two runs can be
# compared byte for byte.
FIXED_ENV = dict(os.environ, SOURCE_DATE_EPOCH="1766300000", TZ="UTC")


def png(width, height, pixel):
    """A plain RGB PNG; pixel(x, y) gives (r, g, b)."""
    rows = b"".join(b"\x00" + bytes(c for x in range(width) for c in pixel(x, y))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_folder(root):
    """IMAGE_COUNT small images in two levels of folders, each an 8 x 8 grid of coloured cells
    (the fixture model sees one cell per grid square), and one file that is not an image."""
    rng = random.Random(8)
    paths = []
    for i in range(IMAGE_COUNT):
        sub = ["", "cam1", os.path.join("cam2", "night")][i % 3]
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        cells = [[(rng.choice([0, 40, 200, 255]), rng.choice([0, 90, 255]), rng.choice([0, 128, 255]))
                  for _ in range(8)] for _ in range(8)]
        path = os.path.join(root, sub, "img_%03d.png" % i)
        with open(path, "wb") as f:
            f.write(png(32, 24, lambda x, y: cells[y * 8 // 24][x * 8 // 32]))
        paths.append(path)
    with open(os.path.join(root, "cam1", "broken.jpg"), "wb") as f:
        f.write(b"not a jpeg at all")
    return paths


def children_of(pid):
    """The processes whose parent is `pid`, oldest first."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return sorted(found)


def ignores_interrupts(pid):
    """Whether worker process `pid` is past its start: it ignores SIGINT and SIGTERM (and has
    tied its life to the run's) from then on."""
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigIgn:"):
                    return int(line.split()[1], 16) & wanted == wanted
    except OSError:
        pass
    return False


class LongRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="longrun-cli-")
        self.folder = os.path.join(self.dir, "photos")
        self.images = make_folder(self.folder)
        self.total = IMAGE_COUNT + 1

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def outputs(self, tag):
        return ["--csv", self.path(tag + ".csv"), "--json", self.path(tag + ".json"),
                "--md-json", self.path(tag + ".md.json")]

    def command(self, *extra, model=None):
        return [TOOL, "-m", model or MODEL, self.folder] + list(extra)

    def run_tool(self, *extra, model=None):
        return subprocess.run(self.command(*extra, model=model), capture_output=True, text=True,
                              env=FIXED_ENV, timeout=300)

    def start_and_signal(self, sig, after, *extra, group=False):
        """Starts the tool with --progress-json and sends `sig` once it reports image `after`,
        to the tool's whole process group (as a terminal's Ctrl-C does) when `group` is set.
        Returns (exit status, stderr text, seconds from the signal to the exit). Afterwards no
        process of the tool's session (its worker processes) is left."""
        proc = subprocess.Popen(self.command("--progress-json", *extra), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=FIXED_ENV,
                                start_new_session=True)
        lines = []
        sent = None
        for line in proc.stderr:
            lines.append(line)
            if sent is None and line.startswith("{"):
                event = json.loads(line)
                if event.get("message") == "Processing " and event["current"] >= after:
                    if group:
                        os.killpg(proc.pid, sig)
                    else:
                        proc.send_signal(sig)
                    sent = time.monotonic()
        status = proc.wait(timeout=300)
        proc.stdout.close()
        proc.stderr.close()
        self.assertIsNotNone(sent, "the run ended before it could be signalled")
        self.assert_session_ended(proc.pid)
        return status, "".join(lines), time.monotonic() - sent

    def assert_session_ended(self, sid):
        """No process of session `sid` is left running (zombies, which only wait for a parent
        that reaps, do not count) within ten seconds."""
        deadline = time.monotonic() + 10
        while True:
            left = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[3]) == sid and fields[0] != "Z":
                    left.append(pid)
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(left, [], "processes of the run outlived it")

    def reference(self):
        """An uninterrupted run without a checkpoint: the files every other run must match."""
        done = self.run_tool(*self.outputs("ref"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return {ext: self.read(self.path("ref" + ext)) for ext in (".csv", ".json", ".md.json")}

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    def assert_same_files(self, ref, tag):
        for ext, content in ref.items():
            self.assertEqual(self.read(self.path(tag + ext)), content, tag + ext)

    def checkpoint_records(self, path):
        return checkpoint_file.records(path)

    def spoil_images(self, records):
        """Overwrites the images of saved records with garbage of the same stamp: a run that
        detected them again would record failures instead and its files would differ."""
        for r in records:
            checkpoint_file.spoil(os.path.join(self.folder, r["file"]))

    def test_resume_after_sigkill_gives_identical_files(self):
        ref = self.reference()
        check_md.check_format(json.loads(ref[".md.json"]))
        self.assertEqual(check_md.failures, [])
        md = json.loads(ref[".md.json"])
        self.assertEqual(md["info"]["detection_completion_time"], "2025-12-21 06:53:20")
        self.assertEqual(len(md["images"]), self.total)
        failed = [i for i in md["images"] if "failure" in i]
        self.assertEqual([i["file"] for i in failed], ["cam1/broken.jpg"])
        self.assertTrue(any(i.get("detections") for i in md["images"]), "nothing was detected")

        cp = self.path("run.checkpoint")
        # Two detectors: images are handed at most eight beyond the last record, so by image 14
        # at least seven records are done and the save at five has been made.
        status, err, _ = self.start_and_signal(signal.SIGKILL, 14, "--workers", "2",
                                               "--checkpoint", cp, "--checkpoint-every", "5",
                                               *self.outputs("res"))
        self.assertEqual(status, -signal.SIGKILL, err)
        records = self.checkpoint_records(cp)
        self.assertGreaterEqual(len(records), 5)
        self.assertLess(len(records), self.total)
        self.assertFalse(os.path.exists(self.path("res.csv")))

        self.spoil_images(records)
        before = set(os.listdir(self.dir))
        done = self.run_tool("--checkpoint", cp, "--checkpoint-every", "5", *self.outputs("res"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_same_files(ref, "res")
        self.assertFalse(os.path.exists(cp), "checkpoint removed after a successful end")
        # The outputs came, the checkpoint went, and no temporary file was left behind.
        self.assertEqual(set(os.listdir(self.dir)) - before,
                         {"res.csv", "res.json", "res.md.json"})

    def test_sigint_leaves_usable_checkpoint_and_exit_130(self):
        ref = self.reference()
        cp = self.path("run.checkpoint")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                if os.path.exists(cp):
                    os.remove(cp)
                status, err, seconds = self.start_and_signal(
                    sig, 8, "--checkpoint", cp, "--checkpoint-every", "1000",
                    *self.outputs("int"))
                self.assertEqual(status, 130, err)
                self.assertLess(seconds, 60)
                # Only the interruption wrote the records (every 1000 is never reached).
                records = self.checkpoint_records(cp)
                self.assertGreaterEqual(len(records), 8)
                self.assertLess(len(records), self.total)
                self.assertIn("Interrupted", err)
                self.assertFalse(os.path.exists(self.path("int.csv")))
        # SIGTERM's checkpoint finishes into the same files as an uninterrupted run.
        self.spoil_images(self.checkpoint_records(cp))
        done = self.run_tool("--checkpoint", cp, "--keep-checkpoint", *self.outputs("int"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_same_files(ref, "int")
        # Kept: a second pass reuses every record, even with every image spoilt.
        self.assertEqual(len(self.checkpoint_records(cp)), self.total)
        self.spoil_images(self.checkpoint_records(cp))
        again = self.run_tool("--checkpoint", cp, *self.outputs("again"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assert_same_files(ref, "again")
        self.assertFalse(os.path.exists(cp))

    def test_ctrl_c_to_the_process_group_lets_the_worker_processes_finish(self):
        """Ctrl-C reaches the tool and its worker processes alike: the workers finish the images
        in hand, which the checkpoint keeps, and none is lost or outlives the run."""
        cp = self.path("group.checkpoint")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                if os.path.exists(cp):
                    os.remove(cp)
                status, err, _ = self.start_and_signal(
                    sig, 8, "--workers", "3", "--checkpoint", cp, "--checkpoint-every", "1000",
                    *self.outputs("group"), group=True)
                self.assertEqual(status, 130, err)
                self.assertNotIn("fewer detectors", err)
                self.assertNotIn("worker program", err)
                self.assertGreaterEqual(len(self.checkpoint_records(cp)), 8)

    def test_the_first_interrupt_is_said_at_once_and_a_second_ends_the_run(self):
        """With a worker process stalled (SIGSTOP), which may hold an image, the run cannot stop
        at once: the first Ctrl-C says so the moment it arrives, and a second one ends the run
        and its workers."""
        proc = subprocess.Popen(self.command("--progress-json", "--workers", "3", "--threads", "1",
                                             "--csv", self.path("x.csv")),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                env=FIXED_ENV, start_new_session=True)
        seen = []
        stalled = None
        first = None
        for line in proc.stderr:
            seen.append(line)
            event = json.loads(line)
            if stalled is None and event.get("message") == "Processing " and event["current"] >= 2:
                workers = [w for w in children_of(proc.pid) if ignores_interrupts(w)]
                if workers:
                    stalled = workers[0]
                    os.kill(stalled, signal.SIGSTOP)
                    proc.send_signal(signal.SIGINT)
                    first = time.monotonic()
            if first is not None and "Stopping after the images in hand" in event.get("warning", ""):
                self.assertLess(time.monotonic() - first, 5, "".join(seen))
                proc.send_signal(signal.SIGINT)
                break
        else:
            self.fail("no notice of the stop: " + "".join(seen))
        self.assertIn(proc.wait(timeout=20), (130, -signal.SIGINT))
        proc.stderr.close()
        self.assert_session_ended(proc.pid)

    def test_sigint_on_a_terminal_clears_the_progress_bar(self):
        cp = self.path("run.checkpoint")
        master, slave = pty.openpty()
        proc = subprocess.Popen(self.command("--checkpoint", cp, "--csv", self.path("x.csv")),
                                stdin=slave, stdout=slave, stderr=slave, env=FIXED_ENV)
        os.close(slave)
        out = b""
        sent = False
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the tool has ended and closed the terminal
                break
            if not chunk:
                break
            out += chunk
            # A few redraws of the bar: the run is under way.
            if not sent and out.count(b"\r\x1b[K[") >= 6:
                proc.send_signal(signal.SIGINT)
                sent = True
        os.close(master)
        self.assertTrue(sent, out)
        self.assertEqual(proc.wait(timeout=300), 130, out)
        done = len(self.checkpoint_records(cp))
        # The bar is erased and the reason stands alone on a clean line.
        last = out.rsplit(b"\r\x1b[K", 1)[1]
        self.assertRegex(last.decode(),
                         r"^veldari-detect: Interrupted after %d images; the checkpoint .* holds "
                         r"them, run again to go on\r\n$" % done)

    def test_sigint_without_checkpoint(self):
        status, err, _ = self.start_and_signal(signal.SIGINT, 3, *self.outputs("x"))
        self.assertEqual(status, 130, err)
        self.assertFalse(os.path.exists(self.path("x.csv")))

    def test_checkpoint_that_does_not_fit_is_refused_and_kept(self):
        cp = self.path("run.checkpoint")
        done = self.run_tool("--checkpoint", cp, "--keep-checkpoint")
        self.assertEqual(done.returncode, 0, done.stderr)
        saved = self.read(cp)
        other_model = self.path("other.onnx")
        with open(other_model, "wb") as f:
            f.write(self.read(MODEL) + b"\0")
        # Same name, same size, other bytes: only the digest tells it from the first.
        os.makedirs(self.path("retrained"))
        same_name = os.path.join(self.path("retrained"), os.path.basename(MODEL))
        with open(same_name, "wb") as f:
            model = bytearray(self.read(MODEL))
            model[-1] ^= 1
            f.write(model)
        cases = [
            ([], same_name, "model grid.onnx (%d bytes, contents " % os.path.getsize(MODEL)),
            (["-t", "0.3"], None, "threshold 0.1, now 0.3"),
            (["--no-recursive"], None, "subfolders with subfolders, now without subfolders"),
            ([], other_model, "model grid.onnx (%d bytes), now other.onnx (%d bytes)" %
             (os.path.getsize(MODEL), os.path.getsize(MODEL) + 1)),
        ]
        for extra, model, reason in cases:
            with self.subTest(reason=reason):
                refused = self.run_tool("--checkpoint", cp, "--csv", self.path("no.csv"), *extra,
                                        model=model)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn("belongs to another run", refused.stderr)
                self.assertIn(reason, refused.stderr)
                self.assertEqual(self.read(cp), saved)
                self.assertFalse(os.path.exists(self.path("no.csv")))
        # Another folder with the same images.
        moved = self.path("moved")
        shutil.copytree(self.folder, moved)
        refused = subprocess.run([TOOL, "-m", MODEL, moved, "--checkpoint", cp],
                                 capture_output=True, text=True, timeout=300)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("folder " + os.path.abspath(self.folder) + ", now " + os.path.abspath(moved),
                      refused.stderr)

    def test_a_checkpoint_in_use_is_refused_naming_the_run_that_holds_it(self):
        """Two runs over different folders given one checkpoint: the second, started while the
        first runs (held still by SIGSTOP so that it surely does), is refused at once and names
        the first, which then completes with its own images alone."""
        cp = self.path("shared.checkpoint")
        other = self.path("other")
        os.makedirs(other)
        shutil.copy(self.images[0], os.path.join(other, "elsewhere.png"))
        first = subprocess.Popen(self.command("--progress-json", "--checkpoint", cp,
                                              "--keep-checkpoint", "--csv", self.path("a.csv")),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 env=FIXED_ENV, start_new_session=True)
        try:
            for line in first.stderr:
                if json.loads(line).get("message") == "Processing ":
                    break
            os.killpg(first.pid, signal.SIGSTOP)
            second = subprocess.run([TOOL, "-m", MODEL, other, "--checkpoint", cp, "--csv",
                                     self.path("b.csv")], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(second.returncode, 1, second.stderr)
            self.assertIn(f"The checkpoint {cp} is in use by another run (process {first.pid}, "
                          "veldari-detect): two runs cannot share a checkpoint", second.stderr)
            self.assertFalse(os.path.exists(self.path("b.csv")))
        finally:
            os.killpg(first.pid, signal.SIGCONT)
        first.stderr.read()
        self.assertEqual(first.wait(timeout=300), 0)
        files = sorted(r["file"] for r in self.checkpoint_records(cp))
        self.assertEqual(files, sorted([os.path.relpath(p, self.folder) for p in self.images] +
                                       ["cam1/broken.jpg"]))
        self.assertFalse(os.path.exists(cp + ".lock"))
        # Once the first has ended, the checkpoint is free (and refused only as another run's).
        again = subprocess.run([TOOL, "-m", MODEL, other, "--checkpoint", cp], capture_output=True,
                               text=True, timeout=60)
        self.assertIn("belongs to another run", again.stderr)

    def test_memory_running_out_is_the_runs_failure_not_the_images(self):
        """Under a sweep of address-space limits (prlimit --as) the run either completes with
        every photo detected or fails with status 1 and a sentence naming the cause, the
        checkpoint holding what was done and no record of the failure; never "could not be
        read" for a good photo, an abort, or a hang. A run with memory enough then completes
        from that checkpoint."""
        env = dict(FIXED_ENV, MALLOC_ARENA_MAX="1")
        failed_at = []
        for mib in range(1000, 150, -50):
            with self.subTest(limit_mib=mib):
                cp = self.path(f"limit{mib}.checkpoint")
                try:
                    done = subprocess.run(["prlimit", f"--as={mib << 20}"] + self.command(
                        "--workers", "1", "--threads", "1", "--checkpoint", cp,
                        "--keep-checkpoint", "--csv", self.path(f"limit{mib}.csv")),
                        capture_output=True, text=True, env=env, timeout=120)
                except subprocess.TimeoutExpired:
                    self.fail(f"the run hung at {mib} MiB")
                if done.returncode == 127 or "Cannot load" in done.stderr:
                    continue  # too little to load the program or the model: no image was begun
                self.assertIn(done.returncode, (0, 1), done.stderr)
                records = self.checkpoint_records(cp) if os.path.exists(cp) else []
                failed = [r["file"] for r in records if "error" in r]
                self.assertEqual([f for f in failed if f != "cam1/broken.jpg"], [], done.stderr)
                if done.returncode == 0:
                    self.assertEqual(len(records), self.total, done.stderr)
                    continue
                self.assertIn("The run cannot go on: the system ", done.stderr)
                self.assertIn(f"the checkpoint {cp} holds them, run again to go on", done.stderr)
                self.assertFalse(os.path.exists(self.path(f"limit{mib}.csv")))
                failed_at.append(mib)
        self.assertTrue(failed_at, "no limit made the run run out of memory")
        cp = self.path(f"limit{failed_at[0]}.checkpoint")
        again = self.run_tool("--checkpoint", cp, "--keep-checkpoint")
        self.assertEqual(again.returncode, 0, again.stderr)
        failed = [r["file"] for r in self.checkpoint_records(cp) if "error" in r]
        self.assertEqual(failed, ["cam1/broken.jpg"])

    def test_truncated_or_foreign_checkpoint_reported_and_kept(self):
        cp = self.path("run.checkpoint")
        done = self.run_tool("--checkpoint", cp, "--keep-checkpoint")
        self.assertEqual(done.returncode, 0, done.stderr)
        whole = self.read(cp)
        header = whole[: whole.index(b"\n") + 1]
        cases = [(header[: len(header) // 2], "is truncated"),
                 (b"file,error\n", "is not a veldari-detect checkpoint")]
        for content, reason in cases:
            with self.subTest(reason=reason):
                with open(cp, "wb") as f:
                    f.write(content)
                refused = self.run_tool("--checkpoint", cp, "--csv", self.path("no.csv"))
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertIn(reason, refused.stderr)
                self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
                self.assertEqual(self.read(cp), content)
                self.assertFalse(os.path.exists(self.path("no.csv")))

    def test_torn_last_batch_is_left_out_with_a_note(self):
        """A crash in the middle of an append leaves part of a line: the run says so, runs those
        images again and ends with the files of an uninterrupted run."""
        ref = self.reference()
        cp = self.path("run.checkpoint")
        done = self.run_tool("--checkpoint", cp, "--checkpoint-every", "10", "--keep-checkpoint")
        self.assertEqual(done.returncode, 0, done.stderr)
        # The kept checkpoint is compacted: header, one batch, end line. Make it a journal of
        # two whole batches and a torn third one.
        header, records, complete = checkpoint_file.read(cp)
        self.assertTrue(complete)
        self.assertEqual(len(records), self.total)
        os.remove(cp)
        # Two detectors: images are handed at most eight beyond the last record, so by image 28
        # at least twenty-one are done, and fewer than thirty.
        status, err, _ = self.start_and_signal(signal.SIGKILL, 28, "--workers", "2",
                                               "--checkpoint", cp, "--checkpoint-every", "10")
        self.assertEqual(status, -signal.SIGKILL, err)
        whole = self.read(cp)
        self.assertEqual(whole.count(b"\n"), 3, "header and two batches")
        last = whole.rstrip(b"\n").rsplit(b"\n", 1)[1]
        with open(cp, "wb") as f:
            f.write(whole[: len(whole) - len(last) // 2 - 1])
        done = self.run_tool("--checkpoint", cp, *self.outputs("torn"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("veldari-detect: note: Checkpoint %s ended in a partly written batch" % cp,
                      done.stderr)
        self.assert_same_files(ref, "torn")

    def test_a_replaced_photo_is_detected_again_and_older_checkpoints_still_read(self):
        cp = self.path("run.checkpoint")
        done = self.run_tool("--checkpoint", cp, "--keep-checkpoint")
        self.assertEqual(done.returncode, 0, done.stderr)
        header, records, complete = checkpoint_file.read(cp)
        for r in records:
            self.assertEqual(r["size"], os.stat(os.path.join(self.folder, r["file"])).st_size)
        # Another photo under an old name, as on a card formatted and filled again: the files
        # of the continued run are those of a fresh run over the folder as it is now.
        first, other = self.images[0], self.images[1]
        shutil.copyfile(other, first)
        ref = self.reference()
        done = self.run_tool("--checkpoint", cp, "--keep-checkpoint", *self.outputs("res"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_same_files(ref, "res")
        # A checkpoint written before records had stamps: its records are taken as they are
        # (the spoilt photos are not looked at again).
        _, records, complete = checkpoint_file.read(cp)
        checkpoint_file.write(cp, header, [{k: v for k, v in r.items()
                                            if k not in ("size", "mtime_ns")} for r in records],
                              complete)
        for path in self.images:
            with open(path, "wb") as f:
                f.write(b"spoilt")
        done = self.run_tool("--checkpoint", cp, *self.outputs("old"))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assert_same_files(ref, "old")

    def test_checkpoint_named_like_an_output_is_refused(self):
        for option in ("--csv", "--json", "--md-json"):
            with self.subTest(option=option):
                target = self.path("results")
                with open(target, "wb") as f:
                    f.write(b"earlier results")
                refused = self.run_tool("--checkpoint", target, option,
                                        os.path.join(self.dir, ".", "results"))
                # A usage error, before anything is read or written.
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn(f"{option} and --checkpoint both name", refused.stderr)
                self.assertEqual(self.read(target), b"earlier results")

    def test_usage_errors(self):
        cp = self.path("part")
        for extra, reason in (
                (["--checkpoint-every", "0"], ""), (["--checkpoint-every", "x"], ""),
                (["--keep-checkpoint"], ""), (["--checkpoint-every", "5"], ""),
                (["--shard", "1/2"], "--checkpoint"),
                (["--shard", "2/2", "--checkpoint", cp], "0 <= K < N"),
                (["--shard", "1", "--checkpoint", cp], "expected K/N"),
                (["--shard", "slurm", "--checkpoint", cp], "SLURM_ARRAY_TASK_ID is not set")):
            with self.subTest(extra=extra):
                env = {k: v for k, v in FIXED_ENV.items() if not k.startswith("SLURM_")}
                done = subprocess.run(self.command(*extra), capture_output=True, text=True,
                                      env=env, timeout=300)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(cp))


if __name__ == "__main__":
    TOOL, MODEL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)

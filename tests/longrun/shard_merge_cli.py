#!/usr/bin/python3
"""veldari-detect's sharded runs without a cluster: --shard K/N parts merged into the files of a
single run, and every kind of part set the merge refuses.

Usage: shard_merge_cli.py VELDARI_DETECT FIXTURE_MODEL [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import checkpoint_file  # noqa: E402
import long_run_cli  # noqa: E402

TOOL = None
MODEL = None
SHARDS = 3
ENV = long_run_cli.FIXED_ENV
OUTPUTS = (".csv", ".json", ".md.json")


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, env=ENV, timeout=300, **kw)


class ShardMerge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="shard-merge-")
        cls.folder = os.path.join(cls.dir, "photos")
        long_run_cli.make_folder(cls.folder)
        cls.ref = cls.outputs_of(cls.dir, "ref", [TOOL, "-m", MODEL, cls.folder])
        cls.parts = []
        for k in range(SHARDS):
            part = os.path.join(cls.dir, "part-%d" % k)
            done = run(TOOL, "-m", MODEL, cls.folder, "--shard", "%d/%d" % (k, SHARDS),
                       "--checkpoint", part)
            assert done.returncode == 0, done.stderr
            cls.parts.append(part)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def outputs_of(where, tag, command):
        files = [os.path.join(where, tag + ext) for ext in OUTPUTS]
        done = run(*command, "--csv", files[0], "--json", files[1], "--md-json", files[2])
        assert done.returncode == 0, done.stderr
        contents = {}
        for ext, path in zip(OUTPUTS, files):
            with open(path, "rb") as f:
                contents[ext] = f.read()
        return contents

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="case-", dir=self.dir)

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    def test_parts_merge_into_the_files_of_one_run(self):
        # Every image in exactly one part, each part complete and kept.
        held = []
        for k, part in enumerate(self.parts):
            header, records, complete = checkpoint_file.read(part)
            self.assertEqual(header["shard"], {"index": k, "count": SHARDS})
            self.assertTrue(complete)
            self.assertGreater(len(records), 0, "a shard with no image tests little")
            held += [r["file"] for r in records]
        self.assertEqual(len(held), len(set(held)))
        self.assertEqual(len(held), long_run_cli.IMAGE_COUNT + 1)
        # The order of the parts on the command line does not matter, nor how the folder is
        # written.
        for folder in (self.folder, self.folder + "/", os.path.relpath(self.folder)):
            with self.subTest(folder=folder):
                merged = self.outputs_of(self.scratch, "merged", [TOOL, "merge", folder] +
                                         list(reversed(self.parts)))
                for ext in OUTPUTS:
                    self.assertEqual(merged[ext], self.ref[ext], ext)

    def test_scoring_and_batch_file_options_carry_through(self):
        """The scoring rule is part of the run (in every part), the batch file's options are
        the merge's own: together they give the single run's files."""
        md = ["--md-image-size", "--md-path-prefix", "site9/"]
        ref = self.outputs_of(self.scratch, "ref", [TOOL, "-m", MODEL, self.folder,
                                                    "--scoring", "yolov5"] + md)
        parts = [self.part_like(k, "--scoring", "yolov5") for k in range(SHARDS)]
        merged = self.outputs_of(self.scratch, "merged", [TOOL, "merge", self.folder] + parts +
                                 md)
        self.assertEqual(merged, ref)
        self.assertNotEqual(ref[".md.json"], self.ref[".md.json"])
        self.refused(self.folder, [parts[0]] + self.parts[1:],
                     "Part %s was made with scoring objectness, part %s with scoring yolov5" %
                     (self.parts[1], parts[0]))

    def test_one_shard_is_a_whole_run(self):
        part = os.path.join(self.scratch, "only")
        done = run(TOOL, "-m", MODEL, self.folder, "--shard", "0/1", "--checkpoint", part)
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = self.outputs_of(self.scratch, "one", [TOOL, "merge", self.folder, part])
        self.assertEqual(merged, self.ref)

    def refused(self, folder, parts, *sentences):
        """Runs the merge, expects it refused with each sentence and nothing written."""
        out = [os.path.join(self.scratch, "out" + ext) for ext in OUTPUTS]
        done = run(TOOL, "merge", folder, *parts, "--csv", out[0], "--json", out[1],
                   "--md-json", out[2])
        self.assertEqual(done.returncode, 1, done.stderr)
        for sentence in sentences:
            self.assertIn("veldari-detect: merge: " + sentence, done.stderr)
        self.assertTrue(done.stderr.endswith("veldari-detect: merge: nothing was written\n"),
                        done.stderr)
        for path in out:
            self.assertFalse(os.path.exists(path), path)
        return done.stderr

    def part_like(self, k, *extra, folder=None, model=None):
        part = os.path.join(self.scratch, "other-%d" % k)
        done = run(TOOL, "-m", model or MODEL, folder or self.folder, "--shard",
                   "%d/%d" % (k, SHARDS), "--checkpoint", part, *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return part

    def test_parts_that_do_not_belong_together_are_refused(self):
        p0, p1, p2 = self.parts
        with self.subTest("missing and doubled shards"):
            self.refused(self.folder, [p0, p1, p1],
                         "Shard 1/3 is given more than once: %s and %s" % (p1, p1),
                         "Shard 2/3 is missing: no part given holds it")
        with self.subTest("another number of shards"):
            four = os.path.join(self.scratch, "of-four")
            done = run(TOOL, "-m", MODEL, self.folder, "--shard", "3/4", "--checkpoint", four)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.refused(self.folder, [p0, p1, p2, four],
                         "Part %s is shard 3 of 4, but part %s is one of 3" % (four, p0))
        with self.subTest("another threshold"):
            other = self.part_like(2, "-t", "0.3")
            self.refused(self.folder, [p0, p1, other],
                         "Part %s was made with threshold 0.3, part %s with threshold 0.1" %
                         (other, p0))
        with self.subTest("another model of the same name and size"):
            os.makedirs(os.path.join(self.scratch, "retrained"))
            model = os.path.join(self.scratch, "retrained", os.path.basename(MODEL))
            with open(MODEL, "rb") as f:
                data = bytearray(f.read())
            data[-1] ^= 1
            with open(model, "wb") as f:
                f.write(data)
            other = self.part_like(1, model=model)
            stderr = self.refused(self.folder, [p0, other, p2],
                                  "Part %s was made with model grid.onnx (" % other)
            self.assertIn("contents", stderr)
        with self.subTest("another folder"):
            copy = os.path.join(self.scratch, "copy")
            shutil.copytree(self.folder, copy)
            self.refused(copy, self.parts, "Part %s was made for the folder %s, not for %s" %
                         (p0, self.folder, copy))
        with self.subTest("a whole run's checkpoint, a file that is no part"):
            whole = os.path.join(self.scratch, "whole")
            done = run(TOOL, "-m", MODEL, self.folder, "--checkpoint", whole, "--keep-checkpoint")
            self.assertEqual(done.returncode, 0, done.stderr)
            missing = os.path.join(self.scratch, "nothing")
            self.refused(self.folder, [p0, p1, whole, missing],
                         whole + " is the checkpoint of a whole run, not the part of a shard",
                         "Part %s does not exist" % missing)

    def test_parts_that_do_not_match_the_folder_are_refused(self):
        folder = os.path.join(self.scratch, "photos")
        shutil.copytree(self.folder, folder)
        parts = [self.part_like(k, folder=folder) for k in range(SHARDS)]
        # An image added after the shards ran, one removed.
        added = os.path.join(folder, "cam1", "img_added.png")
        shutil.copy(os.path.join(folder, "img_000.png"), added)
        os.remove(os.path.join(folder, "cam1", "img_001.png"))
        # Another photo under the name of one the shards looked at.
        shutil.copyfile(os.path.join(folder, "img_000.png"), os.path.join(folder, "img_003.png"))
        stderr = self.refused(folder, parts, "Image cam1/img_added.png is in the folder but in no"
                              " part (it belongs to shard ",
                              "Image cam1/img_001.png of part ",
                              "Image img_003.png has changed since part ")
        self.assertIn("is no longer in the folder", stderr)
        self.assertIn("(another size or modification time); run shard ", stderr)

    def test_incomplete_part_is_refused_with_what_it_lacks(self):
        # Shard 0's part as a run cut off after some of its images leaves it (no end line),
        # and as one cut off after its last image but before its end.
        header, full, _ = checkpoint_file.read(self.parts[0])
        self.assertGreater(len(full), 2)
        cut = os.path.join(self.scratch, "cut")
        kept = len(full) // 2
        checkpoint_file.write(cut, header, full[:kept], complete=False)
        self.refused(self.folder, [cut] + self.parts[1:],
                     "Part %s (shard 0 of 3) is incomplete: it still lacks %d of its %d images" %
                     (cut, len(full) - kept, len(full)))
        checkpoint_file.write(cut, header, full, complete=False)
        self.refused(self.folder, [cut] + self.parts[1:],
                     "Part %s (shard 0 of 3) is incomplete: its run did not finish" % cut)
        # The same lines with the end line: the writer's format, as the tool reads it.
        checkpoint_file.write(cut, header, full, complete=True)
        merged = self.outputs_of(self.scratch, "rewritten", [TOOL, "merge", self.folder, cut] +
                                 self.parts[1:])
        self.assertEqual(merged, self.ref)

    def test_output_that_is_a_part_is_refused(self):
        part = os.path.join(self.scratch, "p0")
        shutil.copy(self.parts[0], part)
        with open(part, "rb") as f:
            before = f.read()
        done = run(TOOL, "merge", self.folder, part, *self.parts[1:], "--csv", part)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("is also a part", done.stderr)
        with open(part, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_outputs_are_checked_as_the_main_command_checks_them(self):
        same = os.path.join(self.scratch, "same")
        link = os.path.join(self.scratch, "link")
        os.symlink(same, link)
        cases = [
            (["--csv", same, "--json", same], 2,
             'merge: --csv and --json both name "%s"; give each output a name of its own' % same),
            (["--json", same, "--md-json", link], 2,
             'merge: --json and --md-json both name "%s" (as "%s")' % (same, link)),
            (["--csv", os.path.join(self.scratch, "gone", "r.csv")], 1,
             'merge: The folder "%s" of --csv' % os.path.join(self.scratch, "gone")),
            (["--csv", self.scratch], 1, 'merge: --csv "%s" is a folder' % self.scratch),
        ]
        for options, status, sentence in cases:
            with self.subTest(options=options):
                done = run(TOOL, "merge", self.folder, *self.parts, *options)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(sentence, done.stderr)
                self.assertFalse(os.path.exists(same))
        # merge-md: the merged file is none of the files merged.
        batch = os.path.join(self.scratch, "a.md")
        with open(batch, "wb") as f:
            f.write(self.ref[OUTPUTS[2]])
        done = run(TOOL, "merge-md", batch, batch)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn('veldari-detect: The merged file "%s" is also one of the files to merge' % batch,
                      done.stderr)
        with open(batch, "rb") as f:
            self.assertEqual(f.read(), self.ref[OUTPUTS[2]])


if __name__ == "__main__":
    TOOL, MODEL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    long_run_cli.TOOL, long_run_cli.MODEL = TOOL, MODEL
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)

#!/usr/bin/python3
"""What sharding costs: one veldari-detect run over a folder of small images against the same
folder as N shards and a merge on the test cluster (tests/slurm/cluster.py, one node), and the
merge's own time and memory for parts of up to a million records (made by checkpoint_bench
--write-parts). Needs root and Slurm; figures in docs/cluster.md.

    bench/longrun/cluster_bench.py [--images 3000] [--shards 1,4] [--cpus 4]
                                   [--merge-records 10000,100000,1000000] [--build build]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "slurm"))
sys.path.insert(0, os.path.join(ROOT, "tests", "longrun"))
import cluster as slurm_cluster  # noqa: E402
import long_run_cli  # noqa: E402

ENV = dict(os.environ, SOURCE_DATE_EPOCH="1766300000", TZ="UTC")


def timed(cmd, env=None):
    """Runs cmd under /usr/bin/time; returns (wall seconds, peak RSS in MB)."""
    done = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + cmd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, env=env or ENV)
    if done.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (" ".join(cmd), done.stderr))
    wall, rss = done.stderr.strip().splitlines()[-1].split()
    return float(wall), int(rss) / 1024


def outputs(where, tag):
    return ["--csv", os.path.join(where, tag + ".csv"), "--json", os.path.join(where, tag + ".json"),
            "--md-json", os.path.join(where, tag + ".md.json")]


def same_files(where, a, b):
    for ext in (".csv", ".json", ".md.json"):
        with open(os.path.join(where, a + ext), "rb") as f, \
                open(os.path.join(where, b + ext), "rb") as g:
            if f.read() != g.read():
                return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--images", type=int, default=3000)
    ap.add_argument("--shards", default="1,4", help="shard counts to time, one run each")
    ap.add_argument("--cpus", type=int, default=4, help="CPUs of the test cluster's node")
    ap.add_argument("--merge-records", default="10000,100000,1000000")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    detect = os.path.join(args.build, "bin", "veldari-detect")
    model = os.path.join(args.build, "fixtures", "grid.onnx")
    bench = os.path.join(args.build, "bin", "checkpoint_bench")
    slurm_run = os.path.join(ROOT, "scripts", "slurm-run")

    work = tempfile.mkdtemp(prefix="cluster-bench-")
    os.chmod(work, 0o755)
    try:
        folder = os.path.join(work, "photos")
        long_run_cli.IMAGE_COUNT = args.images
        long_run_cli.make_folder(folder)
        total = args.images + 1
        single, single_rss = timed([detect, "-m", model, folder] + outputs(work, "single"))
        print("single run        %d images: %.2f s (%.2f ms/image), peak %.0f MB" %
              (total, single, single / total * 1000, single_rss))
        sys.stdout.flush()

        counts = [int(x) for x in args.shards.split(",") if x]
        with slurm_cluster.SlurmCluster(cpus=args.cpus) as cluster:
            env = dict(cluster.env, SOURCE_DATE_EPOCH=ENV["SOURCE_DATE_EPOCH"], TZ="UTC")
            for shards in counts:
                tag = "sharded-%d" % shards
                run_dir = os.path.join(work, "run-%d" % shards)
                start = time.monotonic()
                done = subprocess.run([slurm_run, "--shards", str(shards), "--cpus-per-task",
                                       "1", "--run-dir", run_dir, "--detect", detect, folder,
                                       "-m", model] + outputs(work, tag),
                                      capture_output=True, text=True, env=env)
                if done.returncode != 0:
                    raise SystemExit(done.stderr)
                array = re.search(r"^array job (\d+)", done.stdout, re.M).group(1)
                merge = re.search(r"^merge job (\d+)", done.stdout, re.M).group(1)
                states = cluster.wait([array], timeout=3600)
                array_done = time.monotonic()
                states.update(cluster.wait([merge], timeout=3600))
                end = time.monotonic()
                if set(states.values()) != {"COMPLETED"}:
                    raise SystemExit("jobs ended %s" % states)
                sharded = end - start
                print("%d shards + merge %d images: %.2f s (array %.2f s, merge job %.2f s), "
                      "files equal to the single run's: %s" %
                      (shards, total, sharded, array_done - start, end - array_done,
                       same_files(work, "single", tag)))
                print("  ratio sharded/single %.2f; difference %+.2f ms/image" %
                      (sharded / single, (sharded - single) / total * 1000))
                parts = [os.path.join(run_dir, "parts", "part-%d.checkpoint" % k)
                         for k in range(shards)]
                merge_wall, merge_rss = timed([detect, "merge", folder] + parts +
                                              outputs(work, "m"))
                print("  merge alone: %.2f s, peak %.0f MB" % (merge_wall, merge_rss))
                sys.stdout.flush()

        shards = counts[-1]
        for n in (int(x) for x in args.merge_records.split(",") if x):
            where = os.path.join(work, "merge-%d" % n)
            made = subprocess.run([bench, "--records", str(n), "--write-parts", where,
                                   "--shards", str(shards)],
                                  capture_output=True, text=True, check=True)
            parts = made.stdout.split()
            part_mb = sum(os.path.getsize(p) for p in parts) / 1e6
            wall, rss = timed([detect, "merge", os.path.join(where, "photos")] + parts +
                              outputs(where, "m"))
            sys.stdout.flush()
            print("merge of %8d records (%d parts, %.0f MB): %.2f s (%.2f us/image), peak "
                  "%.0f MB (%.2f KB/image)" % (n, len(parts), part_mb, wall, wall / n * 1e6, rss,
                                                rss * 1024 / n))
            shutil.rmtree(where)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

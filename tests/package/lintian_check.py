#!/usr/bin/python3
"""Debian's lintian over the built packages, pedantic and with its informational and
experimental tags: any tag fails (what is no fault is overridden in the package, with its
reason, in data/lintian/).

Usage: lintian_check.py FOLDER PACKAGE...   (FOLDER holds PACKAGE_<version>_amd64.deb)
"""
import glob
import os
import re
import subprocess
import sys


def main():
    folder, packages = sys.argv[1], sys.argv[2:]
    debs = []
    for package in packages:
        found = glob.glob(os.path.join(folder, "%s_*_amd64.deb" % package))
        if len(found) != 1:
            print("FAIL: one %s package expected in %s, found %s" % (package, folder, found))
            return 1
        debs += found
    done = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                           "--show-overrides"] + debs,
                          capture_output=True, text=True, timeout=300)
    print(done.stdout + done.stderr)
    tags = [line for line in done.stdout.splitlines() if re.match(r"[EWIPXC]: ", line)]
    if tags or done.returncode != 0:
        print("FAIL: lintian reports %d tags (status %d)" % (len(tags), done.returncode))
        return 1
    print("PASS lintian has nothing to say about %s" % ", ".join(map(os.path.basename, debs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

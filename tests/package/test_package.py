"""The Debian packages as a user gets them, installed with apt-get on this machine: first the
command-line package veldari-detect alone (as on a headless cluster node), which must need no
GTK or WebKit and run a detection by itself, then the desktop package veldari-detector over it;
every installed program run, its manual page read; then both removed again with apt-get remove
(never purge).

The machine is left as found: a package that was installed before the test is reinstalled from
this build and stays installed; otherwise it is removed. Runs of this test from several build
trees on one machine take turns through a lock file. Needs root; otherwise exits 77 (skipped).
"""
import argparse
import configparser
import contextlib
import csv as csv_module
import fcntl
import glob
import gzip
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
import test_e2e  # noqa: E402

CLI_PACKAGE = "veldari-detect"
DESKTOP_PACKAGE = "veldari-detector"
APP_ID = "io.orlavine.VeldariDetector"
LOCK = "/run/lock/veldari-detector-package-test.lock"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"]
WAIT = 30
# Libraries of the desktop that the command-line package must not pull in.
DESKTOP_LIBRARIES = re.compile(r"gtk|gdk|webkit|javascriptcore|soup|glib")


class TimedOut(Exception):
    pass


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 120)
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def installed(package):
    status = run("dpkg-query", "-W", "-f=${Status}", package).stdout
    return status == "install ok installed"


def apt(*args, cwd=None):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = run(*APT, *args, env=env, cwd=cwd, timeout=180)
    assert result.returncode == 0, f"apt-get {' '.join(args)} failed:\n{result.stdout}\n{result.stderr}"


def deb_of(folder, package):
    debs = glob.glob(os.path.join(folder, f"{package}_*_amd64.deb"))
    assert len(debs) == 1, (package, debs)
    return debs[0]


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name, check=True).stdout.strip()


def check_dependencies(cli_deb, desktop_deb, version):
    depends = field(cli_deb, "Depends")
    assert "python3" in depends and "libopencv-dnn" in depends, depends
    assert not DESKTOP_LIBRARIES.search(depends), f"{CLI_PACKAGE} depends on {depends}"
    depends = field(desktop_deb, "Depends")
    assert f"{CLI_PACKAGE} (= {version})" in depends and "libwebkit2gtk-4.1" in depends, depends


def package_files(package):
    return set(run("dpkg", "-L", package, check=True).stdout.split())


def check_manual(program, sections=()):
    """The program's manual page: found by man, EXIT STATUS given, and every document it names
    installed (no source-tree paths)."""
    path = run("man", "-w", program, check=True).stdout.strip()
    assert path == f"/usr/share/man/man1/{program}.1.gz", path
    page = run("man", "-P", "cat", program, env=dict(os.environ, MANWIDTH="200"),
               check=True).stdout
    assert "EXIT STATUS" in page, page
    for words in sections:
        assert words in page, (program, words)
    named = [p.rstrip(".,;)") for p in re.findall(r"/usr/share/doc/\S+", page)]
    assert named, f"the manual page of {program} names no document"
    for doc in named:
        assert os.path.isfile(doc), f"{program}(1) names {doc}, which is not installed"
    assert not re.search(r"(?<![\w/])docs/\w", page), f"{program}(1) names a source-tree path"
    return page


def check_cli_files(version):
    files = package_files(CLI_PACKAGE)
    doc = f"/usr/share/doc/{CLI_PACKAGE}"
    for path in ["/usr/bin/veldari-detect", "/usr/bin/veldari-slurm",
                 "/usr/libexec/veldari-detector/veldari-detect-worker",
                 "/usr/share/man/man1/veldari-detect.1.gz",
                 "/usr/share/man/man1/veldari-slurm.1.gz",
                 "/usr/share/veldari-detector/resources", f"{doc}/copyright",
                 f"{doc}/changelog.gz", f"{doc}/README.md.gz", f"{doc}/cluster.md.gz"]:
        assert path in files, f"{path} is not in {CLI_PACKAGE}"
    assert not [f for f in files if f.endswith(".onnx")], "the package carries a model"
    for program in ["/usr/bin/veldari-detect", "/usr/libexec/veldari-detector/veldari-detect-worker"]:
        libraries = run("ldd", program, check=True).stdout
        assert not DESKTOP_LIBRARIES.search(libraries), (program, libraries)

    version_line = run("/usr/bin/veldari-detect", "--version", check=True).stdout.strip()
    assert version_line == f"veldari-detect {version}", version_line
    with tempfile.NamedTemporaryFile("wb") as changelog:
        with gzip.open(f"{doc}/changelog.gz") as f:
            changelog.write(f.read())
        changelog.flush()
        latest = run("dpkg-parsechangelog", "-l", changelog.name, "-S", "Version",
                     check=True).stdout.strip()
    assert latest == version, latest
    page = check_manual("veldari-detect", ["--threshold"])
    status = page.split("EXIT STATUS")[1].split("FILES")[0]
    assert re.search(r"^\s+130\s+interrupted", status, re.M), status
    check_manual("veldari-slurm", ["--max-running", "--restart"])
    help_text = run("/usr/bin/veldari-slurm", "--help", check=True).stdout
    assert "--shards N" in help_text, help_text


def check_desktop_files():
    files = package_files(DESKTOP_PACKAGE)
    for path in ["/usr/bin/veldari-detector",
                 f"/usr/share/applications/{APP_ID}.desktop",
                 f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
                 f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                 *(f"/usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (48, 128, 256)),
                 "/usr/share/man/man1/veldari-detector.1.gz",
                 f"/usr/share/doc/{DESKTOP_PACKAGE}/copyright",
                 f"/usr/share/doc/{DESKTOP_PACKAGE}/changelog.gz"]:
        assert path in files, f"{path} is not in {DESKTOP_PACKAGE}"
    both = {f for f in files & package_files(CLI_PACKAGE) if not os.path.isdir(f)}
    assert not both, f"files in both packages: {both}"
    check_manual("veldari-detector")


def check_detection(args, work):
    folder = os.path.join(work, "images")
    test_e2e.make_images(folder)
    model = os.path.join(args.fixtures, "grid.onnx")
    outputs = []
    for program in ["/usr/bin/veldari-detect", args.detect]:
        csv = os.path.join(work, f"{len(outputs)}.csv")
        # Three detectors: two in worker processes, which the installed tool must find.
        result = run(program, folder, "--model", model, "--csv", csv, "--workers", "3")
        assert result.returncode == 0, result.stderr
        assert "worker program" not in result.stderr, result.stderr
        with open(csv, "rb") as f:
            outputs.append(f.read())

    # The model placed once: installed into a fresh home, then found there without --model.
    env = {"PATH": os.environ["PATH"], "HOME": os.path.join(work, "home")}
    result = run("/usr/bin/veldari-detect", folder, "--csv", os.path.join(work, "none.csv"),
                 env=env)
    assert result.returncode == 1 and "install-model" in result.stderr, result
    result = run("/usr/bin/veldari-detect", "install-model", model, env=env)
    assert result.returncode == 0, result.stderr
    csv = os.path.join(work, "placed.csv")
    result = run("/usr/bin/veldari-detect", folder, "--csv", csv, env=env)
    assert result.returncode == 0, result.stderr
    with open(csv, "rb") as f:
        outputs.append(f.read())
    rows = list(csv_module.reader(outputs[0].decode().splitlines(keepends=True)))
    assert sorted(row[0] for row in rows[1:]) == sorted(
        ["a.jpg", "sub/b.png", "c.JPG", "d.jpg", "broken.jpg"]), rows
    assert outputs[0] == outputs[1] == outputs[2], "the installed tool and the build differ"


def desktop_entry():
    path = f"/usr/share/applications/{APP_ID}.desktop"
    result = run("desktop-file-validate", path)
    assert result.returncode == 0, result.stdout
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path)
    return entry["Desktop Entry"]


def notice_shown(display, window):
    """Whether the folder screen shows a notice: its red left edge at the window's top left."""
    image = display.screenshot_ppm(window)
    edge = [harness.pixel(image, x, 30) for x in range(18, 26)]
    return any(r > 150 and g < 120 and b < 120 for r, g, b in edge)


def check_desktop_program(args, stack):
    entry = desktop_entry()
    assert entry["Icon"] == APP_ID
    program = entry["Exec"].split()[0]
    display = harness.Display(stack)  # a fresh home: no model yet
    display.env.pop("VELDARI_MODEL", None)
    shell = subprocess.Popen([program], env=display.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    stack.callback(harness.stop, shell)
    window = harness.wait_for(display.main_window, WAIT, "the installed program's window")
    assert "_NET_WM_ICON(CARDINAL) = " in display.prop(window, "_NET_WM_ICON")
    wm_class = display.prop(window, "WM_CLASS")
    assert f'"{entry["StartupWMClass"]}"' in wm_class, wm_class
    harness.wait_for(lambda: notice_shown(display, window), WAIT, "the missing model's notice",
                     interval=0.3)

    # Installed while the program runs: the window finds it when it gains focus again.
    result = run("/usr/bin/veldari-detect", "install-model",
                 os.path.join(args.fixtures, "grid.onnx"), env=display.env)
    assert result.returncode == 0, result.stderr
    root = display.run("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0]
    display.run("xdotool", "windowfocus", str(int(root, 16)))
    display.run("xdotool", "windowfocus", "--sync", str(window))
    harness.wait_for(lambda: not notice_shown(display, window), WAIT, "the notice to go",
                     interval=0.3)
    assert shell.poll() is None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True, help="the folder of the built packages")
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--detect", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: installing a package needs root")
        sys.exit(77)

    def on_alarm(*_):
        raise TimedOut("the test took too long")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(280)  # ends inside ctest's timeout, through the clean-up below

    packages = [CLI_PACKAGE, DESKTOP_PACKAGE]
    with open(LOCK, "w") as lock, contextlib.ExitStack() as stack:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-package-"))
        cli_deb, desktop_deb = (deb_of(args.debs, p) for p in packages)
        version = field(cli_deb, "Version")
        check_dependencies(cli_deb, desktop_deb, version)
        was_installed = {p: installed(p) for p in packages}
        try:
            # A path makes apt-get read the file rather than look the name up.
            apt("install", "--reinstall", "--no-install-recommends", cli_deb)
            assert installed(CLI_PACKAGE)
            assert installed(DESKTOP_PACKAGE) == was_installed[DESKTOP_PACKAGE], \
                "the command-line package brought the desktop one"
            check_cli_files(version)
            check_detection(args, work)

            apt("install", "--reinstall", "--no-install-recommends", desktop_deb)
            assert installed(DESKTOP_PACKAGE)
            check_desktop_files()
            with contextlib.ExitStack() as display_stack:
                check_desktop_program(args, display_stack)
        finally:
            removed = [p for p in packages if not was_installed[p] and installed(p)]
            if removed:
                apt("remove", *removed)
        assert {p: installed(p) for p in packages} == was_installed
        if not was_installed[CLI_PACKAGE]:
            assert not os.path.exists("/usr/bin/veldari-detect")
        if not was_installed[DESKTOP_PACKAGE]:
            assert not os.path.exists("/usr/bin/veldari-detector")
    print("PASS the packages build, install (the command-line one alone first), run and are "
          "removed again")


if __name__ == "__main__":
    main()

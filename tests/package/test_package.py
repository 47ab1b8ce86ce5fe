"""The Debian package as a user gets it: built with CPack, installed with apt-get on this machine,
both installed programs run, then removed again with apt-get remove (never purge).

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
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import harness  # noqa: E402
import test_e2e  # noqa: E402

PACKAGE = "veldari-detector"
APP_ID = "io.orlavine.VeldariDetector"
LOCK = "/run/lock/veldari-detector-package-test.lock"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=120"]
WAIT = 30


class TimedOut(Exception):
    pass


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 120)
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def installed():
    status = run("dpkg-query", "-W", "-f=${Status}", PACKAGE).stdout
    return status == "install ok installed"


def apt(*args, cwd=None):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    result = run(*APT, *args, env=env, cwd=cwd, timeout=180)
    assert result.returncode == 0, f"apt-get {' '.join(args)} failed:\n{result.stdout}\n{result.stderr}"


def build_package(build, out):
    result = run("cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                 "-B", out, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = glob.glob(os.path.join(out, f"{PACKAGE}_*_amd64.deb"))
    assert len(debs) == 1, (debs, result.stdout)
    return debs[0]


def check_files(version):
    files = set(run("dpkg", "-L", PACKAGE, check=True).stdout.split("\n"))
    for path in ["/usr/bin/veldari-detect", "/usr/bin/veldari-detector",
                 f"/usr/share/applications/{APP_ID}.desktop",
                 f"/usr/share/metainfo/{APP_ID}.metainfo.xml",
                 f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg",
                 *(f"/usr/share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in (48, 128, 256)),
                 "/usr/share/man/man1/veldari-detect.1.gz",
                 "/usr/share/veldari-detector/resources", "/usr/bin/veldari-slurm",
                 "/usr/lib/veldari-detector/veldari-detect-worker"]:
        assert path in files, f"{path} is not in the package"
    assert not [f for f in files if f.endswith(".onnx")], "the package carries a model"

    version_line = run("/usr/bin/veldari-detect", "--version", check=True).stdout.strip()
    assert version_line == f"veldari-detect {version}", version_line
    manual = run("man", "-w", "veldari-detect", check=True).stdout.strip()
    assert manual == "/usr/share/man/man1/veldari-detect.1.gz", manual
    page = run("man", "-P", "cat", "veldari-detect", env=dict(os.environ, MANWIDTH="100"),
               check=True).stdout
    assert "--threshold" in page and "EXIT STATUS" in page, page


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
    parser.add_argument("--build", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--detect", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: installing a package needs root")
        sys.exit(77)

    def on_alarm(*_):
        raise TimedOut("the test took too long")
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(220)  # ends inside ctest's timeout, through the clean-up below

    with open(LOCK, "w") as lock, contextlib.ExitStack() as stack:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-package-"))
        deb = build_package(args.build, work)
        version = run("dpkg-deb", "-f", deb, "Version", check=True).stdout.strip()
        was_installed = installed()
        try:
            # "./" makes apt-get read the file rather than look the name up.
            apt("install", "--reinstall", "--no-install-recommends",
                "./" + os.path.basename(deb), cwd=work)
            assert installed()
            check_files(version)
            check_detection(args, work)
            with contextlib.ExitStack() as display_stack:
                check_desktop_program(args, display_stack)
        finally:
            if not was_installed:
                apt("remove", PACKAGE)
        assert installed() == was_installed
        if not was_installed:
            assert not os.path.exists("/usr/bin/veldari-detect")
    print("PASS the package builds, installs, runs and is removed again")


if __name__ == "__main__":
    main()

"""Runs the desktop shell under a private Xvfb and session bus, driven by WebKitWebDriver.

Every process started here is ended on exit, and every wait has a deadline, so a test ends
within its time whatever the shell does.
"""
import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TITLE = "Veldari Detector"


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shell", required=True)
    parser.add_argument("--drag-source")
    parser.add_argument("--detect")
    parser.add_argument("--fixtures")
    parser.add_argument("--build")
    parser.add_argument("--page", default="test")
    return parser.parse_args()


def wait_for(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process, grace=3):
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait(grace)


class Display:
    """A private X server and session bus, and the environment that points at them."""

    def __init__(self, stack, env=None, system_bus=False, screen="1280x1024"):
        """`env` overrides variables of the shell's environment (a state folder shared between
        two starts); `system_bus` starts a second bus that stands for the system bus; `screen`
        is the screen's size."""
        self.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-shell-"))
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{screen}x24", "-nolisten",
             "tcp", "-noreset"],
            pass_fds=(write_fd,), start_new_session=True, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        stack.callback(stop, self.xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env = dict(os.environ)
        home = os.path.join(self.tmp, "home")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "DISPLAY": f":{number}",
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "GTK_USE_PORTAL": "0",
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(env or {})
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._bus(stack)
        if system_bus:
            self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self._bus(stack)

    def _bus(self, stack):
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=self.env,
            start_new_session=True)
        stack.callback(stop, bus)
        return bus.stdout.readline().strip()

    def run(self, *args, timeout=10, check=True):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True,
                              timeout=timeout, check=check)

    # X window queries.
    def windows_named(self, name, visible_only=False):
        args = ["xdotool", "search"]
        if visible_only:
            args.append("--onlyvisible")
        args += ["--name", f"^{name}$"]
        out = self.run(*args, check=False).stdout.split()
        return [int(w) for w in out]

    def window_info(self, window):
        out = self.run("xwininfo", "-id", str(window)).stdout
        info = {}
        for line in out.splitlines():
            if ":" in line:
                key, _, value = line.strip().partition(":")
                info[key.strip()] = value.strip()
        return info

    def prop(self, window, name):
        return self.run("xprop", "-id", str(window), name, check=False).stdout.strip()

    def main_window(self, visible_only=True):
        """The application's window; while a folder is processed its title names it first."""
        found = self.windows_named(TITLE, visible_only) or self.windows_named(
            f".* - {TITLE}", visible_only)
        return found[0] if found else None

    def screenshot_ppm(self, window):
        data = subprocess.run(["import", "-depth", "8", "-window", str(window), "ppm:-"], env=self.env,
                              capture_output=True, timeout=20, check=True).stdout
        return parse_ppm(data)


def parse_ppm(data):
    """(width, height, rgb bytes) of a binary PPM (P6) image."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit binary PPM")
    return int(fields[1]), int(fields[2]), data[pos:]


def pixel(image, x, y):
    width, _, rgb = image
    i = (y * width + x) * 3
    return tuple(rgb[i:i + 3])


class WebDriver:
    """Just enough of the WebDriver protocol for these tests."""

    def __init__(self, display, stack, shell, shell_args):
        self.port = free_port()
        self.log = open(os.path.join(display.tmp, "driver.log"), "w")
        self.driver = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}"], env=display.env, stdout=self.log,
            stderr=subprocess.STDOUT, start_new_session=True)
        stack.callback(stop, self.driver)
        wait_for(self._up, 15, "WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": shell, "args": shell_args}}}}
        value = self._request("POST", "/session", caps, timeout=60)
        self.session = value["sessionId"]
        stack.callback(self._end)

    def _up(self):
        try:
            self._request("GET", "/status", timeout=1)
            return True
        except (OSError, urllib.error.URLError):
            return False

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}") from None

    def _end(self):
        with contextlib.suppress(Exception):
            self._request("DELETE", f"/session/{self.session}", timeout=10)

    def script(self, source, *args, timeout=30):
        """Runs `source` as a function body in the page and returns its value."""
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": source, "args": list(args)}, timeout=timeout)

    def call(self, cmd, args=None, timeout=30):
        """Calls through the page's bridge; returns {"ok": bool, "value": ...}."""
        return self._request(
            "POST", f"/session/{self.session}/execute/async",
            {"script": "const done = arguments[arguments.length - 1];"
                       "window.testPage.outcome(arguments[0], arguments[1]).then(done);",
             "args": [cmd, args or {}]}, timeout=timeout)

    def script_across_unload(self, source, *args):
        """Like script, for a script that may be overtaken by the page unloading (a reload it
        starts, or a poll while one is under way): WebDriver then has no frame to answer from,
        which says nothing about the page itself, so None is returned."""
        try:
            return self.script(source, *args)
        except AssertionError as e:
            if "no such frame" in str(e) or "unload" in str(e):
                return None
            raise

    def wait_script(self, source, timeout, what, *args):
        return wait_for(lambda: self.script_across_unload(source, *args), timeout, what,
                        interval=0.1)


class App:
    """The shell under test, on its own display and bus."""

    def __init__(self, stack, shell, page="test", extra_args=(), env=None, system_bus=False,
                 before_start=None, screen="1280x1024"):
        self.display = Display(stack, env, system_bus, screen)
        if before_start:
            before_start(self.display)
        self.driver = WebDriver(self.display, stack, shell, ["--automation", f"--page={page}", *extra_args])

    def shell_pid(self):
        """The process id of the shell WebKitWebDriver started (its one child)."""
        children = child_pids(self.driver.driver.pid)
        assert len(children) == 1, children
        return children[0]


def child_pids(pid):
    """The children of every thread of `pid`. A thread may end between the listing and the read
    of its children (a web process reloading, a worker finishing): it has none left then."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children += [int(c) for c in f.read().split()]
        except FileNotFoundError:
            pass
    return children


def main(tests, alarm=110):
    """Runs each test function with a fresh stack; a failure ends with status 1."""
    args = parse_args()
    signal.alarm(alarm)  # a hung test ends here rather than at ctest's timeout
    failed = 0
    for test in tests:
        start = time.monotonic()
        try:
            with contextlib.ExitStack() as stack:
                test(args, stack)
            print(f"PASS {test.__name__} ({time.monotonic() - start:.1f}s)", flush=True)
        except Exception as e:  # noqa: BLE001 - report and go on with the next test
            failed += 1
            print(f"FAIL {test.__name__}: {type(e).__name__}: {e}", flush=True)
    print(f"{len(tests) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)

"""The product as `cmake --install` lays it out: it finds the model in its installed resource
folder, runs over a folder dropped on its window, and posts the closing notification under the
bundle identifier."""
import os
import signal
import subprocess
import tempfile
import time

import harness
import test_drop
import test_e2e

WAIT = 30


def start_product(args, stack):
    """Installs into a temporary prefix with the fixture model and starts the product there;
    gives the display, the process, its window and a folder of images."""
    work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-install-"))
    prefix = os.path.join(work, "prefix")
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                   timeout=60, capture_output=True)
    product = os.path.join(prefix, "bin", "veldari-detector")
    resources = os.path.join(prefix, "share", "veldari-detector", "resources")
    os.makedirs(resources, exist_ok=True)
    os.symlink(os.path.join(args.fixtures, "grid.onnx"), os.path.join(resources, test_e2e.MODEL))
    folder = os.path.join(work, "images")
    test_e2e.make_images(folder)
    display = harness.Display(stack)
    shell = subprocess.Popen([product], env=display.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    stack.callback(harness.stop, shell)
    window = harness.wait_for(display.main_window, WAIT, "the page to show the window")
    display.run("xdotool", "windowmove", "--sync", str(window), "300", "200")
    return display, product, shell, window, folder


def size(display, window):
    info = display.window_info(window)
    return int(info["Width"]), int(info["Height"])


def drop_and_wait_for_the_export_screen(args, stack, display, window, folder):
    class Context:  # what the drop helpers need of a test app
        pass
    app = Context()
    app.display = display
    test_drop.start_drag_source(args, app, stack, folder)
    display.run("xdotool", "mousemove", *map(str, test_drop.SOURCE))
    display.run("xdotool", "mousedown", "1")
    test_drop.glide(app, test_drop.SOURCE, (550, 350))
    display.run("xdotool", "mouseup", "1")
    # The export screen sets 1000x680 once the run has ended with the model it found.
    harness.wait_for(lambda: size(display, window) == (1000, 680), WAIT, "the export screen")


def test_the_installed_product_runs_a_dropped_folder(args, stack):
    display, product, shell, window, folder = start_product(args, stack)
    monitor = subprocess.Popen(
        ["dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"],
        env=display.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        start_new_session=True)
    stack.callback(harness.stop, monitor)
    assert size(display, window) == (500, 300)
    assert "_NET_WM_ICON(CARDINAL) = " in display.prop(window, "_NET_WM_ICON")
    wm_class = display.prop(window, "WM_CLASS")
    assert wm_class == 'WM_CLASS(STRING) = "io.orlavine.VeldariDetector", ' \
        '"io.orlavine.VeldariDetector"', wm_class

    # A second start on the same display and bus opens its own window rather than handing
    # over to the first.
    second = subprocess.Popen([product], env=display.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    stack.callback(harness.stop, second)
    harness.wait_for(lambda: len(display.windows_named(harness.TITLE, True)) == 2, WAIT,
                     "a second window")
    harness.stop(second)
    harness.wait_for(lambda: display.windows_named(harness.TITLE, True) == [window], WAIT,
                     "the second window to go")
    drop_and_wait_for_the_export_screen(args, stack, display, window, folder)
    # dbus-monitor is attached by now: it started before the run.
    harness.stop(monitor)
    notified = monitor.stdout.read()
    assert '"Veldari Detector"' in notified and '"io.orlavine.VeldariDetector"' in notified, notified
    assert '"Processing Complete"' in notified and '"Processed 5 images; 1 could not be read."' in notified, notified


def web_processes(pid):
    found = []
    for child in harness.child_pids(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                if b"WebKitWebProcess" in cmdline.read():
                    found.append(child)
        except FileNotFoundError:
            pass  # ended meanwhile
    return found


def test_the_page_comes_back_when_its_process_dies(args, stack):
    display, product, shell, window, folder = start_product(args, stack)
    first = web_processes(shell.pid)
    assert len(first) == 1, first
    os.kill(first[0], signal.SIGKILL)  # a child of the product this test started
    harness.wait_for(lambda: web_processes(shell.pid) and web_processes(shell.pid) != first,
                     WAIT, "a new page process")
    time.sleep(1)  # the page loads again
    drop_and_wait_for_the_export_screen(args, stack, display, window, folder)
    assert shell.poll() is None


def test_without_a_display_the_product_fails_with_a_message(args, stack):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    product = os.path.join(args.build, "bin", "veldari-detector")
    result = subprocess.run([product], env=env, capture_output=True, text=True, timeout=30)
    assert result.returncode != 0
    assert "veldari-detector: cannot start: no display could be opened" in result.stderr, result


if __name__ == "__main__":
    harness.main([test_the_installed_product_runs_a_dropped_folder,
                  test_the_page_comes_back_when_its_process_dies,
                  test_without_a_display_the_product_fails_with_a_message])

"""A real drag and drop under Xvfb: a helper window offers a folder as a text/uri-list,
xdotool carries it over the shell's window, and the page hears of it through its events."""
import os
import subprocess
import time

import harness

WAIT = 10
SOURCE = (60, 60)  # inside the drag source window at the screen's top-left


def drop_events(app):
    return app.driver.script(
        "return window.testPage.events.filter(e => e.name.startsWith('file-drop'))")


def start_drag_source(args, app, stack, *paths):
    source = subprocess.Popen([args.drag_source, *paths], env=app.display.env,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              start_new_session=True)
    stack.callback(harness.stop, source)
    assert source.stdout.readline().strip() == "ready"


def glide(app, start, end, steps=12):
    (x0, y0), (x1, y1) = start, end
    for i in range(1, steps + 1):
        x = x0 + (x1 - x0) * i // steps
        y = y0 + (y1 - y0) * i // steps
        app.display.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.04)


def prepare(args, stack):
    app = harness.App(stack, args.shell)
    app.driver.wait_script("return document.getElementById('status').textContent === 'ready'",
                           WAIT, "the test page")
    assert app.driver.call("showup")["ok"]
    window = harness.wait_for(app.display.main_window, WAIT, "the window")
    # Away from the drag source; there is no window manager to place it.
    app.display.run("xdotool", "windowmove", "--sync", str(window), "300", "200")
    folder = os.path.join(app.display.tmp, "camera trap ü")
    os.makedirs(folder)
    start_drag_source(args, app, stack, folder)
    return app, folder, (300 + 250, 200 + 150)


def test_a_dropped_folder_reaches_the_page(args, stack):
    app, folder, target = prepare(args, stack)
    app.display.run("xdotool", "mousemove", *map(str, SOURCE))
    app.display.run("xdotool", "mousedown", "1")
    glide(app, SOURCE, target)
    hover = harness.wait_for(lambda: drop_events(app), WAIT, "file-drop-hover")
    assert hover == [{"name": "file-drop-hover", "payload": {"paths": [folder]}}], hover
    app.display.run("xdotool", "mouseup", "1")
    events = harness.wait_for(lambda: len(drop_events(app)) >= 2 and drop_events(app), WAIT,
                              "file-drop")
    time.sleep(0.5)  # a wrong "cancelled" would come by now
    assert drop_events(app) == [
        {"name": "file-drop-hover", "payload": {"paths": [folder]}},
        {"name": "file-drop", "payload": {"paths": [folder]}},
    ], events


def test_a_drag_that_leaves_again_is_cancelled(args, stack):
    app, folder, target = prepare(args, stack)
    app.display.run("xdotool", "mousemove", *map(str, SOURCE))
    app.display.run("xdotool", "mousedown", "1")
    glide(app, SOURCE, target)
    harness.wait_for(lambda: drop_events(app), WAIT, "file-drop-hover")
    glide(app, target, SOURCE)
    app.display.run("xdotool", "mouseup", "1")
    harness.wait_for(lambda: len(drop_events(app)) >= 2, WAIT, "file-drop-cancelled")
    time.sleep(0.3)
    assert drop_events(app) == [
        {"name": "file-drop-hover", "payload": {"paths": [folder]}},
        {"name": "file-drop-cancelled", "payload": None},
    ]


if __name__ == "__main__":
    harness.main([test_a_dropped_folder_reaches_the_page,
                  test_a_drag_that_leaves_again_is_cancelled])

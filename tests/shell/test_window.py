"""The window: hidden until showup, its size and title, the page's size requests, a
screenshot, message boxes raised from worker threads, and quitting with work still going."""
import os
import time

import harness

WAIT = 10


def geometry(display, window):
    info = display.window_info(window)
    return int(info["Width"]), int(info["Height"])


def fixed_size_hints(display, window):
    hints = display.prop(window, "WM_NORMAL_HINTS")
    minimum = maximum = None
    for line in hints.splitlines():
        line = line.strip()
        if line.startswith("program specified minimum size:"):
            minimum = tuple(int(v) for v in line.split(":")[1].split(" by "))
        if line.startswith("program specified maximum size:"):
            maximum = tuple(int(v) for v in line.split(":")[1].split(" by "))
    return minimum, maximum


def page_ready(app):
    app.driver.wait_script("return document.getElementById('status').textContent === 'ready'",
                           WAIT, "the test page")


def show(app):
    assert app.driver.call("showup") == {"ok": True, "value": None}
    return harness.wait_for(app.display.main_window, WAIT, "the window to be viewable")


def test_hidden_until_showup_then_500_by_300(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    time.sleep(0.5)  # give a wrongly shown window time to appear
    assert app.display.windows_named(harness.TITLE, visible_only=True) == [], "shown too early"

    window = show(app)
    info = app.display.window_info(window)
    assert info["Map State"] == "IsViewable", info
    assert geometry(app.display, window) == (500, 300)
    assert app.display.prop(window, "WM_NAME") == f'WM_NAME(STRING) = "{harness.TITLE}"'
    focus = int(app.display.run("xdotool", "getwindowfocus").stdout.strip())
    assert focus == window, f"focus is on {focus}, not on the window {window}"

    # Asking again changes nothing.
    assert app.driver.call("showup") == {"ok": True, "value": None}
    assert app.display.windows_named(harness.TITLE, visible_only=True) == [window]
    assert geometry(app.display, window) == (500, 300)


def test_size_requests_are_honoured_and_the_user_cannot_resize(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    window = show(app)
    assert fixed_size_hints(app.display, window) == ((500, 300), (500, 300))
    # Down, up past the page's natural size, and back.
    for width, height in [(500, 200), (600, 650), (500, 300), (500, 200)]:
        reply = app.driver.call("shell:set_window_size", {"width": width, "height": height})
        assert reply == {"ok": True, "value": None}, reply
        harness.wait_for(lambda: geometry(app.display, window) == (width, height), WAIT,
                         f"the window at {width}x{height}")
        assert fixed_size_hints(app.display, window) == ((width, height), (width, height))
        inner = app.driver.script("return [window.innerWidth, window.innerHeight]")
        assert inner == [width, height], inner

    for bad, text in [({"width": "wide", "height": 10},
                       "invalid args `width` for command `shell:set_window_size`: expected a number"),
                      ({"width": 400},
                       "invalid args `height` for command `shell:set_window_size`: missing field"),
                      ({"width": 0, "height": 300},
                       "invalid args `width` for command `shell:set_window_size`: expected a size from 1 to 16384")]:
        assert app.driver.call("shell:set_window_size", bad) == {"ok": False, "value": text}
    assert geometry(app.display, window) == (500, 200)

    # A size with limits: the window opens at the size and may be resized within the limits;
    # the next plain size request fixes it again.
    limited = {"width": 1000, "height": 700, "minWidth": 800, "minHeight": 560,
               "maxWidth": 1600, "maxHeight": 1200}
    assert app.driver.call("shell:set_window_size", limited) == {"ok": True, "value": None}
    harness.wait_for(lambda: geometry(app.display, window) == (1000, 700), WAIT,
                     "the window at 1000x700")
    assert fixed_size_hints(app.display, window) == ((800, 560), (1600, 1200))
    app.display.run("xdotool", "windowsize", str(window), "850", "600")
    harness.wait_for(lambda: app.driver.script("return [window.innerWidth, window.innerHeight]")
                     == [850, 600], WAIT, "the page to follow the user's resize")
    assert app.driver.call("shell:set_window_size", {"width": 600, "height": 650}) == {
        "ok": True, "value": None}
    harness.wait_for(lambda: geometry(app.display, window) == (600, 650), WAIT,
                     "the window at 600x650")
    assert fixed_size_hints(app.display, window) == ((600, 650), (600, 650))
    for bad, text in [({**limited, "maxHeight": None},
                       "invalid args `maxHeight` for command `shell:set_window_size`: expected a number"),
                      ({**limited, "minWidth": 1200},
                       "invalid args `width` for command `shell:set_window_size`: expected a size from minWidth to maxWidth")]:
        assert app.driver.call("shell:set_window_size", bad) == {"ok": False, "value": text}


def test_the_title_names_what_the_page_asks_for(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    window = show(app)
    for title, shown in [("Site_A", f"Site_A - {harness.TITLE}"),
                         ("Ørland — kamera 3", f"Ørland — kamera 3 - {harness.TITLE}"),
                         (None, harness.TITLE), ("", harness.TITLE)]:
        assert app.driver.call("shell:set_title", {"title": title}) == {"ok": True, "value": None}
        harness.wait_for(lambda: app.display.prop(window, "_NET_WM_NAME")
                         == f'_NET_WM_NAME(UTF8_STRING) = "{shown}"', WAIT, f"the title {shown!r}")
    assert app.driver.call("shell:set_title", {"title": 3}) == {
        "ok": False, "value": "invalid args `title` for command `shell:set_title`: expected a string"}


def test_screenshot_shows_the_page(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    window = show(app)
    # Wait until the page has been painted: the marker is magenta on a green page.
    def painted():
        image = app.display.screenshot_ppm(window)
        return image if harness.pixel(image, 10, 10) == (255, 0, 255) else None
    image = harness.wait_for(painted, WAIT, "the page to be drawn", interval=0.3)
    assert image[0:2] == (500, 300)
    assert harness.pixel(image, 300, 250) == (0x1A, 0x6B, 0x3A)
    out = os.environ.get("VELDARI_SCREENSHOT")
    if out:
        with open(out, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % image[0:2] + image[2])


def test_message_box_from_a_worker_is_parented_and_does_not_block(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    window = show(app)
    reply = app.driver.call("test:message", {"title": "Export Complete",
                                             "text": "The CSV export has completed."})
    assert reply == {"ok": True, "value": None}
    box = harness.wait_for(lambda: app.display.windows_named("Export Complete", True), WAIT,
                           "the message box")[0]
    transient = app.display.prop(box, "WM_TRANSIENT_FOR")
    assert transient.endswith(hex(window)), transient
    assert "MODAL" not in app.display.prop(box, "_NET_WM_STATE")
    # The page goes on while the box is open.
    assert app.driver.call("test:burst", {"count": 1}) == {"ok": True, "value": 1}
    assert app.display.windows_named("Export Complete", True) == [box]


def test_quitting_does_not_wait_for_running_work(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    window = show(app)
    pid = int(app.display.run("xdotool", "getwindowpid", str(window)).stdout.strip())
    # A task that would keep a waiting process alive for a minute.
    app.driver.script("window.testPage.call('test:delayed', {ms: 60000}); return true;")
    app.display.run("xdotool", "key", "ctrl+q")  # the window has the focus
    harness.wait_for(lambda: not os.path.exists(f"/proc/{pid}") or
                     open(f"/proc/{pid}/stat").read().split()[2] == "Z", WAIT,
                     "the shell to end")


if __name__ == "__main__":
    harness.main([test_hidden_until_showup_then_500_by_300,
                  test_size_requests_are_honoured_and_the_user_cannot_resize,
                  test_the_title_names_what_the_page_asks_for,
                  test_screenshot_shows_the_page,
                  test_message_box_from_a_worker_is_parented_and_does_not_block,
                  test_quitting_does_not_wait_for_running_work])

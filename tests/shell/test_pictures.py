"""The review screen's pictures through the shell's scheme: a run over a fixture folder with the
fixture model, then veldari://thumb/... and veldari://image/... loaded by the page as images.
Only a record of the run that is unchanged since loads; everything else is refused."""
import os
import subprocess
import tempfile

import harness

WAIT = 30
MODEL = "md_v5a.0.0-1280x1280.onnx"

# Loads `src` as an image and answers {ok, width, height}; a refused load (404 or blocked)
# ends in onerror.
LOAD = """
const [src, done] = arguments;
const img = new Image();
img.onload = () => done({ok: true, width: img.naturalWidth, height: img.naturalHeight});
img.onerror = () => done({ok: false});
img.src = src;
"""


def load(app, src):
    return app.driver._request("POST", f"/session/{app.driver.session}/execute/async",
                               {"script": LOAD, "args": [src]}, timeout=WAIT)


def make_images(folder):
    os.makedirs(folder)
    convert = "/usr/bin/convert"
    subprocess.run([convert, "-size", "800x600", "xc:black", "-fill", "white", "-draw",
                    "rectangle 300,150 400,225", os.path.join(folder, "a.jpg")],
                   check=True, timeout=30)
    subprocess.run([convert, "-size", "300x400", "xc:gray", os.path.join(folder, "b.png")],
                   check=True, timeout=30)
    with open(os.path.join(folder, "broken.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 not really a JPEG")


def test_only_unchanged_records_of_the_run_are_served(args, stack):
    work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-pictures-"))
    resources = os.path.join(work, "resources")
    os.makedirs(resources)
    os.symlink(os.path.join(args.fixtures, "grid.onnx"), os.path.join(resources, MODEL))
    folder = os.path.join(work, "images")
    make_images(folder)
    app = harness.App(stack, args.shell, extra_args=[f"--resources={resources}"])
    app.driver.wait_script("return document.getElementById('status').textContent === 'ready'",
                           WAIT, "the test page")

    # Before any run there is nothing to show.
    assert load(app, "veldari://thumb/0?size=64") == {"ok": False}

    ran = app.driver.call("process", {"path": folder, "confidenceThreshold": 0.1,
                                      "recursive": True}, timeout=WAIT)
    assert ran == {"ok": True, "value": None}, ran
    records = app.driver.call("review_records", {})["value"]["records"]
    index = {r["path"]: r["index"] for r in records}
    assert sorted(index) == ["a.jpg", "b.png", "broken.jpg"], records
    assert records[index["broken.jpg"]]["failed"] is True
    a, b, broken = index["a.jpg"], index["b.png"], index["broken.jpg"]

    assert load(app, f"veldari://thumb/{a}?size=64") == {"ok": True, "width": 64, "height": 48}
    assert load(app, f"veldari://thumb/{a}") == {"ok": True, "width": 256, "height": 192}
    assert load(app, f"veldari://image/{a}") == {"ok": True, "width": 800, "height": 600}
    assert load(app, f"veldari://thumb/{b}?size=100") == {"ok": True, "width": 75, "height": 100}

    refused = [
        f"veldari://thumb/{broken}?size=64",     # a failed record
        f"veldari://image/{len(records)}",       # out of range
        "veldari://thumb/abc?size=64",           # not a number
        "veldari://thumb/-1",
        f"veldari://thumb/0{a}",                 # a leading zero
        f"veldari://thumb/{a}?size=0",
        f"veldari://thumb/{a}?size=513",
        "veldari://thumb/..%2F..%2Fetc%2Fpasswd",  # path-like, with escaped slashes
        "veldari://image/../../etc/passwd",      # (the URL parser leaves "/etc/passwd")
        f"veldari://image/{a}/..%2F{a}",
        f"veldari://other/{a}",                  # another host of the scheme
    ]
    for src in refused:
        assert load(app, src) == {"ok": False}, src

    # The photo is replaced after the run: neither a fresh request nor one the cache
    # answered before shows the new file.
    replacement = os.path.join(work, "other.jpg")
    subprocess.run(["/usr/bin/convert", "-size", "800x600", "xc:red", replacement], check=True,
                   timeout=30)
    os.replace(replacement, os.path.join(folder, "a.jpg"))
    assert load(app, f"veldari://thumb/{a}?size=65") == {"ok": False}
    assert load(app, f"veldari://thumb/{a}?size=64") == {"ok": False}
    assert load(app, f"veldari://thumb/{b}?size=100")["ok"] is True


def test_the_real_page_draws_the_thumbnails_from_the_scheme(args, stack):
    """The packaged page under its own policy: after a run, "Review" shows the thumbnails, which
    WebKit loads from the scheme into each tile (green photos, in which the fixture model finds
    nothing, on a dark page)."""
    work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-pictures-"))
    resources = os.path.join(work, "resources")
    os.makedirs(resources)
    os.symlink(os.path.join(args.fixtures, "grid.onnx"), os.path.join(resources, MODEL))
    folder = os.path.join(work, "images")
    os.makedirs(folder)
    for name in ["a.jpg", "b.jpg"]:
        subprocess.run(["/usr/bin/convert", "-size", "800x600", "xc:#00ff00",
                        os.path.join(folder, name)], check=True, timeout=30)
    app = harness.App(stack, args.shell, page="app", extra_args=[f"--resources={resources}"])
    window = harness.wait_for(app.display.main_window, WAIT, "the page to call showup")
    # The page learns of the run from its progress events, as after choosing a folder.
    app.driver.script(
        "window.webkit.messageHandlers.veldari.postMessage(JSON.stringify("
        "{id: 1000000, cmd: 'process', args: {path: arguments[0], confidenceThreshold: 0.1,"
        " recursive: true}})); return true;", folder)
    app.driver.wait_script("return !!document.querySelector('.review-open')", WAIT,
                           "the export screen")
    app.driver.script("document.querySelector('.review-open').click(); return true;")
    harness.wait_for(lambda: app.display.window_info(window)["Width"] == "1000",
                     WAIT, "the window at the review screen's size")
    app.driver.wait_script("return document.querySelectorAll('.review-tile').length === 2", WAIT,
                           "two tiles")
    rect = app.driver.script(
        "const r = document.querySelector('.review-tile .review-frame').getBoundingClientRect();"
        "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];")

    def green_thumbnail():
        image = app.display.screenshot_ppm(window)
        r, g, b = harness.pixel(image, rect[0], rect[1])
        return image if g > 200 and r < 60 and b < 60 else None
    harness.wait_for(green_thumbnail, WAIT, "the thumbnail drawn", interval=0.3)


if __name__ == "__main__":
    # --page app: the packaged page (built only with the page); otherwise the scheme itself.
    if harness.parse_args().page == "app":
        harness.main([test_the_real_page_draws_the_thumbnails_from_the_scheme])
    else:
        harness.main([test_only_unchanged_records_of_the_run_are_served])

"""Checking photos in the desktop application, through the real page and keys on the keyboard:
the checks made are in the journal as they are made, the program killed with SIGKILL, and the
next start finds every check again on the same results; a batch file laid out as the format's
published example opened and checked, and its checked results exported."""
import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import harness

WAIT = 30
MODEL = "md_v5a.0.0-1280x1280.onnx"
PUBLISHED = os.path.join(os.path.dirname(__file__), "..", "fixtures", "batch",
                         "published_form.json")


def make_images(folder, count=8):
    """Photos of two cameras, an animal (a white cell the grid model finds) in every other one."""
    for cam in ("cam1", "cam2"):
        os.makedirs(os.path.join(folder, cam))
    for i in range(count):
        colour = "white" if i % 2 == 0 else "black"
        left, top = 3 * 160, 2 * 160
        subprocess.run(["/usr/bin/convert", "-size", "1280x1280", "xc:black", "-fill", colour,
                        "-draw", f"rectangle {left},{top} {left + 159},{top + 159}",
                        os.path.join(folder, f"cam{i % 2 + 1}", f"IMG_{i:04d}.JPG")],
                       check=True, timeout=30)


class Setup:
    """The fixture model, a folder of photos and the user's folders, shared by every start."""

    def __init__(self, args, stack):
        self.args = args
        self.stack = stack
        self.work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-checks-"))
        self.resources = os.path.join(self.work, "resources")
        os.makedirs(self.resources)
        os.symlink(os.path.abspath(os.path.join(args.fixtures, "grid.onnx")),
                   os.path.join(self.resources, MODEL))
        self.folder = os.path.join(self.work, "photos")
        make_images(self.folder)
        self.env = {"XDG_STATE_HOME": os.path.join(self.work, "state"),
                    "XDG_CONFIG_HOME": os.path.join(self.work, "config")}
        self.checks = os.path.join(self.work, "state", "veldari-detector", "checks")

    def start(self):
        app = harness.App(self.stack, self.args.shell, page="app",
                          extra_args=[f"--resources={self.resources}"], env=self.env)
        harness.wait_for(app.display.main_window, WAIT, "the page to call showup")
        return app

    def journal_lines(self):
        lines = []
        for name in glob.glob(os.path.join(self.checks, "*.checks")):
            with open(name) as f:
                lines += [json.loads(line) for line in f.read().splitlines()]
        return lines


def script(app, source, *args):
    return app.driver.script(source, *args)


def wait_for_page(app, condition, what, *args):
    return app.driver.wait_script(condition, WAIT, what, *args)


def press(app, *keys):
    """Keys as a person types them, to the application's window."""
    window = app.display.main_window()
    app.display.run("xdotool", "windowfocus", "--sync", str(window))
    for key in keys:
        app.display.run("xdotool", "key", key)
        time.sleep(0.15)


CALL_BASE = 1_000_000


def host_call(app, cmd, args, timeout=60):
    """A call of the test's own through the page's bridge, its answer kept apart from the page's."""
    script(app, """
      if (!window.__replies) {
        window.__replies = {};
        const settle = window.__veldari.settle;
        window.__veldari.settle = (id, ok, value) => {
          if (id >= %d) { window.__replies[id] = {ok, value}; return; }
          return settle(id, ok, value);
        };
      }
      window.__nextCall = (window.__nextCall || %d) + 1;
      window.webkit.messageHandlers.veldari.postMessage(JSON.stringify(
        {id: window.__nextCall, cmd: arguments[0], args: arguments[1]}));
      return true;""" % (CALL_BASE, CALL_BASE), cmd, args)
    return app.driver.wait_script("return window.__replies[window.__nextCall] || null", timeout,
                                  f"the answer to {cmd}")


def review(app, folder):
    """Runs `folder` to the export screen and opens the review."""
    script(app, "window.__veldari.emit('file-drop', {paths: [arguments[0]]}); return true;", folder)
    open_review(app)


def open_review(app):
    wait_for_page(app, "return !!document.querySelector('.review-open')", "the export screen")
    script(app, "document.querySelector('.review-open').click(); return true;")
    wait_for_page(app, "return document.querySelectorAll('.review-tile').length > 0", "the grid")


def tile_states(app):
    return script(app, "return Object.fromEntries([...document.querySelectorAll('.review-tile')]"
                       ".map(t => [t.querySelector('.review-tile-name').textContent,"
                       " t.dataset.state]))")


def open_tile(app, name):
    script(app, "[...document.querySelectorAll('.review-tile')].find(t =>"
                " t.querySelector('.review-tile-name').textContent === arguments[0]).click();"
                " return true;", name)
    wait_for_page(app, "return !!document.querySelector('.review-viewer')", "the large view")


def viewed(app):
    return script(app, "const p = document.querySelector('.review-viewer-path');"
                       " return p ? p.textContent : null")


def test_checks_made_from_the_keyboard_survive_sigkill(args, stack):
    setup = Setup(args, stack)
    first = setup.start()
    review(first, setup.folder)
    open_tile(first, "cam1/IMG_0000.JPG")
    # Space confirms and goes on (by name: cam1's photos first), E marks the next one empty,
    # Space takes it as it is and goes on; then the box of the third: Tab to it, 2 makes it a
    # human.
    press(first, "space")
    wait_for_page(first, "return arguments[0] === document.querySelector('.review-viewer-path')"
                         ".textContent", "the second photo", "cam1/IMG_0002.JPG")
    press(first, "e", "space")
    wait_for_page(first, "return document.querySelector('.review-viewer-path').textContent"
                         " === 'cam1/IMG_0004.JPG'", "the third photo")
    press(first, "2")
    # Each check is in the journal before the page hears it was kept.
    harness.wait_for(lambda: len([l for l in setup.journal_lines() if "file" in l]) >= 3, WAIT,
                     "three checks in the journal")
    lines = setup.journal_lines()
    assert lines[0]["format"] == "veldari-detector checks" and "run" in lines[0]["results"], lines
    by_file = {l["file"]: l["check"] for l in lines[1:]}
    assert by_file == {"cam1/IMG_0000.JPG": {"boxes": []},
                       "cam1/IMG_0002.JPG": {"empty": True},
                       "cam1/IMG_0004.JPG": {"boxes": [{"source": 0, "category": 2}]}}, by_file
    os.kill(first.shell_pid(), signal.SIGKILL)

    # The next start: the same folder with the same settings is the same results.
    second = setup.start()
    review(second, setup.folder)
    states = tile_states(second)
    assert states["cam1/IMG_0000.JPG"] == "checked", states
    assert states["cam1/IMG_0002.JPG"] == "changed", states
    assert states["cam1/IMG_0004.JPG"] == "changed", states
    assert states["cam1/IMG_0006.JPG"] == "unchecked", states
    assert script(second, "return document.querySelector('.review-checked').textContent") \
        == "3 of 8 checked"
    # The changed category is drawn in the human's colour on its tile.
    assert script(second, "return [...document.querySelectorAll('.review-tile')].find(t =>"
                          " t.querySelector('.review-tile-name').textContent ==="
                          " 'cam1/IMG_0004.JPG').querySelector('.review-box').dataset.category"
                  ) == "2"


def export(app, setup, name, args):
    out = os.path.join(setup.work, name)
    answer = host_call(app, "export", {"outputPath": out, **args})
    assert answer == {"ok": True, "value": None}, answer
    with open(out) as f:
        return f.read()


def test_a_batch_file_of_the_published_layout_is_opened_checked_and_exported(args, stack):
    setup = Setup(args, stack)
    cards = os.path.join(setup.work, "cards")
    for sub in ("north", "south", "west"):
        os.makedirs(os.path.join(cards, sub))
    for name in ("north/IMG_0101.JPG", "south/IMG_0201.JPG", "south/IMG_0202.JPG"):
        subprocess.run(["/usr/bin/convert", "-size", "800x600", "xc:gray", os.path.join(cards, name)],
                       check=True, timeout=30)
    batch = os.path.join(cards, "survey.json")
    shutil.copyfile(PUBLISHED, batch)

    app = setup.start()
    wait_for_page(app, "return !!document.querySelector('.open-results-button')", "the folder screen")
    script(app, "document.querySelector('.open-results-button').click(); return true;")
    # The open dialog: the file typed into its location field.
    dialog = harness.wait_for(lambda: app.display.windows_named("Open", True), WAIT, "the dialog")
    app.display.run("xdotool", "windowfocus", "--sync", str(dialog[0]))
    time.sleep(0.3)
    app.display.run("xdotool", "key", "ctrl+l")
    time.sleep(0.3)
    app.display.run("xdotool", "type", "--delay", "20", batch)
    app.display.run("xdotool", "key", "Return")
    wait_for_page(app, "return !!document.querySelector('.open-results')", "the panel")
    script(app, "[...document.querySelectorAll('.open-results button')].find(b =>"
                " b.textContent === 'Open').click(); return true;")
    wait_for_page(app, "return document.querySelectorAll('.review-tile').length === 5", "five tiles")
    assert script(app, "return !!document.querySelector("
                       "'.review-tile[data-index=\"4\"] .review-unread')"), "the failed photo"
    # The slider starts at the file's recommended threshold.
    assert script(app, "return document.querySelector('.review-confidence span').textContent") \
        == "Confidence ≥ 0.20"
    open_tile(app, "north/IMG_0101.JPG")
    press(app, "e")
    harness.wait_for(lambda: len(setup.journal_lines()) >= 2, WAIT, "the check in the journal")
    assert setup.journal_lines()[1] == {"file": "north/IMG_0101.JPG", "check": {"empty": True},
                                        "checksum": setup.journal_lines()[1]["checksum"]}

    csv = export(app, setup, "checked.csv", {"format": "csv", "results": "checked"})
    assert csv.splitlines()[0].endswith(",checked,manual"), csv
    assert "north/IMG_0101.JPG,,,,,,,,Empty,,true," in csv.splitlines(), csv
    batch_out = json.loads(export(app, setup, "checked.json",
                                  {"format": "md-json", "results": "checked"}))
    assert batch_out["images"][0]["detections"] == [], batch_out["images"][0]
    assert batch_out["classification_categories"]["2"] == "red fox"


if __name__ == "__main__":
    harness.main([test_checks_made_from_the_keyboard_survive_sigkill,
                  test_a_batch_file_of_the_published_layout_is_opened_checked_and_exported],
                 alarm=230)

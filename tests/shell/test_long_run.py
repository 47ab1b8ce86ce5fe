"""Long runs in the desktop application, through the real page: Stop and continue, a run cut
off by SIGKILL offered again at the next start, the close question during a run, and the
suspend lock held while a run goes on. Every continued run must give the same CSV bytes as an
uninterrupted run of the command-line tool."""
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import harness

WAIT = 30
MODEL = "md_v5a.0.0-1280x1280.onnx"
IMAGES = 400
CALL_BASE = 1_000_000

# Counts the page's screens go through, every settle of the page's own calls, and the replies
# of the test's own calls.
RECORDER = """
window.__seen = [];
const record = () => {
  const text = document.body.innerText;
  if (window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
};
new MutationObserver(record).observe(document.body,
  {subtree: true, childList: true, characterData: true});
window.__settled = [];
window.__replies = {};
const settle = window.__veldari.settle;
window.__veldari.settle = (id, ok, value) => {
  if (id >= %d) { window.__replies[id] = {ok, value}; return; }
  window.__settled.push({id, ok, value});
  return settle(id, ok, value);
};
return true;
""" % CALL_BASE


def make_images(folder):
    """IMAGES photos in two folders, made from eight different ones, and one broken file."""
    os.makedirs(os.path.join(folder, "sub"))
    bases = []
    colours = ["white", "yellow", "magenta", "red", "black"]
    for n in range(8):
        base = os.path.join(folder, f"base{n}.jpg")
        left, top = (n % 8) * 40, (n * 3 % 8) * 30
        subprocess.run(["/usr/bin/convert", "-size", "320x240", "xc:black", "-fill",
                        colours[n % len(colours)], "-draw",
                        f"rectangle {left},{top} {left + 39},{top + 29}", base],
                       check=True, timeout=30)
        bases.append(base)
    for i in range(IMAGES - 9):
        where = "sub" if i % 3 == 0 else ""
        shutil.copyfile(bases[i % 8], os.path.join(folder, where, f"img{i:03d}.jpg"))
    with open(os.path.join(folder, "broken.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 not really a JPEG")


class Setup:
    """A folder of images, the resource folder with the fixture model, and the user's state
    and settings folders, shared by every start of the application in one test."""

    def __init__(self, args, stack):
        self.args = args
        self.stack = stack
        self.work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-long-"))
        self.resources = os.path.join(self.work, "resources")
        os.makedirs(self.resources)
        os.symlink(os.path.abspath(os.path.join(args.fixtures, "grid.onnx")),
                   os.path.join(self.resources, MODEL))
        self.folder = os.path.join(self.work, "images")
        make_images(self.folder)
        self.env = {"XDG_STATE_HOME": os.path.join(self.work, "state"),
                    "XDG_CONFIG_HOME": os.path.join(self.work, "config")}
        self.state = os.path.join(self.work, "state", "veldari-detector")

    def start(self, **kwargs):
        app = harness.App(self.stack, self.args.shell, page="app",
                          extra_args=[f"--resources={self.resources}"], env=self.env, **kwargs)
        harness.wait_for(app.display.main_window, WAIT, "the page to call showup")
        assert app.driver.script(RECORDER)
        return app

    def checkpoints(self):
        return glob.glob(os.path.join(self.state, "*.checkpoint"))

    def cli_csv(self):
        """The CSV of an uninterrupted run of the command-line tool."""
        out = os.path.join(self.work, "cli.csv")
        if not os.path.exists(out):
            subprocess.run([self.args.detect, "-m", os.path.join(self.resources, MODEL), "--csv",
                            out, self.folder], check=True, timeout=60, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def text(app):
    return app.driver.script("return document.body.innerText")


def wait_text(app, needle, what, timeout=WAIT):
    return app.driver.wait_script("return document.body.innerText.includes(arguments[0])",
                                  timeout, what, needle)


def choose(app, folder):
    """Chooses `folder` as a drop on the page does: the page asks is_dir and starts the run."""
    app.driver.script("window.__veldari.emit('file-drop', {paths: [arguments[0]]}); return true;",
                      folder)


def count_on_screen(app):
    found = re.search(r"(\d+) / (\d+) Images", text(app))
    return int(found.group(1)) if found else None


def wait_count(app, at_least):
    harness.wait_for(lambda: (count_on_screen(app) or 0) >= at_least, WAIT,
                     f"the run to reach {at_least} images", interval=0.02)


def counts_seen(app):
    """Every image count the progress screen showed, in order."""
    seen = app.driver.script("return window.__seen")
    counts = []
    for t in seen:
        found = re.search(r"(\d+) / (\d+) Images", t)
        if found:
            counts.append(int(found.group(1)))
    return counts


def exported_csv(app, setup, name):
    app.driver.script(
        "window.webkit.messageHandlers.veldari.postMessage(JSON.stringify("
        "{id: arguments[0], cmd: 'export', args: {format: 'csv', outputPath: arguments[1]}}));"
        "return true;", CALL_BASE + 1, os.path.join(setup.work, name))
    answer = app.driver.wait_script("return window.__replies[arguments[0]] || null", WAIT,
                                    "the export", CALL_BASE + 1)
    assert answer == {"ok": True, "value": None}, answer
    with open(os.path.join(setup.work, name), "rb") as f:
        return f.read()


def time_taken(app):
    """The summary's "time taken" in seconds."""
    found = re.search(r"time taken (\d+)h (\d+)m (\d+)s", text(app))
    assert found, text(app)
    hours, minutes, seconds = map(int, found.groups())
    return hours * 3600 + minutes * 60 + seconds


def test_stop_then_the_same_folder_continues_to_the_same_bytes(args, stack):
    setup = Setup(args, stack)
    app = setup.start()
    choose(app, setup.folder)
    wait_count(app, 1)
    # What the page shows of each segment is part of its time: a time taken below their sum
    # would have lost a segment.
    first_seen = time.monotonic()
    wait_count(app, 120)
    first_segment = time.monotonic() - first_seen
    app.driver.script("document.querySelector('.progress-stop').click(); return true;")
    wait_text(app, "Choose the same folder again to continue.", "the stopped line")
    line = re.search(r"Run stopped after (\d+) of (\d+) images\. Choose the same folder again "
                     r"to continue\.", text(app))
    assert line, text(app)
    done, total = int(line.group(1)), int(line.group(2))
    assert total == IMAGES and 120 <= done < IMAGES, (done, total)
    settled = app.driver.script("return window.__settled")
    assert {"ok": False, "value": "stopped"} in [
        {"ok": s["ok"], "value": s["value"]} for s in settled], settled
    assert len(setup.checkpoints()) == 1, os.listdir(setup.state)
    assert "Drop a folder" in text(app) or app.driver.script(
        "return document.querySelector('.app').dataset.screen") == "folder"

    app.driver.script("window.__seen = []; return true;")
    choose(app, setup.folder)
    wait_count(app, done + 1)
    second_seen = time.monotonic()
    wait_text(app, "Veldari CSV", "the export screen")
    second_segment = time.monotonic() - second_seen
    counts = [c for c in counts_seen(app) if c > 0]
    assert counts and counts[0] >= done, (done, counts[:5])
    wait_text(app, "time taken", "the summary")
    taken = time_taken(app)
    assert taken >= int(first_segment + second_segment - 0.5), (taken, first_segment,
                                                               second_segment)
    assert exported_csv(app, setup, "continued.csv") == setup.cli_csv()
    assert setup.checkpoints() == [], "the checkpoint outlived the completed run"


def test_a_killed_run_is_offered_at_the_next_start_and_continues(args, stack):
    setup = Setup(args, stack)
    first = setup.start()
    choose(first, setup.folder)
    # The checkpoint is written at once and grows with the first save, after 100 new images.
    files = harness.wait_for(setup.checkpoints, WAIT, "the checkpoint")
    start_size = os.path.getsize(files[0])
    harness.wait_for(lambda: os.path.getsize(files[0]) > start_size, WAIT, "the first save",
                     interval=0.01)
    os.kill(first.shell_pid(), signal.SIGKILL)
    assert len(setup.checkpoints()) == 1

    second = setup.start()
    wait_text(second, "Unfinished run:", "the unfinished run's line")
    line = second.driver.script("return document.querySelector('.unfinished-text').textContent")
    offer = re.search(r"Unfinished run: (.*), (\d+) of (\d+) images", line)
    # The folder's own name on the line, its whole path in the line's tip.
    assert offer and offer.group(1) == os.path.basename(setup.folder), line
    assert second.driver.script(
        "return document.querySelector('.unfinished-run [data-tip]').dataset.tip") == setup.folder
    saved = int(offer.group(2))
    assert 100 <= saved < IMAGES and int(offer.group(3)) == IMAGES, offer.group(0)
    second.driver.script(
        "[...document.querySelectorAll('.unfinished-run button')]"
        ".find(b => b.textContent === 'Continue').click(); return true;")
    wait_text(second, "Veldari CSV", "the export screen")
    counts = [c for c in counts_seen(second) if c > 0]
    assert counts and counts[0] >= saved, (saved, counts[:5])
    assert exported_csv(second, setup, "after-kill.csv") == setup.cli_csv()


def test_discard_removes_the_unfinished_run(args, stack):
    setup = Setup(args, stack)
    first = setup.start()
    choose(first, setup.folder)
    wait_count(first, 10)
    first.driver.script("document.querySelector('.progress-stop').click(); return true;")
    wait_text(first, "Run stopped after", "the stopped line")

    second = setup.start()
    wait_text(second, "Unfinished run:", "the unfinished run's line")
    second.driver.script(
        "[...document.querySelectorAll('.unfinished-run button')]"
        ".find(b => b.textContent === 'Discard').click(); return true;")
    harness.wait_for(lambda: not setup.checkpoints(), WAIT, "the checkpoint to go")
    assert "Unfinished run:" not in text(second)


class FakeLogind:
    def __init__(self, stack, display):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "fake_logind.py"),
             display.env["DBUS_SYSTEM_BUS_ADDRESS"]],
            stdout=subprocess.PIPE, text=True, env=display.env, start_new_session=True)
        stack.callback(harness.stop, self.process)
        assert self.process.stdout.readline().strip() == "ready"

    def line(self):
        return self.process.stdout.readline().strip()


def test_closing_during_a_run_asks_and_the_run_holds_off_suspend(args, stack):
    setup = Setup(args, stack)
    fake = []
    app = setup.start(system_bus=True,
                      before_start=lambda display: fake.append(FakeLogind(stack, display)))
    logind = fake[0]
    display = app.display
    choose(app, setup.folder)
    wait_count(app, 5)
    assert logind.line() == "inhibit sleep:idle Veldari_Detector A_run_is_in_progress block"

    display.run("xdotool", "key", "ctrl+q")
    question = harness.wait_for(lambda: display.windows_named("Run in Progress", True), WAIT,
                                "the close question")[0]
    before = count_on_screen(app)
    display.run("xdotool", "windowfocus", "--sync", str(question))
    display.run("xdotool", "key", "Return")  # the default answer: Keep Running
    harness.wait_for(lambda: not display.windows_named("Run in Progress", True), WAIT,
                     "the question to close")
    wait_count(app, before + 10)  # the run goes on
    window = display.main_window()
    assert window is not None
    display.run("xdotool", "windowfocus", "--sync", str(window))
    display.run("xdotool", "key", "ctrl+q")
    question = harness.wait_for(lambda: display.windows_named("Run in Progress", True), WAIT,
                                "the close question again")[0]
    display.run("xdotool", "windowfocus", "--sync", str(question))
    display.run("xdotool", "key", "shift+Tab", "Return")  # Stop and Quit
    shell_pid = app.shell_pid()
    harness.wait_for(lambda: not os.path.exists(f"/proc/{shell_pid}") or
                     open(f"/proc/{shell_pid}/stat").read().split()[2] == "Z", WAIT,
                     "the application to end")
    assert logind.line() == "released 1"
    assert len(setup.checkpoints()) == 1

    # The checkpoint it left continues to the same bytes.
    again = setup.start()
    wait_text(again, "Unfinished run:", "the unfinished run's line")
    choose(again, setup.folder)
    wait_text(again, "Veldari CSV", "the export screen")
    assert exported_csv(again, setup, "after-quit.csv") == setup.cli_csv()


def call(app, n, cmd, args):
    """A call through the page's message handler, answered to the test."""
    app.driver.script(
        "window.webkit.messageHandlers.veldari.postMessage(JSON.stringify("
        "{id: arguments[0], cmd: arguments[1], args: arguments[2]})); return true;",
        CALL_BASE + n, cmd, args)
    return app.driver.wait_script("return window.__replies[arguments[0]] || null", WAIT,
                                  cmd, CALL_BASE + n)


def test_the_export_screen_sums_up_and_writes_the_batch_file_and_names(args, stack):
    setup = Setup(args, stack)
    setup.env["SOURCE_DATE_EPOCH"] = "1766300000"
    app = setup.start()
    choose(app, setup.folder)
    wait_text(app, "MegaDetector JSON", "the export screen")
    wait_text(app, f"{IMAGES} images processed:", "the summary")
    summary = text(app)
    # Each of the eight photos is there once and in its copies; its colour (make_images) says
    # what the grid model finds in it.
    per_base = {n: sum(1 for i in range(IMAGES - 9) if i % 8 == n) + 1 for n in range(8)}
    kinds = {"white": "animals", "yellow": "animals", "magenta": "humans", "red": "vehicles",
             "black": "empty"}
    colours = ["white", "yellow", "magenta", "red", "black"]
    count = {k: 0 for k in kinds.values()}
    for n in range(8):
        count[kinds[colours[n % len(colours)]]] += per_base[n]
    expected = (f"{IMAGES} images processed: {count['animals']} with animals, "
                f"{count['humans']} with humans, {count['vehicles']} with vehicles, "
                f"{count['empty']} empty, 1 could not be read")
    assert expected in summary, summary
    assert "Threshold 0.1, time taken" in summary, summary
    assert "Batch output format read by Timelapse and other camera-trap tools." in summary
    app.driver.script("document.querySelector('.run-summary-toggle').click(); return true;")
    wait_text(app, "broken.jpg:", "the failed file")

    md = os.path.join(setup.work, "shell-md.json")
    assert call(app, 1, "export", {"format": "md-json", "outputPath": md}) == {"ok": True, "value": None}
    cli_md = os.path.join(setup.work, "cli-md.json")
    env = dict(os.environ, SOURCE_DATE_EPOCH=setup.env["SOURCE_DATE_EPOCH"])
    subprocess.run([args.detect, "-m", os.path.join(setup.resources, MODEL), "--md-json", cli_md,
                    setup.folder], check=True, timeout=60, capture_output=True, env=env)
    with open(md, "rb") as a, open(cli_md, "rb") as b:
        assert a.read() == b.read()

    # The completion box offers the folder; this desktop has no file manager, which is said.
    display = app.display
    done = harness.wait_for(lambda: display.windows_named("Export Complete", True), WAIT,
                            "the completion box")[0]
    display.run("xdotool", "windowfocus", "--sync", str(done))
    time.sleep(0.3)
    display.run("xdotool", "key", "shift+Tab", "Return")  # Open Folder
    harness.wait_for(lambda: display.windows_named("Cannot Open Folder", True), WAIT,
                     "the box saying no file manager could be started")

    # The save dialog opens beside the folder with its name; Return takes the suggestion.
    app.driver.script("document.querySelector('[data-format=\"csv\"] button').click(); return true;")
    dialog = harness.wait_for(lambda: display.windows_named("Save", True), WAIT, "the save dialog")[0]
    display.run("xdotool", "windowfocus", "--sync", str(dialog))
    time.sleep(0.3)
    display.run("xdotool", "key", "Return")
    suggested = os.path.join(setup.work, "images-detections.csv")
    harness.wait_for(lambda: os.path.exists(suggested), WAIT, "the CSV under its suggested name")


def test_settings_are_kept_across_starts_and_a_corrupt_file_is_ignored(args, stack):
    setup = Setup(args, stack)
    first = setup.start()
    assert call(first, 1, "save_settings",
                {"confidenceThreshold": 0.35, "includeSubfolders": False})["ok"]
    second = setup.start()

    def shown(app):
        app.driver.wait_script("return document.querySelector('.subfolders input') !== null", WAIT,
                               "the folder screen")
        time.sleep(0.5)  # the saved settings arrive after the first drawing
        box = app.driver.script("return document.querySelector('.subfolders input').checked")
        app.driver.script("document.querySelector('[aria-label=\"Settings\"]').click(); return true;")
        value = app.driver.wait_script(
            "const f = document.getElementById('confidence-threshold'); return f && f.value", WAIT,
            "the settings field")
        return value, box

    assert shown(second) == ("0.35", False)
    settings = os.path.join(setup.env["XDG_CONFIG_HOME"], "veldari-detector", "settings.json")
    with open(settings, "w") as f:
        f.write('{"confidenceThreshold": "high", ')
    third = setup.start()
    assert shown(third) == ("0.1", True)


if __name__ == "__main__":
    harness.main([test_stop_then_the_same_folder_continues_to_the_same_bytes,
                  test_a_killed_run_is_offered_at_the_next_start_and_continues,
                  test_discard_removes_the_unfinished_run,
                  test_closing_during_a_run_asks_and_the_run_holds_off_suspend,
                  test_the_export_screen_sums_up_and_writes_the_batch_file_and_names,
                  test_settings_are_kept_across_starts_and_a_corrupt_file_is_ignored], alarm=220)

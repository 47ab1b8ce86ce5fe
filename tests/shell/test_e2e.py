"""End to end through the real page: a run over a fixture folder with a fixture model, started
with `process` through the page's bridge, the page's screens, then the CSV and JSON exports,
which must equal those of the command-line tool for the same folder."""
import os
import re
import subprocess
import tempfile
import time

import harness
import test_drop

WAIT = 30
MODEL = "md_v5a.0.0-1280x1280.onnx"
CALL_BASE = 1_000_000  # far above the page's own call ids


def make_images(folder):
    """Two animals (one in a subfolder, a PNG), a human, an empty image and a broken file."""
    os.makedirs(os.path.join(folder, "sub"))
    convert = "/usr/bin/convert"
    def image(name, colour, cell):
        row, col = cell
        left, top = col * 80, row * 80
        subprocess.run([convert, "-size", "640x640", "xc:black", "-fill", colour, "-draw",
                        f"rectangle {left},{top} {left + 79},{top + 79}",
                        os.path.join(folder, name)], check=True, timeout=30)
    image("a.jpg", "white", (2, 3))
    image("sub/b.png", "yellow", (5, 1))
    image("c.JPG", "magenta", (4, 4))
    subprocess.run([convert, "-size", "320x200", "xc:black", os.path.join(folder, "d.jpg")],
                   check=True, timeout=30)
    with open(os.path.join(folder, "broken.jpg"), "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 not really a JPEG")


RECORDER = """
window.__seen = [];
const record = () => {
  const text = document.body.innerText;
  if (window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
};
new MutationObserver(record).observe(document.body,
  {subtree: true, childList: true, characterData: true});
window.__replies = {};
const settle = window.__veldari.settle;
window.__veldari.settle = (id, ok, value) => {
  if (id >= %d) { window.__replies[id] = {ok, value}; return; }
  return settle(id, ok, value);
};
return true;
""" % CALL_BASE


def send(app, id, cmd, args):
    """Posts one call exactly as the page does, through its message handler."""
    app.driver.script(
        "window.webkit.messageHandlers.veldari.postMessage(JSON.stringify("
        "{id: arguments[0], cmd: arguments[1], args: arguments[2]})); return true;",
        id, cmd, args)


def reply(app, id, what):
    return app.driver.wait_script("return window.__replies[arguments[0]] || null", WAIT, what, id)


def start(args, stack, screen="1280x1024"):
    model = os.path.join(args.fixtures, "grid.onnx")
    work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-e2e-"))
    # The shell resolves the model resource in a folder of the test's own.
    resources = os.path.join(work, "resources")
    os.makedirs(resources)
    os.symlink(model, os.path.join(resources, MODEL))
    folder = os.path.join(work, "images")
    make_images(folder)
    app = harness.App(stack, args.shell, page="app", extra_args=[f"--resources={resources}"],
                      screen=screen)
    # The real page shows the window itself once it has loaded.
    window = harness.wait_for(app.display.main_window, WAIT, "the page to call showup")
    assert app.driver.script(RECORDER)
    return model, work, folder, app, window


def test_a_run_and_its_exports_match_the_command_line_tool(args, stack):
    model, work, folder, app, window = start(args, stack)
    display = app.display

    send(app, CALL_BASE + 1, "process",
         {"path": folder, "confidenceThreshold": 0.1, "recursive": True})
    app.driver.wait_script("return document.body.innerText.includes('Veldari CSV')", WAIT,
                           "the export screen")
    assert reply(app, CALL_BASE + 1, "process") == {"ok": True, "value": None}
    seen = app.driver.script("return window.__seen")
    assert any("/ 5 Images" in text for text in seen), seen
    # The model's record of the compute device is on the shell's standard error (the driver's
    # log holds what its browser writes there).
    app.driver.log.flush()
    with open(app.driver.log.name) as f:
        log = f.read()
    assert "info opencv_yolov5::model: CUDA enabled device count: 0\n" in log, log
    harness.wait_for(lambda: display.window_info(window)["Width"] == "1000" and
                     display.window_info(window)["Height"] == "680", WAIT,
                     "the export screen's size")
    # The overview beside the summary, per folder as make_images made them.
    rows = app.driver.wait_script(
        "const rows = [...document.querySelectorAll('.overview-table tbody tr')];"
        "return rows.length ? rows.map(r => [...r.children].map(c => c.textContent)) : null;",
        WAIT, "the overview's table")
    assert rows == [["(top folder)", "4", "1", "1", "0", "1", "1"],
                    ["sub", "1", "1", "0", "0", "0", "0"]], rows

    outputs = {}
    for n, fmt in enumerate(["csv", "json"], start=2):
        outputs[fmt] = os.path.join(work, f"shell.{fmt}")
        send(app, CALL_BASE + n, "export", {"format": fmt, "outputPath": outputs[fmt]})
        assert reply(app, CALL_BASE + n, f"export {fmt}") == {"ok": True, "value": None}
    boxes = harness.wait_for(lambda: len(display.windows_named("Export Complete", True)) == 2,
                             WAIT, "two message boxes")
    assert boxes

    cli_csv = os.path.join(work, "cli.csv")
    cli_json = os.path.join(work, "cli.json")
    subprocess.run([args.detect, "-m", model, "--csv", cli_csv, "--json", cli_json, folder],
                   check=True, timeout=60, capture_output=True)
    for fmt, cli in [("csv", cli_csv), ("json", cli_json)]:
        with open(outputs[fmt], "rb") as a, open(cli, "rb") as b:
            shell_bytes, cli_bytes = a.read(), b.read()
        assert shell_bytes == cli_bytes, f"{fmt} differs:\n{shell_bytes[:400]}\n{cli_bytes[:400]}"
    # The files hold the run: every image, with detections for the three coloured ones.
    with open(outputs["csv"]) as f:
        csv_text = f.read()
    for name in ["a.jpg", "sub/b.png", "c.JPG"]:
        assert name in csv_text, csv_text
    with open(outputs["json"]) as f:
        json_text = f.read()
    for name in ["a.jpg", "sub/b.png", "c.JPG", "d.jpg", "broken.jpg"]:
        assert name in json_text, json_text


def test_a_folder_dropped_on_the_page_is_processed(args, stack):
    model, work, folder, app, window = start(args, stack)
    display = app.display
    display.run("xdotool", "windowmove", "--sync", str(window), "300", "200")
    test_drop.start_drag_source(args, app, stack, folder)
    display.run("xdotool", "mousemove", *map(str, test_drop.SOURCE))
    display.run("xdotool", "mousedown", "1")
    test_drop.glide(app, test_drop.SOURCE, (550, 350))
    display.run("xdotool", "mouseup", "1")
    # The page checks the path with is_dir and starts the run itself.
    app.driver.wait_script("return document.body.innerText.includes('Veldari CSV')", WAIT,
                           "the export screen")
    seen = app.driver.script("return window.__seen")
    assert any("/ 5 Images" in text for text in seen), seen

    shell_csv = os.path.join(work, "shell.csv")
    send(app, CALL_BASE + 1, "export", {"format": "csv", "outputPath": shell_csv})
    assert reply(app, CALL_BASE + 1, "export csv") == {"ok": True, "value": None}
    cli_csv = os.path.join(work, "cli.csv")
    subprocess.run([args.detect, "-m", model, "--csv", cli_csv, folder], check=True, timeout=60,
                   capture_output=True)
    with open(shell_csv, "rb") as a, open(cli_csv, "rb") as b:
        assert a.read() == b.read()


def on_screen_rect(app, window, selector):
    """The screen rectangle (left, top, right, bottom) of the first element matching `selector`."""
    info = app.display.window_info(window)
    left, top = int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])
    r = app.driver.script("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                          "return [r.left, r.top, r.right, r.bottom];", selector)
    return left + r[0], top + r[1], left + r[2], top + r[3]


def test_on_a_laptop_screen_new_run_is_reached_with_the_mouse(args, stack):
    width, height = 1366, 768
    model, work, folder, app, window = start(args, stack, screen=f"{width}x{height}")
    display = app.display
    send(app, CALL_BASE + 1, "process",
         {"path": folder, "confidenceThreshold": 0.1, "recursive": True})
    app.driver.wait_script("return document.body.innerText.includes('Veldari CSV')", WAIT,
                           "the export screen")
    time.sleep(0.5)  # the window takes the export screen's size

    def inside_screen(rect):
        return rect[0] >= 0 and rect[1] >= 0 and rect[2] <= width and rect[3] <= height

    info = display.window_info(window)
    assert int(info["Height"]) <= height and int(info["Width"]) <= width, info
    # As a user would: the wheel over the page until New Run is on the screen, then a click.
    for _ in range(20):
        rect = on_screen_rect(app, window, ".new-run")
        if inside_screen(rect):
            break
        display.run("xdotool", "mousemove", str(width // 3), str(height // 2), "click", "5")
        time.sleep(0.1)
    assert inside_screen(rect), f"New Run at {rect} is off the {width}x{height} screen"
    x, y = int((rect[0] + rect[2]) / 2), int((rect[1] + rect[3]) / 2)
    display.run("xdotool", "mousemove", str(x), str(y), "click", "1")
    app.driver.wait_script(
        "return document.body.innerText.includes(\"Drag 'n' drop your Camera Trap Image Folder\")",
        WAIT, "the folder screen after New Run")


def native_tooltips(display):
    """The tooltip windows of GTK's own (a `title` in the page) on the screen."""
    tree = display.run("xwininfo", "-root", "-tree").stdout
    shown = []
    for window in re.findall(r"^     (0x[0-9a-f]+) ", tree, re.M):
        kind = display.prop(window, "_NET_WM_WINDOW_TYPE")
        if ("_NET_WM_WINDOW_TYPE_TOOLTIP" in kind and
                display.window_info(window)["Map State"] == "IsViewable"):
            shown.append(window)
    return shown


def test_a_tooltip_goes_with_its_view_under_a_resting_pointer(args, stack):
    """The pointer rests on the gear: the page's own tip shows, never the web view's, which
    would stay on the screen after the gear has gone. A run then replaces the folder screen
    without the pointer moving: the tip goes with the gear."""
    _, _, folder, app, window = start(args, stack)
    tip = "const t = document.querySelector('[role=tooltip]'); return t ? t.textContent : null;"
    rect = on_screen_rect(app, window, ".gear-button")
    x, y = int((rect[0] + rect[2]) / 2), int((rect[1] + rect[3]) / 2)
    app.display.run("xdotool", "mousemove", str(x), str(y))
    assert app.driver.wait_script(tip, WAIT, "the gear's tip") == "Settings"
    time.sleep(1.5)  # GTK shows its tooltips after half a second
    assert native_tooltips(app.display) == []
    send(app, CALL_BASE + 1, "process",
         {"path": folder, "confidenceThreshold": 0.1, "recursive": True})
    app.driver.wait_script("return !document.querySelector('.gear-button')", WAIT,
                           "the folder screen to go")
    time.sleep(0.5)
    assert app.driver.script(tip) is None, "the gear's tip stayed"
    assert native_tooltips(app.display) == []


def test_without_a_model_the_folder_screen_says_so_before_anything_is_chosen(args, stack):
    work = stack.enter_context(tempfile.TemporaryDirectory(prefix="veldari-e2e-"))
    resources = os.path.join(work, "resources")  # the model is not there (yet)
    os.makedirs(resources)
    app = harness.App(stack, args.shell, page="app", extra_args=[f"--resources={resources}"])
    window = harness.wait_for(app.display.main_window, WAIT, "the page to call showup")
    text = app.driver.wait_script(
        "const n = document.querySelector('[role=status]');"
        "return n && n.textContent.includes('No model file found') ? n.textContent : null;",
        WAIT, "the missing model's notice")
    folder = os.path.join(app.display.env["HOME"], ".local/share/veldari-detector")
    assert text == (f"No model file found. Put {MODEL} into {folder}, "
                    "or run: veldari-detect install-model FILE"), text
    assert app.driver.script(
        "return [...document.querySelectorAll('button')]"
        ".find(b => b.textContent === 'Select Folder').disabled")
    # On screen, before any folder: the notice's red edge at the top left of the window.
    image = app.display.screenshot_ppm(window)
    red = [harness.pixel(image, x, 30) for x in range(18, 26)]
    assert any(r > 150 and g < 120 and b < 120 for r, g, b in red), red

    # The model arrives while the window is in the background; focus brings the check again.
    os.symlink(os.path.join(args.fixtures, "grid.onnx"), os.path.join(resources, MODEL))
    root = app.display.run("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0]
    app.display.run("xdotool", "windowfocus", str(int(root, 16)))
    app.display.run("xdotool", "windowfocus", "--sync", str(window))
    app.driver.wait_script(
        "return ![...document.querySelectorAll('[role=status]')]"
        ".some(n => n.textContent.includes('No model file found'))", WAIT,
        "the notice to go once the window has focus again")
    assert not app.driver.script(
        "return [...document.querySelectorAll('button')]"
        ".find(b => b.textContent === 'Select Folder').disabled")


if __name__ == "__main__":
    harness.main([test_a_run_and_its_exports_match_the_command_line_tool,
                  test_a_folder_dropped_on_the_page_is_processed,
                  test_on_a_laptop_screen_new_run_is_reached_with_the_mouse,
                  test_a_tooltip_goes_with_its_view_under_a_resting_pointer,
                  test_without_a_model_the_folder_screen_says_so_before_anything_is_chosen])

"""The native dialogs: the folder picker opens in the home folder and answers a path or null;
the save dialog offers the default name and asks before replacing a file."""
import os
import time

import harness

WAIT = 10


def open_app(args, stack):
    app = harness.App(stack, args.shell)
    app.driver.wait_script("return document.getElementById('status').textContent === 'ready'",
                           WAIT, "the test page")
    assert app.driver.call("showup")["ok"]
    harness.wait_for(app.display.main_window, WAIT, "the window")
    return app


def start(app, cmd, cmd_args):
    """Starts a call without waiting for it; `answer` then reads its outcome."""
    app.driver.script("window.answer = undefined; window.testPage.outcome(arguments[0],"
                      " arguments[1]).then(v => window.answer = v); return true;", cmd, cmd_args)


def answer(app):
    return app.driver.wait_script("return window.answer === undefined ? null : window.answer",
                                  WAIT, "the dialog's answer")


def dialog(app, title, known=()):
    found = harness.wait_for(
        lambda: [w for w in app.display.windows_named(title, True) if w not in known], WAIT,
        f"the {title!r} dialog")
    app.display.run("xdotool", "windowfocus", "--sync", str(found[0]))
    time.sleep(0.3)  # the dialog's widgets take the keyboard once it has focus
    return found[0]


def new_window(app, before):
    """A window that appeared since `before` (the confirmation has no title of its own)."""
    def appeared():
        out = app.display.run("xdotool", "search", "--onlyvisible", "--name", "", check=False)
        return [int(w) for w in out.stdout.split() if int(w) not in before]
    return harness.wait_for(appeared, WAIT, "a new window")[0]


def visible_windows(app):
    out = app.display.run("xdotool", "search", "--onlyvisible", "--name", "", check=False)
    return {int(w) for w in out.stdout.split()}


def test_the_folder_picker_opens_at_home_and_answers_a_path_or_null(args, stack):
    app = open_app(args, stack)
    home = app.display.env["HOME"]
    start(app, "shell:open_folder", {})
    dialog(app, "Select Folder")
    app.display.run("xdotool", "key", "Return")  # selects the folder it opened in
    assert answer(app) == {"ok": True, "value": home}

    start(app, "shell:open_folder", {})
    dialog(app, "Select Folder")
    app.display.run("xdotool", "key", "Escape")
    assert answer(app) == {"ok": True, "value": None}
    harness.wait_for(lambda: not app.display.windows_named("Select Folder", True), WAIT,
                     "the dialog to close")


def test_the_save_dialog_offers_the_name_and_confirms_replacing(args, stack):
    app = open_app(args, stack)
    home = app.display.env["HOME"]
    target = os.path.join(home, "vd.0.1.0.csv")
    start(app, "shell:save_file", {"defaultName": "vd.0.1.0.csv"})
    dialog(app, "Save")
    app.display.run("xdotool", "key", "Return")
    assert answer(app) == {"ok": True, "value": target}

    with open(target, "w") as f:
        f.write("old\n")
    start(app, "shell:save_file", {"defaultName": "vd.0.1.0.csv"})
    save = dialog(app, "Save")
    before = visible_windows(app)
    app.display.run("xdotool", "key", "Return")
    confirm = new_window(app, before)
    time.sleep(0.5)
    assert app.driver.script("return window.answer === undefined"), "answered before confirming"
    app.display.run("xdotool", "windowfocus", "--sync", str(confirm))
    time.sleep(0.3)
    app.display.run("xdotool", "key", "Escape")  # not replacing: back to the save dialog
    time.sleep(0.3)
    assert app.driver.script("return window.answer === undefined")
    app.display.run("xdotool", "windowfocus", "--sync", str(save))
    time.sleep(0.3)
    app.display.run("xdotool", "key", "Escape")
    assert answer(app) == {"ok": True, "value": None}
    with open(target) as f:
        assert f.read() == "old\n"


if __name__ == "__main__":
    harness.main([test_the_folder_picker_opens_at_home_and_answers_a_path_or_null,
                  test_the_save_dialog_offers_the_name_and_confirms_replacing])

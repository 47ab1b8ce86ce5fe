"""The native dialogs: the folder picker opens in the home folder and answers a path or null;
the open dialog answers the file chosen; the save dialog offers the default name and asks
before replacing a file."""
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


def test_only_the_picker_that_offers_a_name_makes_a_folder(args, stack):
    """A typed name and Return. The picker of the folder to process takes a folder that exists
    and makes none: a name that does not exist (as completion leaves one: "Site_" of "Site_A"
    and "Site_B") is refused with a message and the picker stays. The picker of an image set's
    folder, which offers a name, makes the typed one."""
    app = open_app(args, stack)
    home = app.display.env["HOME"]
    traps = os.path.join(home, "traps")
    for site in ("Site_A", "Site_B"):
        os.makedirs(os.path.join(traps, site))
    made = []
    for cmd_args, name, outcome in [({"folder": traps}, "Site_", "refused"),
                                    ({"folder": traps}, "Site_A", "chosen"),
                                    ({"folder": traps, "name": "Site_A-selected"}, "Site_C", "made")]:
        start(app, "shell:open_folder", cmd_args)
        picker = dialog(app, "Select Folder")
        typed = os.path.join(traps, name)
        # The location field opens with the first character typed.
        app.display.run("xdotool", "type", "--delay", "40", typed)
        time.sleep(0.5)
        app.display.run("xdotool", "key", "Return")
        if outcome == "refused":
            box = dialog(app, "No Such Folder")
            app.display.run("xdotool", "key", "Return")
            harness.wait_for(lambda: not app.display.windows_named("No Such Folder", True), WAIT,
                             "the message to close")
            assert app.driver.script("return window.answer === undefined"), "answered"
            assert picker in app.display.windows_named("Select Folder", True), "the picker went"
            app.display.run("xdotool", "windowfocus", "--sync", str(picker))
            time.sleep(0.3)
            # The first Escape may only close the location field's completion.
            for _ in range(3):
                app.display.run("xdotool", "key", "Escape")
                time.sleep(0.5)
                if app.driver.script("return window.answer !== undefined"):
                    break
            assert answer(app) == {"ok": True, "value": None}
        else:
            assert answer(app) == {"ok": True, "value": typed}
        if outcome == "made":
            made.append(name)
        assert sorted(os.listdir(traps)) == sorted(["Site_A", "Site_B", *made]), outcome
        harness.wait_for(lambda: picker not in app.display.windows_named("Select Folder", True),
                         WAIT, "the picker to close")


def test_the_open_dialog_answers_the_file_chosen_or_null(args, stack):
    app = open_app(args, stack)
    home = app.display.env["HOME"]
    folder = os.path.join(home, "survey")
    os.makedirs(folder)
    target = os.path.join(folder, "survey.md.json")
    with open(target, "w") as f:
        f.write("{}\n")
    start(app, "shell:open_file", {"folder": folder})
    dialog(app, "Open")
    app.display.run("xdotool", "key", "ctrl+l")  # the location field
    time.sleep(0.3)
    app.display.run("xdotool", "type", "--delay", "20", target)
    app.display.run("xdotool", "key", "Return")
    assert answer(app) == {"ok": True, "value": target}

    start(app, "shell:open_file", {"folder": None})
    dialog(app, "Open")
    app.display.run("xdotool", "key", "Escape")
    assert answer(app) == {"ok": True, "value": None}
    # A folder that is not text is refused before any dialog opens.
    start(app, "shell:open_file", {"folder": 7})
    assert answer(app) == {"ok": False, "value":
                           "invalid args `folder` for command `shell:open_file`: expected a string"}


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
                  test_only_the_picker_that_offers_a_name_makes_a_folder,
                  test_the_open_dialog_answers_the_file_chosen_or_null,
                  test_the_save_dialog_offers_the_name_and_confirms_replacing])

"""The page bridge and the page's confinement: order of events and replies, replies for an
earlier page load, rejections, the packaged files, and that nothing leaves the app's scheme."""
import http.server
import threading
import time

import harness

WAIT = 10


def page_ready(app):
    app.driver.wait_script("return document.getElementById('status').textContent === 'ready'",
                           WAIT, "the test page")


def test_events_and_replies_arrive_in_the_order_they_were_produced(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    count = 300
    assert app.driver.call("test:burst", {"count": count}) == {"ok": True, "value": count}
    log = app.driver.script("return window.testPage.log")
    seen = [entry["payload"]["n"] for entry in log if entry.get("name") == "test-event"]
    assert seen == list(range(count)), seen[:10]
    # The reply, produced after the last event, comes after it.
    last_event = max(i for i, e in enumerate(log) if e.get("name") == "test-event")
    settle = next(i for i, e in enumerate(log) if e["kind"] == "settle" and e["value"] == count)
    assert settle > last_event


def test_replies_for_an_earlier_page_load_are_dropped(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    first = app.driver.script("return window.testPage.loadedAt")
    # The old page's call 1 answers after the reload, while the new page's call 1 waits.
    app.driver.script_across_unload(
        "window.testPage.call('test:delayed', {ms: 700, value: 'old'});"
        "setTimeout(() => location.reload(), 50); return true;")
    app.driver.wait_script("return window.testPage && window.testPage.loadedAt !== arguments[0]"
                           " && document.getElementById('status').textContent === 'ready'",
                           WAIT, "the reloaded page", first)
    reply = app.driver.call("test:delayed", {"ms": 1500, "value": "new"})
    assert reply == {"ok": True, "value": "new"}, reply
    log = app.driver.script("return window.testPage.log")
    assert all(e.get("value") != "old" for e in log), log


def test_calls_that_cannot_run_are_rejected_with_a_text(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    cases = [
        ("Process", {}, "command Process not found"),
        ("shell:open_window", {}, "command shell:open_window not found"),
        ("shell:save_file", {"defaultName": 3},
         "invalid args `defaultName` for command `shell:save_file`: expected a string"),
    ]
    for cmd, cmd_args, text in cases:
        assert app.driver.call(cmd, cmd_args) == {"ok": False, "value": text}, cmd
    # A message whose arguments are not an object is answered, not run.
    app.driver.script("window.testPage.log.length = 0;"
                      "window.webkit.messageHandlers.veldari.postMessage("
                      "JSON.stringify({id: 900, cmd: 'showup', args: [1]})); return true;")
    reply = app.driver.wait_script("return window.testPage.log.length && window.testPage.log",
                                   WAIT, "the rejection")
    assert reply == [{"kind": "settle", "id": 900, "ok": False,
                      "value": "the arguments of showup are not an object"}], reply
    assert app.display.windows_named(harness.TITLE, visible_only=True) == []


def test_packaged_files_have_their_types_and_missing_ones_are_404(args, stack):
    app = harness.App(stack, args.shell)
    page_ready(app)
    fetch = ("const done = arguments[arguments.length - 1];"
             "fetch(arguments[0]).then(async r => done({status: r.status,"
             " type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),"
             " body: await r.text()}), e => done({error: String(e)}));")
    def get(path):
        return app.driver._request("POST", f"/session/{app.driver.session}/execute/async",
                                   {"script": fetch, "args": [path]})
    nested = get("/sub/nested.js")
    assert nested["status"] == 200 and nested["type"] == "text/javascript; charset=utf-8", nested
    assert "default-src 'self'" in nested["csp"] and "frame-src 'none'" in nested["csp"], nested
    data = get("/data.json")
    assert data["type"] == "application/json; charset=utf-8" and '"answer": 42' in data["body"]
    assert get("/style.css")["type"] == "text/css; charset=utf-8"
    # (dot segments never get here: the URL parser resolves them first)
    for missing in ["/missing.js", "/sub/", "/index.html/x", "/Index.html"]:
        assert get(missing)["status"] == 404, missing
    # The module imported by path runs: its type was right.
    value = app.driver._request(
        "POST", f"/session/{app.driver.session}/execute/async",
        {"script": "const done = arguments[0]; import('/sub/nested.js').then(m => done(m.nested),"
                   " e => done(String(e)));", "args": []})
    assert value == "sub"


class Listener:
    """A local HTTP server that counts the requests it gets."""

    def __init__(self, stack):
        self.hits = []
        hits = self.hits

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the server's naming
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        stack.callback(self.server.shutdown)


def test_the_page_cannot_reach_out_navigate_away_or_open_windows(args, stack):
    listener = Listener(stack)
    app = harness.App(stack, args.shell)
    page_ready(app)
    outcome = app.driver._request(
        "POST", f"/session/{app.driver.session}/execute/async", timeout=WAIT * 3, body={"script": """
const [base, done] = arguments;
const results = {};
const img = new Image(); img.src = base + '/image.png';
const frame = document.createElement('iframe'); frame.src = base + '/frame';
document.body.appendChild(frame);
const blank = document.createElement('iframe'); document.body.appendChild(blank);
results.blankFrameHandler = typeof (blank.contentWindow.webkit);
results.opened = window.open(base + '/window') === null;
fetch(base + '/fetch').then(() => results.fetch = 'loaded', e => results.fetch = 'refused');
const xhr = new XMLHttpRequest(); xhr.open('GET', base + '/xhr');
xhr.onerror = () => results.xhr = 'refused'; xhr.onload = () => results.xhr = 'loaded'; xhr.send();
Notification.requestPermission().then(p => results.notification = p, e => results.notification = String(e));
setTimeout(() => { location.href = base + '/navigate'; }, 100);
// Done once every attempt has been answered (ctest's timeout bounds the wait).
const check = () => ['fetch', 'xhr', 'notification'].every(k => k in results)
    ? setTimeout(() => done(results), 300) : setTimeout(check, 50);
check();
""", "args": [listener.url]})
    assert outcome["opened"], outcome
    assert outcome["fetch"] == "refused" and outcome["xhr"] == "refused", outcome
    assert outcome["notification"] == "denied", outcome
    assert outcome["blankFrameHandler"] == "undefined", outcome
    time.sleep(0.5)
    assert app.driver.script("return location.href") == "veldari://app/index.html"
    assert listener.hits == [], listener.hits


if __name__ == "__main__":
    harness.main([test_events_and_replies_arrive_in_the_order_they_were_produced,
                  test_replies_for_an_earlier_page_load_are_dropped,
                  test_calls_that_cannot_run_are_rejected_with_a_text,
                  test_packaged_files_have_their_types_and_missing_ones_are_404,
                  test_the_page_cannot_reach_out_navigate_away_or_open_windows])

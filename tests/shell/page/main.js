// A minimal page for the shell's tests: the same protocol as the real page, plus hooks that
// the tests drive through WebDriver. It never calls showup by itself.
let nextId = 1;
const pending = new Map();
const events = [];
const log = [];

window.__veldari = {
  settle(id, ok, value) {
    log.push({ kind: "settle", id, ok, value });
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    (ok ? call.resolve : call.reject)(value);
  },
  emit(name, payload) {
    log.push({ kind: "event", name, payload });
    events.push({ name, payload });
  },
};

function call(cmd, args = {}) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.veldari.postMessage(JSON.stringify({ id, cmd, args }));
  });
}

// Settles with {ok, value} so a test can see rejections as data.
function outcome(cmd, args) {
  return call(cmd, args).then(
    (value) => ({ ok: true, value }),
    (value) => ({ ok: false, value }),
  );
}

window.testPage = { call, outcome, events, log, loadedAt: Date.now() };
document.getElementById("status").textContent = "ready";

// A stand-in for the desktop shell, injected before the page's own script. It records every
// call the page makes and answers them the way the test asks (docs/bridge.md).
(() => {
  const host = {
    calls: [],
    // cmd -> list of { ok, value } answers, used one per call in order of arrival.
    queued: {},
    // cmd -> { ok, value } answer for every call that finds no queued one.
    defaults: {
      showup: { ok: true, value: null },
      model_status: {
        ok: true,
        value: {
          found: true,
          fileName: "md_v5a.0.0-1280x1280.onnx",
          folder: "/home/user/.local/share/veldari-detector",
          installCommand: "veldari-detect install-model FILE",
        },
      },
      "shell:set_window_size": { ok: true, value: null },
      "shell:set_title": { ok: true, value: null },
      save_checks: { ok: true, value: null },
    },
    // path -> answer of is_dir; paths not listed are not folders.
    dirs: {},
    windowSizes: [],
  };

  function answerFor(call) {
    const queue = host.queued[call.cmd];
    if (queue && queue.length) return queue.shift();
    if (call.cmd === "is_dir") return { ok: true, value: host.dirs[call.args.path] === true };
    return host.defaults[call.cmd];
  }

  host.queue = (cmd, ok, value) => {
    (host.queued[cmd] ||= []).push({ ok, value });
  };
  host.settle = (id, ok, value) => window.__veldari.settle(id, ok, value);
  host.emit = (name, payload) => window.__veldari.emit(name, payload);
  host.callsOf = (cmd) => host.calls.filter((c) => c.cmd === cmd);
  host.pendingOf = (cmd) => host.calls.filter((c) => c.cmd === cmd && !c.settled);

  window.webkit = {
    messageHandlers: {
      veldari: {
        postMessage(message) {
          if (typeof message !== "string") throw new Error("the page must send JSON text");
          const call = { ...JSON.parse(message), settled: false };
          host.calls.push(call);
          if (call.cmd === "shell:set_window_size") host.windowSizes.push(call.args);
          const answer = answerFor(call);
          if (!answer) return; // left pending for the test to settle
          setTimeout(() => {
            call.settled = true;
            window.__veldari.settle(call.id, answer.ok, answer.value);
          }, 0);
        },
      },
    },
  };
  const settle = host.settle;
  host.settle = (id, ok, value) => {
    const call = host.calls.find((c) => c.id === id);
    if (call) call.settled = true;
    settle(id, ok, value);
  };
  window.__fakeHost = host;
  // The shell serves the run's pictures from its own scheme; the test server has them here.
  window.__veldariPictureBase = "/test-pictures/";
})();

// Drives the shell from inside its own page and reports to standard error
// through webui_log, where the process tests read it.
const shell = window.__VELK_SHELL__;
const log = (msg, ...args) => shell.invoke("webui_log", { level: "info", msg, args }).catch(() => {});
const outcome = (p) => p.then((v) => "ok " + JSON.stringify(v), (e) => "refused " + e);

requestAnimationFrame(() => requestAnimationFrame(() => log("first-paint")));

(async () => {
  const replies = [];
  const channel = new shell.Channel((bytes) => {
    replies.push(Array.from(bytes).join(","));
    if (replies.length === 2) log("echo", replies.join(" | "));
  });
  await shell.invoke("rpc_init", { channel });
  await shell.invoke("rpc_send", new Uint8Array([1, 2, 3]));
  await shell.invoke("rpc_send", new Uint8Array([4, 5]));

  log("grant is_maximized", await outcome(shell.invoke("plugin:window|is_maximized", { label: "main" })));
  log("grant set_title", await outcome(shell.invoke("plugin:window|set_title", { label: "main", value: "x" })));
  log("grant open_url http", await outcome(shell.invoke("plugin:opener|open_url", { url: "http://127.0.0.1:39999/" })));
  log("command dashboard_close", await outcome(shell.invoke("dashboard_close")));
  log("camera", await navigator.mediaDevices.getUserMedia({ video: true }).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); return "granted"; },
      (e) => "refused " + e.name));

  // Leaving our origin is refused; the page stays and says so.
  location.href = "https://127.0.0.1:39999/away";
  setTimeout(() => {
    log("still-here", location.href);
    document.getElementById("outside").click();
    setTimeout(() => log("link-clicked", location.href), 300);
  }, 300);
})();

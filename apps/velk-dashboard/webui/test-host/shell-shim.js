// Stands in for the desktop shell's page-side interface inside a plain
// browser: every command goes over a WebSocket to the test host, and the
// host's channel messages come back the same way. Loaded before the page's
// own script by the test host only.
(function () {
  var ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/__velk_ipc');
  var queue = [];
  var pending = {};
  var callbacks = {};
  var nextId = 1;

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }
  function fromBase64(text) {
    var s = atob(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function send(message) {
    var text = JSON.stringify(message);
    if (ws.readyState === 1) ws.send(text);
    else queue.push(text);
  }

  ws.onopen = function () {
    for (var i = 0; i < queue.length; i++) ws.send(queue[i]);
    queue = [];
  };
  ws.onmessage = function (event) {
    var m = JSON.parse(event.data);
    if (m.t === 'reply') {
      var p = pending[m.id];
      delete pending[m.id];
      if (p) (m.ok ? p.resolve(m.value) : p.reject(m.error));
    } else if (m.t === 'channel') {
      var id = Number(String(m.channel).split(':')[1]);
      if (callbacks[id]) callbacks[id](fromBase64(m.bytes));
    }
  };

  window.__TAURI_INTERNALS__ = {
    metadata: { currentWindow: { label: 'main' } },
    transformCallback: function (callback) {
      var id = nextId++;
      callbacks[id] = callback;
      return id;
    },
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending[id] = { resolve: resolve, reject: reject };
        if (args instanceof Uint8Array) send({ t: 'invoke', id: id, cmd: cmd, bytes: toBase64(args) });
        else send({ t: 'invoke', id: id, cmd: cmd, args: args === undefined ? {} : args });
      });
    },
  };
})();

// Stands in for the desktop shell's page-side interface inside a plain
// browser, with the same shape as the shell's own (invoke, Channel, label):
// every command goes over a WebSocket to the test host, and the host's
// channel messages come back the same way. Loaded before the page's own
// script by the test host only.
(function () {
  var ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/__velk_ipc');
  var queue = [];
  var pending = {};
  var channels = {};
  var nextChannel = 1;
  var nextCall = 1;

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
      var channel = channels[Number(String(m.channel).split(':')[1])];
      if (channel) channel.onmessage(fromBase64(m.bytes));
    }
  };

  function Channel(onmessage) {
    this.id = nextChannel++;
    this.onmessage = onmessage || function () {};
    channels[this.id] = this;
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  function invoke(cmd, payload) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending[id] = { resolve: resolve, reject: reject };
      if (payload instanceof Uint8Array) send({ t: 'invoke', id: id, cmd: cmd, bytes: toBase64(payload) });
      else send({ t: 'invoke', id: id, cmd: cmd, args: JSON.parse(JSON.stringify(payload === undefined ? {} : payload)) });
    });
  }

  window.__VELK_SHELL__ = Object.freeze({ invoke: invoke, Channel: Channel, label: 'main' });
})();

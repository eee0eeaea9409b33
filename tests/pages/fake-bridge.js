// Stand-in for the native page bridge, injected before any page script runs.
// window.__ZARN_FAKE_SETUP (set by an earlier init script) gives the answers:
//   answers[command] = { value } | { reject: "sentence" } | { defer: true } | [spec, spec, …]
// A list is consumed call by call; its last spec then answers every further call.
// A command with no answer is rejected, as the shell rejects a command it does not know.
(function () {
  'use strict';
  var setup = window.__ZARN_FAKE_SETUP || {};
  var answers = setup.answers || {};
  var calls = [];
  var pending = {};
  var listeners = {};
  var violations = [];
  var nextId = 1;

  function clone(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  // Replies arrive in a later task, like the native ones, and do not depend on timers
  // (tests may install a fake clock).
  var channel = new MessageChannel();
  var queue = [];
  channel.port1.onmessage = function () {
    var job = queue.shift();
    if (job) job();
  };
  function later(job) {
    queue.push(job);
    channel.port2.postMessage(0);
  }

  function specFor(command) {
    var a = answers[command];
    if (Array.isArray(a)) return a.length > 1 ? a.shift() : a[0];
    return a;
  }

  function invoke(command, args) {
    var id = nextId++;
    calls.push({ id: id, command: String(command), args: clone(args === undefined ? null : args) });
    var spec = specFor(command);
    return new Promise(function (resolve, reject) {
      if (!spec) {
        later(function () { reject('command ' + command + ' not found'); });
      } else if (spec.defer) {
        pending[id] = { command: command, resolve: resolve, reject: reject };
      } else if (Object.prototype.hasOwnProperty.call(spec, 'reject')) {
        later(function () { reject(spec.reject); });
      } else {
        var value = clone(spec.value === undefined ? null : spec.value);
        later(function () { resolve(value); });
      }
    });
  }

  function listen(event, handler) {
    var list = listeners[event] || (listeners[event] = []);
    list.push(handler);
    return Promise.resolve(function unlisten() {
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  var bridge = Object.freeze({ invoke: invoke, listen: listen });
  Object.defineProperty(window, 'ZARN_BRIDGE', { value: bridge, enumerable: true });

  document.addEventListener('securitypolicyviolation', function (e) {
    violations.push(e.violatedDirective + ' ' + (e.blockedURI || '') + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
  });

  window.__zarnFake = {
    calls: calls,
    violations: violations,
    answer: function (command, spec) { answers[command] = spec; },
    pendingIds: function (command) {
      return Object.keys(pending).map(Number).filter(function (id) {
        return !command || pending[id].command === command;
      });
    },
    resolve: function (id, value) {
      var p = pending[id];
      if (!p) throw new Error('no pending call ' + id);
      delete pending[id];
      p.resolve(clone(value === undefined ? null : value));
    },
    reject: function (id, text) {
      var p = pending[id];
      if (!p) throw new Error('no pending call ' + id);
      delete pending[id];
      p.reject(text);
    },
    emit: function (event, payload) {
      (listeners[event] || []).slice().forEach(function (h) { h(clone(payload)); });
    },
    listenerCount: function (event) { return (listeners[event] || []).length; }
  };
})();

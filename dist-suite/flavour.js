/* Zarn Suite flavour: sections and wording of this edition, the account-bound
 * pages (Connections, Approvals, AI allowance, Learning) and the account box.
 * Loaded before app.js. Every text taken from a reply is put into the page as
 * element text; no markup is ever built from strings. */
(function () {
  'use strict';

  var W = window;
  var D = document;

  var CATALOG_HOST = '@ZARN_WEB_HOST@';
  var LEARNING_LOGIN = '@ZARN_LEARNING_ORIGIN@/login';
  var AUTH_EVENT = 'zarn-auth-changed';
  var SESSION_ENDED = 'session-ended';
  var BILLING_LIVE = false;
  var VOUCHER_FAIL = 'Couldn\'t redeem that voucher right now. Try again later.';
  var APPROVALS_SENTENCE = 'AI changes waiting for your OK across Zarn apps. You approve them in Zarn ID, with an email code.';
  var NOT_CUSTOMER = ['orvane', 'folian', 'lms', 'sekwa', 'belvan', 'wenlow', 'tarne', 'vantu', 'nolu'];
  var INTERNAL_NAME = /Tarn[\u00eae]|Zarn LMS|\bLMS\b/;

  // ---------------------------------------------------------------- helpers

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function list(v) { return Array.isArray(v) ? v : []; }
  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    try {
      var b = W.ZARN_BRIDGE;
      if (!b || typeof b.invoke !== 'function') return Promise.reject('The page bridge is not available.');
      return Promise.resolve(b.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  // el('div', {class: 'x', onclick: f}, 'text', child, [more]) — strings become text nodes.
  function el(tag, attrs) {
    var node = D.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'class') node.className = v;
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (k === 'text') node.textContent = v;
        else if (k === 'disabled' || k === 'hidden') node[k] = !!v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function append(node, c) {
    if (c === undefined || c === null || c === false) return;
    if (Array.isArray(c)) { c.forEach(function (x) { append(node, x); }); return; }
    node.appendChild(typeof c === 'string' || typeof c === 'number' ? D.createTextNode(String(c)) : c);
  }
  function btn(label, cls, onclick, attrs) {
    var a = attrs || {};
    a.type = 'button';
    a.class = 'btn ' + (cls || '');
    a.onclick = onclick;
    return el('button', a, label);
  }
  function tellAll(listeners, arg) {
    listeners.slice().forEach(function (f) { try { f(arg); } catch (e) { /* a broken reader is ignored */ } });
  }
  function ui() { return W.ZARN_SUITE_UI || null; }
  function pageHead(title, sub, extra) {
    return el('header', { class: 'page-head' },
      el('div', { class: 'page-head-text' }, el('h2', { class: 'page-title' }, title), sub ? el('p', { class: 'page-sub' }, sub) : null),
      extra ? el('div', { class: 'page-head-actions' }, extra) : null);
  }
  function fireAuthChanged() { W.dispatchEvent(new CustomEvent(AUTH_EVENT)); }

  // ---------------------------------------------------------------- sections

  function isApp(entry) { return !!entry && entry.kind !== 'game'; }
  function never() { return false; }

  function shelves(host) {
    return [
      { id: 'updates', title: 'Updates available', sub: 'A newer version is out for an app already on ' + host + '.',
        test: function (e, s) { return isApp(e) && !!s && s.status === 'update-available'; }, homeOnlyIfAny: true,
        empty: ['Everything is up to date', 'No app installed from the Suite has a newer version out.'] },
      { id: 'featured', title: 'Featured', sub: 'The Zarn apps most teams start with. Each one also runs on its own, with or without the Suite.',
        test: function (e) { return isApp(e) && e.featured === true; }, homeOnlyIfAny: false,
        empty: ['No featured apps', 'The catalogue loaded, but it features no apps.'] },
      { id: 'more', title: 'More apps', sub: 'Other Zarn Studio business tools.',
        test: function (e) { return isApp(e) && e.featured !== true; }, homeOnlyIfAny: false,
        empty: ['No other apps yet', 'Everything in the catalogue is already under Featured.'] },
      { id: 'learning', title: 'Learning', sub: 'What you are expected to learn this quarter, and why.', test: never, homeOnlyIfAny: true,
        empty: ['Nothing to learn yet', 'Your assigned and suggested Zarn LMS courses will show here.'],
        render: function () { return hubSection('learning'); } },
      { id: 'connections', title: 'Connections', sub: 'Which of your Zarn apps talk to each other.', test: never, homeOnlyIfAny: true,
        empty: ['No connections yet', 'Connect your Zarn apps to each other in one click, with no API keys to paste.'],
        render: function () { return hubSection('connections'); } },
      { id: 'approvals', title: 'Approvals', sub: APPROVALS_SENTENCE, test: never, homeOnlyIfAny: true,
        empty: ['Approvals', APPROVALS_SENTENCE], render: approvalsSection },
      { id: 'account', title: 'AI allowance', sub: 'One allowance for every Zarn app.', test: never, homeOnlyIfAny: true,
        empty: ['AI allowance', 'One allowance for every Zarn app.'], render: allowanceSection }
    ];
  }

  W.ZARN_FLAVOUR = Object.freeze({
    id: 'suite',
    name: 'Zarn Suite',
    webAction: 'Open in browser',
    webState: 'Opens in your browser',
    unreachable: 'Zarn Suite could not reach ' + CATALOG_HOST,
    crumb: function (entry) { return entry && entry.featured === true ? 'Suite \u203a Featured' : 'Suite \u203a More apps'; },
    shelves: shelves,
    filterShelf: Object.freeze({ featured: 'featured', more: 'more', connections: 'connections', approvals: 'approvals', updates: 'updates', account: 'account' }),
    filterTitle: Object.freeze({ all: 'Home', featured: 'Featured', more: 'More apps', connections: 'Connections', approvals: 'Approvals', updates: 'Updates', account: 'AI allowance' }),
    // The page bridge call, shared with the Suite renderer.
    invoke: invoke
  });

  // ---------------------------------------------------------------- allowance

  var AL = {
    view: null, busy: false, el: null, input: null, req: 0, acct: 0, lastStart: -Infinity,
    typed: '', redeeming: false, msg: null, caret: null, listeners: []
  };

  function percentOf(data) {
    var n = Number(isObj(data) ? data.percentLeft : NaN);
    if (!isFinite(n)) n = 0;
    n = Math.floor(n);
    return Math.max(0, Math.min(100, n));
  }
  function resetDate(data) {
    var raw = isObj(data) ? str(data.resetsAt) : '';
    if (!raw.trim()) return '';
    try {
      var d = new Date(raw);
      if (isNaN(d.getTime())) return '';
      return d.toLocaleDateString('en-ZA', { day: 'numeric', month: 'long', timeZone: 'Africa/Johannesburg' });
    } catch (e) {
      return '';
    }
  }
  function summaryLine(data) {
    var date = resetDate(data);
    return 'AI this month \u00b7 ' + percentOf(data) + '% left \u00b7 shared across your Zarn apps' + (date ? ' \u00b7 resets ' + date : '');
  }
  function meter(data) {
    var p = percentOf(data);
    var fill = el('span', { class: 'meter-fill' });
    fill.style.width = p + '%';
    return el('div', { class: 'meter', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
      'aria-valuenow': String(p), 'aria-label': p + '% of this month\'s free AI left' }, fill);
  }
  function allowanceAvailable() { return !!AL.view && AL.view.state === 'ok' && isObj(AL.view.data); }
  function allowanceData() { return allowanceAvailable() ? AL.view.data : null; }

  function allowanceLoad(force) {
    if (AL.busy && !force) return;
    AL.busy = true;
    AL.lastStart = Date.now();
    var req = ++AL.req;
    paintAllowance();
    invoke('allowance_cmd').then(function (r) { return r; }, function () { return undefined; }).then(function (reply) {
      if (req !== AL.req) return;
      AL.view = isObj(reply) ? reply : { state: 'hidden' };
      AL.busy = false;
      paintAllowance();
      tellAll(AL.listeners);
    });
  }

  function allowanceReset() {
    AL.view = null;
    AL.typed = '';
    AL.msg = null;
    AL.redeeming = false;
    AL.req++;
    AL.acct++;
    AL.busy = false;
    AL.lastStart = -Infinity;
    tellAll(AL.listeners);
    allowanceLoad(true);
  }

  function redeem() {
    var code = AL.typed.trim();
    if (!code || AL.redeeming) return;
    AL.redeeming = true;
    AL.msg = null;
    var acct = AL.acct;
    // Started from the Redeem button: the box takes the focus back once the answer is drawn.
    var active = D.activeElement;
    if (active && active !== AL.input && AL.input && active.closest && active.closest('.al-redeem')) {
      AL.caret = [AL.input.value.length, AL.input.value.length, 'none'];
    }
    paintAllowance();
    invoke('redeem_voucher_cmd', { code: code }).then(function (r) { return r; },
      function () { return { ok: false, message: VOUCHER_FAIL }; }).then(function (reply) {
      if (acct !== AL.acct) return;
      AL.redeeming = false;
      var ok = isObj(reply) && reply.ok === true;
      var text = isObj(reply) && typeof reply.message === 'string' && reply.message ? reply.message : VOUCHER_FAIL;
      AL.msg = { ok: ok, text: text };
      if (ok) AL.typed = '';
      paintAllowance();
      if (ok) allowanceLoad(true);
    });
  }

  function allowanceSection() {
    AL.el = el('section', { class: 'suite-page allowance-page', 'data-shelf': 'account' });
    if (Date.now() - AL.lastStart > 2000) allowanceLoad(false);
    paintAllowance();
    return AL.el;
  }

  function focusVoucher() {
    if (AL.input && !AL.input.disabled) AL.input.focus();
  }

  // Puts the focus and the caret back into the voucher box once it is in the page (a
  // fresh section is drawn before the renderer inserts it). A disabled box (a redeem under
  // way) keeps the caret for the paint that enables it, unless the focus went elsewhere.
  function restoreCaret() {
    var keep = AL.caret;
    var input = AL.input;
    if (!keep || !input || !input.isConnected) { AL.caret = null; return; }
    if (input.disabled) return;
    AL.caret = null;
    var active = D.activeElement;
    if (active && active !== D.body && active !== D.documentElement) return;
    input.focus();
    try { if (keep[0] !== null) input.setSelectionRange(keep[0], keep[1], keep[2] || 'none'); } catch (e) { /* not selectable */ }
  }

  function paintAllowance() {
    var host = AL.el;
    if (!host) return;
    var old = AL.input;
    if (old && D.activeElement === old) {
      try { AL.caret = [old.selectionStart, old.selectionEnd, old.selectionDirection]; } catch (e) { AL.caret = [null, null]; }
    }
    AL.input = null;
    host.replaceChildren();
    if (!allowanceAvailable()) {
      AL.caret = null;
      if (!AL.view) host.appendChild(el('p', { class: 'hub-status' }, el('span', { class: 'hub-dot', 'aria-hidden': 'true' }), 'Loading\u2026'));
      return;
    }
    var data = AL.view.data;
    var p = percentOf(data);

    var perApp = list(data.perApp).filter(isObj);
    var month = el('div', { class: 'al-box al-month' },
      el('div', { class: 'al-box-head' }, el('h3', null, 'This month'), el('span', { class: 'al-pct' }, p + '% left')),
      meter(data),
      el('p', { class: 'hub-meta al-summary' }, summaryLine(data)),
      perApp.length === 0 ? el('p', { class: 'hub-note' }, 'No AI used yet this month.') : [
        el('h4', { class: 'al-sub' }, 'Used so far, by app'),
        el('ul', { class: 'al-list' }, perApp.map(function (it) {
          return el('li', null, el('span', null, str(it.name)), el('span', { class: 'hub-pct' }, str(it.share)));
        }))
      ]);

    var parts = [];
    if (str(data.balanceText)) parts.push('Top-up balance: ' + data.balanceText);
    list(data.appBalances).filter(isObj).forEach(function (b) { parts.push(str(b.text) + ' for ' + str(b.name)); });

    var input = el('input', { class: 'al-input', type: 'text', placeholder: 'Voucher code', 'aria-label': 'Voucher code',
      autocomplete: 'off', autocapitalize: 'characters', spellcheck: 'false', disabled: AL.redeeming });
    input.value = AL.typed;
    input.addEventListener('input', function () { AL.typed = input.value; });
    input.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter') { ev.preventDefault(); redeem(); }
    });
    AL.input = input;
    var status = el('p', { class: 'al-status' + (AL.msg && !AL.msg.ok ? ' is-warn' : '') + (AL.msg && AL.msg.ok ? ' is-ok' : ''),
      role: 'status', 'aria-live': 'polite' }, AL.msg ? AL.msg.text : '');

    var extras = el('div', { class: 'al-box al-extras' },
      el('h3', null, 'Extras'),
      el('p', { class: 'hub-meta' }, parts.length ? parts.join(' \u00b7 ') : 'No extras yet'),
      btn('Get more AI', 'btn-primary btn-block', function () {
        var u = ui();
        if (u && typeof u.openGetMore === 'function') u.openGetMore({ billing: BILLING_LIVE, redeem: focusVoucher });
      }, { 'data-action': 'get-more-ai' }),
      el('h4', { class: 'al-sub' }, 'Redeem a voucher'),
      el('div', { class: 'al-redeem' }, input,
        btn(AL.redeeming ? 'Redeeming\u2026' : 'Redeem', 'btn-ghost', redeem, { disabled: AL.redeeming, 'data-action': 'redeem' })),
      status,
      el('p', { class: 'hub-note' }, 'Bought extras are used only after your free amount runs out, and top-ups never expire.'));

    host.append(
      pageHead('Your AI allowance', 'One allowance for every Zarn app. The free part resets on the 1st of each month.'),
      el('div', { class: 'al-grid' }, month, extras),
      el('div', { class: 'al-box al-runout' },
        el('h3', null, 'What happens when it runs out?'),
        el('p', null, 'Your apps keep working. Recording, booking, sending and search never use AI. Only the AI extras, like summaries and drafts, wait until the 1st, or until you add more.')));

    if (AL.caret) {
      if (host.isConnected) restoreCaret();
      else Promise.resolve().then(restoreCaret);
    }
  }

  W.ZARN_ALLOWANCE = Object.freeze({
    billing: BILLING_LIVE,
    available: allowanceAvailable,
    data: allowanceData,
    ensure: function () { if (!AL.view && !AL.busy) allowanceLoad(false); },
    onChange: function (f) { if (typeof f === 'function') AL.listeners.push(f); },
    summaryLine: summaryLine,
    meter: meter
  });

  // ---------------------------------------------------------------- hub

  var HUB = {
    learning: { view: null, busy: false, el: null, req: 0, cmd: 'learning_cmd' },
    connections: { view: null, busy: false, el: null, req: 0, cmd: 'connections_cmd' },
    listeners: [],
    consentPending: false
  };

  function isCustomer(id) {
    var u = ui();
    if (u && typeof u.catalogueReady === 'function' && u.catalogueReady()) return !!u.isLiveApp(id);
    return NOT_CUSTOMER.indexOf(id) < 0;
  }
  function hasInternalName(text) { return typeof text === 'string' && INTERNAL_NAME.test(text); }

  function customerFilter(view) {
    var out = Object.assign({}, view);
    if (hasInternalName(out.message)) out.message = 'Couldn\'t check your connections right now.';
    if (isObj(out.data)) {
      var d = Object.assign({}, out.data);
      d.apps = list(d.apps).filter(function (a) { return isObj(a) && isCustomer(a.id); });
      d.cells = list(d.cells).filter(function (c) { return isObj(c) && isCustomer(c.consumer) && isCustomer(c.provider); });
      d.notes = list(d.notes).filter(function (n) { return typeof n === 'string' && !hasInternalName(n); });
      out.data = d;
    }
    return out;
  }

  function hubLoad(kind, force) {
    var slot = HUB[kind];
    if (!slot || (slot.busy && !force)) return;
    slot.busy = true;
    var req = ++slot.req;
    paintHub(kind);
    invoke(slot.cmd).then(function (reply) {
      return isObj(reply) ? reply : { state: 'error', message: 'Unexpected answer.' };
    }, function (e) {
      return { state: 'error', message: 'Could not load: ' + errText(e) };
    }).then(function (view) {
      if (req !== slot.req) return;
      slot.view = kind === 'connections' ? customerFilter(view) : view;
      slot.busy = false;
      paintHub(kind);
      tellAll(HUB.listeners, kind);
    });
  }

  function hubReset() {
    ['learning', 'connections'].forEach(function (k) {
      var s = HUB[k];
      s.view = null;
      s.req++;
      s.busy = false;
    });
    ['learning', 'connections'].forEach(function (k) { if (HUB[k].el) hubLoad(k, true); });
    tellAll(HUB.listeners);
  }

  function openHubUrl(url) {
    return invoke('open_hub_url_cmd', { url: String(url) }).catch(function () { /* refused hosts are ignored */ });
  }

  function asOfText(secs) {
    try {
      var d = new Date(Number(secs) * 1000);
      if (isNaN(d.getTime())) return 'earlier';
      return d.toLocaleString();
    } catch (e) {
      return 'earlier';
    }
  }

  function banner(view) {
    if (!isObj(view) || view.state === 'ok') return [];
    var state = /^[a-z0-9_-]+$/i.test(str(view.state)) ? view.state : '';
    var box = el('div', { class: 'hub-banner ' + (state ? 'hub-' + state : 'hub-error'), role: 'status' },
      el('p', { class: 'hub-banner-text' }, str(view.message) || 'Something went wrong.'));
    if (view.cached === true && view.as_of !== null && view.as_of !== undefined) {
      box.appendChild(el('p', { class: 'hub-asof' }, 'Showing the last result, as of ' + asOfText(view.as_of) + '.'));
    }
    if (state === 'signed_out' || state === 'stale' || state === 'unauthorized') {
      // Stays enabled: a press while the browser sign-in waits opens its page again.
      box.appendChild(btn('Sign in again', 'btn-primary btn-sm', function () {
        signInFlow().then(function (ok) { if (!ok) fireAuthChanged(); });
      }, { 'data-action': 'sign-in-again' }));
    } else if (state === 'link_required') {
      box.appendChild(btn('Open Zarn LMS sign-in', 'btn-primary btn-sm', function () { openHubUrl(LEARNING_LOGIN); }));
    }
    return [box];
  }

  function hubSection(kind) {
    var slot = HUB[kind];
    slot.el = el('section', { class: 'suite-page hub-page', 'data-shelf': kind });
    if (!slot.view && !slot.busy) hubLoad(kind, false);
    paintHub(kind);
    return slot.el;
  }

  function paintHub(kind) {
    var slot = HUB[kind];
    if (!slot || !slot.el) return;
    var host = slot.el;
    var isConn = kind === 'connections';
    host.replaceChildren(pageHead(isConn ? 'Connections' : 'Learning',
      isConn ? 'Which of your Zarn apps talk to each other. Gold lines are live; dashed ones are a click away.' : 'What you are expected to learn, and why.',
      btn(slot.busy ? 'Refreshing\u2026' : 'Refresh', 'btn-ghost', function () { hubLoad(kind, false); }, { disabled: slot.busy })));
    var view = slot.view;
    if (!view) {
      host.appendChild(el('p', { class: 'hub-status' }, el('span', { class: 'hub-dot', 'aria-hidden': 'true' }),
        isConn ? 'Asking Tarn\u00ea and Zarn LMS which apps are connected\u2026' : 'Loading your courses from Zarn LMS\u2026'));
      return;
    }
    append(host, banner(view));
    if (view.data !== null && view.data !== undefined && isObj(view.data)) {
      append(host, isConn ? connectionsBody(view.data) : learningBody(view.data));
    }
  }

  var STATE_RANK = { connected: 0, connect: 1, unknown: 2 };

  function pill(text, cls, title) { return el('span', { class: 'pill ' + cls, title: title || null }, text); }

  function connectionsBody(data) {
    var u = ui();
    var names = {};
    list(data.apps).forEach(function (a) { if (isObj(a) && typeof a.id === 'string') names[a.id] = str(a.name) || a.id; });
    var nameOf = function (id) { return names[id] || str(id); };
    var cells = list(data.cells).filter(function (c) { return isObj(c) && typeof c.state === 'string' && c.state && c.state !== 'na'; });
    cells = cells.map(function (c, i) { return [c, i]; }).sort(function (a, b) {
      var ra = a[0].state in STATE_RANK ? STATE_RANK[a[0].state] : 3;
      var rb = b[0].state in STATE_RANK ? STATE_RANK[b[0].state] : 3;
      return ra - rb || a[1] - b[1];
    }).map(function (x) { return x[0]; });

    var out = [];
    if (u && typeof u.connectionsMap === 'function') out.push(u.connectionsMap(data));
    if (!cells.length) {
      out.push(el('p', { class: 'hub-empty' }, 'No supported pairs yet.'));
    } else {
      out.push(el('div', { class: 'hub-pairs' }, cells.map(function (c) {
        var side;
        if (c.state === 'connected') side = pill('Connected', 'pill-ok');
        else if (c.state === 'connect' && str(c.connect_url)) {
          side = btn('Connect', 'btn-primary btn-sm', function () {
            HUB.consentPending = true;
            openHubUrl(c.connect_url);
          }, { 'data-action': 'connect' });
        } else side = pill(c.state === 'connect' ? 'Ready to connect' : 'Unknown', 'pill-mute', str(c.note) || null);
        return el('div', { class: 'hub-row hub-pair', 'data-pair': str(c.consumer) + '>' + str(c.provider) },
          u && typeof u.pairIcons === 'function' ? u.pairIcons(c.consumer, c.provider, c.state) : null,
          el('div', { class: 'hub-row-text' },
            el('div', { class: 'hub-row-title' }, nameOf(c.consumer) + ' \u2192 ' + nameOf(c.provider)),
            str(c.what) ? el('div', { class: 'hub-meta' }, c.what) : null,
            c.state !== 'connected' && !(c.state === 'connect' && str(c.connect_url)) && str(c.note) ? el('div', { class: 'hub-warn' }, c.note) : null),
          el('div', { class: 'hub-row-actions' }, side));
      })));
    }
    list(data.notes).forEach(function (n) { if (typeof n === 'string') out.push(el('p', { class: 'hub-note' }, n)); });
    out.push(el('p', { class: 'hub-foot' }, 'Connect opens the app in your browser. You approve the connection there, and nothing is shared until you do.'));
    return out;
  }

  function learningBody(data) {
    var enr = list(data.enrolments).filter(isObj);
    var sug = list(data.suggestions).filter(isObj);
    var done = enr.filter(function (e) { return e.status === 'completed'; }).length;
    var linked = enr.filter(function (e) { return e.linked === true; }).length;
    var statusText = function (s) { return s === 'in_progress' ? 'In progress' : s === 'completed' ? 'Completed' : 'Not started'; };
    var openBtn = function (url) { return btn('Open', 'btn-ghost btn-sm', function () { if (str(url)) openHubUrl(url); }); };
    return [
      el('div', { class: 'hub-figures' },
        figure(done + ' of ' + enr.length, 'courses complete'), figure(String(linked), 'linked to a Rock'), figure(String(sug.length), 'suggested for you')),
      el('h3', { class: 'hub-heading' }, 'Enrolled (' + enr.length + ')'),
      enr.length === 0 ? el('p', { class: 'hub-empty' }, 'You are not enrolled in any course yet. When your team assigns one in Zarn LMS, it lands here with the Rock it supports.') :
        enr.map(function (e) {
          var p = Math.max(0, Math.min(100, Math.round(Number(e.progress_pct) || 0)));
          var fill = el('span', { class: 'hub-bar-fill' });
          fill.style.width = p + '%';
          return el('div', { class: 'hub-row' },
            el('div', { class: 'hub-row-text' },
              el('div', { class: 'hub-row-title' }, str(e.title)),
              el('div', { class: 'hub-meta' }, statusText(e.status) + (str(e.org_name) ? ' \u00b7 ' + e.org_name : '')),
              e.linked === true ? el('span', { class: 'hub-chip hub-chip-gold' }, 'Linked to a Rock') : null,
              el('div', { class: 'hub-progress' },
                el('div', { class: 'hub-bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(p), 'aria-label': p + '% complete' }, fill),
                el('span', { class: 'hub-pct' }, ' ' + p + '%'))),
            el('div', { class: 'hub-row-actions' }, openBtn(e.url)));
        }),
      el('h3', { class: 'hub-heading' }, 'Suggested for you (' + sug.length + ')'),
      sug.length === 0 ? el('p', { class: 'hub-empty' }, 'No suggestions right now. They are picked from your Rocks and the apps you use.') :
        sug.map(function (s) {
          return el('div', { class: 'hub-row hub-card' },
            el('div', { class: 'hub-row-text' },
              str(s.chip) ? el('span', { class: 'hub-chip' }, s.chip) : null,
              el('div', { class: 'hub-row-title' }, str(s.title)),
              str(s.reason) ? el('div', { class: 'hub-meta' }, s.reason) : null,
              str(s.org_name) ? el('div', { class: 'hub-meta' }, s.org_name) : null),
            el('div', { class: 'hub-row-actions' }, openBtn(s.url)));
        })
    ];
  }

  function figure(value, label) {
    return el('div', { class: 'hub-figure' }, el('strong', null, value), el('span', null, label));
  }

  function approvalsSection() {
    var u = ui();
    var call = function (cmd) {
      return function (ev) {
        var b = ev.currentTarget;
        b.disabled = true;
        invoke(cmd).catch(function () { /* nothing to show */ }).then(function () { b.disabled = false; });
      };
    };
    var step = function (n, title, text) {
      return el('li', { class: 'step' }, el('span', { class: 'step-num', 'aria-hidden': 'true' }, String(n)),
        el('div', null, el('h3', null, title), el('p', null, text)));
    };
    return el('section', { class: 'suite-page approvals-page', 'data-shelf': 'approvals' },
      pageHead('Approvals', APPROVALS_SENTENCE),
      el('div', { class: 'approvals-hero stage-night' },
        u && typeof u.starArt === 'function' ? el('div', { class: 'approvals-star' }, u.starArt(124)) : null,
        el('div', { class: 'approvals-copy' },
          el('h3', { class: 'approvals-title' }, 'You stay in charge of every AI change.'),
          el('p', null, 'When an app\'s AI wants to change something that matters, it asks first. You approve it in Zarn ID with an email code, so nothing changes because of a stray click in this window.'),
          el('div', { class: 'approvals-actions' },
            btn('Open approvals', 'btn-primary btn-lg', call('open_approvals_cmd'), { 'data-action': 'open-approvals' }),
            btn('Connect an AI assistant', 'btn-lg btn-night', call('open_connect_assistant_cmd'), { 'data-action': 'connect-assistant' })),
          el('p', { class: 'hub-note' }, 'Opens Zarn ID in your browser'))),
      el('ol', { class: 'steps' },
        step(1, 'An app proposes', 'An app\'s assistant drafts the change and says why.'),
        step(2, 'You review it', 'Zarn ID shows what would change, and which app asked.'),
        step(3, 'You confirm', 'An email code confirms it. Nothing changes until you do.')),
      el('p', { class: 'hub-foot' }, 'The Suite never holds your approval code or your Zarn ID token.'));
  }

  // ---------------------------------------------------------------- start: resets and focus

  W.addEventListener(AUTH_EVENT, hubReset);
  W.addEventListener(AUTH_EVENT, allowanceReset);

  W.addEventListener('focus', function () {
    var onScreen = !!(AL.el && AL.el.isConnected);
    if (!onScreen && AL.view && AL.view.state === 'ok') return;
    if (Date.now() - AL.lastStart < (onScreen ? 5000 : 60000)) return;
    allowanceLoad(false);
  });
  W.addEventListener('focus', function () {
    if (!HUB.consentPending) return;
    HUB.consentPending = false;
    hubLoad('connections', false);
  });

  W.ZARN_HUB = Object.freeze({
    data: function (kind) { return HUB[kind] && (kind === 'learning' || kind === 'connections') ? HUB[kind].view : null; },
    busy: function (kind) { return !!(HUB[kind] && HUB[kind].busy); },
    ensure: function (kind) { var s = HUB[kind]; if (s && s.cmd && !s.view && !s.busy) hubLoad(kind, false); },
    reload: function (kind) { var s = HUB[kind]; if (s && s.cmd) hubLoad(kind, false); },
    banner: banner,
    onChange: function (f) { if (typeof f === 'function') HUB.listeners.push(f); },
    openUrl: openHubUrl
  });

  // ---------------------------------------------------------------- account box

  var AC = { state: { signed_in: false, known: false, email: '', name: '' }, listeners: [], box: null,
    signingIn: null, signingOut: false, note: '', seq: 0 };
  var REOPEN_LABEL = 'Open sign-in page again';

  function railFoot() {
    return D.querySelector('.rail-foot') || D.querySelector('.side-foot') ||
      (function () { var t = D.querySelector('[data-theme-choice]'); var f = t && t.closest('.rail > *'); return f || null; })();
  }

  function paintBox() {
    var b = AC.box;
    if (!b) return;
    var s = AC.state;
    var signed = s.signed_in;
    var label = s.name || s.email || 'an Zarn ID user';
    var note = AC.signingIn ? 'Finish signing in in your browser\u2026' : AC.note;
    b.root.classList.toggle('account-out', !signed);
    b.nameLine.textContent = note || (signed ? label : 'Not signed in');
    b.nameLine.classList.toggle('has-note', !!AC.note && !AC.signingIn);
    b.nameLine.title = note || (signed ? label : '');
    b.sub.textContent = signed && s.name && s.email ? s.email : signed ? 'Signed in with Zarn ID' : 'One sign-in for every Zarn app';
    var initial = signed ? (Array.from(label)[0] || '').toUpperCase() : '';
    b.avatar.textContent = initial;
    b.avatar.hidden = !initial;
    // While the browser sign-in waits, the button opens its page again.
    b.button.textContent = AC.signingIn ? REOPEN_LABEL : signed ? 'Sign out' : 'Sign in with Zarn ID';
    b.button.className = 'btn btn-sm account-btn ' + (signed && !AC.signingIn ? 'btn-quiet' : 'btn-primary');
    b.button.disabled = AC.signingOut;
  }

  function showStatus(reply, note) {
    var r = isObj(reply) ? reply : {};
    var signed = r.signed_in === true;
    AC.state = { signed_in: signed, known: true, email: signed ? str(r.email) : '', name: signed ? str(r.name) : '' };
    AC.note = note || '';
    paintBox();
    tellAll(AC.listeners, accountState());
  }

  function accountState() { return { signed_in: AC.state.signed_in, known: AC.state.known, email: AC.state.email, name: AC.state.name }; }

  // The browser sign-in. A press while one waits opens its page again (the native side joins
  // the waiting sign-in) and leaves the outcome to the first. Resolves with whether it signed in.
  function signInFlow() {
    if (AC.signingIn) {
      invoke('sign_in_cmd').catch(function () { /* the first call reports */ });
      return AC.signingIn;
    }
    AC.seq++;
    AC.signingIn = invoke('sign_in_cmd').then(function (reply) {
      AC.signingIn = null;
      showStatus(reply);
      fireAuthChanged();
      return true;
    }, function (e) {
      AC.signingIn = null;
      // Keep who is signed in now, with their name and address, and say what went wrong.
      showStatus(accountState(), 'Sign-in did not finish: ' + errText(e));
      return false;
    });
    paintBox();
    return AC.signingIn;
  }

  function signOutFlow() {
    if (AC.signingOut) return Promise.resolve();
    var prev = accountState();
    AC.signingOut = true;
    AC.seq++;
    paintBox();
    return invoke('sign_out_cmd').then(function (reply) {
      AC.signingOut = false;
      showStatus(reply);
      fireAuthChanged();
    }, function (e) {
      AC.signingOut = false;
      showStatus(prev, 'Sign-in did not finish: ' + errText(e));
    });
  }

  function accountFlow() {
    return AC.signingIn || !AC.state.signed_in ? signInFlow() : signOutFlow();
  }

  function askStatus() {
    var seq = ++AC.seq;
    invoke('auth_status_cmd').then(function (r) {
      if (seq === AC.seq && !AC.signingIn && !AC.signingOut) showStatus(r);
    }, function () {
      if (seq === AC.seq && !AC.signingIn && !AC.signingOut) showStatus({ signed_in: false });
    });
  }

  // The native side says the session has ended (a refused refresh, a sign-out, found gone):
  // every account-bound part shows signed out at once, and views of the old account go. A
  // sign-out from the box reports itself.
  function sessionEnded() {
    if (AC.signingOut) return;
    AC.seq++;
    showStatus({ signed_in: false });
    fireAuthChanged();
  }

  var foot = railFoot();
  var account = {
    state: accountState,
    onChange: function (f) { if (typeof f === 'function') AC.listeners.push(f); },
    signIn: function () { return !foot || (AC.state.signed_in && !AC.signingIn) ? Promise.resolve() : signInFlow(); }
  };
  if (foot) account.signOut = function () { return AC.state.signed_in ? signOutFlow() : Promise.resolve(); };
  W.ZARN_ACCOUNT = Object.freeze(account);

  if (foot) {
    var avatar = el('span', { class: 'account-avatar', 'aria-hidden': 'true', hidden: true });
    var nameLine = el('div', { class: 'account-name' }, 'Not signed in');
    var sub = el('div', { class: 'account-sub' }, 'One sign-in for every Zarn app');
    var button = el('button', { type: 'button', class: 'btn btn-sm btn-primary account-btn', 'data-action': 'account' }, 'Sign in with Zarn ID');
    button.addEventListener('click', function () { accountFlow(); });
    var root = el('div', { class: 'account-box account-out', 'aria-label': 'Zarn ID account' },
      avatar, el('div', { class: 'account-text' }, nameLine, sub), button);
    AC.box = { root: root, avatar: avatar, nameLine: nameLine, sub: sub, button: button };
    foot.insertBefore(root, foot.firstChild);
    askStatus();
    W.addEventListener(AUTH_EVENT, askStatus);
    try {
      var bridge = W.ZARN_BRIDGE;
      if (bridge && typeof bridge.listen === 'function') Promise.resolve(bridge.listen(SESSION_ENDED, sessionEnded)).catch(function () { /* no events */ });
    } catch (e) { /* no events */ }
  }
})();

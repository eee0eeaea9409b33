// Main window logic shared by every edition: shelf loading, entry rules, the install
// sheet, launching, the lightbox, and the built-in renderer used while no edition
// renderer has registered through ZARN_APP.useRenderer.
(function () {
  'use strict';

  // ---------------------------------------------------------------- constants

  // The storefront's origin, written in when the pages are built (the policy's img-src
  // names the same one).
  var STOREFRONT_ORIGIN = new URL('@ZARN_STOREFRONT_ORIGIN@').origin;
  var STOREFRONT = STOREFRONT_ORIGIN + '/';

  var IS_WIN = /windows/i.test(navigator.userAgent || '');
  var HOST = IS_WIN ? 'this PC' : 'this Mac';
  var FLAVOUR = window.ZARN_FLAVOUR && typeof window.ZARN_FLAVOUR === 'object' ? window.ZARN_FLAVOUR : null;

  var BADGE = Object.freeze({
    'estate-notarized': Object.freeze({ cls: 'b-notarized', label: 'Notarised',
      meaning: 'Apple has checked this build, so it opens with a normal double-click on any Mac.' }),
    'estate-signed': Object.freeze({ cls: 'b-signed', label: 'Signed',
      meaning: 'Carries the Zarn Studio signature but not Apple’s notarisation, so macOS may still warn on first open.' }),
    'unverified-adhoc': Object.freeze({ cls: 'b-adhoc', label: 'Ad-hoc',
      meaning: 'A local build with no identity. Gatekeeper will refuse it on any Mac but the one that made it.' }),
    'unsigned': Object.freeze({ cls: 'b-unsigned', label: 'Unsigned',
      meaning: 'No signature at all. Your OS will warn before it opens.' })
  });

  var PALETTE = [
    ['#1b2a4a', '#dce7ff', '#4b7ad6'], ['#2d1b3d', '#f0deff', '#9a6bd0'],
    ['#10302c', '#d6f2ea', '#3f9c85'], ['#3a2416', '#ffe6cf', '#c9803f'],
    ['#2a1520', '#ffd9e4', '#c4557a'], ['#152436', '#d3e9f7', '#3f8fbf'],
    ['#232323', '#e8e8e8', '#8c8c8c'], ['#1d2b13', '#e0f2cd', '#6fa03f']
  ];

  var FEEDBACK_MS = 2500;
  var FOCUS_RELOAD_MS = 5000;
  var LOADING_FRAME_WAIT_MS = 2000;

  // ---------------------------------------------------------------- state

  var SHELF = null;
  var STATUS_BY_ID = {};
  var FLAVOUR_UI = null;
  var LOAD_ERROR = null;
  var FILTER = 'all';
  var QUERY = '';
  var VIEW = { kind: 'home' };
  var HERO_ID = null;
  var BUSY = false;
  var REFRESH_GEN = 0;
  var pending = null;
  var sheetRequest = 0;
  var LB = null;
  var lastFocusRefresh = 0;
  var lbReturnFocus = null;
  var sheetReturnFocus = null;
  var guardReturnFocus = null;
  var guardPending = null;

  // ---------------------------------------------------------------- helpers

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try { return String(e); } catch (x) { return 'Unknown error'; }
  }

  function str(v) { return typeof v === 'string' ? v : ''; }

  // A file path as text that wraps only after a "/": each piece up to and including its
  // slash stays whole, with a break opportunity after it.
  function pathEl(path) {
    var span = el('span', 'path');
    var pieces = String(path).match(/[^/]*\/|[^/]+$/g) || [];
    pieces.forEach(function (piece, i) {
      if (i > 0) span.appendChild(document.createElement('wbr'));
      span.appendChild(el('span', 'path-piece', piece));
    });
    return span;
  }

  // A renderer's fault is reported, never allowed to break this script's own state.
  function report(e) {
    if (typeof window.reportError === 'function') window.reportError(e);
    else if (window.console) window.console.error(e);
  }

  function invoke(command, args) {
    var bridge = window.ZARN_BRIDGE;
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('The window bridge is not available.');
    try {
      return Promise.resolve(bridge.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(errText(e));
    }
  }

  function listen(event, handler) {
    var bridge = window.ZARN_BRIDGE;
    if (!bridge || typeof bridge.listen !== 'function') return;
    try {
      Promise.resolve(bridge.listen(event, handler)).catch(report);
    } catch (e) {
      report(e);
    }
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  // ---------------------------------------------------------------- elements

  var E = {
    grid: $('grid'), detail: $('detail'), back: $('back'), viewTitle: $('view-title'), search: $('search'),
    rescan: $('rescan'), scroller: $('scroller'), notice: $('notice'), subtitle: $('subtitle'), version: $('version'),
    sheet: $('sheet'), sheetArt: $('sheet-art'), sheetTitle: $('sheet-title'), sheetBody: $('sheet-body'),
    sheetProgress: $('sheet-progress'), sheetBar: $('sheet-bar'), sheetPhase: $('sheet-phase'),
    sheetCancel: $('sheet-cancel'), sheetGo: $('sheet-go'),
    guard: $('guard'), guardSummary: $('guard-summary'), guardBody: $('guard-body'),
    guardCancel: $('guard-cancel'), guardForce: $('guard-force'),
    lightbox: $('lightbox'), lbClose: $('lb-close'), lbPrev: $('lb-prev'), lbImg: $('lb-img'),
    lbNext: $('lb-next'), lbCount: $('lb-count'),
    nav: document.querySelector('.nav')
  };

  // ---------------------------------------------------------------- sections

  function isGame(e) { return !!e && e.kind === 'game'; }

  var OWN_SECTIONS = [
    { id: 'games', title: 'Games', sub: '', test: function (e) { return isGame(e); },
      empty: ['No games yet', 'The catalog lists no games.'] },
    { id: 'business', title: 'Business apps', sub: '', test: function (e) { return !!e && !isGame(e); },
      empty: ['No business apps yet', 'The catalog lists no business apps.'] },
    { id: 'installed', title: 'Installed on ' + HOST, sub: '', homeOnlyIfAny: true,
      test: function (e, s) { return !!s && !!s.installed_path; },
      empty: ['Nothing installed yet', 'Apps you install from the Library show up here.'] },
    { id: 'updates', title: 'Updates', sub: '', homeOnlyIfAny: true,
      test: function (e, s) { return !!s && s.status === 'update-available'; },
      empty: ['Everything is up to date', 'No installed app has a newer version out.'] }
  ];
  var OWN_FILTER_SHELF = { games: 'games', business: 'business', installed: 'installed', updates: 'updates' };
  var OWN_FILTER_TITLE = { all: 'Everything', games: 'Games', business: 'Business apps', installed: 'Installed', updates: 'Updates' };

  var SECTIONS = (function () {
    if (FLAVOUR && typeof FLAVOUR.shelves === 'function') {
      try {
        var s = FLAVOUR.shelves(HOST);
        if (Array.isArray(s)) return s.filter(function (x) { return x && typeof x === 'object'; });
      } catch (e) { report(e); }
    }
    return OWN_SECTIONS;
  })();
  var FILTER_SHELF = FLAVOUR && FLAVOUR.filterShelf && typeof FLAVOUR.filterShelf === 'object' ? FLAVOUR.filterShelf : OWN_FILTER_SHELF;
  var FILTER_TITLE = FLAVOUR && FLAVOUR.filterTitle && typeof FLAVOUR.filterTitle === 'object' ? FLAVOUR.filterTitle : OWN_FILTER_TITLE;

  function sectionById(id) {
    for (var i = 0; i < SECTIONS.length; i++) if (SECTIONS[i].id === id) return SECTIONS[i];
    return null;
  }

  function sectionForFilter(filter) {
    return Object.prototype.hasOwnProperty.call(FILTER_SHELF, filter) ? sectionById(FILTER_SHELF[filter]) : null;
  }

  function passes(section, entry) {
    if (!section || typeof section.test !== 'function' || typeof section.render === 'function') return false;
    try { return !!section.test(entry, statusOf(entry.id)); } catch (e) { report(e); return false; }
  }

  function emptyTexts(section) {
    var e = section && section.empty;
    if (Array.isArray(e)) return [str(e[0]), str(e[1])];
    if (e && typeof e === 'object') return [str(e.title), str(e.text)];
    return ['Nothing here yet', ''];
  }

  function filterTitle(filter) {
    if (Object.prototype.hasOwnProperty.call(FILTER_TITLE, filter)) return str(FILTER_TITLE[filter]);
    var s = sectionForFilter(filter);
    return s ? str(s.title) : str(FILTER_TITLE.all) || 'Home';
  }

  function flavourText(key, fallback) {
    return FLAVOUR && typeof FLAVOUR[key] === 'string' ? FLAVOUR[key] : fallback;
  }

  // ---------------------------------------------------------------- shelf access

  function entries() {
    return SHELF && SHELF.catalog && Array.isArray(SHELF.catalog.entries) ? SHELF.catalog.entries : [];
  }

  function findEntry(id) {
    var list = entries();
    for (var i = 0; i < list.length; i++) if (list[i] && list[i].id === id) return list[i];
    return null;
  }

  function statusOf(id) {
    return Object.prototype.hasOwnProperty.call(STATUS_BY_ID, id) ? STATUS_BY_ID[id] : { id: id, status: 'no-build' };
  }

  function sortedEntries() {
    return entries().filter(function (e) { return e && typeof e === 'object'; }).map(function (e, i) {
      return { e: e, i: i, o: typeof e.order === 'number' ? e.order : 0 };
    }).sort(function (a, b) { return a.o - b.o || a.i - b.i; }).map(function (x) { return x.e; });
  }

  function validShelf(reply) {
    return !!reply && typeof reply === 'object' && !!reply.catalog && typeof reply.catalog === 'object' &&
      Array.isArray(reply.catalog.entries);
  }

  // ---------------------------------------------------------------- entry rules

  function latestVersion(entry, st) {
    if (st && st.latest_version) return st.latest_version;
    return entry && entry.release && entry.release.version ? entry.release.version : null;
  }

  function versionLabel(version, build) {
    if (!version) return build ? 'build ' + build : '';
    if (build && build !== version) return version + ' (build ' + build + ')';
    return String(version);
  }

  function hostTargetOf(entry) {
    var targets = entry && Array.isArray(entry.targets) ? entry.targets : [];
    for (var i = 0; i < targets.length; i++) {
      var t = targets[i];
      if (t && typeof t.platform === 'string' && t.platform.indexOf('darwin') === 0 && (t.kind === 'dmg' || t.kind === 'tar.gz')) return t;
    }
    return null;
  }

  function isWeb(entry, st) {
    return (!!st && st.status === 'web') || (!!entry && entry.mode === 'web');
  }

  function stateOf(entry, st) {
    st = st || statusOf(entry.id);
    if (st.status === 'update-available') {
      var latest = latestVersion(entry, st);
      if (st.installed_version && st.installed_version === latest && st.latest_build) {
        return { key: 'update', label: 'Update build ' + (st.installed_build || '?') + ' → ' + st.latest_build };
      }
      return { key: 'update', label: ('Update ' + (st.installed_version || '') + ' → ' + (latest || 'new')).replace(/ {2}/g, ' ') };
    }
    if (st.installed_path) {
      var label = st.installed_version ? 'Installed ' + versionLabel(st.installed_version, st.installed_build) : 'Installed';
      if (st.build_unverified === true) label += ' (build unverified)';
      return { key: 'installed', label: label };
    }
    if (isWeb(entry, st)) return { key: 'web', label: flavourText('webState', 'Plays in the browser') };
    if (hostTargetOf(entry)) return { key: 'available', label: 'Not installed' };
    return { key: 'none', label: 'Not packaged yet' };
  }

  function badgeEl(signing, fallback) {
    if (!signing) return null;
    var b = Object.prototype.hasOwnProperty.call(BADGE, signing) ? BADGE[signing] : null;
    var text = b ? b.label : String(fallback || signing);
    var node = el('span', 'badge ' + (b ? b.cls : 'b-unsigned'), text);
    node.title = b ? b.meaning : text;
    return node;
  }

  function badgeMeaning(signing, fallback) {
    var b = Object.prototype.hasOwnProperty.call(BADGE, signing) ? BADGE[signing] : null;
    return b ? b.meaning : String(fallback || signing);
  }

  function hostBadge(entry) {
    var b = entry && entry.badge;
    return b && b.signing ? badgeEl(b.signing, b.label) : null;
  }

  function stateChip(state) {
    var chip = el('span', 'state state-' + state.key, state.label);
    return chip;
  }

  function testChip(st) {
    if (!st || st.channel !== 'test') return null;
    var chip = el('span', 'state state-test', 'Test build');
    chip.title = 'A test build published to the live feed, not a release';
    return chip;
  }

  function selfUpdateNote(entry, st) {
    st = st || statusOf(entry.id);
    if (!st.installed_path || st.update_channel !== 'self') return null;
    var text = st.status === 'update-available'
      ? 'Updates itself: Update opens it so its own updater installs ' + (latestVersion(entry, st) || 'the new version')
      : 'Updates itself over the air';
    return el('p', 'note self-note', text);
  }

  function platformFamily(platform) {
    var p = String(platform || '');
    if (p.indexOf('darwin') === 0) return 'macOS';
    if (p.indexOf('windows') === 0) return 'Windows';
    if (p.indexOf('linux') === 0) return 'Linux';
    return p;
  }

  function platformPills(entry) {
    if (isWeb(entry, statusOf(entry.id))) return [el('span', 'pill', 'Browser')];
    var seen = [];
    (Array.isArray(entry.targets) ? entry.targets : []).forEach(function (t) {
      if (!t) return;
      var f = platformFamily(t.platform);
      if (f && seen.indexOf(f) < 0) seen.push(f);
    });
    if (!seen.length) return [el('span', 'pill', 'Not packaged yet')];
    return seen.map(function (f) { return el('span', 'pill', f); });
  }

  function human(bytes) {
    var n = Number(bytes);
    if (!isFinite(n) || n < 0) n = 0;
    if (n < 1024) return Math.floor(n) + ' B';
    var units = ['KB', 'MB', 'GB', 'TB'];
    var i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < units.length - 1);
    return n.toFixed(1) + ' ' + units[i];
  }

  // ---------------------------------------------------------------- art

  function artUrl(src) {
    if (typeof src !== 'string' || !src) return null;
    try {
      var u = new URL(src, STOREFRONT);
      return u.origin === STOREFRONT_ORIGIN ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  var COLOUR = /^(#[0-9a-fA-F]{3,8}|(rgb|rgba|hsl|hsla)\([0-9.,%\s]+\))$/;

  function idHash(id) {
    var h = 0;
    var s = String(id || '');
    for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return h;
  }

  function paletteOf(entry) {
    var own = entry && entry.art && entry.art.palette;
    var triple = null;
    if (Array.isArray(own)) triple = own.slice(0, 3);
    else if (own && typeof own === 'object') triple = [own.bg || own.background, own.fg || own.foreground, own.rule];
    if (triple && triple.length === 3 && triple.every(function (c) { return typeof c === 'string' && COLOUR.test(c.trim()); })) {
      return triple.map(function (c) { return c.trim(); });
    }
    return PALETTE[idHash(entry && entry.id) % PALETTE.length];
  }

  function paint(node, entry) {
    var p = paletteOf(entry);
    node.style.setProperty('--ph-bg', p[0]);
    node.style.setProperty('--ph-fg', p[1]);
    node.style.setProperty('--ph-rule', p[2]);
  }

  function kindLabel(entry) { return entry && entry.kind === 'game' ? 'Game' : 'Business app'; }

  function placeholder(entry) {
    var name = str(entry && entry.name);
    var box = el('div', 'ph');
    box.setAttribute('role', 'img');
    box.setAttribute('aria-label', name + ': typographic placeholder, no art yet');
    box.title = name;
    paint(box, entry);
    var art = entry && entry.art && typeof entry.art === 'object' ? entry.art : {};
    var iconUrl = art.icon && artUrl(art.icon.src);
    if (iconUrl) {
      var icon = el('img', 'ph-icon');
      icon.alt = '';
      icon.decoding = 'async';
      icon.addEventListener('error', function () { icon.remove(); }, { once: true });
      icon.src = iconUrl;
      box.appendChild(icon);
    }
    box.appendChild(el('span', 'ph-name', name));
    var meta = el('span', 'ph-meta');
    if (entry && entry.engine) meta.appendChild(el('span', 'ph-engine', entry.engine));
    meta.appendChild(el('span', 'ph-kind', kindLabel(entry)));
    box.appendChild(meta);
    return box;
  }

  function artImg(entry, art, cls, alt, eager) {
    var url = art && typeof art === 'object' ? artUrl(art.src) : null;
    if (!url) return placeholder(entry);
    var img = el('img', cls || '');
    img.alt = alt ? String(alt) : '';
    if (typeof art.width === 'number' && art.width > 0) img.width = art.width;
    if (typeof art.height === 'number' && art.height > 0) img.height = art.height;
    img.loading = eager ? 'eager' : 'lazy';
    img.decoding = 'async';
    img.addEventListener('error', function () {
      if (img.parentNode) img.replaceWith(placeholder(entry));
    }, { once: true });
    img.src = url;
    return img;
  }

  function iconImg(entry, cls) {
    var art = entry && entry.art && typeof entry.art === 'object' ? entry.art : {};
    var url = art.icon && artUrl(art.icon.src);
    if (!url) return null;
    var img = el('img', cls);
    img.alt = '';
    img.decoding = 'async';
    img.addEventListener('error', function () { img.remove(); }, { once: true });
    img.src = url;
    return img;
  }

  // ---------------------------------------------------------------- actions

  function act(button, fn) {
    if (BUSY || !button || button.getAttribute('data-acting') === '1') return Promise.resolve();
    var before = Array.prototype.slice.call(button.childNodes);
    button.setAttribute('data-acting', '1');
    button.disabled = true;
    return Promise.resolve().then(fn).then(function () {
      button.textContent = 'Done';
    }, function (e) {
      button.textContent = errText(e);
      button.classList.add('err');
    }).then(function () {
      setTimeout(function () {
        button.replaceChildren.apply(button, before);
        button.disabled = false;
        button.classList.remove('err');
        button.removeAttribute('data-acting');
      }, FEEDBACK_MS);
    });
  }

  function actionButton(text, cls, action, big, onClick) {
    var b = el('button', 'btn' + (cls ? ' ' + cls : '') + (big ? ' btn-lg btn-block' : ''), text);
    b.type = 'button';
    b.setAttribute('data-action', action);
    b.addEventListener('click', function (ev) {
      ev.stopPropagation();
      onClick(b);
    });
    b.addEventListener('keydown', function (ev) { ev.stopPropagation(); });
    return b;
  }

  function actionsFor(entry, st, big) {
    st = st || statusOf(entry.id);
    var state = stateOf(entry, st);
    var host = hostTargetOf(entry);
    var installed = !!st.installed_path;
    var name = str(entry.name);
    var out = [];
    if (state.key === 'update' && host && st.update_channel === 'self') {
      var u = actionButton('Update', 'btn-update', 'update', big, function (b) {
        act(b, function () { return invoke('update_cmd', { slug: entry.id }); });
      });
      u.setAttribute('data-channel', 'self');
      u.title = 'Opens ' + name + '. Its own updater installs ' + (latestVersion(entry, st) || 'the new version') + '.';
      out.push(u);
    } else if (state.key === 'update' && host) {
      var r = actionButton('Update', 'btn-update', 'update', big, function () { openSheet(entry, host, true); });
      r.setAttribute('data-channel', 'library');
      out.push(r);
    }
    if (installed) {
      out.push(actionButton('Open', state.key === 'update' ? '' : 'btn-primary', 'open', big, function (b) {
        act(b, function () { return guardedLaunch(entry); });
      }));
    }
    if (!installed && isWeb(entry, st) && entry.url) {
      out.push(actionButton(flavourText('webAction', 'Play in browser'), 'btn-primary', 'web', big, function (b) {
        act(b, function () { return invoke('open_url_cmd', { url: String(entry.url) }); });
      }));
    }
    if (!installed && host) {
      out.push(actionButton('Install', 'btn-primary', 'install', big, function () { openSheet(entry, host, false); }));
    }
    return out;
  }

  // ---------------------------------------------------------------- modal layer

  // The page's modal layers, bottom to top in the body: a renderer's overlay root, then the
  // sheet, the guard and the lightbox. One of these dialogs at a time: nothing opens over an
  // open one of them (a dialog may only be drawn again in its own place).
  function dialogOpen() { return !E.sheet.hidden || !E.guard.hidden || !E.lightbox.hidden; }

  function isOpenLayer(n) {
    if (n.hidden || n.tagName === 'SCRIPT') return false;
    return n.getAttribute('aria-modal') === 'true' || !!n.querySelector('[aria-modal="true"]');
  }

  // Only the topmost open layer is live: everything else in the body is inert, so neither a
  // click nor Tab reaches behind it.
  function syncModal() {
    var kids = Array.prototype.slice.call(document.body.children);
    var top = null;
    kids.forEach(function (n) { if (isOpenLayer(n)) top = n; });
    kids.forEach(function (n) { n.inert = !!top && n !== top; });
  }

  function topDialog() {
    var open = Array.prototype.filter.call(document.querySelectorAll('[aria-modal="true"]'), function (d) {
      return d.getClientRects().length > 0 && !d.closest('[inert]');
    });
    return open.length ? open[open.length - 1] : null;
  }

  var TABBABLE = 'button, input, select, textarea, a[href], [tabindex]';
  function tabStops(root) {
    return Array.prototype.filter.call(root.querySelectorAll(TABBABLE), function (n) {
      return n.tabIndex >= 0 && !n.disabled && n.getClientRects().length > 0 &&
        getComputedStyle(n).visibility === 'visible' && !n.closest('[inert]');
    });
  }

  // Tab and Shift+Tab go round the open dialog's own controls, or, with none open, round the
  // window's: from the last control to the first and back, never out of the page.
  function trapTab(ev) {
    if ((ev.key !== 'Tab' && ev.code !== 'Tab') || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    var scope = topDialog() || document.body;
    ev.preventDefault();
    var stops = tabStops(scope);
    if (!stops.length) return;
    var a = document.activeElement;
    // Focus fell to the page because its control is disabled for a while (its work runs, or
    // it shows "Done"): Tab goes on from that control, as it does once it is enabled again.
    if (focusLost() && FOCUSED && FOCUSED.node.isConnected && scope.contains(FOCUSED.node)) a = FOCUSED.node;
    var i = stops.indexOf(a);
    var next;
    if (i >= 0) {
      next = ev.shiftKey ? i - 1 : i + 1;
    } else {
      // Focus on nothing, or on a control out of the tab order: go on from where it stands.
      var before = 0;
      if (a && a !== document.body && scope.contains(a)) {
        while (before < stops.length && (a.compareDocumentPosition(stops[before]) & Node.DOCUMENT_POSITION_PRECEDING)) before++;
      }
      next = ev.shiftKey ? before - 1 : before;
    }
    stops[(next + stops.length) % stops.length].focus();
  }

  // A ring shows on keyboard focus. The engine's own rule (:focus-visible) drops it for focus
  // that a script moves after a pointer press: the trap's Tab, a dialog giving focus back.
  // So the page keeps the rule itself: while the keyboard was the last thing used, focus that
  // arrives by any way shows its ring; a pointer press ends that.
  var MODIFIER_KEYS = ['Shift', 'Control', 'Alt', 'Meta', 'AltGraph', 'CapsLock', 'OS'];
  var KEYBOARD_LAST = false;

  // The control that shows its ring. A script that sets its class anew (a button redrawn as
  // another one) would take the ring with it: the mark comes back at once while it has focus.
  var RINGED = null;
  var ringKeeper = new MutationObserver(function () {
    if (RINGED && document.activeElement === RINGED && !RINGED.classList.contains('focus-shown')) RINGED.classList.add('focus-shown');
  });

  function markRing(n) {
    if (!n || !n.classList || n === RINGED) return;
    dropRing();
    RINGED = n;
    n.classList.add('focus-shown');
    n.addEventListener('blur', dropRing, { once: true });
    ringKeeper.observe(n, { attributes: true, attributeFilter: ['class'] });
  }

  function dropRing() {
    var n = RINGED;
    if (!n) return;
    RINGED = null;
    ringKeeper.disconnect();
    n.removeEventListener('blur', dropRing);
    n.classList.remove('focus-shown');
  }

  // Focus given by a dialog as it opens shows its ring, however the dialog was opened.
  function focusShown(n) {
    if (!n || typeof n.focus !== 'function') return;
    markRing(n);
    n.focus();
    if (document.activeElement !== n && RINGED === n) dropRing();
  }

  // ---------------------------------------------------------------- focus that comes back

  // Focus that a dialog or a redraw takes away comes back to the same control, or to what
  // took its place: the control drawn again, else the action of the same app in the same
  // kind of place (Open where Install was), else the control now standing where it stood,
  // else the first control of the region that held it.
  var TRANSIENT = /^(focus-shown|is-on|is-sel|err)$/;

  function focusKey(n) {
    if (n.id) return '#' + n.id;
    var holder = n.closest('[data-app]');
    var cls = String(n.className || '').split(/\s+/).filter(function (c) { return c && !TRANSIENT.test(c); }).join('.');
    return [holder ? holderKey(holder) : '', n.tagName, cls, n.getAttribute('data-focus'), n.getAttribute('data-action'),
      n.getAttribute('data-filter'), n.getAttribute('data-theme-choice'), n.getAttribute('aria-label'),
      n.getAttribute('aria-label') ? '' : (n.textContent || '').trim().slice(0, 80)].join('|');
  }

  function holderKey(h) { return String(h.className || '').split(/\s+/)[0] + '|' + h.getAttribute('data-app'); }

  // The way from the nearest ancestor with an id down to the node: child indices, with the
  // kind of each element on the way, so a view drawn in another shape does not match.
  function shapeOf(n, leaf) {
    return n.tagName + (leaf ? '' : '.' + String(n.className || '').split(/\s+/).filter(function (c) { return c && !TRANSIENT.test(c); }).join('.'));
  }

  function pathOf(n) {
    var steps = [];
    for (var k = n; k && k.parentElement && !k.id; k = k.parentElement) {
      steps.unshift({ i: Array.prototype.indexOf.call(k.parentElement.children, k), shape: shapeOf(k, k === n) });
    }
    return k && k.id ? { id: k.id, steps: steps } : null;
  }

  function atPath(path) {
    var n = path ? document.getElementById(path.id) : null;
    for (var i = 0; n && path && i < path.steps.length; i++) {
      n = n.children[path.steps[i].i] || null;
      if (n && shapeOf(n, i === path.steps.length - 1) !== path.steps[i].shape) return null;
    }
    return n;
  }

  function focusMark(n) {
    if (!n || n === document.body || n === document.documentElement || !n.isConnected || !n.closest) return null;
    var holder = n.closest('[data-app]');
    return { node: n, key: focusKey(n), holder: holder ? holderKey(holder) : null, path: pathOf(n), ring: n.classList.contains('focus-shown') };
  }

  function counterpart(mark) {
    var scope = topDialog() || document.body;
    var stops = tabStops(scope);
    if (stops.indexOf(mark.node) >= 0) return mark.node;
    for (var i = 0; i < stops.length; i++) if (focusKey(stops[i]) === mark.key) return stops[i];
    if (mark.holder) {
      var holders = Array.prototype.filter.call(scope.querySelectorAll('[data-app]'), function (h) { return holderKey(h) === mark.holder; });
      for (var j = 0; j < holders.length; j++) {
        var own = tabStops(holders[j]);
        var action = own.filter(function (b) { return b.hasAttribute('data-action'); })[0];
        if (action) return action;
        if (stops.indexOf(holders[j]) >= 0) return holders[j];
        if (own.length) return own[0];
      }
    }
    var there = atPath(mark.path);
    if (there && scope.contains(there)) {
      var at = stops.indexOf(there) >= 0 ? there : tabStops(there)[0];
      if (at) return at;
    }
    // Nothing took its place: the first control of the region it stood in, if that remains.
    var region = mark.path ? document.getElementById(mark.path.id) : null;
    return region && region !== document.body && scope.contains(region) ? tabStops(region)[0] || null : null;
  }

  // Focus given for the user: with its ring when asked or when a key was the last input.
  function giveFocus(n, ring) {
    if (ring || KEYBOARD_LAST) focusShown(n);
    else n.focus({ focusVisible: false });
  }

  function refocus(mark) {
    var n = mark && counterpart(mark);
    if (!n) return false;
    giveFocus(n, mark.ring);
    // A text box drawn again keeps the caret of the one it replaces.
    var old = mark.node;
    if (n !== old && typeof n.setSelectionRange === 'function' && typeof old.selectionStart === 'number' && n.value === old.value) {
      try { n.setSelectionRange(old.selectionStart, old.selectionEnd, old.selectionDirection); } catch (e) { /* not selectable */ }
    }
    return document.activeElement === n;
  }

  // The control that has focus. When focus falls to the page itself because that control
  // went away, it goes to its counterpart at once, or at the first redraw that has one; a
  // control that is only disabled for a while (a button whose work runs) gets it back when
  // it is enabled again.
  var FOCUSED = null;

  // Focus on a control that a redraw hid stays there only until the browser's next frame,
  // which then drops it to the page: it counts as lost at once.
  function focusLost() {
    var a = document.activeElement;
    return !a || a === document.body || a === document.documentElement || !!(a.closest && a.closest('[hidden]'));
  }

  function recover() {
    if (!FOCUSED || !focusLost()) return;
    var n = FOCUSED.node;
    if (n.isConnected && n.disabled && !n.closest('[hidden], [inert]')) return;
    var mark = FOCUSED;
    FOCUSED = null;
    // With nothing to take it yet (a view still loading), the next redraw tries again.
    if (!refocus(mark) && !FOCUSED && focusLost()) FOCUSED = mark;
  }

  // ---------------------------------------------------------------- guarded launch

  function guardedLaunch(entry) {
    return invoke('launch_cmd', { slug: entry.id, force: false }).catch(function (launchError) {
      return invoke('check_cmd', { slug: entry.id }).then(function (r) { return r; }, function () { return null; })
        .then(function (rep) {
          if (!rep || typeof rep !== 'object' || rep.level !== 'block' || dialogOpen()) throw errText(launchError);
          return openGuard(entry, rep);
        });
    });
  }

  // Save-data guard of the games edition: a blocking report asks before launching anyway.
  function openGuard(entry, rep) {
    E.guardSummary.textContent = str(rep.summary) || str(rep.message);
    E.guardBody.replaceChildren();
    var items = Array.isArray(rep.problems) ? rep.problems : [];
    if (items.length) {
      var ul = el('ul', 'guard-list');
      items.forEach(function (p) { ul.appendChild(el('li', '', typeof p === 'string' ? p : str(p && p.text))); });
      E.guardBody.appendChild(ul);
    }
    guardReturnFocus = focusMark(document.activeElement);
    E.guard.hidden = false;
    syncModal();
    focusShown(E.guardCancel);
    return new Promise(function (resolve, reject) {
      guardPending = { entry: entry, resolve: resolve, reject: reject };
    });
  }

  function hideGuard() {
    E.guard.hidden = true;
    syncModal();
    giveBack(guardReturnFocus);
    guardReturnFocus = null;
  }

  function closeGuard(forced) {
    var g = guardPending;
    if (!g) return;
    if (!forced) {
      guardPending = null;
      hideGuard();
      g.reject('Cancelled — nothing was launched or changed.');
      return;
    }
    E.guardForce.disabled = true;
    invoke('launch_cmd', { slug: g.entry.id, force: true }).then(g.resolve, function (e) { g.reject(errText(e)); })
      .then(function () {
        guardPending = null;
        E.guardForce.disabled = false;
        hideGuard();
      });
  }

  // ---------------------------------------------------------------- install sheet

  function openSheet(entry, target, replacing) {
    if (BUSY || !E.guard.hidden || !E.lightbox.hidden) return;
    if (E.sheet.hidden) sheetReturnFocus = focusMark(document.activeElement);
    var req = ++sheetRequest;
    var st = statusOf(entry.id);
    pending = { entry: entry, target: target, replacing: !!replacing, req: req };
    E.sheetBody.replaceChildren();
    E.sheetArt.replaceChildren();
    var art = entry.art && typeof entry.art === 'object' ? entry.art : {};
    var pic = art.hero && typeof art.hero === 'object' && art.hero.generated !== true ? art.hero : art.cover;
    if (pic && typeof pic === 'object') E.sheetArt.appendChild(artImg(entry, pic, 'sheet-img', '', true));
    E.sheetTitle.textContent = (replacing ? 'Update ' : 'Install ') + str(entry.name);
    E.sheetProgress.hidden = true;
    E.sheetBar.style.width = '0%';
    E.sheetPhase.textContent = 'Checking free space…';
    E.sheetGo.disabled = true;
    E.sheetGo.textContent = replacing ? 'Update' : 'Install';
    E.sheetCancel.disabled = false;
    E.sheetCancel.textContent = 'Cancel';
    E.sheet.hidden = false;
    syncModal();
    focusShown(E.sheetCancel);

    invoke('preflight_cmd', { slug: entry.id }).then(function (pf) {
      if (!pending || pending.req !== req) return;
      if (!pf || typeof pf !== 'object') {
        E.sheetPhase.textContent = 'The free-space check gave no answer.';
        return;
      }
      E.sheetBody.appendChild(sheetRows(entry, st, target, pf, replacing));
      if (replacing) E.sheetBody.appendChild(el('p', 'sheet-warn', 'A copy is already installed. Installing replaces it.'));
      // The rows may push the focused button out of a short window's sheet.
      if (E.sheet.contains(document.activeElement)) document.activeElement.scrollIntoView({ block: 'nearest' });
      if (pf.ok !== true) {
        E.sheetPhase.textContent = str(pf.reason) || 'Not enough free space.';
        return;
      }
      E.sheetPhase.textContent = '';
      E.sheetGo.textContent = replacing ? 'Replace' : 'Install';
      E.sheetGo.disabled = false;
    }, function (e) {
      if (!pending || pending.req !== req) return;
      E.sheetPhase.textContent = errText(e);
    });
  }

  function sheetRows(entry, st, target, pf, replacing) {
    var dl = el('dl', 'sheet-rows');
    function row(label, value) {
      dl.appendChild(el('dt', '', label));
      var dd = el('dd');
      if (value instanceof Node) dd.appendChild(value);
      else dd.textContent = String(value);
      dl.appendChild(dd);
    }
    var release = entry.release && entry.release.version ? String(entry.release.version) : '';
    if (release) row('Version', replacing && st.installed_path && st.installed_version ? st.installed_version + ' → ' + release : release);
    row('Download', human(pf.download_bytes));
    row('Needs on disk', human(pf.required_bytes));
    row('Free on this volume', human(pf.free_bytes));
    row('Goes to', pathEl('/Applications'));
    row('Signing', badgeEl(target.signing, target.signing_label) || str(target.signing_label) || 'unknown');
    return dl;
  }

  function goInstall() {
    if (!pending || BUSY || E.sheetGo.disabled) return;
    var p = pending;
    BUSY = true;
    E.sheetGo.disabled = true;
    E.sheetCancel.disabled = true;
    E.sheetProgress.hidden = false;
    invoke('install_cmd', { slug: p.entry.id, overwrite: p.replacing }).then(function (o) {
      o = o && typeof o === 'object' ? o : {};
      if (o.warning) return ['Installed — ' + o.warning];
      return ['Installed to ', pathEl(str(o.installed_path)),
        o.quarantine_removed === true ? ' · Gatekeeper cleared, no first-launch prompt' : ''];
    }, function (e) {
      return ['Install failed: ' + errText(e)];
    }).then(function (line) {
      BUSY = false;
      E.sheetPhase.replaceChildren.apply(E.sheetPhase, line);
      E.sheetCancel.disabled = false;
      E.sheetCancel.textContent = 'Close';
      // The button that had focus was disabled for the install: the sheet's last action takes
      // it. An install that ends before the next frame finds focus still on that disabled
      // button, which the browser would then drop to the page.
      var a = document.activeElement;
      if (!E.sheet.hidden && (!E.sheet.contains(a) || a.disabled)) focusShown(E.sheetCancel);
      refresh(true);
    });
  }

  // Progress counts only while this sheet's install runs and only for its entry: an
  // event that trails the reply, or belongs to another install, changes nothing.
  function onProgress(payload) {
    if (!BUSY || !pending || !payload || typeof payload !== 'object') return;
    if (typeof payload.slug === 'string' && payload.slug !== pending.entry.id) return;
    var done = Number(payload.done) || 0;
    var total = Number(payload.total) || 0;
    var phase = str(payload.phase);
    if (total > 0) {
      E.sheetPhase.textContent = phase + ' — ' + human(done) + ' of ' + human(total);
      E.sheetBar.style.width = Math.max(0, Math.min(100, Math.round(done / total * 100))) + '%';
    } else {
      E.sheetPhase.textContent = phase;
      E.sheetBar.style.width = '100%';
    }
  }

  function closeSheet() {
    if (BUSY || E.sheet.hidden) return;
    E.sheet.hidden = true;
    pending = null;
    syncModal();
    giveBack(sheetReturnFocus);
    sheetReturnFocus = null;
  }

  function giveBack(mark) { if (mark) refocus(mark); }

  // ---------------------------------------------------------------- lightbox

  function openLightbox(list, index) {
    var urls = (Array.isArray(list) ? list : []).map(artUrl).filter(Boolean);
    if (!urls.length || !E.sheet.hidden || !E.guard.hidden) return;
    var i = Math.floor(Number(index) || 0);
    LB = { list: urls, index: Math.max(0, Math.min(urls.length - 1, i)) };
    if (E.lightbox.hidden) lbReturnFocus = focusMark(document.activeElement);
    showLightbox();
    E.lightbox.hidden = false;
    syncModal();
    focusShown(E.lbClose);
  }

  function showLightbox() {
    var n = LB.list.length;
    E.lbImg.src = LB.list[LB.index];
    E.lbCount.textContent = (LB.index + 1) + ' / ' + n;
    E.lbPrev.hidden = n < 2;
    E.lbNext.hidden = n < 2;
  }

  function stepLightbox(d) {
    if (!LB) return;
    var n = LB.list.length;
    LB.index = (LB.index + d + n) % n;
    showLightbox();
  }

  function closeLightbox() {
    E.lightbox.hidden = true;
    LB = null;
    syncModal();
    var back = lbReturnFocus;
    lbReturnFocus = null;
    giveBack(back);
  }

  // ---------------------------------------------------------------- edge fade

  var fadeUpdaters = [];

  function edgeFade(scroller, prev, next) {
    function update() {
      var over = scroller.scrollWidth - scroller.clientWidth;
      var x = scroller.scrollLeft;
      if (over <= 2) {
        scroller.removeAttribute('data-fade');
        if (prev) prev.hidden = true;
        if (next) next.hidden = true;
        return;
      }
      var atStart = x <= 2;
      var atEnd = x >= over - 2;
      scroller.setAttribute('data-fade', atStart ? 'end' : atEnd ? 'start' : 'both');
      if (prev) prev.hidden = atStart;
      if (next) next.hidden = atEnd;
    }
    function by(sign) {
      return function (ev) {
        ev.stopPropagation();
        scroller.scrollBy({ left: sign * scroller.clientWidth * 0.8, behavior: reducedMotion() ? 'auto' : 'smooth' });
      };
    }
    if (prev) prev.addEventListener('click', by(-1));
    if (next) next.addEventListener('click', by(1));
    scroller.addEventListener('scroll', update, { passive: true });
    requestAnimationFrame(update);
    fadeUpdaters.push({ node: scroller, update: update });
    return update;
  }

  window.addEventListener('resize', function () {
    fadeUpdaters = fadeUpdaters.filter(function (f) { return document.contains(f.node); });
    fadeUpdaters.forEach(function (f) { f.update(); });
  });

  // ---------------------------------------------------------------- shelf load

  function sourceWord(source) {
    if (source === 'network') return 'live';
    if (source === 'cache') return 'from ' + HOST + '\'s cache';
    if (source === 'embedded') return 'built-in copy';
    return String(source === undefined || source === null ? '' : source);
  }

  function writeSubtitle() {
    var live = SHELF.live && typeof SHELF.live === 'object' ? Object.keys(SHELF.live).length : 0;
    var text = entries().length + ' entries · ' + (Number(SHELF.installed_count) || 0) + ' installed on ' + HOST +
      ' · catalog ' + sourceWord(SHELF.source);
    if (live > 0) text += ' · ' + (Number(SHELF.live_count) || 0) + '/' + live + ' versions live';
    E.subtitle.textContent = text;
  }

  function writeCounts() {
    var slots = document.querySelectorAll('[data-count]');
    var list = entries();
    for (var i = 0; i < slots.length; i++) {
      var key = slots[i].getAttribute('data-count');
      var section = sectionForFilter(key);
      var n = 0;
      if (section) for (var j = 0; j < list.length; j++) if (list[j] && passes(section, list[j])) n++;
      slots[i].textContent = n ? String(n) : '';
    }
  }

  // Settles once the loading view has had a frame on screen, so that a reply arriving before
  // the first frame does not replace it unseen. A hidden window draws no frames and holds
  // nothing back; neither does one that draws none for a long time.
  function loadingShown() {
    return new Promise(function (resolve) {
      var settled = false;
      function done() {
        if (settled) return;
        settled = true;
        document.removeEventListener('visibilitychange', onVisibility);
        resolve();
      }
      function onVisibility() {
        if (document.visibilityState === 'hidden') done();
      }
      if (document.visibilityState === 'hidden' || typeof window.requestAnimationFrame !== 'function') {
        done();
        return;
      }
      document.addEventListener('visibilitychange', onVisibility);
      // A second frame begins only once the first has been drawn.
      window.requestAnimationFrame(function () { window.requestAnimationFrame(function () { setTimeout(done, 0); }); });
      setTimeout(done, LOADING_FRAME_WAIT_MS);
    });
  }

  function refresh(network) {
    var gen = ++REFRESH_GEN;
    var shown = null;
    if (!SHELF) {
      showLoading();
      shown = loadingShown();
    }
    E.grid.setAttribute('aria-busy', 'true');
    return Promise.all([invoke('shelf_load', { refresh: !!network }).then(function (reply) {
      return validShelf(reply) ? { ok: true, reply: reply } : { ok: false, error: 'The shelf reply could not be read.' };
    }, function (e) {
      return { ok: false, error: errText(e) };
    }), shown]).then(function (both) {
      var r = both[0];
      if (gen !== REFRESH_GEN) return;
      if (!r.ok) {
        if (!SHELF) {
          LOAD_ERROR = r.error;
          showError(r.error);
        } else {
          E.grid.setAttribute('aria-busy', 'false');
          E.notice.textContent = 'Could not refresh the shelf: ' + r.error + '. Showing what was loaded before.';
          E.notice.hidden = false;
        }
        return;
      }
      SHELF = r.reply;
      STATUS_BY_ID = {};
      (Array.isArray(SHELF.statuses) ? SHELF.statuses : []).forEach(function (s) {
        if (s && typeof s === 'object' && typeof s.id === 'string' && !Object.prototype.hasOwnProperty.call(STATUS_BY_ID, s.id)) STATUS_BY_ID[s.id] = s;
      });
      LOAD_ERROR = null;
      writeSubtitle();
      if (SHELF.note) {
        E.notice.textContent = String(SHELF.note);
        E.notice.hidden = false;
      } else {
        E.notice.textContent = '';
        E.notice.hidden = true;
      }
      writeCounts();
      render();
    });
  }

  // ---------------------------------------------------------------- render dispatch

  function callUi(method, arg) {
    try {
      FLAVOUR_UI[method](arg);
    } catch (e) {
      report(e);
    }
  }

  function showLoading() {
    if (FLAVOUR_UI) callUi('loading');
    else builtinLoading();
  }

  function showError(e) {
    if (FLAVOUR_UI) callUi('error', e);
    else builtinError(e);
  }

  function render() {
    if (!SHELF) {
      if (LOAD_ERROR !== null) showError(LOAD_ERROR);
      else showLoading();
      return;
    }
    if (VIEW.kind === 'item' && !findEntry(VIEW.id)) VIEW = { kind: 'home' };
    if (FLAVOUR_UI) callUi('render');
    else builtinRender();
  }

  function toTop() { E.scroller.scrollTop = 0; }

  function setFilter(filter) {
    FILTER = String(filter);
    QUERY = '';
    E.search.value = '';
    VIEW = { kind: 'home' };
    render();
    toTop();
  }

  // A view change that takes the focused control away puts focus on the app page's Back
  // button; leaving the page gives it back to the control that opened it, or to that
  // control's counterpart in the view drawn again.
  var ITEM_FROM = null;

  function openItem(id) {
    var from = focusMark(document.activeElement);
    if (VIEW.kind !== 'item') ITEM_FROM = from;
    VIEW = { kind: 'item', id: String(id) };
    render();
    toTop();
    // The ring follows the way the view was changed: a key shows it, a pointer press does not.
    if (from && focusLost() && !dialogOpen() && !E.back.hidden) giveFocus(E.back, false);
  }

  function closeItem() {
    var from = focusMark(document.activeElement);
    var opener = ITEM_FROM;
    ITEM_FROM = null;
    VIEW = { kind: 'home' };
    render();
    if (!from || !opener || !focusLost() || dialogOpen()) return;
    opener.ring = false;
    refocus(opener);
  }

  // ---------------------------------------------------------------- built-in renderer

  function showGrid() {
    E.detail.hidden = true;
    E.back.hidden = true;
    E.grid.hidden = false;
  }

  function builtinLoading() {
    showGrid();
    var section = el('section', 'shelf shelf-loading');
    section.appendChild(el('h2', 'shelf-title', 'Loading the shelf…'));
    var tiles = el('div', 'tiles');
    for (var i = 0; i < 8; i++) {
      var tile = el('div', 'tile skeleton');
      tile.setAttribute('aria-hidden', 'true');
      tile.appendChild(el('div', 'tile-art'));
      var body = el('div', 'tile-body');
      ['sk-60', 'sk-90', 'sk-100'].forEach(function (w) { body.appendChild(el('div', 'sk-line ' + w)); });
      tile.appendChild(body);
      tiles.appendChild(tile);
    }
    section.appendChild(tiles);
    E.grid.replaceChildren(section);
  }

  function builtinError(e) {
    showGrid();
    E.grid.setAttribute('aria-busy', 'false');
    E.subtitle.textContent = 'Shelf unavailable';
    var panel = el('div', 'panel panel-error');
    panel.appendChild(el('h2', '', 'Could not read the shelf'));
    panel.appendChild(el('p', '', flavourText('unreachable', 'The Library could not reach its catalog') +
      ' and has no cached catalog to fall back on. ' + 'Anything already installed still opens from Finder as normal.'));
    panel.appendChild(el('pre', 'code', errText(e)));
    var retry = el('button', 'btn btn-primary', 'Try again');
    retry.type = 'button';
    retry.addEventListener('click', function () { refresh(true); });
    panel.appendChild(retry);
    E.grid.replaceChildren(panel);
  }

  function panel(title, text) {
    var p = el('div', 'panel panel-empty');
    p.appendChild(el('h2', '', title));
    if (text) p.appendChild(el('p', '', text));
    return p;
  }

  function builtinRender() {
    E.grid.setAttribute('aria-busy', 'false');
    if (VIEW.kind === 'item') {
      var entry = findEntry(VIEW.id);
      if (entry) { drawItem(entry); return; }
      VIEW = { kind: 'home' };
    }
    drawHome();
  }

  function drawHome() {
    showGrid();
    var own = sectionForFilter(FILTER);
    if (own && typeof own.render === 'function') {
      E.viewTitle.textContent = filterTitle(FILTER);
      E.grid.replaceChildren();
      try {
        var node = own.render();
        if (node instanceof Node && !E.grid.contains(node)) E.grid.appendChild(node);
      } catch (e) { report(e); }
      return;
    }
    E.viewTitle.textContent = QUERY ? 'Search: ' + QUERY : filterTitle(FILTER);
    var list = sortedEntries();
    var out = [];
    if (!list.length) {
      out.push(panel('The shelf is empty', 'The catalog loaded but lists nothing. Try Rescan in a minute.'));
    } else if (QUERY) {
      var q = QUERY.toLowerCase();
      var base = FILTER === 'all' || !own ? list : list.filter(function (e) { return passes(own, e); });
      var hits = base.filter(function (e) {
        return [e.name, e.blurb, e.tagline, e.engine].some(function (f) { return typeof f === 'string' && f.toLowerCase().indexOf(q) >= 0; });
      });
      if (hits.length) out.push(sectionEl({ id: 'results', title: 'Results' }, hits));
      else out.push(panel('Nothing matches “' + QUERY + '”', 'Search looks at names, taglines and engines.'));
    } else if (FILTER === 'all' || !own) {
      var hero = drawHero(list);
      if (hero) out.push(hero);
      SECTIONS.forEach(function (s) {
        if (typeof s.render === 'function') return;
        var items = list.filter(function (e) { return passes(s, e); });
        if (!items.length && s.homeOnlyIfAny) return;
        out.push(sectionEl(s, items));
      });
      var untracked = Array.isArray(SHELF.untracked) ? SHELF.untracked : [];
      if (untracked.length) out.push(untrackedEl(untracked));
    } else {
      out.push(sectionEl(own, list.filter(function (e) { return passes(own, e); })));
    }
    E.grid.replaceChildren.apply(E.grid, out);
  }

  function sectionEl(section, items) {
    var s = el('section', 'shelf');
    s.setAttribute('data-shelf', String(section.id));
    var head = el('header', 'shelf-head');
    var h = el('h2', 'shelf-title', section.title);
    h.appendChild(el('span', 'shelf-count', String(items.length)));
    head.appendChild(h);
    if (section.sub) head.appendChild(el('p', 'shelf-sub', section.sub));
    s.appendChild(head);
    if (!items.length) {
      var t = emptyTexts(section);
      s.appendChild(panel(t[0], t[1]));
      return s;
    }
    var tiles = el('div', 'tiles');
    items.forEach(function (e) { tiles.appendChild(tileEl(e)); });
    s.appendChild(tiles);
    return s;
  }

  function tileEl(entry) {
    var st = statusOf(entry.id);
    var state = stateOf(entry, st);
    var name = str(entry.name);
    var tile = el('article', 'tile');
    tile.setAttribute('data-id', String(entry.id));
    tile.setAttribute('data-state', state.key);
    tile.tabIndex = 0;
    tile.setAttribute('aria-label', name + ', ' + state.label);
    tile.addEventListener('click', function () { openItem(entry.id); });
    tile.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && ev.target === tile) { ev.preventDefault(); openItem(entry.id); }
    });
    var art = entry.art && typeof entry.art === 'object' ? entry.art : {};
    var artBox = el('div', 'tile-art');
    artBox.appendChild(artImg(entry, art.cover, 'tile-img', name + ' cover', false));
    if (state.key === 'installed' || state.key === 'update') artBox.appendChild(stateChip(state));
    tile.appendChild(artBox);

    var body = el('div', 'tile-body');
    body.appendChild(el('h3', 'tile-name', name));
    var line = str(entry.tagline) || str(entry.blurb);
    if (line) body.appendChild(el('p', 'tile-line', line));
    var pills = el('div', 'pills');
    var version = entry.release && entry.release.version ? String(entry.release.version) : '';
    if (version) pills.appendChild(el('span', 'pill', 'v' + version));
    var chip = testChip(st);
    if (chip) pills.appendChild(chip);
    var badge = hostBadge(entry);
    if (badge) pills.appendChild(badge);
    if (!version && !badge) pills.appendChild(platformPills(entry)[0]);
    body.appendChild(pills);
    var note = selfUpdateNote(entry, st);
    if (note) body.appendChild(note);
    tile.appendChild(body);

    var foot = el('div', 'tile-foot');
    foot.appendChild(el('span', 'tile-state', state.key === 'update' ? 'Update ready' : state.label));
    var actions = el('div', 'tile-actions');
    actionsFor(entry, st, false).slice(0, 2).forEach(function (b) { actions.appendChild(b); });
    foot.appendChild(actions);
    tile.appendChild(foot);
    return tile;
  }

  function heroCandidates(list) {
    return list.filter(function (e) {
      var a = e.art && typeof e.art === 'object' ? e.art : null;
      return e.mode === 'download' && !!a && a.real === true && !!a.hero && typeof a.hero === 'object' &&
        a.hero.generated !== true && !!artUrl(a.hero.src);
    }).slice(0, 5);
  }

  function drawHero(list) {
    var candidates = heroCandidates(list);
    if (!candidates.length) return null;
    var shown = null;
    candidates.forEach(function (c) { if (c.id === HERO_ID) shown = c; });
    if (!shown) { shown = candidates[0]; HERO_ID = shown.id; }
    var st = statusOf(shown.id);
    var state = stateOf(shown, st);
    var wrap = el('section', 'hero-wrap');
    var hero = el('div', 'hero');
    hero.setAttribute('aria-label', 'Featured');
    hero.setAttribute('role', 'region');
    var artBox = el('div', 'hero-art');
    artBox.appendChild(artImg(shown, shown.art.hero, 'hero-img', '', true));
    hero.appendChild(artBox);
    hero.appendChild(el('div', 'hero-veil'));
    var text = el('div', 'hero-text');
    var version = shown.release && shown.release.version ? String(shown.release.version) : '';
    text.appendChild(el('p', 'eyebrow', kindLabel(shown) + (version ? ' · v' + version : '')));
    text.appendChild(el('h2', 'hero-name', shown.name));
    var line = str(shown.tagline) || str(shown.blurb);
    if (line) text.appendChild(el('p', 'hero-line', line));
    var actions = el('div', 'hero-actions');
    actionsFor(shown, st, true).forEach(function (b) { actions.appendChild(b); });
    var details = el('button', 'btn btn-ghost btn-lg', 'Details');
    details.type = 'button';
    details.addEventListener('click', function () { openItem(shown.id); });
    actions.appendChild(details);
    text.appendChild(actions);
    if (state.key === 'installed' || state.key === 'update') text.appendChild(stateChip(state));
    hero.appendChild(text);
    wrap.appendChild(hero);

    if (candidates.length > 1) {
      var row = el('div', 'picks-row');
      var prev = el('button', 'fade-btn fade-prev', '‹');
      prev.type = 'button';
      prev.setAttribute('aria-label', 'Scroll featured picks left');
      var next = el('button', 'fade-btn fade-next', '›');
      next.type = 'button';
      next.setAttribute('aria-label', 'Scroll featured picks right');
      var picks = el('div', 'picks');
      picks.setAttribute('role', 'tablist');
      picks.setAttribute('aria-label', 'Choose a featured entry');
      candidates.forEach(function (c) {
        var on = c.id === shown.id;
        var b = el('button', 'pick' + (on ? ' is-on' : ''));
        b.type = 'button';
        b.setAttribute('role', 'tab');
        b.setAttribute('aria-selected', on ? 'true' : 'false');
        b.setAttribute('data-id', String(c.id));
        b.appendChild(artImg(c, c.art.cover, 'pick-img', '', false));
        b.appendChild(el('span', 'pick-name', c.name));
        b.addEventListener('click', function () {
          HERO_ID = c.id;
          render();
        });
        picks.appendChild(b);
      });
      row.appendChild(prev);
      row.appendChild(picks);
      row.appendChild(next);
      wrap.appendChild(row);
      edgeFade(picks, prev, next);
    }
    return wrap;
  }

  function untrackedEl(list) {
    var s = el('section', 'shelf');
    s.setAttribute('data-shelf', 'untracked');
    s.appendChild(el('h2', 'shelf-title', 'Not in the Library'));
    var ul = el('ul', 'untracked');
    list.forEach(function (u) {
      if (!u || typeof u !== 'object') return;
      ul.appendChild(el('li', '', (str(u.name) || str(u.id)) + (u.version ? ' ' + u.version : '') + ' · ' + str(u.path)));
    });
    s.appendChild(ul);
    return s;
  }

  function britishDate(text) {
    if (typeof text !== 'string' || !text) return '';
    var t = Date.parse(text);
    if (isNaN(t)) return '';
    var opts = { day: 'numeric', month: 'short', year: 'numeric' };
    if (/^\d{4}-\d{2}-\d{2}$/.test(text)) opts.timeZone = 'UTC';
    try { return new Intl.DateTimeFormat('en-GB', opts).format(new Date(t)); } catch (e) { return ''; }
  }

  function heading(text) { return el('h3', 'item-h', text); }

  function drawItem(entry) {
    var st = statusOf(entry.id);
    var state = stateOf(entry, st);
    var name = str(entry.name);
    var art = entry.art && typeof entry.art === 'object' ? entry.art : {};
    E.grid.hidden = true;
    E.back.hidden = false;
    E.detail.hidden = false;
    E.viewTitle.textContent = name;
    E.detail.replaceChildren();

    // 1. Hero band.
    var band = el('div', 'item-hero');
    var heroUrl = art.hero && typeof art.hero === 'object' && art.hero.generated !== true ? artUrl(art.hero.src) : null;
    if (heroUrl) {
      var bandArt = el('div', 'item-hero-art');
      bandArt.appendChild(artImg(entry, art.hero, 'item-hero-img', '', true));
      band.appendChild(bandArt);
    } else {
      band.classList.add('item-hero-shade');
      paint(band, entry);
    }
    band.appendChild(el('div', 'item-veil'));
    var head = el('div', 'item-head');
    if (FLAVOUR && typeof FLAVOUR.crumb === 'function') {
      try { head.appendChild(el('p', 'crumb', str(FLAVOUR.crumb(entry)))); } catch (e) { report(e); }
    }
    var title = el('h2', 'item-title');
    var icon = iconImg(entry, 'item-icon');
    if (icon) title.appendChild(icon);
    title.appendChild(el('span', '', name));
    head.appendChild(title);
    var line = str(entry.tagline) || str(entry.blurb);
    if (line) head.appendChild(el('p', 'item-line', line));
    var pills = el('div', 'pills');
    platformPills(entry).forEach(function (p) { pills.appendChild(p); });
    if (entry.engine) pills.appendChild(el('span', 'pill', entry.engine));
    var badge = hostBadge(entry);
    if (badge) pills.appendChild(badge);
    head.appendChild(pills);
    band.appendChild(head);
    E.detail.appendChild(band);

    // 2. Columns.
    var cols = el('div', 'item-cols');
    var main = el('div', 'item-main');
    var side = el('aside', 'item-side');

    // 3. Main column.
    var shots = (Array.isArray(art.screenshots) ? art.screenshots : []).filter(function (s) {
      return s && typeof s === 'object' && !!artUrl(s.src);
    });
    if (shots.length) {
      var urls = shots.map(function (s) { return artUrl(s.src); });
      var strip = el('div', 'shots');
      shots.forEach(function (s, i) {
        var b = el('button', 'shot');
        b.type = 'button';
        b.setAttribute('aria-label', 'Open screenshot ' + (i + 1) + ' of ' + shots.length + ' full size');
        var img = el('img', 'shot-img');
        img.alt = name + ' screenshot ' + (i + 1);
        if (typeof s.width === 'number' && s.width > 0) img.width = s.width;
        if (typeof s.height === 'number' && s.height > 0) img.height = s.height;
        img.loading = i < 2 ? 'eager' : 'lazy';
        img.decoding = 'async';
        img.addEventListener('error', function () { b.remove(); }, { once: true });
        img.src = urls[i];
        b.appendChild(img);
        b.addEventListener('click', function () { openLightbox(urls, i); });
        strip.appendChild(b);
      });
      main.appendChild(strip);
    } else {
      main.appendChild(el('p', 'muted no-shots', art.real === true
        ? 'No screenshots yet. Nothing here has been captured from a running build.'
        : 'No screenshots yet. The cover is a typographic placeholder, not a picture of the thing.'));
    }
    var about = str(entry.about) || str(entry.blurb);
    if (about) {
      main.appendChild(heading('About'));
      about.split(/\n\s*\n/).map(function (p) { return p.trim(); }).filter(Boolean).forEach(function (p) {
        main.appendChild(el('p', 'about', p));
      });
    }
    var features = Array.isArray(entry.features) ? entry.features.filter(function (f) { return typeof f === 'string'; }) : [];
    if (features.length) {
      main.appendChild(heading('Features'));
      var ul = el('ul', 'bullets');
      features.forEach(function (f) { ul.appendChild(el('li', '', f)); });
      main.appendChild(ul);
    }
    var controls = str(entry.controls);
    if (controls) {
      main.appendChild(heading('Controls'));
      var lines = controls.split('\n').map(function (l) { return l.trim(); }).filter(Boolean);
      if (lines.length && lines.every(function (l) { return l.indexOf('- ') === 0; })) {
        var cl = el('ul', 'bullets');
        lines.forEach(function (l) { cl.appendChild(el('li', '', l.slice(2))); });
        main.appendChild(cl);
      } else {
        main.appendChild(el('p', 'controls', controls));
      }
    }
    var madeWith = str(entry.made_with) || str(entry.engine);
    if (madeWith) {
      main.appendChild(heading('Made with'));
      main.appendChild(el('p', '', madeWith));
    }
    if (str(entry.credits)) main.appendChild(el('p', 'muted credits', 'Art: ' + entry.credits));

    // 4. Side box.
    var box = el('div', 'side-box');
    var here = state.key === 'installed' || state.key === 'update';
    box.appendChild(el('h3', 'side-title', here ? 'On this Mac' : 'Get it'));
    var version = entry.release && entry.release.version ? String(entry.release.version) : '';
    var date = version ? britishDate(entry.release.pub_date) : '';
    box.appendChild(el('p', 'release-line', version ? 'Version ' + version + (date ? ' · ' + date : '')
      : state.key === 'web' ? 'Runs in the browser' : 'No build published'));
    var chips = el('div', 'state-line');
    chips.appendChild(stateChip(state));
    var chip = testChip(st);
    if (chip) chips.appendChild(chip);
    box.appendChild(chips);
    var actions = actionsFor(entry, st, true);
    if (actions.length) {
      var acts = el('div', 'side-actions');
      actions.forEach(function (b) { acts.appendChild(b); });
      box.appendChild(acts);
      var note = selfUpdateNote(entry, st);
      if (note) box.appendChild(note);
    } else {
      box.appendChild(el('p', 'note', str(entry.how_to_run_today) || 'No build published yet. Source only.'));
    }

    // 5. Detail rows.
    var rows = el('dl', 'item-rows');
    function row(label, value) {
      if (value === null || value === undefined || value === '') return;
      rows.appendChild(el('dt', '', label));
      rows.appendChild(el('dd', '', value));
    }
    if (st.installed_path) {
      row('Installed', versionLabel(st.installed_version, st.installed_build) || 'yes');
      row('Location', st.installed_path);
      row('Matched by', st.matched_by);
    }
    if (st.version_source) row('Version from', st.version_source === 'live' ? 'the live release feed' : 'the catalog copy (feed unreadable)');
    var host = hostTargetOf(entry);
    if (host) {
      row('Download', (typeof host.size === 'number' ? human(host.size) + ' · .' : '.') + str(host.kind));
      row('Build', str(host.label) || str(host.platform));
    }
    if (rows.childNodes.length) box.appendChild(rows);
    if (host && host.signing) {
      var sig = el('p', 'note sign-note');
      sig.appendChild(badgeEl(host.signing, host.signing_label));
      sig.appendChild(document.createTextNode(' ' + badgeMeaning(host.signing, host.signing_label)));
      box.appendChild(sig);
    }

    // 6. Other platforms and links.
    var others = (Array.isArray(entry.targets) ? entry.targets : []).filter(function (t) {
      return t && typeof t === 'object' && String(t.platform || '').indexOf('darwin') !== 0;
    });
    var links = (Array.isArray(entry.links) ? entry.links : []).filter(function (l) {
      return l && typeof l === 'object' && typeof l.url === 'string' && l.url;
    });
    if (others.length || links.length) {
      var more = el('div', 'side-more');
      others.forEach(function (t) {
        var b = el('button', 'btn btn-block', 'Download ' + (str(t.label) || str(t.platform)) + ' in your browser');
        b.type = 'button';
        b.setAttribute('data-action', 'download');
        if (typeof t.url === 'string' && t.url) {
          b.addEventListener('click', function () { act(b, function () { return invoke('open_url_cmd', { url: t.url }); }); });
        } else {
          b.disabled = true;
        }
        more.appendChild(b);
        var n = el('p', 'note');
        var tb = badgeEl(t.signing, t.signing_label);
        if (tb) n.appendChild(tb);
        if (typeof t.size === 'number') n.appendChild(document.createTextNode((tb ? ' ' : '') + human(t.size)));
        if (n.childNodes.length) more.appendChild(n);
      });
      links.forEach(function (l) {
        var b = el('button', 'btn btn-quiet btn-block', (str(l.label) || l.url) + ' ↗');
        b.type = 'button';
        b.setAttribute('data-action', 'link');
        b.addEventListener('click', function () { act(b, function () { return invoke('open_url_cmd', { url: l.url }); }); });
        more.appendChild(b);
      });
      box.appendChild(more);
    }

    // 7. Source.
    if (str(entry.repo)) box.appendChild(el('p', 'muted', 'Source: ' + entry.repo));

    side.appendChild(box);
    cols.appendChild(main);
    cols.appendChild(side);
    E.detail.appendChild(cols);
  }

  // ---------------------------------------------------------------- start

  // 1. Bindings.
  E.lbClose.addEventListener('click', closeLightbox);
  E.lbPrev.addEventListener('click', function () { stepLightbox(-1); });
  E.lbNext.addEventListener('click', function () { stepLightbox(1); });
  E.lightbox.addEventListener('click', function (ev) { if (ev.target === E.lightbox) closeLightbox(); });
  E.guardCancel.addEventListener('click', function () { closeGuard(false); });
  E.guardForce.addEventListener('click', function () { closeGuard(true); });
  E.sheetCancel.addEventListener('click', closeSheet);
  E.sheetGo.addEventListener('click', goInstall);

  window.addEventListener('keydown', function (ev) {
    if (MODIFIER_KEYS.indexOf(ev.key) < 0) KEYBOARD_LAST = true;
  }, true);
  ['pointerdown', 'mousedown'].forEach(function (type) {
    window.addEventListener(type, function () { KEYBOARD_LAST = false; }, true);
  });
  document.addEventListener('focusin', function (ev) {
    if (KEYBOARD_LAST) markRing(ev.target);
    FOCUSED = focusMark(ev.target);
  }, true);
  // A pointer press puts focus where it lands (or nowhere): nothing is owed back.
  window.addEventListener('pointerdown', function () { FOCUSED = null; }, true);
  new MutationObserver(recover).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'] });
  document.addEventListener('keydown', trapTab, true);
  document.addEventListener('keydown', function (ev) {
    if (!E.lightbox.hidden) {
      if (ev.key === 'Escape') { ev.preventDefault(); closeLightbox(); }
      else if (ev.key === 'ArrowLeft') { ev.preventDefault(); stepLightbox(-1); }
      else if (ev.key === 'ArrowRight') { ev.preventDefault(); stepLightbox(1); }
      return;
    }
    if (ev.key !== 'Escape') return;
    if (!E.sheet.hidden) { closeSheet(); return; }
    if (!E.guard.hidden) return;
    if (VIEW.kind === 'item' && document.activeElement !== E.search) closeItem();
  });

  listen('install-progress', onProgress);
  E.back.addEventListener('click', closeItem);
  E.search.addEventListener('input', function () {
    QUERY = E.search.value.trim();
    VIEW = { kind: 'home' };
    render();
  });
  E.rescan.addEventListener('click', function () {
    E.rescan.disabled = true;
    refresh(true).then(function () { E.rescan.disabled = false; });
  });
  Array.prototype.forEach.call(document.querySelectorAll('.nav-item'), function (b) {
    b.addEventListener('click', function () {
      FILTER = String(b.getAttribute('data-filter') || 'all');
      Array.prototype.forEach.call(document.querySelectorAll('.nav-item'), function (o) {
        var on = o === b;
        o.classList.toggle('is-on', on);
        o.setAttribute('aria-selected', on ? 'true' : 'false');
      });
      VIEW = { kind: 'home' };
      render();
      toTop();
    });
  });

  // 2. The hook object.
  var APP = Object.freeze({
    useRenderer: function (renderer) {
      if (!renderer || typeof renderer.render !== 'function' || typeof renderer.loading !== 'function' || typeof renderer.error !== 'function') {
        throw new TypeError('A renderer needs render, loading and error.');
      }
      FLAVOUR_UI = renderer;
      if (SHELF) callUi('render');
      else if (LOAD_ERROR !== null) callUi('error', LOAD_ERROR);
      else callUi('loading');
    },
    shelf: function () { return SHELF; },
    view: function () { return VIEW.kind === 'item' ? { kind: 'item', id: VIEW.id } : { kind: 'home' }; },
    filter: function () { return FILTER; },
    setFilter: setFilter,
    openItem: openItem,
    closeItem: closeItem,
    refresh: function (network) { return refresh(!!network); },
    statusOf: statusOf,
    stateOf: stateOf,
    actionsFor: function (entry, st, big) { return actionsFor(entry, st, !!big); },
    artUrl: artUrl,
    artImg: artImg,
    placeholder: placeholder,
    hostBadge: hostBadge,
    hostTargetOf: hostTargetOf,
    badgeEl: badgeEl,
    testChip: testChip,
    selfUpdateNote: selfUpdateNote,
    versionLabel: versionLabel,
    platformPills: platformPills,
    human: human,
    edgeFade: edgeFade,
    openLightbox: openLightbox,
    dialogOpen: dialogOpen,
    syncModal: syncModal,
    focusShown: focusShown,
    focusMark: focusMark,
    refocus: refocus,
    act: act,
    isBusy: function () { return BUSY; },
    HOST: HOST,
    IS_WIN: IS_WIN,
    BADGE: BADGE
  });
  Object.defineProperty(window, 'ZARN_APP', { value: APP, enumerable: true });

  // 3. Edge fade of the navigation.
  if (E.nav) edgeFade(E.nav);

  // 4. Version line.
  invoke('app_version', {}).then(function (v) {
    E.version.textContent = flavourText('name', 'Zarn Library') + ' ' + String(v);
  }, function () { /* stays empty */ });

  // 5. First load.
  refresh(true);

  // 6. Focus reload.
  window.addEventListener('focus', function () {
    if (BUSY || !SHELF) return;
    var now = Date.now();
    if (now - lastFocusRefresh < FOCUS_RELOAD_MS) return;
    lastFocusRefresh = now;
    refresh(false);
  });
})();

/* Zarn Suite renderer: draws the main window (Home and its constellation, the
 * shelves, the app page, Updates, the loading and error states) and owns the
 * overlay layer (command palette, first-run guide, Get more AI). Loaded last:
 * it registers itself with ZARN_APP and draws everything app.js would. Remote
 * text always goes into the page as text; images only through ZARN_APP.artUrl. */
(function () {
  'use strict';

  var W = window;
  var D = document;
  var APP = W.ZARN_APP;
  var FLAVOUR = W.ZARN_FLAVOUR;
  if (!APP || !FLAVOUR) return;

  var SVGNS = 'http://www.w3.org/2000/svg';
  var CATALOG_HOST = '@ZARN_WEB_HOST@';
  var ASSISTANTS = 'Claude, ChatGPT, Grok, Gemini';

  // ---------------------------------------------------------------- stand-bys

  var noop = function () {};
  var HUB = W.ZARN_HUB || { data: function () { return null; }, busy: function () { return false; }, ensure: noop, reload: noop,
    banner: function () { return []; }, onChange: noop, openUrl: function () { return Promise.resolve(); } };
  var ACCOUNT = W.ZARN_ACCOUNT || { state: function () { return { signed_in: false, known: false, email: '', name: '' }; },
    onChange: noop, signIn: function () { return Promise.resolve(); }, signOut: function () { return Promise.resolve(); } };
  var ALLOWANCE = W.ZARN_ALLOWANCE || { available: function () { return false; }, data: function () { return null; }, ensure: noop,
    onChange: noop, summaryLine: function () { return ''; }, meter: function () { return null; }, billing: false };
  var THEME = W.ZARN_THEME || null;

  // ---------------------------------------------------------------- helpers

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function str(v) { return typeof v === 'string' ? v : ''; }
  function list(v) { return Array.isArray(v) ? v : []; }

  // The flavour's page bridge call.
  var invoke = FLAVOUR.invoke;

  function append(node, c) {
    if (c === undefined || c === null || c === false) return;
    if (Array.isArray(c)) { c.forEach(function (x) { append(node, x); }); return; }
    node.appendChild(typeof c === 'string' || typeof c === 'number' ? D.createTextNode(String(c)) : c);
  }
  function setAttrs(node, attrs, isSvg) {
    if (!attrs) return;
    Object.keys(attrs).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) return;
      if (k === 'class') { if (isSvg) node.setAttribute('class', v); else node.className = v; }
      else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
      else if (!isSvg && (k === 'disabled' || k === 'hidden')) node[k] = !!v;
      else node.setAttribute(k, v === true ? '' : String(v));
    });
  }
  function el(tag, attrs) {
    var node = D.createElement(tag);
    setAttrs(node, attrs, false);
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function svg(tag, attrs) {
    var node = D.createElementNS(SVGNS, tag);
    setAttrs(node, attrs, true);
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }
  function btn(label, cls, onclick, attrs) {
    var a = attrs || {};
    a.type = 'button';
    a.class = 'btn ' + (cls || '');
    if (onclick) a.onclick = onclick;
    return el('button', a, label);
  }
  function asNode(x) {
    if (x === undefined || x === null || x === false || x === '') return null;
    if (Array.isArray(x)) return x.map(asNode).filter(Boolean);
    return typeof x === 'string' ? D.createTextNode(x) : x;
  }
  // app.js hands notes over as elements or text; either becomes one paragraph.
  function noteEl(x, cls) {
    if (x === undefined || x === null || x === false || x === '') return null;
    if (typeof x === 'string') return el('p', { class: cls }, x);
    if (x.classList) x.classList.add(cls);
    return x;
  }
  function plural(n, one, many) { return n === 1 ? one : many.replace('{n}', String(n)); }

  // ---------------------------------------------------------------- storage
  // Values live under "zarn-suite.<name>" as JSON. Every write is also kept in
  // memory, so a window whose storage refuses writes still remembers them.

  var MEM = Object.create(null);
  function load(name) {
    if (name in MEM) return MEM[name];
    try {
      var raw = W.localStorage.getItem('zarn-suite.' + name);
      return raw === null ? undefined : JSON.parse(raw);
    } catch (e) {
      return undefined;
    }
  }
  function store(name, value) {
    MEM[name] = value;
    try { W.localStorage.setItem('zarn-suite.' + name, JSON.stringify(value)); } catch (e) { /* kept in memory */ }
  }

  // ---------------------------------------------------------------- icons

  var ICONS = {
    home: 'M3 9.4 10 3.8l7 5.6V16a1 1 0 0 1-1 1h-3.6v-4.6H7.6V17H4a1 1 0 0 1-1-1z',
    featured: 'M10 2.8l2.2 4.6 5 .7-3.6 3.5.9 5L10 14.2l-4.5 2.4.9-5-3.6-3.5 5-.7z',
    grid: 'M3.5 3.5h5v5h-5zM11.5 3.5h5v5h-5zM3.5 11.5h5v5h-5zM11.5 11.5h5v5h-5z',
    link: 'M8.6 11.4a3 3 0 0 0 4.2 0l2.6-2.6a3 3 0 0 0-4.2-4.2l-1 1M11.4 8.6a3 3 0 0 0-4.2 0l-2.6 2.6a3 3 0 0 0 4.2 4.2l1-1',
    approve: 'M10 2.5 16 5v4.5c0 3.7-2.6 6.6-6 8-3.4-1.4-6-4.3-6-8V5zM7.2 10l2 2 3.8-4',
    update: 'M10 3v9M6.5 8.5 10 12l3.5-3.5M4 14.5V16h12v-1.5',
    spark: 'M10 2.5c.6 3.8 3.7 6.9 7.5 7.5-3.8.6-6.9 3.7-7.5 7.5-.6-3.8-3.7-6.9-7.5-7.5 3.8-.6 6.9-3.7 7.5-7.5z',
    check: 'M4.5 10.5 8 14l7.5-8',
    help: 'M10 2.5a7.5 7.5 0 1 0 0 15 7.5 7.5 0 1 0 0-15zM7.8 7.9a2.3 2.3 0 1 1 3.2 2.1c-.6.3-1 .8-1 1.5v.3M10 14.4v.1',
    mac: 'M4 4.5h12v8.5H4zM2.5 15.5h15',
    user: 'M10 10a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4zM3.8 16.5c.9-2.9 3.3-4.5 6.2-4.5s5.3 1.6 6.2 4.5',
    refresh: 'M16 10a6 6 0 1 1-1.8-4.3M16.2 3.4v3.2H13',
    search: 'M9 15a6 6 0 1 0 0-12 6 6 0 0 0 0 12zM13.5 13.5 17 17',
    sun: 'M10 13.2a3.2 3.2 0 1 0 0-6.4 3.2 3.2 0 0 0 0 6.4zM10 2v1.8M10 16.2V18M2 10h1.8M16.2 10H18M4.3 4.3l1.3 1.3M14.4 14.4l1.3 1.3M4.3 15.7l1.3-1.3M14.4 5.6l1.3-1.3',
    moon: 'M16 12.5A6.5 6.5 0 0 1 7.5 4a6.5 6.5 0 1 0 8.5 8.5z',
    ext: 'M11.5 3.5h5v5M16.5 3.5 9 11M14 11.5V16a.5.5 0 0 1-.5.5h-9A.5.5 0 0 1 4 16V7a.5.5 0 0 1 .5-.5H9'
  };
  function icon(name, size) {
    var s = size || 20;
    return svg('svg', { class: 'ico ico-' + name, viewBox: '0 0 20 20', width: s, height: s, 'aria-hidden': 'true', focusable: 'false' },
      svg('path', { d: ICONS[name] || ICONS.spark }));
  }

  // ---------------------------------------------------------------- the star

  function defineStarGradients() {
    if (D.getElementById('sx-hi')) return;
    var stops = function (g, spec) {
      spec.forEach(function (s) {
        g.appendChild(svg('stop', { offset: s[0], 'stop-color': s[1], 'stop-opacity': s[2] === undefined ? null : s[2] }));
      });
      return g;
    };
    var lin = function (id, x1, y1, x2, y2, spec) {
      return stops(svg('linearGradient', { id: id, gradientUnits: 'userSpaceOnUse', x1: x1, y1: y1, x2: x2, y2: y2 }), spec);
    };
    var rad = function (id, r, spec) {
      return stops(svg('radialGradient', { id: id, gradientUnits: 'userSpaceOnUse', cx: 0, cy: 0, r: r }), spec);
    };
    var defs = svg('defs', null,
      lin('sx-hi', 0, -302, 0, 0, [[0, '#ffd200'], [0.55, '#ffd200'], [0.86, '#fff3b0'], [1, '#fffbea']]),
      lin('sx-lo', 0, -302, 0, 0, [[0, '#6f5520'], [0.45, '#a8863f'], [0.8, '#c6a15b'], [1, '#f1d48a']]),
      lin('sx-dim', 0, -302, 0, 0, [[0, '#3a3f4b'], [1, '#5a606d']]),
      rad('sx-core', 132, [[0, '#ffffff'], [0.3, '#fffbea', 0.85], [0.65, '#ffd200', 0.25], [1, '#ffd200', 0]]),
      rad('sx-aura', 470, [[0, '#ffd200', 0.3], [0.45, '#c6a15b', 0.09], [1, '#c6a15b', 0]]),
      lin('sx-ring', -312, -352, 312, 352, [[0, '#ffd200', 0.6], [0.5, '#c6a15b', 0.14], [1, '#a8863f', 0.45]]));
    var holder = svg('svg', { class: 'sx-defs', width: 0, height: 0, 'aria-hidden': 'true', focusable: 'false' }, defs);
    D.body.insertBefore(holder, D.body.firstChild);
  }

  var LEFT_FACET = 'M0 -302 Q-30.2 -178.96 -111.74 -111.74 L0 0 Z';
  var RIGHT_FACET = 'M0 -302 Q30.2 -178.96 111.74 -111.74 L0 0 Z';

  function star(opts) {
    var o = opts || {};
    var size = o.size || 64;
    var ring = o.ring !== false;
    var aura = o.aura !== false;
    var lit = o.lit === undefined ? 4 : Math.max(0, Math.min(4, o.lit));
    var s = svg('svg', { class: 'star' + (o.cls ? ' ' + o.cls : ''), viewBox: '-512 -512 1024 1024', width: size, height: size,
      'aria-hidden': 'true', focusable: 'false' });
    if (aura) s.appendChild(svg('circle', { class: 'star-aura', r: 470, fill: 'url(#sx-aura)' }));
    if (ring) {
      s.appendChild(svg('circle', { class: 'star-ring', r: 352, fill: 'none', stroke: 'url(#sx-ring)', 'stroke-width': 4 }));
      [[249, -249, 1], [249, 249, 1], [-249, 249, 0.6], [-249, -249, 0.95]].forEach(function (d) {
        s.appendChild(svg('circle', { cx: d[0], cy: d[1], r: 9, fill: '#c6a15b', opacity: d[2] === 1 ? null : d[2] }));
      });
    }
    for (var k = 0; k < 4; k++) {
      var on = k < lit;
      var first = k < 2;
      s.appendChild(svg('g', { class: 'star-point' + (on ? ' is-lit' : ''), transform: 'rotate(' + (k * 90) + ') translate(0 -15)' },
        svg('path', { d: LEFT_FACET, fill: on ? (first ? 'url(#sx-hi)' : 'url(#sx-lo)') : 'url(#sx-dim)' }),
        svg('path', { d: RIGHT_FACET, fill: on ? (first ? 'url(#sx-lo)' : 'url(#sx-hi)') : 'url(#sx-dim)' })));
    }
    s.appendChild(svg('circle', { class: 'star-core', r: 132, fill: 'url(#sx-core)', opacity: lit > 0 ? 1 : 0.35 }));
    s.appendChild(svg('path', { class: 'star-spark', d: 'M0 -27 Q5 -5 27 0 Q5 5 0 27 Q-5 5 -27 0 Q-5 -5 0 -27 Z',
      transform: 'rotate(45) scale(2.37)', fill: '#ffffff', opacity: lit > 0 ? 0.92 : 0.3 }));
    return s;
  }

  function starArt(size) {
    var n = size || 124;
    var wrap = el('div', { class: 'star-art', 'aria-hidden': 'true' }, star({ size: n, ring: true }),
      el('span', { class: 'star-badge' }, icon('approve', Math.round(n * 0.2))));
    wrap.style.width = n + 'px';
    wrap.style.height = n + 'px';
    return wrap;
  }

  // ---------------------------------------------------------------- catalog

  function shelf() { return APP.shelf() || null; }
  function allEntries() {
    var s = shelf();
    return s && isObj(s.catalog) ? list(s.catalog.entries).filter(function (e) { return isObj(e) && typeof e.id === 'string'; }) : [];
  }
  function appEntries() { return allEntries().filter(function (e) { return e.kind !== 'game'; }); }
  function byOrder(a, b) { return (Number(a.order) || 0) - (Number(b.order) || 0); }
  function liveEntries() {
    return appEntries().map(function (e, i) { return [e, i]; }).sort(function (a, b) { return byOrder(a[0], b[0]) || a[1] - b[1]; })
      .map(function (x) { return x[0]; }).filter(function (e) { return e.soon !== true; });
  }
  function soonEntries() {
    return appEntries().filter(function (e) { return e.soon === true; }).sort(byOrder);
  }
  function entryById(id) {
    var all = appEntries();
    for (var i = 0; i < all.length; i++) if (all[i].id === id) return all[i];
    return null;
  }
  function isLiveApp(id) { return liveEntries().some(function (e) { return e.id === id; }); }
  function statusOf(id) { return APP.statusOf(id) || { id: id, status: 'no-build' }; }
  function isInstalled(id) { var s = statusOf(id); return typeof s.installed_path === 'string' && s.installed_path !== ''; }
  function hasUpdate(id) { return statusOf(id).status === 'update-available'; }
  function section(id) {
    var all = FLAVOUR.shelves(APP.HOST);
    for (var i = 0; i < all.length; i++) if (all[i].id === id) return all[i];
    return null;
  }
  function passes(sec, e) { try { return !!sec && sec.test(e, statusOf(e.id)); } catch (x) { return false; } }
  function shownVersion(entry) {
    var s = statusOf(entry.id);
    return str(s.latest_version) || (isObj(entry.release) ? str(entry.release.version) : '');
  }
  function hostTarget(entry) { return APP.hostTargetOf(entry) || null; }
  function tagline(e) { return str(e.tagline) || str(e.blurb); }
  function blurb(e) { return str(e.blurb) || str(e.tagline); }
  function updateLabel(entry) {
    var l = str((APP.stateOf(entry, statusOf(entry.id)) || {}).label);
    return l.replace(/^Update /, '');
  }
  function fmtDate(s) {
    if (!str(s)) return '';
    try {
      var d = new Date(s);
      if (isNaN(d.getTime())) return '';
      var opts = { day: 'numeric', month: 'short', year: 'numeric' };
      if (/^\d{4}-\d{2}-\d{2}$/.test(s)) opts.timeZone = 'UTC';
      return d.toLocaleDateString('en-GB', opts);
    } catch (e) {
      return '';
    }
  }
  function releaseDate(entry) { return isObj(entry.release) ? fmtDate(entry.release.pub_date) : ''; }
  function badgeMeaning(signing) {
    var b = APP.BADGE && signing ? APP.BADGE[signing] : null;
    if (!b) return '';
    if (Array.isArray(b)) return str(b[2]);
    return str(b.meaning) || str(b.tip) || str(b.title) || str(b.desc);
  }
  function actionsOf(entry, big) {
    if (entry.soon === true) return [];
    return list(APP.actionsFor(entry, statusOf(entry.id), !!big));
  }
  function openButton(entry) {
    return actionsOf(entry, false).filter(function (b) { return b.getAttribute('data-action') === 'open'; })[0] || null;
  }

  // ---------------------------------------------------------------- account and connections

  function acct() { var a = ACCOUNT.state() || {}; return { signed_in: a.signed_in === true, known: a.known === true, email: str(a.email), name: str(a.name) }; }
  function connView() { var v = HUB.data('connections'); return isObj(v) ? v : null; }
  function connCells() {
    var v = connView();
    return v && isObj(v.data) ? list(v.data.cells).filter(function (c) { return isObj(c) && str(c.state) && c.state !== 'na'; }) : [];
  }
  function connTrouble() { var v = connView(); return !!v && v.state !== 'ok'; }
  var pendingConsent = false;

  // ---------------------------------------------------------------- app icons and pills

  function appIcon(entryOrId, size) {
    var entry = typeof entryOrId === 'string' ? entryById(entryOrId) : entryOrId;
    var name = entry ? str(entry.name) : str(entryOrId);
    var n = size || 40;
    var tile = el('span', { class: 'app-icon', 'aria-hidden': 'true' });
    tile.style.setProperty('--s', n + 'px');
    var mono = function () {
      var ch = Array.from(name.trim())[0];
      return el('span', { class: 'app-mono' }, ch ? ch.toUpperCase() : '?');
    };
    var src = entry && isObj(entry.art) && isObj(entry.art.icon) ? APP.artUrl(entry.art.icon.src) : null;
    if (src) {
      var img = el('img', { src: src, alt: '', loading: 'lazy', decoding: 'async', width: n, height: n });
      img.addEventListener('error', function () { if (img.parentNode) img.replaceWith(mono()); });
      tile.appendChild(img);
    } else {
      tile.appendChild(mono());
    }
    return tile;
  }
  function pill(text, cls, title) { return el('span', { class: 'pill ' + (cls || ''), title: title || null }, text); }

  function pairIcons(a, b, state) {
    var dash = state === 'connected' ? null : state === 'connect' ? '4 3' : '1.5 3';
    var line = svg('svg', { class: 'pair-line pair-' + (state === 'connected' ? 'connected' : state === 'connect' ? 'connect' : 'unknown'),
      viewBox: '0 0 24 4', width: 24, height: 4, 'aria-hidden': 'true' },
      svg('line', { x1: 1, y1: 2, x2: 23, y2: 2, 'stroke-dasharray': dash, 'stroke-linecap': 'round' }));
    return el('span', { class: 'pair-icons', 'aria-hidden': 'true' }, appIcon(a, 26), line, appIcon(b, 26));
  }

  // ---------------------------------------------------------------- constellation

  // Nodes stand on their rings, but they are boxes of a fixed size in pixels: on a small map
  // or a crowded ring two of them could cover each other. Each time a map takes a size, the
  // rings after the first turn as little as they must, and when turning is not enough every
  // node shrinks, until no two node boxes meet.
  var NODE_ANCHOR = 0.34;  // the node's point, as a share of its height (suite.css translate)
  var NODE_GAP = 4;        // px kept free between two node boxes
  var nodeWatch = typeof ResizeObserver === 'function'
    ? new ResizeObserver(function (list) { list.forEach(function (e) { placeNodes(e.target); }); }) : null;

  function ringPoints(m, turn) {
    var pos = Object.create(null);
    m.rings.forEach(function (r, ri) {
      var n = r.ids.length;
      r.ids.forEach(function (id, i) {
        if (id in pos) return;
        var a = (r.start + (ri > 0 ? turn : 0) + i * 360 / n) * Math.PI / 180;
        pos[id] = { x: m.w / 2 + r.rx * Math.cos(a), y: m.h / 2 + r.ry * Math.sin(a) };
      });
    });
    return pos;
  }

  function nodesMeet(m, pos, k, s) {
    var boxes = m.nodes.map(function (n) {
      var p = pos[n.id], w = n.w * s, h = n.h * s;
      return { l: p.x * k - w / 2, t: p.y * k - h * NODE_ANCHOR, r: p.x * k + w / 2, b: p.y * k + h * (1 - NODE_ANCHOR) };
    });
    for (var i = 0; i < boxes.length; i++) {
      for (var j = i + 1; j < boxes.length; j++) {
        var a = boxes[i], b = boxes[j];
        if (a.l < b.r + NODE_GAP && b.l < a.r + NODE_GAP && a.t < b.b + NODE_GAP && b.t < a.b + NODE_GAP) return true;
      }
    }
    return false;
  }

  function placeNodes(box) {
    var m = box.cst;
    var width = box.clientWidth;
    if (!m || !width) { if (nodeWatch && !box.isConnected) nodeWatch.unobserve(box); return; }
    if (!m.sized) {
      m.nodes.forEach(function (n) { n.w = n.el.offsetWidth / m.scale; n.h = n.el.offsetHeight / m.scale; });
      m.sized = true;
    }
    var k = width / m.w;
    var turns = [0];
    var step = m.rings.length > 1 ? 180 / Math.max(1, m.rings[m.rings.length - 1].ids.length) : 0;
    for (var d = 1; d <= step; d++) turns.push(d, -d);
    for (var s = 1; s > 0.2; s *= 0.92) {
      for (var i = 0; i < turns.length; i++) {
        var pos = ringPoints(m, turns[i]);
        if (!nodesMeet(m, pos, k, s)) { showNodes(box, pos, s); return; }
      }
    }
    showNodes(box, ringPoints(m, 0), s);
  }

  function showNodes(box, pos, s) {
    var m = box.cst;
    m.scale = s;
    box.style.setProperty('--cst-s', String(Math.round(s * 1000) / 1000));
    m.nodes.forEach(function (n) {
      n.el.style.left = (pos[n.id].x / m.w * 100) + '%';
      n.el.style.top = (pos[n.id].y / m.h * 100) + '%';
    });
    m.spokes.forEach(function (sp) { sp.el.setAttribute('x2', r2(pos[sp.id].x)); sp.el.setAttribute('y2', r2(pos[sp.id].y)); });
    m.edges.forEach(function (e) { e.els.forEach(function (p) { p.setAttribute('d', edgePath(m, pos[e.from], pos[e.to])); }); });
  }

  function edgePath(m, a, b) {
    var cx = m.w / 2, cy = m.h / 2;
    var mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    var qx = mx + (cx - mx) * 0.28, qy = my + (cy - my) * 0.28;
    return 'M' + r2(a.x) + ' ' + r2(a.y) + ' Q' + r2(qx) + ' ' + r2(qy) + ' ' + r2(b.x) + ' ' + r2(b.y);
  }

  function constellation(o) {
    var w = o.w, h = o.h, cx = w / 2, cy = h / 2;
    var m = { w: w, h: h, rings: o.rings, nodes: [], spokes: [], edges: [], scale: 1, sized: false };
    var pos = ringPoints(m, 0);
    var order = Object.keys(pos);
    var cells = list(o.cells).filter(isObj);
    var lit = Object.create(null);
    cells.forEach(function (c) { if (c.state === 'connected') { lit[c.consumer] = true; lit[c.provider] = true; } });

    var lines = svg('svg', { class: 'cst-lines', viewBox: '0 0 ' + w + ' ' + h, 'aria-hidden': 'true', focusable: 'false' });
    o.rings.forEach(function (r, i) {
      lines.appendChild(svg('ellipse', { class: 'cst-orbit', cx: cx, cy: cy, rx: r.rx, ry: r.ry, 'stroke-dasharray': i > 0 ? '2 6' : null }));
    });
    order.forEach(function (id) {
      if (!isInstalled(id) || !entryById(id)) return;
      var line = svg('line', { class: 'cst-spoke', x1: cx, y1: cy, x2: r2(pos[id].x), y2: r2(pos[id].y) });
      m.spokes.push({ id: id, el: line });
      lines.appendChild(line);
    });
    cells.forEach(function (c) {
      var a = pos[c.consumer], b = pos[c.provider];
      if (!a || !b || (c.state !== 'connected' && c.state !== 'connect')) return;
      var d = edgePath(m, a, b);
      var els = c.state === 'connected'
        ? [svg('path', { class: 'cst-edge cst-glow', d: d, pathLength: 1 }), svg('path', { class: 'cst-edge cst-live', d: d, pathLength: 1 })]
        : [svg('path', { class: 'cst-edge cst-dash', d: d, pathLength: 1, 'stroke-dasharray': '.02 .018' })];
      els.forEach(function (p) { lines.appendChild(p); });
      m.edges.push({ from: c.consumer, to: c.provider, els: els });
    });

    var box = el('div', { class: 'constellation' + (o.small ? ' is-small' : '') + (o.cls ? ' ' + o.cls : '') });
    box.style.aspectRatio = w + ' / ' + h;
    box.appendChild(lines);
    var core = el('div', { class: 'cst-star' }, star({ size: o.star, ring: false }));
    core.style.width = (o.star / w * 100) + '%';
    box.appendChild(core);
    order.forEach(function (id, i) {
      var entry = entryById(id);
      var name = entry ? str(entry.name) : id;
      var cls = 'cst-node' + (lit[id] ? ' is-lit' : '') + (!entry || !isInstalled(id) ? ' is-off' : '');
      var mark = appIcon(entry || id, o.small ? 30 : 40);
      mark.style.setProperty('--s', 'calc(' + (o.small ? 30 : 40) + 'px * var(--cst-s, 1))');
      var inner = [mark, el('span', { class: 'cst-name' }, name)];
      var node;
      if (o.small) node = el('span', { class: cls, title: name, 'aria-hidden': 'true' }, inner);
      else if (entry) node = el('button', { type: 'button', class: cls, title: name, 'aria-label': name + ' details', onclick: function () { openApp(id); } }, inner);
      else node = el('span', { class: cls, title: name }, inner);
      node.style.setProperty('--i', String(i));
      m.nodes.push({ id: id, el: node });
      box.appendChild(node);
    });
    box.cst = m;
    showNodes(box, pos, 1);
    if (nodeWatch) nodeWatch.observe(box);
    return box;
  }
  function r2(n) { return Math.round(n * 100) / 100; }

  function homeConstellation() {
    var live = liveEntries();
    var inner = live.filter(function (e) { return e.featured === true; }).map(function (e) { return e.id; });
    var outer = live.filter(function (e) { return e.featured !== true; }).map(function (e) { return e.id; });
    return constellation({ w: 560, h: 380, star: 132, cls: 'cst-home', cells: connCells(), rings: [
      { rx: 150, ry: 104, ids: inner, start: -150 },
      { rx: 252, ry: 162, ids: outer, start: -150 + 180 / Math.max(outer.length, 1) + 18 }] });
  }

  function connectionsMap(data) {
    var d = isObj(data) ? data : {};
    var innerIds = list(d.apps).filter(function (a) { return isObj(a) && typeof a.id === 'string'; }).map(function (a) { return a.id; });
    var outer = liveEntries().map(function (e) { return e.id; }).filter(function (id) { return innerIds.indexOf(id) < 0; });
    var legend = el('div', { class: 'cst-legend' },
      el('span', { class: 'lg lg-live' }, 'Connected'), el('span', { class: 'lg lg-dash' }, 'Ready to connect'),
      el('span', { class: 'lg lg-spoke' }, 'On this Mac, signed in once'));
    return el('div', { class: 'map-card stage-night' },
      constellation({ w: 720, h: 380, star: 108, cls: 'cst-map', cells: list(d.cells), rings: [
        { rx: 150, ry: 98, ids: innerIds, start: -150 }, { rx: 300, ry: 160, ids: outer, start: -60 }] }),
      legend);
  }

  // ---------------------------------------------------------------- navigation

  function go(filter) { closeOverlay(); APP.setFilter(filter); }
  function openApp(id) { closeOverlay(); APP.openItem(id); }

  function viewTarget() {
    var v = APP.view() || { kind: 'home' };
    var f = APP.filter();
    if (v.kind === 'item' && entryById(v.id)) return 'item';
    if (v.kind === 'item') return 'home';
    if (f === 'featured' || f === 'more') return 'shelf';
    if (f === 'connections' || f === 'approvals') return 'section';
    if (f === 'account') return ALLOWANCE.available() ? 'account' : 'home';
    if (f === 'updates') return 'updates';
    return 'home';
  }

  var TITLES = { all: 'Home', featured: 'Featured', more: 'More apps', connections: 'Connections', approvals: 'Approvals', updates: 'Updates', account: 'AI allowance' };

  function updateChrome() {
    var v = APP.view() || { kind: 'home' };
    var entry = v.kind === 'item' ? entryById(v.id) : null;
    var current = entry ? (entry.featured === true ? 'featured' : 'more') : APP.filter();
    D.querySelectorAll('.s-nav[data-filter]').forEach(function (b) {
      var on = b.getAttribute('data-filter') === current;
      b.classList.toggle('is-on', on);
      if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
    });
    var back = D.getElementById('back');
    if (back) back.hidden = !entry;
    var title = D.getElementById('view-title');
    if (title) title.textContent = entry ? str(entry.name) : (TITLES[APP.filter()] || 'Home');
    var sub = D.getElementById('subtitle');
    var s = shelf();
    if (sub && s) {
      var live = liveEntries();
      var m = live.filter(function (e) { return isInstalled(e.id); }).length;
      var suffix = s.source === 'cache' ? ' \u00b7 saved copy' : s.source === 'embedded' ? ' \u00b7 built-in copy' : '';
      sub.textContent = live.length + ' apps \u00b7 ' + m + ' on this Mac' + suffix;
      if (str(s.note)) { sub.title = s.note; sub.classList.add('has-note'); }
      else { sub.removeAttribute('title'); sub.classList.remove('has-note'); }
    }
  }

  // Entry animations run on the clock of the last navigation: "entered" comes back one
  // frame after a new route is painted, and whatever is drawn later (a repaint of the
  // same route, a section filling in, a redrawn guide) joins them where that clock
  // stands instead of starting them over.
  var ENTRY_ANIMATIONS = ['cst-draw', 'cst-rise', 'star-flare'];
  var lastRoute = null;
  var enteredAt = null;
  function timelineNow() {
    return D.timeline && typeof D.timeline.currentTime === 'number' ? D.timeline.currentTime : W.performance.now();
  }
  function joinEntry(records) {
    if (enteredAt === null) return;
    var elapsed = Math.max(0, timelineNow() - enteredAt);
    records.forEach(function (r) {
      r.addedNodes.forEach(function (n) {
        if (n.nodeType !== 1 || !n.isConnected || typeof n.getAnimations !== 'function') return;
        n.getAnimations({ subtree: true }).forEach(function (a) {
          if (ENTRY_ANIMATIONS.indexOf(a.animationName) >= 0 && (a.currentTime || 0) < elapsed) a.currentTime = elapsed;
        });
      });
    });
  }
  function paint(node, route) {
    var grid = D.getElementById('grid');
    var detail = D.getElementById('detail');
    if (detail) detail.hidden = true;
    if (!grid) return;
    grid.hidden = false;
    grid.setAttribute('aria-busy', 'false');
    grid.replaceChildren(node);
    if (route !== lastRoute) {
      lastRoute = route;
      var root = D.documentElement;
      root.classList.remove('entered');
      enteredAt = null;
      W.requestAnimationFrame(function () { root.classList.add('entered'); enteredAt = timelineNow(); });
    }
  }

  function drawView() {
    updateChrome();
    var v = APP.view() || { kind: 'home' };
    var f = APP.filter();
    var route = f + '|' + v.kind + '|' + (v.kind === 'item' ? v.id : '');
    var t = viewTarget();
    var node;
    if (t === 'item') node = appPage(entryById(v.id));
    else if (t === 'shelf') node = shelfPage(f);
    else if (t === 'section') { var sec = section(f); node = sec && sec.render ? sec.render() : homeView(); }
    else if (t === 'account') { store('allowance-seen', true); node = section('account').render(); }
    else if (t === 'updates') node = updatesPage();
    else node = homeView();
    paint(node, route);
  }

  // ---------------------------------------------------------------- shared pieces

  function pageHead(title, sub, extra) {
    return el('header', { class: 'page-head' },
      el('div', { class: 'page-head-text' }, el('h2', { class: 'page-title' }, title), sub ? el('p', { class: 'page-sub' }, sub) : null),
      extra ? el('div', { class: 'page-head-actions' }, extra) : null);
  }
  function linkBtn(label, onclick) { return el('button', { type: 'button', class: 'link-btn', onclick: onclick }, label); }

  function emptyState(o) {
    return el('div', { class: 'empty-state' },
      el('div', { class: 'empty-art', 'aria-hidden': 'true' }, star({ size: 112, ring: true, lit: 0 }),
        el('span', { class: 'empty-badge' }, icon(o.icon || 'spark', 22))),
      el('h2', { class: 'empty-title' }, o.title),
      el('p', { class: 'empty-text' }, o.text),
      o.code ? el('pre', { class: 'empty-code' }, o.code) : null,
      o.button ? btn(o.button, 'btn-primary btn-lg', o.onclick) : null,
      o.hint ? el('p', { class: 'empty-hint' }, o.hint) : null);
  }

  function card(entry) {
    var soon = entry.soon === true;
    var id = entry.id;
    var name = str(entry.name);
    var art = isObj(entry.art) ? entry.art.cover : null;
    var cover = el('div', { class: 'card-cover' }, asNode(APP.artImg(entry, art, 'card-art', name + ' cover', false)));
    // The pill comes first, so the cover beneath it can leave it room.
    var coverPill = soon ? pill('Coming soon', 'pill-soon card-pill') : hasUpdate(id) ? pill('Update ready', 'pill-gold card-pill')
      : isInstalled(id) ? pill('On this Mac', 'pill-ok card-pill') : null;
    if (coverPill) cover.insertBefore(coverPill, cover.firstChild);
    var goes = list(entry.goes_well_with).map(entryById).filter(Boolean).map(function (e) { return str(e.name); });
    var first = soon ? null : actionsOf(entry, false)[0] || null;
    var node = el('article', { class: 'card' + (soon ? ' is-soon' : ''), 'data-app': id, tabindex: '0',
      'aria-label': soon ? name + ', coming soon' : name },
      cover,
      el('div', { class: 'card-body' },
        el('div', { class: 'card-title' }, appIcon(entry, 40), el('h3', { class: 'card-name', title: name }, name)),
        blurb(entry) ? el('p', { class: 'card-blurb' }, blurb(entry)) : null,
        goes.length ? el('p', { class: 'card-pair' }, icon('link', 14), 'Goes well with ' + goes.join(' and ')) : null,
        first ? el('div', { class: 'card-foot' }, first) : null));
    node.addEventListener('click', function (ev) {
      if (ev.target.closest && ev.target.closest('button, a')) return;
      openApp(id);
    });
    node.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && ev.target === node) { ev.preventDefault(); openApp(id); }
    });
    return node;
  }
  function cardGrid(entries, cls) { return el('div', { class: 'card-grid' + (cls ? ' ' + cls : '') }, entries.map(card)); }

  // ---------------------------------------------------------------- Home

  function homeView() {
    var a = acct();
    if (a.signed_in) HUB.ensure('connections');
    var live = liveEntries();
    var cv = connView();
    var trouble = connTrouble();
    var cells = connCells();
    var installed = live.filter(function (e) { return isInstalled(e.id); });
    var updates = live.filter(function (e) { return hasUpdate(e.id); });
    var connected = cells.filter(function (c) { return c.state === 'connected'; }).length;

    var primary = a.known && !a.signed_in
      ? btn('Sign in with Zarn ID', 'btn-primary btn-lg', function () { ACCOUNT.signIn(); }, { 'data-action': 'sign-in' })
      : btn('See your connections', 'btn-primary btn-lg', function () { go('connections'); });
    var note = null;
    if (a.signed_in && trouble) {
      note = el('p', { class: 'stage-note', role: 'status' }, (str(cv.message) || 'Connections could not be checked.') + (cv.cached === true ? ' Lines show the last result.' : ''));
    }
    var fig = function (value, label, cls) { return el('div', { class: 'stage-fig' + (cls ? ' ' + cls : '') }, el('strong', null, String(value)), el('span', null, label)); };

    var stage = el('section', { class: 'stage stage-night', 'aria-label': 'Zarn Suite' },
      el('div', { class: 'stage-copy' },
        el('p', { class: 's-eyebrow' }, star({ size: 14, ring: false, aura: false }), 'Zarn Suite'),
        el('h1', { class: 'stage-title' }, 'Every Zarn app, in one constellation.'),
        el('p', { class: 'stage-text' }, 'Sign in once with Zarn ID. Your apps find each other, pass work along, and each one still runs on its own.'),
        el('div', { class: 'stage-actions' }, primary, btn('Browse the apps', 'btn-ghost btn-lg', function () { go('featured'); })),
        note,
        el('div', { class: 'stage-figs' },
          fig(installed.length, 'On this Mac'),
          fig(a.signed_in && cv ? connected : '\u2013', 'Connected'),
          fig(updates.length, 'Updates', updates.length ? 'has-updates' : ''))),
      el('div', { class: 'stage-map' }, homeConstellation()));

    var row = el('div', { class: 's-panel-row' });
    var jump = jumpBackIn(installed);
    if (jump) row.appendChild(jump); else row.classList.add('is-single');
    row.appendChild(updatesPanel(installed, updates));

    var featured = live.filter(function (e) { return e.featured === true; });
    var feat = featured.length ? el('section', { class: 'home-shelf' },
      el('div', { class: 'sh-head' },
        el('div', null, el('h2', { class: 'sh-title' }, 'Featured'), el('p', { class: 'sh-sub' }, 'The Zarn apps most teams start with.')),
        linkBtn('See all', function () { go('featured'); })),
      cardGrid(featured.slice(0, 4), 'is-home')) : null;

    return el('div', { class: 'suite-view home-view' }, stage, setupBar(), row, feat, nudge());
  }

  function setupSteps() {
    var a = acct();
    var cells = connCells();
    var installed = liveEntries().filter(function (e) { return isInstalled(e.id); }).length;
    var steps = [{ id: 'signin', label: 'Sign in with Zarn ID', done: a.signed_in }];
    if (installed >= 2 && cells.length) steps.push({ id: 'connect', label: 'Connect two apps', done: cells.some(function (c) { return c.state === 'connected'; }) });
    if (ALLOWANCE.available()) steps.push({ id: 'allowance', label: 'See your AI allowance', done: load('allowance-seen') === true });
    return steps;
  }

  function setupBar() {
    if (load('setup-hidden') === true) return null;
    var steps = setupSteps();
    var done = steps.filter(function (s) { return s.done; }).length;
    if (done === steps.length) return null;
    var next = steps.filter(function (s) { return !s.done; })[0];
    return el('section', { class: 'setup-bar', 'aria-label': 'Finish setting up' },
      el('div', { class: 'setup-star' }, star({ size: 52, ring: false, aura: false, lit: Math.round(done / steps.length * 4) })),
      el('div', { class: 'setup-text' },
        el('h2', { class: 'setup-title' }, 'Finish setting up', el('span', { class: 'setup-count' }, ' \u00b7 ' + done + ' of ' + steps.length + ' done')),
        el('ol', { class: 'setup-steps' }, steps.map(function (s, i) {
          return el('li', { class: 'setup-step' + (s.done ? ' is-done' : '') + (s === next ? ' is-next' : '') },
            el('span', { class: 'setup-num', 'aria-hidden': 'true' }, s.done ? icon('check', 12) : String(i + 1)), s.label);
        }))),
      el('div', { class: 'setup-actions' },
        btn('Continue setup', 'btn-primary', function () { openGuide(next.id); }),
        el('button', { type: 'button', class: 'icon-btn setup-close', title: 'Hide for now', 'aria-label': 'Hide for now',
          onclick: function () { store('setup-hidden', true); go('all'); } }, '\u00d7')));
  }

  function ageText(t) {
    var m = Math.round((Date.now() - t) / 60000);
    if (m < 2) return 'Just now';
    if (m < 60) return m + ' min ago';
    var h = Math.round(m / 60);
    if (h < 24) return h + ' h ago';
    var d = Math.round(h / 24);
    return d === 1 ? 'Yesterday' : d + ' days ago';
  }

  function jumpBackIn(installed) {
    var opened = load('opened');
    if (!isObj(opened)) return null;
    var items = installed.filter(function (e) { return typeof opened[e.id] === 'number' && isFinite(opened[e.id]); })
      .sort(function (a, b) { return opened[b.id] - opened[a.id]; }).slice(0, 5);
    if (!items.length) return null;
    return el('section', { class: 's-panel jump-panel', 'aria-label': 'Jump back in' },
      el('h2', { class: 's-panel-title' }, 'Jump back in'),
      el('div', { class: 'jump-row' }, items.map(function (e) {
        var open = openButton(e);
        if (open) open.classList.add('btn-sm', 'jump-open');
        return el('div', { class: 'jump-tile', 'data-app': e.id },
          el('button', { type: 'button', class: 'jump-link', 'aria-label': str(e.name) + ' details', onclick: function () { openApp(e.id); } },
            appIcon(e, 48), el('span', { class: 'jump-name' }, str(e.name))),
          el('span', { class: 'jump-age' }, ageText(opened[e.id])), open);
      })));
  }

  function updatesPanel(installed, updates) {
    if (!updates.length) {
      return el('section', { class: 's-panel updates-panel is-calm' },
        el('div', { class: 's-panel-calm' }, el('span', { class: 'calm-badge' }, icon('check', 18)),
          el('div', null, el('h2', { class: 's-panel-title' }, 'Up to date'),
            el('p', { class: 's-panel-text' }, installed.length ? 'Every app on this Mac is on its latest version.' : 'Install an app and the Suite keeps an eye on its updates.'))));
    }
    return el('section', { class: 's-panel updates-panel' },
      el('div', { class: 's-panel-head' }, el('h2', { class: 's-panel-title' }, plural(updates.length, '1 update', '{n} updates')),
        linkBtn('What\u2019s new', function () { go('updates'); })),
      el('ul', { class: 'upd-list' }, updates.slice(0, 3).map(function (e) {
        return el('li', { class: 'upd-item', 'data-app': e.id }, appIcon(e, 32),
          el('div', { class: 'upd-text' }, el('span', { class: 'upd-name' }, str(e.name)), el('span', { class: 'upd-label mono' }, updateLabel(e))),
          actionsOf(e, false)[0] || null);
      })));
  }

  function pctOf(data) {
    var n = Number(isObj(data) ? data.percentLeft : NaN);
    if (!isFinite(n)) n = 0;
    return Math.max(0, Math.min(100, Math.floor(n)));
  }

  function ring(p) {
    var c = 2 * Math.PI * 21;
    return svg('svg', { class: 'ring', viewBox: '0 0 50 50', width: 52, height: 52, 'aria-hidden': 'true' },
      svg('circle', { class: 'ring-track', cx: 25, cy: 25, r: 21, fill: 'none', 'stroke-width': 4 }),
      svg('circle', { class: 'ring-arc', cx: 25, cy: 25, r: 21, fill: 'none', 'stroke-width': 4, 'stroke-linecap': p > 0 ? 'round' : 'butt',
        'stroke-dasharray': r2(c * p / 100) + ' ' + r2(c), transform: 'rotate(-90 25 25)' }),
      svg('text', { class: 'ring-text', x: 25, y: 25, 'text-anchor': 'middle', 'dominant-baseline': 'central' }, p + '%'));
  }

  function nudge() {
    var data = ALLOWANCE.data();
    if (!data) return null;
    return el('button', { type: 'button', class: 'nudge', onclick: function () { go('account'); } },
      ring(pctOf(data)),
      el('span', { class: 'nudge-text' }, el('span', { class: 's-eyebrow' }, 'Your AI allowance'), el('span', { class: 'nudge-line' }, ALLOWANCE.summaryLine(data))),
      el('span', { class: 'nudge-go' }, 'See yours'));
  }

  // ---------------------------------------------------------------- shelf pages

  function shelfPage(f) {
    var sec = section(f);
    var entries = liveEntries().filter(function (e) { return passes(sec, e); });
    var out = el('section', { class: 'suite-view shelf-page', 'data-shelf': f }, pageHead(sec.title, sec.sub));
    if (entries.length) out.appendChild(cardGrid(entries));
    else out.appendChild(emptyState({ icon: 'grid', title: list(sec.empty)[0] || '', text: list(sec.empty)[1] || '' }));
    var soon = f === 'more' ? soonEntries() : [];
    if (soon.length) {
      out.appendChild(el('section', { class: 'soon-section', 'data-shelf': 'soon' },
        el('div', { class: 'sh-head' }, el('div', null, el('h2', { class: 'sh-title' }, 'Coming soon'),
          el('p', { class: 'sh-sub' }, 'On their way to the Suite. Nothing to install yet.'))),
        cardGrid(soon)));
    }
    return out;
  }

  // ---------------------------------------------------------------- app page

  function worksWithCell(c, selfId) {
    var other = c.consumer === selfId ? c.provider : c.consumer;
    var oe = entryById(other);
    var side;
    if (c.state === 'connected') side = pill('Connected', 'pill-ok');
    else if (c.state === 'connect' && str(c.connect_url)) {
      side = btn('Connect', 'btn-primary btn-sm', function () { pendingConsent = true; HUB.openUrl(c.connect_url); }, { 'data-action': 'connect' });
    } else side = pill('Unknown', 'pill-mute', str(c.note) || null);
    return el('li', { class: 'works-cell', 'data-pair': str(c.consumer) + '>' + str(c.provider) },
      pairIcons(c.consumer, c.provider, c.state),
      el('div', { class: 'works-text' }, el('span', { class: 'works-name' }, oe ? str(oe.name) : str(other)),
        str(c.what) ? el('span', { class: 'works-what' }, c.what) : null),
      side);
  }

  function appPage(entry) {
    var a = acct();
    if (a.signed_in) HUB.ensure('connections');
    var id = entry.id;
    var name = str(entry.name);
    var soon = entry.soon === true;
    var st = statusOf(id);
    var installed = isInstalled(id);
    var update = hasUpdate(id);
    var target = hostTarget(entry);
    var version = shownVersion(entry);
    var state = APP.stateOf(entry, st) || {};

    // Hero band
    var facts = el('div', { class: 'facts' });
    append(facts, asNode(APP.hostBadge(entry)));
    if (version) facts.appendChild(pill('v' + version, 'pill-night mono'));
    if (target && typeof target.size === 'number' && target.size > 0) facts.appendChild(pill(APP.human(target.size), 'pill-night'));
    if (target) facts.appendChild(pill(str(target.label) || 'macOS', 'pill-night'));
    if (!soon && update) facts.appendChild(pill(str(state.label), 'pill-gold'));
    else if (!soon && installed) facts.appendChild(pill(str(state.label), 'pill-ok'));
    append(facts, asNode(APP.testChip(st)));

    var actions = actionsOf(entry, true);
    var actCol = el('div', { class: 'ah-actions' });
    if (actions.length) actCol.appendChild(el('div', { class: 'ah-buttons' }, actions));
    else actCol.appendChild(el('p', { class: 'ah-note' }, soon ? 'Coming soon to the Suite. There is nothing to install yet.' : (str(entry.how_to_run_today) || 'No build published yet.')));
    if (!soon) {
      actCol.appendChild(noteEl(APP.selfUpdateNote(entry, st), 'ah-sub') ||
        el('p', { class: 'ah-sub' }, entry.mode === 'web' ? 'Runs in your browser. Sign in with your Zarn ID.' : installed ? 'Also opens on its own from Finder.' : 'Free with your Zarn ID.'));
    }
    var hero = el('section', { class: 'app-hero stage-night', 'data-app': id },
      el('div', { class: 'ah-main' }, appIcon(entry, 112),
        el('div', { class: 'ah-text' },
          el('p', { class: 's-eyebrow' }, soon ? 'Coming soon' : entry.featured === true ? 'Featured app' : 'Zarn Studio app'),
          el('h1', { class: 'ah-title', title: name }, name),
          tagline(entry) ? el('p', { class: 'ah-tag' }, tagline(entry)) : null,
          facts)),
      actCol);

    var main = el('div', { class: 'app-main' });
    main.appendChild(screenshots(entry));

    var about = str(entry.about) || str(entry.blurb);
    var paras = about.split(/\n\s*\n/).map(function (p) { return p.trim(); }).filter(Boolean);
    var feats = list(entry.features).filter(function (f) { return typeof f === 'string' && f.trim(); });
    if (paras.length || feats.length) {
      main.appendChild(el('section', { class: 'app-sec' }, el('h2', { class: 'sec-title' }, 'What it does'),
        paras.map(function (p, i) { return el('p', { class: i === 0 ? 'lead' : null }, p); }),
        feats.length ? el('ul', { class: 'features' }, feats.map(function (f) { return el('li', null, icon('check', 16), f); })) : null));
    }

    var goes = list(entry.goes_well_with).map(entryById).filter(Boolean);
    if (goes.length) {
      main.appendChild(el('section', { class: 'app-sec' }, el('h2', { class: 'sec-title' }, 'Goes well with'),
        el('div', { class: 'goes-list' }, goes.map(function (g) {
          return el('button', { type: 'button', class: 'goes-item', onclick: function () { openApp(g.id); } }, appIcon(g, 28),
            el('span', { class: 'goes-text' }, el('span', { class: 'goes-name' }, str(g.name)),
              el('span', { class: 'goes-sub' }, g.soon === true ? 'Coming soon' : blurb(g))));
        }))));
    }

    var wn = isObj(entry.whats_new) ? entry.whats_new : null;
    var notes = isObj(entry.release) ? str(entry.release.notes) : '';
    var wnItems = wn && wn.version === version ? list(wn.items).filter(function (x) { return typeof x === 'string'; }) : null;
    if (version && ((wnItems && wnItems.length) || notes)) {
      main.appendChild(el('section', { class: 'app-sec whats-new' },
        el('div', { class: 'sec-head' }, el('h2', { class: 'sec-title' }, 'What\u2019s new in ' + version),
          releaseDate(entry) ? el('span', { class: 'sec-date' }, releaseDate(entry)) : null),
        wnItems && wnItems.length ? el('ul', { class: 'wn-list' }, wnItems.map(function (t) { return el('li', null, t); })) : el('p', null, notes)));
    }

    // Side column
    var side = el('aside', { class: 'app-side' });
    var cells = connCells().filter(function (c) { return c.consumer === id || c.provider === id; });
    var works = el('section', { class: 's-box' }, el('h2', { class: 'sec-title' }, 'Works with'));
    var trouble = connTrouble();
    if (a.signed_in && trouble) append(works, HUB.banner(connView()));
    if (cells.length) works.appendChild(el('ul', { class: 'works-list' }, cells.map(function (c) { return worksWithCell(c, id); })));
    else if (!a.signed_in) works.appendChild(el('p', { class: 'side-note' }, 'Sign in with Zarn ID to see which of your apps this one is connected to.'));
    else if (!connView()) works.appendChild(el('p', { class: 'side-note' }, 'Checking which of your apps this one is connected to\u2026'));
    else if (!trouble) works.appendChild(el('p', { class: 'side-note' }, name + ' works on its own. When it can connect to another Zarn app, that shows here.'));
    side.appendChild(works);

    var anyConnected = cells.some(function (c) { return c.state === 'connected'; });
    side.appendChild(el('section', { class: 's-box' }, el('h2', { class: 'sec-title' }, 'What it can reach'),
      el('ul', { class: 'reach-list' },
        el('li', null, icon('mac', 16), target && target.signing === 'estate-notarized' ? 'Runs on this Mac, signed and notarised by Zarn Studio.' : 'Runs on this Mac.'),
        el('li', null, icon('user', 16), 'Signs in with your Zarn ID. The Suite never sees your password.'),
        el('li', null, icon('link', 16), anyConnected ? 'Shares data only with the apps you connected, above.' : 'Shares nothing with other Zarn apps until you connect them.'))));

    var rows = [];
    var row = function (k, v) { if (v) rows.push(el('dt', null, k), el('dd', null, v)); };
    row('Version', version);
    row('Released', releaseDate(entry));
    if (installed) {
      row('On this Mac', str(APP.versionLabel(st.installed_version, st.installed_build)) || 'Installed');
      row('Location', str(st.installed_path));
    }
    if (target && str(target.kind)) {
      var size = typeof target.size === 'number' && target.size > 0 ? APP.human(target.size) + ' \u00b7 ' : '';
      row('Download', size + '.' + target.kind);
    }
    row('Built with', str(entry.made_with));
    var info = el('section', { class: 's-box' }, el('h2', { class: 'sec-title' }, 'Information'), rows.length ? el('dl', { class: 'info-rows' }, rows) : null);
    var meaning = target ? badgeMeaning(target.signing) : '';
    if (meaning) info.appendChild(el('p', { class: 'side-note' }, meaning));
    var links = list(entry.links).filter(function (l) { return isObj(l) && str(l.url); });
    if (links.length) {
      info.appendChild(el('div', { class: 'link-list' }, links.map(function (l) {
        var b = el('button', { type: 'button', class: 'btn btn-quiet btn-block link-out', 'data-action': 'link' }, str(l.label) || l.url, icon('ext', 14));
        b.addEventListener('click', function (ev) {
          ev.stopPropagation();
          APP.act(b, function () { return invoke('open_url_cmd', { url: l.url }); });
        });
        return b;
      })));
    }
    side.appendChild(info);

    return el('article', { class: 'suite-view app-page', 'data-entry': id }, hero, el('div', { class: 'app-cols' }, main, side));
  }

  function screenshots(entry) {
    var name = str(entry.name);
    var art = isObj(entry.art) ? entry.art : {};
    var shotList = [art.hero].concat(list(art.screenshots)).filter(function (s) { return isObj(s) && s.generated !== true && APP.artUrl(s.src); })
      .map(function (s) { return APP.artUrl(s.src); });
    var box = el('section', { class: 'app-sec shot-box' });
    if (!shotList.length) {
      box.appendChild(el('p', { class: 'shots-none' }, 'No screenshots yet. Nothing here has been captured from a running build.'));
      return box;
    }
    var current = 0;
    var big = el('img', { class: 'shot-big', src: shotList[0], alt: name + ' screenshot 1', decoding: 'async' });
    var main = el('button', { type: 'button', class: 'shot-main', 'aria-label': 'Open the screenshot full size',
      onclick: function () { APP.openLightbox(shotList, current); } }, big);
    box.appendChild(main);
    if (shotList.length > 1) {
      var thumbs = shotList.map(function (src, i) {
        return el('button', { type: 'button', class: 'shot-thumb' + (i === 0 ? ' is-on' : ''), 'aria-label': 'Screenshot ' + (i + 1) + ' of ' + shotList.length,
          'aria-pressed': i === 0 ? 'true' : 'false',
          onclick: function () {
            current = i;
            big.src = src;
            big.alt = name + ' screenshot ' + (i + 1);
            thumbs.forEach(function (t, j) { t.classList.toggle('is-on', j === i); t.setAttribute('aria-pressed', j === i ? 'true' : 'false'); });
          } }, el('img', { src: src, alt: '', loading: 'lazy', decoding: 'async' }));
      });
      box.appendChild(el('div', { class: 'shot-thumbs' }, thumbs));
    }
    return box;
  }

  // ---------------------------------------------------------------- Updates

  function updatesPage() {
    var live = liveEntries();
    var ups = live.filter(function (e) { return hasUpdate(e.id); });
    var current = live.filter(function (e) { return isInstalled(e.id) && !hasUpdate(e.id); });
    var anyInstalled = live.some(function (e) { return isInstalled(e.id); });
    var sub = ups.length === 0 ? 'Everything installed from the Suite, and whether it is current.'
      : ups.length === 1 ? 'One app has a newer version. Each update is signed by Zarn Studio.'
        : ups.length + ' apps have a newer version. Each update is signed by Zarn Studio.';
    var out = el('section', { class: 'suite-view updates-page', 'data-shelf': 'updates' }, pageHead('Updates', sub));
    if (!ups.length) {
      out.appendChild(anyInstalled
        ? emptyState({ icon: 'check', title: 'Everything is up to date', text: 'The Suite checks for new versions when you open it and in the background. Apps that update themselves do it on their own; this page shows you what changed.', button: 'Check now', onclick: function () { APP.refresh(true); } })
        : emptyState({ icon: 'check', title: 'Nothing installed yet', text: 'Install an app from Featured and the Suite keeps track of its updates here.', button: 'Browse the apps', onclick: function () { go('featured'); } }));
    } else {
      out.appendChild(el('ul', { class: 'update-rows' }, ups.map(function (e) {
        var st = statusOf(e.id);
        var latest = str(st.latest_version) || (isObj(e.release) ? str(e.release.version) : '');
        var wn = isObj(e.whats_new) && e.whats_new.version === latest ? list(e.whats_new.items).filter(function (x) { return typeof x === 'string'; }) : [];
        var notes = isObj(e.release) ? str(e.release.notes) : '';
        var self = noteEl(APP.selfUpdateNote(e, st), 'update-self');
        return el('li', { class: 'update-row', 'data-app': e.id }, appIcon(e, 56),
          el('div', { class: 'update-main' },
            el('div', { class: 'update-head' },
              el('button', { type: 'button', class: 'update-name', onclick: function () { openApp(e.id); } }, str(e.name)),
              el('span', { class: 'pill pill-gold mono' }, updateLabel(e)),
              releaseDate(e) ? el('span', { class: 'update-date' }, releaseDate(e)) : null),
            wn.length ? el('ul', { class: 'wn-list' }, wn.map(function (t) { return el('li', null, t); })) : notes ? el('p', { class: 'update-notes' }, notes) : null,
            self),
          el('div', { class: 'update-actions' }, actionsOf(e, false)));
      })));
    }
    if (current.length) {
      out.appendChild(el('section', { class: 'uptodate' },
        el('div', { class: 'sh-head' }, el('h2', { class: 'sh-title' }, 'Up to date'), el('span', { class: 'sh-count' }, plural(current.length, '1 app', '{n} apps'))),
        el('ul', { class: 'quiet-list' }, current.map(function (e) {
          var st = statusOf(e.id);
          return el('li', { class: 'quiet-row', 'data-app': e.id }, appIcon(e, 36),
            el('button', { type: 'button', class: 'quiet-name', onclick: function () { openApp(e.id); } }, str(e.name)),
            el('span', { class: 'quiet-ver mono' }, str(APP.versionLabel(st.installed_version, st.installed_build))),
            st.build_unverified === true
              ? pill('Build unverified', 'pill-warn', 'Installed from this release, but the app\'s build number does not confirm it.')
              : pill('Latest', 'pill-ok'));
        }))));
    }
    return out;
  }

  // ---------------------------------------------------------------- loading and error

  function loadingView() {
    var skelTile = function () { return el('div', { class: 'skel-tile' }, el('span', { class: 'skel skel-icon' }), el('span', { class: 'skel skel-line' })); };
    var skelCard = function () { return el('div', { class: 'skel-card' }, el('span', { class: 'skel skel-cover' }), el('span', { class: 'skel skel-line' }), el('span', { class: 'skel skel-line is-short' })); };
    return el('div', { class: 'suite-view loading-view', 'aria-busy': 'true' },
      el('section', { class: 'stage stage-night loading-stage' },
        el('div', { class: 'loading-star' }, star({ size: 96, ring: true, cls: 'is-breathing' })),
        el('div', null, el('h1', { class: 'stage-title' }, 'Fetching the catalogue\u2026'),
          el('p', { class: 'stage-text' }, 'From ' + CATALOG_HOST + '. While it loads: every app here also runs on its own, so anything installed opens from Finder as normal.'))),
      el('div', { class: 'skel-row', 'aria-hidden': 'true' }, [0, 1, 2, 3, 4].map(skelTile)),
      el('div', { class: 'card-grid is-home', 'aria-hidden': 'true' }, [0, 1, 2, 3].map(skelCard)));
  }

  function errorView(e) {
    return el('div', { class: 'suite-view error-view' }, emptyState({
      icon: 'refresh', title: 'Could not reach the catalogue',
      text: FLAVOUR.unreachable + ' and has no saved copy yet. Anything already installed still opens from Finder as normal.',
      code: typeof e === 'string' ? e : String(e), button: 'Try again', onclick: function () { APP.refresh(true); } }));
  }

  // ---------------------------------------------------------------- overlays

  var OV = { kind: null, restore: null, dialogRestore: null, underDialog: false, guideStep: null };
  function overlayRoot() { return D.getElementById('overlay-root'); }
  function visible(id) { var n = D.getElementById(id); return !!n && !n.hidden; }
  // app.js keeps the one rule for its dialogs: while one shows, no overlay opens.
  function appDialogOpen() { return APP.dialogOpen(); }

  // Returns the dialog on screen, or null when app.js's dialog is up and nothing may open
  // over it. Drawing the overlay that is already open (a guide step, a quiet redraw) keeps
  // its scrim and dialog element, so the opening fade and pop do not run again: only the
  // dialog's attributes and content are replaced.
  function openOverlay(kind, dialog, onScrimPress) {
    var root = overlayRoot();
    if (!root) return null;
    var shown = OV.kind === kind && root.firstElementChild ? root.firstElementChild.firstElementChild : null;
    if (shown) {
      Array.prototype.slice.call(shown.attributes).forEach(function (at) { if (!dialog.hasAttribute(at.name)) shown.removeAttribute(at.name); });
      Array.prototype.slice.call(dialog.attributes).forEach(function (at) { shown.setAttribute(at.name, at.value); });
      shown.replaceChildren.apply(shown, Array.prototype.slice.call(dialog.childNodes));
      return shown;
    }
    if (appDialogOpen()) return null;
    if (!OV.kind) OV.restore = APP.focusMark(D.activeElement);
    var scrim = el('div', { class: 'ov-scrim ov-' + kind }, dialog);
    if (onScrimPress) scrim.addEventListener('mousedown', function (ev) { if (ev.target === scrim) onScrimPress(); });
    root.replaceChildren(scrim);
    root.classList.add('is-open');
    OV.kind = kind;
    APP.syncModal();
    return dialog;
  }

  function closeOverlay() {
    if (!OV.kind) return;
    var root = overlayRoot();
    root.replaceChildren();
    root.classList.remove('is-open');
    OV.kind = null;
    APP.syncModal();
    OV.guideStep = null;
    var r = OV.restore;
    OV.restore = null;
    if (r) APP.refocus(r);
  }

  function watchAppDialogs() {
    var onChange = function () {
      var root = overlayRoot();
      if (!root) return;
      if (appDialogOpen()) {
        if (!OV.underDialog) {
          OV.dialogRestore = APP.focusMark(D.activeElement);
          OV.underDialog = true;
          if (OV.kind) {
            var dlg = ['sheet', 'guard', 'lightbox'].map(function (id) { return D.getElementById(id); }).filter(function (n) { return n && !n.hidden; })[0];
            var first = dlg && Array.prototype.filter.call(dlg.querySelectorAll('button'), function (b) { return !b.disabled && !b.hidden; })[0];
            if (first && !dlg.contains(D.activeElement)) APP.focusShown(first);
          }
        }
      } else if (OV.underDialog) {
        OV.underDialog = false;
        var r = OV.dialogRestore;
        OV.dialogRestore = null;
        if (!OV.kind) return;
        if (!(r && APP.refocus(r) && root.contains(D.activeElement))) {
          var target = root.querySelector('.guide [data-primary]') || root.querySelector('.palette input');
          if (target) APP.focusShown(target);
        }
      }
    };
    var mo = new MutationObserver(onChange);
    ['sheet', 'guard', 'lightbox'].forEach(function (id) {
      var n = D.getElementById(id);
      if (n) mo.observe(n, { attributes: true, attributeFilter: ['hidden'] });
    });
  }

  function onKey(ev) {
    var k = typeof ev.key === 'string' ? ev.key : '';
    if ((ev.metaKey || ev.ctrlKey) && !ev.altKey && k.toLowerCase() === 'k') {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      if (!appDialogOpen()) openPalette('');
      return;
    }
    if (k === 'Escape' && OV.kind && !visible('sheet') && !visible('lightbox')) {
      ev.preventDefault();
      ev.stopImmediatePropagation();
      closeOverlay();
    }
  }

  // ---------------------------------------------------------------- palette

  function paletteItems() {
    var items = [];
    var a = acct();
    liveEntries().forEach(function (e) {
      items.push({ group: 'Apps', label: str(e.name), sub: tagline(e), icon: e, hint: hasUpdate(e.id) ? 'Update' : isInstalled(e.id) ? 'Open' : 'Install',
        run: function () { openApp(e.id); } });
    });
    soonEntries().forEach(function (e) {
      items.push({ group: 'Apps', label: str(e.name), sub: tagline(e), icon: e, hint: 'Soon', run: function () { openApp(e.id); } });
    });
    [['Home', 'all', 'home'], ['Featured', 'featured', 'featured'], ['More apps', 'more', 'grid'], ['Connections', 'connections', 'link'],
      ['Approvals', 'approvals', 'approve'], ['Updates', 'updates', 'update'], ['AI allowance', 'account', 'spark']].forEach(function (g) {
      if (g[1] === 'account' && !ALLOWANCE.available()) return;
      items.push({ group: 'Go to', label: g[0], sub: '', icon: g[2], run: function () { go(g[1]); } });
    });
    if (ALLOWANCE.available()) {
      items.push({ group: 'Actions', label: 'Get more AI', sub: 'Zarn AI Plus, a top-up, or Plus for your team', icon: 'spark',
        run: function () { openGetMore({ billing: ALLOWANCE.billing, redeem: function () { go('account'); } }); } });
    }
    items.push({ group: 'Actions', label: 'Check for updates', sub: 'Rescan this Mac and the catalogue', icon: 'refresh', run: function () { closeOverlay(); APP.refresh(true); } });
    items.push({ group: 'Actions', label: 'Show the first-run guide', sub: '', icon: 'help', run: function () { openGuide('signin'); } });
    items.push({ group: 'Actions', label: 'Connect an AI assistant', sub: ASSISTANTS + ' \u00b7 opens your browser', icon: 'spark',
      run: function () { closeOverlay(); invoke('open_connect_assistant_cmd').catch(noop); } });
    items.push({ group: 'Actions', label: 'Open approvals in Zarn ID', sub: 'Opens your browser', icon: 'approve',
      run: function () { closeOverlay(); invoke('open_approvals_cmd').catch(noop); } });
    items.push(a.signed_in
      ? { group: 'Actions', label: 'Sign out of Zarn ID', sub: a.email, icon: 'user', run: function () { closeOverlay(); ACCOUNT.signOut && ACCOUNT.signOut(); } }
      : { group: 'Actions', label: 'Sign in with Zarn ID', sub: 'Opens your browser', icon: 'user', run: function () { closeOverlay(); ACCOUNT.signIn(); } });
    var choice = THEME ? THEME.get() : 'light';
    [['Light', 'light', 'sun'], ['Dark', 'dark', 'moon'], ['Match system', 'system', 'mac']].forEach(function (t) {
      items.push({ group: 'Appearance', label: 'Appearance: ' + t[0], sub: choice === t[1] ? 'Current' : '', icon: t[2],
        run: function () { closeOverlay(); if (THEME) THEME.set(t[1]); markTheme(); } });
    });
    return items;
  }

  function openPalette(query) {
    var items = paletteItems();
    var shown = [];
    var sel = 0;
    var input = el('input', { class: 'pal-input', type: 'text', placeholder: 'Search apps, sections and actions', 'aria-label': 'Search apps, sections and actions',
      autocomplete: 'off', spellcheck: 'false', role: 'combobox', 'aria-expanded': 'true', 'aria-controls': 'pal-list' });
    input.value = query || '';
    // The list is led from the input (arrow keys): as a scroller it is no tab stop of its own.
    var listBox = el('div', { class: 'pal-list', id: 'pal-list', role: 'listbox', 'aria-label': 'Results', tabindex: '-1' });
    var rows = [];

    var mark = function () {
      rows.forEach(function (r, i) { r.classList.toggle('is-sel', i === sel); r.setAttribute('aria-selected', i === sel ? 'true' : 'false'); });
      if (rows[sel]) {
        input.setAttribute('aria-activedescendant', rows[sel].id);
        if (typeof rows[sel].scrollIntoView === 'function') rows[sel].scrollIntoView({ block: 'nearest' });
      } else input.removeAttribute('aria-activedescendant');
    };
    var run = function (it) { if (it) it.run(); };
    var draw = function () {
      var q = input.value.trim().toLowerCase();
      shown = items.filter(function (it) { return !q || it.label.toLowerCase().indexOf(q) >= 0 || (it.sub || '').toLowerCase().indexOf(q) >= 0; });
      sel = 0;
      rows = [];
      listBox.replaceChildren();
      if (!shown.length) {
        listBox.appendChild(el('div', { class: 'pal-empty' }, el('strong', null, 'No matches'),
          el('span', null, 'Try an app name, a section like \u201cUpdates\u201d, or an action like \u201cconnect\u201d.')));
        mark();
        return;
      }
      var group = null;
      shown.forEach(function (it, i) {
        if (it.group !== group) { group = it.group; listBox.appendChild(el('div', { class: 'pal-group', role: 'presentation' }, group)); }
        // A label or second line cut short by the row's width reads whole on hover.
        var r = el('div', { class: 'pal-row', role: 'option', id: 'pal-opt-' + i, title: it.sub ? it.label + '\n' + it.sub : it.label },
          typeof it.icon === 'string' ? el('span', { class: 'pal-ico' }, icon(it.icon, 18)) : appIcon(it.icon, 28),
          el('span', { class: 'pal-text' }, el('span', { class: 'pal-label' }, it.label), it.sub ? el('span', { class: 'pal-sub' }, it.sub) : null),
          it.hint ? el('kbd', { class: 'keycap pal-hint' }, it.hint) : null);
        r.addEventListener('mousemove', function () { if (sel !== i) { sel = i; mark(); } });
        r.addEventListener('click', function () { run(it); });
        rows.push(r);
        listBox.appendChild(r);
      });
      mark();
    };
    input.addEventListener('input', draw);
    input.addEventListener('keydown', function (ev) {
      if (ev.key === 'ArrowDown') { ev.preventDefault(); if (sel < shown.length - 1) { sel++; mark(); } }
      else if (ev.key === 'ArrowUp') { ev.preventDefault(); if (sel > 0) { sel--; mark(); } }
      else if (ev.key === 'Enter') { ev.preventDefault(); run(shown[sel]); }
    });
    var dialog = el('div', { class: 'palette ov-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Command palette' },
      el('div', { class: 'pal-search' }, icon('search', 18), input, el('kbd', { class: 'keycap' }, 'esc')),
      listBox,
      el('div', { class: 'pal-foot' },
        el('span', null, el('kbd', { class: 'keycap' }, '\u2191'), el('kbd', { class: 'keycap' }, '\u2193'), ' to move'),
        el('span', null, el('kbd', { class: 'keycap' }, '\u21b5'), ' to open'),
        el('span', { class: 'pal-tip' }, 'Tip: \u2318K works from anywhere in the Suite')));
    if (!openOverlay('palette', dialog, closeOverlay)) return;
    draw();
    APP.focusShown(input);
  }

  // ---------------------------------------------------------------- guide

  function guideSteps() {
    var cells = connCells();
    var installed = liveEntries().filter(function (e) { return isInstalled(e.id); }).length;
    var steps = [
      { id: 'signin', title: 'Sign in with Zarn ID', text: 'One account for every Zarn app.' },
      { id: 'apps', title: 'Your apps', text: 'The Zarn apps on this Mac. Open them from here, and they keep themselves up to date.' }];
    if (installed >= 2 && cells.length) steps.push({ id: 'connect', title: 'Connect them', text: 'Connected apps pass work along. You approve each connection in the app, and nothing is shared before that.' });
    if (ALLOWANCE.available()) steps.push({ id: 'allowance', title: 'Your AI allowance', text: 'One free allowance a month, shared by all your Zarn apps.' });
    return steps;
  }

  function checkAgain() {
    var busy = HUB.busy('connections');
    var label = el('span', null, busy ? 'Checking\u2026' : 'Check again');
    // The hub tells its readers only when an answer is in, so the button shows the load itself.
    var b = el('button', { type: 'button', class: 'btn btn-ghost btn-sm', disabled: busy, 'data-focus': 'check', onclick: function () {
      HUB.reload('connections');
      if (HUB.busy('connections')) { b.disabled = true; label.textContent = 'Checking\u2026'; }
    } }, icon('refresh', 14), label);
    return b;
  }

  function guideBody(id) {
    var a = acct();
    if (id === 'signin') {
      var who;
      if (a.signed_in) {
        var initial = Array.from(a.name || a.email)[0];
        who = el('div', { class: 'guide-who' }, el('span', { class: 'account-avatar' }, initial ? initial.toUpperCase() : '\u2713'),
          el('div', null, el('strong', null, a.name || a.email || 'Signed in'), el('span', null, 'Signed in with Zarn ID')),
          el('span', { class: 'guide-tick' }, icon('check', 18)));
      } else {
        who = el('button', { type: 'button', class: 'btn btn-primary btn-lg', 'data-focus': 'signin', onclick: function () { ACCOUNT.signIn(); } }, 'Sign in with Zarn ID', icon('ext', 16));
      }
      return [who, el('p', { class: 'guide-fine' }, 'Your browser opens to sign in. The Suite only learns who you are, never your password, and the sign-in stays in your Mac\'s Keychain.')];
    }
    if (id === 'apps') {
      var mine = liveEntries().filter(function (e) { return isInstalled(e.id); });
      return [
        mine.length ? el('div', { class: 'guide-apps' }, mine.map(function (e) {
          var st = statusOf(e.id);
          var vl = str(APP.versionLabel(st.installed_version, st.installed_build));
          return el('div', { class: 'guide-app', 'data-app': e.id }, appIcon(e, 40),
            el('div', { class: 'guide-app-text' }, el('strong', null, str(e.name)), el('span', null, vl ? 'On this Mac \u00b7 ' + vl : 'On this Mac')),
            openButton(e));
        })) : el('p', { class: 'guide-empty' }, 'No Zarn apps on this Mac yet.'),
        el('p', { class: 'guide-fine' }, 'Looking for something else? Browse all apps after setup. We won\'t suggest more apps here.')];
    }
    if (id === 'connect') {
      if (!a.signed_in) return [el('p', { class: 'guide-empty' }, 'Sign in with Zarn ID first (step 1). Connections belong to your account.')];
      var cv = connView();
      if (!cv) {
        HUB.ensure('connections');
        return [el('p', { class: 'hub-status' }, el('span', { class: 'hub-dot', 'aria-hidden': 'true' }), 'Checking which of your apps are connected\u2026')];
      }
      var cells = connCells();
      var out = [];
      if (cv.state !== 'ok') out.push(HUB.banner(cv));
      if (!cells.length) {
        if (cv.state === 'ok') out.push(el('p', { class: 'guide-empty' }, 'No supported pairs yet.'));
        out.push(checkAgain());
        return out;
      }
      var ids = [];
      cells.forEach(function (c) { [c.consumer, c.provider].forEach(function (x) { if (ids.indexOf(x) < 0) ids.push(x); }); });
      out.push(constellation({ w: 320, h: 200, star: 64, small: true, cells: cells, rings: [{ rx: 120, ry: 70, ids: ids, start: -150 }] }));
      out.push(el('ul', { class: 'works-list' }, cells.map(function (c) {
        var names = function (x) { var e = entryById(x); return e ? str(e.name) : str(x); };
        var side = c.state === 'connected' ? pill('Connected', 'pill-ok')
          : c.state === 'connect' && str(c.connect_url) ? btn('Connect', 'btn-primary btn-sm', function () { pendingConsent = true; HUB.openUrl(c.connect_url); })
            : pill('Unknown', 'pill-mute', str(c.note) || null);
        return el('li', { class: 'works-cell', 'data-pair': str(c.consumer) + '>' + str(c.provider) }, pairIcons(c.consumer, c.provider, c.state),
          el('div', { class: 'works-text' }, el('span', { class: 'works-name' }, names(c.consumer) + ' \u2192 ' + names(c.provider)),
            str(c.what) ? el('span', { class: 'works-what' }, c.what) : null), side);
      })));
      out.push(el('div', { class: 'guide-again' }, el('span', null, 'Approved a connection in your browser?'), checkAgain()));
      return out;
    }
    if (id === 'allowance') {
      var d = ALLOWANCE.data();
      if (!d) return [];
      store('allowance-seen', true);
      return [el('div', { class: 'guide-allow' }, el('p', null, ALLOWANCE.summaryLine(d)), ALLOWANCE.meter(d)),
        el('p', { class: 'guide-fine' }, 'When it runs out, your apps keep working; only the AI extras wait for the 1st. See it any time under Account \u203a AI allowance.')];
    }
    return [];
  }

  function openGuide(step, quiet) {
    var steps = guideSteps();
    var n = steps.length;
    var i = 0;
    if (typeof step === 'number') i = Math.max(0, Math.min(n - 1, Math.floor(step) - 1));
    else { i = steps.map(function (s) { return s.id; }).indexOf(step); if (i < 0) i = 0; }
    var cur = steps[i];
    var a = acct();
    var first = a.name.trim().split(/\s+/)[0];
    var title = cur.id === 'apps' && a.signed_in && first ? 'Welcome, ' + first + '. Here\'s what you use.' : cur.title;
    var root = overlayRoot();
    var focusKey = quiet && root && root.contains(D.activeElement) && D.activeElement.getAttribute ? D.activeElement.getAttribute('data-focus') : null;
    var finish = function () { store('guide', true); closeOverlay(); drawView(); };
    var last = i === n - 1;
    var primary = btn(last ? 'Done' : 'Continue', 'btn-primary', last ? finish : function () { openGuide(steps[i + 1].id); }, { 'data-primary': '', 'data-focus': 'primary' });

    var dialog = el('div', { class: 'guide ov-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'guide-title', 'data-step': cur.id },
      el('aside', { class: 'guide-side stage-night' },
        el('div', { class: 'guide-star' }, star({ size: 148, ring: true, lit: Math.max(1, Math.round((i + 1) / n * 4)) })),
        el('ol', { class: 'guide-steps' }, steps.map(function (s, j) {
          return el('li', { class: 'guide-step' + (j < i ? ' is-done' : '') + (j === i ? ' is-on' : ''), 'aria-current': j === i ? 'step' : null },
            el('span', { class: 'guide-num', 'aria-hidden': 'true' }, j < i ? icon('check', 12) : String(j + 1)), s.title);
        })),
        el('p', { class: 'guide-again-note' }, 'Run this guide again any time from the ? in the toolbar.')),
      el('div', { class: 'guide-main' },
        el('p', { class: 'guide-count' }, 'Step ' + (i + 1) + ' of ' + n),
        el('h2', { class: 'guide-title', id: 'guide-title' }, title),
        el('p', { class: 'guide-text' }, cur.text),
        el('div', { class: 'guide-body' }, guideBody(cur.id)),
        el('div', { class: 'guide-actions' },
          btn('Skip for now', 'btn-quiet', finish, { 'data-focus': 'skip' }),
          el('span', { class: 'guide-spacer' }),
          i > 0 ? btn('Back', 'btn-ghost', function () { openGuide(steps[i - 1].id); }, { 'data-focus': 'back' }) : null,
          primary)));
    var ringed = quiet && D.activeElement && D.activeElement.classList && D.activeElement.classList.contains('focus-shown');
    var shown = openOverlay('guide', dialog, null);
    if (!shown) return;
    OV.guideStep = cur.id;
    if (quiet && appDialogOpen()) return;
    var again = focusKey ? shown.querySelector('[data-focus="' + focusKey + '"]') : null;
    var target = again && !again.disabled ? again : primary;
    if (!quiet || ringed) APP.focusShown(target); else target.focus();
  }

  // ---------------------------------------------------------------- Get more AI

  var PLANS = [
    { id: 'plus', name: 'Zarn AI Plus', price: 'R490 / month', lines: ['A lot more AI, every month', 'Works in every Zarn app you use', 'Cancel any time'] },
    { id: 'topup', name: 'One-off top-up', price: 'R290', lines: ['A lot more AI, once', 'Never expires', 'Used only after your monthly amount'] },
    { id: 'team', name: 'Buy for your team', price: 'Plus for all your staff', lines: ['Your organisation buys Plus for everyone at once', 'Each person gets their own seat'] }];

  function openGetMore(options) {
    var o = options || {};
    var billing = o.billing === true;
    var redeem = typeof o.redeem === 'function' ? o.redeem : null;
    var close = btn('Close', 'btn-primary', closeOverlay, { 'data-primary': '' });
    var dialog = el('div', { class: 'getmore ov-dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'getmore-title' },
      el('div', { class: 'gm-head' }, el('span', { class: 'gm-spark' }, icon('spark', 22)),
        el('div', null, el('h2', { id: 'getmore-title', class: 'gm-title' }, 'Get more AI'),
          el('p', { class: 'gm-sub' }, 'Works in every Zarn app you use. Your free amount still comes first every month.'))),
      el('div', { class: 'gm-plans' }, PLANS.map(function (p) {
        return el('div', { class: 'gm-plan', 'data-plan': p.id },
          el('div', { class: 'gm-plan-head' }, el('strong', { class: 'gm-name' }, p.name), el('span', { class: 'gm-price' }, p.price)),
          el('ul', { class: 'gm-lines' }, p.lines.map(function (l) { return el('li', null, icon('check', 14), l); })),
          billing ? null : btn('Coming soon', 'btn-sm gm-buy', null, { disabled: true, 'data-action': 'buy-' + p.id }));
      })),
      el('div', { class: 'gm-foot' },
        el('p', { class: 'gm-note' }, billing ? '' : 'Buying is coming soon. ', 'Have a voucher? ',
          el('button', { type: 'button', class: 'link-btn', 'data-action': 'redeem-link',
            onclick: function () { closeOverlay(); if (redeem) redeem(); } }, 'Redeem it')),
        close));
    if (!openOverlay('getmore', dialog, closeOverlay)) return;
    APP.focusShown(close);
  }

  // ---------------------------------------------------------------- repaint on data

  function repaintData() {
    if (!APP.shelf()) return;
    var t = viewTarget();
    if (t === 'item' || t === 'home') {
      var sc = D.getElementById('scroller');
      var top = sc ? sc.scrollTop : 0;
      drawView();
      if (sc) sc.scrollTop = top;
    } else {
      updateChrome();
    }
    if (OV.kind === 'guide') openGuide(OV.guideStep, true);
  }

  function syncAllowanceEntry() {
    var on = ALLOWANCE.available();
    var active = D.activeElement;
    var hiding = !on && !!active && !!active.closest && !!active.closest('[data-needs="allowance"]');
    D.querySelectorAll('[data-needs="allowance"]').forEach(function (n) { n.hidden = !on; });
    if (!on && APP.shelf() && (APP.view() || {}).kind !== 'item' && APP.filter() === 'account') go('all');
    // The entry that had the focus went with the allowance: the focus moves to the entry of
    // the section now shown (or Home), never to the page itself.
    if (hiding) {
      var a = D.activeElement;
      if (!a || a === D.body || a === D.documentElement || (a.closest && a.closest('[hidden]'))) {
        var to = D.querySelector('.s-nav[aria-current="page"]') || D.querySelector('.s-nav[data-filter="all"]');
        if (to) APP.refocus(APP.focusMark(to));
      }
    }
  }

  function markTheme() {
    var choice = THEME ? THEME.get() : 'light';
    D.querySelectorAll('[data-theme-choice]').forEach(function (b) {
      b.setAttribute('aria-checked', b.getAttribute('data-theme-choice') === choice ? 'true' : 'false');
    });
  }

  // ---------------------------------------------------------------- start-up

  defineStarGradients();
  D.querySelectorAll('.s-nav[data-filter]').forEach(function (b) {
    b.addEventListener('click', function () { go(b.getAttribute('data-filter')); });
  });
  D.querySelectorAll('[data-theme-choice]').forEach(function (b) {
    b.addEventListener('click', function () { if (THEME) THEME.set(b.getAttribute('data-theme-choice')); markTheme(); });
  });
  markTheme();
  var searchBtn = D.getElementById('open-palette');
  if (searchBtn) searchBtn.addEventListener('click', function () { openPalette(''); });
  var guideBtn = D.getElementById('open-guide');
  if (guideBtn) guideBtn.addEventListener('click', function () { openGuide('signin'); });
  W.addEventListener('keydown', onKey, true);
  var scroller = D.getElementById('scroller');
  if (scroller) {
    scroller.addEventListener('scroll', function () { D.documentElement.classList.toggle('scrolled', scroller.scrollTop > 24); }, { passive: true });
  }
  D.addEventListener('visibilitychange', function () { D.documentElement.classList.toggle('is-hidden', D.hidden); });
  D.documentElement.classList.toggle('is-hidden', D.hidden);
  // Remember when an app was last opened from the window (before the button's own handler).
  D.addEventListener('click', function (ev) {
    var t = ev.target;
    var b = t && t.closest ? t.closest('[data-action="open"]') : null;
    var holder = b ? b.closest('[data-app]') : null;
    if (!holder) return;
    var opened = load('opened');
    var next = isObj(opened) ? Object.assign({}, opened) : {};
    next[holder.getAttribute('data-app')] = Date.now();
    store('opened', next);
  }, true);
  W.addEventListener('focus', function () {
    if (!pendingConsent) return;
    pendingConsent = false;
    HUB.reload('connections');
  });
  watchAppDialogs();
  var entryWatch = new MutationObserver(joinEntry);
  ['grid', 'overlay-root'].forEach(function (id) {
    var n = D.getElementById(id);
    if (n) entryWatch.observe(n, { childList: true, subtree: true });
  });
  HUB.onChange(repaintData);
  ACCOUNT.onChange(repaintData);
  ALLOWANCE.onChange(function () { syncAllowanceEntry(); repaintData(); });
  syncAllowanceEntry();

  W.ZARN_SUITE_UI = Object.freeze({
    catalogueReady: function () { return !!APP.shelf(); },
    isLiveApp: isLiveApp,
    connectionsMap: connectionsMap,
    pairIcons: pairIcons,
    starArt: starArt,
    openGetMore: openGetMore,
    openPalette: openPalette,
    openGuide: openGuide
  });

  ALLOWANCE.ensure();

  APP.useRenderer({
    render: function () {
      drawView();
      if (OV.kind === 'guide') openGuide(OV.guideStep, true);
      if (load('guide') !== true && load('guide-shown') !== true && !OV.kind && !appDialogOpen()) {
        store('guide-shown', true);
        openGuide(1);
      }
    },
    loading: function () { updateChrome(); paint(loadingView(), 'loading'); },
    error: function (e) { updateChrome(); paint(errorView(e), 'error'); }
  });
})();

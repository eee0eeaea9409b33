// Loaded into a page (the page tests' Chromium, or the window tests' probe in the real web
// view): window.__zarnLayoutProblems(root) lists what the user meets as a broken layout
// under root, one sentence each: two controls or texts drawn over each other, a text cut
// off with no way to read it whole (neither a title with its text nor a way to scroll to
// it), and a text squeezed to one word a line.
(function () {
  'use strict';
  var CONTROL = 'button, a[href], input, select, textarea, [role="button"], .pill';

  function shown(e) {
    if (!e.getClientRects().length || e.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
    for (var a = e; a && a.nodeType === 1; a = a.parentElement) {
      var cs = getComputedStyle(a);
      if (cs.visibility !== 'visible' || parseFloat(cs.opacity) === 0) return false;
    }
    var r = e.getBoundingClientRect();
    return r.width > 0.5 && r.height > 0.5;
  }

  function ownText(e) {
    var t = '';
    for (var n = e.firstChild; n; n = n.nextSibling) if (n.nodeType === 3) t += n.nodeValue;
    return t.replace(/\s+/g, ' ').trim();
  }

  function name(e) {
    var t = (e.getAttribute('aria-label') || e.textContent || e.getAttribute('title') || '').replace(/\s+/g, ' ').trim();
    var cls = String(e.className && e.className.baseVal !== undefined ? e.className.baseVal : e.className || '').split(/\s+/)[0];
    return e.tagName.toLowerCase() + (cls ? '.' + cls : '') + ' "' + t.slice(0, 40) + '"';
  }

  // The full text is reachable: shown whole on hover, or by scrolling the box that holds it.
  function readable(e, text) {
    for (var a = e; a && a.nodeType === 1; a = a.parentElement) {
      var title = a.getAttribute('title');
      if (title && title.replace(/\s+/g, ' ').trim().indexOf(text) >= 0) return true;
      if (a === e.closest('button, a, [role="button"]')) break;
    }
    return false;
  }

  function scrolls(a, axis) {
    var o = getComputedStyle(a)[axis === 'x' ? 'overflowX' : 'overflowY'];
    return o === 'auto' || o === 'scroll';
  }

  // The ancestor that cuts away part of e's box where no scrolling brings it into view.
  function clippedBy(e) {
    var r = inkBox(e);
    var x = true, y = true;
    for (var a = e.parentElement; a && a !== document.documentElement && (x || y); a = a.parentElement) {
      var cs = getComputedStyle(a);
      var c = a.getBoundingClientRect();
      if (x && scrolls(a, 'x')) x = false;
      if (y && scrolls(a, 'y')) y = false;
      if (x && cs.overflowX !== 'visible' && (r.left < c.left - 1 || r.right > c.right + 1)) return a;
      if (y && cs.overflowY !== 'visible' && (r.top < c.top - 1 || r.bottom > c.bottom + 1)) return a;
    }
    return null;
  }

  // The part of e's box that is drawn: what every clipping ancestor lets through.
  function drawn(e) {
    var r = e.getBoundingClientRect();
    var box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (var a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      var cs = getComputedStyle(a);
      var c = a.getBoundingClientRect();
      if (cs.overflowX !== 'visible') { box.left = Math.max(box.left, c.left); box.right = Math.min(box.right, c.right); }
      if (cs.overflowY !== 'visible') { box.top = Math.max(box.top, c.top); box.bottom = Math.min(box.bottom, c.bottom); }
    }
    return box;
  }

  // The box of e with the text it holds itself, which may run past e's own box.
  function inkBox(e) {
    var r = e.getBoundingClientRect();
    var box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (var n = e.firstChild; n; n = n.nextSibling) {
      if (n.nodeType !== 3 || !n.nodeValue.trim()) continue;
      var range = document.createRange();
      range.selectNodeContents(n);
      Array.prototype.forEach.call(range.getClientRects(), function (q) {
        box.left = Math.min(box.left, q.left); box.right = Math.max(box.right, q.right);
        box.top = Math.min(box.top, q.top); box.bottom = Math.max(box.bottom, q.bottom);
      });
    }
    // A box that clips its own text shows only what lies inside it.
    var cs = getComputedStyle(e);
    if (cs.overflowX !== 'visible') { box.left = Math.max(box.left, r.left); box.right = Math.min(box.right, r.right); }
    if (cs.overflowY !== 'visible') { box.top = Math.max(box.top, r.top); box.bottom = Math.min(box.bottom, r.bottom); }
    return box;
  }

  // The lines the text e holds itself runs over.
  function lines(e) {
    var tops = [];
    for (var n = e.firstChild; n; n = n.nextSibling) {
      if (n.nodeType !== 3) continue;
      var range = document.createRange();
      range.selectNodeContents(n);
      Array.prototype.forEach.call(range.getClientRects(), function (q) {
        if (q.width < 1) return;
        var top = Math.round(q.top);
        if (tops.every(function (t) { return Math.abs(t - top) > 2; })) tops.push(top);
      });
    }
    return tops.length;
  }

  window.__zarnLayoutProblems = function (root) {
    root = root || document.body;
    var out = [];
    var all = Array.prototype.filter.call(root.querySelectorAll('*'), shown);
    var items = all.filter(function (e) {
      if (e.matches(CONTROL)) return true;
      return ownText(e) !== '' && !e.closest(CONTROL) && !(e instanceof SVGElement);
    });
    var rects = items.map(drawn);
    for (var i = 0; i < items.length; i++) {
      for (var j = i + 1; j < items.length; j++) {
        var a = items[i], b = items[j];
        if (a.contains(b) || b.contains(a)) continue;
        var p = rects[i], q = rects[j];
        var w = Math.min(p.right, q.right) - Math.max(p.left, q.left);
        var h = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
        if (w > 1 && h > 1) out.push(name(a) + ' and ' + name(b) + ' overlap');
      }
    }
    items.forEach(function (e) {
      var text = (e.textContent || '').replace(/\s+/g, ' ').trim();
      var r = inkBox(e);
      var cs = getComputedStyle(e);
      var cut = (cs.overflowX !== 'visible' && !scrolls(e, 'x') && e.scrollWidth > e.clientWidth + 1) ||
        (cs.overflowY !== 'visible' && !scrolls(e, 'y') && e.scrollHeight > e.clientHeight + 1);
      if (cut && text && !readable(e, text)) out.push(name(e) + ' is cut off');
      var by = clippedBy(e);
      if (by && text && !readable(e, text)) out.push(name(e) + ' is clipped by ' + name(by));
      var sideways = false;
      for (var s = e.parentElement; s; s = s.parentElement) if (scrolls(s, 'x') && s.scrollWidth > s.clientWidth) sideways = true;
      if (!sideways && (r.left < -1 || r.right > innerWidth + 1)) out.push(name(e) + ' runs out of the window');
      var words = ownText(e).split(' ').filter(Boolean).length;
      if (words >= 3 && !e.matches(CONTROL) && lines(e) >= words) out.push(name(e) + ' runs one word a line');
    });
    return out;
  };
})();

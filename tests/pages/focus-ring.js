'use strict';
// What keeps the focused element's ring from being seen: none drawn, a ring the colour of
// what it is drawn on, or a ring cut by an ancestor that clips. Empty when it shows whole.
async function ringProblems(page) {
  return page.evaluate(() => {
    const n = document.activeElement;
    if (!n || n === document.body) return ['nothing focused'];
    const name = n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/).join('.') : '') +
      ' "' + (n.getAttribute('aria-label') || n.textContent || '').trim().slice(0, 24) + '"';
    const cs = getComputedStyle(n);
    const width = parseFloat(cs.outlineWidth) || 0;
    if (cs.outlineStyle === 'none' || width < 2) return [name + ': no ring'];
    const out = [];
    const offset = parseFloat(cs.outlineOffset) || 0;
    const paint = (c) => { const x = document.createElement('canvas').getContext('2d'); x.fillStyle = c; return x.fillStyle; };
    if (offset + width <= 0 && paint(cs.outlineColor) === paint(cs.backgroundColor)) out.push(name + ': ring the colour of the control');
    const r = n.getBoundingClientRect();
    const grow = Math.max(0, offset + width);
    const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
    for (let a = n.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      const clipX = s.overflowX !== 'visible', clipY = s.overflowY !== 'visible';
      if (!clipX && !clipY) continue;
      const b = a.getBoundingClientRect();
      const bl = parseFloat(s.borderLeftWidth) || 0, bt = parseFloat(s.borderTopWidth) || 0;
      const box = { left: b.left + bl, top: b.top + bt, right: b.left + bl + a.clientWidth, bottom: b.top + bt + a.clientHeight };
      // A scroller clips only what is scrolled into view; the ring must fit inside it there.
      const cut = (clipX && (ring.left < box.left - 0.5 || ring.right > box.right + 0.5)) ||
        (clipY && (ring.top < box.top - 0.5 || ring.bottom > box.bottom + 0.5));
      if (cut) {
        const sides = [['left', ring.left < box.left - 0.5 && clipX], ['right', ring.right > box.right + 0.5 && clipX],
          ['top', ring.top < box.top - 0.5 && clipY], ['bottom', ring.bottom > box.bottom + 0.5 && clipY]].filter((x) => x[1]).map((x) => x[0]);
        out.push(name + ': ring clipped (' + sides.join(', ') + ') by ' + a.tagName.toLowerCase() + '.' + String(a.className).trim().split(/\s+/).join('.'));
        break;
      }
    }
    return out;
  });
}

module.exports = { ringProblems };

'use strict';
// Layout of the Suite window: clamped texts and the Home constellation.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');
const { entry, installed, shelf } = require('./fixtures');

const { open } = useBrowser();
const ARTIFACTS = require('node:path').join(__dirname, 'artifacts');

function openSuite(t, answers, viewport) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: viewport || { width: 1280, height: 800 }, reducedMotion: 'reduce',
    answers: F.suiteAnswers(answers), storage: F.quiet()
  });
}

// The pixels (x, y) where two screenshots of one size differ by more than rounding noise.
async function inkDiff(context, a, b) {
  const page = await context.newPage();
  try {
    return await page.evaluate(async ([a, b]) => {
      const pixels = async (u) => {
        const img = new Image();
        await new Promise((r, f) => { img.onload = r; img.onerror = f; img.src = u; });
        const c = document.createElement('canvas');
        c.width = img.width; c.height = img.height;
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return { w: img.width, d: g.getImageData(0, 0, img.width, img.height).data };
      };
      const [x, y] = [await pixels(a), await pixels(b)];
      const out = [];
      for (let k = 0; k < x.d.length; k += 4) {
        const far = [0, 1, 2, 3].some((j) => Math.abs(x.d[k + j] - y.d[k + j]) > 16);
        if (far) out.push([(k / 4) % x.w, Math.floor(k / 4 / x.w)]);
      }
      return out.slice(0, 8);
    }, ['data:image/png;base64,' + a.toString('base64'), 'data:image/png;base64,' + b.toString('base64')]);
  } finally {
    await page.close();
  }
}

// A clamp shows its N lines (fewer where its box has no room) and nothing of the next: with
// only that line painted, the element looks as it does with nothing painted at all.
test('a clamped text shows no part of its first hidden line', LIMIT, async (t) => {
  const long = ('Zarn Extraordinarily Long Application Name For Teams ').repeat(3).slice(0, 120);
  const blurb = 'Ships quarterly. '.repeat(12);
  const icon = { palette: null, real: true, icon: { src: '/art/x/icon.png' }, cover: null, hero: null, screenshots: [] };
  const one = shelf([entry('long', { name: long, featured: true, blurb, art: null }),
    entry('iconic', { name: long, featured: true, blurb, art: icon })], {});
  const w = await openSuite(t, { shelf_load: { value: one } });
  const p = w.page;
  await p.evaluate(() => window.ZARN_APP.setFilter('featured'));
  await p.waitForSelector('.card[data-app="iconic"] .ph-icon');
  await p.screenshot({ path: require('node:path').join(ARTIFACTS, 'clamped-cards.png') });
  const clamped = await p.$$eval('.card *', (els) => els.map((e, i) => {
    const cs = getComputedStyle(e);
    const n = parseInt(cs.webkitLineClamp, 10);
    if (!(n > 0)) return null;
    e.setAttribute('data-clamp-probe', String(i));
    const line = parseFloat(cs.lineHeight);
    return { i, n, cls: e.closest('.card').dataset.app + ' ' + e.className, height: e.getBoundingClientRect().height / line, lines: e.scrollHeight / line };
  }).filter(Boolean));
  assert.deepEqual(clamped.map((c) => [c.cls, c.n]), [['long ph-name', 3], ['long card-blurb', 2], ['iconic ph-name', 3], ['iconic card-blurb', 2]]);
  for (const c of clamped) {
    assert.ok(c.lines > c.n + 0.5, `${c.cls}: the real text runs past the clamp (${c.lines} lines)`);
    // The clamp, or fewer whole lines where the box has no room for more.
    const rows = Math.round(c.height);
    assert.ok(Math.abs(c.height - rows) < 0.05 && rows >= 1 && rows <= c.n, `${c.cls}: ${c.height} lines high, clamped at ${c.n}`);
    const probe = p.locator(`[data-clamp-probe="${c.i}"]`);
    // N lines that paint nothing, then a line of tall marks in the element's own colour.
    const draw = (visible) => probe.evaluate((e, [n, show]) => {
      const ink = e.dataset.ink || (e.dataset.ink = getComputedStyle(e).color);
      e.replaceChildren();
      e.style.color = 'transparent';
      for (let k = 0; k < n; k++) { e.append('\u00c5\u00ca\u00c9'); e.append(document.createElement('br')); }
      const hidden = document.createElement('span');
      hidden.textContent = '\u00c5\u00ca\u00c9\u00ce\u0130\u00d6 \u00c5\u00ca\u00c9\u00ce';
      hidden.style.color = show ? ink : 'transparent';
      e.append(hidden);
    }, [rows, visible]);
    await draw(false);
    const blank = await probe.screenshot();
    await draw(true);
    const shown = await probe.screenshot();
    assert.deepEqual(await inkDiff(w.context, blank, shown), [], `${c.cls}: the first hidden line shows through`);
  }
});

// Every split of 1 to 12 apps between the featured (inner) ring and the outer one, on the
// map's widest, usual and narrowest sizes: no icon or name covers another node's.
test('Home map: no two nodes meet, for 1 to 12 apps and every split between the rings', { timeout: 240000 }, async (t) => {
  const NAMES = ['Zarn Canvas', 'Mirano', 'Ledger', 'Roster', 'Booker', 'Notes', 'Tarne Goals', 'Quill', 'Harbour', 'Atlas Maps', 'Pulse', 'Forms'];
  const shelfOf = (n, featured) => shelf(NAMES.slice(0, n).map((name, i) => entry('app' + i, { name, order: i, featured: i < featured })),
    Object.fromEntries(NAMES.slice(0, n).filter((x, i) => i % 3 === 0).map((x, i) => ['app' + i * 3, installed('app' + i * 3)])));
  const w = await openSuite(t, { shelf_load: { value: shelfOf(7, 3) } });
  const p = w.page;
  await p.waitForSelector('.cst-home .cst-node');
  const meetings = () => p.$$eval('.cst-home .cst-node', (nodes) => {
    const parts = nodes.map((n) => [n.querySelector('.app-icon'), n.querySelector('.cst-name')].map((e) => e.getBoundingClientRect()));
    const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const out = [];
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        for (const a of parts[i]) for (const b of parts[j]) if (meet(a, b)) out.push(nodes[i].title + ' / ' + nodes[j].title);
      }
    }
    // Crowded rings on the narrowest map shrink their nodes, but never to nothing.
    const small = parts.map((x) => x[0].width).filter((s) => s < 8);
    return [...new Set(out)].concat(small.length ? ['icons under 8 px'] : []);
  });
  const problems = [];
  let drawn = 0;
  for (let n = 1; n <= 12; n++) {
    for (let f = 0; f <= n; f++) {
      await w.answer('shelf_load', { value: shelfOf(n, f) });
      await p.evaluate(() => window.ZARN_APP.refresh(true));
      await p.waitForFunction((k) => document.querySelectorAll('.cst-home .cst-node').length === k, n);
      for (const width of [1100, 1280, 393]) {
        await p.setViewportSize({ width, height: 800 });
        await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        for (const m of await meetings()) problems.push(`${n} apps, ${f} featured, ${width} px: ${m}`);
        drawn++;
      }
    }
  }
  assert.equal(drawn, 270);
  assert.deepEqual(problems, []);
  // The Part's layout stands wherever it fits: 3 featured apps sit at -150°, -30° and 90°.
  await w.answer('shelf_load', { value: shelfOf(3, 3) });
  await p.evaluate(() => window.ZARN_APP.refresh(true));
  await p.waitForFunction(() => document.querySelectorAll('.cst-home .cst-node').length === 3);
  const at = await p.$$eval('.cst-home .cst-node', (els) => els.map((e) => [parseFloat(e.style.left), parseFloat(e.style.top)]));
  const expect = [-150, -30, 90].map((d) => [(280 + 150 * Math.cos(d * Math.PI / 180)) / 560 * 100, (190 + 104 * Math.sin(d * Math.PI / 180)) / 380 * 100]);
  at.forEach((xy, i) => assert.ok(Math.abs(xy[0] - expect[i][0]) < 0.01 && Math.abs(xy[1] - expect[i][1]) < 0.01, JSON.stringify([xy, expect[i]])));
});

// A window too short for the rail (the minimum less the menu bar, twice the scale on a
// 1440 x 900 screen, shorter still): every entry and theme button comes into full view by
// scrolling only what the user can scroll.
test('a short window keeps the whole rail in reach', LIMIT, async (t) => {
  for (const viewport of [{ width: 393, height: 495 }, { width: 720, height: 415 }, { width: 720, height: 300 }, { width: 1120, height: 260 }]) {
    const w = await openSuite(t, {}, viewport);
    const p = w.page;
    await p.waitForSelector('.stage');
    const problems = await p.$$eval('.rail .s-nav:not([hidden]), .rail [data-theme-choice]', (els) => {
      const out = [];
      for (const e of els) {
        const name = e.getAttribute('title') || e.textContent.trim();
        const inside = (r) => r.top >= -0.5 && r.bottom <= innerHeight + 0.5 && r.left >= -0.5 && r.right <= innerWidth + 0.5;
        const ancestors = [];
        for (let a = e.parentElement; a; a = a.parentElement) ancestors.push([a, a.scrollTop]);
        e.scrollIntoView({ block: 'nearest' });
        for (const [a, top] of ancestors) {
          if (a.scrollTop !== top && !['auto', 'scroll'].includes(getComputedStyle(a).overflowY)) {
            out.push(`${name}: behind ${a.tagName.toLowerCase()}.${a.className}, which the user cannot scroll`);
          }
        }
        if (!inside(e.getBoundingClientRect())) out.push(`${name}: off the screen`);
      }
      return out;
    });
    assert.deepEqual(problems, [], `${viewport.width} x ${viewport.height}`);
  }
});

// At the window's minimum size (393 x 520) every page, app page and overlay is laid out
// whole: no two controls or texts drawn over each other, no text cut off without its full
// text in a title, none squeezed to one word a line.
test('every page at the smallest window size lays out without overlap or clipping', { timeout: 120000 }, async (t) => {
  const check = require('node:fs').readFileSync(require('node:path').join(__dirname, 'layout-check.js'), 'utf8');
  const entries = F.suiteEntries();
  entries.push(entry('pilot', { name: 'Pilot Flight Planner for Long Haul Operations Teams', order: 7, blurb: 'Plans flights.',
    release: { version: '1.4.0', pub_date: '2026-11-20', notes: 'Charts for the southern routes, and a faster briefing view.', build: null, channel: null } }));
  const one = F.suiteShelf();
  one.catalog.entries = entries;
  one.statuses.push(installed('pilot', '1.2.0', { status: 'update-available', latest_version: '1.4.0', update_channel: 'self' }));
  const w = await openSuite(t, { shelf_load: { value: one } }, { width: 393, height: 520 });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.evaluate(check);
  const frame = () => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const views = [
    ...['all', 'featured', 'more', 'connections', 'approvals', 'updates', 'account'].map((f) => [f, (x) => window.ZARN_APP.setFilter(x), f]),
    ...entries.filter((e) => e.kind !== 'game').map((e) => ['app page ' + e.id, (x) => window.ZARN_APP.openItem(x), e.id]),
    ...['signin', 'apps', 'connect', 'allowance'].map((s) => ['guide ' + s, (x) => window.ZARN_SUITE_UI.openGuide(x), s]),
    ['palette', () => window.ZARN_SUITE_UI.openPalette(''), null],
    ['Get more AI', () => window.ZARN_SUITE_UI.openGetMore({ billing: false }), null]
  ];
  const problems = [];
  for (const [name, show, arg] of views) {
    await p.evaluate(show, arg);
    await frame();
    if (name === 'updates') await p.waitForSelector('.update-row[data-app="pilot"] .self-note');
    for (const problem of await p.evaluate(() => window.__zarnLayoutProblems(document.body))) problems.push(`${name}: ${problem}`);
  }
  await p.evaluate(() => window.ZARN_APP.setFilter('updates'));
  await p.screenshot({ path: require('node:path').join(ARTIFACTS, 'updates-393.png') });
  // The loading and error views, and the Updates page with nothing to update.
  const states = [
    ['loading', { shelf_load: { defer: true } }, '.loading-view', null],
    ['error', { shelf_load: { reject: 'error sending request for url (https://www.zarnstudio.co.za/catalog.json): connection refused' } }, '.error-view', null],
    ['updates, none', { shelf_load: { value: F.suiteShelf({ statuses: [] }) } }, '.updates-page', 'updates']
  ];
  for (const [name, answers, selector, filter] of states) {
    const v = await openSuite(t, answers, { width: 393, height: 520 });
    await v.page.evaluate(check);
    if (filter) {
      await v.page.waitForSelector('.stage');
      await v.page.evaluate((f) => window.ZARN_APP.setFilter(f), filter);
    }
    await v.page.waitForSelector(selector);
    for (const problem of await v.page.evaluate(() => window.__zarnLayoutProblems(document.body))) problems.push(`${name}: ${problem}`);
  }
  assert.deepEqual(problems, []);
});

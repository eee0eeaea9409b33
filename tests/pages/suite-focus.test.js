'use strict';
// Focus in the Suite window: a sheet or dialog keeps it, nothing opens over one, and every
// control shows its whole ring when focused.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');
const { ringProblems } = require('./focus-ring');

const { open } = useBrowser();
const PREFLIGHT = { value: { ok: true, download_bytes: 1000, required_bytes: 2000, free_bytes: 1e9, volume: '/Applications', reason: null } };

function openSuite(t, o = {}) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: o.viewport || { width: 1280, height: 800 }, reducedMotion: 'reduce',
    answers: F.suiteAnswers({ preflight_cmd: PREFLIGHT, ...o.answers }), storage: F.quiet()
  });
}
const active = (p) => p.evaluate(() => {
  const a = document.activeElement;
  return a === document.body || !a ? 'body' : a.id || a.getAttribute('data-focus') || a.className.replace(/ ?\bfocus-shown\b/, '');
});
// Where focus goes on each of `n` presses of `key`.
async function walk(p, key, n) {
  const seen = [];
  for (let i = 0; i < n; i++) { await p.keyboard.press(key); seen.push(await active(p)); }
  return seen;
}

async function openSheet(p) {
  await p.click('.s-nav[data-filter="more"]');
  await p.click('.card[data-app="booker"] [data-action="install"]');
  await p.waitForSelector('#sheet:not([hidden])');
  await p.waitForFunction(() => !document.getElementById('sheet-go').disabled);
}

test('install sheet: Tab and Shift+Tab stay on its buttons; nothing behind it opens or takes focus', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.stage');
  await openSheet(p);
  assert.equal(await active(p), 'sheet-cancel');
  assert.deepEqual(await ringProblems(p), [], 'Cancel shows its ring when the sheet opens, though a click opened it');
  assert.deepEqual(await walk(p, 'Tab', 4), ['sheet-go', 'sheet-cancel', 'sheet-go', 'sheet-cancel']);
  assert.deepEqual(await walk(p, 'Shift+Tab', 3), ['sheet-go', 'sheet-cancel', 'sheet-go']);
  assert.deepEqual(await p.evaluate(() => [...document.body.children].filter((n) => !n.inert).map((n) => n.id)), ['sheet'],
    'everything but the sheet is inert');

  // No route opens an overlay over the sheet: keys, the buttons behind it, or a call.
  await p.keyboard.press('Control+K');
  await p.evaluate(() => { document.getElementById('open-palette').click(); document.getElementById('open-guide').click(); });
  await p.evaluate(() => { window.ZARN_SUITE_UI.openPalette(''); window.ZARN_SUITE_UI.openGuide(1); window.ZARN_SUITE_UI.openGetMore({}); });
  await p.evaluate((u) => window.ZARN_APP.openLightbox([u], 0), `${F.STOREFRONT}/art/x/shot-1.png`);
  assert.equal(await p.locator('#overlay-root > *').count(), 0);
  assert.equal(await p.locator('#lightbox').isHidden(), true);
  assert.equal(await active(p), 'sheet-go');
  // A press on the search button's place behind the sheet reaches nothing behind it.
  const at = await p.$eval('#open-palette', (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; });
  await p.mouse.click(at[0], at[1]);
  await p.keyboard.press('Enter');
  assert.equal(await p.locator('#overlay-root > *').count(), 0);
  assert.deepEqual(await walk(p, 'Tab', 2), ['sheet-cancel', 'sheet-go']);

  // Closed, the window is live again and focus is back on the button that opened it.
  await p.keyboard.press('Escape');
  await p.waitForSelector('#sheet', { state: 'hidden' });
  assert.deepEqual(await p.evaluate(() => [...document.body.children].filter((n) => n.inert).length), 0);
  assert.equal(await p.evaluate(() => document.activeElement.closest('[data-app]').dataset.app + ' ' + document.activeElement.dataset.action), 'booker install');
  await p.keyboard.press('Control+K');
  await p.waitForSelector('.palette');
});

test('palette and guide: Tab goes round the dialog\'s own controls only', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('#open-palette');
  await p.waitForSelector('.palette');
  const input = await active(p);
  assert.equal(input, 'pal-input');
  const start = await p.$eval('#scroller', (e) => e.scrollTop);
  assert.deepEqual(await walk(p, 'Tab', 3), [input, input, input], 'the input is the palette\'s only stop');
  assert.deepEqual(await walk(p, 'Shift+Tab', 2), [input, input]);
  assert.equal(await p.$eval('#scroller', (e) => e.scrollTop), start, 'the page behind does not scroll');
  assert.equal(await p.locator('.palette').count(), 1);

  // The guide (step 2 has Skip, Back, Continue and the apps' Open buttons).
  await p.keyboard.press('Escape');
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('apps'));
  const stops = await p.$$eval('.guide button:not([disabled])', (b) => b.length);
  const round = await walk(p, 'Tab', stops + 1);
  assert.equal(round[stops - 1], 'primary', 'Tab ends on the primary button');
  assert.equal(round[stops], round[0], 'and comes round again');
  assert.ok(await p.evaluate(() => document.querySelector('.guide').contains(document.activeElement)));
  assert.deepEqual(await walk(p, 'Shift+Tab', 1), ['primary']);

  // A lightbox over the guide holds focus itself, then gives it back to the guide.
  await p.evaluate((u) => window.ZARN_APP.openLightbox([u, u], 0), `${F.STOREFRONT}/art/x/shot-1.png`);
  assert.deepEqual(await walk(p, 'Tab', 3), ['lb-prev', 'lb-next', 'lb-close']);
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => document.querySelector('.guide').contains(document.activeElement));
});

test('every control of the window shows its whole ring under Tab, wide and narrow', { timeout: 120000 }, async (t) => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1120, height: 560 }, { width: 800, height: 600 }, { width: 393, height: 520 }]) {
    const w = await openSuite(t, { viewport });
    const p = w.page;
    await p.waitForSelector('.nudge');
    const { stops, problems } = await roundTrip(p, 'Tab');
    assert.ok(stops > 20, `${viewport.width}: ${stops} stops`);
    assert.deepEqual(problems, [], `${viewport.width} x ${viewport.height}`);
  }
});

// The window's dialogs, each opened the way a user opens it with the pointer; `open` leaves
// the dialog showing with focus in it.
const DIALOGS = {
  guide: async (p) => { await p.click('#open-guide'); await p.waitForSelector('.guide'); },
  palette: async (p) => { await p.click('#open-palette'); await p.waitForSelector('.palette'); },
  'Get more AI': async (p) => {
    await p.click('#open-palette');
    await p.fill('.pal-input', 'get more');
    await p.click('.pal-row.is-sel');
    await p.waitForSelector('.getmore');
  },
  'install sheet': openSheet,
  'save-data guard': async (p) => {
    await p.evaluate(() => window.ZARN_APP.openItem('ledger'));
    await p.locator('[data-action="open"]').first().click();
    await p.waitForSelector('#guard:not([hidden])');
  },
  lightbox: async (p) => {
    await p.evaluate(() => window.ZARN_APP.openItem('mirano'));
    await p.click('.shot-main');
    await p.waitForSelector('#lightbox:not([hidden])');
  }
};
const GUARD = { launch_cmd: { reject: 'It did not start.' },
  check_cmd: { value: { level: 'block', summary: 'The save folder is locked.', problems: ['saves/slot1'] } } };

// Where the focused control is not in full view: past the window's edge.
const outOfView = (p) => p.evaluate(() => {
  const r = document.activeElement.getBoundingClientRect();
  return r.top < 0 || r.left < 0 || r.bottom > innerHeight || r.right > innerWidth ? `${document.activeElement.textContent.trim()} at ${r.top}..${r.bottom} of ${innerHeight}` : '';
});

test('every stop in every dialog shows its whole ring and is in view, in both themes and at short window sizes', { timeout: 300000 }, async (t) => {
  // The minimum window; twice the scale on a 1440 x 900 screen (less the title bar and the
  // menu bar); a window shorter still.
  const sizes = [{ width: 393, height: 495 }, { width: 720, height: 415 }, { width: 1120, height: 300 }];
  for (const theme of ['light', 'dark']) {
    for (const viewport of sizes) {
      const w = await open(t, {
        flavour: 'real', suiteUi: true, viewport, reducedMotion: 'reduce',
        answers: F.suiteAnswers({ preflight_cmd: PREFLIGHT, ...GUARD }), storage: F.quiet({ 'zarn-suite.theme': theme })
      });
      const p = w.page;
      await p.waitForSelector('.stage');
      for (const [name, openIt] of Object.entries(DIALOGS)) {
        const where = `${name}, ${theme}, ${viewport.width} x ${viewport.height}`;
        await openIt(p);
        const first = await active(p);
        const problems = [...await ringProblems(p), await outOfView(p)].filter(Boolean);
        let stops = 0;
        for (const key of ['Tab', 'Shift+Tab']) {
          for (let i = 0; i < 12; i++) {
            await p.keyboard.press(key);
            problems.push(...await ringProblems(p), await outOfView(p));
            stops++;
            if (await active(p) === first) break;
          }
        }
        assert.deepEqual(problems.filter(Boolean), [], where);
        assert.ok(stops >= 2, where);
        await p.keyboard.press('Escape');
        if (name === 'save-data guard') await p.click('#guard-cancel');
        await p.waitForFunction(() => !document.querySelector('#overlay-root > *') &&
          ['sheet', 'guard', 'lightbox'].every((id) => document.getElementById(id).hidden));
      }
    }
  }
});

test('after an install the sheet\'s Close takes focus with its ring; a pointer press shows none', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { install_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await openSheet(p);
  await p.click('#sheet-go');
  const [id] = await w.waitPending('install_cmd');
  await w.resolve(id, { installed_path: '/Applications/Booker.app', quarantine_removed: true, warning: null });
  await p.waitForFunction(() => document.getElementById('sheet-cancel').textContent === 'Close');
  assert.equal(await active(p), 'sheet-cancel');
  assert.deepEqual(await ringProblems(p), []);
  await p.keyboard.press('Tab');
  assert.equal(await active(p), 'sheet-cancel', 'Close is the sheet\'s only stop left');
  assert.deepEqual(await ringProblems(p), []);
  // A press on the sheet's text moves focus out of Close, and a press on Close shows no ring.
  await p.click('#sheet-title');
  await p.evaluate(() => document.getElementById('sheet-cancel').addEventListener('click', (e) => e.stopImmediatePropagation(), { capture: true, once: true }));
  await p.click('#sheet-cancel');
  assert.equal(await active(p), 'sheet-cancel');
  assert.deepEqual(await ringProblems(p), ['button#sheet-cancel.btn "Close": no ring']);
});

// ---------------------------------------------------------------- focus that comes back

const THEMES = ['light', 'dark'];
const themed = (t, theme, o = {}) => open(t, {
  flavour: 'real', suiteUi: true, viewport: o.viewport || { width: 1280, height: 800 }, reducedMotion: 'reduce',
  answers: F.suiteAnswers({ preflight_cmd: PREFLIGHT, ...o.answers }), storage: F.quiet({ 'zarn-suite.theme': theme })
});
// The focused control as "holder-class app action", or its plain name.
const where = (p) => p.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  const h = a.closest('[data-app]');
  return h ? `${h.className.split(' ')[0]} ${h.dataset.app} ${a.dataset.action || a.className.split(' ')[0]}` : a.id || a.textContent.trim();
});
const bookerInstalled = () => {
  const s = F.suiteShelf();
  s.statuses = s.statuses.map((x) => x.id === 'booker' ? installed('booker', '1.0.0') : x);
  return s;
};
const { installed } = require('./fixtures');

// Where the sheet is opened from, how the install ends, how Close is pressed, where focus
// lands. An install that ends at once ends before the browser has drawn a frame.
const CLOSE_CASES = [
  { from: 'card', outcome: 'ok', close: 'Enter', focus: 'card booker open' },
  { from: 'card', outcome: 'fail', close: 'click', focus: 'card booker install' },
  { from: 'page', outcome: 'ok', close: 'click', focus: 'app-hero booker open' },
  { from: 'page', outcome: 'fail', close: 'Enter', focus: 'app-hero booker install' },
  { from: 'card', outcome: 'fails at once', close: 'Enter', focus: 'card booker install' },
  { from: 'page', outcome: 'fails at once', close: 'Enter', focus: 'app-hero booker install' }
];
for (const theme of THEMES) {
  for (const c of CLOSE_CASES) {
    const name = `${c.from}, ${c.outcome}, ${c.close}, ${theme}`;
    test(`after an install, closing the sheet gives focus to the page's own action: ${name}`, LIMIT, async (t) => {
      const atOnce = c.outcome === 'fails at once';
      const w = await themed(t, theme, { answers: { install_cmd: atOnce ? { reject: 'The download stopped.' } : { defer: true } } });
      const p = w.page;
      await p.waitForSelector('.stage');
      if (c.from === 'card') await p.click('.s-nav[data-filter="more"]');
      else await p.evaluate(() => window.ZARN_APP.openItem('booker'));
      await p.click(c.from === 'card' ? '.card[data-app="booker"] [data-action="install"]' : '.app-hero [data-action="install"]');
      await p.waitForFunction(() => !document.getElementById('sheet-go').disabled);
      await p.keyboard.press('Tab');
      await p.keyboard.press('Enter');
      if (!atOnce) {
        const [id] = await w.waitPending('install_cmd');
        if (c.outcome === 'ok') {
          await w.answer('shelf_load', { value: bookerInstalled() });
          await w.resolve(id, { installed_path: '/Applications/Booker.app', quarantine_removed: false, warning: null });
        } else {
          await w.reject(id, 'The download stopped.');
        }
      }
      await p.waitForFunction(() => document.getElementById('sheet-cancel').textContent === 'Close');
      await w.waitCalls('shelf_load', 2);
      await p.waitForFunction((a) => !!document.querySelector(`[data-app="booker"] [data-action="${a}"]`), c.outcome === 'ok' ? 'open' : 'install');
      // Focus settles once the browser has drawn a frame.
      await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.equal(await active(p), 'sheet-cancel', `${name}: Close holds the focus`);
      if (c.close === 'Enter') await p.keyboard.press('Enter');
      else await p.click('#sheet-cancel');
      await p.waitForSelector('#sheet', { state: 'hidden' });
      assert.equal(await where(p), c.focus, name);
      const rings = await ringProblems(p);
      if (c.close === 'Enter') assert.deepEqual(rings, [], name);
      else assert.ok(rings.length === 1 && rings[0].endsWith(': no ring'), `${name}: a pointer press shows no ring`);
      // The keyboard goes on from there.
      await p.keyboard.press('Tab');
      assert.notEqual(await active(p), 'body', name);
      assert.deepEqual(await ringProblems(p), [], name);
    });
  }
}

// How an app page is opened from its card and left again; focus lands on Back, then on the card.
const PAGE_CASES = [
  { open: 'Enter', leave: 'Escape', ring: true },
  { open: 'Enter', leave: 'Enter on Back', ring: true },
  { open: 'click', leave: 'click on Back', ring: false }
];
const frame = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
for (const ui of ['suite', 'built-in']) {
  for (const theme of ui === 'suite' ? THEMES : ['light']) {
    test(`an app page opened from its card takes focus on Back and gives it back to the card: ${ui}, ${theme}`, LIMIT, async (t) => {
      const w = ui === 'suite' ? await themed(t, theme) : await open(t);
      const p = w.page;
      const card = ui === 'suite' ? '.card[data-app="booker"]' : '#grid .tile[data-id="ledger"]';
      const onCard = () => p.evaluate((s) => document.activeElement.matches(s), card);
      if (ui === 'suite') { await p.waitForSelector('.stage'); await p.click('.s-nav[data-filter="more"]'); }
      for (const c of PAGE_CASES) {
        const name = `${ui}, ${theme}, ${c.open}, ${c.leave}`;
        if (c.open === 'Enter') { await p.focus(card); await p.keyboard.press('Enter'); } else await p.click(card, { position: { x: 12, y: 12 } });
        await p.waitForSelector('#back:not([hidden])');
        await frame(p);
        assert.equal(await where(p), 'back', name);
        const rings = await ringProblems(p);
        if (c.ring) assert.deepEqual(rings, [], name);
        else assert.deepEqual(rings, ['button#back.btn.btn-quiet.back-btn "Back": no ring'], name);
        if (c.leave === 'Escape') await p.keyboard.press('Escape');
        else if (c.leave === 'Enter on Back') await p.keyboard.press('Enter');
        else await p.click('#back');
        await p.waitForSelector(card);
        await frame(p);
        assert.ok(await onCard(), `${name}: focus on ${await where(p)}`);
        assert.equal((await ringProblems(p)).length, c.ring ? 0 : 1, name);
      }
    });
  }
}

test('"Try again" by keyboard gives focus to the first control of the shelf it loads: suite and built-in', LIMIT, async (t) => {
  const { basicShelf } = require('./fixtures');
  for (const ui of ['suite', 'built-in']) {
    const loads = (good) => ({ shelf_load: [{ reject: 'offline' }, { value: good }] });
    const w = ui === 'suite'
      ? await themed(t, 'light', { answers: loads(F.suiteShelf()) })
      : await open(t, { answers: loads(basicShelf()) });
    const p = w.page;
    const retry = await p.waitForFunction(() => [...document.querySelectorAll('#grid button')].find((b) => b.textContent.trim() === 'Try again'));
    await retry.focus();
    await p.keyboard.press('Enter');
    await w.waitCalls('shelf_load', 2);
    await p.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
    assert.deepEqual(await p.evaluate(() => {
      const a = document.activeElement;
      const stops = [...document.querySelectorAll('#grid button, #grid [tabindex="0"]')].filter((n) => n.getClientRects().length);
      return [document.getElementById('grid').contains(a), a === stops[0]];
    }), [true, true], ui);
    assert.deepEqual(await ringProblems(p), [], ui);
  }
});

test('a control that replaces the focused one takes the focus: Sign out and Sign in by keyboard, in both themes', { timeout: 120000 }, async (t) => {
  for (const theme of THEMES) {
    const w = await themed(t, theme, { answers: { auth_status_cmd: [{ value: F.signedIn() }, { value: F.signedOut() }, { value: F.signedIn() }],
      sign_out_cmd: { defer: true }, sign_in_cmd: { defer: true } } });
    const p = w.page;
    await p.waitForFunction(() => document.querySelector('.account-btn').textContent === 'Sign out');
    await p.focus('.account-btn');
    // Enter on the account button; once the command answers, focus is on the button drawn anew.
    const pressAndLand = async (command, reply, label) => {
      await p.keyboard.press('Enter');
      const [call] = await w.waitPending(command);
      await w.resolve(call, reply);
      await p.waitForFunction((l) => document.querySelector('.account-btn').textContent === l, label);
      await p.waitForFunction(() => document.activeElement !== document.body);
      assert.equal(await p.evaluate(() => document.activeElement.textContent), label, theme);
      assert.deepEqual(await ringProblems(p), [], theme);
    };
    await pressAndLand('sign_out_cmd', F.signedOut(), 'Sign in with Zarn ID');
    await pressAndLand('sign_in_cmd', F.signedIn(), 'Sign out');

    // Home's own Sign in, redrawn as "See your connections" once signed in.
    await w.answer('auth_status_cmd', { value: F.signedOut() });
    await p.focus('.account-btn');
    await p.keyboard.press('Enter');
    await w.resolve((await w.waitPending('sign_out_cmd'))[0], F.signedOut());
    await p.waitForSelector('.stage [data-action="sign-in"]');
    await p.focus('.stage [data-action="sign-in"]');
    await p.keyboard.press('Enter');
    await w.answer('auth_status_cmd', { value: F.signedIn() });
    await w.resolve((await w.waitPending('sign_in_cmd'))[0], F.signedIn());
    await p.waitForFunction(() => !document.querySelector('.stage [data-action="sign-in"]'));
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'See your connections', theme);
    assert.deepEqual(await ringProblems(p), [], theme);
  }
});

// Tab stops of the view, from the first: walks until focus comes round to where it started.
async function roundTrip(p, key) {
  await p.keyboard.press(key);
  const first = await p.evaluate(() => { window.__first = document.activeElement; return document.activeElement !== document.body; });
  assert.ok(first, 'a first stop');
  const problems = [...await ringProblems(p)];
  let stops = 1;
  for (;;) {
    await p.keyboard.press(key);
    if (await p.evaluate(() => document.activeElement === window.__first)) break;
    assert.notEqual(await active(p), 'body', `${key} ${stops + 1} leaves the page`);
    problems.push(...await ringProblems(p));
    assert.ok(++stops < 120, `${key} comes round`);
  }
  return { stops, problems };
}

test('Tab and Shift+Tab go round the window, last to first and back, every ring whole: Home and an app page, both themes', { timeout: 180000 }, async (t) => {
  for (const theme of THEMES) {
    const w = await themed(t, theme);
    const p = w.page;
    await p.waitForSelector('.nudge');
    for (const view of ['home', 'mirano', 'booker']) {
      if (view !== 'home') {
        await p.evaluate((id) => window.ZARN_APP.openItem(id), view);
        await p.waitForSelector(`.app-page[data-entry="${view}"]`);
        await p.evaluate(() => document.activeElement.blur());
      }
      const ahead = await roundTrip(p, 'Tab');
      assert.deepEqual(ahead.problems, [], `${view}, ${theme}`);
      const last = await p.evaluate(() => { const a = document.activeElement; return a.id || a.textContent.trim(); });
      await p.keyboard.press('Shift+Tab');
      const wrapped = await p.evaluate(() => { const a = document.activeElement; return a.id || a.textContent.trim(); });
      assert.notEqual(wrapped, last, 'Shift+Tab from the first stop goes to the last');
      await p.evaluate(() => document.activeElement.blur());
      const back = await roundTrip(p, 'Shift+Tab');
      assert.equal(back.stops, ahead.stops, `${view}, ${theme}: the same stops both ways`);
      assert.deepEqual(back.problems, [], `${view}, ${theme}`);
    }
  }
});

// The contrast of a control's text on what is painted under it, the worst over every colour of
// a gradient behind it, with the control's own opacity.
const contrast = (p, selector) => p.$eval(selector, (n) => {
  const ctx = document.createElement('canvas').getContext('2d');
  const rgba = (c) => { ctx.clearRect(0, 0, 1, 1); ctx.fillStyle = c; ctx.fillRect(0, 0, 1, 1); const d = ctx.getImageData(0, 0, 1, 1).data; return [d[0], d[1], d[2], d[3] / 255]; };
  const over = (top, under, a = top[3]) => [0, 1, 2].map((k) => top[k] * a + under[k] * (1 - a));
  const lum = (c) => { const l = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]; };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((u, v) => v - u); return (x + 0.05) / (y + 0.05); };
  const chain = [];
  for (let e = n; e; e = e.parentElement) chain.unshift(e);
  let under = [[255, 255, 255]];
  for (const e of chain.slice(0, -1)) {
    const s = getComputedStyle(e);
    const stops = (s.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(rgba);
    if (stops.length) under = stops.flatMap((c) => under.map((u) => over(c, u)));
    under = under.map((u) => over(rgba(s.backgroundColor), u));
  }
  const s = getComputedStyle(n);
  const alpha = parseFloat(s.opacity);
  const worst = Math.min(...under.map((u) => {
    const bg = over(rgba(s.backgroundColor), u);
    const ink = over(rgba(s.color), bg);
    return ratio(over([...ink, 1], u, alpha), over([...bg, 1], u, alpha));
  }));
  return Math.round(worst * 100) / 100;
});

test('an error on a button reads at 4.5 : 1 or more wherever the button stands, hovered or not, in both themes', { timeout: 120000 }, async (t) => {
  const ERROR = 'open exited exit status: 1';
  for (const theme of THEMES) {
    const w = await themed(t, theme, { answers: { launch_cmd: { reject: ERROR }, open_url_cmd: { reject: ERROR } } });
    const p = w.page;
    await p.waitForSelector('.stage');
    const places = {
      'card (primary)': async () => { await p.click('.s-nav[data-filter="featured"]'); return '.card[data-app="ledger"] [data-action="open"]'; },
      'updates page (plain)': async () => { await p.click('.s-nav[data-filter="updates"]'); return '.update-row[data-app="mirano"] [data-action="open"]'; },
      'app page hero (primary)': async () => { await p.evaluate(() => window.ZARN_APP.openItem('ledger')); return '.app-hero [data-action="open"]'; },
      'app page hero (plain)': async () => { await p.evaluate(() => window.ZARN_APP.openItem('mirano')); return '.app-hero [data-action="open"]'; },
      'app page link': async () => '.app-page [data-action="link"]'
    };
    for (const [place, find] of Object.entries(places)) {
      const selector = `${await find()}`;
      await p.click(selector);
      await p.waitForFunction((s) => document.querySelector(s).textContent === 'open exited exit status: 1', selector);
      for (const hovered of [false, true]) {
        if (hovered) await p.hover(selector); else await p.mouse.move(1, 1);
        const c = await contrast(p, selector);
        assert.ok(c >= 4.5, `${place}, ${theme}${hovered ? ', hovered' : ''}: ${c} : 1`);
      }
    }
  }
});

test('a long name: the card\'s pill covers none of it, and the app page clamps it to three lines with the whole name as its title', { timeout: 120000 }, async (t) => {
  const LONG = 'The Quarterly Regional Operations Planning, Forecasting and Resource Allocation Workbench for Distributed Teams Pro';
  const { entry, shelf } = require('./fixtures');
  const noArt = { palette: null, real: false, icon: null, cover: null, hero: null, screenshots: [] };
  const long = shelf([entry('longy', { name: LONG, featured: true, art: noArt }), entry('wide', { name: LONG, featured: true, art: { ...noArt, icon: { src: '/art/wide/icon.png' } } })],
    { longy: installed('longy'), wide: installed('wide') });
  for (const viewport of [{ width: 1120, height: 760 }, { width: 800, height: 600 }, { width: 1280, height: 800 }, { width: 600, height: 700 }]) {
    const w = await themed(t, 'light', { viewport, answers: { shelf_load: { value: long } } });
    const p = w.page;
    for (const view of ['all', 'featured']) {
      await p.evaluate((f) => window.ZARN_APP.setFilter(f), view);
      await p.waitForSelector('.card[data-app="wide"] .ph-icon');
      const cards = await p.$$eval('.card', (cards) => cards.map((c) => {
        const box = (n) => n.getBoundingClientRect();
        const [cover, pill, name] = [box(c.querySelector('.card-cover')), box(c.querySelector('.card-pill')), box(c.querySelector('.ph-name'))];
        const lines = name.height / parseFloat(getComputedStyle(c.querySelector('.ph-name')).lineHeight);
        return { app: c.dataset.app, title: c.querySelector('.ph').title, lines: Math.round(lines * 100) / 100,
          overlap: name.top < pill.bottom && name.bottom > pill.top, inside: name.top >= cover.top && name.bottom <= cover.bottom };
      }));
      for (const c of cards) {
        const at = `${c.app}, ${view}, ${viewport.width} x ${viewport.height}`;
        assert.equal(c.overlap, false, `${at}: the pill covers the name`);
        assert.ok(c.inside, `${at}: the name runs out of the cover`);
        assert.ok(c.lines >= 1 && c.lines <= 3 && Number.isInteger(c.lines), `${at}: ${c.lines} lines`);
        assert.equal(c.title, LONG, at);
      }
    }
    await p.evaluate(() => window.ZARN_APP.openItem('longy'));
    const hero = await p.$eval('.ah-title', (h) => ({ lines: h.getBoundingClientRect().height / parseFloat(getComputedStyle(h).lineHeight), title: h.title, all: h.scrollHeight > h.clientHeight }));
    assert.ok(Math.abs(hero.lines - 3) < 0.05, `${viewport.width}: the hero's name is ${hero.lines} lines`);
    assert.equal(hero.title, LONG);
  }
});

test('the lightbox\'s glyphs fill their buttons, on a fill that nothing shows through', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.evaluate(() => window.ZARN_APP.openItem('mirano'));
  await p.click('.shot-main');
  await p.waitForSelector('#lightbox:not([hidden])');
  const glyphs = await p.$$eval('.lb-btn', (bs) => bs.map((b) => {
    const s = getComputedStyle(b);
    const g = document.createElement('canvas').getContext('2d');
    g.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const m = g.measureText(b.textContent);
    const ctx = document.createElement('canvas').getContext('2d');
    ctx.fillStyle = s.backgroundColor; ctx.fillRect(0, 0, 1, 1);
    return { id: b.id, ink: (m.actualBoundingBoxAscent + m.actualBoundingBoxDescent) / b.getBoundingClientRect().height, alpha: ctx.getImageData(0, 0, 1, 1).data[3] };
  }));
  for (const g of glyphs) {
    assert.ok(g.ink >= 0.3, `${g.id}: its glyph is ${Math.round(g.ink * 100)} % of the button's height`);
    assert.equal(g.alpha, 255, `${g.id}: the page shows through`);
  }
});

// A tile's Open in the first-run guide is disabled while its launch runs and while it shows
// "Done": Tab and Shift+Tab then go on from that button, to the next tile and back, as they
// do once the button is enabled again.
test('guide: Tab during a tile\'s running launch or its "Done" moves on from that tile', LIMIT, async (t) => {
  const s = F.suiteShelf();
  s.statuses.find((x) => x.id === 'booker').installed_path = '/Applications/Booker.app';
  // The page clock holds "Done" until the test moves it on.
  const w = await openSuite(t, { clock: true, answers: { shelf_load: { value: s }, launch_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('apps'));
  const tiles = await p.$$eval('.guide-app', (els) => els.map((e) => e.getAttribute('data-app')));
  assert.ok(tiles.length >= 3, tiles.join());
  const opens = (i) => `.guide-app[data-app="${tiles[i]}"] [data-action="open"]`;
  const where = () => p.evaluate(() => {
    const a = document.activeElement;
    const tile = a && a.closest('.guide-app');
    return tile ? tile.getAttribute('data-app') + ' ' + a.getAttribute('data-action') : a === document.body ? 'body' : a.className;
  });
  const launched = (id) => w.resolve(id, { opened: '/Applications/x.app', force: false });
  const cases = [
    { name: 'Tab while the launch runs', key: 'Tab', want: 2, done: false },
    { name: 'Tab during "Done"', key: 'Tab', want: 2, done: true },
    { name: 'Shift+Tab during "Done"', key: 'Shift+Tab', want: 0, done: true }
  ];
  for (const c of cases) {
    await p.focus(opens(1));
    await p.keyboard.press('Enter');
    const [id] = await w.waitPending('launch_cmd');
    if (c.done) {
      await launched(id);
      await p.waitForFunction((sel) => document.querySelector(sel).textContent === 'Done', opens(1));
    }
    assert.equal(await p.$eval(opens(1), (b) => b.disabled), true, c.name);
    await p.keyboard.press(c.key);
    assert.equal(await where(), tiles[c.want] + ' open', c.name);
    if (!c.done) await launched(id);
    await p.clock.runFor(3000);
    await p.waitForFunction((sel) => !document.querySelector(sel).disabled, opens(1));
  }
});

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
    const problems = [];
    let stops = 0;
    for (;;) {
      await p.keyboard.press('Tab');
      if (await active(p) === 'body') break;
      stops++;
      problems.push(...await ringProblems(p));
      assert.ok(stops < 100, 'Tab comes round');
    }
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

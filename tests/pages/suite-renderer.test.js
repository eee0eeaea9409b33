'use strict';
// The Suite renderer: status line, Home, shelves, app page, Updates, loading and error.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');
const { entry, installed, shelf } = require('./fixtures');
const { artFor } = require('./suite-art');
const { SETTINGS } = require('./server');

const { open } = useBrowser();
const ARTIFACTS = path.join(__dirname, 'artifacts');

function openSuite(t, o = {}) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: o.viewport || { width: 1280, height: 800 },
    answers: F.suiteAnswers(o.answers), storage: o.storage === null ? undefined : F.quiet(o.storage), ...o.options
  });
}
const texts = (p, sel) => p.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const text = (w, sel) => w.page.$eval(sel, (e) => e.textContent.trim());

test('status line: live apps, installed ones and the source suffix; a note becomes its tooltip', LIMIT, async (t) => {
  const cases = [
    { extra: { source: 'network' }, text: '5 apps · 3 on this Mac', note: false },
    { extra: { source: 'cache', note: 'Showing the saved catalogue.' }, text: '5 apps · 3 on this Mac · saved copy', note: true },
    { extra: { source: 'embedded' }, text: '5 apps · 3 on this Mac · built-in copy', note: false }
  ];
  for (const c of cases) {
    const w = await openSuite(t, { answers: { shelf_load: { value: F.suiteShelf(c.extra) } } });
    await w.page.waitForSelector('.stage');
    const got = await w.page.$eval('#subtitle', (e) => [e.textContent, e.classList.contains('has-note'), e.getAttribute('title')]);
    assert.deepEqual(got, [c.text, c.note, c.note ? c.extra.note : null], JSON.stringify(c.extra));
  }
});

test('Home: stage, figures, setup bar, panels, four featured cards and the allowance nudge; games never appear', LIMIT, async (t) => {
  const now = Date.now();
  const w = await openSuite(t, { storage: { 'zarn-suite.opened': JSON.stringify({ mirano: now - 90 * 60e3, ledger: now - 30e3, booker: now }) } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.waitForFunction(() => document.querySelectorAll('.stage-fig strong')[1].textContent !== '–');
  assert.equal(await text(w, '.stage-title'), 'Every Zarn app, in one constellation.');
  assert.deepEqual(await texts(p, '.stage-actions .btn'), ['See your connections', 'Browse the apps']);
  assert.deepEqual(await texts(p, '.stage-fig'), ['3On this Mac', '1Connected', '2Updates']);
  // The constellation: featured apps inside, the others outside; the game is nowhere.
  assert.deepEqual(await p.$$eval('.cst-home .cst-node', (els) => els.map((e) => e.title)), ['Mirano', 'Ledger', 'Roster', 'Notes', 'Booker']);
  assert.equal(await p.locator('.cst-home .cst-live').count(), 1, 'one connected edge (ledger → mirano)');
  assert.equal(await p.locator('.cst-home .cst-dash').count(), 1, 'one ready edge (mirano → ledger)');
  assert.deepEqual(await p.$$eval('.cst-home .cst-node.is-lit', (els) => els.map((e) => e.title)), ['Mirano', 'Ledger']);
  assert.deepEqual(await p.$$eval('.cst-home .cst-node.is-off', (els) => els.map((e) => e.title)), ['Notes', 'Booker']);

  assert.equal(await text(w, '.setup-title'), 'Finish setting up · 2 of 3 done');
  assert.equal(await text(w, '.setup-step.is-next'), '3See your AI allowance');
  // Jump back in: installed apps only (Booker is not), most recent first.
  assert.deepEqual(await texts(p, '.jump-name'), ['Ledger', 'Mirano']);
  assert.deepEqual(await texts(p, '.jump-age'), ['Just now', '2 h ago']);
  assert.equal(await text(w, '.updates-panel .s-panel-title'), '2 updates');
  assert.deepEqual(await texts(p, '.upd-label'), ['1.3.10 → 1.3.12', 'build 41 → 57']);
  assert.deepEqual(await p.$$eval('.home-shelf .card', (els) => els.map((e) => e.dataset.app)), ['mirano', 'ledger', 'roster']);
  assert.equal(await text(w, '.card[data-app="mirano"] .card-pair'), 'Goes well with Tarnê and Ledger');
  assert.equal(await text(w, '.card[data-app="ledger"] .card-pill'), 'On this Mac');
  assert.equal(await text(w, '.card[data-app="mirano"] .card-pill'), 'Update ready');
  assert.equal(await text(w, '.nudge .ring-text'), '62%');
  assert.equal(await text(w, '.nudge-line'), 'AI this month · 62% left · shared across your Zarn apps · resets 1 December');
  assert.equal(await p.locator('text=Quest').count(), 0);

  // A card opens its app page; See all goes to Featured.
  await p.click('.card[data-app="ledger"] .card-name');
  await p.waitForSelector('.app-page[data-entry="ledger"]');
  assert.equal(await text(w, '#view-title'), 'Ledger');
  assert.equal(await p.$eval('.s-nav[data-filter="featured"]', (e) => e.getAttribute('aria-current')), 'page');
  await p.click('#back');
  await p.click('.home-shelf .link-btn');
  assert.equal(await p.getAttribute('.shelf-page', 'data-shelf'), 'featured');
});

test('Home signed out: the stage offers sign-in only once the answer is in, and Connected reads "–"', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { auth_status_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  assert.deepEqual(await texts(p, '.stage-actions .btn'), ['See your connections', 'Browse the apps']);
  const [id] = await w.waitPending('auth_status_cmd');
  await w.resolve(id, F.signedOut());
  await p.waitForSelector('.stage [data-action="sign-in"]');
  assert.equal(await p.$$eval('.stage-fig strong', (els) => els[1].textContent), '–');
  assert.equal((await w.calls('connections_cmd')).length, 0, 'no connections asked while signed out');
  assert.equal(await text(w, ".setup-step.is-next"), '1Sign in with Zarn ID');
});

test('constellation geometry: a lone outer app stands at 48°; an empty inner ring draws only its orbit', LIMIT, async (t) => {
  const lone = shelf([entry('booker', { name: 'Booker', order: 1 })], {});
  const w = await openSuite(t, { answers: { shelf_load: { value: lone }, auth_status_cmd: { value: F.signedOut() } } });
  await w.page.waitForSelector('.cst-home .cst-node');
  const pos = await w.page.$eval('.cst-home .cst-node', (e) => [parseFloat(e.style.left), parseFloat(e.style.top)]);
  const a = 48 * Math.PI / 180;
  assert.ok(Math.abs(pos[0] - (280 + 252 * Math.cos(a)) / 560 * 100) < 0.01, `left ${pos[0]}`);
  assert.ok(Math.abs(pos[1] - (190 + 162 * Math.sin(a)) / 380 * 100) < 0.01, `top ${pos[1]}`);
  assert.equal(await w.page.locator('.cst-home .cst-orbit').count(), 2);
  assert.equal(await w.page.locator('.home-shelf').count(), 0, 'no Featured shelf without featured apps');
});

test('shelves: Featured, More apps with Coming soon, and the empty state', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('.s-nav[data-filter="more"]');
  await p.waitForSelector('.shelf-page[data-shelf="more"]');
  assert.equal(await text(w, '.shelf-page .page-title'), 'More apps');
  assert.deepEqual(await p.$$eval('.shelf-page > .card-grid .card', (els) => els.map((e) => e.dataset.app)), ['notes', 'booker']);
  const soon = p.locator('.soon-section .card');
  assert.deepEqual([await soon.getAttribute('data-app'), await soon.getAttribute('aria-label')], ['tarne', 'Tarnê, coming soon']);
  assert.equal(await soon.locator('button').count(), 0, 'a coming-soon card offers no action');
  assert.equal(await text(w, '.card[data-app="notes"] .card-foot'), 'Open in browser');

  const none = shelf([entry('booker', { name: 'Booker' })], {});
  const w2 = await openSuite(t, { answers: { shelf_load: { value: none } } });
  await w2.page.waitForSelector('.stage');
  await w2.page.click('.s-nav[data-filter="featured"]');
  await w2.page.waitForSelector('.empty-state');
  assert.deepEqual(await texts(w2.page, '.empty-state h2, .empty-state p'), ['No featured apps', 'The catalogue loaded, but it features no apps.']);
});

test('app page: hero, screenshots, what it does, goes well with, what is new, works with and information', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { open_url_cmd: { value: null } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.evaluate(() => window.ZARN_APP.openItem('mirano'));
  await p.waitForSelector('.app-page .works-cell');
  assert.equal(await text(w, '.app-hero .s-eyebrow'), 'Featured app');
  assert.deepEqual(await texts(p, '.app-hero .facts > *'), ['Notarised', 'v1.3.12', '5.0 MB', 'macOS (Apple silicon)', 'Update 1.3.10 → 1.3.12']);
  assert.deepEqual(await p.$$eval('.ah-actions [data-action]', (els) => els.map((e) => e.dataset.action)), ['update', 'open']);
  assert.equal(await text(w, '.ah-sub'), 'Also opens on its own from Finder.');
  // Hero and both screenshots, each on the storefront.
  assert.deepEqual(await p.$$eval('.shot-thumb', (els) => els.map((e) => e.getAttribute('aria-label'))), ['Screenshot 1 of 3', 'Screenshot 2 of 3', 'Screenshot 3 of 3']);
  await p.click('.shot-thumb >> nth=2');
  assert.equal(await p.getAttribute('.shot-big', 'alt'), 'Mirano screenshot 3');
  await p.click('.shot-main');
  assert.equal(await text(w, '#lb-count'), '3 / 3');
  await p.keyboard.press('Escape');
  assert.equal(await text(w, '.app-sec .lead'), 'Mirano listens so you can talk.');
  assert.equal(await p.locator('.features li').count(), 4);
  assert.deepEqual(await texts(p, '.goes-name'), ['Tarnê', 'Ledger']);
  assert.deepEqual(await texts(p, '.goes-sub'), ['Coming soon', 'Bookkeeping for small teams.']);
  assert.equal(await text(w, '.whats-new .sec-title'), 'What’s new in 1.3.12');
  assert.equal(await text(w, '.whats-new .sec-date'), '3 Nov 2026');
  assert.deepEqual(await texts(p, '.whats-new li'), ['Summaries in Afrikaans', 'A new share sheet']);
  // Works with: only the pairs of this app between customer apps.
  assert.deepEqual(await p.$$eval('.app-side .works-cell', (els) => els.map((e) => e.dataset.pair)), ['mirano>ledger', 'ledger>mirano']);
  assert.match(await text(w, '.app-side'), /Shares data only with the apps you connected, above\./);
  const info = await p.$$eval('.info-rows dt, .info-rows dd', (els) => els.map((e) => e.textContent));
  assert.deepEqual(info, ['Version', '1.3.12', 'Released', '3 Nov 2026', 'On this Mac', '1.3.10 (build 50)', 'Location', '/Applications/mirano.app',
    'Download', '5.0 MB · .tar.gz', 'Built with', 'Swift']);
  // Only links with an address, opened through the bridge with button feedback.
  assert.deepEqual(await texts(p, '.link-out'), ['Privacy notes']);
  await p.click('.link-out');
  await p.waitForFunction(() => document.querySelector('.link-out').textContent === 'Done');
  assert.deepEqual((await w.calls('open_url_cmd')).map((c) => c.args), [{ url: 'https://mirano.zarnstudio.co.za/privacy' }]);

  // A rebuild: another version's notes are ignored for the release notes; an unreadable date shows none.
  await p.evaluate(() => window.ZARN_APP.openItem('roster'));
  await p.waitForSelector('.app-page[data-entry="roster"]');
  assert.equal(await text(w, '.whats-new p'), 'Rebuilt for the new year.');
  assert.equal(await p.locator('.whats-new .sec-date').count(), 0);
  assert.equal(await p.locator('.info-rows dt', { hasText: 'Released' }).count(), 0);

  // Coming soon: no action, its own note; an icon on another host is a monogram.
  await p.evaluate(() => window.ZARN_APP.openItem('tarne'));
  await p.waitForSelector('.app-page[data-entry="tarne"]');
  assert.equal(await text(w, '.app-hero .s-eyebrow'), 'Coming soon');
  assert.equal(await p.locator('.app-hero button').count(), 0);
  assert.equal(await text(w, '.ah-note'), 'Coming soon to the Suite. There is nothing to install yet.');
  assert.equal(await text(w, '#view-title'), 'Tarnê');
  assert.equal(await p.$eval('.s-nav[data-filter="more"]', (e) => e.classList.contains('is-on')), true);
  await p.evaluate(() => window.ZARN_APP.openItem('booker'));
  await p.waitForSelector('.app-page[data-entry="booker"]');
  assert.equal(await text(w, '.app-hero .app-mono'), 'B');
  assert.equal(await text(w, '.ah-sub'), 'Free with your Zarn ID.');
});

test('Updates page: rows with labels and notes, the up-to-date list, and both empty states', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('.s-nav[data-filter="updates"]');
  await p.waitForSelector('.updates-page');
  assert.equal(await text(w, '.updates-page .page-sub'), '2 apps have a newer version. Each update is signed by Zarn Studio.');
  assert.deepEqual(await p.$$eval('.update-row', (els) => els.map((e) => e.dataset.app)), ['mirano', 'roster']);
  assert.deepEqual(await texts(p, '.update-row .pill'), ['1.3.10 → 1.3.12', 'build 41 → 57']);
  assert.equal(await text(w, '.update-row[data-app="roster"] .update-notes'), 'Rebuilt for the new year.');
  assert.deepEqual(await p.$$eval('.update-row[data-app="mirano"] .update-actions [data-action]', (els) => els.map((e) => e.dataset.action)), ['update', 'open']);
  assert.equal(await text(w, '.uptodate .sh-count'), '1 app');
  const pill = p.locator('.quiet-row[data-app="ledger"] .pill');
  assert.deepEqual([await pill.innerText(), await pill.getAttribute('title')],
    ['Build unverified', "Installed from this release, but the app's build number does not confirm it."]);

  const calm = shelf([entry('ledger', { name: 'Ledger' })], { ledger: installed('ledger', '1.0.0') });
  const w2 = await openSuite(t, { answers: { shelf_load: { value: calm } } });
  await w2.page.waitForSelector('.stage');
  await w2.page.click('.s-nav[data-filter="updates"]');
  assert.equal(await text(w2, '.empty-state h2'), 'Everything is up to date');
  const before = (await w2.calls('shelf_load')).length;
  await w2.page.click('.empty-state .btn');
  await w2.waitCalls('shelf_load', before + 1);
  assert.equal((await w2.calls('shelf_load')).at(-1).args.refresh, true);

  const bare = shelf([entry('ledger', { name: 'Ledger' })], {});
  const w3 = await openSuite(t, { answers: { shelf_load: { value: bare } } });
  await w3.page.waitForSelector('.stage');
  await w3.page.click('.s-nav[data-filter="updates"]');
  assert.equal(await text(w3, '.empty-state h2'), 'Nothing installed yet');
  assert.equal(await text(w3, '.updates-page .page-sub'), 'Everything installed from the Suite, and whether it is current.');
});

test('Open records the time in local storage before the launch runs', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { launch_cmd: { value: { launched: true } } } });
  const p = w.page;
  await p.waitForSelector('.card[data-app="ledger"] [data-action="open"]');
  await p.click('.card[data-app="ledger"] [data-action="open"]');
  await w.waitCalls('launch_cmd');
  const opened = await p.evaluate(() => JSON.parse(localStorage.getItem('zarn-suite.opened')));
  assert.deepEqual(Object.keys(opened), ['ledger']);
  assert.ok(Math.abs(opened.ledger - Date.now()) < 60e3);
});

// Notes, at the start of every frame, which view the window is about to draw and when; and
// answers the first shelf load the moment the loading view is in the page, before any frame.
function answerBeforeAFrame(shelf) {
  window.__frames = [];
  const tick = () => {
    const v = document.querySelector('#grid .suite-view');
    window.__frames.push({ view: v ? v.className.replace('suite-view ', '') : 'none', at: performance.now() });
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  new MutationObserver((_, observer) => {
    if (!document.querySelector('#grid .loading-view')) return;
    const [id] = window.__zarnFake.pendingIds('shelf_load');
    if (id === undefined) return;
    observer.disconnect();
    window.__answeredAt = performance.now();
    window.__zarnFake.resolve(id, shelf);
  }).observe(document, { childList: true, subtree: true });
}

// How long the page holds a shelf back for the loading view's first frame.
const LOADING_FRAME_WAIT_MS = Number(/LOADING_FRAME_WAIT_MS = (\d+)/.exec(
  fs.readFileSync(path.join(__dirname, '..', '..', 'dist-suite', 'app.js'), 'utf8'))[1]);

test('a shelf that answers before the first frame is drawn after the loading view has had one', LIMIT, async (t) => {
  // A window whose first frame comes later than the page waits for one gets the shelf
  // unseen by design; on a busy machine that window says nothing here, and another is tried.
  let late = 0;
  for (;;) {
    const w = await openSuite(t, { answers: { shelf_load: [{ defer: true }, { value: F.suiteShelf() }] },
      options: { initScript: answerBeforeAFrame, initArg: F.suiteShelf() } });
    await w.page.waitForFunction(() => window.__frames.some((f) => f.view === 'home-view'));
    const { frames, answeredAt } = await w.page.evaluate(() => ({ frames: window.__frames, answeredAt: window.__answeredAt }));
    const first = frames.find((f) => f.at >= answeredAt);
    if (first && first.at - answeredAt >= LOADING_FRAME_WAIT_MS && ++late < 5) continue;
    const views = frames.map((f) => f.view).filter((f, i, all) => f !== 'none' && f !== all[i - 1]);
    assert.deepEqual(views.slice(0, 2), ['loading-view', 'home-view'], `${late} windows drew their first frame too late`);
    break;
  }
});

test('a window that draws no frames still gets its shelf', LIMIT, async (t) => {
  const w = await openSuite(t, { options: { initScript: () => { window.requestAnimationFrame = () => 0; } } });
  await w.page.waitForSelector('.home-view');
});

test('loading view while the first load runs, then the error view with Try again', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { shelf_load: [{ defer: true }, { value: F.suiteShelf() }] } });
  const p = w.page;
  await p.waitForSelector('.loading-view');
  assert.equal(await text(w, '.loading-view .stage-title'), 'Fetching the catalogue…');
  assert.equal(await text(w, '.loading-view .stage-text'),
    `From ${SETTINGS.ZARN_WEB_HOST}. While it loads: every app here also runs on its own, so anything installed opens from Finder as normal.`);
  const [id] = await w.waitPending('shelf_load');
  await w.reject(id, 'The catalogue host did not answer.');
  await p.waitForSelector('.error-view');
  assert.equal(await text(w, '.error-view h2'), 'Could not reach the catalogue');
  assert.equal(await text(w, '.error-view .empty-text'),
    `Zarn Suite could not reach ${SETTINGS.ZARN_WEB_HOST} and has no saved copy yet. Anything already installed still opens from Finder as normal.`);
  assert.equal(await text(w, '.error-view pre'), 'The catalogue host did not answer.');
  assert.equal(await text(w, '#subtitle'), 'Loading…', 'the error view leaves the status line alone');
  await p.click('.error-view .btn');
  await p.waitForSelector('.stage');
});

test('screenshots: Home, an app page and Updates, light and dark, at 1280 x 800', LIMIT, async (t) => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const now = Date.now();
  for (const theme of ['light', 'dark']) {
    // The art is served from the first load on: a reload for it would race the first load's images.
    const w = await openSuite(t, { options: { art: artFor },
      storage: { 'zarn-suite.theme': theme, 'zarn-suite.opened': JSON.stringify({ mirano: now - 3600e3, ledger: now - 300e3 }) } });
    const p = w.page;
    // The pictures in view decoded, every animation that ends ended, and a frame drawn after.
    const settle = () => p.evaluate(async () => {
      const imgs = [...document.images].filter((i) => i.loading !== 'lazy' || i.getBoundingClientRect().top < innerHeight);
      await Promise.all(imgs.map((i) => i.decode().catch(() => {})));
      for (;;) {
        const running = document.getAnimations()
          .filter((a) => a.playState !== 'finished' && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
        if (!running.length) break;
        await Promise.all(running.map((a) => a.finished.catch(() => {})));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    });
    await p.waitForSelector('.nudge');
    await settle();
    await p.screenshot({ path: path.join(ARTIFACTS, `home-${theme}.png`) });
    await p.click('.card[data-app="mirano"] .card-name');
    await p.waitForSelector('.app-page .works-cell');
    await settle();
    await p.screenshot({ path: path.join(ARTIFACTS, `app-page-${theme}.png`) });
    await p.click('.s-nav[data-filter="updates"]');
    await p.waitForSelector('.updates-page');
    await settle();
    await p.screenshot({ path: path.join(ARTIFACTS, `updates-${theme}.png`) });
    assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), theme);
  }
});

test('remote text stays text: markup in catalog and reply strings is shown, never parsed', LIMIT, async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1"><b>Bold</b>';
  const s = shelf([entry('ledger', { name: evil, featured: true, blurb: evil, tagline: evil })], { ledger: installed('ledger') });
  const w = await openSuite(t, { answers: { shelf_load: { value: s }, auth_status_cmd: { value: F.signedIn({ name: evil }) } } });
  const p = w.page;
  await p.waitForSelector('.home-shelf .card');
  await p.click('.card .card-name');
  await p.waitForSelector('.app-page');
  assert.equal(await text(w, '.ah-title'), evil);
  assert.equal(await text(w, '.account-name'), evil);
  assert.equal(await p.evaluate(() => document.querySelectorAll('b, img[src="x"]').length), 0);
  assert.equal(await p.evaluate(() => window.__pwned), undefined);
});

test('skin and script rules: scoped styles, no blur or filters, no timers, endless motion only while loading', LIMIT, () => {
  const dir = path.join(__dirname, '..', '..', 'dist-suite');
  const css = fs.readFileSync(path.join(dir, 'suite.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  assert.doesNotMatch(css, /filter\s*:(?!\s*none\b)/);
  assert.doesNotMatch(css, /background-clip\s*:\s*text/);
  // Every selector list belongs to the Suite's root class (at-rule headers and keyframe steps aside).
  const selectors = [...css.matchAll(/(^|[{}])\s*([^{}@]+?)\s*\{/g)].map((m) => m[2].trim())
    .filter((s) => !/^(from|to|\d+%)(\s*,\s*(from|to|\d+%))*$/.test(s));
  for (const s of selectors) for (const part of s.split(',')) assert.match(part.trim(), /^html\.flavour-suite/, part);
  for (const m of css.matchAll(/([^{}]+)\{[^}]*\binfinite\b/g)) assert.match(m[1], /\.loading-view/, m[1]);
  assert.match(css, /@media \(prefers-reduced-motion: reduce\)/);
  for (const file of ['suite-ui.js', 'flavour.js']) {
    const js = fs.readFileSync(path.join(dir, file), 'utf8');
    assert.doesNotMatch(js, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|setInterval|setTimeout|console\./, file);
    assert.ok((js.match(/requestAnimationFrame/g) || []).length <= 1, file);
  }
});

test('no blur or filter is in force anywhere in the window', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { preflight_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.card[data-app="ledger"]');
  await p.click('.s-nav[data-filter="more"]');
  await p.click('.card[data-app="booker"] [data-action="install"]');
  await p.hover('#sheet-go');
  const used = await p.evaluate(() => [...document.querySelectorAll('*')].filter((e) => {
    const c = getComputedStyle(e);
    return c.filter !== 'none' || c.backdropFilter !== 'none';
  }).map((e) => e.id || e.className));
  assert.deepEqual(used, []);
});

test('contrast on each theme\'s background: ink, secondary and tertiary ink, accent text', LIMIT, async (t) => {
  const themes = [
    { theme: 'light', ratios: { '--ink': 15.3, '--ink-2': 7.9, '--ink-3': 4.8, '--accent-text': 4.9 } },
    { theme: 'dark', ratios: { '--ink': 17.6, '--ink-2': 10.1, '--ink-3': 6.3, '--accent-text': 11.7 } }
  ];
  for (const c of themes) {
    const w = await openSuite(t, { storage: { 'zarn-suite.theme': c.theme } });
    await w.page.waitForSelector('.stage');
    // Each colour as the page computes it: the window background and a probe per token.
    const got = await w.page.evaluate((tokens) => {
      const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const bg = lum(rgb(getComputedStyle(document.body).backgroundColor));
      const out = {};
      for (const token of tokens) {
        const probe = document.createElement('span');
        probe.style.color = `var(${token})`;
        document.body.appendChild(probe);
        const fg = lum(rgb(getComputedStyle(probe).color));
        probe.remove();
        out[token] = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
      }
      return out;
    }, Object.keys(c.ratios));
    for (const [token, want] of Object.entries(c.ratios)) {
      assert.ok(Math.abs(got[token] - want) <= 0.1, `${c.theme} ${token}: ${got[token].toFixed(2)} to 1, not ${want}`);
    }
  }
});

test('reduced motion turns the entry animations off', LIMIT, async (t) => {
  const w = await openSuite(t, { options: { reducedMotion: 'reduce' } });
  await w.page.waitForSelector('.cst-home .cst-node');
  await w.page.waitForFunction(() => document.documentElement.classList.contains('entered'));
  const names = await w.page.$$eval('.cst-node, .cst-live, .card', (els) => els.map((e) => getComputedStyle(e).animationName + '/' + getComputedStyle(e).transitionDuration));
  assert.ok(names.every((n) => n === 'none/0s'), names.join(' '));
});

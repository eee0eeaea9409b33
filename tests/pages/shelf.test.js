'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser, fixtures: f } = require('./harness');

const { open } = useBrowser();

const shelfA = () => f.shelf([f.entry('alpha', { name: 'Alpha' })]);
const shelfB = () => f.shelf([f.entry('beta', { name: 'Beta' }), f.entry('gamma', { name: 'Gamma' })],
  { gamma: f.installed('gamma') }, { source: 'cache', live: { beta: {}, gamma: {} }, live_count: 1 });
const tileIds = (w) => w.page.$$eval('#grid .tile', (els) => els.map((e) => e.dataset.id));

test('start-up asks for the version and a network shelf load, then fills the rail texts', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { value: shelfB() } } });
  await w.waitText('#subtitle', '2 entries · 1 installed on this Mac · catalog from this Mac\'s cache · 1/2 versions live');
  await w.waitText('#version', 'Zarn Suite 0.3.1');
  const calls = await w.calls();
  assert.deepEqual(calls.slice(0, 2).map((c) => [c.command, c.args]), [['app_version', {}], ['shelf_load', { refresh: true }]]);
  assert.equal(await w.page.getAttribute('#grid', 'aria-busy'), 'false');
  assert.deepEqual(await w.page.$$eval('[data-count]', (els) => els.map((e) => [e.dataset.count, e.textContent])),
    [['featured', ''], ['more', '2'], ['updates', '']]);
  assert.equal(await w.page.isVisible('#notice'), false);
});

test('a failed version call leaves the version line empty; the source word follows the shelf', LIMIT, async (t) => {
  const w = await open(t, { answers: { app_version: { reject: 'no version' }, shelf_load: { value: f.shelf([f.entry('a')], {}, { source: 'embedded' }) } } });
  await w.waitText('#subtitle', '1 entries · 0 installed on this Mac · catalog built-in copy');
  assert.equal(await w.text('#version'), '');
});

test('only the newest shelf load changes the window, whichever reply comes first', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { defer: true } } });
  const [first] = await w.waitPending('shelf_load', 1);
  await w.page.waitForSelector('#grid .skeleton');
  assert.equal(await w.page.locator('#grid .skeleton').count(), 8);
  await w.page.click('#rescan');
  const ids = await w.waitPending('shelf_load', 2);
  const second = ids.find((id) => id !== first);
  await w.resolve(second, shelfB());
  await w.page.waitForSelector('#grid .tile[data-id="beta"]');
  await w.resolve(first, shelfA());
  await w.page.waitForTimeout(100);
  assert.deepEqual(await tileIds(w), ['beta', 'gamma']);
  assert.equal(await w.page.isVisible('#notice'), false);

  // A stale failure is just as silent.
  await w.page.click('#rescan');
  await w.focusWindow();
  const later = await w.waitPending('shelf_load', 2);
  await w.resolve(later[1], shelfA());
  await w.page.waitForSelector('#grid .tile[data-id="alpha"]');
  await w.reject(later[0], 'old failure');
  await w.page.waitForTimeout(100);
  assert.deepEqual(await tileIds(w), ['alpha']);
  assert.equal(await w.page.isVisible('#notice'), false);
});

test('a failed first load shows the error panel, and "Try again" loads the shelf', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { reject: 'catalog unreachable — offline' } } });
  await w.page.waitForSelector('.panel-error');
  assert.equal(await w.text('.panel-error h2'), 'Could not read the shelf');
  assert.equal(await w.text('.panel-error p'), 'Zarn Suite could not reach library.zarnstudio.co.za and has no cached catalog to fall back on. Anything already installed still opens from Finder as normal.');
  assert.equal(await w.text('.panel-error pre'), 'catalog unreachable — offline');
  assert.equal(await w.text('#subtitle'), 'Shelf unavailable');
  await w.answer('shelf_load', { value: shelfA() });
  await w.page.click('.panel-error button', { hasText: 'Try again' });
  await w.page.waitForSelector('#grid .tile[data-id="alpha"]');
  const loads = await w.calls('shelf_load');
  assert.deepEqual(loads.map((c) => c.args), [{ refresh: true }, { refresh: true }]);
});

test('a failed refresh keeps the shelf and says so; the next good load replaces the notice', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { value: shelfA() } } });
  await w.page.waitForSelector('#grid .tile[data-id="alpha"]');
  await w.answer('shelf_load', { reject: 'feed timed out' });
  await w.page.click('#rescan');
  await w.waitText('#notice', 'Could not refresh the shelf: feed timed out. Showing what was loaded before.');
  assert.deepEqual(await tileIds(w), ['alpha']);
  assert.equal(await w.page.getAttribute('#grid', 'aria-busy'), 'false');
  await w.page.waitForFunction(() => !document.getElementById('rescan').disabled);

  await w.answer('shelf_load', { value: f.shelf([f.entry('alpha')], {}, { note: 'Showing the saved catalog: <b>offline</b>' }) });
  await w.page.click('#rescan');
  await w.waitText('#notice', 'Showing the saved catalog: <b>offline</b>');
  assert.equal(await w.page.locator('#notice b').count(), 0);
  await w.answer('shelf_load', { value: shelfA() });
  await w.page.click('#rescan');
  await w.page.waitForFunction(() => document.getElementById('notice').hidden);
});

test('window focus reloads without the network at most every 5 s, never before the first load or during an install', LIMIT, async (t) => {
  const w = await open(t, { clock: true, answers: { shelf_load: { defer: true } } });
  const [first] = await w.waitPending('shelf_load', 1);
  await w.focusWindow();
  assert.equal((await w.calls('shelf_load')).length, 1, 'no focus reload before a shelf is loaded');
  await w.resolve(first, shelfA());
  await w.page.waitForSelector('#grid .tile');
  await w.answer('shelf_load', { value: shelfA() });

  await w.focusWindow();
  await w.page.clock.fastForward(4000);
  await w.focusWindow();
  let loads = await w.calls('shelf_load');
  assert.deepEqual(loads.map((c) => c.args.refresh), [true, false]);
  await w.page.clock.fastForward(1000);
  await w.focusWindow();
  loads = await w.calls('shelf_load');
  assert.deepEqual(loads.map((c) => c.args.refresh), [true, false, false]);

  // During an install nothing reloads on focus.
  await w.answer('preflight_cmd', { value: { download_bytes: 1, required_bytes: 2, free_bytes: 3, volume: '/Applications', ok: true, reason: null } });
  await w.answer('install_cmd', { defer: true });
  await w.page.click('.tile[data-id="alpha"] [data-action="install"]');
  await w.page.waitForFunction(() => !document.getElementById('sheet-go').disabled);
  await w.page.click('#sheet-go');
  await w.waitPending('install_cmd', 1);
  await w.page.clock.fastForward(10000);
  await w.focusWindow();
  assert.equal((await w.calls('shelf_load')).length, 3);
});

test('a registered renderer draws instead of the built-in one and hears loading, error and render', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { defer: true } } });
  const [first] = await w.waitPending('shelf_load', 1);
  await w.page.evaluate(() => {
    window.__log = [];
    window.ZARN_APP.useRenderer({
      loading() { window.__log.push('loading'); document.getElementById('grid').textContent = 'R-loading'; },
      error(e) { window.__log.push('error:' + e); },
      render() { window.__log.push('render:' + window.ZARN_APP.filter() + ':' + window.ZARN_APP.view().kind); document.getElementById('grid').textContent = 'R-render'; }
    });
  });
  await w.reject(first, 'down');
  await w.page.waitForFunction(() => window.__log.length >= 2);
  await w.page.evaluate(() => { window.ZARN_APP.refresh(true); });
  const [second] = await w.waitPending('shelf_load', 1);
  await w.resolve(second, shelfA());
  await w.page.waitForFunction(() => window.__log.some((x) => x.startsWith('render')));
  await w.page.evaluate(() => { window.ZARN_APP.setFilter('more'); window.ZARN_APP.openItem('alpha'); window.ZARN_APP.openItem('gone'); });
  const log = await w.page.evaluate(() => window.__log);
  assert.deepEqual(log, ['loading', 'error:down', 'loading', 'render:all:home', 'render:more:home', 'render:more:item', 'render:more:home']);
  assert.equal(await w.text('#grid'), 'R-render');
  assert.equal(await w.page.evaluate(() => Object.isFrozen(window.ZARN_APP)), true);
});

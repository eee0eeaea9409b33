'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { LIMIT, useBrowser } = require('./harness');
const { PAGES_DIR } = require('./server');

const { open } = useBrowser();

test('the document carries no inline script, style or handler and loads its files in order', LIMIT, () => {
  const html = fs.readFileSync(path.join(PAGES_DIR, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<style/i);
  assert.doesNotMatch(html, /\sstyle\s*=/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /javascript:/i);
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    assert.match(m[1], /\ssrc="/, 'every script is a file');
    assert.equal(m[2].trim(), '', 'no inline script body');
  }
  const order = [...html.matchAll(/(?:href|src)="([a-z-]+\.(?:css|js))"/g)].map((m) => m[1]);
  assert.deepEqual(order, ['tokens.css', 'app.css', 'suite.css', 'theme.js', 'flavour.js', 'app.js', 'suite-ui.js']);
  const head = html.slice(0, html.indexOf('</head>'));
  assert.match(head, /src="theme.js"/);
  assert.doesNotMatch(head, /theme\.js"[^>]*(defer|async)/);
});

test('the page shell shows its regions, labels and initial texts', LIMIT, async (t) => {
  const w = await open(t, { flavour: 'none', answers: { shelf_load: { defer: true } } });
  const p = w.page;
  const root = await p.evaluate(() => ({
    lang: document.documentElement.lang,
    cls: document.documentElement.className,
    title: document.title
  }));
  assert.deepEqual(root, { lang: 'en', cls: 'flavour-suite', title: 'Zarn Suite' });
  assert.equal(await p.locator('.shell.suite-shell > aside.rail.side').getAttribute('aria-label'), 'Zarn Suite');
  assert.equal(await p.locator('#open-palette').getAttribute('title'), 'Search or jump to… (⌘K)');
  assert.equal(await p.locator('#open-palette').getAttribute('aria-keyshortcuts'), 'Meta+K');
  assert.equal(await p.locator('#view-title').innerText(), 'Home');
  assert.equal(await p.locator('#subtitle').innerText(), 'Loading…');
  assert.equal(await p.locator('#sheet-title').innerText(), 'Install');
  assert.equal(await p.locator('#sheet-go').innerText(), 'Install');
  assert.equal(await p.locator('#guard-force').innerText(), 'Launch anyway');
  assert.equal(await p.locator('#rescan').getAttribute('aria-label'), 'Check for updates');
  assert.equal(await p.locator('#search').getAttribute('tabindex'), '-1');

  const nav = await p.$$eval('nav.nav .s-nav', (els) => els.map((e) => [e.dataset.filter, e.getAttribute('aria-label'), e.title, e.hidden]));
  assert.deepEqual(nav, [
    ['all', 'Home', 'Home', false], ['featured', 'Featured', 'Featured', false], ['more', 'More apps', 'More apps', false],
    ['connections', 'Connections', 'Connections', false], ['approvals', 'Approvals', 'Approvals', false],
    ['updates', 'Updates', 'Updates', false], ['account', 'AI allowance', 'AI allowance', true]
  ]);
  assert.deepEqual(await p.$$eval('[data-theme-choice]', (els) => els.filter((e) => e.tagName === 'BUTTON').map((e) => [e.dataset.themeChoice, e.title])),
    [['light', 'Light'], ['dark', 'Dark'], ['system', 'Match system']]);

  // Toggled elements have a display of their own, yet stay invisible while hidden.
  for (const id of ['sheet', 'guard', 'lightbox', 'notice', 'detail', 'back']) {
    assert.equal(await p.locator(`#${id}`).isVisible(), false, `${id} is hidden at load`);
  }
});

test('theme: light by default even on a dark system; dark and system as stored', LIMIT, async (t) => {
  const cases = [
    { stored: null, scheme: 'dark', theme: 'light', choice: 'light' },
    { stored: 'dark', scheme: 'light', theme: 'dark', choice: 'dark' },
    { stored: 'system', scheme: 'dark', theme: 'dark', choice: 'system' },
    { stored: 'system', scheme: 'light', theme: 'light', choice: 'system' },
    { stored: 'sepia', scheme: 'dark', theme: 'light', choice: 'light' }
  ];
  for (const c of cases) {
    const w = await open(t, { colorScheme: c.scheme, storage: c.stored ? { 'zarn-suite.theme': c.stored } : undefined });
    const got = await w.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themeChoice, window.ZARN_THEME.get()]);
    assert.deepEqual(got, [c.theme, c.choice, c.choice], JSON.stringify(c));
  }
});

test('theme: "system" follows the system live; set normalises and stores', LIMIT, async (t) => {
  const w = await open(t, { colorScheme: 'light', storage: { 'zarn-suite.theme': 'system' } });
  const p = w.page;
  const theme = () => p.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(), 'light');
  await p.emulateMedia({ colorScheme: 'dark' });
  await p.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  await p.evaluate(() => window.ZARN_THEME.set('light'));
  await p.emulateMedia({ colorScheme: 'light' });
  await p.emulateMedia({ colorScheme: 'dark' });
  assert.equal(await theme(), 'light', 'an explicit choice ignores the system');
  const r = await p.evaluate(() => {
    window.ZARN_THEME.set('neon');
    const a = [localStorage.getItem('zarn-suite.theme'), window.ZARN_THEME.get()];
    window.ZARN_THEME.set('dark');
    return [...a, localStorage.getItem('zarn-suite.theme'), document.documentElement.dataset.theme];
  });
  assert.deepEqual(r, ['light', 'light', 'dark', 'dark']);
});

test('theme: failing storage reads as light and a choice still applies', LIMIT, async (t) => {
  const w = await open(t, { colorScheme: 'dark', storageFails: true });
  const r = await w.page.evaluate(() => {
    const before = document.documentElement.dataset.theme;
    window.ZARN_THEME.set('dark');
    return [before, document.documentElement.dataset.theme, window.ZARN_THEME.get()];
  });
  assert.deepEqual(r, ['light', 'dark', 'dark']);
});

test('under reduced motion nothing moves: no tile lift, no bar easing, no shimmer', LIMIT, async (t) => {
  const w = await open(t, { reducedMotion: 'reduce', answers: { shelf_load: { defer: true } } });
  await w.page.waitForSelector('#grid .skeleton');
  const still = await w.page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const tile = document.createElement('article');
    tile.className = 'tile';
    document.getElementById('grid').appendChild(tile);
    return [cs('#grid .skeleton .sk-line').animationName, cs('#sheet-bar').transitionDuration, getComputedStyle(tile).transitionDuration];
  });
  assert.deepEqual(still, ['none', '0s', '0s']);
  const moving = await open(t, { answers: { shelf_load: { defer: true } } });
  await moving.page.waitForSelector('#grid .skeleton');
  assert.equal(await moving.page.evaluate(() => getComputedStyle(document.querySelector('#grid .sk-line')).animationName), 'shimmer');
});

'use strict';
// The overlay layer: first-run guide, command palette and Get more AI.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');
const { entry, installed, shelf } = require('./fixtures');

const { open } = useBrowser();

function openSuite(t, o = {}) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: { width: 1280, height: 800 },
    answers: F.suiteAnswers(o.answers), storage: o.storage, ...o.options
  });
}
const text = (w, sel) => w.page.$eval(sel, (e) => e.textContent.trim());
const texts = (w, sel) => w.page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const stored = (w, name) => w.page.evaluate((n) => localStorage.getItem('zarn-suite.' + n), name);

test('first run: the guide opens by itself once, walks its steps and records a skip', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.guide');
  assert.equal(await stored(w, 'guide-shown'), 'true');
  assert.equal(await p.evaluate(() => document.querySelector('.suite-shell').inert), true);
  assert.equal(await text(w, '.guide-count'), 'Step 1 of 4');
  assert.deepEqual(await texts(w, '.guide-step'), ['1Sign in with Zarn ID', '2Your apps', '3Connect them', '4Your AI allowance']);
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Continue');
  await p.click('.guide [data-primary]');
  assert.equal(await text(w, '.guide-title'), 'Welcome, Thandi. Here\'s what you use.');
  // Only installed apps, each with only its Open button.
  assert.deepEqual(await p.$$eval('.guide-app', (els) => els.map((e) => [e.dataset.app, [...e.querySelectorAll('button')].map((b) => b.dataset.action)])),
    [['mirano', ['open']], ['ledger', ['open']], ['roster', ['open']]]);
  await p.click('.guide [data-primary]');
  await p.click('.guide [data-primary]');
  assert.equal(await text(w, '.guide-count'), 'Step 4 of 4');
  assert.equal(await text(w, '.guide [data-primary]'), 'Done');
  assert.equal(await stored(w, 'allowance-seen'), 'true');
  await p.click('text=Skip for now');
  assert.equal(await p.locator('.guide').count(), 0);
  assert.equal(await stored(w, 'guide'), 'true');
  assert.equal(await p.evaluate(() => document.querySelector('.suite-shell').inert), false);

  // The next window (same storage) does not open it again, whatever it renders.
  await p.reload({ timeout: 30000 });
  await p.waitForSelector('.stage');
  await p.evaluate(() => window.ZARN_APP.setFilter('featured'));
  await p.waitForSelector('.shelf-page');
  assert.equal(await p.locator('.guide').count(), 0);
});

test('storage that refuses writes: the guide opens once and the setup bar stays closed for the page\'s life', LIMIT, async (t) => {
  const w = await openSuite(t, { options: { storageFails: true } });
  const p = w.page;
  await p.waitForSelector('.guide');
  await p.click('text=Skip for now');
  await p.waitForSelector('.setup-bar');
  await p.click('.setup-close');
  for (const f of ['featured', 'all', 'updates', 'all']) {
    await p.evaluate((x) => window.ZARN_APP.setFilter(x), f);
  }
  await p.evaluate(() => window.ZARN_APP.refresh(true));
  await p.waitForSelector('.stage');
  assert.equal(await p.locator('.guide').count(), 0);
  assert.equal(await p.locator('.setup-bar').count(), 0);
});

test('guide: an id that is no longer a step gives the first one; Back and numbers past the end', LIMIT, async (t) => {
  const one = shelf([entry('ledger', { name: 'Ledger' }), entry('roster', { name: 'Roster' })], { ledger: installed('ledger') });
  const w = await openSuite(t, { answers: { shelf_load: { value: one }, allowance_cmd: { value: { data: null, state: 'hidden' } } }, storage: F.quiet() });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('connect'));
  assert.equal(await text(w, '.guide-count'), 'Step 1 of 2');
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide(9));
  assert.equal(await text(w, '.guide-count'), 'Step 2 of 2');
  await p.click('.guide >> text=Back');
  assert.equal(await text(w, '.guide-count'), 'Step 1 of 2');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.guide').count(), 0);
  assert.equal(await stored(w, 'guide'), 'true', 'Escape leaves the recorded marks as they were');
});

test('palette: items, filter, keys, and the section it runs', LIMIT, async (t) => {
  const w = await openSuite(t, { storage: F.quiet() });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.focus('#rescan');
  await p.keyboard.press('Control+k');
  await p.waitForSelector('.palette');
  assert.equal(await p.evaluate(() => document.activeElement.classList.contains('pal-input')), true);
  assert.deepEqual(await texts(w, '.pal-group'), ['Apps', 'Go to', 'Actions', 'Appearance']);
  const apps = await p.$$eval('.pal-row', (rows) => rows.slice(0, 6).map((r) => [r.querySelector('.pal-label').textContent, r.querySelector('.pal-hint').textContent]));
  assert.deepEqual(apps, [['Mirano', 'Update'], ['Ledger', 'Open'], ['Roster', 'Update'], ['Notes', 'Install'], ['Booker', 'Install'], ['Tarnê', 'Soon']]);
  const labels = await texts(w, '.pal-label');
  assert.ok(labels.includes('AI allowance') && labels.includes('Get more AI') && labels.includes('Sign out of Zarn ID'));
  assert.ok(!labels.includes('Quest'), 'no game');
  assert.equal(await p.$eval('.pal-row:has(.pal-label:text-is("Appearance: Light")) .pal-sub', (e) => e.textContent), 'Current');

  await p.keyboard.press('ArrowUp');
  assert.equal(await text(w, '.pal-row.is-sel .pal-label'), 'Mirano');
  await p.keyboard.type('  UPDAT ');
  assert.deepEqual(await texts(w, '.pal-label'), ['Updates', 'Check for updates']);
  await p.keyboard.press('ArrowDown');
  await p.keyboard.press('ArrowDown');
  assert.equal(await text(w, '.pal-row.is-sel .pal-label'), 'Check for updates', 'no wrap at the end');
  await p.fill('.pal-input', 'zzz');
  assert.equal(await text(w, '.pal-empty strong'), 'No matches');
  await p.keyboard.press('Enter');
  assert.equal(await p.locator('.palette').count(), 1, 'Enter on an empty list does nothing');
  await p.keyboard.press('Escape');
  assert.equal(await p.locator('.palette').count(), 0);
  assert.equal(await p.evaluate(() => document.activeElement.id), 'rescan', 'focus goes back');

  await p.click('#open-palette');
  await p.keyboard.type('updates');
  await p.keyboard.press('Enter');
  await p.waitForSelector('.updates-page');
  assert.equal(await p.locator('.palette').count(), 0);
});

test('palette over the guide replaces it; closing returns focus to where it was before the guide', LIMIT, async (t) => {
  const w = await openSuite(t, { storage: F.quiet() });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.focus('#open-guide');
  await p.keyboard.press('Enter');
  await p.waitForSelector('.guide');
  await p.keyboard.press('Meta+K');
  await p.waitForSelector('.palette');
  assert.equal(await p.locator('.guide').count(), 0);
  await p.keyboard.press('Escape');
  assert.equal(await p.evaluate(() => document.activeElement.id), 'open-guide');
});

test('the install sheet comes first: Cmd+K does nothing and Escape belongs to the sheet', LIMIT, async (t) => {
  const w = await openSuite(t, { storage: F.quiet(), answers: { preflight_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('.s-nav[data-filter="more"]');
  await p.click('.card[data-app="booker"] [data-action="install"]');
  await p.waitForSelector('#sheet:not([hidden])');
  await p.keyboard.press('Control+K');
  assert.equal(await p.locator('.palette').count(), 0);
  await p.keyboard.press('Escape');
  await p.waitForSelector('#sheet', { state: 'hidden' });

  // A guide open under the sheet goes inert while the sheet shows, then takes focus back.
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('signin'));
  await p.evaluate((u) => window.ZARN_APP.openLightbox([u], 0), `${F.STOREFRONT}/art/x/shot-1.png`);
  await p.waitForFunction(() => document.getElementById('overlay-root').inert);
  await p.keyboard.press('Escape');
  await p.waitForFunction(() => !document.getElementById('overlay-root').inert);
  assert.equal(await p.locator('.guide').count(), 1, 'Escape closed only the lightbox');
  assert.equal(await p.evaluate(() => document.activeElement.hasAttribute('data-primary')), true);
});

test('Get more AI: plans with disabled buttons while billing is off; Redeem it goes to the voucher', LIMIT, async (t) => {
  const w = await openSuite(t, { storage: F.quiet() });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.keyboard.press('Control+k');
  await p.keyboard.type('get more');
  await p.keyboard.press('Enter');
  await p.waitForSelector('.getmore');
  assert.deepEqual(await texts(w, '.gm-name'), ['Zarn AI Plus', 'One-off top-up', 'Buy for your team']);
  assert.deepEqual(await p.$$eval('.gm-buy', (els) => els.map((b) => [b.dataset.action, b.textContent, b.disabled])),
    [['buy-plus', 'Coming soon', true], ['buy-topup', 'Coming soon', true], ['buy-team', 'Coming soon', true]]);
  assert.equal(await text(w, '.gm-note'), 'Buying is coming soon. Have a voucher? Redeem it');
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Close');
  await p.click('.gm-note .link-btn');
  await p.waitForSelector('.allowance-page .al-input');

  await p.click('[data-action="get-more-ai"]');
  await p.waitForSelector('.getmore');
  await p.click('.gm-note .link-btn');
  assert.equal(await p.evaluate(() => document.activeElement.classList.contains('al-input')), true);
  // A press outside the dialog closes it.
  await p.click('[data-action="get-more-ai"]');
  await p.mouse.click(20, 780);
  assert.equal(await p.locator('.getmore').count(), 0);
});

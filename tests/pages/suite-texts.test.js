'use strict';
// Texts of the Suite window, character for character: a plain ' stays plain, a ’ stays ’.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');

const { open } = useBrowser();

const go = (p, filter) => p.evaluate((f) => window.ZARN_APP.setFilter(f), filter);
const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent.trim());
const attrOf = (p, sel, name) => p.$eval(sel, (e, n) => e.getAttribute(n), name);

// [where it shows, how to read it, the text]
const TEXTS = [
  ['updates: unverified build tooltip', async (p) => { await go(p, 'updates'); return attrOf(p, '.quiet-row[data-app="ledger"] .pill', 'title'); },
    "Installed from this release, but the app's build number does not confirm it."],
  ['connections: internal names replaced', async (p) => { await go(p, 'connections'); return textOf(p, '.hub-banner-text'); },
    "Couldn't check your connections right now."],
  ['approvals: hero text', async (p) => { await go(p, 'approvals'); return textOf(p, '.approvals-page .stage-night p'); },
    "When an app's AI wants to change something that matters, it asks first. You approve it in Zarn ID with an email code, so nothing changes because of a stray click in this window."],
  ['approvals: first step', (p) => p.$$eval('.approvals-page li p, .approvals-page li span', (els) => els.map((e) => e.textContent.trim()))
    .then((all) => all.find((s) => s.startsWith('An app')) || ''),
  "An app's assistant drafts the change and says why."],
  ['allowance: meter label', async (p) => { await go(p, 'account'); return attrOf(p, '.al-month .meter', 'aria-label'); },
    "62% of this month's free AI left"],
  ['allowance: failed voucher', async (p) => {
    await p.fill('.al-input', 'ZA-1');
    await p.press('.al-input', 'Enter');
    await p.waitForFunction(() => document.querySelector('.al-status').textContent !== '');
    return textOf(p, '.al-status');
  }, "Couldn't redeem that voucher right now. Try again later."],
  ['guide: sign-in step', async (p) => {
    await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('signin'));
    return textOf(p, '.guide-body .guide-fine');
  }, "Your browser opens to sign in. The Suite only learns who you are, never your password, and the sign-in stays in your Mac's Keychain."],
  ['guide: apps step', async (p) => {
    await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('apps'));
    return textOf(p, '.guide-body .guide-fine');
  }, "Looking for something else? Browse all apps after setup. We won't suggest more apps here."],
  ['home: updates panel link', async (p) => {
    await p.keyboard.press('Escape');
    await go(p, 'all');
    return textOf(p, '.updates-panel .link-btn');
  }, 'What’s new'],
  ['app page: what is new heading', async (p) => {
    await p.evaluate(() => window.ZARN_APP.openItem('mirano'));
    return textOf(p, '.whats-new .sec-title');
  }, 'What’s new in 1.3.12'],
  ['app page: signing meaning', async (p) => {
    await p.evaluate(() => window.ZARN_APP.openItem('ledger'));
    return p.evaluate(() => window.ZARN_APP.BADGE['estate-signed'].meaning);
  }, 'Carries the Zarn Studio signature but not Apple’s notarisation, so macOS may still warn on first open.']
];

test('texts as written, apostrophes included', LIMIT, async (t) => {
  const offline = F.connectionsView({ state: 'offline', message: 'Tarnê is unreachable (dns).', cached: false });
  const w = await open(t, {
    flavour: 'real', suiteUi: true, viewport: { width: 1280, height: 800 }, storage: F.quiet(),
    answers: F.suiteAnswers({ connections_cmd: { value: offline }, redeem_voucher_cmd: { reject: 'network down' } })
  });
  const p = w.page;
  await p.waitForSelector('.nudge');
  for (const [where, read, want] of TEXTS) assert.equal(await read(p), want, where);
});

test('the guide\'s "Check again" carries the refresh icon, busy or not, and reloads the connections', LIMIT, async (t) => {
  const w = await open(t, {
    flavour: 'real', suiteUi: true, storage: F.quiet(),
    answers: F.suiteAnswers({ connections_cmd: [{ value: F.connectionsView() }, { defer: true }] })
  });
  const p = w.page;
  await p.waitForSelector('.stage');
  await w.waitCalls('connections_cmd');
  await p.evaluate(() => window.ZARN_SUITE_UI.openGuide('connect'));
  const again = () => p.$eval('.guide-again .btn', (b) => [b.textContent.trim(), !!b.querySelector('svg.ico-refresh'), b.disabled]);
  assert.deepEqual(await again(), ['Check again', true, false]);
  await p.click('.guide-again .btn');
  await w.waitPending('connections_cmd');
  await p.waitForFunction(() => document.querySelector('.guide-again .btn').disabled);
  assert.deepEqual(await again(), ['Checking…', true, true]);
});

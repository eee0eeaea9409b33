'use strict';
// The Suite flavour: account box, AI allowance and vouchers, Connections and Approvals.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');

const { open } = useBrowser();

function openSuite(t, o = {}) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: { width: 1280, height: 800 },
    answers: F.suiteAnswers(o.answers), storage: F.quiet(o.storage), ...o.options
  });
}
const text = (w, sel) => w.page.$eval(sel, (e) => e.textContent.trim());
const texts = (w, sel) => w.page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const box = (w) => w.page.$eval('.account-box', (b) => ({
  name: b.querySelector('.account-name').textContent, sub: b.querySelector('.account-sub').textContent,
  avatar: b.querySelector('.account-avatar').hidden ? null : b.querySelector('.account-avatar').textContent,
  out: b.classList.contains('account-out'), button: b.querySelector('button').textContent, disabled: b.querySelector('button').disabled
}));

test('account box: signed in, without name or address, signed out, and a failed status query', LIMIT, async (t) => {
  const cases = [
    { status: { value: F.signedIn() }, want: { name: 'Thandi Nkosi', sub: 'thandi@example.co.za', avatar: 'T', out: false, button: 'Sign out', disabled: false } },
    { status: { value: F.signedIn({ name: null, email: null }) }, want: { name: 'an Zarn ID user', sub: 'Signed in with Zarn ID', avatar: 'A', out: false, button: 'Sign out', disabled: false } },
    { status: { value: F.signedIn({ name: null }) }, want: { name: 'thandi@example.co.za', sub: 'Signed in with Zarn ID', avatar: 'T', out: false, button: 'Sign out', disabled: false } },
    { status: { value: F.signedOut() }, want: { name: 'Not signed in', sub: 'One sign-in for every Zarn app', avatar: null, out: true, button: 'Sign in with Zarn ID', disabled: false } },
    { status: { reject: 'Keychain locked.' }, want: { name: 'Not signed in', sub: 'One sign-in for every Zarn app', avatar: null, out: true, button: 'Sign in with Zarn ID', disabled: false } }
  ];
  for (const c of cases) {
    const w = await openSuite(t, { answers: { auth_status_cmd: c.status } });
    await w.page.waitForFunction(() => window.ZARN_ACCOUNT.state().known);
    assert.deepEqual(await box(w), c.want, JSON.stringify(c.status));
  }
});

test('account box: sign-in flow, and a failed sign-out keeps the person it had', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { auth_status_cmd: [{ value: F.signedOut() }, { value: F.signedIn() }], sign_in_cmd: { defer: true }, sign_out_cmd: { reject: 'The Keychain refused.' } } });
  const p = w.page;
  await p.waitForFunction(() => window.ZARN_ACCOUNT.state().known);
  await p.evaluate(() => { window.__auth = 0; window.addEventListener('zarn-auth-changed', () => { window.__auth++; }); });
  await p.click('.account-btn');
  // While the browser waits the button stays live and says what it does.
  assert.deepEqual(await box(w), { name: 'Finish signing in in your browser…', sub: 'One sign-in for every Zarn app', avatar: null, out: true, button: 'Open sign-in page again', disabled: false });
  const [id] = await w.waitPending('sign_in_cmd');
  await w.resolve(id, F.signedIn());
  await p.waitForFunction(() => window.__auth === 1);
  assert.equal((await box(w)).name, 'Thandi Nkosi');
  await w.waitCalls('auth_status_cmd', 2);

  await p.click('.account-btn');
  await p.waitForFunction(() => /did not finish/.test(document.querySelector('.account-name').textContent));
  assert.deepEqual(await box(w), { name: 'Sign-in did not finish: The Keychain refused.', sub: 'thandi@example.co.za', avatar: 'T', out: false, button: 'Sign out', disabled: false });
  assert.deepEqual(await p.evaluate(() => window.ZARN_ACCOUNT.state()), { signed_in: true, known: true, email: 'thandi@example.co.za', name: 'Thandi Nkosi' });
  assert.equal(await p.evaluate(() => window.__auth), 1, 'a failure dispatches no auth change');
});

test('account box: long names, addresses and the sign-in note show whole at the default window size', LIMIT, async (t) => {
  // Each line: its whole text is laid out inside the box (nothing cut or hidden by an ellipsis).
  const lines = (w) => w.page.$$eval('.account-name, .account-sub', (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    const box = e.closest('.account-box').getBoundingClientRect();
    return { text: e.textContent, whole: e.scrollWidth <= e.clientWidth && r.left >= box.left && r.right <= box.right };
  }));
  const long = { name: 'Thandi Mokoena-Dlamini van der Merwe', email: 'thandi.mokoena.dlamini@example.co.za' };
  const cases = [
    [F.signedIn(long), [long.name, long.email]],
    [F.signedIn({ ...long, name: null }), [long.email, 'Signed in with Zarn ID']]
  ];
  for (const [status, want] of cases) {
    const w = await openSuite(t, { answers: { auth_status_cmd: { value: status } }, options: { viewport: { width: 1120, height: 736 } } });
    await w.page.waitForFunction(() => window.ZARN_ACCOUNT.state().known);
    assert.deepEqual(await lines(w), want.map((text) => ({ text, whole: true })));
  }
  const w = await openSuite(t, { answers: { auth_status_cmd: { value: F.signedOut() }, sign_in_cmd: { defer: true } },
    options: { viewport: { width: 1120, height: 736 } } });
  await w.page.waitForFunction(() => window.ZARN_ACCOUNT.state().known);
  await w.page.click('.account-btn');
  assert.deepEqual(await lines(w), [{ text: 'Finish signing in in your browser…', whole: true },
    { text: 'One sign-in for every Zarn app', whole: true }]);
});

test('allowance page: this month, extras and run-out; rail entry shown while available', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.nudge');
  assert.equal(await p.locator('.s-nav[data-filter="account"]').isVisible(), true);
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.allowance-page .al-box');
  assert.equal(await text(w, '.allowance-page .page-title'), 'Your AI allowance');
  assert.equal(await text(w, '.al-pct'), '62% left');
  assert.equal(await p.getAttribute('.al-month .meter', 'aria-label'), "62% of this month's free AI left");
  assert.equal(await text(w, '.al-summary'), 'AI this month · 62% left · shared across your Zarn apps · resets 1 December');
  assert.deepEqual(await texts(w, '.al-list li'), ['Mirano9%', 'Ledgerunder 1%']);
  assert.equal(await text(w, '.al-extras .hub-meta'), 'Top-up balance: R120.00 · R50.00 for Mirano');
  assert.equal(await p.evaluate(() => localStorage.getItem('zarn-suite.allowance-seen')), 'true');
  const lines = await p.evaluate(() => [
    { percentLeft: -4 }, { percentLeft: 140 }, { percentLeft: 'x' }, { percentLeft: 50, resetsAt: 'soon' }, { percentLeft: 50, resetsAt: '2026-12-31T23:30:00Z' }
  ].map((d) => window.ZARN_ALLOWANCE.summaryLine(d)));
  assert.deepEqual(lines, [
    'AI this month · 0% left · shared across your Zarn apps', 'AI this month · 100% left · shared across your Zarn apps',
    'AI this month · 0% left · shared across your Zarn apps', 'AI this month · 50% left · shared across your Zarn apps',
    'AI this month · 50% left · shared across your Zarn apps · resets 1 January'
  ]);
});

test('allowance hidden: no page, no rail entry, and a stale "account" filter draws Home', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { allowance_cmd: { value: { data: null, state: 'hidden' } } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await w.waitCalls('allowance_cmd');
  assert.equal(await p.locator('[data-needs="allowance"]').first().isVisible(), false);
  await p.evaluate(() => window.ZARN_APP.setFilter('account'));
  await p.waitForSelector('.home-view');
  assert.equal(await p.locator('.nudge').count(), 0);
});

test('voucher: blank sends nothing, the code is trimmed, success clears and reloads, failure keeps the code', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { redeem_voucher_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.al-input');
  await p.fill('.al-input', '   ');
  await p.click('[data-action="redeem"]');
  await p.press('.al-input', 'Enter');
  assert.equal((await w.calls('redeem_voucher_cmd')).length, 0);

  await p.fill('.al-input', '  ZA-2026-GIFT  ');
  await p.press('.al-input', 'Enter');
  const [first] = await w.waitPending('redeem_voucher_cmd');
  assert.deepEqual((await w.calls('redeem_voucher_cmd'))[0].args, { code: 'ZA-2026-GIFT' });
  assert.deepEqual(await p.$eval('[data-action="redeem"]', (b) => [b.textContent, b.disabled]), ['Redeeming…', true]);
  assert.equal(await p.$eval('.al-input', (i) => i.disabled), true);
  const reads = (await w.calls('allowance_cmd')).length;
  await w.resolve(first, { message: 'R50.00 added to your balance.', newBalanceCredits: 17000, ok: true });
  await p.waitForFunction(() => document.querySelector('.al-status').textContent === 'R50.00 added to your balance.');
  assert.equal(await p.$eval('.al-input', (i) => i.value), '');
  await w.waitCalls('allowance_cmd', reads + 1);

  await p.fill('.al-input', 'USED-ONE');
  await p.click('[data-action="redeem"]');
  const [second] = await w.waitPending('redeem_voucher_cmd');
  await w.resolve(second, { message: 'That voucher was already used.', ok: false });
  await p.waitForSelector('.al-status.is-warn');
  assert.deepEqual(await p.$eval('.al-input', (i) => [i.value, i.disabled]), ['USED-ONE', false]);

  await p.click('[data-action="redeem"]');
  const [third] = await w.waitPending('redeem_voucher_cmd');
  await w.reject(third, 'network down');
  await p.waitForFunction(() => document.querySelector('.al-status').textContent === "Couldn't redeem that voucher right now. Try again later.");
  // The code is kept in the page only, never in local storage.
  assert.equal(await p.evaluate(() => Object.keys(localStorage).some((k) => (localStorage.getItem(k) || '').includes('USED-ONE'))), false);
});

test('voucher: after an answer the box has the focus again, unless the focus went elsewhere meanwhile', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { redeem_voucher_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.al-input');
  const focus = () => p.evaluate(() => {
    const a = document.activeElement;
    return a && a.classList.contains('al-input') ? ['box', a.value, a.disabled] : [a && a.tagName];
  });
  // Enter in the box, a failure: the typed code stays, focused, ready to be corrected.
  await p.fill('.al-input', 'TYPO-1');
  await p.press('.al-input', 'Enter');
  const [a] = await w.waitPending('redeem_voucher_cmd');
  await w.resolve(a, { message: 'That voucher does not exist.', ok: false });
  await p.waitForSelector('.al-status.is-warn');
  assert.deepEqual(await focus(), ['box', 'TYPO-1', false]);
  await p.keyboard.press('Backspace');
  await p.keyboard.type('2');
  assert.equal(await p.$eval('.al-input', (i) => i.value), 'TYPO-2');
  // The Redeem button, a success: the box is empty and focused.
  await p.click('[data-action="redeem"]');
  const [b] = await w.waitPending('redeem_voucher_cmd');
  await w.resolve(b, { message: 'R10.00 added.', ok: true, newBalanceCredits: 1 });
  await p.waitForSelector('.al-status.is-ok');
  assert.deepEqual(await focus(), ['box', '', false]);
  // A control outside the page focused during the redeem keeps the focus.
  await p.fill('.al-input', 'CODE-3');
  await p.press('.al-input', 'Enter');
  const [c] = await w.waitPending('redeem_voucher_cmd');
  await p.focus('.s-nav[data-filter="featured"]');
  await w.resolve(c, { message: 'That voucher was already used.', ok: false });
  await p.waitForSelector('.al-status.is-warn');
  assert.equal(await p.evaluate(() => document.activeElement.matches('.s-nav[data-filter="featured"]')), true);
});

test('voucher: an answer for the previous account is dropped; a refresh meanwhile does not orphan it', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { redeem_voucher_cmd: { defer: true } } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.al-input');
  // A refresh of the allowance (the page re-opened after 2 s) during the redeem: its answer still counts.
  await p.fill('.al-input', 'KEEP-1');
  await p.press('.al-input', 'Enter');
  const [a] = await w.waitPending('redeem_voucher_cmd');
  await p.waitForTimeout(2100);
  const reads = (await w.calls('allowance_cmd')).length;
  await p.click('.s-nav[data-filter="all"]');
  await p.click('.s-nav[data-filter="account"]');
  await w.waitCalls('allowance_cmd', reads + 1);
  await w.resolve(a, { message: 'R10.00 added.', ok: true, newBalanceCredits: 1 });
  await p.waitForSelector('.al-status >> text=R10.00 added.');
  // An account change during the redeem: its answer is dropped.
  await p.fill('.al-input', 'KEEP-2');
  await p.press('.al-input', 'Enter');
  const [b] = await w.waitPending('redeem_voucher_cmd');
  await p.evaluate(() => window.dispatchEvent(new CustomEvent('zarn-auth-changed')));
  await w.resolve(b, { message: 'R20.00 added.', ok: true, newBalanceCredits: 2 });
  await w.waitCalls('auth_status_cmd', 2);
  await p.waitForTimeout(100);
  assert.equal(await p.locator('.al-status', { hasText: 'R20.00 added.' }).count(), 0, 'dropped after the account changed');
});

test('connections: loading note, sorted customer pairs, filtered notes, Connect and the focus reload', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { connections_cmd: [{ defer: true }, { value: F.connectionsView() }], open_hub_url_cmd: { value: null } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('.s-nav[data-filter="connections"]');
  await p.waitForSelector('.hub-page[data-shelf="connections"]');
  assert.equal(await text(w, '.hub-page .hub-status'), 'Asking Tarnê and Zarn LMS which apps are connected…');
  assert.deepEqual(await p.$eval('.hub-page .page-head .btn', (b) => [b.textContent, b.disabled]), ['Refreshing…', true]);
  const [id] = await w.waitPending('connections_cmd');
  await w.resolve(id, F.connectionsView());
  await p.waitForSelector('.hub-pair');
  assert.deepEqual(await p.$$eval('.hub-pair', (els) => els.map((e) => e.dataset.pair)), ['ledger>mirano', 'mirano>ledger', 'roster>ledger']);
  assert.deepEqual(await texts(w, '.hub-pair .hub-row-title'), ['Ledger → Mirano', 'Mirano → Ledger', 'roster → Ledger']);
  assert.equal(await p.getAttribute('.hub-pair[data-pair="roster>ledger"] .pill', 'title'), 'Ledger did not answer.');
  assert.equal(await text(w, '.hub-pair[data-pair="roster>ledger"] .hub-warn'), 'Ledger did not answer.');
  assert.deepEqual(await texts(w, '.hub-page > .hub-note'), ['Ledger answers slowly today.']);
  assert.equal(await p.locator('.hub-page .map-card .cst-node').count(), 5);
  assert.equal(await p.locator('.hub-page').getByText('Tarnê', { exact: false }).count(), 0, 'no internal name reaches the page');

  await p.click('.hub-pair [data-action="connect"]');
  await w.waitCalls('open_hub_url_cmd');
  assert.deepEqual((await w.calls('open_hub_url_cmd'))[0].args, { url: 'https://meet.zarnstudio.co.za/settings' });
  const before = (await w.calls('connections_cmd')).length;
  await w.focusWindow();
  await w.waitCalls('connections_cmd', before + 1);
  await w.focusWindow();
  await p.waitForTimeout(100);
  assert.equal((await w.calls('connections_cmd')).length, before + 1, 'the mark is cleared by the first focus');
});

test('connections: banners for a failed, an odd and a stale answer; "Sign in again" re-reads the account', LIMIT, async (t) => {
  const cases = [
    { answer: { reject: 'timeout' }, banner: 'Could not load: timeout', cls: 'hub-error', button: null },
    { answer: { value: 'nonsense' }, banner: 'Unexpected answer.', cls: 'hub-error', button: null },
    { answer: { value: F.connectionsView({ state: 'offline', message: 'Tarnê is unreachable (dns).', cached: true }) }, banner: "Couldn't check your connections right now.", cls: 'hub-offline', button: null },
    { answer: { value: F.connectionsView({ state: 'stale', message: 'Your Zarn ID sign-in has expired. Sign in again to refresh.', cached: true }) },
      banner: 'Your Zarn ID sign-in has expired. Sign in again to refresh.', cls: 'hub-stale', button: 'Sign in again' }
  ];
  for (const c of cases) {
    const w = await openSuite(t, { answers: { connections_cmd: c.answer, sign_in_cmd: { reject: 'cancelled' } } });
    const p = w.page;
    await p.waitForSelector('.stage');
    await p.click('.s-nav[data-filter="connections"]');
    await p.waitForSelector('.hub-page .hub-banner');
    assert.equal(await text(w, '.hub-page .hub-banner-text'), c.banner);
    assert.equal(await p.$eval('.hub-page .hub-banner', (b, cls) => b.classList.contains(cls), c.cls), true);
    if (c.answer.value && c.answer.value.cached) assert.match(await text(w, '.hub-page .hub-asof'), /^Showing the last result, as of .+\.$/);
    assert.equal(await p.locator('.hub-page .hub-banner button').count(), c.button ? 1 : 0);
    if (c.button) {
      const status = (await w.calls('auth_status_cmd')).length;
      const loads = (await w.calls('connections_cmd')).length;
      await p.click('.hub-page .hub-banner button');
      await w.waitCalls('sign_in_cmd');
      await w.waitCalls('auth_status_cmd', status + 1);
      await w.waitCalls('connections_cmd', loads + 1);
    }
  }
});

test('signing out clears the views at once and drops answers for the old account', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { connections_cmd: [{ value: F.connectionsView() }, { defer: true }], sign_out_cmd: { value: F.signedOut() },
    auth_status_cmd: [{ value: F.signedIn() }, { value: F.signedOut() }] } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="connections"]');
  await p.waitForSelector('.hub-pair');
  await w.answer('allowance_cmd', { defer: true });
  await p.click('.account-btn');
  await p.waitForSelector('.hub-page .hub-status');
  assert.equal(await p.locator('.hub-pair').count(), 0);
  assert.equal(await p.evaluate(() => window.ZARN_ALLOWANCE.available()), false);
  assert.equal(await p.locator('.s-nav[data-filter="account"]').isVisible(), false);
});

test('a session that ends by itself signs every account-bound part out at once, and the allowance page hands on the focus', LIMIT, async (t) => {
  const gone = F.connectionsView({ state: 'signed_out', message: 'Sign in with Zarn ID to see this.', data: null, as_of: null, cached: false });
  const w = await openSuite(t, { answers: {
    auth_status_cmd: [{ value: F.signedIn() }, { value: F.signedOut() }],
    connections_cmd: [{ value: F.connectionsView() }, { value: gone }],
    allowance_cmd: [{ value: F.allowanceView() }, { value: { data: null, state: 'signed_out' } }]
  } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="connections"]');
  await p.waitForSelector('.hub-pair');
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.allowance-page .al-box');
  await p.focus('.s-nav[data-filter="account"]');

  await w.emit('session-ended', {});
  await p.waitForSelector('.home-view');
  assert.deepEqual(await box(w), { name: 'Not signed in', sub: 'One sign-in for every Zarn app', avatar: null, out: true, button: 'Sign in with Zarn ID', disabled: false });
  assert.equal(await p.locator('.s-nav[data-filter="account"]').isVisible(), false);
  assert.equal(await p.evaluate(() => document.activeElement.getAttribute('data-filter')), 'all', 'the focus goes to a visible control');
  assert.equal(await text(w, '.stage [data-action="sign-in"]'), 'Sign in with Zarn ID');
  assert.equal(await p.locator('.nudge').count(), 0);

  // Connections shows no cached pairs of the ended account: it asks again and is told to sign in.
  await p.click('.s-nav[data-filter="connections"]');
  await w.waitText('.hub-page .hub-banner-text', 'Sign in with Zarn ID to see this.');
  assert.equal(await p.locator('.hub-pair').count(), 0);
  assert.equal(await text(w, '.hub-page .hub-banner button'), 'Sign in again');
});

test('while a browser sign-in waits, every sign-in control opens its page again and the one answer signs in', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { auth_status_cmd: [{ value: F.signedOut() }, { value: F.signedIn() }], sign_in_cmd: { defer: true },
    connections_cmd: { value: F.connectionsView({ state: 'signed_out', message: 'Sign in with Zarn ID to see this.', data: null, as_of: null, cached: false }) } } });
  const p = w.page;
  await p.waitForSelector('.stage [data-action="sign-in"]');
  await p.evaluate(() => { window.__auth = 0; window.addEventListener('zarn-auth-changed', () => { window.__auth++; }); });
  await p.click('.account-btn');
  await w.waitPending('sign_in_cmd');
  const presses = [
    ['the rail', () => p.click('.account-btn')],
    ['the stage', () => p.click('.stage [data-action="sign-in"]')],
    ['the guide', async () => { await p.click('#open-guide'); await p.click('#overlay-root [data-focus="signin"]'); await p.keyboard.press('Escape'); }],
    ['the palette', async () => { await p.keyboard.press('Control+k'); await p.keyboard.type('sign in'); await p.keyboard.press('Enter'); }],
    ['a banner', async () => { await p.click('.s-nav[data-filter="connections"]'); await p.click('.hub-page .hub-banner button'); }]
  ];
  for (let i = 0; i < presses.length; i++) {
    await presses[i][1]();
    await w.waitPending('sign_in_cmd', i + 2);
    assert.equal((await box(w)).button, 'Open sign-in page again', presses[i][0]);
  }
  for (const id of await w.pending('sign_in_cmd')) await w.resolve(id, F.signedIn());
  await p.waitForFunction(() => window.ZARN_ACCOUNT.state().signed_in);
  await w.waitCalls('auth_status_cmd', 2);
  assert.equal(await p.evaluate(() => window.__auth), 1, 'one sign-in, one auth change');
  assert.equal((await box(w)).button, 'Sign out');
});

test('approvals: a static page whose buttons call their commands', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { open_approvals_cmd: { value: null }, open_connect_assistant_cmd: { reject: 'no browser' } } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await p.click('.s-nav[data-filter="approvals"]');
  await p.waitForSelector('.approvals-page');
  assert.equal(await text(w, '.approvals-title'), 'You stay in charge of every AI change.');
  assert.deepEqual(await texts(w, '.steps h3'), ['An app proposes', 'You review it', 'You confirm']);
  await p.click('[data-action="open-approvals"]');
  await p.click('[data-action="connect-assistant"]');
  await w.waitCalls('open_connect_assistant_cmd');
  await p.waitForFunction(() => !document.querySelector('[data-action="connect-assistant"]').disabled);
  assert.deepEqual((await w.calls('open_approvals_cmd')).map((c) => c.args), [{}]);
});

test('allowance focus probes: once a minute while hidden, every 5 s with the page on screen, never when shown and fine', LIMIT, async (t) => {
  const w = await openSuite(t, { answers: { allowance_cmd: { value: { data: null, state: 'hidden' } } }, options: { clock: true } });
  const p = w.page;
  await p.waitForSelector('.stage');
  await w.waitCalls('allowance_cmd');
  const count = async () => (await w.calls('allowance_cmd')).length;
  const start = await count();
  for (let i = 0; i < 6; i++) {
    await p.clock.fastForward(10000);
    await w.focusWindow();
  }
  assert.equal(await count(), start + 1, 'six focuses 10 s apart over a minute: one probe');

  await w.answer('allowance_cmd', { value: F.allowanceView() });
  await p.clock.fastForward(61000);
  await w.focusWindow();
  await p.waitForFunction(() => window.ZARN_ALLOWANCE.available());
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.al-box');
  const onPage = await count();
  await p.clock.fastForward(3000);
  await w.focusWindow();
  assert.equal(await count(), onPage, 'within 5 s nothing');
  await p.clock.fastForward(3000);
  await w.focusWindow();
  assert.equal(await count(), onPage + 1);

  await p.click('.s-nav[data-filter="all"]');
  const offPage = await count();
  await p.clock.fastForward(120000);
  await w.focusWindow();
  assert.equal(await count(), offPage, 'off the page with a fine view: no probe');
});

test('allowance page: opening it twice within 2 s reads once; opening it later reads again', LIMIT, async (t) => {
  const w = await openSuite(t, { options: { clock: true } });
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.clock.pauseAt(new Date('2026-06-01T12:00:00Z'));
  const count = async () => (await w.calls('allowance_cmd')).length;
  const reads = await count();
  const reopen = async () => {
    await p.click('.s-nav[data-filter="all"]');
    await p.click('.s-nav[data-filter="account"]');
    await p.waitForSelector('.allowance-page .al-box');
  };
  await reopen();
  assert.equal(await count(), reads + 1);
  await p.clock.fastForward(1500);
  await reopen();
  assert.equal(await count(), reads + 1, 'within 2 s: no second read');
  await p.clock.fastForward(1000);
  await reopen();
  assert.equal(await count(), reads + 2);
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser, fixtures: f } = require('./harness');

const { open } = useBrowser();

const MB5 = 5 * 1024 * 1024;
const preflight = (over = {}) => ({ download_bytes: MB5, required_bytes: 2 * MB5 + 67108864, free_bytes: 1024 ** 4,
  volume: '/Applications', ok: true, reason: null, ...over });
const outcome = (over = {}) => ({ slug: 'ledger', installed_path: '/Applications/Ledger.app', version: '1.0.0',
  quarantine_removed: true, codesign_ok: true, spctl_ok: true, spctl_output: '', warning: null, ...over });
const rows = (w) => w.page.$$eval('#sheet-body dt', (dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));

const catalog = () => f.shelf([
  f.entry('ledger', { name: 'Ledger', order: 1 }),
  f.entry('roster', { name: 'Roster', order: 2, release: { version: '1.2.0' } })
], { roster: f.installed('roster', '1.0.0', { status: 'update-available', latest_version: '1.2.0' }) });

test('install sheet: preflight rows, progress for its own install only, result, reload, close', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { value: catalog() }, preflight_cmd: { defer: true }, install_cmd: { defer: true } } });
  await w.page.click('.tile[data-id="ledger"] [data-action="install"]');
  await w.page.waitForSelector('#sheet:not([hidden])');
  assert.equal(await w.text('#sheet-title'), 'Install Ledger');
  assert.equal(await w.text('#sheet-phase'), 'Checking free space…');
  assert.equal(await w.page.isDisabled('#sheet-go'), true);
  assert.equal(await w.page.isVisible('#sheet-progress'), false);
  assert.equal(await w.page.isVisible('#detail'), false, 'the click did not reach the tile');
  const [pf] = await w.waitPending('preflight_cmd');
  assert.deepEqual((await w.calls('preflight_cmd'))[0].args, { slug: 'ledger' });
  await w.resolve(pf, preflight());
  await w.page.waitForFunction(() => !document.getElementById('sheet-go').disabled);
  assert.deepEqual(await rows(w), [['Version', '1.0.0'], ['Download', '5.0 MB'], ['Needs on disk', '74.0 MB'],
    ['Free on this volume', '1.0 TB'], ['Goes to', '/Applications'], ['Signing', 'Notarised']]);
  assert.equal(await w.text('#sheet-phase'), '');
  assert.equal(await w.text('#sheet-go'), 'Install');

  await w.page.click('#sheet-go');
  const [inst] = await w.waitPending('install_cmd');
  assert.deepEqual((await w.calls('install_cmd'))[0].args, { slug: 'ledger', overwrite: false });
  assert.equal(await w.page.isVisible('#sheet-progress'), true);
  assert.equal(await w.page.isDisabled('#sheet-cancel'), true);
  // An install that waits for another of the same app says so.
  await w.emit('install-progress', { done: 0, phase: 'waiting for another install of Ledger to finish', slug: 'ledger', total: 0 });
  assert.equal(await w.text('#sheet-phase'), 'waiting for another install of Ledger to finish');
  await w.emit('install-progress', { done: MB5 / 2, phase: 'download', slug: 'ledger', total: MB5 });
  assert.equal(await w.text('#sheet-phase'), 'download — 2.5 MB of 5.0 MB');
  assert.equal(await w.page.evaluate(() => document.getElementById('sheet-bar').style.width), '50%');
  await w.emit('install-progress', { done: 1, phase: 'download', slug: 'someone-else', total: 2 });
  assert.equal(await w.text('#sheet-phase'), 'download — 2.5 MB of 5.0 MB');
  await w.emit('install-progress', { done: 0, phase: 'verify', slug: 'ledger', total: 0 });
  assert.equal(await w.text('#sheet-phase'), 'verify');
  assert.equal(await w.page.evaluate(() => document.getElementById('sheet-bar').style.width), '100%');

  // Nothing closes the sheet while installing, and other actions are ignored.
  await w.page.keyboard.press('Escape');
  await w.page.evaluate(() => document.getElementById('sheet-cancel').click());
  await w.page.evaluate(() => document.querySelector('.tile[data-id="roster"] [data-action="open"]').click());
  assert.equal(await w.page.isVisible('#sheet'), true);
  assert.equal((await w.calls('launch_cmd')).length, 0);

  await w.resolve(inst, outcome());
  await w.waitText('#sheet-phase', 'Installed to /Applications/Ledger.app · Gatekeeper cleared, no first-launch prompt');
  assert.equal(await w.text('#sheet-cancel'), 'Close');
  assert.equal(await w.page.isDisabled('#sheet-go'), true);
  const loads = await w.waitCalls('shelf_load', 2);
  assert.deepEqual(loads[1].args, { refresh: true });
  // A progress event that trails the reply changes nothing.
  await w.emit('install-progress', { done: 0, phase: 'done', slug: 'ledger', total: 0 });
  assert.equal(await w.text('#sheet-phase'), 'Installed to /Applications/Ledger.app · Gatekeeper cleared, no first-launch prompt');
  await w.page.click('#sheet-cancel');
  assert.equal(await w.page.isVisible('#sheet'), false);
});

test('install sheet: refusals, preflight errors, install errors and warnings', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { value: catalog() } } });
  await w.page.waitForSelector('.tile');
  const openSheet = async () => {
    await w.page.click('.tile[data-id="ledger"] [data-action="install"]');
    await w.page.waitForSelector('#sheet:not([hidden])');
  };
  const cases = [
    [{ value: preflight({ ok: false, reason: null }) }, 'Not enough free space.'],
    [{ value: preflight({ ok: false, reason: 'needs 74.0 MB free on /Applications, only 10.0 MB available' }) }, 'needs 74.0 MB free on /Applications, only 10.0 MB available'],
    [{ reject: 'Ledger has no build for this Mac' }, 'Ledger has no build for this Mac']
  ];
  for (const [answer, phase] of cases) {
    await w.answer('preflight_cmd', answer);
    await openSheet();
    await w.waitText('#sheet-phase', phase);
    assert.equal(await w.page.isDisabled('#sheet-go'), true, phase);
    await w.page.keyboard.press('Escape');
    assert.equal(await w.page.isVisible('#sheet'), false);
  }

  await w.answer('preflight_cmd', { value: preflight() });
  for (const [answer, phase] of [
    [{ reject: 'sha256 does not match the published checksum — the download was discarded' }, 'Install failed: sha256 does not match the published checksum — the download was discarded'],
    [{ value: outcome({ warning: 'left quarantined: catalog signing is unknown', quarantine_removed: false }) }, 'Installed — left quarantined: catalog signing is unknown'],
    [{ value: outcome({ quarantine_removed: false }) }, 'Installed to /Applications/Ledger.app']
  ]) {
    const before = (await w.calls('shelf_load')).length;
    await w.answer('install_cmd', answer);
    await openSheet();
    await w.page.waitForFunction(() => !document.getElementById('sheet-go').disabled);
    await w.page.click('#sheet-go');
    await w.waitText('#sheet-phase', phase);
    await w.waitCalls('shelf_load', before + 1);
    await w.page.click('#sheet-cancel');
  }
});

test('install sheet: a long install path breaks only after a "/"', LIMIT, async (t) => {
  const path = '/Users/thandi.mokoena.dlamini/Applications/Zarn Suite Apps/Mirano.app';
  const w = await open(t, { viewport: { width: 393, height: 700 },
    answers: { shelf_load: { value: catalog() }, preflight_cmd: { value: preflight() }, install_cmd: { value: outcome({ installed_path: path }) } } });
  await w.page.click('.tile[data-id="ledger"] [data-action="install"]');
  await w.page.waitForFunction(() => !document.getElementById('sheet-go').disabled);
  await w.page.click('#sheet-go');
  await w.waitText('#sheet-phase', 'Installed to ' + path + ' · Gatekeeper cleared, no first-launch prompt');
  // Where a line of the path ends: the character before each break inside the path.
  const breaks = await w.page.evaluate((path) => {
    const chars = [];
    const walk = document.createTreeWalker(document.getElementById('sheet-phase'), NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        chars.push({ c: n.data[i], top: r.getBoundingClientRect().top });
      }
    }
    const text = chars.map((x) => x.c).join('');
    const start = text.indexOf(path);
    const out = [];
    for (let i = start + 1; i >= 1 && i < start + path.length; i++) {
      if (chars[i].top > chars[i - 1].top + 1) out.push(chars[i - 1].c + chars[i].c);
    }
    return { text: text.slice(start, start + path.length), breaks: out };
  }, path);
  assert.equal(breaks.text, path);
  assert.ok(breaks.breaks.length > 0, 'the path needs more than one line here');
  for (const b of breaks.breaks) assert.equal(b[0], '/', JSON.stringify(breaks.breaks));
});

test('install sheet: replacing an installed copy, and a stale preflight reply', LIMIT, async (t) => {
  const w = await open(t, { answers: { shelf_load: { value: catalog() }, preflight_cmd: { defer: true }, install_cmd: { value: outcome({ slug: 'roster' }) } } });
  await w.page.click('.tile[data-id="roster"] [data-action="update"]');
  await w.page.waitForSelector('#sheet:not([hidden])');
  assert.equal(await w.page.getAttribute('.tile[data-id="roster"] [data-action="update"]', 'data-channel'), 'library');
  assert.equal(await w.text('#sheet-title'), 'Update Roster');
  assert.equal(await w.text('#sheet-go'), 'Update');
  const [stale] = await w.waitPending('preflight_cmd');
  await w.page.click('#sheet-cancel');
  await w.page.click('.tile[data-id="roster"] [data-action="update"]');
  const ids = await w.waitPending('preflight_cmd', 2);
  const fresh = ids.find((id) => id !== stale);
  await w.resolve(stale, preflight({ ok: false, reason: 'stale reply' }));
  await w.page.waitForTimeout(100);
  assert.equal(await w.text('#sheet-phase'), 'Checking free space…');
  assert.equal(await w.page.locator('#sheet-body dt').count(), 0);
  await w.resolve(fresh, preflight());
  await w.waitText('#sheet-go', 'Replace');
  assert.deepEqual((await rows(w))[0], ['Version', '1.0.0 → 1.2.0']);
  assert.equal(await w.text('.sheet-warn'), 'A copy is already installed. Installing replaces it.');
  await w.page.click('#sheet-go');
  await w.waitCalls('install_cmd');
  assert.deepEqual((await w.calls('install_cmd'))[0].args, { slug: 'roster', overwrite: true });
});

test('a failed launch shows its error on the Open button for 2.5 s after the refused save-data check', LIMIT, async (t) => {
  const s = f.shelf([f.entry('ledger', { name: 'Ledger' })], { ledger: f.installed('ledger', '1.0.0') });
  const w = await open(t, { clock: true, answers: { shelf_load: { value: s }, launch_cmd: { reject: 'Ledger is not installed — nothing to launch' } } });
  await w.page.waitForSelector('.tile [data-action="open"]');
  const btn = '.tile [data-action="open"]';
  // Hold the page clock so that only runFor moves it while the feedback is timed.
  await w.page.clock.pauseAt(await w.page.evaluate(() => Date.now() + 1000));
  await w.page.click(btn);
  await w.waitText(btn, 'Ledger is not installed — nothing to launch');
  assert.deepEqual((await w.calls()).filter((c) => /launch|check/.test(c.command)).map((c) => [c.command, c.args]),
    [['launch_cmd', { slug: 'ledger', force: false }], ['check_cmd', { slug: 'ledger' }]]);
  assert.equal(await w.page.evaluate((b) => document.querySelector(b).classList.contains('err'), btn), true);
  assert.equal(await w.page.isDisabled(btn), true);
  assert.equal(await w.page.isVisible('#detail'), false, 'the click did not open the item page');
  await w.page.clock.runFor(2400);
  assert.equal(await w.text(btn), 'Ledger is not installed — nothing to launch');
  await w.page.clock.runFor(100);
  await w.waitText(btn, 'Open');
  assert.equal(await w.page.isDisabled(btn), false);
  assert.equal(await w.page.evaluate((b) => document.querySelector(b).classList.contains('err'), btn), false);

  await w.answer('launch_cmd', { value: { slug: 'ledger', pid: 1 } });
  await w.page.click(btn);
  await w.waitText(btn, 'Done');
  await w.page.clock.runFor(2500);
  await w.waitText(btn, 'Open');
  assert.equal((await w.calls('check_cmd')).length, 1);
});

test('self-updating apps: Update runs update_cmd and shows the note', LIMIT, async (t) => {
  const s = f.shelf([f.entry('ledger', { name: 'Ledger', release: { version: '2.0.0' } })],
    { ledger: f.installed('ledger', '1.0.0', { status: 'update-available', update_channel: 'self', latest_version: '2.0.0' }) });
  const w = await open(t, { answers: { shelf_load: { value: s }, update_cmd: { value: {} } } });
  const btn = '.tile [data-action="update"]';
  await w.page.waitForSelector(btn);
  assert.equal(await w.page.getAttribute(btn, 'data-channel'), 'self');
  assert.equal(await w.page.getAttribute(btn, 'title'), 'Opens Ledger. Its own updater installs 2.0.0.');
  assert.equal(await w.text('[data-shelf="updates"] .self-note'), 'Updates itself: Update opens it so its own updater installs 2.0.0');
  assert.deepEqual(await w.page.$$eval('[data-shelf="updates"] .tile-actions .btn', (b) => b.map((x) => x.dataset.action)), ['update', 'open']);
  await w.page.click(btn);
  await w.waitText(btn, 'Done');
  assert.deepEqual((await w.calls('update_cmd'))[0].args, { slug: 'ledger' });
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useKitBrowser, kitState, LIGHT, DARK } = require('./kit-harness');

const { open } = useKitBrowser();
const T = { timeout: 90000 };

test('renders the kit state', T, async (t) => {
  const w = await open(t, 'settings.html', {
    state: kitState({ prefs: { autoCheck: false, launchAtLogin: true, appearance: 'dark', lastChecked: 1780000000 } })
  });
  await w.waitText('#heading', 'Zarn Suite Settings');
  assert.equal(await w.text('#pill'), 'Zarn Suite v0.3.1');
  assert.equal(await w.text('#description'), 'Zarn Suite checks for updates on its own and installs them the next ' +
    'time you open it. You can also check right now — no need to quit and reopen. ' +
    'Every update is signed and verified before it installs.');
  assert.equal(await w.text('#current-version'), 'Current version v0.3.1');
  assert.equal(await w.page.isChecked('#auto-check'), false);
  assert.equal(await w.page.isChecked('#launch-at-login'), true);
  assert.equal(await w.page.getAttribute('[data-value="dark"]', 'aria-pressed'), 'true');
  assert.equal(await w.page.getAttribute('[data-value="system"]', 'aria-pressed'), 'false');
  assert.equal(await w.page.$eval('[data-value="dark"]', (n) => getComputedStyle(n).backgroundColor), LIGHT.accent);
  assert.equal(await w.text('#build'), 'Build aarch64 · release · studio.zarn.suite');
  const shown = await w.page.evaluate(() => new Date(1780000000 * 1000).toLocaleString());
  assert.equal(await w.text('#last-checked'), `Last checked ${shown}.`);
  assert.equal(await w.page.isVisible('#account-card'), false);

  for (const [prefs, choice, line] of [[{ appearance: '', lastChecked: 0 }, 'system', 'Never checked.'],
    [{ appearance: 'sepia', lastChecked: null }, 'system', 'Never checked.']]) {
    const v = await open(t, 'settings.html', { state: kitState({ prefs, showSignOut: true }) });
    await v.waitText('#last-checked', line);
    assert.equal(await v.page.getAttribute(`[data-value="${choice}"]`, 'aria-pressed'), 'true');
    assert.equal(await v.page.isVisible('#account-card'), true);
    assert.equal(await v.text('#account-card p'), "Signing out clears this app's saved session and reloads it at the sign-in screen.");
  }
});

test('status line in each phase, pending sentence in the ok colour', T, async (t) => {
  const cases = [
    [{ phase: '', message: '' }, {}, '', ''],
    [{ phase: 'checking', message: 'Checking for updates…' }, {}, 'Checking…', ''],
    [{ phase: 'current', message: "You're on the latest version (v0.3.1)." }, {}, "You're on the latest version (v0.3.1).", 'ok'],
    [{ phase: 'available', message: 'Zarn Suite 0.3.2 is available. You\'re on 0.3.1.', version: '0.3.2' }, {},
      'Zarn Suite 0.3.2 is available. You\'re on 0.3.1.', ''],
    [{ phase: 'downloading', message: 'Downloading…', version: '0.3.2', downloaded: 333, total: 1000 }, {},
      'Downloading 33% — Zarn Suite will restart automatically.', ''],
    [{ phase: 'downloading', message: 'Downloading…', version: '0.3.2', downloaded: 500, total: 0 }, {},
      'Downloading… — Zarn Suite will restart automatically.', ''],
    [{ phase: 'error', message: 'Something went wrong. Please try again.' }, {}, 'Something went wrong. Please try again.', 'bad'],
    [{ phase: 'current', message: "You're on the latest version (v0.3.1)." }, { pendingVersion: '0.3.2' },
      'Zarn Suite 0.3.2 is installed. It will start the next time you open Zarn Suite.', 'ok'],
    [{ phase: 'error', message: 'x' }, { pendingVersion: '0.3.2' },
      'Zarn Suite 0.3.2 is installed. It will start the next time you open Zarn Suite.', 'ok']
  ];
  const w = await open(t, 'settings.html');
  for (const scheme of ['light', 'dark']) {
    await w.page.emulateMedia({ colorScheme: scheme });
    const tokens = scheme === 'light' ? LIGHT : DARK;
    // Every case in light; in dark only those with a tone.
    for (const [status, prefs, text, tone] of cases.filter((c) => scheme === 'light' || c[3])) {
      w.kit.state = kitState({ status, prefs });
      await w.page.reload();
      await w.waitText('#heading', 'Zarn Suite Settings');
      await w.waitText('#status', text);
      const label = `${scheme} ${status.phase} ${JSON.stringify(prefs)}`;
      assert.equal(await w.page.$eval('#status', (n) => n.className), tone ? `status ${tone}` : 'status', label);
      if (tone) assert.equal(await w.color('#status'), tokens[tone], label);
      const busy = status.phase === 'checking' || status.phase === 'downloading';
      assert.equal(await w.page.isDisabled('#check-now'), busy, label);
    }
  }
});

test('polls every 900 ms while checking or downloading and stops on another phase', T, async (t) => {
  const w = await open(t, 'settings.html', { clock: true, state: kitState({ status: { phase: 'checking' } }) });
  await w.waitText('#status', 'Checking…');
  const first = w.kit.count('/api/state');
  await w.page.clock.runFor(899);
  assert.equal(w.kit.count('/api/state'), first, 'no poll before 900 ms');
  await w.page.clock.runFor(1);
  await w.waitRequests('/api/state', first + 1);
  w.kit.state = kitState({ status: { phase: 'downloading', version: '0.3.2', downloaded: 1, total: 4 } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', 'Downloading 25% — Zarn Suite will restart automatically.');
  w.kit.state = kitState({ status: { phase: 'error', message: 'Update failed here.' } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', 'Update failed here.');
  assert.equal(await w.page.isDisabled('#check-now'), false);
  const stopped = w.kit.count('/api/state');
  await w.page.clock.runFor(5000);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(w.kit.count('/api/state'), stopped, 'polling stopped');

  // "Check now" renders its reply and starts polling again.
  w.kit.onCheck = (kit) => { kit.state = kitState({ status: { phase: 'checking', message: 'Checking for updates…' } }); };
  await w.page.click('#check-now');
  await w.waitText('#status', 'Checking…');
  assert.equal(await w.page.isDisabled('#check-now'), true);
  await w.page.clock.runFor(900);
  await w.waitRequests('/api/state', stopped + 1);
});

// The kit stays busy while its update prompt waits for an answer: the page keeps asking, so
// the download that "Update now" starts shows here, and it stops once the kit is idle.
test('follows an update through its prompt and download until the kit is idle', T, async (t) => {
  const available = "Zarn Suite 0.3.2 is available. You're on 0.3.1.";
  const w = await open(t, 'settings.html', { clock: true, state: kitState({ status: { phase: 'current', message: 'x' } }) });
  await w.waitText('#status', 'x');
  w.kit.onCheck = (kit) => { kit.state = kitState({ busy: true, status: { phase: 'checking', message: 'Checking for updates…' } }); };
  await w.page.click('#check-now');
  await w.waitText('#status', 'Checking…');

  // The prompt is open: another phase, but the kit is still busy.
  w.kit.state = kitState({ busy: true, status: { phase: 'available', message: available, version: '0.3.2' } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', available);
  assert.equal(await w.page.isDisabled('#check-now'), true, 'no second check while the prompt is open');
  const asked = w.kit.count('/api/state');
  await w.page.clock.runFor(2700);
  await w.waitRequests('/api/state', asked + 3);

  // "Update now" in the prompt.
  w.kit.state = kitState({ busy: true, status: { phase: 'downloading', message: 'Downloading…', version: '0.3.2', downloaded: 60, total: 100 } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', 'Downloading 60% — Zarn Suite will restart automatically.');

  // Installed for the next launch: the task has ended.
  w.kit.state = kitState({ prefs: { pendingVersion: '0.3.2' }, status: { phase: 'installed', message: 'Installed.', version: '0.3.2' } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', 'Zarn Suite 0.3.2 is installed. It will start the next time you open Zarn Suite.');
  assert.equal(await w.page.isDisabled('#check-now'), false);
  const stopped = w.kit.count('/api/state');
  await w.page.clock.runFor(5000);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(w.kit.count('/api/state'), stopped, 'polling stopped');
});

// The reply of "/api/check" is read as the check starts, so it may still show the last
// outcome: the page asks again until the check's own outcome is in.
test('"Check now" against a failing mirror shows the failure, not the previous result', T, async (t) => {
  const latest = "You're on the latest version (v0.3.1).";
  const failed = "Couldn't reach the update server — check your internet connection and try again.";
  const w = await open(t, 'settings.html', {
    clock: true, state: kitState({ status: { phase: 'current', message: latest } })
  });
  await w.waitText('#status', latest);
  // The task has claimed the check but not yet moved the phase; the mirror then answers 500.
  w.kit.onCheck = (kit) => { kit.state = kitState({ busy: true, status: { phase: 'current', message: latest } }); };
  await w.page.click('#check-now');
  await w.waitRequests('/api/check');
  // The page handles the reply in real time while its clock stands: step the clock until it asks.
  const polled = w.kit.count('/api/state');
  for (let step = 0; step < 20 && w.kit.count('/api/state') === polled; step++) {
    await w.page.clock.runFor(900);
    await new Promise((r) => setTimeout(r, 100));
  }
  await w.waitRequests('/api/state', polled + 1);
  assert.equal(await w.text('#status'), latest);
  w.kit.state = kitState({ status: { phase: 'error', message: failed } });
  await w.page.clock.runFor(900);
  await w.waitText('#status', failed);
  assert.equal(await w.color('#status'), LIGHT.bad);
  const stopped = w.kit.count('/api/state');
  await w.page.clock.runFor(5000);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(w.kit.count('/api/state'), stopped, 'polling stopped');

  // A check that ended with the same phase and message before the page asked again: the
  // reply says no check runs, so the page stops at once.
  w.kit.onCheck = (kit) => { kit.state = kitState({ status: { phase: 'error', message: failed } }); };
  await w.page.click('#check-now');
  await w.waitRequests('/api/check', 2);
  await new Promise((r) => setTimeout(r, 500));
  await w.page.clock.runFor(5000);
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(w.kit.count('/api/state'), stopped, 'no polling after a finished check');
});

test('actions ask their routes; Copy confirms for 1,600 ms; Escape closes', T, async (t) => {
  const w = await open(t, 'settings.html', { clock: true, state: kitState({ showSignOut: true }) });
  await w.waitText('#heading', 'Zarn Suite Settings');

  await w.page.click('#auto-check');
  await w.waitRequests('/api/set');
  assert.deepEqual(w.kit.last('/api/set').query, { key: 'autoCheck', value: 'false' });
  assert.equal(await w.page.isChecked('#auto-check'), false);

  // The checkbox shows what the kit stored: a failed enable comes back unchecked.
  w.kit.launchAtLoginWorks = false;
  await w.page.click('#launch-at-login');
  await w.waitRequests('/api/set', 2);
  assert.deepEqual(w.kit.last('/api/set').query, { key: 'launchAtLogin', value: 'true' });
  await w.page.waitForFunction(() => !document.getElementById('launch-at-login').checked);
  w.kit.launchAtLoginWorks = true;
  await w.page.click('#launch-at-login');
  await w.waitRequests('/api/set', 3);
  await w.page.waitForFunction(() => document.getElementById('launch-at-login').checked);

  await w.page.click('[data-value="light"]');
  await w.waitRequests('/api/set', 4);
  assert.deepEqual(w.kit.last('/api/set').query, { key: 'appearance', value: 'light' });
  await w.page.waitForSelector('[data-value="light"][aria-pressed="true"]');

  await w.page.click('#open-logs');
  await w.waitRequests('/api/logs');
  await w.page.click('#sign-out');
  await w.waitRequests('/api/signout');

  await w.page.click('#copy');
  await w.waitRequests('/api/copy');
  await w.waitText('#copied', 'Copied to the clipboard.');
  await w.page.clock.runFor(1599);
  assert.equal(await w.text('#copied'), 'Copied to the clipboard.');
  await w.page.clock.runFor(1);
  await w.waitText('#copied', '');

  await w.page.keyboard.press('Escape');
  await w.waitRequests('/api/close');
  assert.deepEqual(w.kit.last('/api/close').query, { window: 'zarn-settings' });
  assert.ok(w.kit.requests.every((r) => r.method === 'GET'));
});

test('light and dark screenshots', T, async (t) => {
  for (const scheme of ['light', 'dark']) {
    const w = await open(t, 'settings.html', {
      colorScheme: scheme,
      state: kitState({ showSignOut: true, prefs: { lastChecked: 1780000000 },
        status: { phase: 'current', message: "You're on the latest version (v0.3.1)." } })
    });
    await w.waitText('#heading', 'Zarn Suite Settings');
    const bg = await w.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, scheme === 'light' ? 'rgb(246, 247, 249)' : 'rgb(25, 28, 32)');
    // Everything fits the window without scrolling.
    assert.ok(await w.page.evaluate(() => document.documentElement.scrollHeight <= innerHeight));
    await w.screenshot(`kit-settings-${scheme}.png`);
  }
});

test('every control shows its whole ring under Tab, the chosen appearance too', T, async (t) => {
  const { ringProblems } = require('../focus-ring');
  for (const scheme of ['light', 'dark']) {
    const w = await open(t, 'settings.html', { colorScheme: scheme, state: kitState({ showSignOut: true, prefs: { appearance: 'dark' } }) });
    await w.waitText('#heading', 'Zarn Suite Settings');
    const problems = [];
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await w.page.keyboard.press('Tab');
      const id = await w.page.evaluate(() => document.activeElement.id || document.activeElement.dataset.value || '');
      if (!id || seen.includes(id)) break;
      seen.push(id);
      problems.push(...await ringProblems(w.page));
      if (id === 'dark') await w.screenshot(`kit-settings-ring-dark-${scheme}.png`);
    }
    assert.deepEqual(seen, ['check-now', 'auto-check', 'sign-out', 'launch-at-login', 'system', 'light', 'dark', 'open-logs', 'copy'], scheme);
    assert.deepEqual(problems, [], scheme);
  }
});

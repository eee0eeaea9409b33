'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { useKitBrowser, kitState, LIGHT, DARK } = require('./kit-harness');

const { open } = useKitBrowser();
const T = { timeout: 90000 };

const bar = (w) => w.page.$eval('#bar', (n) => ({ indeterminate: n.classList.contains('indeterminate'), width: n.style.width }));

test('starts indeterminate and shows each phase', T, async (t) => {
  let release;
  const w = await open(t, 'progress.html', { clock: true, gate: new Promise((r) => { release = r; }) });
  // Before the first reply.
  await w.waitRequests('/api/state');
  assert.equal(await w.text('#heading'), 'Updating…');
  assert.equal(await w.text('#detail'), 'Starting download…');
  assert.deepEqual(await bar(w), { indeterminate: true, width: '' });
  release();
  const cases = [
    [{ phase: 'downloading', version: '0.3.2', downloaded: 2, total: 3 }, 'Updating Zarn Suite to 0.3.2…',
      'Downloading 67% — Zarn Suite will restart automatically.', { indeterminate: false, width: '67%' }, false],
    [{ phase: 'downloading', version: '0.3.2', downloaded: 9, total: 0 }, 'Updating Zarn Suite to 0.3.2…',
      'Downloading… — Zarn Suite will restart automatically.', { indeterminate: true, width: '' }, false],
    [{ phase: 'error', version: '0.3.2', message: 'The signature does not match.' }, 'Updating Zarn Suite to 0.3.2…',
      'The signature does not match.', null, true],
    [{ phase: 'installed', version: '0.3.2', message: 'Restarting…' }, 'Updating Zarn Suite to 0.3.2…',
      'Restarting…', { indeterminate: false, width: '100%' }, false],
    [{ phase: 'checking' }, 'Updating Zarn Suite…',
      'Downloading… — Zarn Suite will restart automatically.', { indeterminate: true, width: '' }, false]
  ];
  for (const [status, heading, detail, shape, bad] of cases) {
    w.kit.state = kitState({ status });
    await w.page.clock.runFor(600);
    await w.waitText('#detail', detail);
    await w.waitText('#heading', heading);
    if (shape) assert.deepEqual(await bar(w), shape, status.phase);
    assert.equal(await w.page.$eval('#detail', (n) => n.classList.contains('bad')), bad, status.phase);
    if (bad) assert.equal(await w.color('#detail'), LIGHT.bad);
  }
});

test('polls every 600 ms from load and never stops', T, async (t) => {
  const w = await open(t, 'progress.html', { clock: true, state: kitState({ status: { phase: 'installed', version: '0.3.2' } }) });
  await w.waitRequests('/api/state', 1);
  await w.waitText('#detail', 'Restarting…');
  await w.page.clock.runFor(599);
  assert.equal(w.kit.count('/api/state'), 1);
  for (let k = 2; k <= 5; k++) {
    await w.page.clock.runFor(k === 2 ? 1 : 600);
    await w.waitRequests('/api/state', k);
  }
});

test('light and dark screenshots', T, async (t) => {
  for (const scheme of ['light', 'dark']) {
    const w = await open(t, 'progress.html', {
      colorScheme: scheme, state: kitState({ status: { phase: 'downloading', version: '0.3.2', downloaded: 42, total: 100 } })
    });
    await w.waitText('#detail', 'Downloading 42% — Zarn Suite will restart automatically.');
    const bg = await w.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, scheme === 'light' ? 'rgb(246, 247, 249)' : 'rgb(25, 28, 32)');
    assert.equal(await w.page.$eval('#bar', (n) => getComputedStyle(n).backgroundColor), (scheme === 'light' ? LIGHT : DARK).accent);
    assert.ok(await w.page.evaluate(() => document.documentElement.scrollHeight <= innerHeight));
    await w.page.waitForTimeout(250);  // the bar's width transition
    await w.screenshot(`kit-progress-${scheme}.png`);
  }
});

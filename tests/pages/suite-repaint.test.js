'use strict';
// Repaints of the same view (data answers, focus reloads, a redrawn guide) rebuild the
// content without restarting its entry animations or the overlay's opening motion, and
// keep the voucher box's focus and caret; navigation starts the entry animations anew.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser } = require('./harness');
const F = require('./suite-fixtures');

const { open } = useBrowser();

function openSuite(t, o = {}) {
  return open(t, {
    flavour: 'real', suiteUi: true, viewport: { width: 1280, height: 800 },
    answers: F.suiteAnswers(o.answers), storage: o.storage === null ? undefined : F.quiet(o.storage)
  });
}

// The animations of the given names, as [name, progress] with progress 0…1.
const animations = (p, names) => p.evaluate((n) => document.getAnimations()
  .filter((a) => n.includes(a.animationName))
  .map((a) => [a.animationName, a.effect.getComputedTiming().progress]), names);
const ENTRY = ['cst-draw', 'cst-rise', 'star-flare'];
const OPENING = ['ov-fade', 'ov-pop'];
const settled = (p, names) => p.waitForFunction((n) => {
  const list = document.getAnimations().filter((a) => n.includes(a.animationName));
  return list.length > 0 && list.every((a) => a.playState === 'finished');
}, names, { timeout: 10000 });
const unfinished = (list) => list.filter(([, progress]) => progress !== 1);
// The animation timeline's time now, and the names of the given animations started since
// such a time (one still waiting to start counts): a restart shows however late the check
// comes, even once the animation has run to its end.
const now = (p) => p.evaluate(() => document.timeline.currentTime);
const startedSince = (p, names, since) => p.evaluate(([n, t]) => document.getAnimations()
  .filter((a) => n.includes(a.animationName) && (a.startTime === null || a.startTime >= t))
  .map((a) => a.animationName).sort(), [names, since]);

test('repaints of Home join the finished entry animations; navigating starts them again', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.cst-home .cst-node');
  await w.waitCalls('connections_cmd');
  await settled(p, ENTRY);
  const before = await animations(p, ENTRY);
  assert.ok(before.some(([n]) => n === 'cst-rise') && before.some(([n]) => n === 'star-flare'), JSON.stringify(before));

  const repaints = [
    ['a connections answer', async () => {
      const n = (await w.calls('connections_cmd')).length;
      await p.evaluate(() => window.ZARN_HUB.reload('connections'));
      await w.waitCalls('connections_cmd', n + 1);
    }],
    ['a focus reload', async () => {
      const n = (await w.calls('shelf_load')).length;
      await w.focusWindow();
      await w.waitCalls('shelf_load', n + 1);
    }]
  ];
  for (const [what, repaint] of repaints) {
    await p.$eval('.cst-home', (e) => { e.dataset.old = '1'; });
    const mark = await now(p);
    await repaint();
    await p.waitForSelector('.cst-home:not([data-old])');
    const after = await animations(p, ENTRY);
    assert.equal(after.length, before.length, what);
    assert.deepEqual(unfinished(after), [], `${what} restarted entry animations`);
    assert.deepEqual(await startedSince(p, ENTRY, mark), [], `${what} restarted entry animations`);
  }

  const mark = await now(p);
  await p.click('.s-nav[data-filter="featured"]');
  await p.click('.s-nav[data-filter="all"]');
  await p.waitForSelector('.cst-home .cst-node');
  await p.waitForFunction(() => document.documentElement.classList.contains('entered'));
  const anew = await startedSince(p, ENTRY, mark);
  assert.ok(anew.includes('cst-rise') && anew.includes('star-flare'), `navigation runs the entry animations: ${anew}`);
});

test('an open guide redrawn by data or a step keeps its scrim and dialog: no second fade or pop', LIMIT, async (t) => {
  const w = await openSuite(t, { storage: null });
  const p = w.page;
  await p.waitForSelector('.guide');
  await w.waitCalls('connections_cmd');
  await settled(p, OPENING);
  await p.evaluate(() => {
    const scrim = document.querySelector('#overlay-root > .ov-scrim');
    scrim.__kept = true;
    scrim.firstElementChild.__kept = true;
  });
  const kept = () => p.evaluate(() => {
    const scrim = document.querySelector('#overlay-root > .ov-scrim');
    return !!scrim && scrim.__kept === true && scrim.firstElementChild.__kept === true;
  });

  const n = (await w.calls('shelf_load')).length;
  await p.$eval('.guide-body', (e) => { e.dataset.old = '1'; });
  let mark = await now(p);
  await w.focusWindow();
  await w.waitCalls('shelf_load', n + 1);
  await p.waitForSelector('.guide-body:not([data-old])');
  assert.equal(await kept(), true, 'the focus reload rebuilt the guide inside its dialog');
  assert.deepEqual(unfinished(await animations(p, OPENING)), []);
  assert.deepEqual(await startedSince(p, OPENING, mark), [], 'the focus reload fades or pops the guide in again');

  mark = await now(p);
  await p.click('.guide [data-primary]');
  await p.waitForSelector('.guide[data-step="apps"]');
  assert.equal(await kept(), true, 'a step keeps the dialog');
  assert.deepEqual(unfinished(await animations(p, OPENING)), []);
  assert.deepEqual(await startedSince(p, OPENING, mark), [], 'a step fades or pops the guide in again');
  assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Continue');

  // Another overlay is an opening of its own.
  mark = await now(p);
  await p.keyboard.press('Control+K');
  await p.waitForSelector('.palette');
  assert.deepEqual(await startedSince(p, OPENING, mark), ['ov-fade', 'ov-pop'], 'the palette fades and pops in');
});

test('a focus reload while typing a voucher keeps the focus, the text and the caret', LIMIT, async (t) => {
  const w = await openSuite(t);
  const p = w.page;
  await p.waitForSelector('.nudge');
  await p.click('.s-nav[data-filter="account"]');
  await p.waitForSelector('.al-input');
  await p.click('.al-input');
  await p.keyboard.type('ZA-2026-GIFT');
  await p.$eval('.al-input', (i) => i.setSelectionRange(3, 7, 'backward'));
  await p.$eval('.allowance-page', (e) => { e.dataset.old = '1'; });
  const n = (await w.calls('shelf_load')).length;
  await w.focusWindow();
  await w.waitCalls('shelf_load', n + 1);
  await p.waitForSelector('.allowance-page:not([data-old]) .al-input');
  await p.waitForFunction(() => document.activeElement && document.activeElement.classList.contains('al-input'));
  assert.deepEqual(await p.$eval('.al-input', (i) => [i.value, i.selectionStart, i.selectionEnd, i.selectionDirection]),
    ['ZA-2026-GIFT', 3, 7, 'backward']);
  // Typing goes on where the caret was.
  await p.keyboard.type('X');
  assert.equal(await p.$eval('.al-input', (i) => i.value), 'ZA-X-GIFT');
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser, fixtures: f, STOREFRONT } = require('./harness');

const { open } = useBrowser();

const real = (id, over = {}) => f.entry(id, {
  art: { real: true, hero: { src: `/art/${id}-hero.png` }, cover: { src: `/art/${id}.png` } }, ...over });

test('featured hero: none without candidates, one without picks, picks switch the hero', LIMIT, async (t) => {
  const cases = [
    { entries: [f.entry('a'), real('b', { mode: 'web' }), f.entry('c', { art: { real: true, hero: { src: '/h.png', generated: true } } }),
      f.entry('d', { art: { real: false, hero: { src: '/h.png' } } }), f.entry('e', { art: { real: true, hero: { src: 'https://evil.example/h.png' } } })], hero: null },
    { entries: [f.entry('a'), real('b')], hero: 'B', picks: 0 },
    { entries: [real('p', { order: 2 }), real('q', { order: 1 }), real('r', { order: 3 })], hero: 'Q', picks: 3 }
  ];
  for (const c of cases) {
    const w = await open(t, { answers: { shelf_load: { value: f.shelf(c.entries) } } });
    await w.page.waitForSelector('#grid .tile');
    const hero = await w.page.$('.hero .hero-name');
    assert.equal(hero ? await hero.textContent() : null, c.hero);
    if (c.picks !== undefined) assert.equal(await w.page.locator('.picks .pick').count(), c.picks);
    if (c.picks) {
      assert.equal(await w.page.getAttribute('.picks', 'aria-label'), 'Choose a featured entry');
      await w.page.click('.pick[data-id="r"]');
      await w.waitText('.hero .hero-name', 'R');
      assert.equal(await w.page.getAttribute('.pick[data-id="r"]', 'aria-selected'), 'true');
      assert.equal(await w.text('.hero .eyebrow'), 'Business app · v1.0.0');
    }
  }
});

test('item page: side box, detail rows, other platforms and links; Back and a vanished entry return home', LIMIT, async (t) => {
  const e = f.entry('ledger', {
    name: 'Ledger', featured: true, repo: 'git.example/ledger', engine: 'Qt', credits: 'Pat', about: ' First.\n\n Second. ',
    features: ['Fast', 'Small'], controls: '- Cmd+N new\n- Cmd+S save',
    release: { version: '1.4.0', pub_date: '2026-03-04', notes: null },
    targets: [...f.entry('x').targets, { platform: 'windows-x86_64', label: 'Windows', url: 'https://dl.example/l.exe', kind: 'exe', size: 2048, signing: 'unsigned' }],
    links: [{ label: 'Website', url: 'https://ledger.example' }, { label: 'No url' }]
  });
  const s = f.shelf([e], { ledger: f.installed('ledger', '1.4.0', { installed_build: '12', version_source: 'live' }) });
  const w = await open(t, { clock: true, answers: { shelf_load: { value: s }, open_url_cmd: { value: null } } });
  await w.page.waitForSelector('#grid .tile');
  await w.page.focus('.tile');
  await w.page.keyboard.press('Enter');
  await w.page.waitForSelector('#detail:not([hidden]) .side-box');
  assert.equal(await w.text('#view-title'), 'Ledger');
  assert.equal(await w.page.isVisible('#back'), true);
  assert.equal(await w.page.isVisible('#grid'), false);
  assert.equal(await w.text('.crumb'), 'Suite › Featured');
  assert.equal(await w.text('.side-title'), 'On this Mac');
  assert.equal(await w.text('.release-line'), 'Version 1.4.0 · 4 Mar 2026');
  assert.deepEqual(await w.page.$$eval('#detail .about', (p) => p.map((x) => x.textContent)), ['First.', 'Second.']);
  assert.deepEqual(await w.page.$$eval('#detail .bullets li', (p) => p.map((x) => x.textContent)), ['Fast', 'Small', 'Cmd+N new', 'Cmd+S save']);
  assert.equal(await w.text('#detail .no-shots'), 'No screenshots yet. The cover is a typographic placeholder, not a picture of the thing.');
  assert.equal(await w.text('#detail .credits'), 'Art: Pat');
  assert.deepEqual(await w.page.$$eval('.item-rows dt', (d) => d.map((x) => [x.textContent, x.nextElementSibling.textContent])), [
    ['Installed', '1.4.0 (build 12)'], ['Location', '/Applications/ledger.app'], ['Matched by', 'bundle-id'],
    ['Version from', 'the live release feed'], ['Download', '5.0 MB · .tar.gz'], ['Build', 'macOS (Apple silicon)']]);
  assert.deepEqual(await w.page.$$eval('.side-box .btn', (b) => b.map((x) => x.textContent)),
    ['Open', 'Download Windows in your browser', 'Website ↗']);
  assert.equal(await w.page.getAttribute('.side-box [data-action="open"]', 'class'), 'btn btn-primary btn-lg btn-block');
  assert.match(await w.text('.side-more .note'), /^Unsigned 2\.0 KB$/);
  assert.equal(await w.text('.side-box > p.muted'), 'Source: git.example/ledger');

  await w.page.click('.side-box [data-action="link"]');
  await w.waitText('.side-box [data-action="link"]', 'Done');
  await w.page.click('.side-box [data-action="download"]');
  assert.deepEqual((await w.calls('open_url_cmd')).map((c) => c.args), [{ url: 'https://ledger.example' }, { url: 'https://dl.example/l.exe' }]);
  await w.page.clock.runFor(2500);
  await w.waitText('.side-box [data-action="link"]', 'Website ↗');

  await w.page.click('#back');
  await w.page.waitForSelector('#grid:not([hidden]) .tile');
  assert.equal(await w.text('#view-title'), 'Home');

  await w.page.evaluate(() => window.ZARN_APP.openItem('ledger'));
  await w.answer('shelf_load', { value: f.shelf([f.entry('other')]) });
  await w.page.click('#rescan');
  await w.page.waitForSelector('#grid:not([hidden]) .tile[data-id="other"]');
  assert.deepEqual(await w.page.evaluate(() => window.ZARN_APP.view()), { kind: 'home' });
  assert.equal(await w.page.isVisible('#detail'), false);
});

test('screenshots open the lightbox on the accepted list; keys step it and Escape closes one layer at a time', LIMIT, async (t) => {
  const e = f.entry('ledger', { name: 'Ledger', art: { real: false, screenshots: [
    { src: '/s1.png' }, { src: 'https://evil.example/s2.png' }, { src: `${STOREFRONT}/s3.png` }] } });
  const w = await open(t, { answers: { shelf_load: { value: f.shelf([e]) } } });
  await w.page.waitForSelector('#grid .tile');
  await w.page.evaluate(() => window.ZARN_APP.openItem('ledger'));
  await w.page.waitForSelector('#detail .shot');
  assert.deepEqual(await w.page.$$eval('#detail .shot', (b) => b.map((x) => x.getAttribute('aria-label'))),
    ['Open screenshot 1 of 2 full size', 'Open screenshot 2 of 2 full size']);
  assert.equal(await w.page.getAttribute('#detail .shot:nth-child(2) img', 'alt'), 'Ledger screenshot 2');
  await w.page.click('#detail .shot:nth-child(2)');
  await w.page.waitForSelector('#lightbox:not([hidden])');
  assert.equal(await w.text('#lb-count'), '2 / 2');
  assert.equal(await w.page.getAttribute('#lb-img', 'src'), `${STOREFRONT}/s3.png`);
  assert.equal(await w.page.evaluate(() => document.activeElement.id), 'lb-close');
  await w.page.keyboard.press('ArrowRight');
  assert.equal(await w.text('#lb-count'), '1 / 2');
  await w.page.keyboard.press('ArrowLeft');
  assert.equal(await w.text('#lb-count'), '2 / 2');
  await w.page.keyboard.press('Escape');
  assert.equal(await w.page.isVisible('#lightbox'), false);
  assert.equal(await w.page.isVisible('#detail'), true, 'Escape closed only the lightbox');
  await w.page.keyboard.press('Escape');
  assert.equal(await w.page.isVisible('#detail'), false);

  // A single image hides the steps; a click on the backdrop closes.
  await w.page.evaluate((u) => window.ZARN_APP.openLightbox([u, 'https://evil.example/x.png'], 0), `${STOREFRONT}/s1.png`);
  assert.equal(await w.text('#lb-count'), '1 / 1');
  assert.equal(await w.page.isVisible('#lb-next'), false);
  await w.page.mouse.click(5, 400);
  assert.equal(await w.page.isVisible('#lightbox'), false);
  assert.ok(!w.art.some((u) => u.includes('evil')));
});

test('search, filters and self-drawn sections in the built-in home view', LIMIT, async (t) => {
  const s = f.shelf([
    f.entry('ledger', { name: 'Ledger', featured: true, order: 2 }),
    f.entry('roster', { name: 'Roster', tagline: 'Shift plans', order: 1 }),
    f.entry('atlas', { name: 'Atlas', engine: 'Godot', order: 1 })
  ]);
  const w = await open(t, { answers: { shelf_load: { value: s } } });
  await w.page.waitForSelector('#grid .tile');
  const shelves = () => w.page.$$eval('#grid .shelf', (ss) => ss.map((x) => [x.dataset.shelf, [...x.querySelectorAll('.tile')].map((t) => t.dataset.id)]));
  assert.deepEqual(await shelves(), [['featured', ['ledger']], ['more', ['roster', 'atlas']]]);

  const search = async (q) => w.page.evaluate((v) => {
    const s = document.getElementById('search');
    s.value = v;
    s.dispatchEvent(new Event('input'));
  }, q);
  await search('  shift ');
  assert.equal(await w.text('#view-title'), 'Search: shift');
  assert.deepEqual(await shelves(), [['results', ['roster']]]);
  await search('GODOT');
  assert.deepEqual(await shelves(), [['results', ['atlas']]]);
  await search('zzz');
  assert.equal(await w.text('#grid .panel h2'), 'Nothing matches “zzz”');

  await w.page.evaluate(() => window.ZARN_APP.setFilter('featured'));
  assert.equal(await w.page.inputValue('#search'), '');
  assert.equal(await w.text('#view-title'), 'Featured');
  assert.deepEqual(await shelves(), [['featured', ['ledger']]]);
  await search('roster');
  assert.equal(await w.text('#grid .panel h2'), 'Nothing matches “roster”', 'search stays within the section');

  await w.page.evaluate(() => window.ZARN_APP.setFilter('updates'));
  assert.equal(await w.text('#grid .panel h2'), 'Everything is up to date');

  await w.page.evaluate(() => window.ZARN_APP.setFilter('connections'));
  await search('ledger');
  assert.equal(await w.text('#view-title'), 'Connections');
  assert.equal(await w.text('#grid'), 'Connections page');
});

test('an empty catalog and a page without any flavour', LIMIT, async (t) => {
  const w = await open(t, { flavour: 'none', answers: { shelf_load: { value: f.shelf([f.entry('a', { name: 'A' }), f.entry('g', { kind: 'game', name: 'G' })]) } } });
  await w.page.waitForSelector('#grid .tile');
  await w.waitText('#version', 'Zarn Library 0.3.1');
  assert.deepEqual(await w.page.$$eval('#grid .shelf', (ss) => ss.map((x) => x.dataset.shelf)), ['games', 'business']);
  await w.answer('shelf_load', { value: f.shelf([]) });
  await w.page.click('#rescan');
  await w.waitText('#grid .panel h2', 'The shelf is empty');
  assert.equal(await w.text('#grid .panel p'), 'The catalog loaded but lists nothing. Try Rescan in a minute.');
});

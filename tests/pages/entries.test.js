'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { LIMIT, useBrowser, fixtures: f, STOREFRONT } = require('./harness');

const { open } = useBrowser();

test('entry state labels for updates, rebuilds, unverified builds and the rest', LIMIT, async (t) => {
  const w = await open(t);
  await w.page.waitForSelector('#grid .tile');
  const host = f.entry('x');
  const noHost = f.entry('y', { targets: [{ platform: 'windows-x86_64', kind: 'exe', url: 'u' }] });
  const up = (o) => f.installed('x', '1.0', { status: 'update-available', ...o });
  const cases = [
    [host, up({ installed_version: '1.4.0', installed_build: '41', latest_version: '1.4.0', latest_build: '57' }), 'update', 'Update build 41 → 57'],
    [host, up({ installed_version: '1.4.0', installed_build: null, latest_version: '1.4.0', latest_build: '57' }), 'update', 'Update build ? → 57'],
    [host, up({ installed_version: null, latest_version: '1.2' }), 'update', 'Update → 1.2'],
    [host, up({ installed_version: '1.0', latest_version: '1.2', latest_build: '9' }), 'update', 'Update 1.0 → 1.2'],
    [f.entry('x', { release: null }), up({ installed_version: '1.0', latest_version: null }), 'update', 'Update 1.0 → new'],
    [host, f.installed('x', '1.4.0', { build_unverified: true }), 'installed', 'Installed 1.4.0 (build unverified)'],
    [host, f.installed('x', '1.4.0', { installed_build: '12' }), 'installed', 'Installed 1.4.0 (build 12)'],
    [host, f.installed('x', null, { installed_build: '12' }), 'installed', 'Installed'],
    [f.entry('x', { mode: 'web', targets: null }), f.status('x', { status: 'web' }), 'web', 'Opens in your browser'],
    [host, f.status('x'), 'available', 'Not installed'],
    [noHost, f.status('y', { status: 'no-build' }), 'none', 'Not packaged yet']
  ];
  const got = await w.page.evaluate((cs) => cs.map(([e, s]) => window.ZARN_APP.stateOf(e, s)), cases);
  assert.deepEqual(got, cases.map((c) => ({ key: c[2], label: c[3] })));
});

test('version labels, byte counts, badges and platform pills', LIMIT, async (t) => {
  const w = await open(t);
  await w.page.waitForSelector('#grid .tile');
  const r = await w.page.evaluate(() => {
    const A = window.ZARN_APP;
    const pills = (e) => A.platformPills(e).map((p) => p.textContent);
    const badge = (s, l) => { const b = A.badgeEl(s, l); return b && [b.className, b.textContent, b.title]; };
    return {
      versions: [A.versionLabel('1.2', null), A.versionLabel('1.2', '1.2'), A.versionLabel('1.2', '40'), A.versionLabel(null, '40'), A.versionLabel(null, null)],
      bytes: [0, 1023, 1024, 1536, 1048576, 5 * 1024 ** 3, 2 * 1024 ** 5].map(A.human),
      badges: [badge('estate-signed'), badge('odd-signing', 'Custom seal'), badge('odd-signing'), badge(null, 'x')],
      pills: [
        pills({ id: 'p', mode: 'download', targets: [{ platform: 'darwin-aarch64' }, { platform: 'darwin-x86_64' }, { platform: 'windows-x86_64' }, { platform: 'linux-x86_64' }, { platform: 'freebsd' }] }),
        pills({ id: 'q', mode: 'download', targets: null }),
        pills({ id: 'r', mode: 'web' })
      ]
    };
  });
  assert.deepEqual(r.versions, ['1.2', '1.2', '1.2 (build 40)', 'build 40', '']);
  assert.deepEqual(r.bytes, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1.0 MB', '5.0 GB', '2048.0 TB']);
  assert.deepEqual(r.badges, [
    ['badge b-signed', 'Signed', 'Carries the Zarn Studio signature but not Apple’s notarisation, so macOS may still warn on first open.'],
    ['badge b-unsigned', 'Custom seal', 'Custom seal'],
    ['badge b-unsigned', 'odd-signing', 'odd-signing'],
    null
  ]);
  assert.deepEqual(r.pills, [['macOS', 'Windows', 'Linux', 'freebsd'], ['Not packaged yet'], ['Browser']]);
});

test('the art resolver accepts only the storefront origin', LIMIT, async (t) => {
  const w = await open(t);
  await w.page.waitForSelector('#grid .tile');
  const srcs = ['/art/a.png', 'art/b.png', `${STOREFRONT}/c.png`, 'https://evil.example/d.png', '//evil.example/e.png',
    `${STOREFRONT.replace('https:', 'http:')}/f.png`, `${STOREFRONT}.evil.example/g.png`, 'javascript:alert(1)',
    'data:image/png;base64,AAAA', 'https://[bad', '', null, 42];
  const got = await w.page.evaluate((list) => list.map((s) => window.ZARN_APP.artUrl(s)), srcs);
  assert.deepEqual(got, [`${STOREFRONT}/art/a.png`, `${STOREFRONT}/art/b.png`, `${STOREFRONT}/c.png`,
    null, null, null, null, null, null, null, null, null, null]);
});

test('markup in shelf texts shows literally and foreign art is never requested', LIMIT, async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">Evil <b>bold</b>';
  const e = f.entry('evil', {
    name: evil, tagline: '<script>window.__pwned=2</script>tag', about: '<i>about</i>', features: ['<u>f</u>'],
    engine: '<em>engine</em>',
    art: { real: true, cover: { src: 'https://evil.example/cover.png' }, icon: { src: '//evil.example/i.png' },
      hero: { src: 'https://evil.example/hero.png' }, screenshots: [{ src: 'https://evil.example/s.png' }] }
  });
  const w = await open(t, { answers: { shelf_load: { value: f.shelf([e]) }, launch_cmd: { reject: '<b>nope</b>' } } });
  await w.page.waitForSelector('#grid .tile');
  assert.equal(await w.text('.tile-name'), evil);
  assert.equal(await w.page.getAttribute('.tile', 'aria-label'), `${evil}, Not installed`);
  assert.equal(await w.page.getAttribute('.tile .ph', 'aria-label'), `${evil}: typographic placeholder, no art yet`);
  await w.page.click('.tile');
  await w.page.waitForSelector('#detail .item-title');
  assert.equal(await w.text('#view-title'), evil);
  assert.equal(await w.text('#detail .item-line'), '<script>window.__pwned=2</script>tag');
  assert.equal(await w.text('#detail .about'), '<i>about</i>');
  const injected = await w.page.evaluate(() => ({
    pwned: window.__pwned,
    tags: document.querySelectorAll('#grid b, #detail b, #detail i, #detail u, #detail em, #detail script, #grid script').length,
    imgs: [...document.querySelectorAll('img')].map((i) => i.getAttribute('src')).filter(Boolean)
  }));
  assert.deepEqual(injected, { pwned: undefined, tags: 0, imgs: [] });
  assert.equal(await w.page.locator('#detail .shot').count(), 0, 'a foreign screenshot is not listed');
  await w.page.waitForTimeout(200);
  assert.deepEqual(w.art, []);
  // Foreign requests fail the test in the harness's check.
});

test('placeholders take the entry palette, else the colour picked by the id hash', LIMIT, async (t) => {
  const palette = ['#1b2a4a', '#2d1b3d', '#10302c', '#3a2416', '#2a1520', '#152436', '#232323', '#1d2b13'];
  const hash = (id) => { let h = 0; for (const c of id) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32; return h; };
  const ids = ['ledger', 'roster', 'a-very-long-identifier-that-overflows-32-bits'];
  const entries = ids.map((id) => f.entry(id));
  entries.push(f.entry('own', { art: { palette: ['#010203', '#040506', '#070809'] } }));
  entries.push(f.entry('badpal', { art: { palette: ['red; background: url(https://evil.example/x)', '#fff', '#000'] } }));
  const w = await open(t, { answers: { shelf_load: { value: f.shelf(entries) } } });
  await w.page.waitForSelector('#grid .tile .ph');
  const got = await w.page.$$eval('#grid .tile', (els) => els.map((e) => [e.dataset.id, e.querySelector('.ph').style.getPropertyValue('--ph-bg')]));
  const want = ids.map((id) => [id, palette[hash(id) % 8]]);
  want.push(['own', '#010203'], ['badpal', palette[hash('badpal') % 8]]);
  assert.deepEqual(new Map(got), new Map(want));
  assert.notEqual(new Set(want.slice(0, 3).map((x) => x[1])).size, 1, 'the fixture ids spread over the palette');
});

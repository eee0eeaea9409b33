'use strict';
// Opens the main-window page in Debian's Chromium, served with its content security
// policy, against the fake page bridge. Every window is checked on close: no policy
// violation, no uncaught page error, no request to any host but the page's own and the
// storefront (whose images are answered here, never fetched).
const nodeTest = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startServer, STOREFRONT } = require('./server');
const fixtures = require('./fixtures');

const CHROMIUM = process.env.ZARN_CHROMIUM || '/usr/bin/chromium';
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  // Nothing leaves the machine even if a request slipped past the routes.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'
];
const BRIDGE_SCRIPT = path.join(__dirname, 'fake-bridge.js');
const FIXTURE_FLAVOUR = fs.readFileSync(path.join(__dirname, 'fixtures', 'flavour.js'), 'utf8');
// A 1 x 1 transparent PNG for every storefront image.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64');

// The options of every test: its own time limit (the runner's command-line limit is not
// in every Node this suite runs on).
const LIMIT = Object.freeze({ timeout: 60000 });
// How long a wait for the page (an element, a text, a call) may take before it fails: a
// guard for a busy machine, not a measure of the page.
const GUARD = 15000;

function defaultAnswers() {
  return {
    app_version: { value: '0.3.1' },
    shelf_load: { value: fixtures.basicShelf() }
  };
}

// Registers the browser and server for the calling test file; returns { open }.
function useBrowser() {
  let browser;
  let server;
  nodeTest.before(async () => {
    server = await startServer();
    // launch() gives every run a fresh temporary profile (--user-data-dir) of its own.
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true, chromiumSandbox: false });
  });
  nodeTest.after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });

  // open(t, options):
  //   answers       per-command answers merged over the defaults (see fake-bridge.js)
  //   flavour       'fixture' (default), 'real' (dist-suite/flavour.js) or 'none'
  //   suiteUi       serve the real suite-ui.js and suite.css (default false: the built-in renderer draws)
  //   colorScheme   'light' | 'dark'; reducedMotion 'reduce' | 'no-preference'
  //   storage       local storage values set before the page's scripts run
  //   storageFails  every local storage access throws
  //   clock         install the page clock before load (then use w.page.clock)
  //   initScript    a function run in the page before its own scripts, given initArg
  //   art           a function giving the PNG bytes for a storefront address, in place of 1 x 1
  //   viewport      { width, height }, default 1120 x 760
  async function open(t, options = {}) {
    const context = await browser.newContext({
      viewport: options.viewport || { width: 1120, height: 760 },
      colorScheme: options.colorScheme || 'light',
      reducedMotion: options.reducedMotion || 'no-preference',
      serviceWorkers: 'block'
    });
    const w = {
      context, origin: server.origin, art: [], foreign: [], cspConsole: [], pageErrors: []
    };
    t.after(async () => {
      let violations = [];
      try {
        violations = w.page.isClosed() ? [] : await w.page.evaluate(() => window.__zarnFake.violations.slice());
      } catch (e) { /* page gone */ }
      await context.close();
      const problems = [];
      if (violations.length || w.cspConsole.length) problems.push(`policy violations: ${[...violations, ...w.cspConsole].join(' | ')}`);
      if (w.foreign.length) problems.push(`requests to other hosts: ${w.foreign.join(', ')}`);
      if (w.pageErrors.length) problems.push(`page errors: ${w.pageErrors.join(' | ')}`);
      if (problems.length) throw new Error(problems.join('\n'));
    });

    // Routes: the last one registered is asked first.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(server.origin + '/')) return route.continue();
      w.foreign.push(url);
      return route.abort('blockedbyclient');
    });
    await context.route(`${STOREFRONT}/**`, (route) => {
      const url = route.request().url();
      w.art.push(url);
      if (/broken/.test(url)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({ status: 200, contentType: 'image/png', body: options.art ? options.art(url) : PNG });
    });
    const flavour = options.flavour || 'fixture';
    if (flavour !== 'real') {
      await context.route(`${server.origin}/flavour.js`, (route) => route.fulfill({
        status: 200, contentType: 'text/javascript', body: flavour === 'fixture' ? FIXTURE_FLAVOUR : '' }));
    }
    if (!options.suiteUi) {
      for (const name of ['suite-ui.js', 'suite.css']) {
        await context.route(`${server.origin}/${name}`, (route) => route.fulfill({
          status: 200, contentType: name.endsWith('.css') ? 'text/css' : 'text/javascript', body: '' }));
      }
    }

    const answers = { ...defaultAnswers(), ...(options.answers || {}) };
    await context.addInitScript({ content: `window.__ZARN_FAKE_SETUP = ${JSON.stringify({ answers })};` });
    if (options.storageFails) {
      await context.addInitScript(() => {
        Object.defineProperty(window, 'localStorage', {
          configurable: true,
          get() { throw new DOMException('The operation is insecure.', 'SecurityError'); }
        });
      });
    } else if (options.storage) {
      await context.addInitScript((values) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      }, options.storage);
    }
    await context.addInitScript({ path: BRIDGE_SCRIPT });
    if (options.initScript) await context.addInitScript(options.initScript, options.initArg);

    const page = await context.newPage();
    w.page = page;
    page.on('console', (msg) => {
      if (msg.type() !== 'error' || !/Content Security Policy/i.test(msg.text())) return;
      // With the script and line that asked, where the browser gives them: a document since
      // replaced has no record left in the page's own list.
      const at = msg.location();
      w.cspConsole.push(at && at.url ? `${msg.text()} (at ${at.url}:${at.lineNumber})` : msg.text());
    });
    page.on('pageerror', (err) => w.pageErrors.push(String(err && err.stack || err)));
    if (options.clock) await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });

    Object.assign(w, {
      calls: (command) => page.evaluate((c) => window.__zarnFake.calls.filter((x) => !c || x.command === c), command || null),
      waitCalls: async (command, n = 1) => {
        await page.waitForFunction(([c, k]) => window.__zarnFake.calls.filter((x) => x.command === c).length >= k, [command, n]);
        return w.calls(command);
      },
      pending: (command) => page.evaluate((c) => window.__zarnFake.pendingIds(c), command || null),
      waitPending: async (command, n = 1) => {
        await page.waitForFunction(([c, k]) => window.__zarnFake.pendingIds(c).length >= k, [command, n]);
        return w.pending(command);
      },
      resolve: (id, value) => page.evaluate(([i, v]) => window.__zarnFake.resolve(i, v), [id, value === undefined ? null : value]),
      reject: (id, text) => page.evaluate(([i, s]) => window.__zarnFake.reject(i, s), [id, text]),
      emit: (event, payload) => page.evaluate(([e, p]) => window.__zarnFake.emit(e, p), [event, payload]),
      answer: (command, spec) => page.evaluate(([c, s]) => window.__zarnFake.answer(c, s), [command, spec]),
      text: async (selector) => (await page.locator(selector).textContent()).trim(),
      focusWindow: () => page.evaluate(() => window.dispatchEvent(new Event('focus'))),
      // Waits until the element's text is exactly `text`; fails with the text it had.
      waitText: async (selector, text) => {
        try {
          await page.waitForFunction(([s, x]) => {
            const n = document.querySelector(s);
            return !!n && n.textContent.trim() === x;
          }, [selector, text], { timeout: GUARD });
        } catch (e) {
          const got = await page.evaluate((s) => { const n = document.querySelector(s); return n ? n.textContent.trim() : '(no element)'; }, selector);
          throw new Error(`${selector}: expected ${JSON.stringify(text)}, got ${JSON.stringify(got)}`);
        }
      }
    });
    page.setDefaultTimeout(GUARD);

    // The first page of a window also waits for the browser to start its renderer.
    await page.goto(`${server.origin}/index.html`, { timeout: 30000 });
    return w;
  }

  return { open };
}

module.exports = { LIMIT, useBrowser, fixtures, STOREFRONT, CHROMIUM, ARGS };

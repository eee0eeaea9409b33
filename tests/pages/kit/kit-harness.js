'use strict';
// Opens the kit's two pages in Debian's Chromium, served by a stand-in for the kit's scheme:
// the pages with their content security policy, and the JSON routes over a state object that
// each test sets. Every window is checked on close: no policy violation, no uncaught page
// error, no request to another host.
const { before, after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { chromium } = require('playwright-core');
const { CHROMIUM, ARGS } = require('../harness');

const PAGES_DIR = path.resolve(__dirname, '..', '..', '..', 'zarn-updater', 'pages');
const ARTIFACTS = process.env.ZARN_ARTIFACTS_DIR || path.join(os.tmpdir(), 'zarn-kit-pages');
const SCHEME = 'zarnkit';
const CSP = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self' " +
  SCHEME + ":; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const LIGHT = { ok: 'rgb(21, 127, 61)', bad: 'rgb(179, 38, 30)', accent: 'rgb(31, 111, 235)' };
const DARK = { ok: 'rgb(91, 208, 138)', bad: 'rgb(255, 138, 128)', accent: 'rgb(92, 157, 255)' };

// The state reply as the kit builds it, with `over` laid over it (prefs and status merged).
function kitState(over = {}) {
  const base = {
    appName: 'Zarn Suite',
    build: 'aarch64 · release',
    busy: false,
    endpoint: 'https://storage.example/latest.json',
    identifier: 'studio.zarn.suite',
    prefs: {
      appearance: 'system', autoCheck: true, lastChecked: null, launchAtLogin: false,
      pendingVersion: null, snoozedUntil: null, snoozedVersion: null
    },
    showSignOut: false,
    status: { downloaded: 0, message: '', phase: '', total: 0, version: null },
    version: '0.3.1'
  };
  return {
    ...base, ...over,
    prefs: { ...base.prefs, ...(over.prefs || {}) },
    status: { ...base.status, ...(over.status || {}) }
  };
}

function truthy(v) { return v === 'true' || v === '1'; }

// The kit's routes over `kit.state`; every request is recorded in `kit.requests`.
function startKit() {
  const kit = {
    state: kitState(),
    requests: [],
    onCheck: null,          // (kit) => void, run before /api/check replies
    gate: null,             // a promise that /api/state replies wait for
    launchAtLoginWorks: true
  };
  const json = (res, body) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify(body));
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const q = url.searchParams;
    kit.requests.push({ path: url.pathname, query: Object.fromEntries(q), method: req.method });
    const pages = { '/': 'settings.html', '/settings.html': 'settings.html', '/progress.html': 'progress.html' };
    if (pages[url.pathname]) {
      res.writeHead(200, {
        'Content-Type': 'text/html; charset=utf-8', 'Content-Security-Policy': CSP, 'X-Content-Type-Options': 'nosniff'
      });
      res.end(fs.readFileSync(path.join(PAGES_DIR, pages[url.pathname])));
      return;
    }
    switch (url.pathname) {
      case '/api/state':
        return Promise.resolve(kit.gate).then(() => json(res, kit.state));
      case '/api/check':
        if (kit.onCheck) kit.onCheck(kit);
        return json(res, kit.state);
      case '/api/set': {
        const key = q.get('key') || '';
        const value = q.get('value') || '';
        if (key === 'autoCheck') kit.state.prefs.autoCheck = truthy(value);
        if (key === 'appearance') kit.state.prefs.appearance = ['light', 'dark'].includes(value) ? value : 'system';
        if (key === 'launchAtLogin') kit.state.prefs.launchAtLogin = truthy(value) && kit.launchAtLoginWorks;
        return json(res, kit.state);
      }
      case '/api/copy': return json(res, { ok: true, text: 'Zarn Suite 0.3.1' });
      case '/api/logs': case '/api/signout': case '/api/close': return json(res, { ok: true });
      default:
        res.writeHead(404);
        res.end('not found');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      kit.origin = `http://127.0.0.1:${server.address().port}`;
      kit.close = () => new Promise((done) => server.close(() => done()));
      kit.count = (p) => kit.requests.filter((r) => r.path === p).length;
      kit.last = (p) => kit.requests.filter((r) => r.path === p).pop();
      resolve(kit);
    });
  });
}

// Registers the browser for the calling test file; returns { open }.
function useKitBrowser() {
  let browser;
  before(async () => {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true, chromiumSandbox: false });
  });
  after(async () => { if (browser) await browser.close(); });

  // open(t, page, { state, gate, colorScheme, clock, viewport }) -> { page, kit, waitFor }
  async function open(t, pageName, options = {}) {
    const kit = await startKit();
    if (options.state) kit.state = options.state;
    if (options.gate) kit.gate = options.gate;
    const context = await browser.newContext({
      viewport: options.viewport || (pageName === 'progress.html' ? { width: 420, height: 170 } : { width: 720, height: 520 }),
      colorScheme: options.colorScheme || 'light',
      serviceWorkers: 'block'
    });
    const problems = { violations: [], errors: [], foreign: [] };
    t.after(async () => {
      await context.close();
      await kit.close();
      const out = [];
      if (problems.violations.length) out.push(`policy violations: ${problems.violations.join(' | ')}`);
      if (problems.errors.length) out.push(`page errors: ${problems.errors.join(' | ')}`);
      if (problems.foreign.length) out.push(`requests to other hosts: ${problems.foreign.join(', ')}`);
      if (out.length) throw new Error(out.join('\n'));
    });
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(kit.origin + '/')) return route.continue();
      problems.foreign.push(url);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();
    page.on('console', (msg) => {
      if (msg.type() === 'error' && /Content Security Policy/i.test(msg.text())) problems.violations.push(msg.text());
    });
    page.on('pageerror', (err) => problems.errors.push(String(err && err.stack || err)));
    page.setDefaultTimeout(10000);
    if (options.clock) {
      // Time stands still for the page; tests move it with runFor.
      await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });
      await page.clock.pauseAt(new Date('2026-06-01T10:00:01Z'));
    }
    await page.goto(`${kit.origin}/${pageName}`);

    const w = {
      page, kit,
      text: async (sel) => (await page.locator(sel).textContent()).trim(),
      color: (sel) => page.$eval(sel, (n) => getComputedStyle(n).color),
      // Waits until the element's text is exactly `text`; fails with the text it had.
      waitText: async (sel, text) => {
        try {
          await page.waitForFunction(([s, x]) => {
            const n = document.querySelector(s);
            return !!n && n.textContent.trim() === x;
          }, [sel, text], { timeout: 10000 });
        } catch (e) {
          throw new Error(`${sel}: expected ${JSON.stringify(text)}, got ${JSON.stringify(await w.text(sel))}`);
        }
      },
      // Waits until the kit has seen at least n requests for the path.
      waitRequests: async (p, n = 1) => {
        const until = Date.now() + 10000;
        while (kit.count(p) < n) {
          if (Date.now() > until) throw new Error(`expected ${n} requests for ${p}, saw ${kit.count(p)}`);
          await new Promise((r) => setTimeout(r, 20));
        }
      },
      screenshot: async (name) => {
        fs.mkdirSync(ARTIFACTS, { recursive: true });
        const file = path.join(ARTIFACTS, name);
        await page.screenshot({ path: file });
        return file;
      }
    };
    return w;
  }
  return { open };
}

module.exports = { useKitBrowser, kitState, LIGHT, DARK };

'use strict';
// Serves dist-suite/ on 127.0.0.1 with the window's content security policy.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const PAGES_DIR = path.resolve(__dirname, '..', '..', 'dist-suite');
// The build writes its address settings into the pages' text; the tests serve them with
// addresses of their own (reserved names, so a left-over built-in host shows at once).
const SETTINGS = {
  ZARN_STOREFRONT_ORIGIN: 'https://store.zarn.test',
  ZARN_WEB_HOST: 'catalog.zarn.test',
  ZARN_LEARNING_ORIGIN: 'https://learn.zarn.test'
};
const STOREFRONT = SETTINGS.ZARN_STOREFRONT_ORIGIN;
const HASHED_SCRIPTS = ['theme.js', 'flavour.js', 'app.js', 'suite-ui.js'];
const TEXT = /\.(html?|js|css|json|svg|txt)$/;

// A file's bytes as the window would serve them.
function served(file) {
  const bytes = fs.readFileSync(file);
  if (!TEXT.test(file)) return bytes;
  const text = bytes.toString('utf8').replace(/@(ZARN_[A-Z0-9_]*)@/g, (all, name) => {
    if (!(name in SETTINGS)) throw new Error(`${file}: no setting for ${all}`);
    return SETTINGS[name];
  });
  return Buffer.from(text, 'utf8');
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json'
};

function scriptHashes(dir) {
  const out = [];
  for (const name of HASHED_SCRIPTS) {
    const file = path.join(dir, name);
    if (!fs.existsSync(file)) continue;
    const digest = crypto.createHash('sha256').update(served(file)).digest('base64');
    out.push(`'sha256-${digest}'`);
  }
  return out;
}

// Directive order as the window configuration gives it; the bridge's own origins
// belong to the native shell and play no part here (the fake bridge is in-page).
function contentSecurityPolicy(dir = PAGES_DIR, storefront = STOREFRONT) {
  return [
    "default-src 'self'",
    `img-src 'self' ${storefront}`,
    "style-src 'self'",
    ["script-src 'self'", ...scriptHashes(dir)].join(' '),
    "connect-src 'self'",
    "font-src 'none'",
    "media-src 'none'",
    "frame-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'"
  ].join('; ');
}

function startServer({ dir = PAGES_DIR } = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.normalize(path.join(dir, rel));
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const ext = path.extname(file);
    const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = contentSecurityPolicy(dir);
    res.writeHead(200, headers);
    res.end(served(file));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(() => done()))
      });
    });
  });
}

module.exports = { startServer, contentSecurityPolicy, PAGES_DIR, SETTINGS, STOREFRONT };

'use strict';
// Storefront art for the screenshots: small gradient PNGs made here, so a screenshot
// shows pictures rather than empty frames. Nothing is fetched.
const zlib = require('node:zlib');

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b] = pixel(x / (width - 1), y / (height - 1));
      const o = y * (width * 3 + 1) + 1 + x * 3;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const HUES = { mirano: 262, ledger: 152, roster: 28, notes: 205, booker: 340, tarne: 46 };
function hsl(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => { const k = (n + h / 30) % 12; return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)))); };
  return [f(0), f(8), f(4)];
}

// An image for a storefront address such as /art/<id>/<kind>.png.
function artFor(url) {
  const m = /\/art\/([a-z-]+)\/([a-z0-9-]+)\.png/.exec(url) || [];
  const hue = HUES[m[1]] ?? 220;
  const kind = m[2] || 'cover';
  if (kind === 'icon') {
    return png(64, 64, (x, y) => {
      const d = Math.hypot(x - 0.5, y - 0.5);
      return d < 0.24 ? hsl(hue, 0.9, 0.9) : hsl(hue, 0.62, 0.5 - y * 0.16);
    });
  }
  return png(160, 90, (x, y) => {
    const band = Math.sin((x * 2.2 + y * 0.8 + (kind.length % 3) * 0.3) * Math.PI) * 0.06;
    return hsl((hue + x * 40) % 360, 0.5, 0.2 + y * 0.14 + band + (1 - x) * 0.1);
  });
}

module.exports = { artFor };

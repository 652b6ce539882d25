#!/usr/bin/env node
// Whether the relay survives what clients may send it compressed: for SECONDS (default 600),
// WORKERS (default 8) clients at a time open a connection that negotiates permessage-deflate and
// send a few messages each: well-formed, truncated, corrupted and non-deflate payloads, messages
// that inflate far past the limit, at several window sizes, levels and strategies, split into
// continuation frames with pings between them. Prints the connections made and, if the relay
// ends, its last lines and the time it lasted (exit status 1). See bench/README.md.
//
//   (cd tests/e2e && npm ci)      # once
//   node bench/compression_frames.mjs [--seconds N] [--workers N] [--seed N]
import { deflateRawSync, constants } from 'node:zlib';
import { startRelay } from '../tests/e2e/lib/relay.js';
import { RawClient, frame } from '../tests/e2e/lib/raw.js';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const seconds = arg('seconds', 600);
const workers = arg('workers', 8);
// A seeded generator, so that a run that ends the relay can be run again as it was.
let state = arg('seed', 1) >>> 0 || 1;
const random = () => ((state = (state * 1664525 + 1013904223) >>> 0) / 2 ** 32);
const int = (lo, hi) => lo + Math.floor(random() * (hi - lo));
const pick = (values) => values[int(0, values.length)];
const bytes = (n) => Buffer.from(Array.from({ length: n }, () => int(0, 256)));

function payload() {
  switch (int(0, 6)) {
    case 0: return Buffer.alloc(int(1, 3_000_000), 0x20); // a few KB that inflate to megabytes
    case 1: return bytes(int(1, 20_000));
    default: {
      const content = int(0, 2) ? bytes(int(1, 30_000)).toString('base64') : 'x'.repeat(int(1, 300_000));
      return Buffer.from(JSON.stringify(['EVENT', { id: '0'.repeat(64), pubkey: '0'.repeat(64), created_at: 1, kind: 1, tags: [], content, sig: '0'.repeat(128) }]));
    }
  }
}

function compressed() {
  let data = deflateRawSync(payload(), {
    windowBits: pick([9, 12, 15]), memLevel: pick([1, 8, 9]), level: pick([0, 1, 6, 9]),
    strategy: pick([constants.Z_DEFAULT_STRATEGY, constants.Z_HUFFMAN_ONLY, constants.Z_RLE, constants.Z_FIXED]),
  });
  switch (int(0, 8)) {
    case 0: return data.subarray(0, int(1, data.length + 1)); // cut short
    case 1: data = Buffer.from(data); for (let i = 0; i < 5; i++) data[int(0, data.length)] ^= 1 << int(0, 8); return data;
    case 2: return Buffer.concat([data, Buffer.from([0, 0, 0xff, 0xff])]); // the tail a client must strip
    case 3: return bytes(int(1, 20_000)); // not deflate at all
    default: return data;
  }
}

async function client(port) {
  let c;
  try {
    c = await RawClient.upgrade(port, { extensions: pick(['permessage-deflate', 'permessage-deflate; client_max_window_bits',
      'permessage-deflate; client_no_context_takeover', 'permessage-deflate; client_max_window_bits=9']) });
  } catch {
    return;
  }
  for (let m = int(1, 20); m > 0 && !c.ended; m--) {
    const data = compressed();
    const size = Math.ceil(data.length / int(1, 6)) || 1;
    for (let at = 0, first = true; first || at < data.length; at += size, first = false) {
      c.socket.write(frame(first ? pick([1, 2]) : 0, data.subarray(at, at + size), { fin: at + size >= data.length, rsv: first ? 4 : pick([0, 0, 0, 4]) }));
      if (int(0, 4) === 0) c.socket.write(frame(9, bytes(int(0, 100))));
    }
  }
  await new Promise((r) => setTimeout(r, int(0, 50)));
  c.socket.destroy();
}

const relay = await startRelay({ toml: '[network]\ncompression = true\n' });
const started = Date.now();
let connections = 0;
let ended = null;
relay.proc.once('exit', (code, signal) => (ended = { code, signal, after: (Date.now() - started) / 1000 }));
await Promise.all(Array.from({ length: workers }, async () => {
  while (!ended && Date.now() - started < seconds * 1000) {
    await client(relay.port);
    connections++;
  }
}));
if (ended) {
  console.log(`the relay ended after ${ended.after.toFixed(1)} s (${ended.signal || `status ${ended.code}`}), ${connections} connections`);
  console.log(relay.stdout.split('\n').filter((l) => l.includes('Assertion') || l.includes('ERROR')).slice(-3).join('\n'), relay.stderr.split('\n').slice(-3).join('\n'));
  relay.cleanup();
  process.exit(1);
}
await relay.stop();
relay.cleanup();
console.log(`${connections} connections in ${seconds} s; the relay served throughout`);

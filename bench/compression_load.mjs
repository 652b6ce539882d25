#!/usr/bin/env node
// What permessage-deflate costs and saves: for the relay without compression and with it at
// several window sizes, the bytes on the wire of one 500-event REQ answer, the relay's CPU time
// per 1,000 events sent, and its resident memory per idle connection that has negotiated
// compression and received an answer (so that its compressor exists). See bench/README.md.
//
//   (cd tests/e2e && npm ci)      # once: the WebSocket client and the signing library
//   ulimit -n 8192 && node bench/compression_load.mjs [--connections N] [--rounds N]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { memoryKiB, startRelay, sleep } from '../tests/e2e/lib/relay.js';
import { RawClient, text } from '../tests/e2e/lib/raw.js';
import { newKey, signedMany } from '../tests/e2e/lib/events.js';

const WebSocket = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('ws');

const options = { connections: 1000, rounds: 100 };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options)) throw new Error(`usage: node bench/compression_load.mjs [--connections N] [--rounds N]`);
  options[name] = Number(process.argv[i + 1]);
}

// Notes as clients write them: words, a mention, a reply, a hashtag; 10 authors.
const words = 'the a relay note nostr zap today just see what about this new client from people good love time here more'.split(' ');
async function sampleEvents() {
  const now = Math.floor(Date.now() / 1000);
  const keys = Array.from({ length: 10 }, newKey);
  const parts = await Promise.all(keys.map((key, k) => signedMany(key, Array.from({ length: 50 }, (_, i) => {
    const n = k * 50 + i;
    const content = Array.from({ length: 20 + (n % 30) }, (_, w) => words[(n * 7 + w * 13) % words.length]).join(' ');
    const tags = [['p', keys[(k + 1) % 10].pubkey], ['t', words[n % words.length]]];
    if (n % 3 === 0) tags.push(['e', '0'.repeat(63) + (n % 10), '', 'reply']);
    return { kind: 1, content, tags, created_at: now - n };
  }))));
  return parts.flat();
}

const cpuTicks = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime, in clock ticks (1/100 s)
};

function open(url, deflate) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: deflate });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Sends a REQ and resolves with the number of EVENTs once its EOSE arrives.
function request(ws, sub, filter) {
  return new Promise((resolve) => {
    let events = 0;
    const onMessage = (data) => {
      const m = JSON.parse(data.toString());
      if (m[1] !== sub) return;
      if (m[0] === 'EVENT') events++;
      if (m[0] === 'EOSE') {
        ws.off('message', onMessage);
        resolve(events);
      }
    };
    ws.on('message', onMessage);
    ws.send(JSON.stringify(['REQ', sub, filter]));
  });
}

async function measure(label, toml, deflate, events) {
  const relay = await startRelay({ toml, fdLimit: options.connections + 100 });
  try {
    const publisher = await open(relay.url, false);
    for (const event of events) publisher.send(JSON.stringify(['EVENT', event]));
    await new Promise((resolve) => {
      let oks = 0;
      publisher.on('message', (d) => JSON.parse(d.toString())[0] === 'OK' && ++oks === events.length && resolve());
    });
    publisher.close();

    // Bytes of one answer, as a raw socket receives them (frame headers included).
    const raw = await RawClient.upgrade(relay.port, deflate ? { extensions: 'permessage-deflate; client_max_window_bits' } : {});
    const start = raw.length;
    raw.write(text(['REQ', 'wire', { limit: 500 }]));
    await sleep(100);
    await raw.waitFor(() => {
      const frames = raw.frames();
      return frames.length > 0 && frames[frames.length - 1].payload.length < 40 && raw.length - start > 1000;
    }, 10000, 'the answer');
    await sleep(200);
    const wire = raw.length - start;
    raw.socket.destroy();

    // CPU per 1,000 events sent: one client reads 500-event answers back to back.
    const reader = await open(relay.url, deflate);
    const before = cpuTicks(relay.proc.pid);
    let sent = 0;
    for (let r = 0; r < options.rounds; r++) sent += await request(reader, `cpu${r}`, { limit: 500 });
    const msPer1000 = ((cpuTicks(relay.proc.pid) - before) * 10 * 1000) / sent;
    reader.close();

    // Idle connections that each received one small answer.
    await sleep(500);
    const idleBefore = memoryKiB(relay.proc.pid);
    const idle = [];
    for (let c = 0; c < options.connections; c++) {
      const ws = await open(relay.url, deflate);
      await request(ws, 'one', { limit: 5 });
      idle.push(ws);
    }
    await sleep(1000);
    const idleAfter = memoryKiB(relay.proc.pid);
    const perConnection = (field) => (((idleAfter[field] - idleBefore[field]) * 1024) / options.connections / 1024).toFixed(1);
    const negotiated = idle[0].extensions ? 'deflate' : 'none';
    for (const ws of idle) ws.terminate();
    console.log(`${label.padEnd(26)} ${String(wire).padStart(9)} B  ${msPer1000.toFixed(1).padStart(6)} ms/1000 events  ` +
                `${perConnection('rss').padStart(5)} KiB RSS, ${perConnection('anon').padStart(5)} KiB heap per idle connection (${negotiated})`);
  } finally {
    await relay.stop();
    relay.cleanup();
  }
}

const events = await sampleEvents();
console.log(`${events.length} events, ${events.reduce((n, e) => n + JSON.stringify(e).length, 0)} bytes of JSON; ` +
            `${options.rounds} answers for the CPU figure, ${options.connections} idle connections`);
await measure('no compression', '', false, events);
await measure('client does not offer it', '[network]\ncompression = true\n', false, events);
for (const bits of [15, 12, 10, 9]) {
  await measure(`deflate, window bits ${bits}`, `[network]\ncompression = true\ncompression_window_bits = ${bits}\n`, true, events);
}

#!/usr/bin/env node
// NIP-50 search on a stored corpus: publishes N kind-1 notes of 8 to 40 words drawn from a
// vocabulary of 5,000 (a few common words, a long tail, as text is), then has C clients send
// search REQs back to back (one or two words, now and then with a kind or an author, limit 50)
// and prints queries per second and the latency of each REQ up to its EOSE (p50, p99). See
// bench/README.md.
//
//   (cd tests/e2e && npm ci)      # once: the WebSocket client and the signing library
//   node bench/search_load.mjs [--events 100000] [--clients 8] [--queries 4000]
import { createRequire } from 'node:module';
import { startRelay } from '../tests/e2e/lib/relay.js';
import { newKey, signedMany } from '../tests/e2e/lib/events.js';

const WebSocket = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('ws');
const options = { events: 100000, clients: 8, queries: 4000 };
for (let i = 2; i < process.argv.length; i += 2) {
  const name = process.argv[i].replace(/^--/, '');
  if (!(name in options)) throw new Error('usage: node bench/search_load.mjs [--events N] [--clients N] [--queries N]');
  options[name] = Number(process.argv[i + 1]);
}

// A deterministic word stream with a Zipf-like spread: word k comes about 1/k as often.
let seed = 12345;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const vocabulary = Array.from({ length: 5000 }, (_, k) => `w${k.toString(36)}x`);
const harmonic = vocabulary.reduce((sum, _, k) => sum + 1 / (k + 1), 0);
function word() {
  let target = random() * harmonic;
  for (let k = 0; k < vocabulary.length; k++) if ((target -= 1 / (k + 1)) <= 0) return vocabulary[k];
  return vocabulary[vocabulary.length - 1];
}

const open = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  ws.once('open', () => resolve(ws));
  ws.once('error', reject);
});

const relay = await startRelay({});
try {
  const keys = Array.from({ length: 20 }, newKey);
  const now = Math.floor(Date.now() / 1000);
  const per = Math.ceil(options.events / keys.length);
  let started = Date.now();
  const events = (await Promise.all(keys.map((key, k) => signedMany(key, Array.from({ length: per }, (_, i) => ({
    kind: 1,
    content: Array.from({ length: 8 + Math.floor(random() * 33) }, word).join(' '),
    created_at: now - (k * per + i),
  })))))).flat().slice(0, options.events);
  console.log(`signed ${events.length} events in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  started = Date.now();
  const publishers = await Promise.all(Array.from({ length: 4 }, () => open(relay.url)));
  await Promise.all(publishers.map((ws, p) => new Promise((resolve) => {
    const mine = events.filter((_, i) => i % publishers.length === p);
    let next = 0, answered = 0;
    const send = () => { while (next < mine.length && next - answered < 500) ws.send(JSON.stringify(['EVENT', mine[next++]])); };
    ws.on('message', () => { if (++answered === mine.length) resolve(); else send(); });
    send();
  })));
  publishers.forEach((ws) => ws.close());
  console.log(`stored them in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const latencies = [];
  let hits = 0, issued = 0;
  started = Date.now();
  await Promise.all(Array.from({ length: options.clients }, async (_, c) => {
    const ws = await open(relay.url);
    while (issued < options.queries) {
      const n = issued++;
      const filter = { search: random() < 0.6 ? word() : `${word()} ${word()}`, limit: 50 };
      if (n % 5 === 1) filter.kinds = [1];
      if (n % 5 === 2) filter.authors = [keys[n % keys.length].pubkey];
      const sub = `q${c}-${n}`;
      const t0 = process.hrtime.bigint();
      await new Promise((resolve) => {
        const onMessage = (data) => {
          const m = JSON.parse(data.toString());
          if (m[1] !== sub) return;
          if (m[0] === 'EVENT') hits++;
          if (m[0] === 'EOSE' || m[0] === 'CLOSED') {
            ws.off('message', onMessage);
            resolve();
          }
        };
        ws.on('message', onMessage);
        ws.send(JSON.stringify(['REQ', sub, filter]));
      });
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
      ws.send(JSON.stringify(['CLOSE', sub]));
    }
    ws.close();
  }));
  const seconds = (Date.now() - started) / 1000;
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))].toFixed(2);
  console.log(`${latencies.length} search REQs from ${options.clients} clients in ${seconds.toFixed(1)} s: ` +
              `${Math.round(latencies.length / seconds)} queries/s, p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, ` +
              `${(hits / latencies.length).toFixed(1)} events per answer`);
} finally {
  await relay.stop();
  relay.cleanup();
}

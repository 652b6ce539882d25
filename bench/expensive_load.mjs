#!/usr/bin/env node
// Expensive reads against cheap ones: --clients connections from 127.0.0.1 each send a REQ of 200
// filters (5 tag values each, a 3-day window, no limit) again and again, each once the last one's
// EOSE (or CLOSED) came, while a probe connection from another address sends a small REQ every
// 50 ms. Loopback is not exempt from the rate limits here, so that the two addresses are limited
// as two remote clients would be. Prints the probe's REQ-to-EOSE p50/p99 for each max_query_ms
// given, and how long SIGTERM then took to end the relay. See bench/README.md.
//
//   (cd tests/e2e && npm ci)      # once: the WebSocket client and the signing library
//   node bench/expensive_load.mjs [options]
import { spawn } from 'node:child_process';
import { createWriteStream, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { freePort, makeWorkdir, relayBinary, runProgram, sleep } from '../tests/e2e/lib/relay.js';
import { adminBinary, jsonLines } from '../tests/e2e/lib/admin.js';
import { newKey, signedMany } from '../tests/e2e/lib/events.js';

const WebSocket = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('ws');

const usage = `usage: node bench/expensive_load.mjs [options]
  --relay PATH          relay binary (default: $PELLMIRE_BIN or build/pellmire)
  --events N            stored events, each with one of 50 t tags, over 3 days (default 42000)
  --clients N           connections sending the expensive REQ in a loop (default 8)
  --pipeline N          expensive REQs each of them keeps waiting at once (default 1)
  --readers N           [database] readers of the relay (default 0: one per core)
  --reads-per-address N [limits] max_reads_per_address of the relay (default: the relay's own)
  --probe FILTER        the probe's filter, as JSON (default: one t value, limit 10)
  --probe-address A     the probe connection's source address (default 127.0.0.2)
  --seconds N           length of each run (default 20)
  --budgets LIST        the max_query_ms of each run, comma-separated (default 200,0; 0: no bound)
  --relay-log FILE      keep the relay's log there (the runs one after another)
  --keep                leave the relays' working directories in place`;

function parseOptions(argv) {
  const o = { relay: relayBinary, events: 42000, clients: 8, pipeline: 1, readers: 0, seconds: 20, budgets: [200, 0], probeAddress: '127.0.0.2' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '-h' || arg === '--help') {
      console.log(usage);
      process.exit(0);
    }
    if (arg === '--keep') {
      o.keep = true;
      continue;
    }
    const value = argv[++i];
    if (value === undefined) throw new Error(`${arg} needs a value\n${usage}`);
    if (arg === '--relay') o.relay = resolve(value);
    else if (arg === '--relay-log') o.relayLog = createWriteStream(resolve(value));
    else if (arg === '--budgets') o.budgets = value.split(',').map(Number);
    else if (arg === '--probe') o.probe = JSON.parse(value);
    else if (arg === '--probe-address') o.probeAddress = value;
    else if (['--events', '--clients', '--pipeline', '--readers', '--seconds', '--reads-per-address'].includes(arg)) {
      const n = Number(value);
      if (!Number.isInteger(n) || n < 1) throw new Error(`${arg}: not a positive integer: ${value}`);
      o[arg.slice(2).replace(/-(.)/g, (_, c) => c.toUpperCase())] = n;
    } else throw new Error(`unknown option ${arg}\n${usage}`);
  }
  if (o.budgets.some((b) => !Number.isInteger(b) || b < 0)) throw new Error('--budgets: integers of 0 or more');
  return o;
}

const TAG_VALUES = 50;
const tagValue = (i) => `topic${i % TAG_VALUES}`;

async function startRelay(o, dir) {
  const port = await freePort();
  const proc = spawn(o.relay, ['-p', String(port)], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let head = '';
  await new Promise((resolveStart, reject) => {
    const onData = (d) => {
      head += d;
      if (head.includes('WebSocket relay started')) {
        proc.stdout.off('data', onData);
        if (o.relayLog) {
          o.relayLog.write(head);
          proc.stdout.on('data', (d) => o.relayLog.write(d));
        } else {
          proc.stdout.resume(); // the log is discarded from here on
        }
        resolveStart();
      }
    };
    proc.stdout.on('data', onData);
    proc.once('exit', (code) => reject(new Error(`relay exited with ${code}:\n${head}`)));
  });
  proc.stderr.resume();
  const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
  return { proc, port, exited };
}

function open(port, localAddress) {
  return new Promise((resolveOpen, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`, { localAddress });
    ws.once('open', () => resolveOpen(ws));
    ws.once('error', reject);
  });
}

// Calls onEose(sub, closed) for every EOSE or CLOSED the socket receives; CLOSED ones are counted
// in refused (with the first reason), since their answer was not a read.
const refused = { count: 0, first: '' };
function watch(ws, onEose) {
  ws.on('message', (data) => {
    const text = data.toString();
    const closed = text.startsWith('["CLOSED"');
    if (closed) {
      refused.count++;
      refused.first ||= JSON.parse(text)[2];
    } else if (!text.startsWith('["EOSE"')) {
      return;
    }
    onEose(JSON.parse(text)[1], closed);
  });
}

const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : NaN);

async function run(o, lines, window, budget) {
  const dir = makeWorkdir();
  const imported = await runProgram(adminBinary, ['import'], { cwd: dir, input: lines, timeoutMs: 600000 });
  if (imported.code !== 0) throw new Error(`import failed: ${imported.stderr}`);
  const perAddress = o.readsPerAddress ? `max_reads_per_address = ${o.readsPerAddress}\n` : '';
  // With PELLMIRE_E2E_STORE=postgresql the workdir's configuration names its database: kept.
  const config = join(dir, 'pellmire.toml');
  const database = existsSync(config) ? readFileSync(config, 'utf8') : '[database]\n';
  writeFileSync(
    config,
    `[network]\nbind = "127.0.0.1"\n[limits]\nrate_exempt_addresses = []\nmax_query_ms = ${budget}\n${perAddress}${database}readers = ${o.readers}\n`,
  );
  const relay = await startRelay(o, dir);
  const filters = Array.from({ length: 200 }, (_, i) => ({
    '#t': Array.from({ length: 5 }, (_, k) => tagValue(i + k * 7)),
    ...window,
  }));
  const heavyRequest = (sub) => JSON.stringify(['REQ', sub, ...filters]);
  let running = true;
  const heavyTimes = [];
  const heavy = await Promise.all(Array.from({ length: o.clients }, () => open(relay.port, '127.0.0.1')));
  heavy.forEach((ws, n) => {
    let sent = 0;
    const at = new Map();
    const next = () => {
      if (!running) return;
      const sub = `heavy${n}-${sent++}`;
      at.set(sub, performance.now());
      ws.send(heavyRequest(sub));
    };
    // Closed at its EOSE: the connection's open subscriptions would otherwise reach their bound.
    watch(ws, (sub, closed) => {
      if (!closed) heavyTimes.push(performance.now() - at.get(sub));
      at.delete(sub);
      ws.send(JSON.stringify(['CLOSE', sub]));
      next();
    });
    for (let i = 0; i < o.pipeline; i++) next();
  });

  const probe = await open(relay.port, o.probeAddress);
  const probeTimes = [];
  let probeAt = 0;
  let probes = 0;
  const sendProbe = () => {
    if (!running) return;
    probeAt = performance.now();
    probe.send(JSON.stringify(['REQ', `probe${probes++}`, o.probe ?? { '#t': [tagValue(probes)], limit: 10 }]));
  };
  let probeRefused = 0;
  watch(probe, (sub, closed) => {
    if (!closed) probeTimes.push(performance.now() - probeAt);
    else if (running) probeRefused++; // not the one a stop abandons
    probe.send(JSON.stringify(['CLOSE', sub]));
    setTimeout(sendProbe, Math.max(0, probeAt + 50 - performance.now()));
  });
  sendProbe();
  await sleep(o.seconds * 1000);
  running = false;
  const waiting = performance.now() - probeAt; // the probe still unanswered, if one is

  const refusedRunning = refused.count; // the reads a stop abandons are CLOSED too
  const stopAt = performance.now();
  relay.proc.kill('SIGTERM');
  const exit = await relay.exited;
  const stopMs = performance.now() - stopAt;
  for (const ws of [...heavy, probe]) ws.terminate();
  if (!o.keep) rmSync(dir, { recursive: true, force: true });

  probeTimes.sort((a, b) => a - b);
  heavyTimes.sort((a, b) => a - b);
  const ms = (v) => (Number.isNaN(v) ? '-' : v.toFixed(1));
  console.log(
    `max_query_ms ${String(budget).padStart(4)}: probe ${probeTimes.length} answered, p50 ${ms(percentile(probeTimes, 50))} ms, ` +
      `p99 ${ms(percentile(probeTimes, 99))} ms, max ${ms(probeTimes.at(-1))} ms` +
      (probeTimes.length + probeRefused < probes ? ` (one unanswered after ${ms(waiting)} ms)` : '') +
      (probeRefused ? `, ${probeRefused} CLOSED` : '') +
      `; expensive REQs ${heavyTimes.length} answered, p50 ${ms(percentile(heavyTimes, 50))} ms, ` +
      `p99 ${ms(percentile(heavyTimes, 99))} ms, max ${ms(heavyTimes.at(-1))} ms; ` +
      `SIGTERM to exit ${ms(stopMs)} ms (status ${exit.code ?? exit.signal})` +
      `; CLOSED ${refusedRunning} while running` + (refusedRunning ? ` (the first "${refused.first}")` : '') +
      `, ${refused.count - refusedRunning} at the stop`,
  );
  refused.count = 0;
  refused.first = '';
}

async function main() {
  const o = parseOptions(process.argv.slice(2));
  const now = Math.floor(Date.now() / 1000);
  const window = { since: now - 3 * 86400, until: now };
  const started = performance.now();
  const events = await signedMany(
    newKey(),
    Array.from({ length: o.events }, (_, i) => ({
      content: `note ${i}`,
      tags: [['t', tagValue(i)]],
      created_at: window.since + Math.floor((i * (window.until - window.since)) / o.events),
    })),
  );
  console.log(`${o.events} events signed in ${((performance.now() - started) / 1000).toFixed(1)} s; ${o.clients} clients of ${o.pipeline} REQs each, ${o.seconds} s a run`);
  const lines = jsonLines(events);
  for (const budget of o.budgets) await run(o, lines, window, budget);
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});

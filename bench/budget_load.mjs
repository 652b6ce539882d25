#!/usr/bin/env node
// Many connections, each pushed to its budget: every connection opens max_subscriptions
// subscriptions holding max_connection_values values between them (or, with --tag-chars, as many
// bytes of long tag values as max_subscription_bytes lets it), then publishes with
// max_events_in_flight events unanswered, while the relay's resident memory is sampled. Prints
// VmRSS, RssAnon (the heap) and VmHWM at each stage. See bench/README.md.
//
//   (cd tests/e2e && npm ci)      # once: the WebSocket client and the signing library
//   ulimit -n 8192 && node bench/budget_load.mjs [options]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { rmSync, writeFileSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { freePort, makeWorkdir, memoryKiB, sampleMemory, openFileLimit, relayBinary, sleep } from '../tests/e2e/lib/relay.js';
import { newKey, signedMany } from '../tests/e2e/lib/events.js';

const WebSocket = createRequire(new URL('../tests/e2e/package.json', import.meta.url))('ws');

const usage = `usage: node bench/budget_load.mjs [options]
  --relay PATH          relay binary (default: $PELLMIRE_BIN or build/pellmire)
  --config FILE         pellmire.toml for the relay (default: none, the built-in budget)
  --connections N       connections (default 1000)
  --subscriptions N     subscriptions per connection (default 200: max_subscriptions)
  --values N            authors per subscription (default 100: 200 x 100 = max_connection_values)
  --tag-chars N         subscribe to --values #t values of N characters each instead of authors
  --window N            events each connection keeps unanswered (default 1000: max_events_in_flight)
  --events N            events each connection publishes (default: the window)
  --pool N              distinct signed events, sent round-robin (default: all, at most 20000)
  --content N           bytes of each event's content (default 200)
  --keep                leave the relay's working directory in place`;

function parseOptions(argv) {
  const o = { relay: relayBinary, connections: 1000, subscriptions: 200, values: 100, window: 1000, content: 200 };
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
    else if (arg === '--config') o.config = readFileSync(value, 'utf8');
    else if (['--connections', '--subscriptions', '--values', '--window', '--events', '--pool', '--content', '--tag-chars'].includes(arg)) {
      const n = Number(value);
      if (!Number.isInteger(n) || n < 1) throw new Error(`${arg}: not a positive integer: ${value}`);
      o[arg.slice(2).replace(/-(.)/g, (_, c) => c.toUpperCase())] = n;
    } else throw new Error(`unknown option ${arg}\n${usage}`);
  }
  o.events ??= o.window;
  o.pool ??= Math.min(o.connections * o.events, 20000);
  return o;
}

// The relay with its log discarded once it has started: a run makes millions of log lines.
async function startRelay(o, dir) {
  const port = await freePort();
  const fdLimit = o.connections * 2 + 1000;
  const proc = spawn('bash', ['-c', `ulimit -n ${fdLimit} 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$0" "$@"`, o.relay, '-p', String(port)], {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let head = '';
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)));
  const started = new Promise((resolveStart, reject) => {
    const onData = (d) => {
      head += d;
      if (head.includes('WebSocket relay started')) {
        proc.stdout.off('data', onData);
        proc.stdout.resume();
        resolveStart();
      }
    };
    proc.stdout.on('data', onData);
    proc.once('exit', (code) => reject(new Error(`relay exited with ${code}:\n${head}\n${stderr}`)));
  });
  await started;
  const exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  return { proc, port, exited };
}

// One connection: counts the replies the run waits for.
function open(port) {
  return new Promise((resolveOpen, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    const conn = { ws, replies: 0, closedReplies: 0, closedReasons: new Map(), oks: 0, refused: 0, cutOff: false, onReply: null, onOk: null };
    ws.on('message', (data) => {
      const text = data.toString();
      if (text.startsWith('["OK"')) {
        conn.oks++;
        const ok = JSON.parse(text);
        if (ok[2] !== true) {
          conn.refused++;
          conn.refusal ??= ok[3];
        }
        conn.onOk?.();
      } else if (text.startsWith('["EOSE"') || text.startsWith('["CLOSED"')) {
        conn.replies++;
        if (text.startsWith('["CLOSED"')) {
          conn.closedReplies++;
          const reason = JSON.parse(text)[2];
          conn.closedReasons.set(reason, (conn.closedReasons.get(reason) ?? 0) + 1);
        }
        conn.onReply?.();
      }
    });
    ws.on('close', () => {
      conn.cutOff = !conn.ending;
      conn.onReply?.();
      conn.onOk?.();
    });
    ws.once('open', () => resolveOpen(conn));
    ws.once('error', reject);
  });
}

const until = (conn, key, pred) => new Promise((r) => {
  conn[key] = () => {
    if (pred() || conn.ws.readyState === WebSocket.CLOSED) {
      conn[key] = null;
      r();
    }
  };
  conn[key]();
});

async function main() {
  const o = parseOptions(process.argv.slice(2));
  if (openFileLimit() < o.connections + 200) {
    throw new Error(`open-file limit ${openFileLimit()} is below ${o.connections + 200}: run under ulimit -n ${2 * o.connections + 1000}`);
  }
  const rows = [];
  const mib = (kib) => (kib / 1024).toFixed(1).padStart(10);
  let t0 = Date.now();
  const stage = (name, m, note = '') => {
    rows.push(`${name.padEnd(18)}${mib(m.rss)}${mib(m.anon)}${mib(m.hwm)}${((Date.now() - t0) / 1000).toFixed(1).padStart(9)}  ${note}`);
    console.error(rows.at(-1));
  };

  console.error(`signing ${o.pool} events...`);
  const key = newKey();
  const pool = await signedMany(key, Array.from({ length: o.pool }, (_, i) => ({ content: `${i} `.padEnd(o.content, 'b') })));

  const dir = makeWorkdir();
  if (o.config !== undefined) writeFileSync(join(dir, 'pellmire.toml'), o.config);
  const relay = await startRelay(o, dir);
  const pid = relay.proc.pid;
  try {
    t0 = Date.now();
    stage('started', memoryKiB(pid));

    const conns = [];
    for (let i = 0; i < o.connections; i += 100) {
      conns.push(...(await Promise.all(Array.from({ length: Math.min(100, o.connections - i) }, () => open(relay.port)))));
    }
    await sleep(500);
    stage('connected', memoryKiB(pid));

    await Promise.all(conns.map(async (c, n) => {
      for (let s = 0; s < o.subscriptions; s++) {
        let filter;
        if (o.tagChars) {
          filter = { '#t': Array.from({ length: o.values }, (_, i) => `c${n}s${s}v${i} `.padEnd(o.tagChars, 'w')) };
        } else {
          const bytes = randomBytes(32 * o.values).toString('hex');
          filter = { authors: Array.from({ length: o.values }, (_, i) => bytes.slice(64 * i, 64 * (i + 1))) };
        }
        c.ws.send(JSON.stringify(['REQ', `c${n}s${s}`, filter]));
      }
      await until(c, 'onReply', () => c.replies >= o.subscriptions);
    }));
    const closed = conns.reduce((sum, c) => sum + c.closedReplies, 0);
    const reasons = new Map();
    conns.forEach((c) => c.closedReasons.forEach((n, reason) => reasons.set(reason, (reasons.get(reason) ?? 0) + n)));
    const why = [...reasons].map(([reason, n]) => `${n} ${reason}`).join('; ');
    await sleep(500);
    stage('subscribed', memoryKiB(pid), `${o.connections * o.subscriptions - closed} open, ${closed} CLOSED${why ? ` (${why})` : ''}`);

    const memory = sampleMemory(pid);
    const publishStart = Date.now();
    await Promise.all(conns.map(async (c, n) => {
      let sent = 0;
      const sendOne = () => c.ws.send(JSON.stringify(['EVENT', pool[(n * o.events + sent++) % pool.length]]));
      while (sent < Math.min(o.window, o.events)) sendOne();
      await until(c, 'onOk', () => {
        while (sent < o.events && sent - c.oks < o.window) sendOne();
        return c.oks >= o.events;
      });
    }));
    const seconds = (Date.now() - publishStart) / 1000;
    const peak = memory.stop();
    const oks = conns.reduce((sum, c) => sum + c.oks, 0);
    const refused = conns.reduce((sum, c) => sum + c.refused, 0);
    stage('publishing peak', peak, `heap peak while ${o.connections * o.events} events were sent`);
    const refusal = conns.find((c) => c.refusal)?.refusal;
    stage('published', memoryKiB(pid), `${oks} OK (${refused} false${refusal ? `: ${refusal}` : ''}) in ${seconds.toFixed(1)} s, ${Math.round(oks / seconds)}/s`);

    const cutOff = conns.filter((c) => c.cutOff).length;
    const what = o.tagChars ? `#t values of ${o.tagChars} characters` : 'authors';
    console.log(`relay ${o.relay}: ${o.connections} connections, ${o.subscriptions} subscriptions of ${o.values} ${what} each, ` +
      `window ${o.window}, ${o.events} events each (${o.pool} distinct, ${o.content}-byte content)`);
    console.log(`${'stage'.padEnd(18)}${'VmRSS MiB'.padStart(10)}${'heap MiB'.padStart(10)}${'VmHWM MiB'.padStart(10)}${'seconds'.padStart(9)}`);
    rows.forEach((r) => console.log(r));
    console.log(`connections cut off by the relay: ${cutOff}`);
    conns.forEach((c) => {
      c.ending = true;
      c.ws.terminate();
    });
  } finally {
    relay.proc.kill('SIGTERM');
    let timer;
    const stopped = await Promise.race([relay.exited, new Promise((r) => (timer = setTimeout(() => r(null), 30000)))]);
    clearTimeout(timer);
    if (!stopped) relay.proc.kill('SIGKILL');
    if (o.keep) console.log(`kept ${dir}`);
    else rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});

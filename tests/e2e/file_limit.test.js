// At the open-file limit: connections past it wait in the kernel's queue while the relay idles,
// the relay says so once and counts it, and the waiting clients are served once descriptors free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { readFileSync } from 'node:fs';
import WebSocket from 'ws';
import { withRelay, sleep, clientDefaults } from './lib/relay.js';

// Low enough that a few dozen clients reach it; the relay itself holds some 20 descriptors on
// two cores (its database files, the store's readers, its wake pipes).
const LIMIT = 64;
const CLIENTS = 60;
const WARNING = 'At the open-file limit';

// The process's user and system CPU time, in seconds (/proc/<pid>/stat, fields 14 and 15).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function get(port, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve(body));
    });
    req.on('error', reject);
    req.end();
  });
}

async function waitUntil(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

test('past the open-file limit clients wait without the relay spinning, and are served once descriptors free', { timeout: 60000 }, async () => {
  await withRelay({ fdLimit: LIMIT, cpus: '0,1', toml: '[metrics]\nenabled = true\n' }, async (relay) => {
    const opened = new Set();
    const sockets = Array.from({ length: CLIENTS }, () => {
      const ws = new WebSocket(relay.url, clientDefaults());
      ws.on('open', () => opened.add(ws));
      ws.on('error', () => {});
      return ws;
    });
    try {
      // Until the relay has taken all it can: no one new for half a second.
      for (let seen = -1; seen !== opened.size; ) {
        seen = opened.size;
        await sleep(500);
      }
      const first = [...opened];
      assert.ok(first.length > 0 && first.length < CLIENTS, `${first.length} of ${CLIENTS} connected at a limit of ${LIMIT}`);

      // Clients are queued and nothing can be accepted: the relay waits, it does not retry.
      const before = cpuSeconds(relay.proc.pid);
      await sleep(1500);
      const spent = cpuSeconds(relay.proc.pid) - before;
      assert.ok(spent < 0.3, `the relay used ${spent.toFixed(2)} s of CPU in 1.5 s while clients waited`);
      assert.equal(opened.size, first.length, 'nobody was accepted while no descriptor was free');
      await relay.waitForLog(WARNING, 1000);

      // Descriptors free as connections close: every waiting client gets in.
      for (const ws of first) ws.close();
      await waitUntil(() => sockets.every((ws) => ws.readyState === WebSocket.CLOSED || opened.has(ws)) && opened.size === CLIENTS,
        10000, 'the waiting clients to be accepted');
      for (const ws of sockets) ws.close();
      await waitUntil(() => sockets.every((ws) => ws.readyState === WebSocket.CLOSED), 10000, 'the clients to close');

      const metrics = await get(relay.port, '/metrics');
      const paused = Number((metrics.match(/^pellmire_accepts_paused_total (\d+)$/m) || [])[1]);
      assert.ok(paused >= 1, `pellmire_accepts_paused_total is ${paused}`);
      // Once a minute at most, however often the limit was met again.
      assert.equal(relay.lines().filter((l) => l.includes(WARNING)).length, 1);
      const refusedAccepts = relay.stderr.split('accept:').length - 1;
      assert.ok(refusedAccepts < 100, `${refusedAccepts} failed accepts logged`);
    } finally {
      for (const ws of sockets) ws.terminate();
    }
  });
});

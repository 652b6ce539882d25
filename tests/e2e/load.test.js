// Many clients and slow ones: thousands of idle connections beside active ones, and a client that
// subscribes to everything and never reads. Loopback only; figures are reported, not asserted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { withRelay, memoryKiB, openFileLimit, sanitizerBuild, sleep } from './lib/relay.js';
import { RawClient, text } from './lib/raw.js';
import { newKey, signed } from './lib/events.js';

const IDLE = 5000;
const ACTIVE = 200;
const EVENTS_PER_ACTIVE = 2;

const established = (relay) => relay.stdout.split('WebSocket connection established').length - 1;
const closedCount = (relay) => relay.stdout.split('WebSocket connection closed').length - 1;

async function inBatches(count, size, open) {
  const opened = [];
  for (let i = 0; i < count; i += size) {
    opened.push(...(await Promise.all(Array.from({ length: Math.min(size, count - i) }, (_, k) => open(i + k)))));
  }
  return opened;
}

async function waitUntil(pred, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (!pred()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function ephemeralPorts() {
  const [low, high] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  return high - low + 1;
}

test('5,000 idle connections beside 200 active ones: every active client is served', { timeout: 300000 }, async (t) => {
  // This process holds one socket per client, the relay one per connection, both with headroom.
  const needed = IDLE + ACTIVE + 500;
  if (openFileLimit() < needed) {
    t.skip(`open-file limit ${openFileLimit()} is below ${needed}: run under ulimit -n ${needed} or more`);
    return;
  }
  if (ephemeralPorts() < needed) {
    t.skip(`only ${ephemeralPorts()} ephemeral ports (net.ipv4.ip_local_port_range)`);
    return;
  }
  await withRelay({ fdLimit: 2 * needed }, async (relay) => {
    const keys = Array.from({ length: ACTIVE }, newKey);
    const active = await inBatches(ACTIVE, 50, () => relay.connect());
    await waitUntil(() => established(relay) >= ACTIVE, 30000, 'the active connections');
    await sleep(200);
    const before = memoryKiB(relay.proc.pid);

    const idle = await inBatches(IDLE, 200, () => RawClient.upgrade(relay.port));
    await waitUntil(() => established(relay) >= ACTIVE + IDLE, 60000, 'the idle connections');
    await sleep(500);
    const after = memoryKiB(relay.proc.pid);
    const perConnection = ((after.rss - before.rss) * 1024) / IDLE;
    const figure = `relay resident memory per idle connection: ${Math.round(perConnection)} bytes ` +
      `(VmRSS ${before.rss} -> ${after.rss} KiB for ${IDLE} connections; heap ${before.anon} -> ${after.anon} KiB)`;
    t.diagnostic(figure);
    console.log(figure);

    // Every active client subscribes, publishes, gets its OKs, every event live, and its own
    // events back from the store, while the idle ones stay open.
    const tag = ['t', 'load'];
    active.forEach((c, i) => c.send(['REQ', `live-${i}`, { '#t': ['load'] }]));
    await Promise.all(active.map((c, i) => c.next((m) => m[0] === 'EOSE' && m[1] === `live-${i}`, 30000)));
    const published = keys.map((key) => Array.from({ length: EVENTS_PER_ACTIVE }, (_, n) => signed(key, { content: `load ${n}`, tags: [tag] })));
    active.forEach((c, i) => published[i].forEach((event) => c.send(['EVENT', event])));
    const allIds = published.flat().map((e) => e.id).sort();
    await Promise.all(active.map(async (c, i) => {
      for (const event of published[i]) {
        assert.deepEqual(await c.next((m) => m[0] === 'OK' && m[1] === event.id, 60000), ['OK', event.id, true, '']);
      }
    }));
    await Promise.all(active.map(async (c, i) => {
      const live = new Set();
      while (live.size < allIds.length) {
        const m = await c.next((x) => x[0] === 'EVENT' && x[1] === `live-${i}`, 60000);
        assert.ok(!live.has(m[2].id), 'each event arrives once');
        live.add(m[2].id);
      }
      assert.deepEqual([...live].sort(), allIds);
    }));
    await Promise.all(active.map(async (c, i) => {
      c.send(['REQ', `own-${i}`, { authors: [keys[i].pubkey] }]);
      const got = await c.untilEose(`own-${i}`, 60000);
      const ids = got.filter((m) => m[0] === 'EVENT').map((m) => m[2].id).sort();
      assert.deepEqual(ids, published[i].map((e) => e.id).sort());
    }));
    assert.equal(idle.filter((c) => c.ended).length, 0, 'no idle connection was dropped');

    idle.forEach((c) => c.destroy());
    await Promise.all(active.map((c) => c.close()));
    await waitUntil(() => closedCount(relay) >= ACTIVE + IDLE, 60000, 'every connection to close');
  });
});

test('a client that never reads is cut off at 8 MiB of unsent messages; 50 others keep getting their events', { timeout: 300000 }, async (t) => {
  const READERS = 50;
  const BIG = 100 * 1024;
  // Generous: the cap, the page cache filling as events are stored, message buffers; ASan also
  // keeps freed memory in quarantine.
  const boundKiB = (sanitizerBuild() ? 1024 : 256) * 1024;
  await withRelay({}, async (relay) => {
    const readers = await Promise.all(Array.from({ length: READERS }, () => relay.connect()));
    readers.forEach((c, i) => c.send(['REQ', `chat-${i}`, { '#t': ['chat'] }]));
    await Promise.all(readers.map((c, i) => c.next((m) => m[0] === 'EOSE' && m[1] === `chat-${i}`)));

    const slow = await RawClient.upgrade(relay.port);
    slow.write(text(['REQ', 'everything', {}]));
    await slow.waitFor(() => slow.messages().some((m) => m[0] === 'EOSE'), 5000, 'the slow client\'s EOSE');
    slow.socket.pause();
    const closedBefore = closedCount(relay);

    const publisher = await relay.connect();
    const key = newKey();
    const chatIds = [];
    const chat = async (from) => {
      const event = signed(key, { content: `chat ${chatIds.length}`, tags: [['t', 'chat']] });
      chatIds.push(event.id);
      from.send(['EVENT', event]);
      assert.deepEqual(await from.next((m) => m[0] === 'OK' && m[1] === event.id, 30000), ['OK', event.id, true, '']);
    };
    const start = memoryKiB(relay.proc.pid);
    let peak = start;
    let floodBytes = 0;
    const warning = 'Closing connection: too many unsent messages';
    // Rounds of large events until the relay gives up on the slow client, with chat in between.
    for (let round = 0; !relay.stdout.includes(warning); round++) {
      assert.ok(floodBytes < 200 * 1024 * 1024, 'the slow client was never cut off');
      const events = Array.from({ length: 10 }, (_, n) => signed(key, { content: 'x'.repeat(BIG) + `${round}.${n}`, tags: [['t', 'flood']] }));
      events.forEach((e) => publisher.send(['EVENT', e]));
      for (const e of events) await publisher.next((m) => m[0] === 'OK' && m[1] === e.id, 30000);
      floodBytes += events.length * BIG;
      await chat(readers[round % READERS]);
      const now = memoryKiB(relay.proc.pid);
      if (now.anon > peak.anon) peak = now;
    }
    await relay.waitForLog(warning);
    // Closed although it reads nothing, so the socket never becomes writeable.
    await waitUntil(() => closedCount(relay) > closedBefore, 10000, 'the slow client to be closed');
    await Promise.all(readers.map((c) => chat(c)));

    await Promise.all(readers.map(async (c, i) => {
      const got = new Set();
      while (got.size < chatIds.length) got.add((await c.next((m) => m[0] === 'EVENT' && m[1] === `chat-${i}`, 30000))[2].id);
      assert.deepEqual([...got].sort(), [...chatIds].sort());
    }));
    const figure = `slow reader cut off after ${Math.round(floodBytes / 1048576)} MiB published; relay heap ` +
      `${start.anon} -> peak ${peak.anon} KiB (VmRSS ${start.rss} -> ${peak.rss} KiB)`;
    t.diagnostic(figure);
    console.log(figure);
    assert.ok(peak.anon - start.anon < boundKiB, figure);
    slow.destroy();
  });
});

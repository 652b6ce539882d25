// Rate limits: per client address and per author for EVENTs, per address for REQs and COUNTs, new
// and open connections per address; exemptions; the address a trusted proxy forwards.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withRelay, Client, metric, sleep, runRelay, makeWorkdir, freePort, within } from './lib/relay.js';
import { publishAll } from './lib/messages.js';
import { RawClient } from './lib/raw.js';
import { newKey, signed } from './lib/events.js';

const LIMITED = /^rate-limited: /;

const forwarded = (address) => ({ headers: { 'X-Forwarded-For': address } });

// Whether a WebSocket upgrade from here is let through.
async function opens(relay, options) {
  try {
    const client = await Client.open(relay.url, options);
    return client;
  } catch {
    return null;
  }
}

test('past its address\'s EVENT rate a client gets rate-limited OKs, and is let through again after the refill', async () => {
  const toml = '[metrics]\nenabled = true\n[limits]\nrate_exempt_addresses = []\nevents_per_second = 2\nevents_burst = 5\npubkey_events_per_second = 0\n';
  await withRelay({ toml }, async (relay) => {
    const client = await relay.connect();
    const key = newKey();
    const events = Array.from({ length: 12 }, (_, i) => signed(key, { content: `burst ${i}` }));
    const oks = await publishAll(client, events);
    assert.deepEqual(oks.slice(0, 5).map((m) => m[2]), [true, true, true, true, true]);
    const refused = oks.filter((m) => m[2] === false);
    assert.ok(refused.length >= 5, JSON.stringify(oks));
    for (const m of refused) assert.match(m[3], LIMITED);
    assert.equal(await metric(relay.port, 'pellmire_rate_limited_total{what="event"}'), refused.length);
    // One warning for the offender, not one per refusal.
    assert.equal(relay.lines().filter((l) => l.endsWith('Rate limited: 127.0.0.1 event')).length, 1);
    await sleep(1200); // two tokens back at 2 a second
    const [later] = await publishAll(client, [signed(key, { content: 'after the refill' })]);
    assert.equal(later[2], true, JSON.stringify(later));
    client.close();
  });
});

test('an author\'s EVENT rate holds across connections, and an exempt pubkey is not limited', async () => {
  const exempt = newKey();
  const key = newKey();
  const toml = `[limits]\nrate_exempt_addresses = []\nevents_per_second = 0\npubkey_events_per_second = 1\npubkey_events_burst = 3\nrate_exempt_pubkeys = ["${exempt.pubkey}"]\n`;
  await withRelay({ toml }, async (relay) => {
    const a = await relay.connect();
    const b = await relay.connect();
    const first = await publishAll(a, [0, 1, 2].map((i) => signed(key, { content: `a ${i}` })));
    assert.deepEqual(first.map((m) => m[2]), [true, true, true]);
    const [other] = await publishAll(b, [signed(key, { content: 'b' })]);
    assert.equal(other[2], false);
    assert.match(other[3], LIMITED);
    const free = await publishAll(b, Array.from({ length: 10 }, (_, i) => signed(exempt, { content: `exempt ${i}` })));
    assert.ok(free.every((m) => m[2] === true), JSON.stringify(free));
    a.close();
    b.close();
  });
});

test('past its address\'s REQ rate a REQ or COUNT is CLOSED rate-limited', async () => {
  const toml = '[limits]\nrate_exempt_addresses = ["192.0.2.0/24"]\nreqs_per_second = 1\nreqs_burst = 3\n';
  await withRelay({ toml }, async (relay) => {
    const client = await relay.connect();
    for (let i = 0; i < 3; i++) client.send(['REQ', `ok${i}`, { kinds: [1] }]);
    client.send(['REQ', 'over', { kinds: [1] }]);
    client.send(['COUNT', 'counted', { kinds: [1] }]);
    for (let i = 0; i < 3; i++) await client.next((m) => m[0] === 'EOSE' && m[1] === `ok${i}`);
    for (const sub of ['over', 'counted']) {
      const closed = await client.next((m) => m[0] === 'CLOSED' && m[1] === sub);
      assert.match(closed[2], LIMITED);
    }
    assert.ok(!client.messages.some((m) => m[0] === 'EOSE' && m[1] === 'over'));
    client.close();
  });
});

test('an address at its cap of open connections, or past its connection rate, is refused at the upgrade', async () => {
  const cap = '[metrics]\nenabled = true\n[limits]\nrate_exempt_addresses = []\nconnections_per_second = 0\nmax_connections_per_address = 3\n';
  await withRelay({ toml: cap }, async (relay) => {
    const open = [];
    for (let i = 0; i < 3; i++) open.push(await relay.connect());
    assert.equal(await opens(relay), null);
    assert.equal(await metric(relay.port, 'pellmire_rate_limited_total{what="connection"}'), 1);
    await relay.waitForLog('Rate limited: 127.0.0.1 connection');
    // The connections it has still work.
    open[0].send(['REQ', 's', { kinds: [1] }]);
    await open[0].next((m) => m[0] === 'EOSE');
    // A closed one makes room. (The refused upgrade may have logged a close line of its own.)
    const closedBefore = relay.lines().filter((l) => l.endsWith('WebSocket connection closed')).length;
    open[0].close();
    await relay.waitForLog('WebSocket connection closed', 5000, closedBefore + 1);
    const again = await opens(relay);
    assert.ok(again);
    [again, ...open.slice(1)].forEach((c) => c.close());
  });
  const rate = '[limits]\nrate_exempt_addresses = []\nconnections_per_second = 1\nconnections_burst = 2\nmax_connections_per_address = 0\n';
  await withRelay({ toml: rate }, async (relay) => {
    const first = await relay.connect();
    const second = await relay.connect();
    first.close(); // what is refused is the rate of new ones, not the open ones
    assert.equal(await opens(relay), null);
    second.close();
  });
});

test('an exempt address is not limited: loopback by default', async () => {
  const toml = '[limits]\nevents_per_second = 1\nevents_burst = 1\npubkey_events_per_second = 0\nreqs_per_second = 1\nreqs_burst = 1\nconnections_per_second = 1\nconnections_burst = 1\nmax_connections_per_address = 1\n';
  await withRelay({ toml }, async (relay) => {
    const clients = [];
    for (let i = 0; i < 4; i++) clients.push(await relay.connect());
    const oks = await publishAll(clients[0], Array.from({ length: 10 }, (_, i) => signed(newKey(), { content: `e ${i}` })));
    assert.ok(oks.every((m) => m[2] === true), JSON.stringify(oks));
    for (let i = 0; i < 5; i++) clients[1].send(['REQ', `r${i}`, { kinds: [1] }]);
    for (let i = 0; i < 5; i++) await clients[1].next((m) => m[0] === 'EOSE' && m[1] === `r${i}`);
    assert.ok(!relay.lines().some((l) => l.includes('Rate limited:')));
    clients.forEach((c) => c.close());
  });
});

test('behind a trusted proxy each forwarded address has its own limits; from an untrusted peer the header is ignored', async () => {
  const limits = '[limits]\nrate_exempt_addresses = []\nconnections_per_second = 0\nmax_connections_per_address = 1\nevents_per_second = 1\nevents_burst = 2\npubkey_events_per_second = 0\n';
  await withRelay({ toml: `[network]\ntrusted_proxies = ["127.0.0.1", "10.0.0.0/8"]\n${limits}` }, async (relay) => {
    const a = await opens(relay, forwarded('203.0.113.1'));
    // The proxy's own hop on the right is passed over.
    const b = await opens(relay, forwarded('198.51.100.9, 203.0.113.2, 10.0.0.1'));
    assert.ok(a && b);
    assert.equal(await opens(relay, forwarded('203.0.113.1')), null);
    await relay.waitForLog('Rate limited: 203.0.113.1 connection');
    const key = newKey();
    const fromA = await publishAll(a, [0, 1, 2].map((i) => signed(key, { content: `a ${i}` })));
    assert.deepEqual(fromA.map((m) => m[2]), [true, true, false]);
    const [fromB] = await publishAll(b, [signed(key, { content: 'b' })]);
    assert.equal(fromB[2], true);
    await relay.waitForLog('Rate limited: 203.0.113.1 event');
    a.close();
    b.close();
  });
  await withRelay({ toml: `[network]\ntrusted_proxies = ["192.0.2.1"]\n${limits}` }, async (relay) => {
    const a = await opens(relay, forwarded('203.0.113.1'));
    assert.ok(a);
    assert.equal(await opens(relay, forwarded('203.0.113.2')), null);
    await relay.waitForLog('Rate limited: 127.0.0.1 connection');
    a.close();
  });
});

test('the addresses of one IPv6 prefix are one client for the connection cap and the EVENT and REQ rates', async () => {
  const limits = '[limits]\nrate_exempt_addresses = []\nconnections_per_second = 0\nmax_connections_per_address = 3\nevents_per_second = 1\nevents_burst = 2\npubkey_events_per_second = 0\nreqs_per_second = 1\nreqs_burst = 2\n';
  const toml = (extra) => `[network]\ntrusted_proxies = ["127.0.0.1"]\n${limits}${extra}`;
  // What the key says of a client of the next /64, 2001:db8:1:3::1.
  const cases = [
    { name: 'a /64 by default', extra: '', neighbour: 'its own client', key: '2001:db8:1:2::/64' },
    { name: 'ipv6_prefix_length = 48', extra: 'ipv6_prefix_length = 48\n', neighbour: 'the same client', key: '2001:db8:1::/48' },
  ];
  for (const c of cases) {
    await withRelay({ toml: toml(c.extra) }, async (relay) => {
      const [a, b, d] = await Promise.all(['2001:db8:1:2::1', '2001:db8:1:2::2', '[2001:db8:1:2:ffff::3]'].map((x) => opens(relay, forwarded(x))));
      assert.ok(a && b && d, c.name);
      assert.equal(await opens(relay, forwarded('2001:db8:1:2:abcd::4')), null, `${c.name}: a fourth address of the /64 got past the cap`);
      await relay.waitForLog(`Rate limited: ${c.key} connection`);
      const neighbour = await opens(relay, forwarded('2001:db8:1:3::1'));
      assert.equal(neighbour ? 'its own client' : 'the same client', c.neighbour, c.name);
      if (c.extra) return [a, b, d].forEach((x) => x.close());
      const key = newKey();
      assert.deepEqual((await publishAll(a, [0, 1].map((i) => signed(key, { content: `a ${i}` })))).map((m) => m[2]), [true, true]);
      const [fromB] = await publishAll(b, [signed(key, { content: 'b' })]);
      assert.deepEqual([fromB[2], LIMITED.test(fromB[3])], [false, true], 'another address of the /64 has an EVENT budget of its own');
      assert.equal((await publishAll(neighbour, [signed(key, { content: 'next /64' })]))[0][2], true);
      for (const sub of ['r1', 'r2']) {
        a.send(['REQ', sub, { kinds: [1] }]);
        await a.next((m) => m[0] === 'EOSE' && m[1] === sub);
      }
      d.send(['REQ', 'r3', { kinds: [1] }]);
      const reply = await d.next((m) => m[1] === 'r3');
      assert.equal(reply[0], 'CLOSED', 'another address of the /64 has a REQ budget of its own');
      assert.match(reply[2], LIMITED);
      [a, b, d, neighbour].forEach((x) => x.close());
    });
  }
});

test('behind a trusted proxy that sends only X-Real-IP, each client it names has its own cap', async () => {
  const toml = '[network]\ntrusted_proxies = ["127.0.0.1"]\n[limits]\nrate_exempt_addresses = []\nconnections_per_second = 0\nmax_connections_per_address = 1\n';
  const realIp = (address) => ({ headers: { 'X-Real-IP': address } });
  await withRelay({ toml }, async (relay) => {
    const a = await opens(relay, realIp('203.0.113.1'));
    const b = await opens(relay, realIp('203.0.113.2'));
    assert.ok(a && b, 'a second client behind the proxy was taken for the first');
    assert.equal(await opens(relay, realIp('203.0.113.1')), null);
    await relay.waitForLog('Rate limited: 203.0.113.1 connection');
    a.close();
    b.close();
  });
});

test('an address list that is not addresses or ranges stops the relay, naming the key', async () => {
  const cases = [
    ['[network]\ntrusted_proxies = ["10.0.0.0/33"]\n', 'pellmire.toml:2: network.trusted_proxies: must be an array of IPv4 or IPv6 addresses or ranges'],
    ['[limits]\nrate_exempt_addresses = ["localhost"]\n', 'pellmire.toml:2: limits.rate_exempt_addresses: must be an array of IPv4 or IPv6 addresses or ranges'],
    ['[metrics]\nallow = ["10.0.0.0/8", "::1/200"]\n', 'pellmire.toml:2: metrics.allow: must be an array of IPv4 or IPv6 addresses or ranges'],
    ['[limits]\nevents_per_second = -1\n', 'pellmire.toml:2: limits.events_per_second: must be between 0 and 1000000'],
    ['[limits]\nipv6_prefix_length = 129\n', 'pellmire.toml:2: limits.ipv6_prefix_length: must be between 1 and 128'],
  ];
  for (const [toml, error] of cases) {
    const dir = makeWorkdir({ schema: false });
    try {
      writeFileSync(join(dir, 'pellmire.toml'), toml);
      const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
      assert.equal(r.code, 1, toml);
      assert.ok(r.stdout.replace(/\x1b\[[0-9;]*m/g, '').includes(`[ERROR] Invalid configuration: ${error}`), r.stdout);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('an address at its cap of unfinished requests gets no more sockets until they end', async () => {
  const toml = '[limits]\nrate_exempt_addresses = []\nmax_half_open_per_address = 4\nconnections_per_second = 0\n';
  await withRelay({ toml }, async (relay) => {
    const holders = await Promise.all(Array.from({ length: 4 }, () => RawClient.open(relay.port)));
    for (const h of holders) h.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
    await sleep(200);
    // Closed at once, where an idle socket would be given its 5 seconds.
    const fifth = await RawClient.open(relay.port);
    assert.equal(await within(fifth.closed.then(() => 'closed'), 2000, 'open'), 'closed');
    for (const h of holders) h.destroy();
    // Once they are gone the address may connect again.
    let client = null;
    for (let tries = 0; !client && tries < 50; tries++) {
      try {
        client = await relay.connect();
      } catch {
        await sleep(100);
      }
    }
    assert.ok(client, 'no connection after the holders left');
    client.send(['REQ', 'in', {}]);
    assert.deepEqual(await client.next(), ['EOSE', 'in']);
  });
});

test('unfinished requests that fill the pool from 40 addresses do not keep a new client waiting', { timeout: 60000 }, async (t) => {
  // 40 peers at their cap of 32 hold 1,280 sockets, more than the 1,024 requests read at once.
  const toml = '[limits]\nrate_exempt_addresses = []\nconnections_per_second = 0\n';
  await withRelay({ toml }, async (relay) => {
    const holders = [];
    for (let peer = 1; peer <= 40; peer++) {
      const opened = await Promise.all(Array.from({ length: 32 }, () => RawClient.open(relay.port, { localAddress: `127.0.0.${peer}` })));
      for (const h of opened) h.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ');
      holders.push(...opened);
    }
    await sleep(200);
    const waits = [];
    for (let i = 0; i < 5; i++) {
      const started = Date.now();
      const client = await RawClient.upgrade(relay.port, { localAddress: '127.0.0.200' });
      waits.push(Date.now() - started);
      client.destroy();
    }
    t.diagnostic(`upgrades answered after ${waits.join(', ')} ms`);
    // The bound is 100 ms; the margin is for a loaded machine. Before, they waited 1 to 4 s for
    // the holders' slots to time out.
    assert.ok(Math.max(...waits) < 500, `upgrades answered after ${waits.join(', ')} ms`);
    holders.forEach((h) => h.destroy());
  });
});

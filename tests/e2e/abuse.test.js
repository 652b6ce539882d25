// Hostile input on one connection: frames that break RFC 6455, and a burst of random JSON. The
// connection may be closed or its message dropped; every other connection, and the relay, go on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withRelay, sleep } from './lib/relay.js';
import { RawClient, frame, text } from './lib/raw.js';
import { newKey, signed } from './lib/events.js';

const CLOSE = 0x8;
const closeCode = (client) => {
  const f = client.frames().find((x) => x.opcode === CLOSE);
  return f && f.payload.length >= 2 ? f.payload.readUInt16BE(0) : f ? 'no code' : undefined;
};

async function assertServes(client, sub) {
  client.send(['REQ', sub, {}]);
  assert.deepEqual(await client.next((m) => m[0] === 'EOSE' && m[1] === sub, 10000), ['EOSE', sub]);
}

test('bad frames close their connection; other connections and the relay go on', async () => {
  const req = (sub) => JSON.stringify(['REQ', sub, {}]);
  // closed: a close frame with that code (1002 protocol error, 1007 bad UTF-8), or the socket
  // dropped (null). served: libwebsockets 4.1 does not check that client frames are masked and
  // offers no way to see it, so an unmasked frame is handled as any other.
  const cases = [
    { name: 'invalid UTF-8 in a text frame', bytes: frame(0x1, Buffer.from('["REQ","\xff\xfe",{}]', 'latin1')), closed: [1007] },
    { name: 'reserved data opcode', bytes: frame(0x3, req('op3')), closed: [1002] },
    { name: 'reserved control opcode', bytes: frame(0xb, 'x'), closed: [1002] },
    { name: 'control frame over 125 bytes', bytes: frame(0x9, Buffer.alloc(126)), closed: [1002, null] },
    { name: 'fragmented control frame', bytes: frame(0x9, 'x', { fin: false }), closed: [1002, null] },
    { name: 'continuation without a start', bytes: frame(0x0, req('cont')), closed: [1002] },
    { name: 'new message inside a fragmented one', bytes: Buffer.concat([frame(0x1, '["REQ",', { fin: false }), frame(0x1, '"x",{}]')]), closed: [1002, null] },
    { name: 'reserved bit without an extension', bytes: frame(0x1, req('rsv'), { rsv: 4 }), closed: [1002, null] },
    { name: 'close frame with a one-byte body', bytes: frame(CLOSE, Buffer.from([1])), closed: ['no code', null] },
    { name: 'unmasked client frame', bytes: frame(0x1, req('unmasked'), { mask: false }), served: 'unmasked' },
  ];
  await withRelay({}, async (relay) => {
    const bystander = await relay.connect();
    for (const c of cases) {
      const victim = await RawClient.upgrade(relay.port);
      victim.write(c.bytes);
      victim.write(text(['REQ', 'after', {}]));
      if (c.served) {
        await victim.waitFor(() => victim.messages().filter((m) => m[0] === 'EOSE').length === 2, 5000, c.name);
        assert.deepEqual(victim.messages(), [['EOSE', c.served], ['EOSE', 'after']], c.name);
      } else {
        await victim.waitFor(() => victim.ended || closeCode(victim) !== undefined, 5000, `${c.name}: a close`);
        await sleep(100);
        assert.ok(c.closed.includes(closeCode(victim) ?? null), `${c.name}: close code ${closeCode(victim)}`);
        assert.deepEqual(victim.messages(), [], `${c.name}: nothing after the bad frame is answered`);
      }
      victim.destroy();
      await assertServes(bystander, `bystander after ${c.name}`);
    }

    // Bytes that are no HTTP request: refused before any WebSocket exists.
    const garbage = await RawClient.open(relay.port);
    garbage.write(Buffer.from([0x16, 0x03, 0x01, 0x00, 0xff, 0x00, 0x0d, 0x0a, 0x0d, 0x0a]));
    await garbage.waitFor(() => garbage.ended, 5000, 'the garbage connection to close');
    assert.match(garbage.received.toString('latin1'), /^(HTTP\/1\.[01] 4\d\d|$)/);

    await assertServes(bystander, 'bystander at the end');
    const late = await relay.connect();
    await assertServes(late, 'a new connection');
    assert.equal(relay.proc.exitCode, null);
  });
});

// A small seeded generator, so that a failing burst can be replayed from the seed it prints.
function generator(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let x = state;
    x = Math.imul(x ^ (x >>> 15), x | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return ((x ^ (x >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  const strings = ['', 'a', 'EVENT', 'REQ', '#e', 'ids', '"', '\\', '\u0000', '\u001f', '\ud83d\ude00', 'é', '\u2028', 'x'.repeat(300), '0'.repeat(64), 'f'.repeat(64)];
  const numbers = [0, -1, 1, 1.5, 1e308, -1e308, 2 ** 53, 2 ** 63, 65535, 65536, 1700000000, -0.0];
  const members = ['ids', 'authors', 'kinds', 'since', 'until', 'limit', 'search', '#e', '#p', '#t', '#', '#ab', 'id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig'];
  const value = (depth) => {
    const shape = int(depth > 3 ? 4 : 7);
    if (shape === 0) return pick(strings) + (int(4) === 0 ? String.fromCharCode(int(0x3000)) : '');
    if (shape === 1) return pick(numbers) * (int(3) === 0 ? next() : 1);
    if (shape === 2) return pick([true, false, null]);
    if (shape === 3) return int(1000);
    if (shape === 4) return Array.from({ length: int(5) }, () => value(depth + 1));
    const object = {};
    for (let i = int(5); i > 0; i--) object[int(2) ? pick(members) : pick(strings)] = value(depth + 1);
    return object;
  };
  // Subscription ids from a small pool: the relay caps subscriptions per connection at 200.
  const subs = Array.from({ length: 60 }, (_, i) => (i < strings.length ? strings[i] : `sub-${i}`));
  return { next, int, pick, value, subs };
}

test('a burst of 10,000 random messages on one connection: no crash, and it still answers a REQ', { timeout: 300000 }, async (t) => {
  const seed = Number(process.env.PELLMIRE_BURST_SEED || Date.now() % 1000000);
  t.diagnostic(`burst seed ${seed} (PELLMIRE_BURST_SEED replays it)`);
  const g = generator(seed);
  const key = newKey();
  const message = () => {
    switch (g.int(8)) {
      case 0: return JSON.stringify(g.value(0));
      case 1: return JSON.stringify(['EVENT', g.value(1)]);
      case 2: return JSON.stringify(['EVENT', signed(key, { kind: g.pick([1, 0, 5, 7, 20001, 30023]), content: String(g.value(3)), tags: [[g.pick(['e', 'p', 't', 'd', '-']), String(g.value(3))], [String(g.value(3))]] })]);
      case 3: return JSON.stringify(['REQ', g.pick(g.subs), ...Array.from({ length: g.int(4) }, () => g.value(1))]);
      case 4: return JSON.stringify(['COUNT', g.pick(g.subs), g.value(1)]);
      case 5: return JSON.stringify(['CLOSE', g.int(2) ? g.pick(g.subs) : g.value(1)]);
      case 6: return JSON.stringify([g.pick(['AUTH', 'NOTICE', 'OK', 'EOSE', '']), g.value(1)]);
      default: return JSON.stringify(g.value(0)).slice(0, g.int(40)); // cut short: not JSON
    }
  };
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    for (let i = 0; i < 10000; i++) client.send(message());
    client.send(['REQ', 'after-burst', {}]);
    await client.next((m) => m[0] === 'EOSE' && m[1] === 'after-burst', 240000);
    const notJson = client.messages.filter((m) => !Array.isArray(m) || typeof m[0] !== 'string');
    assert.deepEqual(notJson, [], 'every reply is a JSON array with a type');
    const other = await relay.connect();
    await assertServes(other, 'another connection');
    assert.equal(relay.proc.exitCode, null);
  });
});

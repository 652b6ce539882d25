// permessage-deflate when turned on: negotiated with clients that offer it, never with those
// that do not or when off; what is sent either way reads back the same, small and large messages alike.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deflateRawSync, inflateRawSync, constants } from 'node:zlib';
import { randomBytes } from 'node:crypto';
import { withRelay, within } from './lib/relay.js';
import { RawClient, frame, text } from './lib/raw.js';
import { newKey, signed } from './lib/events.js';

// Events whose messages cross the compressor's 1 KiB output buffer several times over: one
// that compresses well, one that does not (random text), and small ones.
function sampleEvents() {
  const key = newKey();
  const now = Math.floor(Date.now() / 1000);
  return [
    signed(key, { content: 'nostr '.repeat(20000), created_at: now - 1 }),
    signed(key, { content: randomBytes(30000).toString('base64'), created_at: now - 2 }),
    ...Array.from({ length: 20 }, (_, i) => signed(key, { content: `note ${i}`, created_at: now - 3 - i })),
  ];
}

// Large messages go from the relay to the client only: the relay's decompressor is the
// library's, which aborts on some large compressed messages (why compression is off by default).
async function roundTrip(relay, options) {
  const events = sampleEvents();
  const publisher = await relay.connect({ perMessageDeflate: false });
  const client = await relay.connect(options);
  for (const event of events) {
    const by = event.content.length > 1000 ? publisher : client;
    by.send(['EVENT', event]);
    assert.deepEqual(await by.next((m) => m[0] === 'OK', 10000), ['OK', event.id, true, '']);
  }
  client.send(['REQ', 'all', { authors: [events[0].pubkey] }]);
  const got = await client.untilEose('all', 10000);
  assert.deepEqual(got.slice(0, -1).map((m) => m[2]), events);
  const extensions = client.ws.extensions;
  await client.close();
  await publisher.close();
  return extensions;
}

const on = '[network]\ncompression = true\n';

test('ws clients with and without permessage-deflate publish and read the same events', async () => {
  await withRelay({ toml: on }, async (relay) => {
    assert.match(await roundTrip(relay, { perMessageDeflate: true }), /permessage-deflate/);
    assert.equal(await roundTrip(relay, { perMessageDeflate: false }), '');
  });
  await withRelay({}, async (relay) => {
    assert.equal(await roundTrip(relay, { perMessageDeflate: true }), '', 'off by default');
  });
});

test('a raw client that offers deflate gets compressed frames that inflate to the answer', async () => {
  const events = sampleEvents();
  for (const [toml, compressed] of [[on, true], ['', false]]) {
    await withRelay({ toml }, async (relay) => {
      const client = await RawClient.upgrade(relay.port, { extensions: 'permessage-deflate; client_max_window_bits' });
      const head = client.received.subarray(0, client.headerEnd()).toString();
      assert.equal(/sec-websocket-extensions: permessage-deflate/i.test(head), compressed, head);
      // An uncompressed message is always allowed on a compressed connection.
      for (const event of events) client.write(text(['EVENT', event]));
      client.write(text(['REQ', 'all', { limit: 100 }]));
      const frames = () => client.frames().filter((f) => f.opcode === 0x1 || f.opcode === 0x0);
      // With context takeover a message inflates only after those before it: the texts are the
      // differences between inflating the stream up to the end of each message.
      const texts = () => {
        const out = [];
        let stream = [], before = '';
        for (const f of frames()) {
          stream.push(f.payload);
          if (!f.fin) continue;
          if (!compressed) {
            out.push(Buffer.concat(stream).toString());
            stream = [];
            continue;
          }
          stream.push(Buffer.from([0, 0, 0xff, 0xff]));
          const all = inflateRawSync(Buffer.concat(stream), { finishFlush: constants.Z_SYNC_FLUSH }).toString();
          out.push(all.slice(before.length));
          before = all;
        }
        return out.map((t) => JSON.parse(t));
      };
      await client.waitFor(() => texts().some((m) => m[0] === 'EOSE'), 10000, 'EOSE');
      assert.ok(frames().filter((f) => f.opcode === 0x1).every((f) => f.rsv1 === compressed));
      const got = texts();
      assert.deepEqual(got.filter((m) => m[0] === 'OK'), events.map((e) => ['OK', e.id, true, '']));
      assert.deepEqual(got.filter((m) => m[0] === 'EVENT').map((m) => m[2]), events);
      client.socket.destroy();
    });
  }
});

test('nostr-tools over a compressed connection: publish, stored events, then a live one', async () => {
  await import('./lib/webcrypto.js');
  const { Relay, useWebSocketImplementation } = await import('nostr-tools/relay');
  const { default: WebSocket } = await import('ws');
  useWebSocketImplementation(WebSocket); // which offers permessage-deflate
  await withRelay({ toml: on }, async (relay) => {
    const key = newKey();
    const client = await Relay.connect(relay.url);
    const stored = signed(key, { content: 'stored '.repeat(300) });
    await client.publish(stored);
    const seen = [];
    let eose;
    const done = new Promise((r) => (eose = r));
    const sub = client.subscribe([{ authors: [key.pubkey] }], { onevent: (e) => seen.push(e.id), oneose: () => eose() });
    await done;
    const live = signed(key, { content: 'live' });
    await client.publish(live);
    for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(seen, [stored.id, live.id]);
    assert.match(client.ws.extensions ?? '', /permessage-deflate/);
    sub.close();
    client.close();
  });
});

// A few KB that inflate to megabytes: past the message limit the relay stops inflating and ends
// the connection, rather than draining it through the library's inflater, which aborted the
// process on such messages about every other time.
test('a compressed message that inflates far past the limit ends its connection, and the relay serves on', async () => {
  const bomb = deflateRawSync(Buffer.alloc(2_000_000, 0x20));
  await withRelay({ toml: on }, async (relay) => {
    for (let i = 0; i < 12; i++) {
      const client = await RawClient.upgrade(relay.port, { extensions: 'permessage-deflate' });
      client.write(frame(0x1, bomb, { rsv: 4 }));
      assert.equal(await within(client.closed.then(() => 'ended'), 5000, 'open'), 'ended', `bomb ${i}`);
    }
    const key = newKey();
    const c = await relay.connect({ perMessageDeflate: true });
    const event = signed(key);
    c.send(['EVENT', event]);
    assert.deepEqual(await c.next((m) => m[0] === 'OK'), ['OK', event.id, true, '']);
    c.close();
  });
});

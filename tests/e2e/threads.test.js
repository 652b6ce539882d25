// Connections served by several service threads: each new connection goes to the next thread in
// turn, so a few dozen of them cover every thread, and what one thread learns (a stored event, a
// reloaded setting) must reach the connections of all the others.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withRelay, metric } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publish } from './lib/messages.js';

const THREADS = 4;
const alice = newKey();

test('every live event reaches every matching subscription on every thread exactly once, in order', async () => {
  await withRelay({ toml: `[network]\nthreads = ${THREADS}\n[metrics]\nenabled = true\n` }, async (relay) => {
    await relay.waitForLog(`Serving on ${THREADS} threads`);
    assert.equal(await metric(relay.port, 'pellmire_service_threads'), THREADS);
    // Five rounds of the threads: each holds several readers, and the writer shares one.
    const readers = [];
    for (let i = 0; i < 5 * THREADS; i++) readers.push(await relay.connect());
    for (const [i, reader] of readers.entries()) {
      // Every reader has a subscription by kind; every other one a second by tag, so that one
      // event may be due twice on one connection, once for each.
      const subs = i % 2 === 0 ? ['notes', 'tagged'] : ['notes'];
      reader.send(['REQ', 'notes', { kinds: [1] }]);
      if (i % 2 === 0) reader.send(['REQ', 'tagged', { '#t': ['threads'] }]);
      for (const sub of subs) await reader.next((m) => m[0] === 'EOSE' && m[1] === sub);
    }
    const writer = await relay.connect();
    const published = [];
    for (let n = 0; n < 12; n++) {
      const tagged = n % 3 === 0;
      const event = signed(alice, { kind: n % 4 === 3 ? 7 : 1, content: `live ${n}`, tags: tagged ? [['t', 'threads']] : [] });
      assert.deepEqual(await publish(writer, event), ['OK', event.id, true, '']);
      published.push(event);
    }
    const due = (sub) =>
      published.filter((e) => (sub === 'notes' ? e.kind === 1 : e.tags.some((t) => t[0] === 't' && t[1] === 'threads'))).map((e) => e.id);
    let deliveries = 0;
    for (const [i, reader] of readers.entries()) {
      for (const sub of i % 2 === 0 ? ['notes', 'tagged'] : ['notes']) {
        const want = due(sub);
        const got = [];
        while (got.length < want.length) got.push((await reader.next((m) => m[0] === 'EVENT' && m[1] === sub))[2].id);
        assert.deepEqual(got, want, `reader ${i}, ${sub}`);
        deliveries += want.length;
      }
    }
    // Nothing more comes: no event twice to a subscription, none to the writer.
    await Promise.all([...readers, writer].map((c) => c.quiet(200)));
    for (const [i, reader] of readers.entries())
      assert.deepEqual(reader.messages.filter((m) => m[0] === 'EVENT'), [], `reader ${i} had more`);
    assert.equal(await metric(relay.port, 'pellmire_live_deliveries_total'), deliveries);
  });
});

test('a setting reloaded on SIGHUP is in force on every thread', async () => {
  const toml = (blocked) => `[network]\nthreads = ${THREADS}\n[policy]\nkind_block = [${blocked}]\n`;
  await withRelay({ toml: toml(1) }, async (relay) => {
    const clients = [];
    for (let i = 0; i < 2 * THREADS; i++) clients.push(await relay.connect());
    for (const client of clients) {
      const note = signed(alice, { content: 'before' });
      assert.deepEqual(await publish(client, note), ['OK', note.id, false, 'blocked: kind is blocked']);
    }
    writeFileSync(join(relay.dir, 'pellmire.toml'), toml(7));
    process.kill(relay.proc.pid, 'SIGHUP');
    await relay.waitForLog('Configuration reloaded from pellmire.toml: [policy] applied');
    for (const [i, client] of clients.entries()) {
      const note = signed(alice, { content: `after ${i}` });
      assert.deepEqual(await publish(client, note), ['OK', note.id, true, ''], `client ${i}`);
      const reaction = signed(alice, { kind: 7, content: '+' });
      assert.deepEqual(await publish(client, reaction), ['OK', reaction.id, false, 'blocked: kind is blocked'], `client ${i}`);
    }
  });
});

// Moderation lists kept in the database: pellmire-admin changes them while the relay runs, the
// relay applies them within a second, and they hold after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { relayInfo, withRelay, startRelay, sleep, Client } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publishVerdict } from './lib/messages.js';
import { runAdmin } from './lib/admin.js';

const alice = newKey();
const bob = newKey();

// Publishes fresh events of key until the answer is wanted (the relay polls the lists each second).
async function untilAnswer(client, key, wanted, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let got;
  while (Date.now() < deadline) {
    got = await publishVerdict(client, signed(key, { content: `try ${Math.random()}` }));
    if (got === wanted) return got;
    await sleep(100);
  }
  return got;
}

async function storedIds(client, filter) {
  const sub = `s${Math.random()}`;
  client.send(['REQ', sub, filter]);
  const got = await client.untilEose(sub);
  return got.filter((m) => m[0] === 'EVENT').map((m) => m[2].id).sort();
}

async function admin(relay, args) {
  const result = await runAdmin(args, { cwd: relay.dir });
  assert.equal(result.code, 0, result.stderr);
  return result.stdout;
}

test('pellmire-admin bans, allows and blocks beside the running relay, and the lists outlive a restart', async () => {
  const relay = await startRelay({ toml: '[limits]\nrate_exempt_addresses = []\n' });
  try {
    let client = await relay.connect();
    const spam = [signed(alice, { content: 'spam 1' }), signed(alice, { content: 'spam 2' })];
    const kept = signed(bob, { content: 'kept' });
    for (const e of [...spam, kept]) assert.equal(await publishVerdict(client, e), 'ok');

    assert.equal(await admin(relay, ['ban', alice.pubkey, '--reason', 'spam']),
      `banned ${alice.pubkey}; deleted 2 stored events\n`);
    assert.equal(await untilAnswer(client, alice, 'blocked: pubkey is blocked'), 'blocked: pubkey is blocked');
    assert.deepEqual(await storedIds(client, { kinds: [1] }), [kept.id]);

    assert.equal(await admin(relay, ['ban-event', kept.id]), `banned event ${kept.id}; deleted 1 stored event\n`);
    assert.equal(await admin(relay, ['allow-kind', '7']), 'allowed kind 7\n');
    assert.equal(await untilAnswer(client, bob, 'blocked: kind not allowed'), 'blocked: kind not allowed');
    assert.equal(await publishVerdict(client, kept), 'blocked: kind not allowed');
    assert.equal(await publishVerdict(client, signed(bob, { kind: 7, content: '+' })), 'ok');
    assert.equal(await admin(relay, ['set-info', 'name', 'Renamed']), 'set name\n');

    // A blocked address loses its open connection and cannot open another.
    assert.equal(await admin(relay, ['block-ip', '127.0.0.0/8', '--reason', 'test']), 'blocked 127.0.0.0/8\n');
    await client.closed;
    await assert.rejects(Client.open(relay.url));
    assert.equal(await admin(relay, ['lists']),
      `banned_pubkey ${alice.pubkey} spam\nbanned_event ${kept.id}\nallowed_kind 7\nblocked_ip 127.0.0.0/8 test\nsetting name Renamed\n`);

    // After a restart on the same database.
    await relay.stop();
    const again = await startRelay({ dir: relay.dir, toml: '[limits]\nrate_exempt_addresses = []\n' });
    try {
      await assert.rejects(Client.open(again.url));
      assert.equal(await admin(again, ['unblock-ip', '127.0.0.1/8']), 'unblocked 127.0.0.0/8\n');
      await sleep(1500);
      client = await again.connect();
      assert.equal(await publishVerdict(client, signed(alice, { kind: 7 })), 'blocked: pubkey is blocked');
      const info = await relayInfo(again.port);
      assert.equal(info.name, 'Renamed');
      assert.equal(await admin(again, ['unban', alice.pubkey]), `unbanned ${alice.pubkey}\n`);
      assert.equal(await admin(again, ['disallow-kind', '7']), 'no longer allowed kind 7\n');
      assert.equal(await untilAnswer(client, alice, 'ok'), 'ok');
      client.close();
    } finally {
      await again.stop();
      again.cleanup();
    }
  } catch (err) {
    console.error(`--- relay log ---\n${relay.stdout}`);
    throw err;
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('delete --filter removes what matches through the store and counts it', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const events = [signed(alice, { content: 'a', tags: [['t', 'x']] }), signed(alice, { content: 'b' }), signed(bob, { content: 'c', tags: [['t', 'x']] })];
    for (const e of events) assert.equal(await publishVerdict(client, e), 'ok');
    assert.equal(await admin(relay, ['delete', '--filter', '{"#t":["x"]}']), 'deleted 2 events\n');
    assert.deepEqual(await storedIds(client, { kinds: [1] }), [events[1].id]);
    const refused = await runAdmin(['delete', '--filter', '{"limit":5}'], { cwd: relay.dir });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /would delete every event/);
  });
});

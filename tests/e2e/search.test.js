// NIP-50 search through the relay: best matches first within the other members, extensions
// ignored, the index kept with the events (deleted, replaced), live events matched by the same
// words, the NIP listed, and refused where the relay searches nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { relayInfo, withRelay } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publishAccepted } from './lib/messages.js';
import { e2eStore } from './lib/postgresql.js';

async function search(client, sub, filter) {
  client.send(['REQ', sub, filter]);
  const got = await client.untilEose(sub);
  client.send(['CLOSE', sub]);
  return got.slice(0, -1).map((m) => m[2].id);
}

test('search answers best matches first, within the other members of its filter', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const alice = newKey();
    const bob = newKey();
    const t = Math.floor(Date.now() / 1000) - 1000;
    const strong = signed(alice, { content: 'Orange orange ORANGE: the orange café', created_at: t });
    const weak = signed(alice, { content: 'a long note that mentions an orange once among many other words here', created_at: t + 1 });
    const other = signed(bob, { content: 'Zürich orange cafe', created_at: t + 2 });
    const profile = signed(bob, { kind: 0, content: JSON.stringify({ name: 'Orange Bob', about: 'grows fruit' }), created_at: t + 3 });
    const article = signed(alice, { kind: 30023, content: 'on citrus', tags: [['d', 'a'], ['title', 'Orange groves']], created_at: t + 4 });
    const reaction = signed(bob, { kind: 7, content: 'orange', created_at: t + 5 }); // not a searched kind
    const purple = signed(alice, { content: 'purple rain', created_at: t + 6 });
    await publishAccepted(client, [strong, weak, other, profile, article, reaction, purple]);

    const cases = [
      // Four times in six words before once in three, before once in thirteen.
      [{ search: 'orange', kinds: [1] }, [strong.id, other.id, weak.id], true],
      [{ search: 'ORANGE cafe', kinds: [1] }, [strong.id, other.id].sort()],
      [{ search: 'zurich language:en include:spam' }, [other.id]],
      [{ search: 'orange', authors: [bob.pubkey] }, [profile.id, other.id].sort()],
      [{ search: 'orange', since: t + 1, until: t + 2 }, [other.id, weak.id].sort()],
      [{ search: 'groves' }, [article.id]],
      [{ search: 'fruit', kinds: [0] }, [profile.id]],
      [{ search: 'orange', kinds: [7] }, []],
      [{ search: 'oran' }, []],
      [{ search: 'language:en' }, []],
      [{ search: 'orange', kinds: [1], limit: 1 }, [strong.id], true], // the best, not the newest
    ];
    for (const [i, [filter, expected, ordered]] of cases.entries()) {
      const got = await search(client, `s${i}`, filter);
      assert.deepEqual(ordered ? got : got.sort(), expected, JSON.stringify(filter));
    }
    // A search filter beside a plain one: the search's matches first, then the other's, once.
    client.send(['REQ', 'mix', { search: 'rain' }, { ids: [purple.id, strong.id] }]);
    const mixed = (await client.untilEose('mix')).slice(0, -1).map((m) => m[2].id);
    assert.deepEqual(mixed, [purple.id, strong.id]);
    client.send(['COUNT', 'n', { search: 'orange' }]);
    assert.deepEqual(await client.next((m) => m[0] === 'COUNT'), ['COUNT', 'n', { count: 5 }]);
  });
});

test('the index follows deletion and replacement, and live events match by the same words', async () => {
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const alice = newKey();
    const t = Math.floor(Date.now() / 1000) - 100;
    const note = signed(alice, { content: 'temporary banana', created_at: t });
    const v1 = signed(alice, { kind: 0, content: JSON.stringify({ name: 'Kiwi' }), created_at: t });
    await publishAccepted(client, [note, v1]);
    assert.deepEqual(await search(client, 'a', { search: 'banana' }), [note.id]);
    assert.deepEqual(await search(client, 'b', { search: 'kiwi' }), [v1.id]);

    await publishAccepted(client, [signed(alice, { kind: 5, tags: [['e', note.id]], created_at: t + 1 })]);
    assert.deepEqual(await search(client, 'c', { search: 'banana' }), []);
    const v2 = signed(alice, { kind: 0, content: JSON.stringify({ name: 'Mango' }), created_at: t + 1 });
    await publishAccepted(client, [v2]);
    assert.deepEqual(await search(client, 'd', { search: 'kiwi' }), []);
    assert.deepEqual(await search(client, 'e', { search: 'mango' }), [v2.id]);

    client.send(['REQ', 'live', { search: 'Crème brûlée' }]);
    await client.untilEose('live');
    const matching = signed(alice, { content: 'CREME BRULEE tonight' });
    const missing = signed(alice, { content: 'creme only' });
    await publishAccepted(client, [missing, matching]);
    const live = await client.next((m) => m[0] === 'EVENT' && m[1] === 'live');
    assert.equal(live[2].id, matching.id);
    await client.quiet(200);
    assert.equal(client.messages.filter((m) => m[0] === 'EVENT' && m[1] === 'live').length, 0);
  });
});

test('NIP-11 lists 50 while kinds are searched; with none a search is refused', async () => {
  const nips = async (relay) => (await relayInfo(relay.port)).supported_nips;
  await withRelay({}, async (relay) => assert.ok((await nips(relay)).includes(50)));
  await withRelay({ toml: '[search]\nkinds = []\n' }, async (relay) => {
    assert.ok(!(await nips(relay)).includes(50));
    const client = await relay.connect();
    client.send(['REQ', 'q', { search: 'anything' }]);
    assert.deepEqual(await client.next(), ['CLOSED', 'q', 'unsupported: search is not available on this relay']);
    client.send(['REQ', 'p', { kinds: [1] }]);
    assert.deepEqual(await client.next(), ['EOSE', 'p']);
  });
});

test('pellmire-admin reindex makes stored events follow a change of the searched kinds', async () => {
  const { runAdmin } = await import('./lib/admin.js');
  const { startRelay } = await import('./lib/relay.js');
  const key = newKey();
  const reaction = signed(key, { kind: 7, content: 'papaya' });
  let relay = await startRelay({});
  const dir = relay.dir;
  try {
    const client = await relay.connect();
    await publishAccepted(client, [reaction]);
    assert.deepEqual(await search(client, 'before', { search: 'papaya' }), []);
    await client.close();
    await relay.stop();
    // Beside the workdir's database line, when it has one.
    appendFileSync(join(dir, 'pellmire.toml'), '\n[search]\nkinds = [1, 7]\n');
    const reindexed = await runAdmin(['reindex'], { cwd: dir });
    assert.equal(reindexed.code, 0, reindexed.stderr);
    assert.equal(reindexed.stdout, e2eStore === 'postgresql' ? 'reindexed the PostgreSQL database for search\n'
      : 'reindexed db/pellmire.db for search\n');
    assert.match(reindexed.stderr, /^indexed 1 of 1 events for search$/m);
    relay = await startRelay({ dir });
    const again = await relay.connect();
    assert.deepEqual(await search(again, 'after', { search: 'papaya' }), [reaction.id]);
  } finally {
    await relay.stop();
    relay.cleanup();
    rmSync(dir, { recursive: true, force: true });
  }
});

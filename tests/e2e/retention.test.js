// Retention rules by kind ranges: the most seconds an event is kept and the most events of one
// author kept, enforced by the writer between batches; stated in the information document.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeWorkdir, freePort, metric, relayInfo, runRelay, sleep, withRelay } from './lib/relay.js';
import { newKey, now, signed } from './lib/events.js';
import { publishAccepted, publishVerdict, query } from './lib/messages.js';

const rules = 'rules = [\n  { kinds = [7], count = 3 },\n  { kinds = [[1000, 1999], 30], time = 3600 },\n]\n';

test('retention by count per author and by age; what no rule names stays', async () => {
  await withRelay({ toml: `[retention]\n${rules}[metrics]\nenabled = true\n` }, async (relay) => {
    const info = await relayInfo(relay.port);
    assert.deepEqual(info.retention, [{ kinds: [7], count: 3 }, { kinds: [[1000, 1999], 30], time: 3600 }]);
    const page = await (await fetch(`http://127.0.0.1:${relay.port}/`)).text();
    assert.match(page, /<td>kind 7: the newest 3 of each author<\/td>/);
    assert.match(page, /<td>kinds 1000-1999, 30: kept 3600 seconds<\/td>/);
    const alice = newKey(), bob = newKey();
    const t = now();
    const aliceReactions = [0, 1, 2, 3, 4].map((i) => signed(alice, { kind: 7, content: '+', created_at: t - 100 + i }));
    const bobReactions = [0, 1].map((i) => signed(bob, { kind: 7, content: '+', created_at: t - 50 + i }));
    const oldRange = signed(alice, { kind: 1500, content: 'old', created_at: t - 7200 });
    const freshRange = signed(alice, { kind: 1500, content: 'fresh', created_at: t - 60 });
    const oldNote = signed(alice, { kind: 1, content: 'no rule for me', created_at: t - 7200 });
    const client = await relay.connect();
    await publishAccepted(client, [...aliceReactions, ...bobReactions, oldRange, freshRange, oldNote]);
    const newest = (events) => events.map((e) => e.id).reverse();
    let stored;
    for (const deadline = Date.now() + 8000; Date.now() < deadline; await sleep(200)) {
      stored = { reactions: await query(client, { kinds: [7], authors: [alice.pubkey] }), range: await query(client, { kinds: [1500] }) };
      if (stored.reactions.length === 3 && stored.range.length === 1) break;
    }
    assert.deepEqual(stored.reactions, newest(aliceReactions.slice(2)));
    assert.deepEqual(stored.range, [freshRange.id]);
    assert.deepEqual(await query(client, { kinds: [7], authors: [bob.pubkey] }), newest(bobReactions));
    assert.deepEqual(await query(client, { kinds: [1] }), [oldNote.id]);
    assert.equal(await metric(relay.port, 'pellmire_retention_removed_events_total'), 3);
    assert.ok((await metric(relay.port, 'pellmire_retention_removed_bytes_total')) > 3 * 250);
    client.close();
  });
});

test('retention rules that overlap or are malformed stop the relay with file, line and key', async () => {
  const cases = [
    { toml: '[retention]\nrules = [\n  { kinds = [[1, 10]], time = 60 },\n  { kinds = [7], count = 5 },\n]\n', at: '4: retention.rules: names kinds the rule on line 3 names too' },
    { toml: '[retention]\nrules = [{ kinds = [1], time = 60 }, { count = 5 }]\n', at: '2: retention.rules: names kinds the rule on line 2 names too' },
    { toml: '[retention]\nrules = [{ kinds = [[10, 1]], time = 60 }]\n', at: '2: retention.rules.kinds: must be an array of kinds and [first, last] ranges' },
    { toml: '[retention]\nrules = [{ kinds = ["7"], time = 60 }]\n', at: '2: retention.rules.kinds: must be an integer' },
    { toml: '[retention]\nrules = [{ kinds = [7] }]\n', at: '2: retention.rules: a rule needs time or count above 0' },
    { toml: '[retention]\nrules = [{ kinds = [7], age = 60 }]\n', at: '2: retention.rules.age: unknown key' },
    { toml: '[retention]\nrules = [{ kinds = [7], time = -1 }]\n', at: '2: retention.rules.time: must be between 0' },
  ];
  for (const c of cases) {
    const dir = makeWorkdir({ schema: false });
    writeFileSync(join(dir, 'pellmire.toml'), c.toml);
    const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
    assert.equal(r.code, 1, c.toml);
    assert.ok(r.stdout.includes(`pellmire.toml:${c.at}`), `${c.at}\n${r.stdout}`);
  }
});

test('an author over the byte quota is refused until a deletion brings them under it', async () => {
  const toml = '[retention]\nauthor_bytes = 3000\nquota_refresh_seconds = 1\n[metrics]\nenabled = true\n';
  await withRelay({ toml }, async (relay) => {
    const alice = newKey(), bob = newKey();
    const big = () => signed(alice, { content: 'x'.repeat(1200) + Math.random() });
    const client = await relay.connect();
    const stored = [big(), big(), big()];
    await publishAccepted(client, stored);
    let verdict;
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await sleep(200)) {
      verdict = await publishVerdict(client, signed(alice, { content: `small ${Math.random()}` }));
      if (verdict !== 'ok') break;
    }
    assert.match(verdict, /^blocked: this author's stored events take \d+ bytes, over the relay's quota of 3000/);
    assert.equal(await publishVerdict(client, signed(bob, {})), 'ok');
    assert.equal(await metric(relay.port, 'pellmire_authors_over_quota'), 1);
    assert.ok((await metric(relay.port, 'pellmire_events_refused_total{reason="quota"}')) >= 1);
    // A deletion always passes, and frees the author once counted again.
    assert.equal(await publishVerdict(client, signed(alice, { kind: 5, content: '', tags: stored.map((e) => ['e', e.id]) })), 'ok');
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await sleep(200)) {
      verdict = await publishVerdict(client, signed(alice, { content: `again ${Math.random()}` }));
      if (verdict === 'ok') break;
    }
    assert.equal(verdict, 'ok');
    client.close();
  });
});

test('the store-wide cap evicts the oldest events of the author holding the most, never a root', async () => {
  const root = newKey(), alice = newKey(), bob = newKey();
  // About 2,350 bytes an event as both stores count them: 14 events, and the cap 2.5 events short.
  const toml = `[retention]\nmax_stored_bytes = ${14 * 2350 - 5875}\nquota_refresh_seconds = 1\n[trust]\nroots = ["${root.pubkey}"]\n`;
  await withRelay({ toml }, async (relay) => {
    const t = now() - 100;
    const made = (key, n) => Array.from({ length: n }, (_, i) => signed(key, { content: 'x'.repeat(2000) + i, created_at: t + i }));
    const rootEvents = made(root, 5), aliceEvents = made(alice, 6), bobEvents = made(bob, 3);
    const client = await relay.connect();
    await publishAccepted(client, [...rootEvents, ...aliceEvents, ...bobEvents]);
    const ids = (events) => events.map((e) => e.id).reverse();
    let left;
    for (const deadline = Date.now() + 8000; Date.now() < deadline; await sleep(200)) {
      left = await query(client, { authors: [alice.pubkey] });
      if (left.length <= 3) break;
    }
    assert.deepEqual(left, ids(aliceEvents.slice(3)));
    await sleep(1500); // another count: nothing more is over
    assert.deepEqual(await query(client, { authors: [alice.pubkey] }), ids(aliceEvents.slice(3)));
    assert.deepEqual(await query(client, { authors: [bob.pubkey] }), ids(bobEvents));
    assert.deepEqual(await query(client, { authors: [root.pubkey] }), ids(rootEvents));
    client.close();
  });
});

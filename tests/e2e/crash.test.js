// Durability across a crash: the relay is killed with SIGKILL while thousands of events are being
// published, restarted on the same database, and every event it had answered with OK true must be
// there with all of its tags, while no event may be there without them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { startRelay, withRelay, makeWorkdir, within } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';

const TOTAL = 3000;
// Two connections keep each service pass short, under the 20 ms after which a batch commits on its
// own, so an open batch can outlive a pass: a reply sent before its commit would then be exposed.
const CONNECTIONS = 2;
// Killed once this many events are acknowledged: well before the last one, so that the kill lands
// with events still arriving, stored but not committed, or committed but not yet answered.
const KILL_AFTER = 300;

function query(dir, sql) {
  const out = execFileSync('sqlite3', [join(dir, 'db', 'pellmire.db'), sql], { encoding: 'utf8' });
  return out.split('\n').filter((l) => l.length > 0);
}

test('after SIGKILL mid-publish every acknowledged event is stored with all its tags', { timeout: 120000 }, async () => {
  const alice = newKey();
  const bob = newKey();
  // Two or three tags, so that a row lost from the end of an event's tags would show.
  const events = Array.from({ length: TOTAL }, (_, i) => {
    const tags = [['t', 'crash'], ['p', bob.pubkey]];
    if (i % 2 === 0) tags.push(['e', randomBytes(32).toString('hex')]);
    return signed(alice, { content: `crash test ${i}`, tags });
  });
  const expectedTags = new Map(events.map((e) => [e.id, e.tags.length]));

  const dir = makeWorkdir();
  let relay;
  try {
    relay = await startRelay({ dir });
    const clients = [];
    for (let i = 0; i < CONNECTIONS; i++) clients.push(await relay.connect());
    const acknowledged = new Set();
    for (const client of clients) {
      client.ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m[0] === 'OK' && m[2] === true) acknowledged.add(m[1]);
        // Killed at once, from inside the handler: a reply that left before its commit would
        // find the commit not yet done.
        if (acknowledged.size === KILL_AFTER) relay.proc.kill('SIGKILL');
      });
    }
    events.forEach((event, i) => clients[i % CONNECTIONS].send(['EVENT', event]));

    const { signal } = await within(relay.exited, 60000, {});
    assert.ok(acknowledged.size >= KILL_AFTER, `only ${acknowledged.size} events acknowledged in time`);
    assert.equal(signal, 'SIGKILL');
    // Replies already on the way count too: the relay sent them only after their commit.
    await within(Promise.all(clients.map((c) => c.closed)), 5000);
    const answered = new Set(acknowledged);
    assert.ok(answered.size < TOTAL, 'the kill came after every event was answered: nothing was tested');

    await withRelay({ dir }, async (restarted) => {
      // The recovered database takes new events.
      const client = await restarted.connect();
      const after = signed(alice, { content: 'after the crash', tags: [['t', 'crash']] });
      client.send(['EVENT', after]);
      assert.deepEqual(await client.next(), ['OK', after.id, true, '']);
      expectedTags.set(after.id, 1);
      await client.close();
    });

    const stored = new Set(query(dir, 'SELECT id FROM event'));
    const missing = [...answered].filter((id) => !stored.has(id));
    assert.deepEqual(missing, [], 'acknowledged events missing after the crash');
    const tagCounts = new Map(
      // A tag row names its event by the event's key; one whose event is gone counts as an orphan.
      query(
        dir,
        "SELECT coalesce(event.id, 'orphan ' || (tag.key >> 20)), count(*) FROM tag LEFT JOIN event ON event.key = tag.key >> 20 GROUP BY 1",
      ).map((line) => {
        const [id, count] = line.split('|');
        return [id, Number(count)];
      }),
    );
    for (const id of stored) {
      assert.ok(expectedTags.has(id), `stored event ${id} was never sent`);
      assert.equal(tagCounts.get(id) ?? 0, expectedTags.get(id), `tag rows of stored event ${id}`);
    }
    for (const id of tagCounts.keys()) assert.ok(stored.has(id), `tag rows of ${id} without its event`);
  } catch (err) {
    if (relay) console.error(`--- relay log (last lines) ---\n${relay.lines().slice(-40).join('\n')}\n--- stderr ---\n${relay.stderr}`);
    throw err;
  } finally {
    if (relay) await relay.stop('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});

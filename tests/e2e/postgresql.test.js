// Several relay processes on one PostgreSQL database, each test on a server of its own: live
// events cross between the processes, a database that goes away and comes back loses nothing
// acknowledged, and neither does a relay killed with SIGKILL. Skipped without PostgreSQL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeWorkdir, startRelay, sleep, within } from './lib/relay.js';
import { newKey, signed } from './lib/events.js';
import { publish as publishWithin } from './lib/messages.js';
import { PgServer, postgresqlAvailable, databaseToml } from './lib/postgresql.js';

// A store on another server answers more slowly than the helpers' default wait allows for.
const publish = (client, event) => publishWithin(client, event, 15000);

const here = dirname(fileURLToPath(import.meta.url));
const available = postgresqlAvailable();
const skip = available.ok ? false : available.reason;

// A workdir whose pellmire.toml names the database at url.
function workdirFor(url) {
  const dir = makeWorkdir({ schema: false });
  writeFileSync(join(dir, 'pellmire.toml'), databaseToml(url));
  return dir;
}

// Runs fn(server, url, start) with a fresh server and database; start(extraToml) starts a relay
// on it. Every relay and the server are stopped afterwards; logs are printed on failure.
async function withCluster(fn) {
  const server = PgServer.start();
  const url = server.createDatabase();
  const relays = [];
  const start = async (extra = '') => {
    const dir = workdirFor(url);
    const relay = await startRelay({ dir, removeDir: true, toml: `${databaseToml(url)}${extra}` });
    relays.push(relay);
    return relay;
  };
  try {
    return await fn(server, url, start);
  } catch (err) {
    for (const r of relays) console.error(`--- relay on ${r.port} ---\n${r.lines().filter((l) => !/Received WebSocket|Handling EVENT|Event stored|stored successfully/.test(l)).join('\n')}\n${r.stderr}`);
    throw err;
  } finally {
    for (const r of relays) {
      await r.stop('SIGKILL');
      r.cleanup();
    }
    server.stopSync();
  }
}

test('an event stored through one relay is delivered live by the others, once each, in order', { skip, timeout: 60000 }, async () => {
  await withCluster(async (server, url, start) => {
    const [a, b, c] = [await start(), await start(), await start()];
    const alice = newKey();
    const watchers = [await b.connect(), await c.connect(), await a.connect()];
    for (const w of watchers) {
      w.send(['REQ', 'live', { kinds: [1], authors: [alice.pubkey] }]);
      await w.untilEose('live');
    }
    const publisher = await a.connect();
    const events = Array.from({ length: 60 }, (_, i) => signed(alice, { content: `across ${i}`, created_at: 1700000000 + i }));
    // In windows, so that several commit in one batch and batches follow each other.
    for (let i = 0; i < events.length; i += 10) {
      const window = events.slice(i, i + 10);
      window.forEach((e) => publisher.send(['EVENT', e]));
      for (const e of window) assert.equal((await publisher.next((m) => m[0] === 'OK' && m[1] === e.id))[2], true);
    }
    for (const w of watchers) {
      const got = [];
      while (got.length < events.length) got.push(await w.next((m) => m[0] === 'EVENT' && m[1] === 'live', 10000));
      await w.quiet(300);
      assert.equal(w.messages.filter((m) => m[0] === 'EVENT').length, 0, 'an event came twice');
      assert.deepEqual(got.map((m) => m[2].id), events.map((e) => e.id));
    }
    // A stored query on another relay sees them too.
    const reader = await c.connect();
    reader.send(['COUNT', 'n', { authors: [alice.pubkey] }]);
    assert.deepEqual(await reader.next((m) => m[0] === 'COUNT'), ['COUNT', 'n', { count: 60 }]);
  });
});

test('while the database is down writes are refused with an error; after it returns nothing acknowledged is lost and live delivery resumes with what was committed meanwhile', { skip, timeout: 180000 }, async () => {
  await withCluster(async (server, url, start) => {
    const [a, b] = [await start(), await start()];
    const alice = newKey();
    const watcher = await b.connect();
    watcher.send(['REQ', 'live', { authors: [alice.pubkey] }]);
    await watcher.untilEose('live');
    const publisher = await a.connect();
    const before = signed(alice, { content: 'before' });
    assert.deepEqual(await publish(publisher, before), ['OK', before.id, true, '']);
    assert.equal((await watcher.next((m) => m[0] === 'EVENT', 15000)).at(2).id, before.id);

    server.kill(); // immediate shutdown: the server recovers from its log at the next start
    const during = signed(alice, { content: 'during' });
    const refused = await publish(publisher, during);
    assert.equal(refused[2], false);
    assert.match(refused[3], /^error: /);
    // A REQ while down ends with CLOSED or EOSE, never hangs.
    publisher.send(['REQ', 'down', { authors: [alice.pubkey] }]);
    await publisher.next((m) => (m[0] === 'CLOSED' || m[0] === 'EOSE') && m[1] === 'down', 15000);

    server.restart();
    const acknowledged = [];
    const after = Array.from({ length: 20 }, (_, i) => signed(alice, { content: `after ${i}`, created_at: 1700000000 + i }));
    for (const e of after) {
      // Retried until the relay has reconnected: each refusal is an error, never a silent loss.
      for (let attempt = 0; ; attempt++) {
        const ok = await publish(publisher, e);
        if (ok[2]) break;
        assert.match(ok[3], /^error: /);
        assert.ok(attempt < 300, 'the relay never reconnected');
        await sleep(100);
      }
      acknowledged.push(e.id);
    }
    // Relay b's listener lost its connection too: what was committed before it came back is
    // delivered by its catch-up, each event once.
    const got = [];
    while (got.length < acknowledged.length) got.push((await watcher.next((m) => m[0] === 'EVENT', 30000))[2].id);
    await watcher.quiet(300);
    assert.equal(watcher.messages.filter((m) => m[0] === 'EVENT').length, 0, 'an event came twice');
    assert.deepEqual(got, acknowledged);
    assert.ok(a.lines().some((l) => l.includes('Database writer connection restored')));
  });
});

test('a relay killed with SIGKILL mid-publish loses no event it acknowledged', { skip, timeout: 90000 }, async () => {
  await withCluster(async (server, url, start) => {
    const relay = await start();
    const alice = newKey();
    const events = Array.from({ length: 2000 }, (_, i) => signed(alice, { content: `kill ${i}`, tags: [['t', 'kill']] }));
    const client = await relay.connect();
    const acknowledged = new Set();
    client.ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m[0] === 'OK' && m[2] === true) acknowledged.add(m[1]);
      if (acknowledged.size === 200) relay.proc.kill('SIGKILL');
    });
    events.forEach((e) => client.send(['EVENT', e]));
    const { signal } = await within(relay.exited, 60000, {});
    assert.equal(signal, 'SIGKILL');
    await within(client.closed, 5000);
    assert.ok(acknowledged.size < events.length, 'the kill came after every event was answered');

    const stored = new Set(server.sql(url, 'SELECT id FROM event'));
    assert.deepEqual([...acknowledged].filter((id) => !stored.has(id)), [], 'acknowledged events missing');
    const again = await start();
    const reader = await again.connect();
    reader.send(['COUNT', 'n', { '#t': ['kill'] }]);
    assert.deepEqual(await reader.next((m) => m[0] === 'COUNT'), ['COUNT', 'n', { count: stored.size }]);
  });
});

test('with read_url a hot standby answers REQ and COUNT while the primary takes the writes and the notifications', { skip, timeout: 90000 }, async () => {
  await withCluster(async (server, url, start) => {
    const standby = server.startStandby();
    const name = url.replace(/^.*\/([^/?]+)\?.*$/, '$1');
    const relay = await start(`read_url = ${JSON.stringify(standby.urlOf(name))}\n`);
    const other = await start();
    const alice = newKey();
    const watcher = await relay.connect();
    watcher.send(['REQ', 'live', { authors: [alice.pubkey] }]);
    await watcher.untilEose('live');
    const publisher = await other.connect();
    const event = signed(alice, { content: 'through the primary' });
    assert.deepEqual(await publish(publisher, event), ['OK', event.id, true, '']);
    assert.equal((await watcher.next((m) => m[0] === 'EVENT', 15000)).at(2).id, event.id, 'live across processes');
    // The standby lags by milliseconds: asked until it has the event.
    let found = [];
    for (let i = 0; i < 100 && found.length === 0; i++) {
      watcher.send(['REQ', `q${i}`, { ids: [event.id] }]);
      found = (await watcher.untilEose(`q${i}`)).filter((m) => m[0] === 'EVENT');
      if (found.length === 0) await sleep(50);
    }
    assert.equal(found.length, 1, 'the standby never served the event');
    watcher.send(['COUNT', 'n', { authors: [alice.pubkey] }]);
    assert.deepEqual(await watcher.next((m) => m[0] === 'COUNT'), ['COUNT', 'n', { count: 1 }]);
    // Its reads go to the standby: with the standby gone they fail, while writes go on.
    standby.kill();
    watcher.send(['REQ', 'gone', { ids: [event.id] }]);
    const answer = await watcher.next((m) => (m[0] === 'CLOSED' || m[0] === 'EOSE') && m[1] === 'gone', 15000);
    assert.equal(answer[0], 'CLOSED');
    const later = signed(alice, { content: 'while the standby is away' });
    assert.equal((await publish(await relay.connect(), later))[2], true);
    standby.stopSync();
  });
});

// Operators write multi-host settings in either form libpq reads; the relay takes both.
test('a relay takes the keyword form of the connection string for url and read_url', { skip, timeout: 60000 }, async () => {
  await withCluster(async (server, url, start) => {
    const [, name, dir] = url.match(/@\/([^?]+)\?host=([^&]+)/);
    const keywords = `host=${dir} port=5432 user=pellmire dbname=${name} target_session_attrs=read-write`;
    const relay = await startRelay({ dir: makeWorkdir({ schema: false }), removeDir: true,
      toml: `[database]\nbackend = "postgresql"\nurl = ${JSON.stringify(keywords)}\nread_url = ${JSON.stringify(`host=${dir} dbname=${name} user=pellmire`)}\n` });
    try {
      const client = await relay.connect();
      const event = signed(newKey(), { content: 'through the keyword form' });
      assert.deepEqual(await publish(client, event), ['OK', event.id, true, '']);
      client.send(['REQ', 'q', { ids: [event.id] }]);
      assert.deepEqual((await client.untilEose('q')).filter((m) => m[0] === 'EVENT').map((m) => m[2].id), [event.id]);
    } finally {
      await relay.stop('SIGKILL');
      relay.cleanup();
    }
  });
});

test('pellmire-admin creates the tables, copies a SQLite database into PostgreSQL, and exports it again', { skip, timeout: 60000 }, async () => {
  const { runAdmin } = await import('./lib/admin.js');
  const { jsonLines } = await import('./lib/admin.js');
  const server = PgServer.start();
  const sqliteDir = makeWorkdir();
  const pgDir = makeWorkdir({ schema: false });
  try {
    const alice = newKey();
    const events = Array.from({ length: 30 }, (_, i) => signed(alice, { content: `copied ${i}`, created_at: 1700000000 + i }));
    const imported = await runAdmin(['-d', join(sqliteDir, 'db', 'pellmire.db'), 'import'], { input: jsonLines(events) });
    assert.equal(imported.code, 0, imported.stderr);

    const url = server.createDatabase({ schema: false });
    const created = await runAdmin(['-d', url, 'create'], { cwd: pgDir });
    assert.equal(created.code, 0, created.stderr);
    const twice = await runAdmin(['-d', url, 'create'], { cwd: pgDir });
    assert.equal(twice.code, 1);
    assert.match(twice.stderr, /holds the tables already/);

    const copied = await runAdmin(['-d', url, 'copy', join(sqliteDir, 'db', 'pellmire.db')], { cwd: pgDir });
    assert.equal(copied.code, 0, copied.stderr);
    assert.equal(copied.stdout, 'copied 30 of 30: stored 30, duplicate 0, refused 0\n');
    const exportedPg = await runAdmin(['-d', url, 'export'], { cwd: pgDir });
    const exportedSqlite = await runAdmin(['-d', join(sqliteDir, 'db', 'pellmire.db'), 'export'], { cwd: pgDir });
    assert.equal(exportedPg.code, 0, exportedPg.stderr);
    assert.equal(exportedPg.stdout, exportedSqlite.stdout);
    const stats = await runAdmin(['-d', url, 'stats'], { cwd: pgDir });
    assert.match(stats.stdout, /^events: 30$/m);
    const upgrade = await runAdmin(['-d', url, 'upgrade'], { cwd: pgDir });
    assert.equal(upgrade.stdout, 'the PostgreSQL database is already at schema 5\n');
  } finally {
    server.stopSync();
    rmSync(sqliteDir, { recursive: true, force: true });
    rmSync(pgDir, { recursive: true, force: true });
  }
});

test('pellmire-admin upgrades a database of the first schema through every version, keeping its events, and the moderation commands work on it', { skip, timeout: 60000 }, async () => {
  const { runAdmin } = await import('./lib/admin.js');
  const server = PgServer.start();
  const dir = makeWorkdir({ schema: false });
  try {
    const url = server.createDatabase({ schema: false });
    const alice = newKey();
    const event = signed(alice, { content: 'from schema 1' });
    server.sql(url, readFileSync(join(here, '..', 'postgresql', 'schema-1.sql'), 'utf8'));
    server.sql(url, `INSERT INTO event (id, pubkey, created_at, kind, content, sig, tags) VALUES ('${event.id}', '${event.pubkey}', ${event.created_at}, 1, '${event.content}', '${event.sig}', '[]')`);
    const refused = await runAdmin(['-d', url, 'lists'], { cwd: dir });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /pellmire-admin upgrade/);
    const upgraded = await runAdmin(['-d', url, 'upgrade'], { cwd: dir });
    assert.equal(upgraded.code, 0, upgraded.stderr);
    assert.equal(upgraded.stdout, 'upgraded the PostgreSQL database to schema 5\n');
    assert.match(upgraded.stderr, /^indexed 1 of 1 events for search$/m);
    const again = await runAdmin(['-d', url, 'upgrade'], { cwd: dir });
    assert.equal(again.stdout, 'the PostgreSQL database is already at schema 5\n');
    assert.deepEqual(server.sql(url, "SELECT to_regclass('used_authorization') IS NOT NULL"), ['t']);
    const banned = await runAdmin(['-d', url, 'ban', alice.pubkey, '--reason', 'spam'], { cwd: dir });
    assert.equal(banned.code, 0, banned.stderr);
    assert.equal(banned.stdout, `banned ${alice.pubkey}; deleted 1 stored event\n`);
    const lists = await runAdmin(['-d', url, 'lists'], { cwd: dir });
    assert.equal(lists.stdout, `banned_pubkey ${alice.pubkey} spam\n`);
  } finally {
    server.stopSync();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('pellmire-admin upgrade brings a database of schema 4 to the membership tables, keeping its lists', { skip, timeout: 60000 }, async () => {
  const { runAdmin } = await import('./lib/admin.js');
  const server = PgServer.start();
  const dir = makeWorkdir({ schema: false });
  try {
    const url = server.createDatabase({ schema: false });
    server.sql(url, readFileSync(join(here, '..', 'postgresql', 'schema-4.sql'), 'utf8'));
    const alice = newKey();
    server.sql(url, `INSERT INTO moderation VALUES ('banned_pubkey', '${alice.pubkey}', 'spam', 1)`);
    const refused = await runAdmin(['-d', url, 'lists'], { cwd: dir });
    assert.equal(refused.code, 1);
    assert.match(refused.stderr, /pellmire-admin upgrade/);
    const upgraded = await runAdmin(['-d', url, 'upgrade'], { cwd: dir });
    assert.equal(upgraded.code, 0, upgraded.stderr);
    assert.equal(upgraded.stdout, 'upgraded the PostgreSQL database to schema 5\n');
    assert.equal((await runAdmin(['-d', url, 'lists'], { cwd: dir })).stdout, `banned_pubkey ${alice.pubkey} spam\n`);
    // The new tables move the counter every relay polls.
    const before = Number(server.sql(url, 'SELECT counter FROM moderation_change')[0]);
    server.sql(url, `INSERT INTO member VALUES ('${newKey().pubkey}', 1); INSERT INTO role (id) VALUES ('moderator')`);
    assert.equal(Number(server.sql(url, 'SELECT counter FROM moderation_change')[0]), before + 2);
  } finally {
    server.stopSync();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('pellmire-admin upgrade brings a database of schema 1 to search, indexing what it holds', { skip, timeout: 60000 }, async () => {
  const { runAdmin, jsonLines } = await import('./lib/admin.js');
  const server = PgServer.start();
  const dir = makeWorkdir({ schema: false });
  let relay;
  try {
    const url = server.createDatabase();
    writeFileSync(join(dir, 'pellmire.toml'), databaseToml(url));
    const alice = newKey();
    const notes = [signed(alice, { content: 'kiwi and papaya' }), signed(alice, { content: 'papaya only' })];
    assert.equal((await runAdmin(['import'], { cwd: dir, input: jsonLines(notes) })).code, 0);
    // The search table alone taken away: what schema 1 lacked of search.
    server.sql(url, "DROP TABLE event_search; UPDATE pellmire_meta SET value = '1' WHERE key = 'schema_version'");
    const refused = await runAdmin(['stats'], { cwd: dir });
    assert.notEqual(refused.code, 0);
    assert.match(refused.stderr, /pellmire-admin upgrade/);
    const upgraded = await runAdmin(['upgrade'], { cwd: dir });
    assert.equal(upgraded.code, 0, upgraded.stderr);
    assert.equal(upgraded.stdout, 'upgraded the PostgreSQL database to schema 5\n');
    assert.match(upgraded.stderr, /^indexed 2 of 2 events for search$/m);
    relay = await startRelay({ dir });
    const client = await relay.connect();
    client.send(['REQ', 's', { search: 'kiwi PAPAYA' }]);
    const got = (await client.untilEose('s')).slice(0, -1).map((m) => m[2].id);
    assert.deepEqual(got, [notes[0].id]);
  } finally {
    if (relay) {
      await relay.stop();
      relay.cleanup();
    }
    server.stopSync();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a moderation call that waits on a lock gives up after its statement timeout instead of waiting on', { skip, timeout: 60000 }, async () => {
  const { spawn } = await import('node:child_process');
  const { runAdmin } = await import('./lib/admin.js');
  const server = PgServer.start();
  const dir = makeWorkdir({ schema: false });
  let holder;
  try {
    const url = server.createDatabase();
    const name = url.replace(/^.*\/([^/?]+)\?.*$/, '$1');
    holder = spawn(join(here, '..', 'postgresql', 'server.sh'),
      ['psql', server.dir, name, 'BEGIN; LOCK TABLE moderation IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(12)'], { stdio: 'ignore' });
    const lockHeld = () => server.sql(url, "SELECT count(*) FROM pg_locks WHERE relation = 'moderation'::regclass AND mode = 'AccessExclusiveLock' AND granted")[0] === '1';
    for (let i = 0; i < 100 && !lockHeld(); i++) await sleep(100);
    assert.ok(lockHeld(), 'the lock was never taken');
    // Without the timeout the read waits for the lock and succeeds once it is let go.
    const lists = await runAdmin(['-d', url, 'lists'], { cwd: dir });
    assert.equal(lists.code, 1, lists.stdout);
    assert.match(lists.stderr, /statement timeout|did not answer within/);
  } finally {
    holder?.kill('SIGKILL');
    server.stopSync();
    rmSync(dir, { recursive: true, force: true });
  }
});

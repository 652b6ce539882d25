// Requests that cost the store far more than their size: 200 filters of 5 tag values each over a
// window of days. Each read is cut at its time budget, so such requests neither hold the readers
// from other clients nor keep a stopping relay waiting.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { makeWorkdir, projectRoot, sleep, startRelay, withRelay, within, workdirDatabaseUrl } from './lib/relay.js';
import { databaseToml, e2eStore, sharedServer } from './lib/postgresql.js';
import { runAdmin, jsonLines } from './lib/admin.js';
import { newKey, signedMany } from './lib/events.js';

const EVENTS = 6000;
const TAG_VALUES = 50;
const now = Math.floor(Date.now() / 1000);
const window = { since: now - 3 * 86400, until: now };
const tagValue = (i) => `topic${i % TAG_VALUES}`;

// 200 filters, each 5 tag values over the whole window and no limit of its own.
const expensiveFilters = Array.from({ length: 200 }, (_, i) => ({
  '#t': Array.from({ length: 5 }, (_, k) => tagValue(i + k * 7)),
  ...window,
}));

let lines;
before(async () => {
  const key = newKey();
  const events = await signedMany(
    key,
    Array.from({ length: EVENTS }, (_, i) => ({
      content: `note ${i}`,
      tags: [['t', tagValue(i)]],
      created_at: window.since + Math.floor((i * (window.until - window.since)) / EVENTS),
    })),
  );
  lines = jsonLines(events);
});

// A workdir whose database holds the events, imported before the relay opens it.
async function storedWorkdir() {
  const dir = makeWorkdir();
  const imported = await runAdmin(['import'], { cwd: dir, input: lines, timeoutMs: 120000 });
  assert.equal(imported.code, 0, imported.stderr);
  return dir;
}

const newestFirst = (events) =>
  events.every((e, i) => i === 0 || events[i - 1].created_at > e.created_at ||
    (events[i - 1].created_at === e.created_at && events[i - 1].id < e.id));

test('a REQ past the budget ends with EOSE, newest first; a COUNT past it is refused; other clients are answered meanwhile', { timeout: 180000 }, async () => {
  const dir = await storedWorkdir();
  await withRelay({ dir, removeDir: true, toml: '[limits]\nmax_query_ms = 50\n' }, async (relay) => {
    const heavy = await relay.connect();
    const probe = await relay.connect();
    for (let i = 0; i < 6; i++) heavy.send(['REQ', `heavy${i}`, ...expensiveFilters]);

    // While the readers work through the expensive ones, a small REQ is still answered (on a slow
    // build the budget may cut even this one short, so its count is a bound, not a figure).
    probe.send(['REQ', 'small', { '#t': [tagValue(3)], limit: 5 }]);
    const small = (await probe.untilEose('small', 20000)).filter((m) => m[0] === 'EVENT');
    assert.ok(small.length <= 5 && small.every((m) => m[2].tags.some((t) => t[0] === 't' && t[1] === tagValue(3))));

    for (let i = 0; i < 6; i++) {
      const got = await heavy.untilEose(`heavy${i}`, 30000);
      const events = got.filter((m) => m[0] === 'EVENT' && m[1] === `heavy${i}`).map((m) => m[2]);
      assert.ok(newestFirst(events), `heavy${i} is not newest first`);
      assert.ok(events.every((e) => e.created_at >= window.since && e.created_at <= window.until));
    }
    await relay.waitForLog('Answer cut short: query over its time budget (200 filters: #t, since, until)');

    heavy.send(['COUNT', 'counting', ...expensiveFilters]);
    const counted = await heavy.next((m) => m[1] === 'counting', 30000);
    assert.deepEqual(counted, ['CLOSED', 'counting', 'error: count took too long']);
  });
});

test('SIGTERM while expensive reads run and wait in line ends the relay promptly with status 0', { timeout: 180000 }, async () => {
  const dir = await storedWorkdir();
  // Without a budget, the queued reads alone would keep the readers busy for many seconds.
  const relay = await startRelay({ dir, removeDir: true, toml: '[limits]\nmax_query_ms = 0\n' });
  try {
    const clients = await Promise.all(Array.from({ length: 4 }, () => relay.connect()));
    clients.forEach((c, n) => {
      for (let i = 0; i < 15; i++) c.send(['REQ', `heavy${n}-${i}`, ...expensiveFilters]);
    });
    // Time for the REQs to reach the relay and its readers before the signal.
    await sleep(500);
    relay.proc.kill('SIGTERM');
    const exit = await within(relay.exited, 5000, null);
    assert.ok(exit, `the relay was still running 5 s after SIGTERM:\n${relay.stdout.slice(-2000)}`);
    assert.deepEqual(exit, { code: 0, signal: null });
  } finally {
    await relay.stop('SIGKILL');
    relay.cleanup();
  }
});

test('past its cap of reads in flight an address\'s REQ or COUNT is CLOSED rate-limited; another address is served meanwhile, and it again once they end', { timeout: 180000 }, async () => {
  const dir = await storedWorkdir();
  // Loopback is not exempt here, so that 127.0.0.1 and 127.0.0.2 are limited as two remote
  // clients. Four readers, as the PostgreSQL store has by default (a [database] section would
  // leave out the test's database).
  const readers = e2eStore === 'postgresql' ? '' : '[database]\nreaders = 4\n';
  const toml = `[limits]\nrate_exempt_addresses = []\nmax_reads_per_address = 4\nmax_query_ms = 1000\n${readers}`;
  await withRelay({ dir, removeDir: true, toml }, async (relay) => {
    const [first, second] = await Promise.all([relay.connect(), relay.connect()]);
    const other = await relay.connect({ localAddress: '127.0.0.2' });
    // Four reads of one address on two connections, each for a hundred milliseconds or more;
    // counts, whose answers are small, so that each comes as its read ends.
    for (const [client, subs] of [[first, ['heavy0', 'heavy1']], [second, ['heavy2', 'heavy3']]])
      for (const sub of subs) client.send(['COUNT', sub, ...expensiveFilters]);
    // The relay reads the two sockets in either order, and on two service threads maybe: the line
    // comes before a COUNT's 200 filters are parsed and its read handed over, which the other
    // thread could otherwise overtake with the next REQ. The reads take 100 ms or more once handed.
    await relay.waitForLog('Handling COUNT message', 5000, 4);
    await sleep(50);
    second.send(['REQ', 'over', { kinds: [1], limit: 1 }]);
    second.send(['COUNT', 'counted', { kinds: [1] }]);
    other.send(['REQ', 'elsewhere', { limit: 1 }]);
    // On the reader the first address is kept from, before any of its reads ends.
    const elsewhere = await other.untilEose('elsewhere', 20000);
    assert.equal(elsewhere.filter((m) => m[0] === 'EVENT').length, 1);
    assert.deepEqual([...first.messages, ...second.messages], []);
    // Refused at once, and said after heavy3's answer (a count, or on a loaded host its refusal
    // for taking too long), in the order of the connection's requests.
    for (const sub of ['heavy0', 'heavy1']) await first.next((m) => m[1] === sub, 30000);
    for (const sub of ['heavy2', 'heavy3']) await second.next((m) => m[1] === sub, 30000);
    for (const sub of ['over', 'counted']) {
      const closed = await second.next((m) => m[1] === sub, 20000);
      assert.deepEqual(closed, ['CLOSED', sub, 'rate-limited: too many reads in flight from this address']);
    }
    // Their answers gave their places back.
    for (let i = 0; i < 4; i++) second.send(['REQ', `again${i}`, { limit: 1 }]);
    for (let i = 0; i < 4; i++) await second.untilEose(`again${i}`, 20000);
    await relay.waitForLog('Rate limited: 127.0.0.1 reads in flight');
  });
});

// A server that does not get to a read's statements: they wait behind a lock that another session
// holds. The reader's statements, each 30 authors long, are far more than a socket holds, so a
// reader that sent them all before it looked at the clock would wait as long as the lock.
test('on PostgreSQL a REQ, COUNT or NEG-OPEN whose statements wait on the server is cut at its budget, and the reader reads on', {
  skip: e2eStore !== 'postgresql' && 'a PostgreSQL server that holds a lock',
  timeout: 180000,
}, async () => {
  const dir = await storedWorkdir();
  const url = workdirDatabaseUrl(dir);
  const server = sharedServer();
  const lockedFilters = Array.from({ length: 200 }, () => ({
    authors: Array.from({ length: 30 }, () => randomBytes(32).toString('hex')),
  }));
  const toml = `[limits]\nmax_query_ms = 200\nmax_negentropy_ms = 200\nmax_message_length = 1000000\n${databaseToml(url)}readers = 1\n`;
  let holder;
  const lockHolders = "FROM pg_locks WHERE relation = 'event'::regclass AND mode = 'AccessExclusiveLock' AND granted";
  await withRelay({ dir, removeDir: true, toml }, async (relay) => {
    const client = await relay.connect();
    try {
      holder = spawn(join(projectRoot, 'tests', 'postgresql', 'server.sh'),
        ['psql', server.dir, url.replace(/^.*\/([^/?]+)\?.*$/, '$1'), 'BEGIN; LOCK TABLE event IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120)'],
        { stdio: 'ignore' });
      const lockHeld = () => server.sql(url, `SELECT count(*) ${lockHolders}`)[0] === '1';
      for (let i = 0; i < 100 && !lockHeld(); i++) await sleep(100);
      assert.ok(lockHeld(), 'the lock was never taken');

      const cases = [
        { request: ['REQ', 'req', ...lockedFilters], reply: ['EOSE', 'req'] },
        { request: ['COUNT', 'count', ...lockedFilters], reply: ['CLOSED', 'count', 'error: count took too long'] },
        { request: ['NEG-OPEN', 'neg', { since: window.since }, '61'], reply: ['NEG-ERR', 'neg', 'blocked: reading this set took too long'] },
      ];
      for (const { request, reply } of cases) {
        const started = Date.now();
        client.send(request);
        // Each waits for the one reader, which settles the last one's cut statements first.
        const got = await client.next((m) => m[1] === reply[1], 5000);
        assert.deepEqual(got, reply);
        const took = Date.now() - started;
        assert.ok(took < 3000, `${request[0]} answered after ${took} ms, its budget 200 ms`);
      }
      await relay.waitForLog('Negentropy set read cut short: over its time budget (1 filter: since)');
    } finally {
      server.sql(url, `SELECT pg_terminate_backend(pid) ${lockHolders}`);
      holder?.kill('SIGKILL');
    }
    // The reader's connection is usable again: its next read is whole.
    client.send(['REQ', 'after', { '#t': [tagValue(3)], limit: 5 }]);
    const after = (await client.untilEose('after', 10000)).filter((m) => m[0] === 'EVENT');
    assert.equal(after.length, 5);
    // One warning for the REQ, one for the COUNT.
    assert.equal(relay.lines().filter((l) => l.includes('Answer cut short: query over its time budget (200 filters: authors)')).length, 2);
  });
});

// pellmire-admin: export, import and stats against databases the relay and the tool write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { execFileSync, spawn } from 'node:child_process';
import { withRelay, makeWorkdir, runRelay, memoryKiB, sanitizerBuild, within } from './lib/relay.js';
import { newKey, now, signed, signedMany } from './lib/events.js';
import { publishAccepted } from './lib/messages.js';
import { adminBinary, runAdmin, rows, storeRows, jsonLines } from './lib/admin.js';
import { npubEncode, nsecEncode } from 'nostr-tools/nip19';

const alice = newKey();
const bob = newKey();
const carol = newKey();
const plain = (event) => JSON.parse(JSON.stringify(event)); // without nostr-tools' symbol member

// A fresh working directory holding db/pellmire.db, removed when fn ends.
async function withWorkdir(fn) {
  const dir = makeWorkdir();
  try {
    return await fn(dir, join(dir, 'db', 'pellmire.db'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('an export of a live relay, imported into an empty database, gives the same rows; a second import stores nothing', async () => {
  const t = now() - 1000;
  const deleted = signed(alice, { content: 'to be deleted', created_at: t });
  const events = [
    signed(alice, {
      content: 'héllo °🙂 "quoted"\n\ttab \\ back',
      created_at: t,
      tags: [['e', deleted.id, 'wss://relay.example', 'reply'], ['p', bob.pubkey], ['t', 'x'], ['t', 'y', '']],
    }),
    signed(alice, { kind: 0, content: '{"name":"old"}', created_at: t }),
    signed(alice, { kind: 0, content: '{"name":"new"}', created_at: t + 1 }),
    signed(bob, { kind: 30023, content: 'v1', created_at: t, tags: [['d', 'post']] }),
    signed(bob, { kind: 30023, content: 'v2', created_at: t + 2, tags: [['d', 'post'], ['title', 'T']] }),
    deleted,
    signed(alice, { kind: 5, created_at: t + 3, tags: [['e', deleted.id]] }),
    signed(bob, { content: 'expires later', created_at: t, tags: [['expiration', String(now() + 3600)]] }),
  ];
  // Enough events that the import commits more than once.
  for (let i = 0; i < 1100; i++) events.push(signed(carol, { content: `n${i}`, created_at: t + (i % 7), tags: [['t', `n${i % 3}`]] }));

  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    await publishAccepted(client, events);
    const source = join(relay.dir, 'db', 'pellmire.db');

    // The relay keeps running: the export reads a snapshot beside it.
    const exported = await runAdmin(['export'], { cwd: relay.dir });
    assert.equal(exported.code, 0, exported.stderr);
    assert.equal(exported.stderr, '');
    const lines = exported.stdout.trimEnd().split('\n').map((l) => JSON.parse(l));
    const expected = storeRows(source);
    assert.equal(lines.length, expected.event.length);
    const order = lines.map((e) => [e.created_at, e.id]);
    assert.deepEqual(order, [...order].sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : 1)), 'oldest first');
    assert.ok(!lines.some((e) => e.id === deleted.id || e.content === '{"name":"old"}' || e.content === 'v1'));

    await withWorkdir(async (dir, target) => {
      const first = await runAdmin(['import'], { cwd: dir, input: exported.stdout });
      assert.equal(first.code, 0, first.stderr);
      assert.equal(first.stdout, `read ${lines.length}, stored ${lines.length}, duplicate 0, invalid 0, refused 0\n`);
      assert.equal(first.stderr, '');
      assert.deepEqual(storeRows(target), expected);

      const second = await runAdmin(['import', '-'], { cwd: dir, input: exported.stdout });
      assert.equal(second.code, 0, second.stderr);
      assert.equal(second.stdout, `read ${lines.length}, stored 0, duplicate ${lines.length}, invalid 0, refused 0\n`);
      assert.deepEqual(storeRows(target), expected);
    });
  });
});

test('bad lines are reported with their line numbers and skipped; only the good events are stored', async () => {
  await withWorkdir(async (dir, db) => {
    const good1 = signed(alice, { content: 'one' });
    const good2 = signed(alice, { content: 'two' });
    const badSig = signed(alice, { content: 'three' });
    badSig.sig = badSig.sig.slice(0, -1) + (badSig.sig.endsWith('0') ? '1' : '0');
    const lines = [
      JSON.stringify(good1),
      'not json',
      JSON.stringify({ ...signed(alice), content: 'changed after signing' }),
      JSON.stringify(badSig),
      JSON.stringify(signed(carol, { content: 'blocked author' })),
      '',
      JSON.stringify(good1),
      JSON.stringify(good1) + JSON.stringify(good2),
      '["EVENT", {}]',
      JSON.stringify(signed(alice, { kind: 20001, content: 'ephemeral' })),
      JSON.stringify(good2),
    ];
    const file = join(dir, 'events.jsonl');
    writeFileSync(file, lines.join('\r\n') + '\n');
    // The configuration's [policy] applies; --database overrides its [database] path.
    writeFileSync(join(dir, 'relay.toml'), `[database]\npath = "elsewhere.db"\n[policy]\npubkey_block = ["${carol.pubkey}"]\n`);

    const r = await runAdmin(['--config', 'relay.toml', 'import', 'events.jsonl', '--database', db], { cwd: dir });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'read 10, stored 2, duplicate 1, invalid 5, refused 2\n', 'no relay log lines either');
    assert.equal(
      r.stderr,
      [
        'events.jsonl:2: invalid: not JSON',
        'events.jsonl:3: invalid: bad id',
        'events.jsonl:4: invalid: bad signature',
        'events.jsonl:5: blocked: pubkey is blocked',
        'events.jsonl:8: invalid: not JSON',
        'events.jsonl:9: invalid: not an event object',
        'events.jsonl:10: not stored: ephemeral kind',
        '',
      ].join('\n'),
    );
    assert.deepEqual(rows(db, 'SELECT id FROM event ORDER BY id'), [good1.id, good2.id].sort().map((id) => ({ id })));
    assert.equal(existsSync(join(dir, 'elsewhere.db')), false);
  });
});

// An event whose line is exactly `bytes` long, padded in its content.
function eventOfLength(key, bytes) {
  const event = signed(key, { content: 'x'.repeat(bytes - JSON.stringify(signed(key, { content: '' })).length) });
  assert.equal(JSON.stringify(event).length, bytes);
  return event;
}

test('a line longer than the longest message the relay takes is reported and skipped, whatever follows it', async () => {
  const cases = [
    { config: '', limit: 131072 },
    { config: '[limits]\nmax_message_length = 2048\n', limit: 2048 },
  ];
  for (const { config, limit } of cases) {
    await withWorkdir(async (dir, db) => {
      const good = [signed(alice, { content: 'before' }), eventOfLength(alice, limit), signed(alice, { content: 'after' })];
      const text = [
        JSON.stringify(good[0]) + '\n',
        JSON.stringify(good[1]) + '\r\n', // at the limit: its CRLF does not count
        JSON.stringify(eventOfLength(bob, limit + 1)) + '\n',
        'y'.repeat(200 * 1024) + '\n',
        JSON.stringify(good[2]) + '\n',
        'z'.repeat(1024 * 1024), // the end of the file, with no newline
      ].join('');
      writeFileSync(join(dir, 'events.jsonl'), text);
      writeFileSync(join(dir, 'relay.toml'), config);

      const r = await runAdmin(['--config', 'relay.toml', 'import', 'events.jsonl', '--database', db], { cwd: dir });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, 'read 6, stored 3, duplicate 0, invalid 3, refused 0\n');
      assert.equal(r.stderr, [3, 4, 6].map((n) => `events.jsonl:${n}: invalid: line longer than ${limit} bytes\n`).join(''));
      assert.deepEqual(rows(db, 'SELECT id FROM event ORDER BY id'), good.map((e) => ({ id: e.id })).sort((a, b) => (a.id < b.id ? -1 : 1)));
    });
  }
});

test('an endless line on standard input is read and dropped without being held', async () => {
  await withWorkdir(async (dir, db) => {
    const proc = spawn(adminBinary, ['import', '--database', db], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
    try {
      // 128 MiB with no newline: once the pipe has taken the last of it, the tool has read all but
      // a pipe's worth and waits for more, so its peak memory is what the line cost it.
      const chunk = Buffer.alloc(1024 * 1024, 'x');
      for (let i = 0; i < 128; i++) {
        if (!proc.stdin.write(chunk)) await new Promise((r) => proc.stdin.once('drain', r));
      }
      await new Promise((r) => proc.stdin.write('', r));
      const { hwm } = memoryKiB(proc.pid);
      assert.ok(hwm < (sanitizerBuild() ? 96 : 32) * 1024, `peak resident memory ${hwm} KiB`);
      const good = signed(alice);
      proc.stdin.end('\n' + JSON.stringify(good) + '\n');
      const code = await within(exited, 30000, 'timed out');
      assert.equal(code, 0, stderr);
      assert.equal(stdout, 'read 2, stored 1, duplicate 0, invalid 1, refused 0\n');
      assert.equal(stderr, '<stdin>:1: invalid: line longer than 131072 bytes\n');
    } finally {
      proc.kill('SIGKILL');
    }
  });
});

test('export filters by time, kind and author; each line is the event as published; stats count them', async () => {
  const e = {
    a1: signed(alice, { kind: 1, created_at: 1000, tags: [['t', 'x']] }),
    b7: signed(bob, { kind: 7, created_at: 2000, content: '+' }),
    a7: signed(alice, { kind: 7, created_at: 2000, content: '-' }),
    b1: signed(bob, { kind: 1, created_at: 3000 }),
    a1111: signed(alice, { kind: 1111, created_at: 4000 }),
    expired: signed(bob, { kind: 1, created_at: 2500, tags: [['expiration', String(now() + 3600)]] }),
  };
  const byId = new Map(Object.entries(e).map(([name, ev]) => [ev.id, name]));
  // Same created_at: the lower id first.
  const at2000 = [e.b7, e.a7].sort((x, y) => (x.id < y.id ? -1 : 1)).map((ev) => byId.get(ev.id));
  const cases = [
    { args: [], want: ['a1', ...at2000, 'b1', 'a1111'] },
    { args: ['--since', '2000'], want: [...at2000, 'b1', 'a1111'] },
    { args: ['--until', '2000'], want: ['a1', ...at2000] },
    { args: ['--since', '1001', '--until', '2999'], want: at2000 },
    { args: ['--since', '3001', '--until', '2999'], want: [] },
    { args: ['--kind', '7'], want: at2000 },
    { args: ['--kind', '1', '--kind', '1111'], want: ['a1', 'b1', 'a1111'] },
    { args: ['--author', bob.pubkey], want: ['b7', 'b1'] },
    { args: ['--author', alice.pubkey, '--author', npubEncode(bob.pubkey), '--kind', '1'], want: ['a1', 'b1'] },
    { args: ['--kind', '1', '--author', carol.pubkey], want: [] },
  ];
  await withWorkdir(async (dir) => {
    const imported = await runAdmin(['import'], { cwd: dir, input: jsonLines(Object.values(e)) });
    assert.equal(imported.stdout, 'read 6, stored 6, duplicate 0, invalid 0, refused 0\n');
    // Expired since, not purged yet: hidden from the export as from queries.
    rows(join(dir, 'db', 'pellmire.db'), `UPDATE expiration SET expires_at = 1 WHERE id = '${e.expired.id}'`);
    for (const c of cases) {
      const r = await runAdmin(['export', ...c.args], { cwd: dir });
      assert.equal(r.code, 0, r.stderr);
      const names = r.stdout.split('\n').filter(Boolean).map((l) => byId.get(JSON.parse(l).id));
      assert.deepEqual(names, c.want, c.args.join(' '));
      const exact = c.want.map((name) => {
        const { id, pubkey, created_at, kind, tags, content, sig } = plain(e[name]);
        return JSON.stringify({ id, pubkey, created_at, kind, tags, content, sig }) + '\n';
      });
      assert.equal(r.stdout, exact.join(''), `${c.args.join(' ')}: compact NIP-01 objects`);
    }

    const stats = await runAdmin(['stats'], { cwd: dir });
    assert.equal(stats.code, 0, stats.stderr);
    assert.match(stats.stdout, /^database: db\/pellmire\.db\nsize: \d+ bytes \(write-ahead log: \d+ bytes\)\n/);
    assert.ok(stats.stdout.endsWith('events: 6\nauthors: 2\nkind 1: 3\nkind 7: 2\nkind 1111: 1\n'), stats.stdout);
  });
});

test('bad usage, a bad configuration and a database that cannot be opened exit 1 and open nothing', async () => {
  await withWorkdir(async (dir) => {
    writeFileSync(join(dir, 'bad.toml'), '[policy]\nkind_block = ["x"]\n');
    writeFileSync(join(dir, 'text.db'), 'this is not a database, but it is long enough to have a header...\n'.repeat(10));
    const cases = [
      { args: [], err: /no command given/ },
      { args: ['backup'], err: /unknown command 'backup'/ },
      { args: ['export', '--frob'], err: /unknown option --frob/ },
      { args: ['import', '--kind', '1'], err: /belong to export/ },
      { args: ['export', '--kind', '70000'], err: /--kind needs a kind from 0 to 65535/ },
      { args: ['export', '--since', '12abc'], err: /--since needs unix seconds/ },
      { args: ['export', '--author', alice.pubkey.toUpperCase()], err: /--author needs a pubkey: a hex pubkey is written in lowercase/ },
      { args: ['export', '--author', nsecEncode(alice.secret)], err: /--author needs a pubkey: this is a secret key \(nsec\): use the public key \(npub\)/ },
      { args: ['ban', nsecEncode(alice.secret)], err: /ban needs a pubkey: this is a secret key \(nsec\): use the public key \(npub\)/ },
      { args: ['add-member', `${npubEncode(alice.pubkey).slice(0, -1)}${npubEncode(alice.pubkey).endsWith('q') ? 'p' : 'q'}`],
        err: /add-member needs a pubkey: the npub's checksum does not match/ },
      { args: ['delete', '--filter', '{kinds:[1]}'], err: /--filter is not valid JSON: it stops being JSON near character 3 of 11 \(near 'inds:\[1\]}'\)/ },
      { args: ['delete', '--filter', '{"kinds":[1]} x'], err: /--filter is not valid JSON: it stops being JSON near character 15 of 15/ },
      { args: ['delete', '--filter', '{"kinds":"1"}'], err: /--filter: 'kinds' must be an array of integers/ },
      { args: ['delete', '--filter', '[{"kinds":[1]},{"since":"yesterday"}]'], err: /--filter: 'since' must be an integer \(unix seconds\)/ },
      { args: ['delete', '--filter', `{"authors":["${npubEncode(alice.pubkey)}"]}`], err: /--filter: 'authors' holds an npub: a filter takes hex pubkeys/ },
      { args: ['delete', '--filter', '{"#e":[1]}'], err: /--filter: '#e' must be an array of strings/ },
      { args: ['stats', '--database'], err: /--database requires a value/ },
      { args: ['import', 'a', 'b'], err: /unexpected argument 'b'/ },
      { args: ['import', 'missing.jsonl'], err: /cannot open missing\.jsonl/ },
      { args: ['-c', 'bad.toml', 'stats'], err: /invalid configuration: bad\.toml:2: policy\.kind_block: must be an integer/ },
      { args: ['-d', 'missing.db', 'export'], err: /no database at missing\.db/, absent: 'missing.db' },
      { args: ['-d', 'text.db', 'stats'], err: /cannot use database text\.db: file is not a database/ },
    ];
    for (const c of cases) {
      const r = await runAdmin(c.args, { cwd: dir });
      assert.equal(r.code, 1, `${c.args.join(' ')}: status`);
      assert.match(r.stderr, c.err, c.args.join(' '));
      assert.equal(r.stdout, '', `${c.args.join(' ')}: nothing on standard output`);
      if (c.absent) assert.equal(existsSync(join(dir, c.absent)), false, `${c.absent} created`);
    }
    const help = await runAdmin(['export', '--help'], { cwd: dir });
    assert.equal(help.code, 0);
    assert.match(help.stdout, /^Usage: pellmire-admin \[OPTIONS\] COMMAND/);
    assert.match(help.stdout, /Exit status: 0 on success, also when import skipped lines/);
  });
});

test('a database of the previous schema: the relay refuses it and names the command; upgrade makes it usable', async () => {
  const dir = makeWorkdir({ schema: false });
  try {
    const db = join(dir, 'db', 'pellmire.db');
    execFileSync('sqlite3', [db], { input: readFileSync(new URL('../unit/fixtures/schema-v1.sql', import.meta.url)) });
    const t = now() - 100;
    const old = signed(bob, { kind: 30023, content: 'old', created_at: t, tags: [['d', 'post']] });
    const quote = (text) => `'${text.replaceAll("'", "''")}'`;
    execFileSync('sqlite3', [db], {
      input: `INSERT INTO event VALUES (${quote(old.id)}, ${quote(old.pubkey)}, ${t}, 30023, 'old', ${quote(old.sig)});
              INSERT INTO tag VALUES (${quote(old.id)}, 'd', 'post', NULL);`,
    });

    const refused = await runRelay(['-p', '1'], { cwd: dir });
    assert.equal(refused.code, 1);
    assert.match(refused.stdout, /older schema; upgrade it with: pellmire-admin upgrade/);

    const upgraded = await runAdmin(['upgrade'], { cwd: dir });
    assert.equal(upgraded.code, 0, upgraded.stderr);
    assert.equal(upgraded.stdout, 'upgraded db/pellmire.db to schema 10\n');
    assert.match(upgraded.stderr, /^indexed 1 of 1 events for search$/m);
    assert.equal((await runAdmin(['upgrade'], { cwd: dir })).stdout, 'db/pellmire.db is already at schema 10\n');

    // The upgraded address keeps its rules: a newer version replaces the old one.
    await withRelay({ dir }, async (relay) => {
      const client = await relay.connect();
      const newer = signed(bob, { kind: 30023, content: 'new', created_at: t + 1, tags: [['d', 'post']] });
      await publishAccepted(client, [newer]);
      client.send(['REQ', 'a', { kinds: [30023] }]);
      assert.deepEqual((await client.untilEose('a')).map((m) => m[2]?.content), ['new', undefined]);
    });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('an import beside a running relay: the relay\'s clients are all answered OK true, and so is every imported line', { timeout: 180000 }, async () => {
  const t = now() - 1000;
  const imported = await signedMany(carol, Array.from({ length: 20000 }, (_, i) => ({ content: `import ${i}`, created_at: t })));
  const published = await signedMany(bob, Array.from({ length: 300 }, (_, i) => ({ content: `client ${i}`, created_at: t })));
  await withRelay({}, async (relay) => {
    const client = await relay.connect();
    const importing = runAdmin(['import'], { cwd: relay.dir, input: jsonLines(imported), timeoutMs: 150000 });
    // Published while the import writes, a few at a time.
    for (let i = 0; i < published.length; i += 10) await publishAccepted(client, published.slice(i, i + 10));
    const result = await importing;
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout, 'read 20000, stored 20000, duplicate 0, invalid 0, refused 0\n');
    assert.equal(rows(join(relay.dir, 'db', 'pellmire.db'), 'SELECT COUNT(*) AS n FROM event')[0].n, 20300);
  });
});

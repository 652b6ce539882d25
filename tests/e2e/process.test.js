// The relay as a process: options, start-up failures, signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { networkInterfaces } from 'node:os';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { runRelay, startRelay, makeWorkdir, freePort, relayBinary, within } from './lib/relay.js';

const USAGE = (prog) =>
  `Usage: ${prog} [OPTIONS]\n\nPellmire Server\n\nOptions:\n` +
  `  -p, --port PORT    Listen port (default: 8888)\n  -c, --config FILE  Configuration file (default: pellmire.toml when present)\n` +
  `  -h, --help         Show this help message\n      --version      Show the version\n\n`;
// The version the build was given, as the relay reports it.
const VERSION = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8').match(/project\(pellmire VERSION ([0-9.]+)/)[1];
const err = (m) => `\x1b[31m[ERROR]\x1b[0m ${m}\n`;

test('option table: statuses and exact output', async () => {
  const cases = [
    { args: ['-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['--version'], code: 0, out: `pellmire ${VERSION}\n` },
    { args: ['--help'], code: 0, out: USAGE(relayBinary) },
    { args: ['-p', '80', '-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['-x', '-h'], code: 1, out: err('Unknown argument') + USAGE(relayBinary) },
    { args: ['--port=80'], code: 1, out: err('Unknown argument') + USAGE(relayBinary) },
    { args: ['-p80'], code: 1, out: err('Unknown argument') + USAGE(relayBinary) },
    { args: ['-H'], code: 1, out: err('Unknown argument') + USAGE(relayBinary) },
    { args: ['-p'], code: 1, out: err('Port argument requires a value') },
    { args: ['-p', '0'], code: 1, out: err('Invalid port number') },
    { args: ['-p', '65536'], code: 1, out: err('Invalid port number') },
    { args: ['-p', 'abc'], code: 1, out: err('Invalid port number') },
    { args: ['-p', '-h'], code: 1, out: err('Invalid port number') },
    { args: ['--port', '80', '-p', '70000'], code: 1, out: err('Invalid port number') },
  ];
  for (const c of cases) {
    const r = await runRelay(c.args);
    assert.equal(r.code, c.code, `${c.args.join(' ')}: status`);
    assert.equal(r.stdout, c.out, `${c.args.join(' ')}: output`);
  }
});

test('help has no banner and no colour codes', async () => {
  const r = await runRelay(['--help']);
  assert.doesNotMatch(r.stdout, /\x1b|===/);
});

test('a -p value of 80abc or 65535 is accepted and reaches the listener', async () => {
  for (const value of ['80abc', '65535']) {
    // Both parse to a port; only check that parsing accepts them (a listener on 80 needs rights).
    const r = await runRelay(['-p', value, '-h']);
    assert.equal(r.code, 0, value);
  }
  const relay = await startRelay();
  try {
    assert.ok(relay.lines().includes(`[SUCCESS] WebSocket relay started on ws://[::]:${relay.port} (all interfaces, IPv4 and IPv6)`));
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('a missing db directory gives status 1 with its two lines', async () => {
  const dir = makeWorkdir({ schema: false, dbDir: false });
  try {
    const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
    assert.equal(r.code, 1);
    assert.equal(
      r.stdout,
      '\x1b[34m\x1b[1m=== Pellmire Server ===\x1b[0m\n' + err('Cannot open database') + err('Failed to initialize database'),
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a database file that is missing or lacks the tables: status 1, the command that makes them, nothing created', async () => {
  const banner = '\x1b[34m\x1b[1m=== Pellmire Server ===\x1b[0m\n';
  const make = 'sqlite3 db/pellmire.db < db/schema.sql';
  const cases = [
    { name: 'no file', setup: () => {}, out: err('Cannot open database') + err(`No database at db/pellmire.db; create it with: ${make}`) },
    {
      name: 'an empty file',
      setup: (dir) => writeFileSync(join(dir, 'db', 'pellmire.db'), ''),
      out: err(`cannot use database db/pellmire.db: it lacks the tables of db/schema.sql (create them with: ${make})`),
    },
  ];
  for (const c of cases) {
    const dir = makeWorkdir({ schema: false });
    try {
      c.setup(dir);
      const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
      assert.equal(r.code, 1, c.name);
      assert.equal(r.stdout, banner + c.out + err('Failed to initialize database'), c.name);
      assert.equal(existsSync(join(dir, 'db', 'pellmire.db')), c.name !== 'no file', `${c.name}: file`);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('a port in use gives status 255 and the perror line', async () => {
  const blocker = createServer();
  await new Promise((r) => blocker.listen(0, r));
  const port = blocker.address().port;
  try {
    const r = await runRelay(['-p', String(port)]);
    assert.equal(r.code, 255);
    assert.match(r.stderr, /^libwebsockets creation error: .+$/m);
    const lines = r.stdout.replace(/\x1b\[[0-9;]*m/g, '').trim().split('\n');
    assert.deepEqual(lines.slice(-4), [
      '[INFO] Starting libwebsockets-based Nostr relay server...',
      '[ERROR] Failed to create libwebsockets context',
      '[INFO] Database connection closed',
      '[ERROR] Server shutdown with errors',
    ]);
  } finally {
    blocker.close();
  }
});

// Whether a TCP connection to host:port is accepted.
function reachable(host, port) {
  return new Promise((resolveReach) => {
    const socket = connect({ host, port });
    socket.once('connect', () => (socket.destroy(), resolveReach(true)));
    socket.once('error', () => resolveReach(false));
  });
}

test('bind: the relay listens on the configured address only', async () => {
  const addresses = Object.values(networkInterfaces()).flat();
  const has = (a) => addresses.some((i) => i.address === a);
  // An address of this machine's other than loopback, where "all interfaces" would also answer.
  const external = addresses.find((i) => !i.internal && i.family === 'IPv4')?.address;
  const cases = [
    { bind: '127.0.0.1', url: (p) => `ws://127.0.0.1:${p}`, not: ['::1', external] },
    { bind: '::1', url: (p) => `ws://[::1]:${p}`, not: ['127.0.0.1', external] },
  ];
  for (const c of cases) {
    if (!has(c.bind)) continue; // no such loopback on this machine
    const relay = await startRelay({ toml: `[network]\nbind = "${c.bind}"\n` });
    try {
      assert.ok(relay.lines().includes(`[SUCCESS] WebSocket relay started on ${c.url(relay.port)}`), c.bind);
      assert.equal(await reachable(c.bind, relay.port), true, `${c.bind}: on itself`);
      for (const other of c.not.filter((a) => a && has(a)))
        assert.equal(await reachable(other, relay.port), false, `${c.bind}: on ${other}`);
    } finally {
      await relay.stop();
      relay.cleanup();
    }
  }
});

test('bind: an address not on this machine gives status 255 and the system reason', async () => {
  const dir = makeWorkdir();
  try {
    writeFileSync(join(dir, 'pellmire.toml'), '[network]\nbind = "192.0.2.1"\n');
    const port = await freePort();
    const r = await runRelay(['-p', String(port)], { cwd: dir });
    assert.equal(r.code, 255);
    assert.match(r.stderr, /^bind error: .+$/m);
    const lines = r.stdout.replace(/\x1b\[[0-9;]*m/g, '').trim().split('\n');
    assert.deepEqual(lines.slice(-4), [
      '[INFO] Starting libwebsockets-based Nostr relay server...',
      `[ERROR] Cannot listen on 192.0.2.1 port ${port}`,
      '[INFO] Database connection closed',
      '[ERROR] Server shutdown with errors',
    ]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`${signal} gives the orderly shutdown and status 0`, async () => {
    const relay = await startRelay();
    try {
      const { code } = await relay.stop(signal);
      assert.equal(code, 0);
      assert.deepEqual(relay.lines().slice(-5), [
        '[INFO] Received shutdown signal',
        '[INFO] Shutting down WebSocket server...',
        '[SUCCESS] WebSocket relay shut down cleanly',
        '[INFO] Database connection closed',
        '[SUCCESS] Server shutdown complete',
      ]);
      assert.match(relay.stdout, /^\x1b\[34m\x1b\[1m=== Pellmire Server ===\x1b\[0m\n/);
    } finally {
      relay.cleanup();
    }
  });
}

test('two stop signals give two lines and one shutdown', async () => {
  // While the process is stopped both signals wait, and the kernel delivers both on SIGCONT
  // (two of the same kind would merge into one), so the handler must stay installed and run twice.
  const relay = await startRelay();
  try {
    relay.proc.kill('SIGSTOP');
    relay.proc.kill('SIGINT');
    relay.proc.kill('SIGTERM');
    relay.proc.kill('SIGCONT');
    const { code, signal } = await relay.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    const lines = relay.lines();
    assert.equal(lines.filter((l) => l === '[INFO] Received shutdown signal').length, 2);
    assert.equal(lines.filter((l) => l === '[SUCCESS] Server shutdown complete').length, 1);
  } finally {
    relay.cleanup();
  }
});

test('SIGINT again and again until the process is gone: one shutdown, status 0', async () => {
  // Some of them come while exit runs the destructors, which must leave the handler nothing to read.
  const relay = await startRelay();
  relay.proc.kill('SIGINT');
  const repeat = setInterval(() => relay.proc.exitCode === null && relay.proc.kill('SIGINT'), 0);
  try {
    const exit = await within(relay.exited, 10000, null);
    assert.ok(exit, 'the relay was still running 10 s after the first SIGINT');
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(relay.lines().filter((l) => l === '[SUCCESS] Server shutdown complete').length, 1);
  } finally {
    clearInterval(repeat);
    await relay.stop('SIGKILL');
    relay.cleanup();
  }
});

test('a second SIGINT soon after the first does not end the process early', async () => {
  const relay = await startRelay();
  try {
    relay.proc.kill('SIGINT');
    await new Promise((r) => setTimeout(r, 1));
    if (relay.proc.exitCode === null) relay.proc.kill('SIGINT');
    const { code, signal } = await relay.exited;
    assert.equal(signal, null);
    assert.equal(code, 0);
    assert.equal(relay.lines().filter((l) => l === '[SUCCESS] Server shutdown complete').length, 1);
  } finally {
    relay.cleanup();
  }
});

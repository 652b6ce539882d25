// The relay as a process: options, start-up failures, signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { networkInterfaces } from 'node:os';
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { runRelay, startRelay, makeWorkdir, freePort, relayBinary, within } from './lib/relay.js';

const USAGE = (prog) =>
  `Usage: ${prog} [OPTIONS]\n\nPellmire Server\n\nOptions:\n` +
  `  -p, --port PORT    Listen port (default: 8888)\n  -c, --config FILE  Configuration file (default: pellmire.toml when present)\n` +
  `  -h, --help         Show this help message\n      --version      Show the version\n\n`;
// The version the build was given, as the relay reports it.
const VERSION = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8').match(/project\(pellmire VERSION ([0-9.]+)/)[1];
const err = (m) => `\x1b[31m[ERROR]\x1b[0m ${m}\n`;
const unknown = (arg) => err(`Unknown argument '${arg}' (see --help for the options)`);
const badPort = (text) => err(`Invalid port '${text}': a port is a number from 1 to 65535`);

test('option table: statuses and exact output', async () => {
  const cases = [
    { args: ['-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['--version'], code: 0, out: `pellmire ${VERSION}\n` },
    { args: ['--help'], code: 0, out: USAGE(relayBinary) },
    { args: ['-p', '80', '-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['-x', '-h'], code: 1, out: unknown('-x') + USAGE(relayBinary) },
    { args: ['--bogus'], code: 1, out: unknown('--bogus') + USAGE(relayBinary) },
    { args: ['--port=80', '-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['--config=relay.toml', '-h'], code: 0, out: USAGE(relayBinary) },
    { args: ['--port=9000x'], code: 1, out: badPort('9000x') },
    { args: ['--port='], code: 1, out: badPort('') },
    { args: ['-p=80'], code: 1, out: unknown('-p=80') + USAGE(relayBinary) },
    { args: ['-p80'], code: 1, out: unknown('-p80') + USAGE(relayBinary) },
    { args: ['-H'], code: 1, out: unknown('-H') + USAGE(relayBinary) },
    { args: ['-p'], code: 1, out: err('-p needs a port number (1 to 65535) after it') },
    { args: ['--config'], code: 1, out: err('--config needs a configuration file after it') },
    { args: ['-p', '0'], code: 1, out: badPort('0') },
    { args: ['-p', '65536'], code: 1, out: badPort('65536') },
    { args: ['-p', '9123abc'], code: 1, out: badPort('9123abc') },
    { args: ['-p', ' 80'], code: 1, out: badPort(' 80') },
    { args: ['-p', '+80'], code: 1, out: badPort('+80') },
    { args: ['-p', '4294967376'], code: 1, out: badPort('4294967376') },
    { args: ['-p', 'abc'], code: 1, out: badPort('abc') },
    { args: ['-p', '-h'], code: 1, out: badPort('-h') },
    { args: ['--port', '80', '-p', '70000'], code: 1, out: badPort('70000') },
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

test('a -p value of 65535 is accepted and a free port reaches the listener', async () => {
  // Only check that parsing accepts it (a listener on a fixed port may be taken).
  const r = await runRelay(['-p', '65535', '-h']);
  assert.equal(r.code, 0);
  const relay = await startRelay();
  try {
    assert.ok(relay.lines().includes(`[SUCCESS] WebSocket relay started on ws://[::]:${relay.port} (all interfaces, IPv4 and IPv6)`));
  } finally {
    await relay.stop();
    relay.cleanup();
  }
});

test('a missing db directory gives status 1 with the path, the reason and the commands that make it', async () => {
  const dir = makeWorkdir({ schema: false, dbDir: false });
  try {
    const r = await runRelay(['-p', String(await freePort())], { cwd: dir });
    assert.equal(r.code, 1);
    assert.equal(
      r.stdout,
      '\x1b[34m\x1b[1m=== Pellmire Server ===\x1b[0m\n' +
        err('Cannot open database db/pellmire.db: the directory db does not exist') +
        err('Make its directory and the database (mkdir -p db && sqlite3 db/pellmire.db < db/schema.sql), or name another file in [database] path') +
        err('Failed to initialize database'),
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a database file that is missing or lacks the tables: status 1, the command that makes them, nothing created', async () => {
  const banner = '\x1b[34m\x1b[1m=== Pellmire Server ===\x1b[0m\n';
  const make = 'sqlite3 db/pellmire.db < db/schema.sql';
  const cases = [
    { name: 'no file', setup: () => {}, out: err('Cannot open database db/pellmire.db: no such file') + err(`No database at db/pellmire.db; create it with: ${make}`) },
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

test('a database in a directory the relay may not write names the directory, not a read-only file', async (t) => {
  // Root writes anywhere: the relay then runs as nobody, which must reach the binary.
  const asRoot = process.getuid() === 0;
  const dir = makeWorkdir({ schema: true });
  try {
    if (asRoot) execFileSync('chown', ['-R', 'nobody', dir]);
    chmodSync(join(dir, 'db', 'pellmire.db'), 0o666);
    chmodSync(join(dir, 'db'), 0o555);
    const command = asRoot ? ['runuser', ['-u', 'nobody', '--', relayBinary, '-p', String(await freePort())]]
                           : [relayBinary, ['-p', String(await freePort())]];
    let out;
    try {
      out = execFileSync(command[0], command[1], { cwd: dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    } catch (e) {
      if (asRoot && /Permission denied|cannot execute/.test(String(e.stderr))) return t.skip('nobody cannot run the relay binary here');
      assert.equal(e.status, 1);
      out = e.stdout;
    }
    assert.match(out, /cannot use database db\/pellmire\.db: attempt to write a readonly database \(the directory db is not writable by this user, and SQLite makes its -wal and -shm files beside the database: give the relay's user write access to db\)/);
  } finally {
    chmodSync(join(dir, 'db'), 0o755);
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a port in use gives status 255, the perror line and the port with its cause', async () => {
  const blocker = createServer();
  await new Promise((r) => blocker.listen(0, r));
  const port = blocker.address().port;
  try {
    const r = await runRelay(['-p', String(port)]);
    assert.equal(r.code, 255);
    assert.match(r.stderr, /^libwebsockets creation error: .+$/m);
    const lines = r.stdout.replace(/\x1b\[[0-9;]*m/g, '').trim().split('\n');
    assert.deepEqual(lines.slice(-5), [
      '[INFO] Starting libwebsockets-based Nostr relay server...',
      '[ERROR] Failed to create libwebsockets context',
      `[ERROR] Cannot listen on every interface port ${port}: Address already in use (another process listens there: ` +
        `find it with ss -ltnp 'sport = :${port}', stop it, or choose another port with -p or [network] port)`,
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

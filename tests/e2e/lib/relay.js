// Starts the real relay binary in a fresh temporary working directory on a free port, and gives
// tests a small WebSocket client. Every relay started here is stopped (SIGTERM, then SIGKILL after
// a bounded wait) when its test ends.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { e2eStore, sharedServer, databaseToml } from './postgresql.js';

const here = dirname(fileURLToPath(import.meta.url));
export const projectRoot = resolve(here, '../../..');
// Resolved here: the tests spawn it from temporary working directories.
export const relayBinary = resolve(process.env.PELLMIRE_BIN || join(projectRoot, 'build', 'pellmire'));
export const schemaPath = join(projectRoot, 'db', 'schema.sql');

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Workdirs whose relay uses a PostgreSQL database, with its URL.
const postgresqlUrls = new Map();
// The URL of the PostgreSQL database makeWorkdir made for dir; undefined on SQLite.
export const workdirDatabaseUrl = (dir) => postgresqlUrls.get(dir);

// A fresh working directory with an empty database: db/pellmire.db made from db/schema.sql, or,
// with PELLMIRE_E2E_STORE=postgresql, a fresh PostgreSQL database named in its pellmire.toml
// (which relays and pellmire-admin started there read).
export function makeWorkdir({ schema = true, dbDir = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'pellmire-e2e-'));
  if (dbDir) mkdirSync(join(dir, 'db'));
  if (schema && dbDir && e2eStore === 'postgresql') {
    const url = sharedServer().createDatabase();
    postgresqlUrls.set(dir, url);
    writeFileSync(join(dir, 'pellmire.toml'), databaseToml(url));
  } else if (schema) {
    execFileSync('sqlite3', [join(dir, 'db', 'pellmire.db')], { input: readFileSync(schemaPath) });
  }
  return dir;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves with what promise gives, or with fallback after ms; leaves no timer behind.
export async function within(promise, ms, fallback) {
  let timer;
  const timeout = new Promise((r) => (timer = setTimeout(() => r(fallback), ms)));
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Runs a program to completion, with `input` on its standard input when given; fails on a
// sanitizer report in its standard error.
export function runProgram(binary, args, { cwd, input, timeoutMs = 10000 } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const proc = spawn(binary, args, { cwd, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.on('data', (d) => (stdout += d));
    proc.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    if (input !== undefined) {
      proc.stdin.on('error', () => {}); // the program may exit before it reads (bad usage)
      proc.stdin.end(input);
    }
    proc.on('error', rejectRun);
    proc.on('exit', (code, signal) => {
      clearTimeout(timer);
      try {
        assertNoSanitizerReport(stderr);
      } catch (e) {
        rejectRun(e);
        return;
      }
      resolveRun({ code, signal, stdout, stderr });
    });
  });
}

// Runs the relay to completion (for option and start-up failures).
export async function runRelay(args, { cwd, timeoutMs = 10000 } = {}) {
  const dir = cwd || makeWorkdir();
  try {
    return await runProgram(relayBinary, args, { cwd: dir, timeoutMs });
  } finally {
    if (!cwd) rmSync(dir, { recursive: true, force: true });
  }
}

// Under the sanitizer build any report fails the test that started the process.
const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer|WARNING: ThreadSanitizer/;
export function assertNoSanitizerReport(stderr) {
  if (SANITIZER_REPORT.test(stderr)) throw new Error(`sanitizer report from the relay:\n${stderr}`);
}

export class RelayProcess {
  constructor(proc, port, dir, ownsDir) {
    this.proc = proc;
    this.port = port;
    this.dir = dir;
    this.ownsDir = ownsDir;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
    proc.stdout.on('data', (d) => (this.stdout += d));
    proc.stderr.on('data', (d) => (this.stderr += d));
  }

  get url() {
    return `ws://127.0.0.1:${this.port}`;
  }

  // Log lines without colour codes.
  lines() {
    return this.stdout.replace(/\x1b\[[0-9;]*m/g, '').split('\n').filter((l) => l.length > 0);
  }

  async waitForLog(text, timeoutMs = 5000, count = 1) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (this.lines().filter((l) => l.includes(text)).length >= count) return;
      await sleep(10);
    }
    throw new Error(`relay log never showed ${JSON.stringify(text)} x${count}`);
  }

  // The log and the socket are separate pipes, so a reply can arrive before the lines written
  // before it: wait for a line that follows a mark taken with lines().length.
  async linesSince(mark, untilLine, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const since = this.lines().slice(mark);
      if (since.some((l) => l.includes(untilLine))) return since;
      await sleep(10);
    }
    throw new Error(`relay log never showed ${JSON.stringify(untilLine)} after line ${mark}`);
  }

  // Opens a client and waits for the relay to log the connection.
  async connect(options) {
    const before = this.lines().filter((l) => l.endsWith('WebSocket connection established')).length;
    const client = await Client.open(this.url, options);
    await this.waitForLog('WebSocket connection established', 5000, before + 1);
    return client;
  }

  async stop(signal = 'SIGTERM', timeoutMs = 5000) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill(signal);
    let timer;
    const result = await Promise.race([this.exited, new Promise((r) => (timer = setTimeout(() => r(null), timeoutMs)))]);
    clearTimeout(timer); // a pending timer would keep the test process alive
    if (result) return result;
    this.proc.kill('SIGKILL');
    return this.exited;
  }

  cleanup() {
    assertNoSanitizerReport(this.stderr);
    if (this.ownsDir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// fdLimit raises the relay's open-file limit (up to the hard limit) for tests with many clients:
// node cannot change a child's limits, so the relay is started through bash's ulimit and exec,
// which keeps the pid; cpus ("0,1") confines it to those cores the same way, through taskset.
// toml, when given, is written to pellmire.toml in the working directory.
export async function startRelay({ args = [], dir, env, fdLimit, cpus, removeDir = false, toml } = {}) {
  // A directory the test made itself is kept unless it asks for removal.
  const ownsDir = !dir || removeDir;
  const workdir = dir || makeWorkdir();
  if (toml !== undefined) {
    // A test's own configuration keeps the workdir's PostgreSQL database unless it names one.
    const url = postgresqlUrls.get(workdir);
    const text = url && !/^\s*\[database\]/m.test(toml) ? `${toml}\n${databaseToml(url)}` : toml;
    writeFileSync(join(workdir, 'pellmire.toml'), text);
  }
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const relayArgs = ['-p', String(port), ...args];
    let [command, commandArgs] = fdLimit
      ? ['bash', ['-c', `ulimit -n ${fdLimit} 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$0" "$@"`, relayBinary, ...relayArgs]]
      : [relayBinary, relayArgs];
    if (cpus !== undefined) [command, commandArgs] = ['taskset', ['-c', cpus, command, ...commandArgs]];
    const proc = spawn(command, commandArgs, {
      cwd: workdir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...env },
    });
    const relay = new RelayProcess(proc, port, workdir, ownsDir);
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      if (relay.stdout.includes('WebSocket relay started')) return relay;
      if (proc.exitCode !== null) break;
      await sleep(10);
    }
    await relay.stop('SIGKILL');
    // Another process may have taken the port between the probe and the bind: try another.
    if (!relay.stderr.includes('creation error') && attempt === 4) {
      throw new Error(`relay did not start:\n${relay.stdout}\n${relay.stderr}`);
    }
  }
  throw new Error('relay did not start on any free port');
}

// Memory figures of a process from /proc/<pid>/status, in KiB: VmRSS, RssAnon (the heap and
// other private memory, without mapped files such as the database), and VmHWM (the peak VmRSS).
export function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [])[1]);
  return { rss: field('VmRSS'), anon: field('RssAnon'), hwm: field('VmHWM') };
}

// Samples memoryKiB(pid) every intervalMs until stop(), which returns the peak heap (RssAnon)
// seen and the figures at that moment: the kernel keeps a peak of VmRSS only, which counts the
// database's mapped and cached pages too.
export function sampleMemory(pid, intervalMs = 20) {
  let peak = memoryKiB(pid);
  const start = peak;
  const timer = setInterval(() => {
    try {
      const now = memoryKiB(pid);
      if (now.anon > peak.anon) peak = now;
    } catch {
      // the process has exited
    }
  }, intervalMs);
  return {
    start,
    stop() {
      clearInterval(timer);
      return peak;
    },
  };
}

// The soft open-file limit of this process (and so of the relays it starts).
export function openFileLimit() {
  const line = readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const soft = line ? line.split(/\s{2,}/)[1] : 'unlimited';
  return soft === 'unlimited' ? Infinity : Number(soft);
}

// True for a binary built with AddressSanitizer, which is slower and bigger.
let sanitized;
export function sanitizerBuild() {
  // The runtime is a shared library; the binary carries its entry points. ThreadSanitizer's
  // shadow memory and delayed frees weigh on memory as AddressSanitizer's do.
  sanitized ??= readFileSync(relayBinary).includes('__asan_init') || readFileSync(relayBinary).includes('__tsan_init');
  return sanitized;
}

// Runs fn(relay) against a fresh relay; prints the relay's log when the test fails.
export async function withRelay(options, fn) {
  const relay = await startRelay(options);
  try {
    return await fn(relay);
  } catch (err) {
    console.error(`--- relay log ---\n${relay.stdout}\n--- relay stderr ---\n${relay.stderr}`);
    throw err;
  } finally {
    await relay.stop();
    relay.cleanup();
  }
}

// The value of one line of the relay's /metrics ("name" or "name{labels}"), undefined when absent.
export function metric(port, name) {
  return new Promise((resolveValue, reject) => {
    const req = request({ host: '127.0.0.1', port, path: '/metrics' }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        const found = body.split('\n').find((l) => l.startsWith(name + ' '));
        resolveValue(found === undefined ? undefined : Number(found.slice(name.length + 1)));
      });
    });
    req.on('error', reject);
    req.end();
  });
}

// The relay information document (NIP-11) the relay on port serves.
export async function relayInfo(port) {
  return (await fetch(`http://127.0.0.1:${port}/`, { headers: { Accept: 'application/nostr+json' } })).json();
}

export function clientDefaults() {
  return process.env.PELLMIRE_E2E_DEFLATE === 'off' ? { perMessageDeflate: false } : {};
}

// A WebSocket client that keeps every message it receives, parsed when it is JSON.
export class Client {
  constructor(ws) {
    this.ws = ws;
    this.messages = [];
    this.raw = [];
    this.waiters = [];
    this.closed = new Promise((r) => ws.on('close', r));
    ws.on('message', (data) => {
      const text = data.toString();
      this.raw.push(text);
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = text;
      }
      this.messages.push(value);
      this.waiters.splice(0).forEach((w) => w());
    });
    ws.on('close', () => this.waiters.splice(0).forEach((w) => w()));
  }

  // The ws package offers permessage-deflate unless told not to; PELLMIRE_E2E_DEFLATE=off runs
  // every suite with clients that do not.
  static open(url, options) {
    return new Promise((resolveOpen, reject) => {
      const ws = new WebSocket(url, { ...clientDefaults(), ...options });
      ws.once('open', () => resolveOpen(new Client(ws)));
      ws.once('error', reject);
    });
  }

  send(value) {
    this.ws.send(typeof value === 'string' ? value : JSON.stringify(value));
  }

  // Waits until pred holds for some received message not yet taken; returns and takes it.
  async next(pred = () => true, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const index = this.messages.findIndex(pred);
      if (index >= 0) {
        this.raw.splice(index, 1);
        return this.messages.splice(index, 1)[0];
      }
      if (Date.now() >= deadline || this.ws.readyState === WebSocket.CLOSED) {
        throw new Error(`no matching message within ${timeoutMs} ms; have ${JSON.stringify(this.messages)}`);
      }
      await new Promise((r) => {
        // Cleared on wake, so that a long timeout does not keep the test process alive.
        const timer = setTimeout(r, Math.max(1, deadline - Date.now()));
        this.waiters.push(() => {
          clearTimeout(timer);
          r();
        });
      });
    }
  }

  // Collects every message up to and including the EOSE of sub.
  async untilEose(sub, timeoutMs = 5000) {
    const got = [];
    for (;;) {
      const m = await this.next(() => true, timeoutMs);
      got.push(m);
      if (Array.isArray(m) && m[0] === 'EOSE' && m[1] === sub) return got;
    }
  }

  // Resolves when nothing arrives for quietMs.
  async quiet(quietMs = 300) {
    let count = this.messages.length;
    for (;;) {
      await sleep(quietMs);
      if (this.messages.length === count) return;
      count = this.messages.length;
    }
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

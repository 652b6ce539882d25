// Throwaway PostgreSQL servers for the end-to-end tests, through tests/postgresql/server.sh: a
// cluster of its own in a temporary folder, reached by a Unix socket there, stopped and removed
// when this process exits. With PELLMIRE_E2E_STORE=postgresql every relay the tests start uses a
// fresh database on one such server (see relay.js).
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
const script = join(root, 'tests', 'postgresql', 'server.sh');
export const pgSchemaPath = join(root, 'db', 'schema-postgresql.sql');

export const e2eStore = process.env.PELLMIRE_E2E_STORE === 'postgresql' ? 'postgresql' : 'sqlite';

const running = new Set();
process.on('exit', () => {
  for (const server of running) server.stopSync();
});

let available;
// Whether a server can be made here (initdb is installed); the reason when not.
export function postgresqlAvailable() {
  if (available === undefined) {
    try {
      execFileSync(script, ['probe'], { stdio: 'pipe' });
      available = { ok: true };
    } catch (e) {
      available = { ok: false, reason: e.status === 77 ? 'PostgreSQL is not installed' : String(e.stderr) };
    }
  }
  return available;
}

let counter = 0;

export class PgServer {
  constructor(dir, url) {
    this.dir = dir;
    this.url = url;
  }

  // Makes and starts a cluster; throws when it cannot.
  static start() {
    const dir = mkdtempSync(join(tmpdir(), 'pellmire-pg-'));
    const url = execFileSync(script, ['start', dir], { encoding: 'utf8' }).trim();
    const server = new PgServer(dir, url);
    running.add(server);
    return server;
  }

  // A fresh database with the relay's tables; returns its URL.
  createDatabase({ schema = true } = {}) {
    const name = `pellmire_${process.pid}_${++counter}`;
    const args = ['createdb', this.dir, name];
    if (schema) args.push(pgSchemaPath);
    return execFileSync(script, args, { encoding: 'utf8' }).trim();
  }

  kill() {
    execFileSync(script, ['kill', this.dir], { stdio: 'pipe' });
  }

  stopKeep() {
    execFileSync(script, ['stop-keep', this.dir], { stdio: 'pipe' });
  }

  restart() {
    execFileSync(script, ['restart', this.dir], { stdio: 'pipe' });
  }

  // Runs SQL on the database at url as the server's owner; returns the rows as text lines.
  sql(url, text) {
    const out = execFileSync(script, ['psql', this.dir, url.replace(/^.*\/([^/?]+)\?.*$/, '$1'), text], { encoding: 'utf8' });
    return out.trim() === '' ? [] : out.trim().split('\n');
  }

  stopSync() {
    if (!running.delete(this)) return;
    try {
      execFileSync(script, ['stop', this.dir], { stdio: 'pipe' });
    } catch {
      // already gone
    }
  }
}

let shared;
// The server the relays of this test process share.
export function sharedServer() {
  shared ??= PgServer.start();
  return shared;
}

// The [database] section of a relay on url.
export function databaseToml(url) {
  return `[database]\nbackend = "postgresql"\nurl = ${JSON.stringify(url)}\n`;
}

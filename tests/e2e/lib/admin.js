// Runs pellmire-admin (built beside the relay binary) and reads databases with the sqlite3 CLI.
import { execFileSync } from 'node:child_process';
import { join, dirname } from 'node:path';
import { relayBinary, runProgram } from './relay.js';

export const adminBinary = join(dirname(relayBinary), 'pellmire-admin');

// Runs the tool to completion with `input` on its standard input.
export function runAdmin(args, { cwd, input = '', timeoutMs = 60000 } = {}) {
  return runProgram(adminBinary, args, { cwd, input, timeoutMs });
}

// The rows of a query, in the sqlite3 CLI's JSON form (an empty result is []).
export function rows(dbPath, sql) {
  const text = execFileSync('sqlite3', ['-json', dbPath, sql], { encoding: 'utf8' });
  return text.trim() ? JSON.parse(text) : [];
}

// Every row that the store writes, in an order that does not depend on insertion.
export function storeRows(dbPath) {
  return {
    event: rows(dbPath, 'SELECT id, pubkey, created_at, kind, content, sig FROM event ORDER BY id'),
    tag: rows(
      dbPath,
      'SELECT event.id, name, value, parameters FROM tag LEFT JOIN event ON event.key = tag.key >> 20 ORDER BY event.id, tag.key',
    ),
    expiration: rows(dbPath, 'SELECT id, expires_at FROM expiration ORDER BY id'),
  };
}

// One event a line, as the export writes it.
export const jsonLines = (events) => events.map((e) => JSON.stringify(e) + '\n').join('');

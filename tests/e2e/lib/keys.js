// Runs pellmire-keys (built beside the relay binary) to completion.
import { spawn } from 'node:child_process';
import { join, dirname } from 'node:path';
import { relayBinary, assertNoSanitizerReport } from './relay.js';

export const keysBinary = join(dirname(relayBinary), 'pellmire-keys');

// Standard output is kept as bytes until the end, so that a character split across two reads
// comes out whole.
export function runKeys(args, { input, cwd, timeoutMs = 30000 } = {}) {
  return new Promise((resolveRun, rejectRun) => {
    const proc = spawn(keysBinary, args, { cwd, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    if (input !== undefined) {
      proc.stdin.on('error', () => {}); // it may exit before reading (bad usage)
      proc.stdin.end(input);
    }
    proc.on('error', rejectRun);
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      const stderr = Buffer.concat(err).toString('utf8');
      try {
        assertNoSanitizerReport(stderr);
      } catch (e) {
        rejectRun(e);
        return;
      }
      resolveRun({ code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr });
    });
  });
}

// "label: value" lines, as generate and from-mnemonic print them, as an object.
export function fields(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const at = line.indexOf(': ');
    if (at > 0) out[line.slice(0, at)] = line.slice(at + 2);
  }
  return out;
}

// Runs f over items with at most `width` running at once, in order of the results.
export async function inBatches(items, width, f) {
  const results = [];
  for (let i = 0; i < items.length; i += width) {
    results.push(...(await Promise.all(items.slice(i, i + width).map(f))));
  }
  return results;
}

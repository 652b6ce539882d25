// Raw WebSocket clients over net sockets, for what a well-behaved library will not send: crafted
// frames, and peers that stop reading.
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';

// One client frame. Options: fin (default true), mask (default true, as clients must), rsv bits
// (0..7), and a declared length that differs from the payload's.
export function frame(opcode, payload = Buffer.alloc(0), { fin = true, mask = true, rsv = 0, length } = {}) {
  const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  const len = length ?? body.length;
  let header;
  if (len < 126) {
    header = Buffer.from([0, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt16BE(len, 2);
    header[1] = 126;
  } else {
    header = Buffer.alloc(10);
    header.writeBigUInt64BE(BigInt(len), 2);
    header[1] = 127;
  }
  header[0] = (fin ? 0x80 : 0) | (rsv << 4) | opcode;
  if (!mask) return Buffer.concat([header, body]);
  header[1] |= 0x80;
  const key = randomBytes(4);
  const masked = Buffer.from(body);
  for (let i = 0; i < masked.length; i++) masked[i] ^= key[i % 4];
  return Buffer.concat([header, key, masked]);
}

export const text = (value) => frame(0x1, typeof value === 'string' ? value : JSON.stringify(value));

// Server frames (never masked) from the bytes after the handshake; stops at an incomplete one.
export function parseFrames(bytes) {
  const frames = [];
  let at = 0;
  while (at + 2 <= bytes.length) {
    let len = bytes[at + 1] & 0x7f;
    let start = at + 2;
    if (len === 126) {
      if (start + 2 > bytes.length) break;
      len = bytes.readUInt16BE(start);
      start += 2;
    } else if (len === 127) {
      if (start + 8 > bytes.length) break;
      len = Number(bytes.readBigUInt64BE(start));
      start += 8;
    }
    if (start + len > bytes.length) break;
    frames.push({ opcode: bytes[at] & 0x0f, fin: (bytes[at] & 0x80) !== 0, rsv1: (bytes[at] & 0x40) !== 0, payload: bytes.subarray(start, start + len) });
    at = start + len;
  }
  return frames;
}

// A socket that keeps everything it receives; `closed` resolves when the peer ends or resets it.
export class RawClient {
  constructor(socket) {
    this.socket = socket;
    // Grown by doubling, so that tens of megabytes of answers cost no more than copying them once.
    this.buffer = Buffer.alloc(65536);
    this.length = 0;
    this.ended = false;
    socket.on('data', (d) => {
      if (this.length + d.length > this.buffer.length) {
        const grown = Buffer.alloc(Math.max(2 * this.buffer.length, this.length + d.length));
        this.buffer.copy(grown, 0, 0, this.length);
        this.buffer = grown;
      }
      d.copy(this.buffer, this.length);
      this.length += d.length;
    });
    socket.on('error', () => {});
    this.closed = new Promise((r) => socket.on('close', () => {
      this.ended = true;
      r();
    }));
  }

  // localAddress picks the client's own address (any of 127.0.0.0/8 works on Linux).
  static open(port, { host = '127.0.0.1', localAddress } = {}) {
    return new Promise((resolve, reject) => {
      const socket = connect({ port, host, localAddress }, () => resolve(new RawClient(socket)));
      socket.once('error', reject);
    });
  }

  // Opens a connection and completes the WebSocket handshake; extensions, when given, is the
  // Sec-WebSocket-Extensions offer.
  static async upgrade(port, options = {}) {
    const client = await RawClient.open(port, options);
    const offer = options.extensions ? `Sec-WebSocket-Extensions: ${options.extensions}\r\n` : '';
    client.write(
      'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n${offer}\r\n`,
    );
    await client.waitFor(() => client.headerEnd() >= 0, 10000, 'the handshake answer');
    const head = client.received.subarray(0, client.headerEnd()).toString();
    if (!head.startsWith('HTTP/1.1 101')) throw new Error(`handshake refused: ${head}`);
    return client;
  }

  // Everything received so far (a view, valid until more arrives).
  get received() {
    return this.buffer.subarray(0, this.length);
  }

  headerEnd() {
    return this.received.indexOf('\r\n\r\n');
  }

  // Frames received after the handshake.
  frames() {
    const end = this.headerEnd();
    return end < 0 ? [] : parseFrames(this.received.subarray(end + 4));
  }

  // Text messages received, parsed as JSON where they are.
  messages() {
    return this.frames()
      .filter((f) => f.opcode === 0x1)
      .map((f) => {
        try {
          return JSON.parse(f.payload.toString());
        } catch {
          return f.payload.toString();
        }
      });
  }

  write(bytes) {
    this.socket.write(bytes);
  }

  async waitFor(pred, timeoutMs = 5000, what = 'a condition') {
    const deadline = Date.now() + timeoutMs;
    while (!pred()) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  destroy() {
    this.socket.destroy();
  }
}

// nostr-tools' hashing and key generation look for Web Crypto on globalThis once, when they are
// loaded. Node 20 has it there; Node 18 (Debian 12's own) has it only as node:crypto's webcrypto.
// So this module must be imported before anything that loads nostr-tools.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;

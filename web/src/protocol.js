// The phone's side of the helper's protocol: pairing code, pair key, signatures, requests.
// Cryptography comes from @noble (audited): a page on a LAN address is not a secure context, so
// WebCrypto's subtle API is not there. Randomness comes from crypto.getRandomValues, which is.
import { x25519 } from '@noble/curves/ed25519';
import { sha256 } from '@noble/hashes/sha2';
import { hmac } from '@noble/hashes/hmac';
import { hkdf } from '@noble/hashes/hkdf';

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export const utf8 = (text) => encoder.encode(text);
export const fromUtf8 = (bytes) => decoder.decode(bytes);

const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

export function toBase64(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    out += B64[(n >> 18) & 63] + B64[(n >> 12) & 63];
    out += i + 1 < bytes.length ? B64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.length ? B64[n & 63] : '=';
  }
  return out;
}

// Strict standard Base64: any character outside the alphabet, or a wrong length, gives null.
export function fromBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const bytes = new Uint8Array((text.length / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = text[i + j];
      let v;
      if (c === '=' && i + 4 === text.length && j >= 4 - pad) v = 0;
      else {
        v = B64.indexOf(c);
        if (v < 0) return null;
      }
      n = (n << 6) | v;
    }
    if (o < bytes.length) bytes[o++] = (n >> 16) & 255;
    if (o < bytes.length) bytes[o++] = (n >> 8) & 255;
    if (o < bytes.length) bytes[o++] = n & 255;
  }
  return bytes;
}

export function randomBytes(n) {
  const bytes = new Uint8Array(n);
  globalThis.crypto.getRandomValues(bytes);
  return bytes;
}

// A random identifier in the UUID form (crypto.randomUUID needs a secure context).
export function randomId() {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`.toUpperCase();
}

export function newKeyPair(privateKey = randomBytes(32)) {
  return { privateKey, publicKey: x25519.getPublicKey(privateKey) };
}

export function sharedSecret(privateKey, otherPub) {
  return x25519.getSharedSecret(privateKey, otherPub);
}

// The six digits both screens show: SHA-256 of the phone's key then the computer's, first four
// bytes big-endian, modulo one million.
export function pairCode(phonePub, macPub) {
  const joined = new Uint8Array(phonePub.length + macPub.length);
  joined.set(phonePub, 0);
  joined.set(macPub, phonePub.length);
  const d = sha256(joined);
  const n = ((d[0] << 24) >>> 0) + (d[1] << 16) + (d[2] << 8) + d[3];
  return String(n % 1000000).padStart(6, '0');
}

// "123456" -> "123 456", as the computer shows it.
export const groupCode = (code) => `${code.slice(0, 3)} ${code.slice(3)}`;

export const hkdfSha256 = (ikm, salt, info, length) => hkdf(sha256, ikm, salt, info, length);
export const hmacSha256 = (key, message) => hmac(sha256, key, message);

const SALT = utf8('kestrovane-v1');

export function deriveKey(privateKey, otherPub, deviceId, macId) {
  if (!(otherPub instanceof Uint8Array) || otherPub.length !== 32) throw new Error('bad public key');
  const secret = sharedSecret(privateKey, otherPub);
  // A low-order peer key gives the all-zero secret; the helper refuses it too.
  if (secret.every((b) => b === 0)) throw new Error('bad public key');
  return hkdfSha256(secret, SALT, utf8(`${deviceId}|${macId}`), 32);
}

const ROLL_INFO = utf8('kestrovane-roll-v1');

// The key after `key`, from the helper's 32-byte seed in its answer to "rollKey": HKDF-SHA256 with
// the current key as input, the seed as salt and the fixed info above. Null for a seed that is not
// 32 bytes of standard Base64.
export function nextKey(key, seedBase64) {
  const seed = fromBase64(seedBase64);
  if (!seed || seed.length !== 32) return null;
  return hkdfSha256(key, seed, ROLL_INFO, 32);
}

export function sign(key, parts) {
  return toBase64(hmacSha256(key, utf8(parts.join('|'))));
}

export function verify(key, parts, mac) {
  const given = fromBase64(mac);
  if (!given || given.length !== 32) return false;
  const want = hmacSha256(key, utf8(parts.join('|')));
  let diff = 0;
  for (let i = 0; i < 32; i++) diff |= given[i] ^ want[i];
  return diff === 0;
}

export const nonce = () => toBase64(randomBytes(16));

// A signed "req" envelope carrying one command. `body` is signed exactly as sent.
export function request({ key, deviceId, id, ts, nonce: n, command }) {
  const body = typeof command === 'string' ? command : JSON.stringify(command);
  const mac = sign(key, [deviceId, id, String(ts), n, body]);
  return { type: 'req', deviceId, id, ts, nonce: n, body, mac };
}

// The reply of a "res" envelope, or null when its signature does not hold.
export function openResponse(key, envelope) {
  if (envelope.type !== 'res' || typeof envelope.body !== 'string' || typeof envelope.id !== 'string') return null;
  if (!verify(key, ['res', envelope.id, envelope.body], envelope.mac)) return null;
  try {
    return JSON.parse(envelope.body);
  } catch {
    return null;
  }
}

// The reply carried by a "push" envelope (the state the helper sends unasked to a page that sent
// "watch"), or null when its signature does not hold or its id is not above `lastId`: a push sent
// again cannot bring an older state back.
export function openPush(key, envelope, lastId = 0) {
  if (envelope.type !== 'push' || typeof envelope.body !== 'string' || typeof envelope.id !== 'string') return null;
  if (!/^[1-9][0-9]{0,15}$/.test(envelope.id) || Number(envelope.id) <= lastId) return null;
  if (!verify(key, ['push', envelope.id, envelope.body], envelope.mac)) return null;
  try {
    return JSON.parse(envelope.body);
  } catch {
    return null;
  }
}

export function pairResultValid(key, deviceId, macId, mac) {
  return verify(key, ['pairResult', deviceId, macId], mac);
}

// The computer's clock from an HTTP Date header, measured around one request: the offset in
// milliseconds to add to the phone's clock. The header has whole seconds, so the middle of the
// second is the best guess.
export function clockOffset(dateHeader, sentAt, receivedAt) {
  const server = Date.parse(dateHeader);
  if (Number.isNaN(server)) return 0;
  return server + 500 - (sentAt + receivedAt) / 2;
}

export const timestamp = (nowMs, offsetMs) => Math.floor((nowMs + offsetMs) / 1000);

// The page's protocol module under node: standard vectors through the page's own functions, and
// the known answers the helper's C++ tests check too (tests/fixtures/pairing/page_vectors.json).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as P from '../src/protocol.js';

const hex = (h) => Uint8Array.from(h.match(/../g) || [], (b) => parseInt(b, 16));
const toHex = (b) => Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
const fixture = JSON.parse(readFileSync(new URL('../../tests/fixtures/pairing/page_vectors.json', import.meta.url), 'utf8'));

test('X25519: RFC 7748 section 5.2 and the section 6.1 exchange', () => {
  const cases = [
    ['a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4',
     'e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c',
     'c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552'],
    ['4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d',
     'e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493',
     '95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957'],
  ];
  for (const [scalar, u, out] of cases) assert.equal(toHex(P.sharedSecret(hex(scalar), hex(u))), out);

  const alice = P.newKeyPair(hex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a'));
  const bob = P.newKeyPair(hex('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb'));
  assert.equal(toHex(alice.publicKey), '8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a');
  assert.equal(toHex(bob.publicKey), 'de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f');
  const shared = '4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742';
  assert.equal(toHex(P.sharedSecret(alice.privateKey, bob.publicKey)), shared);
  assert.equal(toHex(P.sharedSecret(bob.privateKey, alice.publicKey)), shared);
});

test('HKDF-SHA256: RFC 5869 test cases 1 and 3', () => {
  assert.equal(
    toHex(P.hkdfSha256(hex('0b'.repeat(22)), hex('000102030405060708090a0b0c'), hex('f0f1f2f3f4f5f6f7f8f9'), 42)),
    '3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865');
  assert.equal(
    toHex(P.hkdfSha256(hex('0b'.repeat(22)), new Uint8Array(0), new Uint8Array(0), 42)),
    '8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8');
});

test('HMAC-SHA256: RFC 4231 test cases 1, 2 and 6', () => {
  assert.equal(toHex(P.hmacSha256(hex('0b'.repeat(20)), P.utf8('Hi There'))),
    'b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7');
  // Case 2 through sign(): one part is signed as it is.
  assert.equal(toHex(P.fromBase64(P.sign(P.utf8('Jefe'), ['what do ya want for nothing?']))),
    '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843');
  assert.equal(toHex(P.hmacSha256(hex('aa'.repeat(131)), P.utf8('Test Using Larger Than Block-Size Key - Hash Key First'))),
    '60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54');
});

test('the pairing code, pair key and signatures the helper computes', () => {
  const phone = P.newKeyPair(hex(fixture.phonePrivate));
  const mac = P.newKeyPair(hex(fixture.macPrivate));
  assert.equal(P.toBase64(phone.publicKey), fixture.phonePub);
  assert.equal(P.toBase64(mac.publicKey), fixture.macPub);
  assert.equal(P.pairCode(phone.publicKey, mac.publicKey), fixture.code);
  assert.notEqual(P.pairCode(mac.publicKey, phone.publicKey), fixture.code, 'the phone key comes first');
  assert.equal(P.groupCode(fixture.code), `${fixture.code.slice(0, 3)} ${fixture.code.slice(3)}`);

  const key = P.deriveKey(phone.privateKey, mac.publicKey, fixture.deviceId, fixture.macId);
  assert.equal(P.toBase64(key), fixture.pairKey);
  assert.ok(P.pairResultValid(key, fixture.deviceId, fixture.macId, fixture.pairResultMac));
  assert.ok(!P.pairResultValid(key, fixture.deviceId, 'another-mac', fixture.pairResultMac));

  const r = fixture.request;
  const command = JSON.parse(r.body);
  const made = P.request({ key, deviceId: r.deviceId, id: r.id, ts: r.ts, nonce: r.nonce, command });
  assert.deepEqual(made, r);

  const reply = P.openResponse(key, fixture.response);
  assert.equal(reply.ok, true);
  assert.equal(reply.state.macName, '書斎');
  assert.equal(P.openResponse(key, { ...fixture.response, id: 'R-2' }), null, 'the id is signed');
  assert.equal(P.openResponse(key, { ...fixture.response, body: fixture.response.body.replace('true', 'false') }), null);
});

test('the pair code from the edges of the digest range', () => {
  // Codes are zero-padded and the modulo is unsigned: search small inputs for leading zeros.
  let zeroLed = null;
  for (let i = 0; i < 5000 && !zeroLed; i++) {
    const c = P.pairCode(Uint8Array.of(i & 255, i >> 8), new Uint8Array(0));
    if (c.startsWith('0')) zeroLed = c;
  }
  assert.match(zeroLed, /^0\d{5}$/);
  for (let i = 0; i < 200; i++) assert.match(P.pairCode(Uint8Array.of(i), Uint8Array.of(255 - i)), /^\d{6}$/);
});

test('strict base64 and signature checks', () => {
  for (const n of [0, 1, 2, 3, 16, 32, 33]) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + 11) & 255);
    const text = P.toBase64(bytes);
    assert.equal(text, Buffer.from(bytes).toString('base64'));
    assert.deepEqual(P.fromBase64(text), bytes);
  }
  for (const bad of ['abc', 'ab=c', 'a-b_', '====', 'YQ==YQ==', null, undefined, 5]) assert.equal(P.fromBase64(bad), null, String(bad));

  const key = P.utf8('k');
  const good = P.sign(key, ['a', 'b']);
  assert.equal(good.length, 44);
  assert.equal(P.sign(key, ['a|b']), good, 'parts are joined without escaping');
  assert.ok(P.verify(key, ['a', 'b'], good));
  assert.ok(!P.verify(key, ['b', 'a'], good));
  assert.ok(!P.verify(key, ['a', 'b'], undefined));
  assert.ok(!P.verify(key, ['a', 'b'], good.slice(0, 40) + '!!!='));
  assert.ok(!P.verify(key, ['a', 'b'], P.toBase64(new Uint8Array(31))));
  assert.equal(P.nonce().length, 24);
  assert.notEqual(P.nonce(), P.nonce());
  assert.match(P.randomId(), /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
});

test('a phone whose clock is off signs with the computer\'s time', () => {
  // The phone's clock is 20 minutes behind; the computer's Date header says 12:00:00.
  const computer = Date.parse('Wed, 16 Dec 2026 12:00:00 GMT');
  const phoneNow = computer - 20 * 60 * 1000;
  const offset = P.clockOffset('Wed, 16 Dec 2026 12:00:00 GMT', phoneNow - 40, phoneNow + 40);
  const ts = P.timestamp(phoneNow, offset);
  assert.ok(Math.abs(ts - computer / 1000) <= 1, `ts ${ts} vs ${computer / 1000}`);
  assert.equal(P.clockOffset(null, 0, 0), 0);
  assert.equal(P.clockOffset('not a date', 0, 0), 0);
});

test('a low-order peer key is refused', () => {
  const me = P.newKeyPair(hex('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a'));
  assert.throws(() => P.deriveKey(me.privateKey, new Uint8Array(32), 'a', 'b'));
  assert.throws(() => P.deriveKey(me.privateKey, new Uint8Array(31), 'a', 'b'));
});

test('the next key after a roll: the known answers of the helper, and nothing from a bad seed', () => {
  const roll = fixture.roll;
  const key = P.fromBase64(fixture.pairKey);
  const next = P.nextKey(key, roll.keySeed);
  assert.equal(P.toBase64(next), roll.nextKey);
  assert.equal(P.toBase64(P.nextKey(next, roll.keySeed2)), roll.nextKey2);
  for (const bad of [undefined, '', 'AAAA', P.toBase64(new Uint8Array(31)), 'not base64!'.padEnd(44, '=')]) {
    assert.equal(P.nextKey(key, bad), null, String(bad));
  }
});

test('openPush: only a push signed over push|id|body, with an id above the last one', () => {
  const key = hex('11'.repeat(32));
  const body = '{"ok":true,"state":{"volume":32}}';
  const push = (id, b = body, parts = ['push', id, b]) => ({ type: 'push', id, body: b, mac: P.sign(key, parts) });
  assert.deepEqual(P.openPush(key, push('3'), 2), { ok: true, state: { volume: 32 } });
  const refused = [
    ['an id not above the last', push('2'), 2],
    ['an id that is no counter', push('03'), 0],
    ['signed as a res', push('3', body, ['res', '3', body]), 0],
    ['another key', { ...push('3'), mac: P.sign(hex('12'.repeat(32)), ['push', '3', body]) }, 0],
    ['a changed body', { ...push('3'), body: body.replace('32', '33') }, 0],
    ['a res envelope', { ...push('3'), type: 'res' }, 0],
  ];
  for (const [what, envelope, last] of refused) assert.equal(P.openPush(key, envelope, last), null, what);
});

"""A small, independent phone for driving the helper over loopback.

It speaks the wire protocol with Debian's python3-websockets and python3-cryptography only, so a
mistake shared by the helper's own crypto code cannot hide itself here. Every receive is bounded.

Run it directly (`/usr/bin/python3 phone.py`) to check its crypto against published test vectors.
"""

import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import time
import uuid

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RECEIVE_TIMEOUT = 5.0
HKDF_SALT = b"kestrovane-v1"
ROLL_INFO = b"kestrovane-roll-v1"


# --- crypto -----------------------------------------------------------------------------------


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def unb64(text: str) -> bytes:
    return base64.b64decode(text.encode("ascii"), validate=True)


def raw_public(private_key: X25519PrivateKey) -> bytes:
    return private_key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def shared_secret(private_key: X25519PrivateKey, other_pub: bytes) -> bytes:
    return private_key.exchange(X25519PublicKey.from_public_bytes(other_pub))


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int = 32) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def derive_key(private_key: X25519PrivateKey, other_pub: bytes, device_id: str, mac_id: str) -> bytes:
    info = device_id.encode("utf-8") + b"|" + mac_id.encode("utf-8")
    return hkdf_sha256(shared_secret(private_key, other_pub), HKDF_SALT, info)


def next_key(key: bytes, seed: bytes) -> bytes:
    """The key after `key`, from the seed of the helper's answer to "rollKey"."""
    return hkdf_sha256(key, seed, ROLL_INFO)


def confirmation_code(phone_pub: bytes, mac_pub: bytes) -> str:
    digest = hashlib.sha256(phone_pub + mac_pub).digest()
    return "%06u" % (int.from_bytes(digest[:4], "big") % 1_000_000)


def sign(key: bytes, parts) -> str:
    message = "|".join(parts).encode("utf-8")
    return b64(hmac.new(key, message, hashlib.sha256).digest())


def verify(key: bytes, parts, signature) -> bool:
    if not isinstance(signature, str):
        return False
    try:
        tag = unb64(signature)
    except (binascii.Error, ValueError):
        return False
    expected = hmac.new(key, "|".join(parts).encode("utf-8"), hashlib.sha256).digest()
    return hmac.compare_digest(tag, expected)


def new_nonce() -> str:
    return b64(os.urandom(16))


def self_test() -> None:
    """Raises AssertionError when a primitive disagrees with its RFC test vector."""
    # RFC 7748, section 6.1 (Curve25519 Diffie-Hellman).
    alice_priv = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
    alice_pub = bytes.fromhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a")
    bob_priv = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")
    bob_pub = bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
    shared = bytes.fromhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")
    alice = X25519PrivateKey.from_private_bytes(alice_priv)
    bob = X25519PrivateKey.from_private_bytes(bob_priv)
    assert raw_public(alice) == alice_pub, "X25519 public key (Alice)"
    assert raw_public(bob) == bob_pub, "X25519 public key (Bob)"
    assert shared_secret(alice, bob_pub) == shared, "X25519 shared secret (Alice)"
    assert shared_secret(bob, alice_pub) == shared, "X25519 shared secret (Bob)"

    # RFC 5869, test case 1 (HKDF-SHA256).
    okm = hkdf_sha256(bytes.fromhex("0b" * 22), bytes.fromhex("000102030405060708090a0b0c"),
                      bytes.fromhex("f0f1f2f3f4f5f6f7f8f9"), 42)
    assert okm == bytes.fromhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                "34007208d5b887185865"), "HKDF-SHA256"

    # RFC 4231, test case 2 (HMAC-SHA256), through the same encoding as requests.
    tag = sign(b"Jefe", ["what do ya want for nothing?"])
    assert tag == b64(bytes.fromhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")), \
        "HMAC-SHA256"
    assert verify(b"Jefe", ["what do ya want for nothing?"], tag), "verify"
    assert not verify(b"Jefe", ["what do ya want for nothing!"], tag), "verify of another message"
    assert not verify(b"Jefe", ["what do ya want for nothing?"], None), "verify without a signature"
    assert sign(b"k", ["a", "b"]) == sign(b"k", ["a|b"]), "parts joined by one bar, unescaped"
    assert len(tag) == 44 and tag.endswith("="), "signature length"
    assert len(new_nonce()) == 24, "nonce length"


# --- the phone --------------------------------------------------------------------------------


class NoAnswer(AssertionError):
    """Nothing arrived within the receive timeout."""


class Phone:
    """One WebSocket connection to the helper, with the phone's identity and (once paired) its key.

    All calls are synchronous; each receive waits at most `timeout` seconds.
    """

    def __init__(self, port, device_id=None, device_name="e2e phone", key=None, mac_id=None,
                 host="127.0.0.1", timeout=RECEIVE_TIMEOUT, local_host=None, origin=None):
        self.url = "ws://%s:%d/" % (host, port)
        # Sent as Origin, as a browser's page would; a phone's own app sends none.
        self.origin = origin
        self.device_id = device_id if device_id is not None else "e2e-" + str(uuid.uuid4())
        self.device_name = device_name
        self.key = key
        self.mac_id = mac_id
        self.timeout = timeout
        # The loopback address to connect from (127.0.0.2, ...), so one machine can play several hosts.
        self.local_host = local_host
        self._loop = asyncio.new_event_loop()
        self._ws = None
        self._private = None
        self.challenge = None

    # connection

    def connect(self):
        extra = {"local_addr": (self.local_host, 0)} if self.local_host else {}
        if self.origin:
            extra["origin"] = self.origin

        async def go():
            return await websockets.connect(self.url, open_timeout=self.timeout, close_timeout=1,
                                            ping_interval=None, **extra)
        self._ws = self._run(go())
        return self

    def close(self):
        if self._ws is not None:
            try:
                self._run(self._ws.close())
            except Exception:
                pass
            self._ws = None
        if not self._loop.is_closed():
            self._loop.close()

    def __enter__(self):
        return self.connect() if self._ws is None else self

    def __exit__(self, *exc):
        self.close()

    def _run(self, coro):
        return self._loop.run_until_complete(asyncio.wait_for(coro, self.timeout + 1))

    @property
    def is_open(self):
        return self._ws is not None and self._ws.open

    # raw traffic

    def send_text(self, text: str):
        self._run(self._ws.send(text))

    def send_bytes(self, data: bytes):
        self._run(self._ws.send(data))

    def send_json(self, obj):
        self.send_text(json.dumps(obj, ensure_ascii=False, separators=(",", ":")))

    def recv_raw(self, timeout=None):
        wait = self.timeout if timeout is None else timeout

        async def go():
            try:
                return await asyncio.wait_for(self._ws.recv(), wait)
            except asyncio.TimeoutError:
                raise NoAnswer("no message from the helper within %.1f s" % wait) from None
        return self._loop.run_until_complete(go())

    def recv(self, timeout=None):
        """The next message, decoded as a JSON object."""
        raw = self.recv_raw(timeout)
        obj = json.loads(raw)
        if not isinstance(obj, dict):
            raise AssertionError("helper sent a non-object: %r" % raw)
        return obj

    def ping(self):
        """Sends a WebSocket ping and waits for its pong."""
        async def go():
            waiter = await self._ws.ping()
            await asyncio.wait_for(waiter, self.timeout)
        self._run(go())

    # greeting and pairing

    def hello(self, device_id=None, with_device_id=True, **extra):
        env = {"type": "hello"}
        if with_device_id:
            env["deviceId"] = device_id if device_id is not None else self.device_id
        env.update(extra)
        self.send_json(env)
        return self.recv()

    def pair_request(self, device_name=..., pub=None):
        """Sends a pairRequest with a fresh key and returns the helper's first answer."""
        self._private = X25519PrivateKey.generate()
        env = {"type": "pairRequest", "deviceId": self.device_id,
               "pub": pub if pub is not None else b64(raw_public(self._private))}
        name = self.device_name if device_name is ... else device_name
        if name is not None:
            env["deviceName"] = name
        self.send_json(env)
        answer = self.recv()
        if answer.get("type") == "pairChallenge":
            self.challenge = answer
        return answer

    def expected_code(self):
        """The confirmation code this phone would show for the last challenge."""
        return confirmation_code(raw_public(self._private), unb64(self.challenge["pub"]))

    def derived_key(self):
        return derive_key(self._private, unb64(self.challenge["pub"]), self.device_id,
                          self.challenge["macId"])

    def accept_result(self, result):
        """Takes the key of an approving pairResult after checking its signature."""
        key = self.derived_key()
        if not verify(key, ["pairResult", self.device_id, self.challenge["macId"]], result.get("mac")):
            raise AssertionError("pairResult signature does not verify with the derived key")
        self.key = key
        self.mac_id = self.challenge["macId"]

    # signed requests

    def build_request(self, command, *, req_id=None, ts=None, nonce=None, device_id=...,
                      omit=(), mac=..., sign_ts=None, sign_body=None):
        """A signed req envelope. `command` is a dict (encoded compactly) or the exact body text.

        `omit` lists keys to leave out after signing; `mac` replaces the signature; `sign_ts` and
        `sign_body` sign other values than those carried, to provoke a mismatch.
        """
        body = command if isinstance(command, str) else json.dumps(command, separators=(",", ":"))
        env = {
            "type": "req",
            "deviceId": self.device_id if device_id is ... else device_id,
            "id": req_id if req_id is not None else str(uuid.uuid4()),
            "ts": int(time.time()) if ts is None else ts,
            "nonce": nonce if nonce is not None else new_nonce(),
            "body": body,
        }
        if mac is ...:
            parts = [str(env["deviceId"]), env["id"],
                     str(env["ts"] if sign_ts is None else sign_ts), env["nonce"],
                     body if sign_body is None else sign_body]
            env["mac"] = sign(self.key if self.key is not None else bytes(32), parts)
        elif mac is not None:
            env["mac"] = mac
        for k in omit:
            env.pop(k, None)
        return env

    def verify_res(self, res) -> bool:
        return verify(self.key, ["res", res.get("id", ""), res.get("body", "")], res.get("mac"))

    def exchange(self, env):
        """Sends an envelope (dict) and returns the answer."""
        self.send_json(env)
        return self.recv()

    def call(self, command, **kw):
        """Sends a signed request and returns (res envelope, decoded Reply).

        Raises AssertionError when the answer is not a res for this id or its signature is wrong.
        """
        env = self.build_request(command, **kw)
        answer = self.exchange(env)
        if answer.get("type") != "res":
            raise AssertionError("expected res, got %r" % answer)
        if answer.get("id") != env["id"]:
            raise AssertionError("res id %r does not match request id %r" % (answer.get("id"), env["id"]))
        if not self.verify_res(answer):
            raise AssertionError("res signature does not verify: %r" % answer)
        return answer, json.loads(answer["body"])

    def roll(self):
        """Asks for the next key ("rollKey") and, when the answer carries a seed, moves to the key
        derived from it. Returns (res envelope, decoded Reply); the answer is verified with the
        key the request was signed with."""
        res, reply = self.call({"op": "rollKey"})
        seed = reply.get("keySeed")
        if reply.get("ok") is True and isinstance(seed, str):
            self.key = next_key(self.key, unb64(seed))
        return res, reply


if __name__ == "__main__":
    self_test()
    print("phone crypto: RFC 7748 6.1, RFC 5869 case 1, RFC 4231 case 2 all match")

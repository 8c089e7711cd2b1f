"""Unreadable data files at start-up: the helper still starts, keeps each unreadable file aside with
its bytes unchanged, says so in exactly one line per file naming both places, and pairs afresh."""

import json
import os
import random
import shutil
import tempfile
import unittest

from fault_support import DEFAULTS, SECRETS, HelperProcess, Phone, kept_aside, pair, read_json

_GOOD_DEFAULTS = json.dumps({"format": 1, "values": {"macId": "0F4B7E9A-2C31-4D55-9A0B-6E1F2D3C4B5A",
                                                     "keepAwake": False, "macInput.0469-0001-00000000": 18}},
                            indent=2).encode()
_GOOD_SECRETS = json.dumps({"format": 1, "secrets": {"phone-1": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}},
                           indent=2).encode()

# (case, bytes of defaults.json, bytes of secrets.json); None leaves that file out.
CASES = [
    ("empty", b"", b""),
    ("truncated mid-JSON", _GOOD_DEFAULTS[: len(_GOOD_DEFAULTS) // 2], _GOOD_SECRETS[: len(_GOOD_SECRETS) // 2]),
    ("binary junk", bytes(random.Random(7).randrange(256) for _ in range(300)),
     b"\x00\xff\xfe" + bytes(range(256))),
    ("invalid UTF-8 inside a string", b'{"format":1,"values":{"macId":"\xc3\x28"}}',
     b'{"format":1,"secrets":{"\xff":"AAAA"}}'),
    ("wrong types", b'{"format":1,"values":{"keepAwake":[true],"macId":null}}',
     b'{"format":1,"secrets":{"phone-1":42}}'),
    ("valid JSON of the wrong shape", b"[1, 2, 3]\n", b'"secrets"\n'),
    ("object without the expected members", b'{"macId":"X"}', b'{"format":1}'),
    ("unknown format version", b'{"format":2,"values":{}}', b'{"format":"1","secrets":{}}'),
    ("secrets only, settings intact", _GOOD_DEFAULTS, b"{\"format\":1,\"secrets\":{\"a\":\"not base64!\"}}"),
    ("settings only, secrets intact", b"{\"format\":1,\"values\":{\"x\":1.5}}", _GOOD_SECRETS),
]


def _is_readable(data):
    if data is None:
        return True
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return False
    return doc in (json.loads(_GOOD_DEFAULTS), json.loads(_GOOD_SECRETS))


class CorruptStateTest(unittest.TestCase):
    def test_unreadable_files_are_kept_aside_and_pairing_starts_afresh(self):
        for case, defaults_bytes, secrets_bytes in CASES:
            with self.subTest(case=case):
                self._run_case(case, {DEFAULTS: defaults_bytes, SECRETS: secrets_bytes})

    def _run_case(self, case, files):
        data_dir = tempfile.mkdtemp(prefix="kestrovane-faults-corrupt-")
        self.addCleanup(shutil.rmtree, data_dir, True)
        os.chmod(data_dir, 0o700)
        for name, data in files.items():
            if data is not None:
                with open(os.path.join(data_dir, name), "wb") as f:
                    f.write(data)

        helper = HelperProcess(data_dir=data_dir)
        self.addCleanup(helper.stop)
        helper.start()  # fails unless "listener: ready" comes
        lines = helper.output().split("\n-- stderr --\n")[0].splitlines()

        unreadable = [name for name, data in files.items() if not _is_readable(data)]
        aside = kept_aside(data_dir)
        self.assertEqual(sorted(n.split(".unreadable-")[0] for n in aside), sorted(unreadable),
                         "%s: files kept aside %r\n%s" % (case, aside, helper.output()))
        for name in unreadable:
            original = os.path.join(data_dir, name)
            [kept] = [os.path.join(data_dir, n) for n in aside if n.startswith(name + ".unreadable-")]
            # Exactly one line says it, naming the file and where it went.
            saying = [line for line in lines if kept in line]
            self.assertEqual(len(saying), 1, "%s: lines about %s:\n%s" % (case, kept, helper.output()))
            self.assertIn(original, saying[0], "%s: %r does not name the file" % (case, saying[0]))
            with open(kept, "rb") as f:
                self.assertEqual(f.read(), files[name], "%s: bytes of %s changed when kept aside" % (case, name))

        # A fresh pairing works, its key works, and the files written for it are readable.
        with Phone(helper.port, device_name="Fresh Phone") as phone:
            pair(helper, phone)
            _, reply = phone.call({"op": "state"})
            self.assertIs(reply.get("ok"), True, reply)
            self.assertEqual(reply["state"]["macId"], phone.mac_id)
        secrets = read_json(os.path.join(data_dir, SECRETS))
        self.assertIn(phone.device_id, secrets["secrets"], "%s: the new key is not in secrets.json" % case)
        read_json(os.path.join(data_dir, DEFAULTS))
        self.assertEqual(kept_aside(data_dir), aside, "%s: more files kept aside after pairing" % case)

        # A second start finds everything readable.
        helper.restart()
        self.assertEqual(kept_aside(data_dir), aside, helper.output())
        self.assertNotIn("cannot be read", helper.output())
        helper.stop()


if __name__ == "__main__":
    unittest.main()

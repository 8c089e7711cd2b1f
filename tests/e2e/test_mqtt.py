"""Home automation over a real broker (Debian's mosquitto on loopback): discovery of every monitor
and of the computer, commands from the broker, states after a phone's change, and a broker that
goes away and comes back."""

import json
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import broker as mqtt
from e2e_case import ALPHA, BETA, HelperCase
from helper_process import HelperProcess

DEADLINE = 10.0
SECRET_TOOL = shutil.which("secret-tool")


def scene_key(name):
    """A scene's part of its topics: its ASCII letters and digits, and an FNV-1a hash of the name."""
    h = 2166136261
    for b in name.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    slug = "".join(c.lower() if c.isascii() and c.isalnum() else "_" for c in name)
    slug = "_".join(part for part in slug.split("_") if part)[:24].rstrip("_")
    return (slug + "_" if slug else "") + "%08x" % h


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
class HomeAutomation(HelperCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = mqtt.Broker().start()
        cls.helper = HelperProcess(extra_args=["--mqtt", "mqtt://127.0.0.1:%d" % cls.broker.port])
        cls.helper.seed_scenes([{"name": "Work", "monitors": {ALPHA: {"16": 55}, BETA: {"18": 45}}},
                                {"name": "映画", "monitors": {ALPHA: {"16": 5}}}])
        try:
            cls.helper.start()
            cls.helper.wait_for(r"mqtt: connected to mqtt://127\.0\.0\.1:%d" % cls.broker.port)
        except BaseException:
            cls.helper.cleanup()
            cls.broker.cleanup()
            raise
        out = subprocess.run([cls.helper.binary, "ctl", "--data-dir", cls.helper.data_dir, "--json", "monitors"],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        cls.root = "kestrovane/" + json.loads(out)["state"]["macId"].lower()
        cls.node = "kestrovane_" + json.loads(out)["state"]["macId"].lower()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.broker.cleanup()

    def subscriber(self, topic="#"):
        s = self.broker.subscribe(topic)
        self.addCleanup(s.close)
        return s

    def config(self, sub, component, object_id):
        topic = "homeassistant/%s/%s/%s/config" % (component, self.node, object_id)
        _, payload = sub.wait_for(lambda t, p: t == topic and p, DEADLINE)
        return json.loads(payload)

    def state_is(self, sub, topic, value, after=0):
        sub.wait_for(lambda t, p: t == self.root + topic and p == value, DEADLINE, after)

    def ctl_value(self, display, code):
        out = subprocess.run([self.helper.binary, "ctl", "--data-dir", self.helper.data_dir, "get", display, str(code)],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        return int(out.split()[0])

    def test_discovery_for_each_monitor_and_the_computer(self):
        sub = self.subscriber("homeassistant/#")  # retained: a subscriber that comes later gets them
        alpha = self.config(sub, "number", ALPHA + "_brightness")
        self.assertEqual((alpha["min"], alpha["max"]), (0, 100))
        self.assertEqual(alpha["command_topic"], "%s/%s/brightness/set" % (self.root, ALPHA))
        self.assertEqual(alpha["availability_topic"], self.root + "/availability")
        self.assertEqual(alpha["device"]["name"], "E2E Alpha")
        self.assertEqual(alpha["device"]["via_device"], self.node)
        beta = self.config(sub, "number", BETA + "_contrast")
        self.assertEqual(beta["device"]["identifiers"], [self.node + "_" + BETA])
        self.assertEqual(self.config(sub, "select", ALPHA + "_input")["options"],
                         ["DisplayPort 1", "HDMI 1", "HDMI 2"])
        self.assertEqual(self.config(sub, "switch", "computer_keepawake")["device"]["identifiers"], [self.node])
        for button in ("computer_displaysleep", "computer_displaywake"):
            self.config(sub, "button", button)
        avail = self.subscriber(self.root + "/availability")
        avail.wait_for(lambda t, p: p == "online", DEADLINE)

    def test_a_broker_command_moves_a_monitor(self):
        sub = self.subscriber(self.root + "/#")
        # The monitors are known once their states are out (they are read after the start).
        sub.wait_for(lambda t, p: t == "%s/%s/input/state" % (self.root, ALPHA), DEADLINE)
        self.broker.publish("%s/%s/brightness/set" % (self.root, ALPHA), "66")
        self.state_is(sub, "/%s/brightness/state" % ALPHA, "66")
        self.assertEqual(self.ctl_value(ALPHA, 16), 66)
        self.broker.publish("%s/%s/input/set" % (self.root, ALPHA), "HDMI 2")
        self.state_is(sub, "/%s/input/state" % ALPHA, "HDMI 2")
        self.assertEqual(self.ctl_value(ALPHA, 96), 0x12)
        # Above the monitor's maximum: refused as a phone's value would be; nothing moves.
        mark = self.helper.mark()
        self.broker.publish("%s/%s/brightness/set" % (self.root, ALPHA), "101")
        self.helper.wait_for(r"mqtt: a command from the broker failed|mqtt: a write from the broker", after=mark)
        self.assertEqual(self.ctl_value(ALPHA, 16), 66)

    def ctl(self, *args):
        return subprocess.run([self.helper.binary, "ctl", "--data-dir", self.helper.data_dir] + list(args),
                              capture_output=True, timeout=DEADLINE, check=True).stdout

    def test_each_scene_is_a_button_of_the_computer(self):
        sub = self.subscriber()
        work = self.config(sub, "button", "scene_" + scene_key("Work"))
        self.assertEqual(work["name"], "Scene Work")
        self.assertEqual(work["device"]["identifiers"], [self.node])
        self.assertEqual(work["command_topic"], "%s/scene/%s/set" % (self.root, scene_key("Work")))
        # A name of other letters than ASCII ones still gets a topic of its own.
        film = self.config(sub, "button", "scene_" + scene_key("映画"))
        self.assertEqual(film["name"], "Scene 映画")

        self.ctl("set", ALPHA, "brightness", "20")
        self.state_is(sub, "/%s/brightness/state" % ALPHA, "20")
        self.broker.publish(work["command_topic"], "PRESS")
        self.state_is(sub, "/%s/brightness/state" % ALPHA, "55")
        self.state_is(sub, "/%s/contrast/state" % BETA, "45")
        self.assertEqual(self.ctl_value(ALPHA, 16), 55)

    def test_keeping_settings_is_a_switch_of_each_monitor(self):
        sub = self.subscriber()
        keep = self.config(sub, "switch", BETA + "_keepsettings")
        self.assertEqual(keep["device"]["identifiers"], [self.node + "_" + BETA])
        self.state_is(sub, "/%s/keepsettings/state" % BETA, "ON")
        mark = sub.mark()
        self.broker.publish(keep["command_topic"], "OFF")
        self.state_is(sub, "/%s/keepsettings/state" % BETA, "OFF", after=mark)
        state = json.loads(self.ctl("--json", "monitors"))["state"]
        self.assertIs(self.display(state, BETA)["keepSettings"], False)
        self.assertIs(self.display(state, ALPHA)["keepSettings"], True)
        # A phone's change of the switch shows on the topic as well.
        phone = self.shared_phone()
        mark = sub.mark()
        _, reply = phone.call({"op": "keepSettings", "display": BETA, "on": True})
        self.assertTrue(reply["ok"], reply)
        self.state_is(sub, "/%s/keepsettings/state" % BETA, "ON", after=mark)

    def test_a_phones_change_reaches_the_state_topic(self):
        phone = self.shared_phone()
        sub = self.subscriber(self.root + "/#")
        mark = sub.mark()
        _, reply = phone.call({"op": "set", "display": BETA, "code": 18, "value": 33})
        self.assertTrue(reply["ok"], reply)
        self.state_is(sub, "/%s/contrast/state" % BETA, "33", after=mark)


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
class BrokerComesAndGoes(unittest.TestCase):
    def setUp(self):
        self.broker = mqtt.Broker().start()
        self.addCleanup(self.broker.cleanup)
        self.helper = HelperProcess(extra_args=["--mqtt", "mqtt://127.0.0.1:%d" % self.broker.port])
        self.helper.start()
        self.addCleanup(self.helper.cleanup)
        self.helper.wait_for(r"mqtt: connected")

    def test_a_restarted_broker_gets_everything_again(self):
        mark = self.helper.mark()
        self.broker.stop()
        self.helper.wait_for(r"mqtt: lost", after=mark)
        self.broker.start()
        self.helper.wait_for(r"mqtt: connected", after=mark, timeout=20)
        # The broker kept nothing: what a new subscriber finds was published again.
        sub = self.broker.subscribe("homeassistant/#")
        self.addCleanup(sub.close)
        sub.wait_for(lambda t, p: t.endswith("/%s_brightness/config" % ALPHA) and p, DEADLINE)
        sub.wait_for(lambda t, p: t.endswith("/computer_keepawake/config") and p, DEADLINE)

    def test_the_last_will_says_offline(self):
        sub = self.broker.subscribe("kestrovane/+/availability")
        self.addCleanup(sub.close)
        sub.wait_for(lambda t, p: p == "online", DEADLINE)
        mark = sub.mark()
        self.helper.proc.send_signal(signal.SIGKILL)
        self.helper.proc.wait(5)
        # The broker notices the dead connection when its socket closes.
        sub.wait_for(lambda t, p: p == "offline", DEADLINE, after=mark)

    def test_the_stored_switch_decides_at_the_next_start(self):
        self.helper.stop()
        url = "mqtt://127.0.0.1:%d" % self.broker.port
        for on, connects in ((False, False), (True, True)):
            with self.subTest(on=on):
                helper = HelperProcess()
                self.addCleanup(helper.cleanup)
                helper.seed_settings(mqttUrl=url, mqttOn=on)
                helper.start()
                status = json.loads(subprocess.run(
                    [helper.binary, "ctl", "--data-dir", helper.data_dir, "--json", "status"],
                    capture_output=True, timeout=DEADLINE, check=True).stdout)
                if connects:
                    helper.wait_for(r"mqtt: connected to " + re.escape(url))
                    self.assertIn("mqtt", status)
                else:
                    # No bridge at all: nothing to report, nothing connecting.
                    self.assertNotIn("mqtt", status)
                    self.assertNotRegex(helper.output(), r"mqtt: connect")
                helper.stop()

    def test_a_clean_stop_says_offline(self):
        sub = self.broker.subscribe("kestrovane/+/availability")
        self.addCleanup(sub.close)
        sub.wait_for(lambda t, p: p == "online", DEADLINE)
        mark = sub.mark()
        self.assertEqual(self.helper.stop(), 0)
        sub.wait_for(lambda t, p: p == "offline", DEADLINE, after=mark)


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
class TlsAndPassword(unittest.TestCase):
    """mqtts:// with the broker's certificate verified, and a login from a private file."""

    def start_helper(self, login_text, mode=0o600):
        helper = HelperProcess(extra_args=["--mqtt", "mqtts://localhost:%d" % self.broker.port])
        os.makedirs(helper.data_dir, exist_ok=True)
        login = os.path.join(helper.data_dir, "mqtt-login")
        with open(login, "w") as f:
            f.write(login_text)
        os.chmod(login, mode)
        helper.start()
        self.addCleanup(helper.cleanup)
        return helper

    def setUp(self):
        self.broker = mqtt.Broker(tls_user=("kv", "correct horse"))
        self.addCleanup(self.broker.cleanup)
        self.broker.start()

    def test_connects_with_the_login_and_verifies_the_broker(self):
        helper = self.start_helper("username=kv\npassword=correct horse\nca-file=%s\n" % self.broker.ca_file)
        helper.wait_for(r"mqtt: connected to mqtts://localhost:%d" % self.broker.port, timeout=DEADLINE)

    def test_a_broker_whose_certificate_is_not_trusted_gets_nothing(self):
        # No ca-file: the system's authorities do not know the test's own.
        helper = self.start_helper("username=kv\npassword=correct horse\n")
        helper.wait_for(r"mqtt: (lost|cannot reach) mqtts://localhost", timeout=DEADLINE)
        self.assertNotRegex(helper.output(), r"mqtt: connected")

    def test_a_wrong_password_is_refused_and_a_readable_login_file_is_not_used(self):
        helper = self.start_helper("username=kv\npassword=wrong\nca-file=%s\n" % self.broker.ca_file)
        helper.wait_for(r"mqtt: the broker .* refused the connection", timeout=DEADLINE)
        helper.stop()
        os.chmod(os.path.join(helper.data_dir, "mqtt-login"), 0o644)
        helper.start()
        helper.wait_for(r"mqtt-login can be read by other users", timeout=DEADLINE)


@unittest.skipUnless(mqtt.available(), "mosquitto and mosquitto-clients are not installed")
@unittest.skipUnless(os.environ.get("KESTROVANE_TEST_KEYRING") == "1" and SECRET_TOOL,
                     "needs the test keyring (scripts/services/with-keyring) and secret-tool")
class KeyringLogin(unittest.TestCase):
    """The broker's password stored in the desktop keyring with secret-tool, as README says; the file
    keeps only what is not secret."""

    SERVICE = "com.vandermil.kestrovane.mqtt"

    def setUp(self):
        self.broker = mqtt.Broker(tls_user=("kv", "correct horse"))
        self.addCleanup(self.broker.cleanup)
        self.broker.start()

    def store(self, user, password):
        subprocess.run([SECRET_TOOL, "store", "--label=Kestrovane MQTT login", "service", self.SERVICE,
                        "account", user], input=password.encode("utf-8"), check=True, timeout=DEADLINE)
        self.addCleanup(subprocess.run, [SECRET_TOOL, "clear", "service", self.SERVICE, "account", user],
                        timeout=DEADLINE)

    def start_helper(self, login_text):
        # As a desktop user starts it: no --data-dir, so the keyring is the helper's.
        helper = HelperProcess(keyring=True, extra_args=["--mqtt", "mqtts://localhost:%d" % self.broker.port])
        os.makedirs(helper.config_dir(), mode=0o700, exist_ok=True)
        login = os.path.join(helper.config_dir(), "mqtt-login")
        with open(login, "w") as f:
            f.write(login_text)
        os.chmod(login, 0o600)
        helper.start()
        self.addCleanup(helper.cleanup)
        return helper

    def test_the_password_comes_from_the_keyring(self):
        self.store("kv", "correct horse")
        helper = self.start_helper("ca-file=%s\n" % self.broker.ca_file)
        helper.wait_for(r"mqtt: the password of kv comes from the keyring", timeout=DEADLINE)
        helper.wait_for(r"mqtt: connected to mqtts://localhost:%d" % self.broker.port, timeout=DEADLINE)

    def test_the_files_user_picks_a_login_and_a_wrong_one_is_refused(self):
        self.store("kv", "wrong")
        self.store("someone", "correct horse")
        # Two logins and no user in the file: none is guessed.
        helper = self.start_helper("ca-file=%s\n" % self.broker.ca_file)
        helper.wait_for(r"mqtt: the keyring holds logins for several users", timeout=DEADLINE)
        helper.wait_for(r"mqtt: the broker .* refused the connection", timeout=DEADLINE)
        helper.stop()
        with open(os.path.join(helper.config_dir(), "mqtt-login"), "w") as f:
            f.write("username=kv\nca-file=%s\n" % self.broker.ca_file)
        helper.start()
        helper.wait_for(r"mqtt: the password of kv comes from the keyring", timeout=DEADLINE)
        helper.wait_for(r"mqtt: the broker .* refused the connection", timeout=DEADLINE)
        self.assertNotRegex(helper.output(), r"mqtt: connected")


if __name__ == "__main__":
    unittest.main()

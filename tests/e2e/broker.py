"""A real MQTT broker (Debian's mosquitto) on loopback for the tests, with a config of their own,
and a subscriber that collects what it publishes. Every wait is bounded; stop() ends the broker by
its PID."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

MOSQUITTO = "/usr/sbin/mosquitto"
SUB = shutil.which("mosquitto_sub") or "/usr/bin/mosquitto_sub"
PUB = shutil.which("mosquitto_pub") or "/usr/bin/mosquitto_pub"


def available():
    return os.access(MOSQUITTO, os.X_OK) and os.access(SUB, os.X_OK) and os.access(PUB, os.X_OK)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_authority(folder):
    """A certificate authority of the test's own and a broker certificate it signs for localhost and
    127.0.0.1. Returns (ca_file, cert_file, key_file)."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "kestrovane test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [os.path.join(folder, n) for n in ("ca.pem", "broker.pem", "broker.key")]
    with open(paths[0], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    return paths


class Broker:
    def __init__(self, port=None, tls_user=None):
        """tls_user=(name, password): a TLS listener with a certificate of the test's own authority
        (self.ca_file) that takes only that user."""
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="kv-broker-")
        # The broker leaves root for its own user once it runs; it must still read its files.
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        self.ca_file = None
        # Loopback only, nothing kept across a restart: a restarted broker has lost every
        # retained message, as one whose disk was wiped.
        lines = ["listener %d 127.0.0.1" % self.port, "persistence false"]
        if tls_user is None:
            lines.append("allow_anonymous true")
        else:
            self.ca_file, cert, key = make_authority(self.dir)
            passwords = os.path.join(self.dir, "passwords")
            subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, tls_user[0], tls_user[1]], check=True,
                           timeout=10, capture_output=True)
            for path in (self.ca_file, cert, key, passwords):
                os.chmod(path, 0o644)
            lines += ["allow_anonymous false", "password_file " + passwords, "cafile " + self.ca_file,
                      "certfile " + cert, "keyfile " + key]
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = None

    def start(self, deadline=10.0):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("mosquitto exited with status %s" % self.proc.returncode)
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not listen on port %d" % self.port)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def publish(self, topic, payload):
        subprocess.run([PUB, "-h", "127.0.0.1", "-p", str(self.port), "-t", topic, "-m", payload],
                       check=True, timeout=10)

    def subscribe(self, topic="#"):
        return Subscriber(self.port, topic)


class Subscriber:
    """mosquitto_sub in the background; each message as (topic, payload), retained ones included."""

    def __init__(self, port, topic):
        self.proc = subprocess.Popen([SUB, "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-F", "%t\t%p"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.messages = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            topic, _, payload = raw.decode("utf-8", "replace").rstrip("\n").partition("\t")
            with self._cond:
                self.messages.append((topic, payload))
                self._cond.notify_all()

    def wait_for(self, check, timeout=10.0, after=0):
        """The first message from index `after` on for which check(topic, payload) is true."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for topic, payload in self.messages[after:]:
                    if check(topic, payload):
                        return topic, payload
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no matching message within %.0f s; got:\n%s"
                                         % (timeout, "\n".join("%s %s" % m for m in self.messages[-40:])))
                self._cond.wait(min(left, 0.2))

    def latest(self):
        """The last payload of every topic seen."""
        with self._cond:
            return dict(self.messages)

    def mark(self):
        with self._cond:
            return len(self.messages)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)
        self._reader.join(5)
        self.proc.stdout.close()

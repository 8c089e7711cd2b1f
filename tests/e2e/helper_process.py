"""Starts the real helper in headless mode and talks to its terminal.

The helper prints diagnostics and pairing prompts on stdout and reads pairing decisions on stdin.
A reader thread collects stdout (stderr apart, for failure messages) so tests can wait, with a deadline, for a line
that matches a pattern. Every wait is bounded; stop() always ends the process.
"""

import base64
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURE = os.path.join(HERE, "fixtures", "monitors.json")
START_DEADLINE = 10.0
STOP_DEADLINE = 5.0
# The helper takes an answer only for a prompt that has stood for a second: a person reading it.
READ_SECONDS = 1.2

READY = re.compile(r"listener: ready, port (\d+)\s*$")
# A pairing prompt: the device name somewhere on the line, the code as "123 456".
CODE = re.compile(r"(?<!\d)(\d{3}) (\d{3})(?!\d)")


def end_process(proc):
    """Ends a side process of a test (a bus, a fake service): asked first, killed if it lingers."""
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
    if proc.stdout:
        proc.stdout.close()


def helper_binary():
    explicit = os.environ.get("KESTROVANE_BIN")
    if explicit:
        return explicit
    for preset in ("ci", "dev"):
        candidate = os.path.join(REPO, "build", preset, "src", "app", "kestrovane")
        if os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("set KESTROVANE_BIN to the kestrovane executable (no build/ci or build/dev copy found)")


class HelperError(AssertionError):
    pass


class HelperProcess:
    def __init__(self, simulate=FIXTURE, binary=None, data_dir=None, extra_args=(), open_files=None,
                 keyring=False, headless=True, env=None):
        self.binary = binary or helper_binary()
        self.simulate = simulate
        self._own_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="kestrovane-e2e-")
        self.extra_args = list(extra_args)
        # Soft and hard limit of open files for the helper, as a service manager would set them.
        self.open_files = open_files
        # Started as a desktop user starts it: no --data-dir, so the keys go to the session's keyring
        # (settings still stay in data_dir, through the XDG folders).
        self.keyring = keyring
        # headless=False starts the tray, on whatever X display `env` names.
        self.headless = headless
        # Variables set for the helper on top of the tests' own environment.
        self.env = dict(env or {})
        self.proc = None
        self.port = None
        self._lines = []       # complete stdout lines, in order
        self._errors = []      # stderr lines, shown with failures only
        self._partial = ""     # text after the last newline (a prompt may not end its line)
        self._cond = threading.Condition()
        self._readers = []
        self._prompt_seen = 0.0

    # settings

    def config_dir(self):
        """The folder of the helper's settings file for this run's options."""
        return os.path.join(self.data_dir, "xdg-config", "kestrovane") if self.keyring else self.data_dir

    def seed_settings(self, **values):
        """Writes a settings file with these values (text, numbers, booleans; bytes as data) before
        the helper first starts."""
        folder = self.config_dir()
        os.makedirs(folder, mode=0o700, exist_ok=True)
        os.chmod(self.data_dir, 0o700)
        stored = {k: {"data": base64.b64encode(v).decode("ascii")} if isinstance(v, bytes) else v
                  for k, v in values.items()}
        path = os.path.join(folder, "defaults.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"format": 1, "values": stored}, f)
        os.chmod(path, 0o600)

    def seed_scenes(self, scenes):
        """A settings file that holds `scenes` (a list of {"name", "monitors": {id: {"16": 70}}},
        optionally "volume" and "muted"), as the helper stores them."""
        self.seed_settings(scenes=json.dumps(scenes, separators=(",", ":")).encode("utf-8"))

    # lifecycle

    def start(self):
        args = [self.binary] + (["--headless"] if self.headless else []) + ["--port", "0"]
        if not self.keyring:
            args += ["--data-dir", self.data_dir]
        if self.simulate:
            args += ["--simulate", self.simulate]
        args += self.extra_args
        with self._cond:
            self._lines = []
            self._errors = []
            self._partial = ""
        env = dict(os.environ)
        # Keep the helper away from any desktop session services of the machine running the tests.
        env.setdefault("XDG_CONFIG_HOME", os.path.join(self.data_dir, "xdg-config"))
        if self.keyring:
            env["XDG_CONFIG_HOME"] = os.path.join(self.data_dir, "xdg-config")
            env["XDG_DATA_HOME"] = os.path.join(self.data_dir, "xdg-data")
        # The terminal's lines the tests read are the English ones, whatever the machine's locale.
        env["LC_ALL"] = "C.UTF-8"
        env.update(self.env)
        limit = self.open_files

        def limit_files():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, close_fds=True,
                                     preexec_fn=limit_files if limit is not None else None)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, False), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, True), daemon=True)]
        for t in self._readers:
            t.start()
        try:
            match = self.wait_for(READY, timeout=START_DEADLINE)
        except HelperError:
            self.stop()
            raise
        self.port = int(match.group(1))
        return self

    def stop(self):
        """SIGTERM, then SIGKILL after a bounded wait. Returns the exit status."""
        if self.proc is None:
            return None
        proc, self.proc = self.proc, None
        if proc.stdin and not proc.stdin.closed:
            try:
                proc.stdin.close()
            except OSError:
                pass
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(STOP_DEADLINE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(STOP_DEADLINE)
        for t in self._readers:
            t.join(STOP_DEADLINE)
        self.port = None
        return proc.returncode

    def restart(self):
        """Stops the helper and starts it again on the same data directory."""
        self.stop()
        return self.start()

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    def status(self, field):
        """A field of /proc/PID/status in kB (VmHWM, VmRSS), or a plain count (FDSize, Threads)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == field:
                    return int(value.split()[0])
        raise KeyError(field)

    def cpu_seconds(self):
        """User plus system CPU time the helper has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def open_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    # terminal

    def _read(self, stream, is_stderr):
        fd = stream.fileno()
        target = self._errors if is_stderr else self._lines
        pending = ""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            pending += chunk.decode("utf-8", errors="replace")
            *complete, pending = pending.split("\n")
            with self._cond:
                target.extend(complete)
                if not is_stderr:
                    self._partial = pending
                self._cond.notify_all()
        with self._cond:
            if pending:
                target.append(pending)
            if not is_stderr:
                self._partial = ""
            self._cond.notify_all()
        stream.close()

    def mark(self):
        """A position in the output; wait_for(after=mark) only looks at what came later."""
        with self._cond:
            # An unfinished line belongs to the past too, even though it completes later.
            return len(self._lines) + (1 if self._partial else 0)

    def output(self):
        with self._cond:
            text = "\n".join(self._lines + ([self._partial] if self._partial else []))
            if self._errors:
                text += "\n-- stderr --\n" + "\n".join(self._errors)
            return text

    def wait_for(self, pattern, after=0, timeout=START_DEADLINE):
        """The first match of `pattern` in a stdout line from position `after` on.

        The unfinished last line counts too, since a prompt may wait for input on the same line.
        """
        regex = re.compile(pattern) if isinstance(pattern, str) else pattern
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                # Decided before scanning, so output that arrived with the exit is still searched.
                finished = self.proc is None or (self.proc.poll() is not None
                                                 and not any(t.is_alive() for t in self._readers))
                for line in self._lines[after:]:
                    m = regex.search(line)
                    if m:
                        return m
                if self._partial and len(self._lines) >= after:
                    m = regex.search(self._partial)
                    if m:
                        return m
                if finished:
                    raise HelperError("helper exited (status %s) before printing %r; output:\n%s"
                                      % (self.proc and self.proc.returncode, regex.pattern,
                                         self.output()))
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise HelperError("helper printed nothing matching %r within %.0f s; output:\n%s"
                                      % (regex.pattern, timeout, self.output()))
                self._cond.wait(min(remaining, 0.2))

    def wait_for_pairing(self, after, device_name, timeout=START_DEADLINE):
        """The pairing prompt for `device_name` printed after `after`: (line, code as six digits)."""
        regex = re.compile(r"^(?=.*%s).*?%s" % (re.escape(device_name), CODE.pattern))
        m = self.wait_for(regex, after=after, timeout=timeout)
        self._prompt_seen = time.monotonic()
        return m.string, m.group(1) + m.group(2)

    def answer(self, text, read_seconds=READ_SECONDS):
        """Types `text` once the last pairing prompt found has stood `read_seconds`."""
        rest = self._prompt_seen + read_seconds - time.monotonic()
        if rest > 0:
            time.sleep(rest)
        self.proc.stdin.write((text + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def approve(self, read_seconds=READ_SECONDS):
        self.answer("y", read_seconds)

    def refuse(self, read_seconds=READ_SECONDS):
        self.answer("n", read_seconds)

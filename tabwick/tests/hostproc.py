"""Runs the real tabwick binary for tests: frames on its stdin, frames and log lines out.

Every Host gets its own user name (so its own socket directory under /tmp) and its own config
directory (so its own log file); tests can run in parallel with each other and with other
test files.
"""
import itertools
import os
import queue
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

TABWICK = os.environ.get("TABWICK", "")
SOCKET_PREFIX = "/tmp/quarne-mcp-browser-bridge-"
LOG_LINE = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (ERROR|WARN|INFO|DEBUG|TRACE) tabwick\] (.*)$")

# Waits are for things that happen at once on an idle machine; the bound only keeps a broken
# host from hanging the suite, so it is generous for loaded CI machines and sanitizer builds.
WAIT = 30

_counter = itertools.count()


def unique_user():
    return f"tw{os.getpid()}x{next(_counter)}"


def host_lines(log):
    """The log without the lines written beside the main loop, whose place in it varies: the
    logging set-up's own line and the accept loop's first."""
    return [line for line in log if not line.startswith("DEBUG Logging initialized")
            and line != "INFO Socket server listening for connections"]


def complete_lines(path):
    """The lines of a file that another process appends to, each without its line feed. A line
    still being written has no line feed yet and is left for the next read."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return data[:data.rfind(b"\n") + 1].decode("utf-8").splitlines()


def parse_log(path):
    """A tabwick log as "LEVEL message" strings, checking every line's layout."""
    lines = []
    for line in complete_lines(path):
        m = LOG_LINE.match(line)
        assert m, f"badly formed log line: {line!r}"
        lines.append(f"{m.group(2)} {m.group(3)}")
    return lines


def frame(body):
    """One frame: 4-byte little-endian length, then the body (bytes, str, or JSON text)."""
    if isinstance(body, str):
        body = body.encode()
    return struct.pack("<I", len(body)) + body


class FrameReader:
    """Splits a byte stream into frames on a thread; None marks the end of the stream."""

    def __init__(self, read):
        self._read = read
        self.frames = queue.Queue()
        self.trailing = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        buf = b""
        while True:
            try:
                chunk = self._read(1 << 20)
            except (OSError, ValueError):  # reset by the peer, or closed under us at the end
                chunk = b""
            if not chunk:
                break
            buf += chunk
            while len(buf) >= 4:
                (n,) = struct.unpack("<I", buf[:4])
                if len(buf) < 4 + n:
                    break
                self.frames.put(buf[4:4 + n])
                buf = buf[4 + n:]
        self.trailing = buf
        self.frames.put(None)

    def next(self, timeout=WAIT):
        try:
            return self.frames.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no frame within {timeout} s") from None

    def join(self, timeout=WAIT):
        self._thread.join(timeout)


class Host:
    """One tabwick process. Use as a context manager; it is killed and cleaned up on exit."""

    def __init__(self, binary=None, user=None, level="trace", env=None, stdout=subprocess.PIPE,
                 stdin=subprocess.PIPE, extra_env=None, preexec_fn=None, args=(), tmp=None):
        self.binary = binary or TABWICK
        self.user = unique_user() if user is None else user
        # The host's own files; a test that prepares them first passes one from new_tmp().
        self.tmp = tmp or self.new_tmp()
        self.config = os.path.join(self.tmp, "config")
        if env is None:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_CONFIG_HOME": self.config,
                   "USER": self.user}
            if level is not None:
                env["QUARNE_LOG_LEVEL"] = level
        env.update(extra_env or {})
        # Sanitizer builds report through stderr; let the test's settings reach them.
        for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in os.environ and name not in env:
                env[name] = os.environ[name]
        self.env = env
        self.proc = subprocess.Popen([self.binary, *args], stdin=stdin, stdout=stdout,
                                     stderr=subprocess.PIPE, env=env, preexec_fn=preexec_fn)
        self.out = FrameReader(self.proc.stdout.read1) if self.proc.stdout else None
        # Drained all along: a host that writes more than a pipe holds must not stall on it.
        self._stderr = b""
        self._stderr_reader = threading.Thread(target=self._drain_stderr, daemon=True)
        self._stderr_reader.start()
        self._clients = []

    @staticmethod
    def new_tmp():
        return tempfile.mkdtemp(prefix="tabwick-test-")

    # -- files --
    @property
    def socket_dir(self):
        return SOCKET_PREFIX + self.user

    @property
    def socket_path(self):
        return f"{self.socket_dir}/{self.proc.pid}.sock"

    def log_path(self, product="Quarne"):
        return os.path.join(self.config, product, "logs", "tabwick.log")

    def log(self, product="Quarne"):
        """The log as "LEVEL message" strings, checking every line's layout."""
        return parse_log(self.log_path(product))

    def wait_log(self, entry, timeout=WAIT, product="Quarne"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if entry in self.log(product):
                return
            time.sleep(0.01)
        raise AssertionError(f"log has no {entry!r}:\n" + "\n".join(self.log(product)))

    def wait_until(self, predicate, timeout=WAIT, product="Quarne"):
        """Waits until predicate(log) holds."""
        deadline = time.monotonic() + timeout
        while not predicate(self.log(product)):
            if time.monotonic() > deadline:
                raise AssertionError("log never got there:\n" + "\n".join(self.log(product)))
            time.sleep(0.01)

    def wait_socket(self, timeout=WAIT):
        self.wait_log("INFO Entering main message loop", timeout)
        return self.socket_path

    # -- the browser side --
    def send(self, *bodies):
        """Frames each body (str or bytes) onto stdin."""
        for body in bodies:
            self.proc.stdin.write(frame(body))
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def finish(self, timeout=WAIT):
        """Closes stdin if open, waits for the exit; returns (status, stderr text)."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        status = self.proc.wait(timeout)
        self._stderr_reader.join(timeout)
        return status, self._stderr.decode()

    def _drain_stderr(self):
        while chunk := self.proc.stderr.read1(65536):
            self._stderr += chunk

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    # -- MCP clients --
    def connect(self, timeout=WAIT, reading=True):
        """A client, once the host listens; closed with the host."""
        self.wait_socket(timeout)
        return self.client(reading)

    def client(self, reading=True):
        """A client of a host known to listen already."""
        c = Client(self.socket_path, reading)
        self._clients.append(c)
        return c

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for c in self._clients:
            c.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._stderr_reader.join(5)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                try:
                    stream.close()
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.socket_dir, ignore_errors=True)


class Client:
    """An MCP client on the host's socket."""

    def __init__(self, path, reading=True):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.frames = FrameReader(self.sock.recv) if reading else None

    def send(self, body):
        self.sock.sendall(frame(body))

    def send_raw(self, data):
        self.sock.sendall(data)

    def next(self, timeout=WAIT):
        return self.frames.next(timeout)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

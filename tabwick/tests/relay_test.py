"""tabwick's socket side with real Unix-socket clients: the socket directory, the accept loop,
the client connections and the relay in both directions.

Usage: relay_test.py TABWICK
"""
import collections
import json
import os
import re
import resource
import shutil
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostproc  # noqa: E402
from hostproc import Host, frame, host_lines  # noqa: E402

NOBODY = 65534
AS_ROOT = os.geteuid() == 0


def entries(log, prefix):
    return [line for line in log if line.startswith(prefix)]


def make_dir(path, mode=0o700):
    os.mkdir(path)
    os.chmod(path, mode)  # exactly, whatever the umask


def touch(path):
    with open(path, "w"):
        pass


def dead_pid(start=4000000):
    """A process id that no process has."""
    pid = start
    while os.path.exists(f"/proc/{pid}"):
        pid += 1
    return pid


def remove(path):
    """Removes whatever is at path: a link, a file or a directory tree."""
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    else:
        shutil.rmtree(path, ignore_errors=True)



def start_sending(clients, data, may_be_cut=False):
    """Each client sends `data` on a thread of its own; returns the started threads. With
    may_be_cut, a client whose connection the host ends meanwhile stops sending quietly."""
    def send(c):
        try:
            c.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            if not may_be_cut:
                raise

    threads = [threading.Thread(target=send, args=(c,)) for c in clients]
    for t in threads:
        t.start()
    return threads


class SocketDirectory(unittest.TestCase):
    def setUp(self):
        self.user, self.dir = self.fresh()

    def fresh(self, suffix=""):
        """A user name of its own and the path of its socket directory (plus suffix), removed
        after the test whatever happens to it."""
        user = hostproc.unique_user()
        path = hostproc.SOCKET_PREFIX + user + suffix
        self.addCleanup(remove, path)
        return user, path

    def test_new_directory_and_socket_modes(self):
        with Host(user=self.user) as h:
            path = h.wait_socket()
            self.assertEqual(os.stat(self.dir).st_mode & 0o7777, 0o700)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            log = h.log()
            self.assertIn(f"INFO Created socket directory: {self.dir}", log)
            self.assertEqual(entries(log, "WARN"), [])

    def test_only_the_permission_bits_are_checked_and_fixed(self):
        """Set-user-id, set-group-id and sticky are neither compared nor cleared."""
        for mode, fixed, warning in ((0o755, 0o700, "755"), (0o700, 0o700, None),
                                     (0o2755, 0o2700, "755"), (0o1755, 0o1700, "755"),
                                     (0o3700, 0o3700, None), (0o4770, 0o4700, "770")):
            with self.subTest(mode=oct(mode)):
                user, path = self.fresh()
                make_dir(path, mode)
                touch(f"{path}/keep")  # so that the mode can be read after the host ends
                with Host(user=user) as h:
                    h.wait_socket()
                    self.assertEqual(oct(os.stat(path).st_mode & 0o7777), oct(fixed))
                    self.assertEqual(entries(h.log(), "WARN"), [
                        f"WARN Socket directory has insecure permissions {warning}, fixing to 0700"
                    ] if warning else [])
                    self.assertNotIn(f"INFO Created socket directory: {path}", h.log())
                    self.assertEqual(h.finish(), (0, ""))
                    self.assertEqual(oct(os.stat(path).st_mode & 0o7777), oct(fixed))

    def test_stale_sweep(self):
        make_dir(self.dir)
        dead, dead_plus = dead_pid(), dead_pid(dead_pid() + 1)
        stale = [f"{dead}.sock", f"+{dead_plus}.sock"]
        kept = [f"{os.getpid()}.sock", "notes.txt", "abc.sock", "12.34.sock", "99999999999.sock",
                ".sock", "7.socket", "0.sock", "4294967295.sock"]
        for name in stale + kept:
            touch(os.path.join(self.dir, name))
        with Host(user=self.user) as h:
            h.wait_socket()
            self.assertEqual(sorted(os.listdir(self.dir)), sorted(kept + [f"{h.proc.pid}.sock"]))
            removed = sorted(entries(h.log(), "INFO Removing stale"))
            self.assertEqual(removed, sorted([
                f"INFO Removing stale socket for dead PID {dead}: {self.dir}/{dead}.sock",
                f"INFO Removing stale socket for dead PID {dead_plus}: {self.dir}/+{dead_plus}.sock",
            ]))
            self.assertEqual(h.finish(), (0, ""))
            # Other entries keep the directory.
            self.assertTrue(os.path.isdir(self.dir))
            self.assertNotIn("INFO Removed empty socket directory", h.log())

    def test_legacy_file_and_dangling_link_make_way(self):
        touch(self.dir)
        with Host(user=self.user) as h:
            h.wait_socket()
            log = h.log()
            self.assertIn(f"INFO Migrating legacy socket file to directory layout: {self.dir}", log)
            self.assertIn(f"INFO Created socket directory: {self.dir}", log)
            self.assertEqual(h.finish(), (0, ""))
        os.symlink("/nonexistent/quarne-test", self.dir)
        with Host(user=self.user) as h:
            h.wait_socket()
            self.assertTrue(os.path.isdir(self.dir) and not os.path.islink(self.dir))
            self.assertEqual([line for line in h.log() if "Migrating" in line], [])

    def test_link_to_our_directory_serves_as_the_directory(self):
        _, target = self.fresh("-target")
        make_dir(target, 0o700)
        os.symlink(target, self.dir)
        with Host(user=self.user) as h:
            h.wait_socket()
            self.assertTrue(os.path.islink(self.dir))
            self.assertEqual(os.listdir(target), [f"{h.proc.pid}.sock"])
            self.assertEqual(h.finish(), (0, ""))

    @unittest.skipUnless(AS_ROOT, "needs root: only root can hand a directory to another user")
    def test_directory_of_another_user_is_refused(self):
        for via_link in (False, True):
            with self.subTest(via_link=via_link):
                user, path = self.fresh()
                target = self.fresh("-target")[1] if via_link else path
                make_dir(target, 0o755)
                os.chown(target, NOBODY, -1)
                if via_link:
                    os.symlink(target, path)
                stale = os.path.join(target, f"{dead_pid()}.sock")
                touch(stale)
                with Host(user=user) as h:
                    status, stderr = h.finish()
                    self.assertEqual(status, 1)
                    self.assertEqual(stderr, f"Error: Socket directory {path} is owned by another "
                                             f"user (uid {NOBODY}), not by uid {os.geteuid()}\n")
                    self.assertIsNone(h.out.next())
                    # Neither repaired, swept nor bound in.
                    self.assertEqual(os.stat(target).st_mode & 0o777, 0o755)
                    self.assertEqual(os.listdir(target), [os.path.basename(stale)])

    def test_a_file_at_our_own_socket_path(self):
        def plant(kind):
            def before_exec():
                os.mkdir(self.dir, 0o700)
                mine = f"{self.dir}/{os.getpid()}.sock"
                if kind == "file":
                    touch(mine)
                else:
                    os.mkdir(mine)
                    touch(mine + "/x")
            return before_exec

        with Host(user=self.user, preexec_fn=plant("file")) as h:
            path = h.wait_socket()
            self.assertIn(f"WARN Socket already exists for our PID, removing: {path}", h.log())
            self.assertEqual(h.finish(), (0, ""))
        with Host(user=self.user, preexec_fn=plant("dir")) as h:
            self.assertEqual(h.finish(), (1, "Error: Is a directory (os error 21)\n"))

    def test_cleanup_keeps_the_directory_while_another_host_uses_it(self):
        with Host(user=self.user) as first, Host(user=self.user) as second:
            first.wait_socket()
            second.wait_socket()
            self.assertEqual(first.finish(), (0, ""))
            self.assertEqual(os.listdir(self.dir), [f"{second.proc.pid}.sock"])
            self.assertNotIn("INFO Removed empty socket directory", first.log())
            self.assertEqual(second.finish(), (0, ""))
            self.assertIn("INFO Removed empty socket directory", second.log())
            self.assertFalse(os.path.exists(self.dir))


class UserNames(unittest.TestCase):
    def run_host(self, **names):
        """The socket directory a host picks with these variables (and no log set up)."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(names)
        with Host(env=env, user="unused") as h:
            deadline = time.monotonic() + hostproc.WAIT
            found = None
            while found is None and time.monotonic() < deadline:
                for entry in os.listdir("/tmp"):
                    if entry.startswith("quarne-mcp-browser-bridge-") and os.path.exists(
                            f"/tmp/{entry}/{h.proc.pid}.sock"):
                        found = f"/tmp/{entry}"
                time.sleep(0.01)
            h.finish()
            return found

    def test_user_name_rules(self):
        bob = hostproc.unique_user()
        prefix = hostproc.SOCKET_PREFIX
        self.assertEqual(self.run_host(USERNAME=bob), prefix + bob)
        self.assertEqual(self.run_host(USER=bob, USERNAME="other"), prefix + bob)
        self.assertEqual(self.run_host(USER="\udcff", USERNAME=bob), prefix + bob)  # not UTF-8
        self.assertEqual(self.run_host(USER="", USERNAME=bob), prefix)
        self.assertEqual(self.run_host(), prefix + "default")


class Clients(unittest.TestCase):
    def test_ids_count_up_and_are_never_reused(self):
        with Host() as h:
            c1 = h.connect()
            h.wait_log("INFO Accepted new MCP connection (client 1). Total clients: 1")
            c2 = h.client()
            h.wait_log("INFO Accepted new MCP connection (client 2). Total clients: 2")
            c1.close()
            h.wait_log("INFO Cleaned up MCP client 1. Remaining clients: 1")
            c3 = h.client()
            h.wait_log("INFO Accepted new MCP connection (client 3). Total clients: 2")
            c2.close()
            c3.close()
            h.wait_until(lambda log: sorted(line for line in log if "Cleaned up" in line) == [
                "INFO Cleaned up MCP client 1. Remaining clients: 1",
                "INFO Cleaned up MCP client 2. Remaining clients: 0",
                "INFO Cleaned up MCP client 3. Remaining clients: 1",
            ] or sorted(line for line in log if "Cleaned up" in line) == [
                "INFO Cleaned up MCP client 1. Remaining clients: 1",
                "INFO Cleaned up MCP client 2. Remaining clients: 1",
                "INFO Cleaned up MCP client 3. Remaining clients: 0",
            ])

    def test_connect_and_close_at_once(self):
        with Host() as h:
            c = h.connect()
            c.close()
            self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')
            self.assertEqual(h.out.next(), b'{"type":"mcp_disconnected"}')
            h.wait_log("INFO Cleaned up MCP client 1. Remaining clients: 0")
            self.assertEqual([line for line in h.log() if "client 1" in line], [
                "INFO Accepted new MCP connection (client 1). Total clients: 1",
                "INFO MCP client 1 connected",
                "DEBUG MCP client 1 disconnected during read: early eof",
                "INFO MCP client 1 disconnected",
                "INFO Cleaned up MCP client 1. Remaining clients: 0",
            ])

    def test_requests_are_forwarded_in_either_form(self):
        cases = [
            ('{"method":"tabs/open","params":{"url":"x","n":[1,2.5]}}',
             b'{"type":"tool_request","method":"tabs/open","params":{"n":[1,2.5],"url":"x"}}'),
            ('{"method":"m"}', b'{"type":"tool_request","method":"m","params":null}'),
            ('["m",null]', b'{"type":"tool_request","method":"m","params":null}'),
            ('["m",[true]]', b'{"type":"tool_request","method":"m","params":[true]}'),
            ('{"params":{"a":1},"7":7,"method":"late"}',
             b'{"type":"tool_request","method":"late","params":{"a":1}}'),
        ]
        with Host() as h:
            c = h.connect()
            self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')
            for body, forwarded in cases:
                c.send(body)
                self.assertEqual(h.out.next(), forwarded)
            self.assertIn("DEBUG Forwarding tool request from MCP client 1: tabs/open", h.log())

    def test_a_rejected_request_keeps_the_connection(self):
        with Host() as h:
            c = h.connect()
            h.out.next()
            c.send('["m"]')
            c.send('{"method":1}')
            c.send('{"method":"after"}')
            self.assertEqual(h.out.next(), b'{"type":"tool_request","method":"after","params":null}')
            self.assertEqual(entries(h.log(), "ERROR"), [
                "ERROR Failed to parse tool request from MCP client 1: invalid length 1, expected "
                "struct ToolRequest with 2 elements at line 1 column 5",
                "ERROR Failed to parse tool request from MCP client 1: invalid type: integer `1`, "
                "expected a string at line 1 column 11",
            ])

    def test_frames_that_end_the_connection(self):
        cases = [
            ("zero length", struct.pack("<I", 0), "ERROR Invalid message length from MCP client 1: 0"),
            ("length above the maximum", struct.pack("<I", 1048577) + b"{}",
             "ERROR Invalid message length from MCP client 1: 1048577"),
            ("body cut short", struct.pack("<I", 30) + b'{"method":"m"}',
             "ERROR Failed to read message from MCP client 1: early eof"),
        ]
        for name, data, error in cases:
            with self.subTest(name), Host() as h:
                c = h.connect()
                other = h.client()
                h.out.next()
                h.out.next()
                c.send_raw(data)
                if name == "body cut short":
                    c.sock.shutdown(socket.SHUT_WR)
                # The host closes the connection; the other client is unaffected.
                self.assertIsNone(c.next())
                self.assertEqual(h.out.next(), b'{"type":"mcp_disconnected"}')
                h.wait_log("INFO Cleaned up MCP client 1. Remaining clients: 1")
                self.assertEqual(entries(h.log(), "ERROR"), [error])
                other.send('{"method":"still"}')
                self.assertEqual(h.out.next(), b'{"type":"tool_request","method":"still","params":null}')

    def test_failed_accepts_are_paced_and_the_loop_recovers(self):
        with Host() as h:
            h.wait_socket()
            # No descriptor left for the next connection.
            highest = max(int(fd) for fd in os.listdir(f"/proc/{h.proc.pid}/fd"))
            soft, hard = resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE, (highest + 1, hard))
            start = time.monotonic()
            c = h.client()

            def failures(log):
                return [line for line in log if line.startswith("ERROR Failed to accept")]
            h.wait_until(lambda log: len(failures(log)) >= 3)
            seen = failures(h.log())
            # Each failed accept is followed by a pause of 200 ms, however fast the machine.
            self.assertLessEqual(len(seen), (time.monotonic() - start) / 0.2 + 1, "paced")
            self.assertEqual(set(seen),
                             {"ERROR Failed to accept connection: Too many open files (os error 24)"})
            resource.prlimit(h.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
            h.wait_log("INFO Accepted new MCP connection (client 1). Total clients: 1")
            c.send('{"method":"after"}')
            self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')
            self.assertEqual(h.out.next(), b'{"type":"tool_request","method":"after","params":null}')

    def test_messages_for_a_closed_stdout_are_logged_and_dropped(self):
        read_end, write_end = os.pipe()
        with Host(stdout=write_end) as h:
            os.close(write_end)
            os.close(read_end)
            c = h.connect()
            c.send('{"method":"m"}')
            h.wait_until(lambda log: len(entries(log, "ERROR")) == 2)
            self.assertEqual(entries(h.log(), "ERROR"),
                             ["ERROR Failed to send message to Chrome: Broken pipe (os error 32)"] * 2)

    def test_largest_request_is_accepted(self):
        params = "x" * (1048576 - len('{"method":"big","params":""}'))
        body = '{"method":"big","params":"%s"}' % params
        self.assertEqual(len(body), 1048576)
        with Host() as h:
            c = h.connect()
            h.out.next()
            c.send(body)
            self.assertEqual(h.out.next(), b'{"type":"tool_request","method":"big","params":"%s"}'
                             % params.encode())


class Relay(unittest.TestCase):
    def test_broadcast_reaches_every_client_with_keys_sorted(self):
        with Host() as h:
            clients = [h.connect() for _ in range(3)]
            h.wait_log("INFO Accepted new MCP connection (client 3). Total clients: 3")
            h.send('{"type":"notification","b":1,"a":2}',
                   '{"type":"tool_response", "z" : 1.50, "a":"\\u00e9"}')
            for c in clients:
                self.assertEqual(c.next(), b'{"a":2,"b":1}')
                self.assertEqual(c.next(), '{"a":"\u00e9","z":1.5}'.encode())
            log = h.log()
            self.assertIn("DEBUG Forwarding notification to 3 MCP clients", log)
            self.assertIn("DEBUG Forwarding tool response to 3 MCP clients", log)

    def test_length_split_around_a_broadcast(self):
        with Host() as h:
            c = h.connect()
            h.out.next()
            body = b'{"method":"split"}'
            length = struct.pack("<I", len(body))
            c.send_raw(length[:2])
            time.sleep(0.05)
            h.send('{"type":"tool_response","between":true}')
            self.assertEqual(c.next(), b'{"between":true}')
            c.send_raw(length[2:] + body)
            self.assertEqual(h.out.next(), b'{"type":"tool_request","method":"split","params":null}')

    def test_stalled_broadcast_is_released_by_leaving_clients(self):
        """Clients that read nothing stall the broadcast; when they leave, the send waiting on
        a closed queue fails with "channel closed" and the host goes on."""
        # A frame larger than what a socket takes before its reader reads: each client task
        # then holds exactly one frame, half written, and its queue the next 100, so the
        # broadcast of frame 102 is the one that waits.
        with open("/proc/sys/net/core/wmem_default") as f:
            payload = "y" * (2 * int(f.read()))
        if len(payload) > 1048000:
            self.skipTest("the sockets' default send buffer holds a whole frame")
        with Host() as h:
            h.wait_socket()
            stuck = [h.client(reading=False) for _ in range(2)]
            h.wait_log("INFO Accepted new MCP connection (client 2). Total clients: 2")
            self.assertEqual([h.out.next(), h.out.next()], [b'{"type":"mcp_connected"}'] * 2)
            # The host stops reading its input while the broadcast is stalled, so this is
            # written beside the test.
            data = b"".join(frame('{"type":"tool_response","i":%d,"p":"%s"}' % (i, payload))
                            for i in range(110)) + frame('{"type":"ping"}')
            writer = threading.Thread(target=h.send_raw, args=(data,), daemon=True)
            writer.start()
            h.wait_until(lambda log: log.count("DEBUG Forwarding tool response to 2 MCP clients")
                         == 102)
            self.assertTrue(h.out.frames.empty(), "the ping waits behind the stalled broadcast")
            for c in stuck:
                c.sock.close()
            seen = [h.out.next()]
            while b"pong" not in seen[-1]:
                seen.append(h.out.next())
            self.assertEqual(sorted(seen[:-1]), [b'{"type":"mcp_disconnected"}'] * 2)
            writer.join(hostproc.WAIT)
            h.wait_until(lambda log: "INFO Cleaned up MCP client 1. Remaining clients: 0" in log
                         or "INFO Cleaned up MCP client 2. Remaining clients: 0" in log)
            errors = entries(h.log(), "ERROR")
            for line in errors:
                self.assertRegex(line, r"^ERROR (Failed to send to MCP client [12]: channel closed"
                                       r"|Failed to write to MCP client [12]: .*)$")
            self.assertTrue(any("channel closed" in line for line in errors), errors)

    def test_shutdown_with_clients_sends_no_disconnects(self):
        with Host() as h:
            c = h.connect()
            self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')
            self.assertEqual(h.finish(), (0, ""))
            self.assertIsNone(h.out.next())
            self.assertIsNone(c.next())  # the client's socket is closed with the process
            log = host_lines(h.log())
            self.assertNotIn("INFO MCP client 1 disconnected", log)
            self.assertEqual(log[-1], "INFO Tabwick stopped")
            self.assertFalse(os.path.exists(h.socket_dir))

    def test_sigint_with_clients(self):
        with Host() as h:
            c = h.connect()
            h.out.next()
            h.interrupt()
            self.assertEqual(h.proc.wait(hostproc.WAIT), 0)
            self.assertIsNone(h.out.next())
            self.assertIsNone(c.next())
            self.assertFalse(os.path.exists(h.socket_dir))
            self.assertNotIn("INFO MCP client 1 disconnected", h.log())


def status_kib(pid, field):
    """A size from /proc/PID/status, such as VmRSS or VmSize, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def resident_kib(pid):
    return status_kib(pid, "VmRSS")


def frame_type(buf, n):
    """The "type" of the frame whose body is buf[4:4 + n], from its first bytes where it comes
    first (the queued messages), else from the whole body (the replies, which are small)."""
    head = bytes(buf[4:4 + min(n, 64)])
    if head.startswith(b'{"type":"'):
        return head[9:head.index(b'"', 9)].decode()
    return json.loads(bytes(buf[4:4 + n]))["type"]


class PausingBrowser:
    """The browser's end of the host's standard output, read on a thread and counted in frames.
    Told to, it stops reading for a while once a given number of bytes has come, as a busy
    browser does: the host's writer then waits in a blocking write."""

    def __init__(self, fd):
        self.fd = fd
        self.bytes = 0
        self.frames = 0
        self.types = collections.Counter()  # frames by their "type"
        self.changed = threading.Condition()
        self._pause = None  # (at this many bytes, for this many seconds)
        self._resumed = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def pause(self, at, seconds):
        with self.changed:
            self._pause = (at, seconds)

    def resume(self):
        """Ends the pause under way, or the next one as it begins."""
        self._resumed.set()

    def wait_frames(self, count, kind=None):
        """Until `count` frames have come, or with `kind`, `count` frames of that "type"."""
        def seen():
            return self.frames if kind is None else self.types[kind]
        with self.changed:
            if not self.changed.wait_for(lambda: seen() >= count, hostproc.WAIT):
                raise AssertionError(f"{seen()} {kind or ''} frames from the host, not {count}")

    def close(self):
        """Once the host has ended."""
        self._thread.join(hostproc.WAIT)
        os.close(self.fd)

    def _run(self):
        buf = bytearray()
        while True:
            with self.changed:
                pause = self._pause
            want = 1 << 20
            if pause:
                if self.bytes >= pause[0]:
                    self._resumed.wait(pause[1])
                    self._resumed.clear()
                    with self.changed:
                        self._pause = None
                    continue
                want = min(want, pause[0] - self.bytes)
            chunk = os.read(self.fd, want)
            if not chunk:
                return
            buf += chunk
            types = []
            while len(buf) >= 4:
                (n,) = struct.unpack("<I", buf[:4])
                if len(buf) < 4 + n:
                    break
                types.append(frame_type(buf, n))
                del buf[:4 + n]
            with self.changed:
                self.bytes += len(chunk)
                self.frames += len(types)
                self.types.update(types)
                self.changed.notify_all()


REQUEST_BODY = '{"method":"big","params":"%s"}'
FORWARDED_EXTRA = len('{"type":"tool_request",}') - len('{}')  # what forwarding adds to a body


class WithBrowser(unittest.TestCase):
    def host_with_browser(self, **host_args):
        """A host whose standard output a PausingBrowser reads; returns both, the browser
        closed after the host."""
        read_end, write_end = os.pipe()
        host_args.setdefault("level", "info")
        h = Host(stdout=write_end, **host_args)
        os.close(write_end)
        browser = PausingBrowser(read_end)
        self.addCleanup(browser.close)
        return h, browser


class Memory(WithBrowser):
    """Once traffic ends, the host's resident memory comes back near its start-up size, whoever
    frees the last frame and whatever the browser is doing then."""
    SLACK_KIB = 4096

    def assert_memory_goes_back(self, h, start):
        deadline = time.monotonic() + hostproc.WAIT
        while (idle := resident_kib(h.proc.pid)) > start + self.SLACK_KIB:
            if time.monotonic() > deadline:
                self.fail(f"resident {idle} KiB long after the traffic, {start} KiB at the start")
            time.sleep(0.1)

    def send_while_browser_pauses(self, h, browser, clients, request, count, left, seconds):
        """`clients` clients send `request` `count` times each; the browser stops reading for
        `seconds` when `left` bytes of what the host forwards are still to come (None: before
        the first). Returns the bytes forwarded."""
        socks = [h.client(reading=False) for _ in range(clients)]
        browser.wait_frames(clients)
        total = clients * count * (len(request) + FORWARDED_EXTRA)
        browser.pause(browser.bytes + (total - left if left is not None else 0), seconds)
        senders = start_sending(socks, request * count)
        browser.wait_frames(clients + clients * count)
        for t in senders:
            t.join(hostproc.WAIT)
        return total

    def test_memory_goes_back_once_large_frames_stop(self):
        """Requests of 1 MiB from two clients and responses of 1 MiB to both."""
        frames = 100  # each way
        request = frame(REQUEST_BODY % ("r" * (1048576 - 28)))
        response = frame('{"type":"tool_response","data":"%s"}' % ("b" * (1048576 - 35)))
        out_size = len(response) - len('"type":"tool_response",')
        with Host(level="info") as h:
            h.wait_socket()
            start = resident_kib(h.proc.pid)
            clients = [h.client(reading=False) for _ in range(2)]
            for _ in clients:
                self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')

            def drain(c):
                left = out_size * frames
                while left > 0:
                    chunk = c.sock.recv(min(left, 1 << 20))
                    self.assertTrue(chunk, "the host closed the connection")
                    left -= len(chunk)

            threads = [threading.Thread(target=c.sock.sendall, args=(request * frames,))
                       for c in clients]
            threads += [threading.Thread(target=drain, args=(c,)) for c in clients]
            for t in threads:
                t.start()
            h.send_raw(response * frames)
            for _ in range(2 * frames):
                self.assertIn(b'"method":"big"', h.out.next())
            for t in threads:
                t.join(hostproc.WAIT)
            self.assert_memory_goes_back(h, start)
            self.assertEqual(h.finish(), (0, ""))

    def test_frames_a_client_held_go_back_when_it_leaves(self):
        """A client that reads nothing holds the last broadcasts in its queue well past the
        end of the traffic, then leaves."""
        response = frame('{"type":"tool_response","data":"%s"}' % ("b" * (1048576 - 35)))
        with Host(level="info") as h:
            h.wait_socket()
            start = resident_kib(h.proc.pid)
            holder = h.client(reading=False)
            self.assertEqual(h.out.next(), b'{"type":"mcp_connected"}')
            h.send_raw(response * 60 + frame('{"type":"ping"}'))
            self.assertIn(b'"pong"', h.out.next())  # every broadcast is in the holder's queue
            time.sleep(2)  # the browser stays quiet; nothing else passes
            self.assertGreater(resident_kib(h.proc.pid), start + 50 * 1024, "the frames are held")
            holder.close()
            self.assertEqual(h.out.next(), b'{"type":"mcp_disconnected"}')
            self.assert_memory_goes_back(h, start)

    def test_memory_goes_back_after_the_browser_pauses_near_the_end(self):
        """Two clients send 60 requests of 1 MiB each; the browser stops reading for 3 s when
        300 KiB of them are left, while the host's writer is in the middle of one."""
        request = frame(REQUEST_BODY % ("r" * (1048576 - 28)))
        h, browser = self.host_with_browser()
        with h:
            h.wait_socket()
            start = resident_kib(h.proc.pid)
            total = self.send_while_browser_pauses(h, browser, 2, request, 60, 300 * 1024, 3)
            self.assertEqual(browser.bytes, total + 2 * (4 + len('{"type":"mcp_connected"}')))
            self.assert_memory_goes_back(h, start)

    def test_mid_size_frames_go_back(self):
        """16 clients send 150 requests each while the browser does not read for 2 s."""
        for size in (4000, 32 << 10, 48 << 10, 63 << 10):
            with self.subTest(size=size):
                request = frame(REQUEST_BODY % ("m" * (size - 28)))
                h, browser = self.host_with_browser()
                with h:
                    h.wait_socket()
                    start = resident_kib(h.proc.pid)
                    self.send_while_browser_pauses(h, browser, 16, request, 150, None, 2)
                    self.assert_memory_goes_back(h, start)


# Below the address space the block cache reserves at start, so that it reserves none and large
# blocks come from the C library's heap, whose growth the limit stops: as under `ulimit -v`.
START_LIMIT = 4 << 30


def start_short():
    """For a host that is to run short of memory: the limit above, and two CPUs, so that it runs
    two workers on any machine, and has as many malloc arenas with address space reserved."""
    resource.setrlimit(resource.RLIMIT_AS, (START_LIMIT, START_LIMIT))
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


def reserved_kib(pid):
    """The address space the host holds reserved for its malloc arenas' growth (the PROT_NONE
    part of each arena's heap): room that an address-space limit does not take away."""
    total = 0
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            # Thread stacks have guard pages of this kind too, of a page each.
            if fields[1] == "---p" and len(fields) == 5 and high - low > 1 << 20:
                total += (high - low) >> 10
    return total


def squeeze(pid, headroom_kib):
    """Limits the address space of a host started with start_short() to what it uses now plus
    `headroom_kib`; returns the room its clients have then, its arenas' reserve included."""
    limit = (status_kib(pid, "VmSize") + headroom_kib) << 10
    resource.prlimit(pid, resource.RLIMIT_AS, (limit, START_LIMIT))
    return headroom_kib + reserved_kib(pid)


class ShortOfMemory(WithBrowser):
    """An address-space limit that leaves less room than the clients' requests need."""

    @unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two CPUs: the browser's writer "
                     "holds one worker while the other takes the requests")
    def test_clients_whose_requests_cannot_be_held_are_ended(self):
        """Clients each send a request of 1 MiB while the browser pauses, 20 more than there is
        room for: each request is forwarded, or its client is ended with its ERROR line and its
        "mcp_disconnected", and every connection is cleaned up. None is lost on the way: a
        request is encoded for the browser before it is taken as forwarded."""
        request = frame(REQUEST_BODY % ("r" * (1048576 - 28)))
        h, browser = self.host_with_browser(preexec_fn=start_short, level="debug")
        with h:
            socks = [h.connect(reading=False) for _ in range(8)]
            browser.wait_frames(len(socks))  # the workers have made their arenas
            room = squeeze(h.proc.pid, 8 << 10)
            clients = room // 1024 + 20
            socks += [h.client(reading=False) for _ in range(clients - len(socks))]
            browser.wait_frames(clients)
            browser.pause(browser.bytes, hostproc.WAIT)
            senders = start_sending(socks, request, may_be_cut=True)

            def taken(log):
                return re.findall(r"^(?:DEBUG Forwarding tool request from|ERROR Failed to serve)"
                                  r" MCP client (\d+):", "\n".join(log), re.M)
            # The browser reads again once every request is taken or refused.
            h.wait_until(lambda log: len(set(taken(log))) == clients)
            browser.resume()
            # Each client's one more message is its request or its "mcp_disconnected".
            browser.wait_frames(2 * clients)
            for t in senders:
                t.join(hostproc.WAIT)
            h.wait_until(lambda log: len(entries(log, "INFO Cleaned up")) == len(
                entries(log, "ERROR Failed to serve")))
            log = h.log()
            ended = [int(i) for i in re.findall(r"^ERROR Failed to serve MCP client (\d+):",
                                                "\n".join(log), re.M)]
            self.assertGreaterEqual(len(ended), 20)
            self.assertEqual(sorted(entries(log, "ERROR")), sorted(
                f"ERROR Failed to serve MCP client {i}: out of memory" for i in ended))
            self.assertEqual(browser.types["tool_request"], clients - len(ended))
            self.assertEqual(browser.types["mcp_disconnected"], len(ended))
            for i in ended:  # its last lines, in this order
                own = [line for line in log if re.search(rf"client {i}\b", line)]
                self.assertRegex("\n".join(own[-3:]),
                                 rf"^ERROR Failed to serve MCP client {i}: out of memory\n"
                                 rf"INFO MCP client {i} disconnected\n"
                                 rf"INFO Cleaned up MCP client {i}\. Remaining clients: \d+$")

            # Broadcasts pass over the clients that are gone, and the host answers as before,
            # still under the limit.
            h.send(*['{"type":"notification","n":%d}' % n for n in range(3)], '{"type":"ping"}')
            browser.wait_frames(1, kind="pong")
            self.assertEqual(entries(h.log(), "ERROR"), entries(log, "ERROR"))

            for c in socks:
                c.close()
            h.wait_until(lambda log: len(entries(log, "INFO Cleaned up")) == clients)
            browser.wait_frames(3 * clients - len(ended) + 1)
            cleaned = sorted(int(i) for i in re.findall(r"^INFO Cleaned up MCP client (\d+)\.",
                                                        "\n".join(h.log()), re.M))
            self.assertEqual(cleaned, list(range(1, clients + 1)))
            self.assertEqual(h.finish(), (0, ""))

    def test_a_browser_frame_that_cannot_be_held_is_a_read_error(self):
        """A frame of 1 MiB with no room for its body ends the host as a frame it cannot read
        does: status 0, the socket removed."""
        with Host(preexec_fn=start_short) as h:
            h.wait_socket()
            squeeze(h.proc.pid, 256)

            def send():
                try:
                    h.send('{"type":"ping","pad":"%s"}' % ("p" * (1048576 - 30)))
                except BrokenPipeError:  # the host ends before it has read the rest
                    pass
            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            sender.join(hostproc.WAIT)
            self.assertEqual(h.finish(), (0, ""))
            self.assertEqual(h.log()[-5:], [
                "ERROR Error reading message: out of memory",
                "INFO Shutting down tabwick",
                f"INFO Cleaned up socket: {h.socket_path}",
                "INFO Removed empty socket directory",
                "INFO Tabwick stopped",
            ])
            self.assertIsNone(h.out.next())
            self.assertFalse(os.path.exists(h.socket_dir))


if __name__ == "__main__":
    hostproc.TABWICK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

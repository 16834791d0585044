"""tabwick as the browser sees it: the real binary, frames on stdin, frames, log, stderr and
exit status out.

Usage: host_test.py TABWICK
"""
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostproc  # noqa: E402
from hostproc import Host, frame, host_lines  # noqa: E402

MAX = 1048576


def entries(log, prefix):
    return [line for line in log if line.startswith(prefix)]


class StartAndEndOfInput(unittest.TestCase):
    def test_end_of_input_at_once_is_an_orderly_shutdown(self):
        with Host() as h:
            status, stderr = h.finish()
            self.assertEqual((status, stderr), (0, ""))
            self.assertIsNone(h.out.next())
            d, p = h.socket_dir, h.socket_path
            self.assertEqual(host_lines(h.log()), [
                "INFO Tabwick starting (version 0.1.0)",
                f"INFO Creating socket listener: {p}",
                f"INFO Created socket directory: {d}",
                f"INFO Socket created successfully at: {p}",
                f"INFO Socket location: {p}",
                "INFO Entering main message loop",
                "INFO Chrome disconnected (EOF received)",
                "INFO Shutting down tabwick",
                f"INFO Cleaned up socket: {p}",
                "INFO Removed empty socket directory",
                "INFO Tabwick stopped",
            ])
            self.assertFalse(os.path.exists(d))

    def test_end_of_input_inside_a_length_is_end_of_input(self):
        for cut in (1, 2, 3):
            with self.subTest(cut=cut), Host() as h:
                h.send_raw(struct.pack("<I", 7)[:cut])
                self.assertEqual(h.finish(), (0, ""))
                log = h.log()
                self.assertIn("INFO Chrome disconnected (EOF received)", log)
                self.assertEqual(entries(log, "ERROR"), [])

    def test_standard_descriptors_closed_at_start_are_reopened(self):
        # fd 0 closed reads as end of input; fd 1 closed swallows the replies.
        with Host(args=(), stdin=subprocess.DEVNULL) as h:
            self.assertEqual(h.finish(), (0, ""))  # only to have a user and a config dir
            r = subprocess.run(["sh", "-c", 'exec "$0" <&- >&-', h.binary], env=h.env,
                               capture_output=True, timeout=hostproc.WAIT)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertEqual(h.log().count("INFO Chrome disconnected (EOF received)"), 2)
            self.assertFalse(os.path.exists(h.socket_dir))


class Replies(unittest.TestCase):
    def test_ping_status_and_unknown_types(self):
        with Host() as h:
            before = int(time.time() * 1000)
            h.send('{"type":"ping"}')
            pong = h.out.next()
            after = int(time.time() * 1000)
            self.assertRegex(pong, rb'^\{"timestamp":\d+,"type":"pong"\}$')
            self.assertTrue(before <= json.loads(pong)["timestamp"] <= after)
            h.send('{"type":"get_status"}', '{"x":[1],"type":"get_status","a":{}}',
                   '{"type":"PING"}', '{"type":"fo\\"o\\u00e9"}')
            self.assertEqual(h.out.next(), b'{"native_host_version":"0.1.0","type":"status_response"}')
            self.assertEqual(h.out.next(), b'{"native_host_version":"0.1.0","type":"status_response"}')
            self.assertEqual(h.out.next(), b'{"error":"Unknown message type: PING","type":"error"}')
            self.assertEqual(h.out.next(),
                             '{"error":"Unknown message type: fo\\"o\u00e9","type":"error"}'.encode())
            self.assertEqual(h.finish(), (0, ""))
            log = h.log()
            self.assertEqual(entries(host_lines(log), "DEBUG"), [
                "DEBUG Handling Chrome message type: ping",
                "DEBUG Responding to ping",
                "DEBUG Handling Chrome message type: get_status",
                "DEBUG Handling Chrome message type: get_status",
                "DEBUG Handling Chrome message type: PING",
                'DEBUG Handling Chrome message type: fo"o\u00e9',
            ])
            self.assertEqual(entries(log, "WARN"), [
                "WARN Unknown message type: PING",
                'WARN Unknown message type: fo"o\u00e9',
            ])

    def test_broadcast_without_clients_writes_and_logs_nothing(self):
        with Host() as h:
            h.send('{"type":"tool_response","id":1}', '{"type":"notification"}', '{"type":"ping"}')
            self.assertIn(b'"type":"pong"', h.out.next())
            self.assertEqual(h.finish(), (0, ""))
            self.assertIsNone(h.out.next())
            log = h.log()
            self.assertEqual([line for line in log if "orward" in line], [])
            self.assertIn("DEBUG Handling Chrome message type: tool_response", log)

    def test_largest_frame_is_accepted(self):
        body = '{"type":"get_status"}'
        body += " " * (MAX - len(body))
        with Host() as h:
            h.send(body)
            self.assertIn(b"status_response", h.out.next())
            self.assertEqual(h.finish(), (0, ""))

    def test_closed_stdout_is_logged_and_the_host_reads_on(self):
        read_end, write_end = os.pipe()
        with Host(stdout=write_end) as h:
            os.close(write_end)
            os.close(read_end)
            h.send('{"type":"ping"}', '{"type":"get_status"}')
            self.assertEqual(h.finish(), (0, ""))
            log = host_lines(h.log())
            self.assertEqual(entries(log, "ERROR"),
                             ["ERROR Error handling Chrome message: Broken pipe (os error 32)"] * 2)
            self.assertEqual(log[-1], "INFO Tabwick stopped")


class BadInput(unittest.TestCase):
    """Each bad frame ends the host in order: status 0, nothing on stdout, socket gone."""

    CASES = [
        ("zero length", struct.pack("<I", 0),
         ["ERROR Invalid message length: 0 (max: 1048576)",
          "ERROR Error reading message: Invalid message length: 0"]),
        ("length above the maximum", struct.pack("<I", MAX + 1) + b"{}",
         ["ERROR Invalid message length: 1048577 (max: 1048576)",
          "ERROR Error reading message: Invalid message length: 1048577"]),
        ("body cut short", struct.pack("<I", 200) + b'{"type":"ping"}',
         ["ERROR Failed to read message body: failed to fill whole buffer",
          "ERROR Error reading message: failed to fill whole buffer"]),
        ("no type", frame('{"a":1}'),
         ["ERROR Failed to parse message: missing field `type` at line 1 column 7",
          "ERROR Error reading message: missing field `type` at line 1 column 7"]),
        ("duplicate type", frame('{"type":"ping","type":"ping"}'),
         ["ERROR Failed to parse message: duplicate field `type` at line 1 column 22",
          "ERROR Error reading message: duplicate field `type` at line 1 column 22"]),
        ("an array", frame("[1,2]"),
         ["ERROR Failed to parse message: invalid type: sequence, expected struct Message at line 1 column 1",
          "ERROR Error reading message: invalid type: sequence, expected struct Message at line 1 column 1"]),
        ("a number type", frame('{"type":5}'),
         ["ERROR Failed to parse message: invalid type: integer `5`, expected a string at line 1 column 9",
          "ERROR Error reading message: invalid type: integer `5`, expected a string at line 1 column 9"]),
        ("not JSON", frame("\x00\xff"),
         ["ERROR Failed to parse message: expected value at line 1 column 1",
          "ERROR Error reading message: expected value at line 1 column 1"]),
    ]

    def test_bad_frames(self):
        for name, data, errors in self.CASES:
            with self.subTest(name), Host() as h:
                # A good frame before is answered; nothing after the bad one is read.
                h.send('{"type":"get_status"}')
                h.send_raw(data + frame('{"type":"ping"}'))
                self.assertIn(b"status_response", h.out.next())
                status, stderr = h.finish()
                self.assertEqual((status, stderr), (0, ""))
                self.assertIsNone(h.out.next())
                log = host_lines(h.log())
                self.assertEqual(entries(log, "ERROR"), errors)
                self.assertEqual(log[-4:], ["INFO Shutting down tabwick",
                                            f"INFO Cleaned up socket: {h.socket_path}",
                                            "INFO Removed empty socket directory",
                                            "INFO Tabwick stopped"])
                self.assertNotIn("DEBUG Handling Chrome message type: ping", log)

    def test_read_error_on_stdin_ends_in_order(self):
        fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        try:
            with Host(stdin=fd) as h:
                self.assertEqual(h.finish(), (0, ""))
                self.assertEqual(entries(h.log(), "ERROR"), [
                    "ERROR Failed to read message length: Is a directory (os error 21)",
                    "ERROR Error reading message: Is a directory (os error 21)",
                ])
                self.assertEqual(host_lines(h.log())[-1], "INFO Tabwick stopped")
        finally:
            os.close(fd)


class Signals(unittest.TestCase):
    def test_sigint_removes_the_socket_and_exits_at_once(self):
        with Host() as h:
            path = h.wait_socket()
            self.assertTrue(os.path.exists(path))
            h.interrupt()
            self.assertEqual(h.proc.wait(hostproc.WAIT), 0)
            log = h.log()
            self.assertEqual(host_lines(log)[-3:], ["INFO Received shutdown signal",
                                        f"INFO Cleaned up socket: {path}",
                                        "INFO Removed empty socket directory"])
            self.assertNotIn("INFO Shutting down tabwick", log)
            self.assertFalse(os.path.exists(h.socket_dir))


class StartUpFailures(unittest.TestCase):
    def test_socket_path_too_long(self):
        with Host(user=(hostproc.unique_user() + "u" * 80)[:80]) as h:
            status, stderr = h.finish()
            self.assertEqual((status, stderr), (1, "Error: path must be shorter than SUN_LEN\n"))
            self.assertIsNone(h.out.next())
            # Nothing is logged about the failure, and nothing is undone.
            self.assertEqual(h.log()[-1], f"INFO Created socket directory: {h.socket_dir}")
            self.assertTrue(os.path.isdir(h.socket_dir))

    def test_listener_system_error_is_one_line(self):
        # A file where the socket directory's parent should be: mkdir fails with ENOTDIR.
        blocker = hostproc.SOCKET_PREFIX + hostproc.unique_user()
        with open(blocker, "w"):
            pass
        try:
            with Host(user=os.path.basename(blocker)[len("quarne-mcp-browser-bridge-"):] + "/sub") as h:
                self.assertEqual(h.finish(), (1, "Error: Not a directory (os error 20)\n"))
                self.assertIsNone(h.out.next())
        finally:
            os.unlink(blocker)

    def test_runtime_that_cannot_be_built_exits_101(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))

        def no_room_for_a_thread():
            # Each worker's stack is as large as the stack limit, and the address space holds
            # none.
            resource.setrlimit(resource.RLIMIT_STACK, (16 << 30, 16 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        for limit, error in ((few_descriptors, "Too many open files (os error 24)"),
                             (no_room_for_a_thread, "Resource temporarily unavailable (os error 11)")):
            with self.subTest(error), Host(preexec_fn=limit) as h:
                status, stderr = h.finish()
                self.assertEqual(status, 101)
                self.assertEqual(stderr, f"Failed building the Runtime: {error}\n")
                self.assertEqual(h.log(), [])


class Logging(unittest.TestCase):
    def test_level_from_the_environment(self):
        for level, seen in (("info", {"INFO", "WARN"}), ("WARN", {"WARN"}), ("off", set())):
            with self.subTest(level=level), Host(level=level) as h:
                h.send('{"type":"ping"}', '{"type":"nope"}')
                h.out.next()
                h.out.next()
                self.assertEqual(h.finish(), (0, ""))
                self.assertEqual({line.split()[0] for line in h.log()}, seen)

    def test_velde_edition_logs_elsewhere_at_debug(self):
        edition = tempfile.mkdtemp(prefix="Quarne Velde ")
        try:
            binary = os.path.join(edition, "tabwick")
            shutil.copy(hostproc.TABWICK, binary)
            with Host(binary=binary, level=None) as h:
                h.send('{"type":"ping"}')
                h.out.next()
                self.assertEqual(h.finish(), (0, ""))
                self.assertEqual(h.log(), [])
                log = host_lines(h.log("Quarne Velde"))
                self.assertIn("DEBUG Responding to ping", log)
                self.assertEqual(log[-1], "INFO Tabwick stopped")
        finally:
            shutil.rmtree(edition)


if __name__ == "__main__":
    hostproc.TABWICK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

"""tabwick end to end with a real Chromium: a test extension connects to it as its native host,
MCP clients connect to its socket, and requests and responses go all the way round.

Usage: chromium_test.py TABWICK
"""
import base64
import glob
import hashlib
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostproc  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = "/usr/lib/chromium/chromium"
HOST_NAME = "com.quarne.tabwick.test"
START_TIMEOUT = 90  # the browser takes 2-10 s to start on two cores; more when loaded


def extension_id(manifest):
    """Chromium's id for an extension with a "key": the first 32 hex digits of the SHA-256 of
    the public key, written with the letters a-p."""
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class Peer(http.server.ThreadingHTTPServer):
    """The test's side of the extension: events in, commands out. The extension's reports may
    arrive out of order, so every event is kept and each wait claims the first that matches."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PeerHandler)
        self.events = []
        self.claimed = set()
        self.arrived = threading.Condition()
        self.commands = queue.Queue()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"

    def add(self, event):
        with self.arrived:
            self.events.append(event)
            self.arrived.notify_all()

    def message(self, kind, timeout=hostproc.WAIT, **fields):
        """The first unclaimed message of this type (and fields) that the extension saw."""
        def find():
            for i, event in enumerate(self.events):
                m = event.get("message", {})
                if (i not in self.claimed and event["event"] == "message" and m.get("type") == kind
                        and all(m.get(k) == v for k, v in fields.items())):
                    self.claimed.add(i)
                    return m
            return None

        with self.arrived:
            found = self.arrived.wait_for(find, timeout)
            if found is None:
                raise AssertionError(f"the extension never reported a {kind} message; "
                                     f"it saw {self.events}")
            return found


class PeerHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.add(json.loads(body))
        self.reply(b"{}")

    def do_GET(self):
        try:
            command = self.server.commands.get_nowait()
        except queue.Empty:
            command = {}
        self.reply(json.dumps(command).encode())

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(os.path.exists(CHROMIUM), "Chromium is installed by scripts/setup")
class ChromiumEndToEnd(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tabwick-chromium-")
        self.user = hostproc.unique_user()
        self.peer = Peer()
        self.addCleanup(self.peer.shutdown)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(shutil.rmtree, hostproc.SOCKET_PREFIX + self.user, ignore_errors=True)

        extension = os.path.join(self.tmp, "extension")
        shutil.copytree(os.path.join(HERE, "extension"), extension)
        with open(os.path.join(extension, "config.js"), "w") as f:
            f.write(f"const REPORT_URL = {json.dumps(self.peer.url)};\n"
                    f"const HOST_NAME = {json.dumps(HOST_NAME)};\n")
        with open(os.path.join(extension, "manifest.json")) as f:
            self.origin = f"chrome-extension://{extension_id(json.load(f))}/"

        # The host runs through a wrapper that records its exit status.
        self.status_file = os.path.join(self.tmp, "status")
        wrapper = os.path.join(self.tmp, "tabwick-host")
        with open(wrapper, "w") as f:
            # Renamed into place, so the file never exists without its content.
            f.write(f'#!/bin/sh\n"{hostproc.TABWICK}" "$@"\necho $? > "{self.status_file}.new"\n'
                    f'mv "{self.status_file}.new" "{self.status_file}"\n')
        os.chmod(wrapper, 0o755)

        profile = os.path.join(self.tmp, "profile")
        os.makedirs(os.path.join(profile, "NativeMessagingHosts"))
        with open(os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "tabwick under test", "path": wrapper,
                       "type": "stdio", "allowed_origins": [self.origin]}, f)

        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, "tmp"))
        self.config = os.path.join(self.tmp, "config")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "TMPDIR": os.path.join(home, "tmp"), "USER": self.user,
               "XDG_CONFIG_HOME": self.config, "QUARNE_LOG_LEVEL": "debug"}
        self.browser_log = open(os.path.join(self.tmp, "chromium.log"), "wb")
        self.addCleanup(self.browser_log.close)
        self.browser = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", f"--load-extension={extension}",
             f"--disable-extensions-except={extension}", "about:blank"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.browser_log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.addCleanup(self.stop_browser)

    def stop_browser(self):
        try:
            os.killpg(self.browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.browser.wait()

    def host_log(self):
        path = os.path.join(self.config, "Quarne", "logs", "tabwick.log")
        return [tuple(line.split(" ", 1)) for line in hostproc.parse_log(path)]

    def test_requests_responses_connects_and_the_end(self):
        peer = self.peer
        try:
            pong = peer.message("pong", timeout=START_TIMEOUT)
        except AssertionError:
            with open(self.browser_log.name, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
            raise
        self.assertIsInstance(pong["timestamp"], int)
        self.assertEqual(peer.message("status_response"),
                         {"type": "status_response", "native_host_version": "0.1.0"})

        sockets = []
        deadline = time.monotonic() + hostproc.WAIT
        while not sockets and time.monotonic() < deadline:
            sockets = glob.glob(f"{hostproc.SOCKET_PREFIX}{self.user}/*.sock")
            time.sleep(0.02)
        self.assertEqual(len(sockets), 1)
        first, second = hostproc.Client(sockets[0]), hostproc.Client(sockets[0])
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        peer.message("mcp_connected")
        peer.message("mcp_connected")

        first.send(json.dumps({"method": "echo", "params": {"x": [1, "\u00e9"], "b": None}}))
        request = peer.message("tool_request", method="echo")
        self.assertEqual(request["params"], {"x": [1, "\u00e9"], "b": None})
        for client in (first, second):
            self.assertEqual(json.loads(client.next()),
                             {"echo": {"b": None, "x": [1, "\u00e9"]}, "request_method": "echo"})
            self.assertEqual(client.next(), b'{"note":"answered echo"}')
        second.send('["second",null]')
        self.assertIsNone(peer.message("tool_request", method="second")["params"])
        # Both clients take both answers, so no frame is still on its way when one leaves.
        for client in (first, second):
            self.assertEqual(json.loads(client.next())["request_method"], "second")
            self.assertEqual(client.next(), b'{"note":"answered second"}')

        second.close()
        peer.message("mcp_disconnected")

        # The extension lets go of the port: the browser closes the host's input.
        peer.commands.put({"action": "disconnect"})
        deadline = time.monotonic() + hostproc.WAIT
        while not os.path.exists(self.status_file) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")
        self.assertFalse(os.path.exists(sockets[0]))
        self.assertIsNone(first.next())
        log = [entry for entry in self.host_log()
               if entry != ("INFO", "Socket server listening for connections")]
        self.assertIn(("INFO", "Chrome disconnected (EOF received)"), log)
        self.assertEqual(log[-1], ("INFO", "Tabwick stopped"))
        self.assertEqual([entry for entry in log if entry[0] == "ERROR"], [])


if __name__ == "__main__":
    hostproc.TABWICK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

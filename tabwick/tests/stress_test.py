"""50 MCP clients and a browser peer hammer one tabwick at once: every request reaches the
browser once, every broadcast reaches every client whole and in order, ids are unique, and the
registry empties. Also run against the ThreadSanitizer build of the host.

Usage: stress_test.py TABWICK
"""
import json
import os
import random
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostproc  # noqa: E402
from hostproc import Host, frame  # noqa: E402

CLIENTS = 50
REQUESTS = 60  # per client
BROADCASTS = 200
TIMEOUT = 120  # generous: the sanitizer build is several times slower


class Browser:
    """Reads the host's stdout on a thread and sorts what arrives."""

    def __init__(self, host):
        self.host = host
        self.connected = 0
        self.disconnected = 0
        self.requests = []
        self.other = []
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while (body := self.host.out.next(timeout=TIMEOUT)) is not None:
            message = json.loads(body)
            with self.changed:
                kind = message["type"]
                if kind == "mcp_connected":
                    self.connected += 1
                elif kind == "mcp_disconnected":
                    self.disconnected += 1
                elif kind == "tool_request":
                    self.requests.append((message["method"], message["params"]))
                else:
                    self.other.append(message)
                self.changed.notify_all()

    def wait(self, predicate):
        with self.changed:
            if not self.changed.wait_for(predicate, TIMEOUT):
                raise AssertionError("the browser peer waited in vain")


def send_requests(client, index, rng):
    """The client's requests, some with their length and body split over several writes."""
    for i in range(REQUESTS):
        params = {"i": i, "pad": "r" * rng.randrange(300)}
        body = {"method": f"client{index}", "params": params} if i % 2 else [f"client{index}", params]
        data = frame(json.dumps(body))
        pieces = (data[:1], data[1:3], data[3:6], data[6:]) if i % 7 == 0 else (data,)
        for piece in pieces:
            client.sock.sendall(piece)


def broadcast_body(n, rng):
    return json.dumps({"type": "tool_response" if n % 2 else "notification", "n": n,
                       "pad": "b" * rng.randrange(8192)})


class Stress(unittest.TestCase):
    def start(self, h):
        browser = Browser(h)
        clients = [h.connect() for _ in range(CLIENTS)]
        browser.wait(lambda: browser.connected == CLIENTS)
        return browser, clients

    def test_fifty_clients_at_once(self):
        rng = random.Random(1)
        with Host(level="info") as h:
            browser, clients = self.start(h)
            senders = [threading.Thread(target=send_requests, args=(c, i, random.Random(i)))
                       for i, c in enumerate(clients)]
            for t in senders:
                t.start()
            expected = []
            for n in range(BROADCASTS):
                body = broadcast_body(n, rng)
                expected.append(json.dumps({k: v for k, v in sorted(json.loads(body).items())
                                            if k != "type"}, separators=(",", ":")).encode())
                h.send(body)
            for t in senders:
                t.join(TIMEOUT)

            # Every broadcast reached every client whole and in order.
            for c in clients:
                got = [c.next(TIMEOUT) for _ in range(BROADCASTS)]
                self.assertEqual(got, expected)
            # Every request reached the browser once, each client's in its order.
            browser.wait(lambda: len(browser.requests) == CLIENTS * REQUESTS)
            per_client = {}
            for method, params in browser.requests:
                per_client.setdefault(method, []).append(params["i"])
            self.assertEqual(per_client, {f"client{i}": list(range(REQUESTS)) for i in range(CLIENTS)})

            for c in clients:
                c.close()
            browser.wait(lambda: browser.disconnected == CLIENTS)
            h.wait_until(lambda log: sum("Cleaned up MCP client" in line for line in log) == CLIENTS,
                         timeout=TIMEOUT)
            log = h.log()
            ids = sorted(int(line.split("(client ")[1].split(")")[0])
                         for line in log if "Accepted new MCP connection" in line)
            self.assertEqual(ids, list(range(1, CLIENTS + 1)))
            remaining = [int(line.rsplit(" ", 1)[1]) for line in log if "Remaining clients" in line]
            self.assertEqual(min(remaining), 0)
            self.assertEqual(browser.other, [])
            self.assertEqual(h.finish(TIMEOUT), (0, ""))
            self.assertEqual([line for line in log if line.startswith(("ERROR", "WARN"))], [])

    def test_sigint_in_the_middle(self):
        rng = random.Random(2)
        with Host(level="info") as h:
            browser, clients = self.start(h)
            senders = [threading.Thread(target=self.send_until_closed, args=(c, i), daemon=True)
                       for i, c in enumerate(clients)]
            for t in senders:
                t.start()
            for n in range(BROADCASTS // 4):
                h.send(broadcast_body(n, rng))
            browser.wait(lambda: len(browser.requests) > CLIENTS)
            path = h.socket_path
            h.interrupt()
            self.assertEqual(h.proc.wait(TIMEOUT), 0)
            self.assertFalse(os.path.exists(path))
            self.assertIn("INFO Received shutdown signal", h.log())
            self.assertEqual(h.finish(TIMEOUT)[1], "")

    @staticmethod
    def send_until_closed(client, index):
        try:
            for i in range(100000):
                client.sock.sendall(frame(json.dumps({"method": f"c{index}", "params": i})))
        except OSError:
            pass


if __name__ == "__main__":
    hostproc.TABWICK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)

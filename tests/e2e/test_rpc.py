"""The RPC envelope of one node, spoken to in raw HTTP: the token, the body forms, hostile bodies, the
HTTP forms the server must take, the port and the stop."""

import json
import os
import random
import re
import socket
import stat
import unittest

import driver

UNAUTHORIZED = b'{"error":"unauthorized"}'
GETBLOCKCOUNT = b'{"method":"getblockcount","params":[]}'
IO_TIMEOUT = 120 * driver.TIME_SCALE


def request(body=b"", headers=(), method="POST", length=True):
    """The bytes of one request; `headers` are whole header lines."""
    lines = [f"{method} / HTTP/1.1", "Host: localhost", *headers]
    if length:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def authorization(node):
    return f"Authorization: Bearer {node.token()}"


def read_to_end(sock):
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


class Reply:
    def __init__(self, raw):
        head, sep, self.body = raw.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"no end of the reply's headers in {raw[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        self.status = int(parts[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        if "content-length" in self.headers:
            self.body = self.body[:int(self.headers["content-length"])]

    def envelope(self):
        return json.loads(self.body)


def exchange(node, data):
    """Sends `data` on a new connection and reads the reply until the server closes."""
    with socket.create_connection(("127.0.0.1", node.rpcport), timeout=IO_TIMEOUT) as s:
        s.sendall(data)
        return Reply(read_to_end(s))


class EnvelopeTest(driver.NodeTest):
    def setUp(self):
        super().setUp()
        self.a = self.node("a")

    def served(self, body, headers=None, method="POST"):
        """The envelope of an authorised request with `body`, which must be answered with 200."""
        reply = exchange(self.a, request(body, headers or [authorization(self.a)], method=method))
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.headers.get("content-type"), "application/json")
        self.assertRegex(reply.headers.get("date", ""), r"\A[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\Z")
        return reply.envelope()

    def assert_alive(self):
        self.assertEqual(self.served(GETBLOCKCOUNT), {"error": None, "result": 0})


class Authorization(EnvelopeTest):
    def test_token_forms(self):
        token = self.a.token()
        other = "0" * 64 if token != "0" * 64 else "1" * 64
        rows = [
            ("no Authorization header", [], 401),
            ("name in lower case", [f"authorization: Bearer {token}"], 200),
            ("name in capitals", [f"AUTHORIZATION: Bearer {token}"], 200),
            ("a wrong header, then a right one", [f"Authorization: Bearer {other}", f"Authorization: Bearer {token}"], 200),
            ("bearer in lower case", [f"Authorization: bearer {token}"], 401),
            ("a trailing space", [f"Authorization: Bearer {token} "], 401),
            ("the token alone", [f"Authorization: {token}"], 401),
            ("a name of 14 bytes", [f"Authorizations: Bearer {token}"], 401),
        ]
        for what, headers, status in rows:
            with self.subTest(what):
                reply = exchange(self.a, request(GETBLOCKCOUNT, headers))
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.headers.get("content-type"), "application/json")
                if status == 401:
                    self.assertEqual(reply.body, UNAUTHORIZED)
                else:
                    self.assertEqual(reply.body, b'{"error":null,"result":0}')
        with self.subTest("refused whatever the body"):
            reply = exchange(self.a, request(b"\xff not even json"))
            self.assertEqual((reply.status, reply.body), (401, UNAUTHORIZED))

    def test_a_restart_makes_a_new_token(self):
        cookie = os.path.join(self.a.netdir, ".cookie")
        old = self.a.token()
        self.a.stop()
        self.a.start()
        with open(cookie, "rb") as f:
            raw = f.read()
        self.assertRegex(raw, rb"\A[0-9a-f]{64}\Z")
        self.assertNotEqual(raw.decode(), old)
        if not driver.UNDER_WINE:  # wine gives Windows files the mode it likes
            self.assertEqual(stat.S_IMODE(os.stat(cookie).st_mode), 0o600)
        reply = exchange(self.a, request(GETBLOCKCOUNT, [f"Authorization: Bearer {old}"]))
        self.assertEqual((reply.status, reply.body), (401, UNAUTHORIZED))
        self.assert_alive()


class Bodies(EnvelopeTest):
    def test_body_forms(self):
        genesis = driver.genesis_hash()
        rows = [
            ("an empty body", b"", None, re.compile(r".+ at line 1 column 1\Z")),
            ("an empty array", b"[]", None, "Unknown command ''. Try help."),
            ("a bare number", b"5", None, "Unknown command ''. Try help."),
            ("a number as parameter", b'{"method":"getblockhash","params":[0]}', genesis, None),
            ("params not an array", b'{"method":"getblockhash","params":"x"}', None, "missing <height>"),
            ("params not an array, served", b'{"method":"getblockcount","params":"x"}', 0, None),
            ("other members ignored", b'{"id":7,"method":"getblockcount","jsonrpc":"2.0"}', 0, None),
            ("a \\xff byte", b'{"method":"getblockcount\xff"}', None, "stream did not contain valid UTF-8"),
            ("text after the value", b'{"method":"getblockcount"} x', None, re.compile(r".+ at line 1 column \d+\Z")),
        ]
        for what, body, result, error in rows:
            with self.subTest(what):
                envelope = self.served(body)
                self.assertEqual(set(envelope), {"error", "result"})
                self.assertEqual(envelope["result"], result)
                if isinstance(error, re.Pattern):
                    self.assertIsInstance(envelope["error"], str)
                    self.assertRegex(envelope["error"], error)
                else:
                    self.assertEqual(envelope["error"], error)

        with self.subTest("deep nesting"):
            envelope = self.served(b"[" * 100_000)
            self.assertIsNone(envelope["result"])
            self.assertIsInstance(envelope["error"], str)
            self.assertTrue(envelope["error"])
            self.assert_alive()
        with self.subTest("only the first ten million bytes are read"):
            body = b'{"method":"getblockcount"}' + b" " * 10_000_000 + b"x"
            self.assertEqual(self.served(body), {"error": None, "result": 0})
            self.assert_alive()


def peak_memory(pid):
    """(resident now, resident peak) in bytes from /proc."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) * 1024
    return values["VmRSS"], values["VmHWM"]


class Garbage(EnvelopeTest):
    SIZE = 30 * 1024 * 1024

    def send_garbage(self, data):
        """Sends all of `data` unless the server closes first -> the reply, or None after a close."""
        with socket.create_connection(("127.0.0.1", self.a.rpcport), timeout=IO_TIMEOUT) as s:
            try:
                s.sendall(data)
                raw = read_to_end(s)
            except (ConnectionResetError, BrokenPipeError):
                return None
        return Reply(raw) if raw else None

    def assert_error_or_close(self, reply):
        if reply is None:
            return
        if reply.status != 200:
            self.assertGreaterEqual(reply.status, 400)
            return
        envelope = reply.envelope()
        self.assertIsNone(envelope["result"])
        self.assertIsInstance(envelope["error"], str)

    def test_thirty_megabytes(self):
        measure = not driver.UNDER_WINE and not driver.SANITIZED and os.path.exists("/proc/self/status")
        if measure:
            before, _ = peak_memory(self.a.process.pid)
        garbage = random.Random(24).randbytes(self.SIZE)
        # Raw bytes where a request should be, then the same as an authorised request's body.
        head = request(b"", [authorization(self.a), f"Content-Length: {self.SIZE}"], length=False)
        for what, data in (("raw", garbage), ("as a body", head + garbage)):
            with self.subTest(what):
                self.assert_error_or_close(self.send_garbage(data))
                self.assert_alive()
        if measure:
            _, peak = peak_memory(self.a.process.pid)
            print(f"memory: {before / 2**20:.1f} MB before, peak {peak / 2**20:.1f} MB", flush=True)
            self.assertLess(peak - before, 50 * 2**20)


class HttpForms(EnvelopeTest):
    def test_forms(self):
        ok = (200, {"error": None, "result": 0})
        with self.subTest("GET"):
            self.assertEqual(self.served(GETBLOCKCOUNT, method="GET"), ok[1])
        with self.subTest("another method and path"):
            data = request(GETBLOCKCOUNT, [authorization(self.a)]).replace(b"POST / ", b"PUT /any/path?x=1 ", 1)
            reply = exchange(self.a, data)
            self.assertEqual((reply.status, reply.envelope()), ok)
        with self.subTest("chunked"):
            body = b"10\r\n" + GETBLOCKCOUNT[:16] + b"\r\n" + f"{len(GETBLOCKCOUNT) - 16:x}".encode() + b"\r\n" + \
                GETBLOCKCOUNT[16:] + b"\r\n0\r\n\r\n"
            reply = exchange(self.a, request(body, [authorization(self.a), "Transfer-Encoding: chunked"], length=False))
            self.assertEqual((reply.status, reply.envelope()), ok)
        with self.subTest("Expect: 100-continue"):
            reply = self.expect_continue()
            self.assertEqual((reply.status, reply.envelope()), ok)

    def expect_continue(self):
        """Sends the head, waits for the interim reply, which must come first, then sends the body."""
        head = request(b"", [authorization(self.a), "Expect: 100-continue", f"Content-Length: {len(GETBLOCKCOUNT)}"],
                       length=False)
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        with socket.create_connection(("127.0.0.1", self.a.rpcport), timeout=IO_TIMEOUT) as s:
            s.sendall(head)
            got = b""
            while len(got) < len(interim):
                data = s.recv(len(interim) - len(got))
                if not data:
                    break
                got += data
            self.assertEqual(got, interim)
            s.sendall(GETBLOCKCOUNT)
            return Reply(read_to_end(s))


class Ports(driver.NodeTest):
    def test_rpc_port_taken_at_start(self):
        a = self.node("a")
        a.stop()
        cookie = os.path.join(a.netdir, ".cookie")
        with open(cookie, "rb") as f:
            token = f.read()
        written = os.stat(cookie).st_mtime_ns
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            a.rpcport = holder.getsockname()[1]
            a.start(wait=False)
            self.assertEqual(a.wait_exit(driver.START_TIMEOUT), 1)
        self.assertTrue(a.stderr_text().startswith(f"Cannot open RPC port 127.0.0.1:{a.rpcport}: "), a.stderr_text())
        self.assertNotIn("running on", a.stdout_text())
        with open(cookie, "rb") as f:
            self.assertEqual(f.read(), token)
        self.assertEqual(os.stat(cookie).st_mtime_ns, written)

    def test_stop(self):
        a = self.node("a")
        reply = exchange(a, request(b'{"method":"stop","params":[]}', [authorization(a)]))
        self.assertEqual((reply.status, reply.body), (200, b'{"error":null,"result":"Fenk is stopping"}'))
        self.assertEqual(a.wait_exit(driver.STOP_TIMEOUT), 0)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", a.rpcport), timeout=IO_TIMEOUT).close()


class IdleConnections(driver.NodeTest):
    # Far below the 30 s a silent connection may take over its request: an answer inside it shows
    # that the idle connections did not keep the client out.
    ANSWER_SECONDS = 15

    def test_idle_connections_do_not_shut_out_the_client(self):
        a = self.node("a")
        half_header = f"POST / HTTP/1.1\r\n{authorization(a)}\r\nContent-Le".encode()
        idle = []
        try:
            for i in range(100 + 32):
                s = socket.create_connection(("127.0.0.1", a.rpcport), timeout=IO_TIMEOUT)
                idle.append(s)
                if i >= 100:
                    s.sendall(half_header)
            info = a.cli("getinfo", timeout=self.ANSWER_SECONDS)
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertEqual(json.loads(info.stdout)["blocks"], 0)
            stopped = a.cli("stop", timeout=self.ANSWER_SECONDS)
            self.assertEqual((stopped.returncode, stopped.stdout.strip()), (0, "Fenk is stopping"), stopped.stderr)
            self.assertEqual(a.wait_exit(driver.STOP_TIMEOUT), 0)
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main()

"""The binary as its own command-line client: against a real node, with no node, with its help and
option faults, and against a small fake server for the odd replies."""

import json
import os
import socket
import threading
import unittest

import driver

NOT_RUNNING = "Fenk does not seem to be running.\n"
IO_TIMEOUT = 60 * driver.TIME_SCALE

USAGE = "\n".join([
    "Run a node:        fenkd [options]",
    "Send a command:    fenkd [options] <command> [arguments]      (try: fenkd help)",
    "",
    "Options",
    "  -datadir=<dir>       where to keep the block chain and wallet",
    "  -addnode=<host>      also connect to this peer",
    "  -connect=<host>      connect only to this peer",
    "  -port=<n>            listen on this port (default 9483)",
    "  -rpcport=<n>         local command port (default 9482)",
    "  -nolisten            do not accept incoming connections",
    "  -gen                 mine",
    "  -threads=<n>         number of mining threads",
    "  -solo                mine even with no connections (to start a new network)",
    "  -testnet, -regtest   use a test network",
])
HELP_REQUEST_OUTPUT = f"fenkd {driver.VERSION}\n\n{USAGE}\n"

HELP_LINES = [
    ("getinfo", "overview of this node"),
    ("getblockcount", "height of the best chain"),
    ("getblockhash <height>", ""),
    ("getblock <hash>", ""),
    ("gettransaction <txid>", "a wallet or memory pool transaction"),
    ("gettxoutsetinfo", "count and total of all unspent coins"),
    ("getmininginfo", ""),
    ("getpeerinfo", ""),
    ("getdeploymentinfo", "state of network upgrades"),
    ("getbalance", ""),
    ("getnewaddress [label]", ""),
    ("listaddresses", ""),
    ("validateaddress <address>", ""),
    ("listtransactions [count]", ""),
    ("sendtoaddress <address> <amount> [note] [passphrase]", ""),
    ("sendrawtransaction <hex>", ""),
    ("setgenerate <true|false> [threads]", "turn mining on or off"),
    ("encryptwallet <new passphrase> [old passphrase]", ""),
    ("dumpphrase [passphrase]", "show the 24-word recovery phrase"),
    ("restorewallet <24 words>", "replace the wallet (the old file is kept)"),
    ("backupwallet <file>", ""),
    ("addnode <host[:port]>", ""),
    ("generate <count>", "mine instantly (regtest only)"),
    ("stop", ""),
]
HELP_TEXT = "\n".join(usage.ljust(37) + description if description else usage for usage, description in HELP_LINES)


class FakeServer:
    """Listens on a loopback port; answers one connection with `reply` after reading a whole request
    (headers and the body its length announces); keeps the bytes it received."""

    def __init__(self, reply):
        self.reply = reply
        self.received = b""
        self.error = None
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(IO_TIMEOUT)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.settimeout(IO_TIMEOUT)
                while not self._complete():
                    data = conn.recv(65536)
                    if not data:
                        break
                    self.received += data
                conn.sendall(self.reply)
        except OSError as e:
            self.error = e
        finally:
            self.listener.close()

    def _complete(self):
        head, sep, body = self.received.partition(b"\r\n\r\n")
        if not sep:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value.strip())
        return True

    def join(self):
        self.thread.join(IO_TIMEOUT)
        self.listener.close()


def reply_bytes(body, status="200 OK", headers=("Content-Type: application/json",)):
    if isinstance(body, str):
        body = body.encode()
    head = [f"HTTP/1.1 {status}", *headers]
    if not any(h.lower().startswith("transfer-encoding") for h in headers):
        head.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


class ClientTest(driver.NodeTest):
    def run_client(self, *args):
        return driver.run_binary(list(args), cwd=self.work)

    def assert_outcome(self, result, code, stdout="", stderr=""):
        self.assertEqual((result.returncode, result.stdout, result.stderr), (code, stdout, stderr))

    def folder_with_cookie(self, name, token):
        """A data folder holding only a .cookie with `token` (used as the main network's folder)."""
        folder = os.path.join(self.work, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, ".cookie"), "wb") as f:
            f.write(token.encode())
        return folder


class AgainstANode(ClientTest):
    def test_commands(self):
        a = self.node("a")
        genesis = driver.genesis_hash()
        with self.subTest("getblockhash prints the hash unquoted"):
            self.assert_outcome(a.cli("getblockhash", "0"), 0, genesis + "\n")
        with self.subTest("getblock prints pretty JSON with sorted keys"):
            result = a.cli("getblock", genesis)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            block = json.loads(result.stdout)
            self.assertEqual(result.stdout, json.dumps(block, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
            self.assertEqual((block["hash"], block["height"], block["active"]), (genesis, 0, True))
        with self.subTest("a number prints as JSON"):
            self.assert_outcome(a.cli("getblockcount"), 0, "0\n")
        with self.subTest("a command in capitals"):
            self.assert_outcome(a.cli("GETINFO"), 1, "", "Unknown command 'GETINFO'. Try help.\n")
        with self.subTest("a stale .cookie"):
            old = a.token()
            # Another folder holding a token the node no longer takes: the node's previous one.
            stale = self.folder_with_cookie("stale", old)
            a.stop()
            a.start()
            self.assertNotEqual(a.token(), old)
            self.assert_outcome(self.run_client(f"-datadir={stale}", f"-rpcport={a.rpcport}", "getblockcount"),
                                1, "", "unauthorized\n")


class WithoutANode(ClientTest):
    def test_no_node(self):
        port = driver.free_port()
        with_cookie = self.folder_with_cookie("with-cookie", "0" * 64)
        empty = os.path.join(self.work, "empty")
        os.makedirs(empty)
        with self.subTest("nothing listening"):
            self.assert_outcome(self.run_client(f"-datadir={with_cookie}", f"-rpcport={port}", "getinfo"),
                                1, "", NOT_RUNNING)
        with self.subTest("no .cookie"):
            self.assert_outcome(self.run_client(f"-datadir={empty}", f"-rpcport={port}", "getinfo"), 1, "", NOT_RUNNING)
        with self.subTest("help needs no node"):
            result = self.run_client(f"-datadir={empty}", f"-rpcport={port}", "help")
            self.assert_outcome(result, 0, HELP_TEXT + "\n")
            self.assertEqual(len(result.stdout.splitlines()), 24)

    def test_help_and_option_faults(self):
        port = driver.free_port()
        folder = os.path.join(self.work, "d")
        base = [f"-datadir={folder}", f"-rpcport={port}"]
        for args in (["--help"], ["-h"], ["-version"], ["getinfo", "h"]):
            with self.subTest(args=args):
                self.assert_outcome(self.run_client(*base, *args), 0, HELP_REQUEST_OUTPUT)
        for args, message in ((["-help"], "Unknown option -help"), (["-port=65536"], "-port needs a number"),
                              (["-"], "Unknown option -")):
            with self.subTest(args=args):
                self.assert_outcome(self.run_client(*base, *args, "getinfo"), 1, "", f"{message}\n\n{USAGE}\n")
        self.assertFalse(os.path.exists(folder))


class AgainstAFakeServer(ClientTest):
    TOKEN = "5e" * 32

    def call(self, reply, *words, token=TOKEN):
        """Runs the client against a fake server answering `reply` -> (result, bytes the server got)."""
        server = FakeServer(reply)
        folder = self.folder_with_cookie("d", token)
        try:
            result = self.run_client(f"-datadir={folder}", f"-rpcport={server.port}", *words)
        finally:
            server.join()
        self.assertIsNone(server.error)
        return result, server.received

    def test_request(self):
        # No network option before the words: the data folder itself holds the .cookie (there is none
        # in its regtest folder), and -regtest after the first word is a parameter. The token is sent
        # as the file holds it, a line end included; a number is sent as a string.
        rows = [
            ("getinfo -regtest", ["getinfo", "-regtest"], self.TOKEN, b'{"method":"getinfo","params":["-regtest"]}'),
            ("a .cookie with a line end", ["getblockhash", "5"], self.TOKEN + "\n",
             b'{"method":"getblockhash","params":["5"]}'),
        ]
        for what, words, token, body in rows:
            with self.subTest(what):
                result, received = self.call(reply_bytes('{"error":null,"result":"fine"}'), *words, token=token)
                self.assert_outcome(result, 0, "fine\n")
                self.assertEqual(received, b"POST / HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                                 token.encode() + b"\r\nContent-Type: application/json\r\nContent-Length: " +
                                 str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def test_odd_replies(self):
        chunked_body = b'{"result":"abcdefghijklm"}'
        self.assertEqual(len(chunked_body), 0x1a)
        rows = [
            ("chunked in capitals", reply_bytes(b"1a\r\n" + chunked_body + b"\r\n0\r\n\r\n",
                                                headers=("Transfer-Encoding: Chunked",)), 0, "abcdefghijklm\n", ""),
            ("no blank line", b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 1, "", "bad reply from Fenk\n"),
            ("an error that is no text", reply_bytes('{"error":{"code":1},"result":null}'), 1, "", '{"code":1}\n'),
            ("a 401 refusal", reply_bytes('{"error":"unauthorized"}', status="401 Unauthorized"), 1, "",
             "unauthorized\n"),
            ("a 401 status is not examined", reply_bytes('{"error":null,"result":[1,{"b":2,"a":[]}]}',
                                                          status="401 Unauthorized"),
             0, '[\n  1,\n  {\n    "a": [],\n    "b": 2\n  }\n]\n', ""),
            ("no result", reply_bytes("{}"), 0, "null\n", ""),
        ]
        for what, reply, code, stdout, stderr in rows:
            with self.subTest(what):
                result, _ = self.call(reply, "getinfo")
                self.assert_outcome(result, code, stdout, stderr)


if __name__ == "__main__":
    unittest.main()

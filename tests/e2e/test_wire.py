"""The wire rows: one listening node on loopback and the raw peer of rawpeer.py.

Loopback is never banned, so every case can connect again. The row "version, then silence" takes 20 s
and runs in its own thread beside the others; the merkle-root row has a node of its own, because the
block's header stays the node's best header afterwards.
"""

import os
import socket
import struct
import threading
import time
import unittest

import driver
import rawpeer
from rawpeer import RawPeer

# The node ends a connection whose handshake is not complete after 20 s; a faulty frame must close it
# well before that, or the close says nothing about the fault.
CLOSE_TIMEOUT = 15.0
HANDSHAKE_LIMIT_SECONDS = 20.0
MAIN_MAGIC = bytes.fromhex("f9666534")


def padded(payload, size):
    """`payload` with bytes after it up to `size` (a receiver ignores what follows the user agent)."""
    return payload + b"\xa5" * (size - len(payload))


class SilentPeer(threading.Thread):
    """Sends "version" and then nothing; notes how long the node keeps the connection."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.closed = False
        self.elapsed = None
        self.error = None

    def run(self):
        try:
            with RawPeer(self.port) as peer:
                start = peer.connected_at
                peer.read_node_version()
                peer.send("version", peer.version())
                self.closed = peer.wait_closed(HANDSHAKE_LIMIT_SECONDS + 40)
                self.elapsed = time.monotonic() - start
        except Exception as e:  # reported by the test
            self.error = e


class WireTest(driver.NodeTest):

    # ---- helpers -------------------------------------------------------------------------------

    def assert_alive(self, node, what):
        """A fresh connection completes the handshake and gets its "pong"."""
        with RawPeer(node.port) as peer:
            peer.handshake()
            self.assertIsNotNone(peer.ping(), f"{what}: no pong on a new connection")

    def assert_closed(self, peer, what):
        self.assertTrue(peer.wait_closed(CLOSE_TIMEOUT), f"{what}: the node kept the connection open")

    def assert_no_stderr(self, node, mark, what):
        self.assertEqual(node.stderr_text()[mark:], "", f"{what}: a line on standard error")

    def assert_disconnect_line(self, node, mark, port, reason, what):
        """Standard error gained exactly the "disconnecting" line of this peer with `reason`."""
        line = f"disconnecting 127.0.0.1:{port}: {reason}\n"
        driver.wait_until(lambda: node.stderr_text()[mark:] != "", 10, f"{what}: the line {line!r}")
        self.assertEqual(node.stderr_text()[mark:], line, what)

    # ---- the rows on one node ------------------------------------------------------------------

    def test_wire(self):
        node = self.node("wire", listen=True)
        silent = SilentPeer(node.port)
        silent.start()
        try:
            for name, row in [("closed quietly", self.closed_quietly),
                              ("accepted", self.accepted),
                              ("decode error and count limits", self.punished),
                              ("repeated version", self.repeated_version),
                              ("addr of an inbound peer", self.addr_of_inbound_peer)]:
                with self.subTest(row=name):
                    row(node)
        finally:
            silent.join(HANDSHAKE_LIMIT_SECONDS + 60)
        with self.subTest(row="version, then silence"):
            self.assertIsNone(silent.error)
            self.assertTrue(silent.closed, "a peer silent after its version was never disconnected")
            self.assertGreaterEqual(silent.elapsed, HANDSHAKE_LIMIT_SECONDS,
                                    "a peer silent after its version was disconnected before 20 s")
        # Nothing else on standard error: the five punished peers' lines only.
        lines = node.stderr_text().splitlines()
        self.assertEqual(len(lines), 5, lines)
        self.assertTrue(all(line.startswith("disconnecting 127.0.0.1:") for line in lines), lines)

    def closed_quietly(self, node):
        def wrong_magic(peer):
            peer.read_node_version()
            peer.send_raw(rawpeer.frame("version", peer.version(), magic=MAIN_MAGIC))

        def bad_checksum(peer):
            peer.read_node_version()
            other = rawpeer.sha256d(b"another payload")[:4]
            peer.send_raw(rawpeer.frame("version", peer.version(), checksum=other))

        def oversized_before_handshake(peer):
            peer.read_node_version()
            peer.send("version", padded(peer.version(), rawpeer.HANDSHAKE_LIMIT + 1))

        def oversized_header_after_handshake(peer):
            peer.handshake()
            self.assertIsNotNone(peer.ping())
            # The header alone: the node must close without waiting for the payload.
            peer.send_raw(rawpeer.frame("ping", b"", length=rawpeer.PAYLOAD_LIMIT + 1,
                                        checksum=rawpeer.sha256d(b"")[:4]))

        def ping_before_version(peer):
            peer.read_node_version()
            peer.send("ping", struct.pack("<Q", 7))

        def foreign_genesis(peer):
            peer.read_node_version()
            peer.send("version", peer.version(genesis=rawpeer.sha256d(b"another network")))

        def own_nonce(peer):
            nonce = peer.read_node_version()["nonce"]
            peer.send("version", peer.version(nonce=nonce))

        for name, act in [("wrong magic", wrong_magic), ("bad checksum", bad_checksum),
                          ("1025 bytes before the handshake", oversized_before_handshake),
                          ("a header of 4,200,001 after the handshake", oversized_header_after_handshake),
                          ("ping before version", ping_before_version),
                          ("foreign genesis hash", foreign_genesis), ("the node's own nonce", own_nonce)]:
            with self.subTest(case=name):
                mark = len(node.stderr_text())
                with RawPeer(node.port) as peer:
                    act(peer)
                    self.assert_closed(peer, name)
                self.assert_alive(node, name)
                self.assert_no_stderr(node, mark, name)

    def accepted(self, node):
        mark = len(node.stderr_text())
        with self.subTest(case="a version padded to 1024 bytes"):
            with RawPeer(node.port) as peer:
                peer.read_node_version()
                peer.send("version", padded(peer.version(), rawpeer.HANDSHAKE_LIMIT))
                peer.send("verack")
                self.assertIsNotNone(peer.wait_for("verack"), "no verack")
                self.assertIsNotNone(peer.ping(), "no pong")
        with RawPeer(node.port) as peer:
            peer.handshake()
            with self.subTest(case="a ping of 4,200,000 bytes"):
                payload = struct.pack("<Q", 0x0102030405060708) + os.urandom(rawpeer.PAYLOAD_LIMIT - 8)
                self.assertEqual(peer.ping(payload=payload, timeout=60), payload[:8])
            for field in [b"ping" + b"\0" * 8, b"ping\0" + b"junk\x01\x02\xff"]:
                with self.subTest(case=f"command field {field!r}"):
                    nonce = struct.pack("<Q", int.from_bytes(os.urandom(8), "little"))
                    peer.send(field, nonce)
                    pong = peer.wait_for("pong", match=lambda m, n=nonce: m.payload == n)
                    self.assertIsNotNone(pong, "no pong")
        self.assert_no_stderr(node, mark, "accepted messages")

    def punished(self, node):
        def random_hash():
            return os.urandom(32)

        rows = [
            ("inv", rawpeer.compact_size(2) + os.urandom(40), "decode error: count exceeds data"),
            ("inv", rawpeer.inv_payload([(rawpeer.INV_TX, random_hash()) for _ in range(1001)]), "too many items"),
            ("headers", rawpeer.headers_payload([os.urandom(88) for _ in range(2001)]), "too many headers"),
            ("getheaders", rawpeer.hashes_payload([random_hash() for _ in range(201)]), "locator too long"),
        ]
        for command, payload, reason in rows:
            with self.subTest(case=reason):
                mark = len(node.stderr_text())
                with RawPeer(node.port) as peer:
                    peer.handshake()
                    peer.send(command, payload)
                    self.assert_closed(peer, reason)
                    self.assert_disconnect_line(node, mark, peer.local_port, reason, reason)
                self.assert_alive(node, f"after {reason}")

    def repeated_version(self, node):
        mark = len(node.stderr_text())
        with RawPeer(node.port) as peer:
            peer.handshake()
            for _ in range(4):
                peer.send("version", peer.version())
            self.assertIsNotNone(peer.ping(), "no pong after four repeated versions")
            self.assert_no_stderr(node, mark, "four repeated versions")
            peer.send("version", peer.version())
            self.assert_closed(peer, "a fifth repeated version")
            self.assert_disconnect_line(node, mark, peer.local_port, "repeated version", "a fifth repeated version")
        self.assert_alive(node, "after repeated versions")

    def addr_of_inbound_peer(self, node):
        # A port that the harness holds, so that when the node dials the announced address it reaches
        # only this socket; its two bytes differ, so the byte order shows.
        held = None
        for _ in range(20):
            candidate = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            candidate.bind(("127.0.0.1", 0))
            port = candidate.getsockname()[1]
            if port & 0xFF != port >> 8:
                held = candidate
                break
            candidate.close()
        self.assertIsNotNone(held, "no port with two different bytes")
        held.listen(8)
        try:
            with RawPeer(node.port) as announcer, RawPeer(node.port) as asker:
                announcer.handshake(listen_port=port)
                asker.handshake()
                asker.send("getaddr")
                reply = asker.wait_for("addr")
                self.assertIsNotNone(reply, "no addr in answer to getaddr")
                entries = rawpeer.parse_addr(reply.payload)
                wanted = rawpeer.ipv4_mapped("127.0.0.1") + struct.pack("<H", port)
                self.assertIn(wanted, [e["raw"][8:] for e in entries],
                              f"127.0.0.1:{port} missing from {entries}")
        finally:
            held.close()

    # ---- the merkle-root row, on a node of its own ---------------------------------------------

    @unittest.skipUnless(rawpeer.HAVE_ARGON2, "the cryptography package (48 or later) is missing: "
                         "the raw peer cannot make proof of work")
    def test_block_with_wrong_merkle_root(self):
        node = self.node("merkle", listen=True)
        genesis_hex = node.rpc("getblockhash", 0)
        genesis_time = node.rpc("getblock", genesis_hex)["time"]
        mark = len(node.stderr_text())
        with RawPeer(node.port) as peer:
            peer.handshake()
            genesis = peer.node_version["genesis"]
            self.assertEqual(rawpeer.hash_hex(genesis), genesis_hex)
            coinbase = rawpeer.coinbase_tx(1, 2_500_000_000, bytes(28))
            wrong_root = rawpeer.sha256d(b"not the merkle root of this block")
            header = rawpeer.grind_header(1, genesis, wrong_root, max(int(time.time()), genesis_time + 1))
            peer.send("block", rawpeer.block_bytes(header, [coinbase]))
            self.assert_closed(peer, "a block with a wrong merkle root")
            self.assert_disconnect_line(node, mark, peer.local_port, "merkle root mismatch",
                                        "a block with a wrong merkle root")
        info = node.rpc("getinfo")
        self.assertEqual(info["blocks"], 0)
        self.assertEqual(info["bestblockhash"], genesis_hex)
        self.assertEqual(info["headers"], 1, "the block's header is no longer the best")


if __name__ == "__main__":
    unittest.main()

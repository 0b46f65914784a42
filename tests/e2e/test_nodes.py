"""Several regtest nodes on loopback: sync past one header batch, the reorganisation guard, a payment relayed
through a middle node, restarts, a hard kill while blocks are written, signals and the data-folder lock."""

import hashlib
import json
import os
import shutil
import signal
import tempfile
import threading
import unittest

import driver
from driver import Node, NodeTest, wait_until

AGENT = "/fenk:0.5.9/"
FIXTURE_BLOCKS = 2500  # more than one "headers" batch of 2000
LOCK_TEXT = "Another copy of Fenk is already using this data folder."
# Wine's timings mean nothing, so there the rows' bounds (10 s, 30 s) stretch like the driver's.
SCALE = driver.TIME_SCALE


def _binary_key():
    # A rebuilt binary may write another chain.db, so the fixture is keyed by the binary's bytes.
    digest = hashlib.sha256()
    with open(os.environ["FENK_E2E_BINARY"], "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()[:16]


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _drop_stale_fixtures(cache, current):
    # Chains of earlier binaries of this build; nothing runs them any more.
    prefix = f"chain{FIXTURE_BLOCKS}-"
    for name in os.listdir(cache):
        path = os.path.join(cache, name)
        if name.startswith(prefix) and path != current:
            shutil.rmtree(path, ignore_errors=True)


def chain_fixture(test):
    """The stopped data folder of a node holding FIXTURE_BLOCKS generated blocks, made once per binary.

    Parallel test processes may each build it; every build happens in a folder of its own and is renamed
    into place, so a finished fixture is never seen half-made, and the loser of the race drops its copy."""
    cache = driver.cache_dir()
    final = os.path.join(cache, f"chain{FIXTURE_BLOCKS}-{_binary_key()}")
    if os.path.isdir(final):
        return os.path.join(final, "data")
    building = tempfile.mkdtemp(prefix=".building-", dir=cache)
    try:
        node = Node(test, "fixture", datadir=os.path.join(building, "data"))
        node.start()
        made = 0
        while made < FIXTURE_BLOCKS:  # bounded: every round adds at least one block or fails
            step = min(250, FIXTURE_BLOCKS - made)
            hashes = node.rpc("generate", str(step))
            test.assertEqual(len(hashes), step, "generate made fewer blocks than asked")
            made += step
        test.assertEqual(node.rpc("getblockcount"), FIXTURE_BLOCKS)
        node.stop()
        try:
            os.rename(building, final)
        except OSError:
            if not os.path.isdir(final):
                raise
        _drop_stale_fixtures(cache, final)
    finally:
        shutil.rmtree(building, ignore_errors=True)
    return os.path.join(final, "data")


def copy_fixture(test, node_name):
    dest = os.path.join(test.work, f"{node_name}-data")
    shutil.copytree(chain_fixture(test), dest)
    return dest


def peer_row(node, addr=None, inbound=None):
    """The getpeerinfo row matching the given address and direction, or None."""
    for row in node.rpc("getpeerinfo"):
        if addr is not None and row["addr"] != addr:
            continue
        if inbound is not None and row["inbound"] != inbound:
            continue
        return row
    return None


def has_ping(row):
    return row is not None and isinstance(row["ping_ms"], int) and not isinstance(row["ping_ms"], bool)


def rpc_or_none(node, method, *params):
    try:
        return node.rpc(method, *params)
    except driver.RpcError:
        return None


def start_all(*starts):
    """Starts nodes at once (each item: node, extra arguments); returns when every banner is seen."""
    errors = []

    def run(node, extra):
        try:
            node.start(extra=extra)
        except BaseException as e:  # re-raised in the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=item) for item in starts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


class NodesTest(NodeTest):
    def connect_arg(self, node):
        return f"-connect=127.0.0.1:{node.port}"

    def test_sync_past_one_batch_then_restart(self):
        a = Node(self, "A", listen=True, datadir=copy_fixture(self, "A"))
        a.start()
        tip = a.rpc("getblockhash", str(FIXTURE_BLOCKS))
        a_addr = f"127.0.0.1:{a.port}"

        b = Node(self, "B")
        b.start(extra=[self.connect_arg(a)])
        wait_until(lambda: b.rpc("getblockcount") >= FIXTURE_BLOCKS, 120 * SCALE,
                   f"B reaches A's height {FIXTURE_BLOCKS}")
        self.assertEqual(b.rpc("getblockcount"), FIXTURE_BLOCKS)
        self.assertEqual(b.rpc("getblockhash", str(FIXTURE_BLOCKS)), tip)

        a_row, b_row = peer_row(a, inbound=True), peer_row(b, addr=a_addr, inbound=False)
        self.assertIsNotNone(a_row, "A lists B")
        self.assertIsNotNone(b_row, "B lists A")
        self.assertEqual(a_row["agent"], AGENT)
        self.assertEqual(b_row["agent"], AGENT)
        wait_until(lambda: has_ping(peer_row(a, inbound=True)) and has_ping(peer_row(b, addr=a_addr)),
                   30 * SCALE, "a numeric ping_ms on both sides")

        # Restart persistence: the address book keeps A, and B finds it again without -connect.
        cookie = _read(os.path.join(b.netdir, ".cookie"))
        b.stop()
        book = dict(json.loads(_read(os.path.join(b.netdir, "peers.json"))))
        self.assertIn(a_addr, book)
        self.assertGreater(book[a_addr]["ok"], 0, "A was reached")
        # The stopping node dialled nobody: a later `tried` would make the restart wait out a back-off.
        self.assertLessEqual(book[a_addr]["tried"], book[a_addr]["ok"], "no attempt after the last handshake")
        b.start()
        self.assertEqual(b.rpc("getblockcount"), FIXTURE_BLOCKS)
        self.assertEqual(b.rpc("getblockhash", str(FIXTURE_BLOCKS)), tip)
        self.assertNotEqual(_read(os.path.join(b.netdir, ".cookie")), cookie)
        wait_until(lambda: peer_row(b, addr=a_addr, inbound=False) is not None, 10 * SCALE,
                   "B dials A from its address book")

    def test_reorganisation_and_its_guard(self):
        a, b = Node(self, "A"), Node(self, "B", listen=True)
        start_all((a, ()), (b, ()))
        a_blocks = a.rpc("generate", "5")
        b.rpc("generate", "8")
        a.rpc("addnode", f"127.0.0.1:{b.port}")

        # A's five on-time blocks outweigh B's eight: 4 x 8 <= 7 x 5.
        wait_until(lambda: a.rpc("getinfo")["contested"] is True, 30 * SCALE, "A reports contested")
        info = a.rpc("getinfo")
        self.assertEqual(info["headers"], 5)
        self.assertEqual(info["blocks"], 5)
        self.assertEqual(info["bestblockhash"], a_blocks[-1])

        # One more block tips it: 4 x 9 > 7 x 5.
        b_tip = b.rpc("generate", "1")[-1]
        wait_until(lambda: a.rpc("getinfo")["bestblockhash"] == b_tip, 30 * SCALE, "A's tip becomes B's")
        info = a.rpc("getinfo")
        self.assertEqual((info["blocks"], info["headers"], info["contested"]), (9, 9, False))
        self.assertIs(a.rpc("getblock", a_blocks[-1])["active"], False)
        wait_until(lambda: a.rpc("getinfo")["immature"] == "0.00", 30 * SCALE, "A's immature sum drops to 0.00")

    def test_payment_through_a_middle_node(self):
        a, b, c = Node(self, "A"), Node(self, "B", listen=True), Node(self, "C")
        b.start()
        start_all((a, [self.connect_arg(b)]), (c, [self.connect_arg(b)]))
        wait_until(lambda: b.rpc("getinfo")["connections"] == 2, 30 * SCALE, "A and C connect to B")
        a.rpc("generate", "101")
        wait_until(lambda: all(n.rpc("getblockcount") == 101 for n in (a, b, c)), 60 * SCALE,
                   "all three at height 101")

        to_c = c.rpc("getnewaddress")
        wait_until(lambda: a.rpc("getbalance") != "0.00", 30 * SCALE, "A's first coinbase is spendable")
        txid = a.rpc("sendtoaddress", to_c, "1.5")

        pooled = None

        def c_has_it():
            nonlocal pooled
            pooled = rpc_or_none(c, "gettransaction", txid)
            return pooled is not None

        wait_until(c_has_it, 30 * SCALE, "the payment reaches C through B")
        self.assertEqual(pooled["confirmations"], 0)
        self.assertEqual(pooled["tx"]["txid"], txid)
        self.assertIn("fee", pooled)
        self.assertEqual([row["addr"] for row in c.rpc("getpeerinfo")], [f"127.0.0.1:{b.port}"])

        b.rpc("generate", "1")
        wait_until(lambda: c.rpc("getbalance") == "1.50", 30 * SCALE, "C's balance is 1.50")
        entries = [e for e in c.rpc("listtransactions") if e["txid"] == txid]
        self.assertEqual(len(entries), 1)
        self.assertEqual(entries[0]["confirmations"], 1)
        self.assertEqual(entries[0]["credit"], 150_000_000)

    def test_killed_mid_write(self):
        a = Node(self, "A")
        a.start()
        chain_db = os.path.join(a.netdir, "chain.db")
        before = os.stat(chain_db)
        outcome = {}

        def generate():
            try:
                outcome["hashes"] = a.rpc("generate", "200")
            except Exception as e:  # the connection dies with the node
                outcome["error"] = e

        caller = threading.Thread(target=generate, daemon=True)
        caller.start()

        seen = [(before.st_mtime_ns, before.st_size)]

        def written_a_while():
            # Twenty distinct states of the file: the kill lands among the blocks, not before the first.
            now = os.stat(chain_db)
            if (now.st_mtime_ns, now.st_size) != seen[-1]:
                seen.append((now.st_mtime_ns, now.st_size))
            return len(seen) > 20 or "hashes" in outcome

        wait_until(written_a_while, 30 * SCALE, "chain.db written during generate 200", interval=0.005)
        a.kill()
        caller.join(30)
        self.assertFalse(caller.is_alive(), "the generate call ends with the node")
        a.start()
        height = a.rpc("getblockcount")
        print(f"generate 200 {'had finished' if 'hashes' in outcome else 'was cut off'}; restarted at {height}")
        self.assertLessEqual(height, 200)
        stats = a.rpc("gettxoutsetinfo")
        self.assertEqual(stats["total"], stats["limit"])
        self.assertEqual(stats["height"], height)
        self.assertEqual(len(a.rpc("generate", "1")), 1)
        self.assertEqual(a.rpc("getblockcount"), height + 1)

    def test_signals(self):
        if driver.UNDER_WINE:
            self.skipTest("SIGINT and SIGTERM are POSIX signals; the Windows build has console events instead")
        by_int, by_term = Node(self, "INT"), Node(self, "TERM")
        start_all((by_int, ()), (by_term, ()))
        by_int.process.send_signal(signal.SIGINT)
        by_term.process.send_signal(signal.SIGTERM)
        self.assertEqual(by_int.wait_exit(10), 0)
        self.assertEqual(by_term.wait_exit(10), 0)

    def test_folder_lock(self):
        a = Node(self, "A")
        a.start()
        cookie_path = os.path.join(a.netdir, ".cookie")
        cookie = _read(cookie_path)
        second = Node(self, "A-again", datadir=a.datadir)
        second.start(wait=False)
        self.assertEqual(second.wait_exit(60 * SCALE), 1)
        self.assertIn(LOCK_TEXT, second.stderr_text())
        self.assertEqual(_read(cookie_path), cookie)
        self.assertEqual(a.rpc("getblockcount"), 0)  # the first node is untouched


if __name__ == "__main__":
    unittest.main()

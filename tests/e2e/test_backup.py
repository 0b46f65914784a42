"""backupwallet to what is not a regular file and to the node's own files: each is refused at once
with its text, the wallet lock is free again (the next wallet command is answered), and the node
stops with status 0."""

import os
import unittest

import driver

# Refusals come at once; this bound only keeps a backup that waits on its destination (holding the
# wallet lock) from hanging the test.
ANSWER_TIMEOUT = 30 * driver.TIME_SCALE
NOT_REGULAR = "Backup failed: Not a regular file"
IN_USE = "Backup failed: the destination is a file the node is using"


class Destinations(driver.NodeTest):
    def setUp(self):
        super().setUp()
        self.a = self.node("a")

    def backup_error(self, path, release=None):
        """The error text of backupwallet to `path`; `release` lets a backup that waits go on."""
        try:
            self.a.rpc("backupwallet", path, timeout=ANSWER_TIMEOUT)
        except driver.RpcError as e:
            return e.error
        except OSError:
            if release:
                release()
            raise AssertionError(f"backupwallet {path} was not answered within {ANSWER_TIMEOUT} s") from None
        raise AssertionError(f"backupwallet {path} was accepted")

    def assert_answers(self):
        self.assertEqual(self.a.rpc("getblockcount", timeout=ANSWER_TIMEOUT), 0)
        self.assertTrue(self.a.rpc("getnewaddress", "after", timeout=ANSWER_TIMEOUT))  # takes the wallet lock

    def test_refused_destinations(self):
        folder = os.path.join(self.work, "folder")
        os.mkdir(folder)
        pipe = os.path.join(self.work, "pipe")
        os.mkfifo(pipe, 0o600)
        # A copy into /dev/null would answer "ok" with nothing kept, and narrowing the device's mode
        # would lock every other program out of it: refused like any other device. (Under wine the
        # same paths reach the same pipe and device.)
        cases = [
            ("a folder", folder, NOT_REGULAR if driver.UNDER_WINE else "Backup failed: Is a directory"),
            ("a pipe that nobody reads", pipe, NOT_REGULAR),
            ("/dev/null", "/dev/null", NOT_REGULAR),
            ("the cookie", os.path.join(self.a.netdir, ".cookie"), IN_USE),
            ("the cookie by another name", os.path.join(self.a.netdir, ".", ".cookie"), IN_USE),
            ("the chain", os.path.join(self.a.netdir, "chain.db"), IN_USE),
        ]
        if driver.UNDER_WINE:
            cases.append(("the null device", "NUL", NOT_REGULAR))
        releases = {pipe: lambda: os.close(os.open(pipe, os.O_RDONLY | os.O_NONBLOCK))}
        token = self.a.token()
        for what, path, text in cases:
            with self.subTest(what):
                self.assertEqual(self.backup_error(path, releases.get(path)), text)
                self.assert_answers()
        self.assertEqual(self.a.token(), token)
        self.assertTrue(os.path.isdir(folder))

        copy = os.path.join(self.work, "copy.dat")
        self.assertEqual(self.a.rpc("backupwallet", copy), "ok")
        with open(copy, "rb") as f, open(os.path.join(self.a.netdir, "wallet.dat"), "rb") as w:
            self.assertEqual(f.read(), w.read())
        self.a.stop()


if __name__ == "__main__":
    unittest.main()

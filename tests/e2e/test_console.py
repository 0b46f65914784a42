"""The program's text on a terminal and on a pipe: the same characters either way, non-ASCII ones
included. Under wine a program whose output is a pseudo-terminal gets a Windows console (with the
console's own code page, 437), so there this shows the text reaching a console as typed."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import threading
import time
import unittest

import driver

FOLDER = "J\u00fcrgen \u20ac"  # the data folder's last part
# Wine's console draws each UTF-16 unit in a cell of its own, so a character above U+FFFF (a surrogate
# pair) comes out on its terminal as two replacement characters; these all lie below.
LABEL = "J\u00fcrgen n\u00f6te \u20ac \u03a9\u03bc\u03ad\u03b3\u03b1"
BAD_OPTION = "-J\u00fcrgen\u20ac"
# Wide enough that no line of ours wraps.
COLUMNS = 1000
# What a console adds when it draws on a terminal: control sequences (the cursor hidden and shown,
# moves, a title) and carriage returns.
CONTROL = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|\r")
# Wine reads the arguments and writes a terminal in the locale's character set.
ENVIRONMENT = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")


def open_terminal():
    """A pseudo-terminal (controller fd, terminal fd), COLUMNS wide."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, COLUMNS, 0, 0))
    return controller, terminal


def terminal_text(raw):
    return CONTROL.sub("", raw.decode("utf-8", errors="replace"))


class TerminalReader:
    """Collects what a process writes on a pseudo-terminal until it has ended and the terminal is quiet
    (wine's console may keep the terminal open a little after the program)."""

    def __init__(self, controller, process):
        self.controller = controller
        self.process = process
        self.raw = b""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        quiet_since = None
        deadline = time.monotonic() + 600 * driver.TIME_SCALE
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.controller], [], [], 0.2)
            chunk = b""
            if ready:
                try:
                    chunk = os.read(self.controller, 65536)
                except OSError:  # every writer closed the terminal
                    break
                if not chunk:
                    break
            if chunk:
                with self.lock:
                    self.raw += chunk
                quiet_since = None
            elif self.process.poll() is not None:
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 1:
                    break
        os.close(self.controller)

    def text(self):
        with self.lock:
            return terminal_text(self.raw)

    def finish(self, timeout):
        self.thread.join(timeout)
        if self.thread.is_alive():
            raise AssertionError("the terminal did not go quiet")
        return self.text()


def run_on_terminal(args, timeout=60):
    """Runs the binary with its output and errors on one pseudo-terminal -> (exit code, text shown)."""
    controller, terminal = open_terminal()
    try:
        process = subprocess.Popen(driver.LAUNCHER + [driver.BINARY] + list(args), stdin=subprocess.DEVNULL,
                                   stdout=terminal, stderr=terminal, env=ENVIRONMENT)
    finally:
        os.close(terminal)
    reader = TerminalReader(controller, process)
    try:
        code = process.wait(timeout=timeout * driver.TIME_SCALE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise
    return code, reader.finish(30 * driver.TIME_SCALE)


def run_on_pipes(args, timeout=60):
    """Runs the binary with pipes for its output and errors -> CompletedProcess with bytes."""
    return subprocess.run(driver.LAUNCHER + [driver.BINARY] + list(args), stdin=subprocess.DEVNULL,
                          capture_output=True, env=ENVIRONMENT, timeout=timeout * driver.TIME_SCALE)


class TerminalNode(driver.Node):
    """A node whose standard output is a pseudo-terminal; its errors still go to a file."""

    reader = None

    def _spawn(self, extra):
        self._new_outputs()
        controller, terminal = open_terminal()
        try:
            with open(self.stderr_path, "wb") as err:
                self.process = subprocess.Popen(self.command(extra), stdin=subprocess.DEVNULL, stdout=terminal,
                                                stderr=err, cwd=self.test.work, env=ENVIRONMENT)
        finally:
            os.close(terminal)
        self.reader = TerminalReader(controller, self.process)

    def stdout_text(self):
        return self.reader.text() if self.reader else ""


def banner_lines(text):
    return [line for line in text.split("\n") if line.startswith(("fenkd ", "data folder: "))]


class Console(driver.NodeTest):

    def test_an_error_text_reads_the_same_on_a_terminal_and_a_pipe(self):
        piped = run_on_pipes([BAD_OPTION])
        self.assertEqual(piped.returncode, 1)
        self.assertEqual(piped.stdout, b"")
        self.assertTrue(piped.stderr.startswith(f"Unknown option {BAD_OPTION}\n\n".encode()), piped.stderr)
        code, shown = run_on_terminal([BAD_OPTION])
        self.assertEqual(code, 1)
        self.assertEqual(shown, piped.stderr.decode("utf-8"))

    def test_the_banner_and_a_result_read_the_same_on_a_terminal_and_a_pipe(self):
        datadir = os.path.join(self.work, FOLDER)
        # First with its output in a file: the bytes as written.
        plain = self.node("plain", datadir=datadir)
        written = banner_lines(plain.stdout_text())
        plain.stop()
        self.assertEqual(len(written), 2, written)
        self.assertIn(FOLDER, written[1])

        node = TerminalNode(self, "terminal", datadir=datadir)
        node.start()
        self.assertEqual(banner_lines(node.stdout_text()), written)

        address = node.cli("getnewaddress", LABEL)
        self.assertEqual(address.returncode, 0, address.stderr)
        client = ["-regtest", f"-datadir={datadir}", f"-rpcport={node.rpcport}", "listaddresses"]
        piped = run_on_pipes(client)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertIn(f'"{LABEL}"', piped.stdout.decode("utf-8"))
        code, shown = run_on_terminal(client)
        self.assertEqual(code, 0)
        self.assertEqual(shown, piped.stdout.decode("utf-8"))

        node.stop()
        node.reader.finish(30 * driver.TIME_SCALE)


if __name__ == "__main__":
    unittest.main()

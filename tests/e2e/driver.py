"""Runs real fenkd processes on regtest over loopback for the whole-program tests.

Configuration comes from the environment (ctest sets it):
  FENK_E2E_BINARY    the fenkd (or fenkd.exe) to run
  FENK_E2E_LAUNCHER  a command put in front of it, split on spaces ("wine" for the Windows build)
  FENK_E2E_WORK      scratch root for the tests' folders (default: a fresh temporary folder)
  FENK_E2E_CACHE     per-build folder for fixtures made once and copied
  FENK_E2E_SANITIZED "1" when the binary is a sanitizer build (memory figures mean nothing there)

Standard library only.
"""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("FENK_E2E_BINARY", "")
LAUNCHER = os.environ.get("FENK_E2E_LAUNCHER", "").split()
UNDER_WINE = bool(LAUNCHER)
SANITIZED = os.environ.get("FENK_E2E_SANITIZED", "") == "1"
CACHE = os.environ.get("FENK_E2E_CACHE") or None

# Wine starts processes and answers far more slowly than a native run; deadlines stretch with it.
TIME_SCALE = 4 if UNDER_WINE else 1
START_TIMEOUT = 60 * TIME_SCALE
STOP_TIMEOUT = 10  # an orderly stop's bound, in every build
RPC_TIMEOUT = 300
POLL_INTERVAL = 0.05
VERSION = "0.5.9"
BANNER = f"fenkd {VERSION} running on the regtest network"
START_ATTEMPTS = 5
# Output shown per stream when a test fails.
OUTPUT_TAIL = 20000

_work_lock = threading.Lock()
_work_root = None


def work_root():
    """The scratch root: FENK_E2E_WORK, or one temporary folder made on first use."""
    global _work_root
    with _work_lock:
        if _work_root is None:
            given = os.environ.get("FENK_E2E_WORK")
            if given:
                os.makedirs(given, exist_ok=True)
                _work_root = given
            else:
                _work_root = tempfile.mkdtemp(prefix="fenk-e2e-")
        return _work_root


def cache_dir():
    """The per-build fixture cache (created), or a folder under the work root without FENK_E2E_CACHE."""
    path = CACHE or os.path.join(work_root(), "cache")
    os.makedirs(path, exist_ok=True)
    return path


def genesis_hash(network="regtest"):
    """The network's genesis hash from the independent encoder's vector file."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors", "ledger_hashes.txt")
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "genesis" and words[1] == network:
                return words[2]
    raise LookupError(f"no genesis hash for {network} in {path}")


def free_port():
    """A loopback port that was free a moment ago (another process may still take it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what, interval=POLL_INTERVAL):
    """Polls `predicate` until it returns a true value, which is returned; fails the test at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def _retry_silent_wine_failure(run):
    """Under heavy load wine now and then ends a program before it started: a failure code and not one
    byte of output. Such a run is repeated, at most twice; fenkd always prints something."""
    result = run()
    for _ in range(2):
        if not UNDER_WINE or result.returncode == 0 or result.stdout or result.stderr:
            break
        result = run()
    return result


def run_binary(args, timeout=60, cwd=None):
    """Runs the binary with exactly `args` (no options added) -> subprocess.CompletedProcess (text)."""
    command = LAUNCHER + [BINARY] + list(args)
    return _retry_silent_wine_failure(lambda: subprocess.run(
        command, stdin=subprocess.DEVNULL, capture_output=True, text=True, encoding="utf-8",
        errors="replace", timeout=timeout * TIME_SCALE, cwd=cwd))


class RpcError(Exception):
    """A reply whose "error" is not null; `.error` holds it."""

    def __init__(self, error):
        super().__init__(f"RPC error: {error!r}")
        self.error = error


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


class Node:
    """One fenkd node on regtest with its own data folder and ports; registered with its test, which
    stops it at the end."""

    def __init__(self, test, name, args=(), listen=False, datadir=None):
        self.test = test
        self.name = name
        self.args = list(args)
        self.listen = listen
        self.datadir = datadir or os.path.join(test.work, name)
        self.netdir = os.path.join(self.datadir, "regtest")
        os.makedirs(self.datadir, exist_ok=True)
        self.port = free_port()
        self.rpcport = free_port()
        self.process = None
        self.runs = 0  # starts so far; each run's output goes to its own files
        self.stdout_path = None
        self.stderr_path = None
        self.outputs = []  # (stdout path, stderr path) of every run
        test.nodes.append(self)

    # --- process -----------------------------------------------------------------------------------
    def command(self, extra=()):
        listen = [] if self.listen else ["-nolisten"]
        return LAUNCHER + [BINARY, "-regtest", f"-datadir={self.datadir}", f"-port={self.port}",
                           f"-rpcport={self.rpcport}"] + listen + self.args + list(extra)

    def _new_outputs(self):
        """Names this run's output files; every run keeps its own, for the report of a failure."""
        self.runs += 1
        base = os.path.join(self.test.work, f"{self.name}.{self.runs}")
        self.stdout_path = base + ".stdout"
        self.stderr_path = base + ".stderr"
        self.outputs.append((self.stdout_path, self.stderr_path))

    def _spawn(self, extra):
        self._new_outputs()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.command(extra), stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err, cwd=self.test.work)

    def _new_ports(self):
        self.port = free_port()
        self.rpcport = free_port()

    def start(self, extra=(), wait=True):
        """Starts the node; with `wait`, returns once the banner is out. A start that loses a port to
        another process (the tests run in parallel) is repeated on new ports, a bounded number of times."""
        for _ in range(START_ATTEMPTS):
            self._spawn(extra)
            if not wait:
                return
            state = self._wait_banner()
            if state == "ready":
                if self.listen and "Cannot listen on " in self.stderr_text():
                    self.stop()
                    self._new_ports()
                    continue
                return
            if state == "rpc port taken" or state == "silent":
                self._new_ports()
                continue
            raise AssertionError(f"node {self.name} did not start: {state}\n{self.stderr_text()[-OUTPUT_TAIL:]}")
        raise AssertionError(f"node {self.name} did not start in {START_ATTEMPTS} attempts")

    def _wait_banner(self):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            out = self.stdout_text()
            if BANNER in out and re.search(r"^data folder: .*\n", out, re.M):
                return "ready"
            code = self.process.poll()
            if code is not None:
                err = self.stderr_text()
                if code == 1 and "Cannot open RPC port " in err:
                    return "rpc port taken"
                if UNDER_WINE and code != 0 and not err and not self.stdout_text():
                    return "silent"
                return f"exit code {code}"
            time.sleep(POLL_INTERVAL)
        return f"no banner within {START_TIMEOUT} s"

    def running(self):
        return self.process is not None and self.process.poll() is None

    def wait_exit(self, timeout):
        """Waits for the process to end -> its exit code; fails the test at the deadline."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"node {self.name} did not exit within {timeout} s") from None

    def stop(self):
        """RPC stop, then the process must end with exit code 0 within the stop bound."""
        result = self.rpc("stop")
        self.test.assertEqual(result, "Fenk is stopping")
        code = self.wait_exit(STOP_TIMEOUT)
        self.test.assertEqual(code, 0, f"node {self.name} exit code")

    def kill(self):
        """Hard kill (no shutdown)."""
        if self.running():
            self.process.kill()
        if self.process is not None:
            self.process.wait(timeout=60)

    def stdout_text(self):
        return _read_text(self.stdout_path) if self.stdout_path else ""

    def stderr_text(self):
        return _read_text(self.stderr_path) if self.stderr_path else ""

    # --- RPC ---------------------------------------------------------------------------------------
    def token(self):
        with open(os.path.join(self.netdir, ".cookie"), "rb") as f:
            return f.read().decode("utf-8")

    def rpc_raw(self, body, headers=None, method="POST", path="/", timeout=RPC_TIMEOUT):
        """One HTTP request -> (status, headers as a list of (name, value), body bytes). Without
        `headers` it carries the current token and the JSON content type."""
        if headers is None:
            headers = {"Authorization": "Bearer " + self.token(), "Content-Type": "application/json"}
        conn = http.client.HTTPConnection("127.0.0.1", self.rpcport, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            reply = conn.getresponse()
            return reply.status, reply.getheaders(), reply.read()
        finally:
            conn.close()

    def rpc(self, method, *params, timeout=RPC_TIMEOUT):
        """Calls `method` with `params` (JSON values) -> the result; raises RpcError on an error reply."""
        body = json.dumps({"method": method, "params": list(params)}).encode()
        _, _, raw = self.rpc_raw(body, timeout=timeout)
        reply = json.loads(raw)
        if reply.get("error") is not None:
            raise RpcError(reply["error"])
        return reply.get("result")

    def wait_rpc(self, method, *params, until=lambda r: True, timeout=60):
        """Repeats the call until `until(result)` holds -> that result. Errors and refused connections
        count as not yet; the last outcome is shown at the deadline."""
        last = [None]

        def attempt():
            try:
                result = self.rpc(method, *params)
            except (RpcError, OSError, ValueError) as e:
                last[0] = e
                return False
            last[0] = result
            return (True, result) if until(result) else False

        try:
            return wait_until(attempt, timeout, f"{self.name} {method} {list(params)}")[1]
        except AssertionError as e:
            raise AssertionError(f"{e}; last outcome: {last[0]!r}") from None

    # --- client ------------------------------------------------------------------------------------
    def cli(self, *args, datadir=None, rpcport=None, timeout=60):
        """Runs the binary as the client against this node (its data folder and RPC port unless given)."""
        d = self.datadir if datadir is None else datadir
        r = self.rpcport if rpcport is None else rpcport
        return run_binary(["-regtest", f"-datadir={d}", f"-rpcport={r}"] + list(args), timeout=timeout,
                          cwd=self.test.work)


class NodeTest(unittest.TestCase):
    """Gives each test its own work folder and ends every node it made, even on failure; a failing
    test prints each node's output and keeps its folder."""

    maxDiff = None

    def setUp(self):
        super().setUp()
        stem = re.sub(r"[^A-Za-z0-9_]", "_", self.id().split(".", 1)[-1])[:60]
        self.work = tempfile.mkdtemp(prefix=stem + "-", dir=work_root())
        self.nodes = []
        self.addCleanup(self._end_nodes)

    def node(self, name, args=(), listen=False, datadir=None, start=True):
        """A new node, started unless `start` is false."""
        n = Node(self, name, args=args, listen=listen, datadir=datadir)
        if start:
            n.start()
        return n

    def _end_nodes(self):
        problems = []
        for n in self.nodes:
            if not n.running():
                continue
            try:
                n.stop()
            except Exception as e:  # the stop failed: still end the process
                problems.append(f"{n.name}: {e}")
                n.kill()
        if problems:
            raise AssertionError("nodes did not stop cleanly: " + "; ".join(problems))

    def run(self, result=None):
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            self._show_outputs()
        elif getattr(self, "work", None):
            shutil.rmtree(self.work, ignore_errors=True)
        return result

    def _show_outputs(self):
        lines = [f"--- {self.id()} failed; work folder {getattr(self, 'work', '?')}"]
        for n in getattr(self, "nodes", []):
            for run, paths in enumerate(n.outputs, 1):
                for what, path in zip(("stdout", "stderr"), paths):
                    text = _read_text(path)
                    shown = text if len(text) <= OUTPUT_TAIL else "...\n" + text[-OUTPUT_TAIL:]
                    lines.append(f"--- node {n.name} run {run} {what}:\n{shown}")
        print("\n".join(lines), file=sys.stderr, flush=True)

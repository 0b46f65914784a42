"""A raw peer of the fenk wire protocol for the whole-program tests.

Written on its own from the protocol's description, so that it shares no mistake with the node's C++
framing: frames (magic, command, length, checksum), the version/verack handshake, the payloads the tests
need, block headers with their Argon2id proof of work, and a minimal block. Python's standard library,
plus the `cryptography` package (48 or later) for Argon2id; without it `HAVE_ARGON2` is False and
`pow_hash` raises.
"""

import hashlib
import os
import select
import socket
import struct
import time

try:
    from cryptography.hazmat.primitives.kdf.argon2 import Argon2id
    HAVE_ARGON2 = True
except ImportError:  # the rows that need proof of work skip
    Argon2id = None
    HAVE_ARGON2 = False

REGTEST_MAGIC = bytes.fromhex("fb72666e")
REGTEST_BITS = 0x207FFFFF
REGTEST_POW_KIB = 64
POW_SALT = b"fenk proof of work v1"

HANDSHAKE_LIMIT = 1024
PAYLOAD_LIMIT = 4_200_000
FRAME_HEADER = 24
COMMAND_SIZE = 12

INV_TX = 1
INV_BLOCK = 2


# ---- encodings ---------------------------------------------------------------------------------

def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def read_compact_size(data, offset):
    """(value, new offset); raises ValueError when cut short."""
    if offset >= len(data):
        raise ValueError("unexpected end of data")
    first = data[offset]
    sizes = {0xFD: ("<H", 2), 0xFE: ("<I", 4), 0xFF: ("<Q", 8)}
    if first not in sizes:
        return first, offset + 1
    fmt, size = sizes[first]
    if offset + 1 + size > len(data):
        raise ValueError("unexpected end of data")
    return struct.unpack_from(fmt, data, offset + 1)[0], offset + 1 + size


def byte_string(b):
    return compact_size(len(b)) + b


def command_field(command):
    """The 12-byte field: the name, then NULs. `command` may be bytes already 12 long (any content)."""
    raw = command.encode() if isinstance(command, str) else command
    if len(raw) > COMMAND_SIZE:
        raise ValueError("command longer than 12 bytes")
    return raw + b"\0" * (COMMAND_SIZE - len(raw))


def frame(command, payload=b"", magic=REGTEST_MAGIC, length=None, checksum=None):
    """One whole frame. `length` and `checksum` override the true values (for faulty frames)."""
    n = len(payload) if length is None else length
    check = sha256d(payload)[:4] if checksum is None else checksum
    return magic + command_field(command) + struct.pack("<I", n) + check + payload


def command_name(field):
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


# ---- payloads ----------------------------------------------------------------------------------

def version_payload(genesis, nonce, best_height=0, listen_port=0, user_agent=b"/rawpeer:1/", protocol=1,
                    clock=None):
    clock = int(time.time()) if clock is None else clock
    return (struct.pack("<I", protocol) + genesis + struct.pack("<QQIH", clock, nonce, best_height, listen_port)
            + byte_string(user_agent))


def parse_version(payload):
    protocol, = struct.unpack_from("<I", payload, 0)
    genesis = payload[4:36]
    clock, nonce, best_height, listen_port = struct.unpack_from("<QQIH", payload, 36)
    n, off = read_compact_size(payload, 58)
    return {"protocol": protocol, "genesis": genesis, "time": clock, "nonce": nonce, "best_height": best_height,
            "listen_port": listen_port, "user_agent": payload[off:off + n]}


def inv_payload(items, count=None):
    """items: (type, 32-byte hash) pairs; `count` overrides the announced count."""
    n = len(items) if count is None else count
    return compact_size(n) + b"".join(bytes([t]) + h for t, h in items)


def parse_inv(payload):
    n, off = read_compact_size(payload, 0)
    return [(payload[off + 33 * i], payload[off + 33 * i + 1:off + 33 * i + 33]) for i in range(n)]


def hashes_payload(hashes):
    """"getheaders": a count and the locator hashes."""
    return compact_size(len(hashes)) + b"".join(hashes)


def headers_payload(headers):
    return compact_size(len(headers)) + b"".join(headers)


def parse_headers(payload):
    n, off = read_compact_size(payload, 0)
    return [payload[off + 88 * i:off + 88 * i + 88] for i in range(n)]


def parse_addr(payload):
    """A list of dicts: time, ip (16 raw bytes), port and the entry's 26 raw bytes."""
    n, off = read_compact_size(payload, 0)
    out = []
    for i in range(n):
        entry = payload[off + 26 * i:off + 26 * i + 26]
        if len(entry) < 26:
            raise ValueError("addr entry cut short")
        out.append({"time": struct.unpack_from("<Q", entry, 0)[0], "ip": entry[8:24],
                    "port": struct.unpack_from("<H", entry, 24)[0], "raw": entry})
    return out


def ipv4_mapped(dotted):
    return bytes(10) + b"\xff\xff" + socket.inet_aton(dotted)


# ---- headers, proof of work, blocks ------------------------------------------------------------

def header_bytes(version, prev, merkle_root, clock, bits, nonce):
    return struct.pack("<I32s32sQIQ", version, prev, merkle_root, clock, bits, nonce)


def block_hash(header):
    return sha256d(header)


def hash_hex(h):
    """A hash shown as the node shows it: the bytes reversed, in hexadecimal."""
    return h[::-1].hex()


def target_from_bits(bits):
    size, mantissa = bits >> 24, bits & 0x007FFFFF
    if bits & 0x00800000 or mantissa == 0:
        return None
    return mantissa << (8 * (size - 3)) if size > 3 else mantissa >> (8 * (3 - size))


def pow_hash(header, memory_kib=REGTEST_POW_KIB):
    if not HAVE_ARGON2:
        raise RuntimeError("the cryptography package (48 or later) is not installed")
    kdf = Argon2id(salt=POW_SALT, length=32, iterations=1, lanes=1, memory_cost=memory_kib, ad=None, secret=None)
    return kdf.derive(header)


def meets_target(header, bits):
    return int.from_bytes(pow_hash(header), "little") <= target_from_bits(bits)


def grind_header(version, prev, merkle_root, clock, bits=REGTEST_BITS, max_tries=10_000):
    """The first header from nonce 0 up whose proof of work meets `bits`."""
    for nonce in range(max_tries):
        h = header_bytes(version, prev, merkle_root, clock, bits, nonce)
        if meets_target(h, bits):
            return h
    raise RuntimeError(f"no nonce below {max_tries} meets bits {bits:08x}")


def coinbase_tx(height, value, program, data=b"rawpeer"):
    """A coinbase in the full encoding: the null outpoint, one output of version 0, lock time = height,
    an empty public key and `data` in the signature field."""
    txin = bytes(32) + struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF)
    txout = struct.pack("<QB", value, 0) + byte_string(program)
    return (struct.pack("<I", 1) + compact_size(1) + txin + compact_size(1) + txout + struct.pack("<I", height)
            + byte_string(b"") + byte_string(data))


def block_bytes(header, transactions):
    return header + compact_size(len(transactions)) + b"".join(transactions)


# ---- the connection ----------------------------------------------------------------------------

class Message:
    def __init__(self, field, payload):
        self.field = field
        self.command = command_name(field)
        self.payload = payload

    def __repr__(self):
        return f"Message({self.command!r}, {len(self.payload)} bytes)"


class RawPeer:
    """One TCP connection to a node on 127.0.0.1. Reads are bounded by deadlines; `closed` turns true once
    the node has ended the connection (end of stream or a reset)."""

    def __init__(self, port, magic=REGTEST_MAGIC, timeout=30.0):
        self.magic = magic
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connected_at = time.monotonic()
        self.local_port = self.sock.getsockname()[1]
        self.buffer = bytearray()
        self.closed = False
        self.node_version = None  # the node's "version", once read
        self.received = []        # messages read while waiting for others

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # sending

    def send_raw(self, data):
        """False when the node has already closed the connection."""
        try:
            self.sock.sendall(data)
            return True
        except OSError:  # broken pipe or reset: the node has gone
            self.closed = True
            return False

    def send(self, command, payload=b""):
        return self.send_raw(frame(command, payload, self.magic))

    # receiving

    def _fill(self, deadline):
        """Reads more bytes; False at the deadline or when the connection has ended."""
        if self.closed:
            return False
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        ready, _, _ = select.select([self.sock], [], [], remaining)
        if not ready:
            return False
        try:
            chunk = self.sock.recv(1 << 20)
        except TimeoutError:  # ready yet nothing came: try again until the deadline
            return True
        except OSError:  # a reset: the node has gone
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.buffer += chunk
        return True

    def read_message(self, timeout=None):
        """The next whole message, or None at the deadline or on close. Checks magic and checksum."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while len(self.buffer) < FRAME_HEADER:
            if not self._fill(deadline):
                return None
        head = bytes(self.buffer[:FRAME_HEADER])
        if head[:4] != self.magic:
            raise AssertionError(f"node sent a frame with magic {head[:4].hex()}")
        length, = struct.unpack_from("<I", head, 16)
        while len(self.buffer) < FRAME_HEADER + length:
            if not self._fill(deadline):
                return None
        payload = bytes(self.buffer[FRAME_HEADER:FRAME_HEADER + length])
        del self.buffer[:FRAME_HEADER + length]
        if sha256d(payload)[:4] != head[20:24]:
            raise AssertionError(f"node sent a frame with a bad checksum ({command_name(head[4:16])!r})")
        return Message(head[4:16], payload)

    def wait_for(self, command, timeout=None, match=lambda m: True):
        """The first message named `command` that `match` accepts; others are kept in `received`.
        None when the deadline passes or the connection ends first."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            m = self.read_message(max(0.0, deadline - time.monotonic()))
            if m is None:
                return None
            if m.command == command and match(m):
                return m
            if m.command == "version" and self.node_version is None:
                self.node_version = parse_version(m.payload)
            self.received.append(m)

    def wait_closed(self, timeout=None):
        """True once the node has ended the connection, reading (and dropping) what it sends meanwhile."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while not self.closed:
            if time.monotonic() >= deadline:
                return False
            if not self._fill(deadline):
                continue
            self.buffer.clear()
        return True

    # the handshake

    def read_node_version(self, timeout=None):
        """The node's "version" (it sends one first on every connection), parsed."""
        if self.node_version is None:
            m = self.wait_for("version", timeout)
            if m is None:
                raise AssertionError("no version from the node")
            self.node_version = parse_version(m.payload)
        return self.node_version

    def version(self, **fields):
        """Our "version" payload: the node's genesis hash and a random nonce unless given."""
        genesis = fields.pop("genesis", None) or self.read_node_version()["genesis"]
        nonce = fields.pop("nonce", None)
        if nonce is None:
            nonce = int.from_bytes(os.urandom(8), "little") | 1
        return version_payload(genesis, nonce, **fields)

    def handshake(self, timeout=None, **fields):
        """Reads the node's version, sends ours and "verack", waits for the node's "verack"."""
        self.read_node_version(timeout)
        self.send("version", self.version(**fields))
        self.send("verack")
        if self.wait_for("verack", timeout) is None:
            raise AssertionError("no verack from the node")

    def ping(self, nonce=None, timeout=None, payload=None):
        """Sends "ping" and returns the matching "pong" payload, or None."""
        if payload is None:
            payload = struct.pack("<Q", int.from_bytes(os.urandom(8), "little") if nonce is None else nonce)
        if not self.send("ping", payload):
            return None
        m = self.wait_for("pong", timeout, match=lambda m: m.payload == payload[:8])
        return None if m is None else m.payload

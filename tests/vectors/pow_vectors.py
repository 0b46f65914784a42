#!/usr/bin/env python3
"""Writes the proof-of-work vectors, computed independently of the node:

  pow_compact.txt  compact bits <-> targets and block work, with Python's exact integers
  pow_asert.txt    next-block bits of the ASERT rule on main and test, with exact integers
  pow_argon2.txt   Argon2id proof-of-work hashes of fixed headers, by the `cryptography` package
                   (48 or later), and a regtest header with a nonce that meets its target next to
                   one that does not

Run with the python3 that has cryptography 48:  python3 tests/vectors/pow_vectors.py
"""

import os
import random
import struct

from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 1107
POW_SALT = b"fenk proof of work v1"
MAX = (1 << 256) - 1

NETWORKS = {
    # name: (pow_limit_bits, pow_limit, target_spacing, half_life)
    "main": (0x1E3FFFFF, (1 << 249) - 1, 600, 86400),
    "test": (0x2000FFFF, (1 << 249) - 1, 600, 86400),
}


# ---- compact bits ------------------------------------------------------------------------------

def compact_from_target(t):
    size = (t.bit_length() + 7) // 8
    m = t >> (8 * (size - 3)) if size > 3 else t << (8 * (3 - size))
    if m & 0x00800000:
        m >>= 8
        size += 1
    return (size << 24) | m


def target_from_bits(bits):
    if bits & 0x00800000:
        return None
    size, m = bits >> 24, bits & 0x007FFFFF
    if size > 32 or m == 0:
        return None
    t = m << (8 * (size - 3)) if size > 3 else m >> (8 * (3 - size))
    if t == 0 or compact_from_target(t) != bits:
        return None
    return t


def work_from_bits(bits):
    t = target_from_bits(bits)
    return 0 if t is None else (1 << 256) // (t + 1)


def compact_lines(rng):
    lines = []
    targets = [1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0x7FFFFF, 0x800000, (1 << 249) - 1,
               (1 << 255) - 1, MAX, 1 << 255, 0x3FFFFF << 216]
    for _ in range(400):
        bits = rng.randint(1, 256)
        targets.append(rng.getrandbits(bits) | (1 << (bits - 1)))
    for t in targets:
        lines.append(f"target {t:x} {compact_from_target(t):08x}")
    bits_list = [0x1E3FFFFF, 0x1D00FFFF, 0x01010000, 0x02123400, 0x20800000, 0x21000001, 0x04000000,
                 0x01003456, 0x01123456, 0x01120000, 0x207FFFFF, 0x2000FFFF, 0x20020000, 0x2100FFFF,
                 0x00000000, 0x03000001, 0x03800000, 0x037FFFFF, 0x20FFFFFF, 0xFF7FFFFF, 0x2001FFFF,
                 0x02008000, 0x017F0000]
    for _ in range(600):
        size = rng.randint(0, 34)
        if rng.random() < 0.6:
            m = rng.randint(0x8000, 0x7FFFFF)  # mostly canonical
        else:
            m = rng.getrandbits(rng.choice([8, 16, 23, 24]))
        bits_list.append(((size << 24) | m) & 0xFFFFFFFF)
    for t in targets:
        bits_list.append(compact_from_target(t))
    for bits in bits_list:
        t = target_from_bits(bits)
        lines.append(f"bits {bits:08x} {'none' if t is None else format(t, 'x')} {work_from_bits(bits):x}")
    return lines


# ---- ASERT -------------------------------------------------------------------------------------

def next_bits(net, parent_time, anchor_time, height):
    limit_bits, limit, spacing, half_life = NETWORKS[net]
    if height == 0:
        return limit_bits
    ref = target_from_bits(limit_bits)
    n = (parent_time - anchor_time) - spacing * (height - 1)
    e = (n * 65536) // half_life  # Python's // rounds towards minus infinity
    shifts = e >> 16
    frac = e - 65536 * shifts
    factor = 65536 + ((195766423245049 * frac + 971821376 * frac ** 2 + 5127 * frac ** 3 + (1 << 47)) >> 48)
    if shifts > 256:
        return compact_from_target(limit)
    if shifts < -256:
        return 0x01010000
    product = ref * factor
    if shifts < 16:
        nxt = product >> (16 - shifts)
    else:
        k = shifts - 16
        nxt = limit if product > (limit >> k) else product << k
    nxt = min(max(nxt, 1), limit)
    return compact_from_target(nxt)


def asert_lines(rng):
    u64 = (1 << 64) - 1
    lines = []
    for net in NETWORKS:
        spacing, half_life = NETWORKS[net][2], NETWORKS[net][3]
        cases = []
        a = 1797287400
        cases += [(0, a, a), (0, 0, u64), (1, a, a), (100, a + 59400, a), (1, a + 86400, a), (1, a + 43200, a),
                  (145, a, a), (1, a - 1, a), (1, a + 1, a), (1, a + 11 * 86400, a), (1, a + 257 * 86400, a),
                  (100000, a, a), (1, 0, u64), (1, u64, 0), (0xFFFFFFFF, 0, u64), (0xFFFFFFFF, u64, 0),
                  (2, a + 600 + 86400 * 256, a), (2, a + 600 + 86400 * 257 - 1, a),
                  (2, a + 600 - 86400 * 256, a), (2, a + 600 - 86400 * 257, a)]
        # Whole and half half-lives either side of the schedule, where the shifts change.
        for k in range(-260, 261):
            for extra in (0, -1, 1, 43200):
                h = rng.randint(1, 500000)
                t = a + spacing * (h - 1) + k * half_life + extra
                if t >= 0:
                    cases.append((h, t, a))
        for _ in range(1500):
            h = rng.choice([1, 2, rng.randint(1, 1000), rng.randint(1, 1 << 32) - 1])
            anchor = rng.choice([a, rng.randint(0, u64)])
            if rng.random() < 0.8:  # where the target moves freely between 1 and the limit
                delta = rng.randint(-250 * half_life, 12 * half_life)
            else:
                delta = rng.randint(-(1 << 40), 1 << 40)
            t = anchor + spacing * (h - 1) + delta
            cases.append((h, min(max(t, 0), u64), anchor))
        for h, t, anchor in cases:
            lines.append(f"{net} {h} {t} {anchor} {next_bits(net, t, anchor, h):08x}")
    return lines


# ---- Argon2id ----------------------------------------------------------------------------------

def header_bytes(version, prev, merkle_root, time, bits, nonce):
    return struct.pack("<I32s32sQIQ", version, prev, merkle_root, time, bits, nonce)


def pow_hash(header, memory_kib):
    kdf = Argon2id(salt=POW_SALT, length=32, iterations=1, lanes=1, memory_cost=memory_kib, ad=None, secret=None)
    return kdf.derive(header)


def argon2_lines():
    prev = bytes(range(32))
    merkle = bytes(range(0xA0, 0xC0))
    headers = [
        header_bytes(0x20000000, prev, merkle, 1797287400, 0x1E3FFFFF, 0),
        header_bytes(0x20000000, prev, merkle, 1797287400, 0x1E3FFFFF, 1),
        header_bytes(0xFFFFFFFF, bytes(32), b"\xff" * 32, (1 << 64) - 1, 0x207FFFFF, (1 << 64) - 1),
    ]
    lines = []
    for memory in (16384, 64, 8, 66):
        for h in headers:
            lines.append(f"hash {memory} {h.hex()} {pow_hash(h, memory).hex()}")
    # Regtest: bits 0x207fffff, 64 KiB. A nonce that meets the target and a neighbour that does not.
    target = target_from_bits(0x207FFFFF)
    base = dict(version=0x20000000, prev=bytes(range(0x40, 0x60)), merkle_root=bytes(range(0x60, 0x80)),
                time=1797287402, bits=0x207FFFFF)
    nonce = 0
    while True:
        ok = int.from_bytes(pow_hash(header_bytes(nonce=nonce, **base), 64), "little") <= target
        ok_next = int.from_bytes(pow_hash(header_bytes(nonce=nonce + 1, **base), 64), "little") <= target
        if ok and not ok_next:
            break
        nonce += 1
    for n, verdict in ((nonce, "pass"), (nonce + 1, "fail")):
        h = header_bytes(nonce=n, **base)
        lines.append(f"regtest {verdict} {h.hex()} {pow_hash(h, 64).hex()}")
    return lines


def write(name, lines, about):
    with open(os.path.join(HERE, name), "w") as f:
        f.write(f"# {about}; generated by pow_vectors.py, seed {SEED}\n")
        f.write("\n".join(lines) + "\n")


def main():
    rng = random.Random(SEED)
    write("pow_compact.txt", compact_lines(rng), "target <hex> <bits> | bits <bits> <target|none> <work>")
    write("pow_asert.txt", asert_lines(rng), "<network> <parent height> <parent time> <anchor time> <child bits>")
    write("pow_argon2.txt", argon2_lines(), "hash <KiB> <header> <hash> | regtest <pass|fail> <header> <hash>")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the ML-DSA-87 and SHAKE vectors that tests/mldsa reads, from independent implementations.

- shake_vectors.txt: SHAKE128 and SHAKE256 from Python's hashlib, lines `shake128|shake256 <in> <out>`.
- mldsa87_vectors.txt: ML-DSA-87 (FIPS 204) from the `cryptography` package (48 or later, which
  bundles OpenSSL's ML-DSA) and from npm's @noble/post-quantum (run through gen_noble.mjs). Both
  oracles must agree on every public key and accept each other's signatures. Lines:
    keygen <seed> <public key> <SHA-256 of the signing key>
    sig <seed> <message> <context> <signature>            hedged signature by OpenSSL
    exact <seed> <rnd> <message> <context> <signature>    noble's signature with this randomness
    refuse <seed> <message> <context>                     OpenSSL refuses to sign (context too long)
    derive <wallet seed> <index> <public key>             the key for SHA-512("fenk/key/v1" || seed || index LE)[0..32]
  Byte strings are lower-case hex; an empty one is written `-`.

It also writes fuzz/corpus/verify_signature/valid_tx_signature, a valid signature as the fuzz
target reads its input.

Needs python3 with cryptography >= 48, node, and `npm install` run in this folder first:
    cd tests/vectors/mldsa && npm install && python3 gen_mldsa.py
"""

import hashlib
import json
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric import mldsa

HERE = os.path.dirname(os.path.abspath(__file__))
TX_CONTEXT = b"fenk-tx-v1"


def h(b):
    return b.hex() if b else "-"


def label_bytes(label, n=32):
    return hashlib.sha256(label.encode()).digest()[:n]


def shake_lines():
    lines = []
    # Input lengths around both rates; output lengths reach several blocks of squeezing.
    for name, fn, rate in (("shake128", hashlib.shake_128, 168), ("shake256", hashlib.shake_256, 136)):
        for n_in, n_out in ((0, 32), (1, 64), (rate - 1, 32), (rate, rate), (rate + 1, 2 * rate + 5),
                            (2 * rate, 1), (300, 1000), (1000, 3 * rate)):
            data = bytes((i * 7 + n_in) & 0xFF for i in range(n_in))
            lines.append(f"{name} {h(data)} {fn(data).hexdigest(n_out)}")
    return lines


def openssl_key(seed):
    return mldsa.MLDSA87PrivateKey.from_seed_bytes(seed)


def openssl_public(seed):
    return openssl_key(seed).public_key().public_bytes_raw()


def run_noble(request):
    out = subprocess.run(["node", os.path.join(HERE, "gen_noble.mjs")], input=json.dumps(request).encode(),
                         capture_output=True, check=True, cwd=HERE)
    return json.loads(out.stdout)


def main():
    seeds = [bytes(32), bytes(range(32)), b"\xff" * 32] + [label_bytes(f"fenk mldsa87 seed {i}") for i in range(3)]
    long_context = bytes((i * 31 + 5) & 0xFF for i in range(255))
    too_long_context = long_context + b"\x00"
    signing_seed, other_seed = seeds[3], seeds[4]

    # Hedged signatures by OpenSSL.
    sig_cases = [(signing_seed, label_bytes(f"fenk tx message {i}"), TX_CONTEXT) for i in range(3)]
    sig_cases += [(signing_seed, label_bytes("empty context"), b""),
                  (signing_seed, label_bytes("long context"), long_context),
                  (other_seed, label_bytes("other key"), TX_CONTEXT)]
    sigs = [(s, m, c, openssl_key(s).sign(m, c)) for s, m, c in sig_cases]
    refuse = (signing_seed, label_bytes("too long context"), too_long_context)
    try:
        openssl_key(refuse[0]).sign(refuse[1], refuse[2])
        sys.exit("OpenSSL signed with a 256-byte context")
    except ValueError:
        pass

    # Signatures by noble with chosen randomness; all zeros is the deterministic variant.
    exact_cases = [(signing_seed, bytes(32), label_bytes("deterministic"), TX_CONTEXT),
                   (signing_seed, label_bytes("rnd 1"), label_bytes("hedged"), TX_CONTEXT),
                   (other_seed, label_bytes("rnd 2"), label_bytes("empty"), b""),
                   (other_seed, label_bytes("rnd 3"), label_bytes("long"), long_context),
                   (seeds[0], label_bytes("rnd 4"), bytes(range(256)) * 3, TX_CONTEXT)]

    derive_cases = [(bytes(32), 0), (bytes(32), 1), (bytes(range(32)), 7), (b"\xff" * 32, 0xFFFFFFFF),
                    (label_bytes("wallet seed"), 123456)]
    derive_xi = [hashlib.sha512(b"fenk/key/v1" + s + struct.pack("<I", i)).digest()[:32] for s, i in derive_cases]

    noble = run_noble({
        "keygen": [{"seed": s.hex()} for s in seeds + derive_xi],
        "sign": [{"seed": s.hex(), "rnd": r.hex(), "msg": m.hex(), "ctx": c.hex()} for s, r, m, c in exact_cases],
        "verify": [{"public_key": openssl_public(s).hex(), "msg": m.hex(), "ctx": c.hex(), "signature": sig.hex()}
                   for s, m, c, sig in sigs],
    })

    # The two oracles must agree before anything is written.
    for seed, k in zip(seeds + derive_xi, noble["keygen"]):
        assert bytes.fromhex(k["public_key"]) == openssl_public(seed), "oracles disagree on a public key"
    assert all(noble["verify"]), "noble refused an OpenSSL signature"
    for (s, r, m, c), sig in zip(exact_cases, noble["sign"]):
        openssl_key(s).public_key().verify(bytes.fromhex(sig), m, c)

    lines = ["# ML-DSA-87 vectors from OpenSSL (python cryptography) and @noble/post-quantum; see gen_mldsa.py"]
    for seed, k in zip(seeds, noble["keygen"]):
        sk_digest = hashlib.sha256(bytes.fromhex(k["secret_key"])).hexdigest()
        lines.append(f"keygen {h(seed)} {k['public_key']} {sk_digest}")
    for s, m, c, sig in sigs:
        lines.append(f"sig {h(s)} {h(m)} {h(c)} {h(sig)}")
    for (s, r, m, c), sig in zip(exact_cases, noble["sign"]):
        lines.append(f"exact {h(s)} {h(r)} {h(m)} {h(c)} {sig}")
    lines.append(f"refuse {h(refuse[0])} {h(refuse[1])} {h(refuse[2])}")
    for (s, i), xi in zip(derive_cases, derive_xi):
        lines.append(f"derive {h(s)} {i} {h(openssl_public(xi))}")

    with open(os.path.join(HERE, "mldsa87_vectors.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    # A valid transaction signature in the fuzz target's input layout, so that fuzzing starts from
    # inputs that pass the decoding checks.
    s, m, c, sig = sigs[0]
    corpus = os.path.join(HERE, "..", "..", "..", "fuzz", "corpus", "verify_signature")
    os.makedirs(corpus, exist_ok=True)
    with open(os.path.join(corpus, "valid_tx_signature"), "wb") as f:
        f.write(bytes([len(c), len(m), 0, 0, 0]) + c + m + openssl_public(s) + sig)
    with open(os.path.join(HERE, "shake_vectors.txt"), "w") as f:
        f.write("# SHAKE128 and SHAKE256 from Python's hashlib; see gen_mldsa.py\n" + "\n".join(shake_lines()) + "\n")


if __name__ == "__main__":
    main()

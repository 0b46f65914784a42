#!/usr/bin/env python3
"""Times the oracle's ML-DSA-87 (OpenSSL through python's cryptography, 48 or later) on one core and,
given the path of bench_mldsa, runs it in the same session and prints our time over the oracle's.

The two are run in turns, several rounds, and the best round of each counts, so that a busy machine
disturbs both alike. Verification is timed as the ledger does it: key and signature from bytes.
Usage: python3 bench/mldsa_oracle.py [build/bench/bench_mldsa] [rounds, default 3]
"""

import json
import subprocess
import sys
import time

import cryptography
from cryptography.hazmat.backends.openssl import backend
from cryptography.hazmat.primitives.asymmetric import mldsa

CONTEXT = b"fenk-tx-v1"


def seconds_per_call(fn, budget=1.0):
    n, start = 0, time.process_time()
    while True:
        for _ in range(20):
            fn()
        n += 20
        elapsed = time.process_time() - start
        if elapsed >= budget:
            return elapsed / n


def time_oracle():
    seed = bytes(range(32))
    key = mldsa.MLDSA87PrivateKey.from_seed_bytes(seed)
    public_bytes = key.public_key().public_bytes_raw()
    msg = bytes(32)
    sig = key.sign(msg, CONTEXT)
    return {
        "keygen": seconds_per_call(lambda: mldsa.MLDSA87PrivateKey.from_seed_bytes(seed)),
        "sign": seconds_per_call(lambda: key.sign(msg, CONTEXT)),
        "verify": seconds_per_call(
            lambda: mldsa.MLDSA87PublicKey.from_public_bytes(public_bytes).verify(sig, msg, CONTEXT)),
    }


def time_ours(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=1"], capture_output=True,
                         check=True, text=True).stdout
    names = {"BM_KeyGen": "keygen", "BM_Sign": "sign", "BM_Verify": "verify"}
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b["name"] in names:
            result[names[b["name"]]] = b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
    return result


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else None
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"oracle: cryptography {cryptography.__version__}, {backend.openssl_version_text()}")
    oracle, ours = {}, {}
    for _ in range(rounds):
        for op, t in time_oracle().items():
            oracle[op] = min(oracle.get(op, t), t)
        if binary:
            for op, t in time_ours(binary).items():
                ours[op] = min(ours.get(op, t), t)
    print(f"{'operation':10} {'oracle':>12} {'ours':>12} {'ours/oracle':>12}")
    for op in ("keygen", "sign", "verify"):
        line = f"{op:10} {oracle[op] * 1e6:9.1f} us"
        if op in ours:
            line += f" {ours[op] * 1e6:9.1f} us {ours[op] / oracle[op]:12.2f}"
        print(line)


if __name__ == "__main__":
    main()

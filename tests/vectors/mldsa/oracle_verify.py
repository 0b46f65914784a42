#!/usr/bin/env python3
"""Checks signatures with OpenSSL's ML-DSA-87 through the `cryptography` package (48 or later).

Usage: oracle_verify.py FILE, where each line of FILE is `<public key> <message> <context> <signature>`
in hex (`-` for an empty string). Exit status: 0 when every signature verifies, 1 when one does not,
77 when no usable `cryptography` package is installed (the caller reports a skip).
"""

import sys

try:
    import cryptography
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives.asymmetric import mldsa
    if int(cryptography.__version__.split(".")[0]) < 48:
        raise ImportError("cryptography older than 48")
except ImportError as e:
    print(f"no usable cryptography package: {e}")
    sys.exit(77)


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


failed = 0
with open(sys.argv[1]) as f:
    for n, line in enumerate(f, 1):
        pk, msg, ctx, sig = (unhex(w) for w in line.split())
        try:
            mldsa.MLDSA87PublicKey.from_public_bytes(pk).verify(sig, msg, ctx)
        except InvalidSignature:
            print(f"line {n}: signature refused")
            failed += 1
sys.exit(1 if failed else 0)

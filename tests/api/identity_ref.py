#!/usr/bin/env python3
"""The identity point of a DID, from RFC 8032's decoding and plain point additions.

    identity_ref.py DID   prints the point's 32-byte encoding as hex and the number of
                          32-byte candidates read from the stream
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from blake2xb_ref import blake2xb  # noqa: E402

P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decode(b):
    """RFC 8032 section 5.1.3; None when the bytes are no point."""
    y = int.from_bytes(b, "little") & ((1 << 255) - 1)
    sign = b[31] >> 7
    if y >= P:
        return None
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    if x2 == 0:
        if sign:
            return None
        return (0, y)
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if x & 1 != sign:
        x = P - x
    return (x, y)


def add(p, q):
    (x1, y1), (x2, y2) = p, q
    t = D * x1 * x2 * y1 * y2 % P
    x3 = (x1 * y2 + x2 * y1) * pow(1 + t, P - 2, P) % P
    y3 = (y1 * y2 + x1 * x2) * pow(1 - t, P - 2, P) % P
    return (x3, y3)


def encode(p):
    x, y = p
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def identity_point(did):
    seed = b"vimo brova identity " + did.lower().encode()
    stream = blake2xb(seed, 32 * 64)
    for tries in range(1, 65):
        point = decode(stream[32 * (tries - 1):32 * tries])
        if point is None:
            continue
        for _ in range(3):
            point = add(point, point)
        if point == (0, 1):
            continue
        return encode(point), tries
    raise SystemExit("no point in 64 tries")


if __name__ == "__main__":
    point, tries = identity_point(sys.argv[1])
    print(point.hex(), tries)

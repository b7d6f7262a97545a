#!/usr/bin/env python3
"""BLAKE2Xb with the output length left open (XOF length 0xFFFFFFFF), as an outside check.

    blake2xb_ref.py SEED_HEX LENGTH   prints LENGTH bytes of the stream as hex

The root hash is hashlib.blake2b keyed with the first 64 seed bytes over the rest (fanout 1,
depth 1, leaf length 0, node offset 0xFFFFFFFF * 2**32, inner length 0). Output block i is
BLAKE2b-512 of the root, unkeyed, with fanout 0, depth 0, leaf length 64, node offset
i + 0xFFFFFFFF * 2**32 and inner length 64. hashlib refuses depth 0, so the output blocks come
from the plain BLAKE2b below, which first has to give hashlib's digest for the same block
with depth 1.
"""

import hashlib
import sys

MASK = (1 << 64) - 1
OPEN = 0xFFFFFFFF << 32
IV = [0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B, 0xA54FF53A5F1D36F1,
      0x510E527FADE682D1, 0x9B05688C2B3E6C1F, 0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179]
SIGMA = [
    [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
    [14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3],
    [11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4],
    [7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8],
    [9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13],
    [2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9],
    [12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11],
    [13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10],
    [6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5],
    [10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0],
]


def rotr(x, n):
    return ((x >> n) | (x << (64 - n))) & MASK


def plain_blake2b(data, fanout, depth, leaf, offset, inner):
    """Unkeyed BLAKE2b-512 of at most one block with the given tree parameters."""
    assert len(data) <= 128
    p0 = 64 | (0 << 8) | (fanout << 16) | (depth << 24) | (leaf << 32)
    p2 = inner << 8
    h = list(IV)
    h[0] ^= p0
    h[1] ^= offset
    h[2] ^= p2
    block = data + bytes(128 - len(data))
    m = [int.from_bytes(block[8 * i:8 * i + 8], "little") for i in range(16)]
    v = h + IV
    v[12] ^= len(data)
    v[14] ^= MASK

    def g(a, b, c, d, x, y):
        v[a] = (v[a] + v[b] + x) & MASK
        v[d] = rotr(v[d] ^ v[a], 32)
        v[c] = (v[c] + v[d]) & MASK
        v[b] = rotr(v[b] ^ v[c], 24)
        v[a] = (v[a] + v[b] + y) & MASK
        v[d] = rotr(v[d] ^ v[a], 16)
        v[c] = (v[c] + v[d]) & MASK
        v[b] = rotr(v[b] ^ v[c], 63)

    for r in range(12):
        s = SIGMA[r % 10]
        g(0, 4, 8, 12, m[s[0]], m[s[1]])
        g(1, 5, 9, 13, m[s[2]], m[s[3]])
        g(2, 6, 10, 14, m[s[4]], m[s[5]])
        g(3, 7, 11, 15, m[s[6]], m[s[7]])
        g(0, 5, 10, 15, m[s[8]], m[s[9]])
        g(1, 6, 11, 12, m[s[10]], m[s[11]])
        g(2, 7, 8, 13, m[s[12]], m[s[13]])
        g(3, 4, 9, 14, m[s[14]], m[s[15]])
    return b"".join(((h[i] ^ v[i] ^ v[i + 8]) & MASK).to_bytes(8, "little") for i in range(8))


def output_block(root, i):
    offset = OPEN + i
    # The plain core must agree with hashlib wherever hashlib accepts the parameters.
    check = hashlib.blake2b(root, digest_size=64, fanout=0, depth=1, leaf_size=64,
                            node_offset=offset, node_depth=0, inner_size=64).digest()
    if plain_blake2b(root, 0, 1, 64, offset, 64) != check:
        raise SystemExit("the plain BLAKE2b disagrees with hashlib")
    return plain_blake2b(root, 0, 0, 64, offset, 64)


def blake2xb(seed, length):
    key, rest = seed[:64], seed[64:]
    root = hashlib.blake2b(rest, digest_size=64, key=key, fanout=1, depth=1, leaf_size=0,
                           node_offset=OPEN, node_depth=0, inner_size=0).digest()
    out = b""
    i = 0
    while len(out) < length:
        out += output_block(root, i)
        i += 1
    return out[:length]


if __name__ == "__main__":
    print(blake2xb(bytes.fromhex(sys.argv[1]), int(sys.argv[2])).hex())

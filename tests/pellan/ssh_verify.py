#!/usr/bin/env python3
"""Checks an SSH signature with python3-cryptography's reading of the private key file.

    ssh_verify.py KEYFILE DATA_HEX SIGNATURE_HEX   prints "ok <format>" or fails
"""

import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def take(b):
    n = int.from_bytes(b[:4], "big")
    return b[4:4 + n], b[4 + n:]


def main():
    with open(sys.argv[1], "rb") as f:
        key = serialization.load_ssh_private_key(f.read(), password=None)
    data, blob = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    fmt, rest = take(blob)
    sig, rest = take(rest)
    assert not rest, "bytes after the signature"
    fmt = fmt.decode()
    pub = key.public_key()
    if isinstance(key, ed25519.Ed25519PrivateKey):
        assert fmt == "ssh-ed25519"
        pub.verify(sig, data)
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        bits = key.curve.key_size
        assert fmt == {256: "ecdsa-sha2-nistp256", 384: "ecdsa-sha2-nistp384", 521: "ecdsa-sha2-nistp521"}[bits]
        h = {256: hashes.SHA256(), 384: hashes.SHA384(), 521: hashes.SHA512()}[bits]
        r, rest = take(sig)
        s, rest = take(rest)
        assert not rest
        pub.verify(encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big")), data,
                   ec.ECDSA(h))
    elif isinstance(key, rsa.RSAPrivateKey):
        h = {"rsa-sha2-256": hashes.SHA256(), "rsa-sha2-512": hashes.SHA512()}[fmt]
        pub.verify(sig, data, padding.PKCS1v15(), h)
    else:
        raise SystemExit("unknown key kind")
    print("ok", fmt)


if __name__ == "__main__":
    main()

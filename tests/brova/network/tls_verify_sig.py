#!/usr/bin/env python3
"""Checks a transport certificate from the outside: CERT.pem NONCE_HEX OID.

Reads the DER by hand, takes the subject CommonName ("Z" + hex Ed25519 key) and the value of
the extension OID, and verifies that value as a standard Ed25519 signature (PyNaCl) over
nonce || DER(CommonName as PrintableString). Prints "OK" or the reason it failed.
"""
import base64
import sys

import nacl.exceptions
import nacl.signing


def tlv(data, pos):
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    return tag, data[pos:pos + length], pos + length


def children(data):
    pos, out = 0, []
    while pos < len(data):
        tag, value, pos = tlv(data, pos)
        out.append((tag, value))
    return out


def oid_der(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return body


def main():
    pem, nonce, oid = sys.argv[1], bytes.fromhex(sys.argv[2]), oid_der(sys.argv[3])
    text = open(pem).read()
    b64 = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    der = base64.b64decode("".join(b64.split()))
    _, cert, _ = tlv(der, 0)
    _, tbs, _ = tlv(cert, 0)
    fields = children(tbs)
    # version [0], serial, signature algorithm, issuer, validity, subject, key, extensions [3]
    subject = fields[5][1]
    cn = None
    for _, rdn in children(subject):
        for _, attr in children(rdn):
            (t1, attr_oid), (t2, value) = children(attr)
            if attr_oid == oid_der("2.5.4.3"):
                if t2 != 0x13:
                    print("CommonName is not a PrintableString")
                    return
                cn = value
    if cn is None or not cn.startswith(b"Z"):
        print("no CommonName in the key form")
        return
    signature = None
    for tag, value in fields:
        if tag != 0xA3:
            continue
        (_, exts), = children(value)
        for _, ext in children(exts):
            parts = children(ext)
            if parts[0][1] == oid and signature is None:
                if len(parts) != 2:
                    print("extension is marked critical")
                    return
                signature = parts[-1][1]
    if signature is None:
        print("no signature extension")
        return
    message = nonce + bytes([0x13, len(cn)]) + cn
    try:
        nacl.signing.VerifyKey(bytes.fromhex(cn[1:].decode())).verify(message, signature)
    except nacl.exceptions.BadSignatureError:
        print("bad signature")
        return
    print("OK")


main()

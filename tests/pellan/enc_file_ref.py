#!/usr/bin/env python3
"""An outside reader and writer of enc_private.toml (Argon2id, AES-256-GCM).

    enc_file_ref.py open FILE PASS          prints the sealed key text
    enc_file_ref.py ssh FILE PASS INDEX     prints the private key text of SSH entry INDEX
    enc_file_ref.py make KEYFILE PASS TIME MEMORY THREADS DID
                                            prints a file sealing the text of KEYFILE
"""

import os
import sys
import tomllib

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def key(password, salt, time, memory, threads):
    return hash_secret_raw(password.encode(), salt, time_cost=time, memory_cost=memory,
                           parallelism=threads, hash_len=32, type=Type.ID)


def opened(path, password):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    k = key(password, bytes.fromhex(doc["Salt"]), doc["Time"], doc["Memory"], doc["Threads"])
    return doc, AESGCM(k)


def main(argv):
    if argv[1] == "open":
        doc, aes = opened(argv[2], argv[3])
        text = aes.decrypt(bytes.fromhex(doc["Nonce"]), bytes.fromhex(doc["Cipher"]),
                           doc["Public"].encode())
        sys.stdout.write(text.decode())
    elif argv[1] == "ssh":
        doc, aes = opened(argv[2], argv[3])
        entry = doc["SSH"][int(argv[4])]
        text = aes.decrypt(bytes.fromhex(entry["Nonce"]), bytes.fromhex(entry["Cipher"]),
                           entry["Public"].encode())
        sys.stdout.write(text.decode())
    elif argv[1] == "make":
        with open(argv[2], "rb") as f:
            plain = f.read()
        password, time, memory, threads, did = argv[3], int(argv[4]), int(argv[5]), int(argv[6]), argv[7]
        salt, nonce = os.urandom(16), os.urandom(12)
        sealed = AESGCM(key(password, salt, time, memory, threads)).encrypt(nonce, plain, did.encode())
        print(f'Public = "{did}"')
        print(f"Time = {time}")
        print(f"Memory = {memory}")
        print(f"Threads = {threads}")
        print(f'Salt = "{salt.hex()}"')
        print(f'Nonce = "{nonce.hex()}"')
        print(f'Cipher = "{sealed.hex()}"')


if __name__ == "__main__":
    main(sys.argv)

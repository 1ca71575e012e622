#!/usr/bin/env python3
"""Opens and seals store records with python3-cryptography, independently of the library.

  record_tool.py open KEYHEX AADHEX FILE       prints the data (hex) and the pad length
  record_tool.py seal KEYHEX AADHEX PLAINHEX FILE
      writes AES-256-GCM of PLAINHEX (data, pad and pad length as given) as a record
"""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def open_record(key, aad, path):
    record = open(path, "rb").read()
    ct, iv, tag = record[:-28], record[-28:-16], record[-16:]
    plain = AESGCM(key).decrypt(iv, ct + tag, aad)
    pad = int.from_bytes(plain[-4:], "little")
    n = len(record) - pad - 32
    if not 0 <= pad <= 4095 or n < 0:
        sys.exit("bad pad length %d" % pad)
    print(plain[:n].hex())
    print(pad)


def seal_record(key, aad, plain, path):
    iv = os.urandom(12)
    sealed = AESGCM(key).encrypt(iv, plain, aad)
    with open(path, "wb") as f:
        f.write(sealed[:-16] + iv + sealed[-16:])


def main():
    cmd, key, aad = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    if cmd == "open":
        open_record(key, aad, sys.argv[4])
    elif cmd == "seal":
        seal_record(key, aad, bytes.fromhex(sys.argv[4]), sys.argv[5])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Channel token cipher, the backend's side of src/tandrel/websocket/token.h.

A token is the base64url text (no padding) of

    version (1 byte, 0x01) | salt (16 bytes) | nonce (12 bytes) | ciphertext | tag (16 bytes)

The AES-256-GCM key is PBKDF2-HMAC-SHA256(shared key as UTF-8, salt, 200000 rounds,
32 bytes); the version byte is the associated data. The plaintext is the JSON object
{"device_token": ..., "email": ...}.

As a command:
    channel_token.py encrypt --key-file F DEVICE_TOKEN EMAIL
    channel_token.py decrypt --key-file F TOKEN      (prints the JSON, exit 1 when it fails)
"""

import argparse
import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

VERSION = 1
ROUNDS = 200_000
SALT_LEN = 16
NONCE_LEN = 12
TAG_LEN = 16


class TokenInvalid(ValueError):
    pass


def _derive(key: str, salt: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", key.encode("utf-8"), salt, ROUNDS, 32)


def _b64url_decode(text: str) -> bytes:
    text = text.strip()
    pad = "=" * (-len(text) % 4)
    try:
        return base64.urlsafe_b64decode(text + pad)
    except (ValueError, TypeError) as exc:
        raise TokenInvalid(f"not base64url: {exc}") from exc


def plain_content(device_token: str, email: str) -> str:
    # Same writing rules as the agent: ", " and ": ", non-ASCII escaped.
    return json.dumps({"device_token": device_token, "email": email}, ensure_ascii=True)


def encrypt(key: str, plaintext: str) -> str:
    salt = os.urandom(SALT_LEN)
    nonce = os.urandom(NONCE_LEN)
    header = bytes([VERSION])
    sealed = AESGCM(_derive(key, salt)).encrypt(nonce, plaintext.encode("utf-8"), header)
    return base64.urlsafe_b64encode(header + salt + nonce + sealed).rstrip(b"=").decode("ascii")


def decrypt(key: str, token: str) -> str:
    raw = _b64url_decode(token)
    if len(raw) < 1 + SALT_LEN + NONCE_LEN + TAG_LEN:
        raise TokenInvalid("token too short")
    if raw[0] != VERSION:
        raise TokenInvalid(f"unknown token version {raw[0]}")
    salt = raw[1:1 + SALT_LEN]
    nonce = raw[1 + SALT_LEN:1 + SALT_LEN + NONCE_LEN]
    try:
        plain = AESGCM(_derive(key, salt)).decrypt(nonce, raw[1 + SALT_LEN + NONCE_LEN:], raw[:1])
    except InvalidTag as exc:
        raise TokenInvalid("wrong key or altered token") from exc
    try:
        return plain.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise TokenInvalid("plaintext is not UTF-8") from exc


def decrypt_credentials(key: str, token: str) -> dict:
    """The token's device_token and email; TokenInvalid when it is not ours."""
    try:
        data = json.loads(decrypt(key, token))
    except json.JSONDecodeError as exc:
        raise TokenInvalid("plaintext is not JSON") from exc
    if not isinstance(data, dict) or not isinstance(data.get("device_token"), str) \
            or not isinstance(data.get("email"), str):
        raise TokenInvalid("plaintext lacks device_token or email")
    return data


def read_key(path: str) -> str:
    with open(path, encoding="utf-8") as fh:
        return fh.read().strip()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Build or open a channel token.")
    ap.add_argument("op", choices=["encrypt", "decrypt"])
    ap.add_argument("--key-file", required=True)
    ap.add_argument("args", nargs="+")
    ns = ap.parse_args(argv)
    key = read_key(ns.key_file)
    if ns.op == "encrypt":
        if len(ns.args) != 2:
            ap.error("encrypt needs DEVICE_TOKEN EMAIL")
        print(encrypt(key, plain_content(ns.args[0], ns.args[1])))
        return 0
    try:
        print(decrypt(key, ns.args[0]))
    except TokenInvalid as exc:
        print(f"invalid token: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The connection-token cipher, backend side: AES-256-GCM with a scrypt key.

Text format: base64(ciphertext) "*" base64(salt) "*" base64(nonce) "*" base64(tag).
"""
import base64
import hashlib
import os

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def _key(password: str, salt: bytes) -> bytes:
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=16384, r=8, p=1, dklen=32,
                          maxmem=64 * 1024 * 1024)


def decrypt(text: str, password: str) -> str:
    """The plain text; ValueError when the token is malformed or the key does not fit."""
    parts = text.split("*")
    if len(parts) != 4:
        raise ValueError("token mal formado")
    ct, salt, nonce, tag = (base64.b64decode(p, validate=True) for p in parts)
    try:
        plain = AESGCM(_key(password, salt)).decrypt(nonce, ct + tag, None)
    except Exception as exc:  # InvalidTag carries no text
        raise ValueError("el token no se descifra con esta clave") from exc
    return plain.decode("utf-8")


def encrypt(plain: str, password: str) -> str:
    """What the backend hands out as a ready-made ws_token."""
    salt, nonce = os.urandom(16), os.urandom(16)
    sealed = AESGCM(_key(password, salt)).encrypt(nonce, plain.encode("utf-8"), None)
    ct, tag = sealed[:-16], sealed[-16:]
    return "*".join(base64.b64encode(p).decode("ascii") for p in (ct, salt, nonce, tag))

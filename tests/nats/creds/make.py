# Writes the NATS operator, account and user of the bridge's credentials-file
# test: operator.jwt and server.conf for nats-server, user.creds for the
# bridge. Their keys serve these tests alone. Run by hand (it needs Python's
# cryptography package) in this folder, only to make them anew.
import base64, json, hashlib, time, os, sys, binascii
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc

def b32(raw): return base64.b32encode(raw).decode().rstrip('=')
PREFIX = {'O': 14 << 3, 'A': 0, 'U': 20 << 3}
SEED = 18 << 3

def keypair(kind):
    priv = Ed25519PrivateKey.generate()
    seed = priv.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    pub = priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    p = PREFIX[kind]
    raw = bytes([p]) + pub
    public = b32(raw + crc16(raw).to_bytes(2, 'little'))
    raw = bytes([SEED | (p >> 5), (p & 31) << 3]) + seed
    seedtext = b32(raw + crc16(raw).to_bytes(2, 'little'))
    return priv, public, seedtext

def b64u(b): return base64.urlsafe_b64encode(b).decode().rstrip('=')

def jwt(claims, signer):
    header = b64u(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}, separators=(',', ':')).encode())
    c = dict(claims); c['jti'] = ''
    c['jti'] = base64.b32encode(hashlib.sha256(json.dumps(c, separators=(',', ':')).encode()).digest()).decode().rstrip('=')
    body = b64u(json.dumps(c, separators=(',', ':')).encode())
    sig = signer.sign((header + '.' + body).encode())
    return header + '.' + body + '.' + b64u(sig)

now = 1766000000
op, opPub, _ = keypair('O')
acc, accPub, _ = keypair('A')
usr, usrPub, usrSeed = keypair('U')
opJwt = jwt({"iat": now, "iss": opPub, "name": "tidelark-test", "sub": opPub, "nats": {"type": "operator", "version": 2}}, op)
accJwt = jwt({"iat": now, "iss": opPub, "name": "bridge", "sub": accPub, "nats": {
    "limits": {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1, "wildcards": True, "conn": -1, "leaf": -1},
    "default_permissions": {"pub": {}, "sub": {}}, "type": "account", "version": 2}}, op)
usrJwt = jwt({"iat": now, "iss": accPub, "name": "tidelark-nats", "sub": usrPub, "nats": {
    "pub": {}, "sub": {}, "subs": -1, "data": -1, "payload": -1, "type": "user", "version": 2}}, acc)
open('operator.jwt', 'w').write(opJwt + '\n')
open('server.conf', 'w').write('resolver: MEMORY\nresolver_preload: {\n  %s: "%s"\n}\n' % (accPub, accJwt))
open('user.creds', 'w').write('''-----BEGIN NATS USER JWT-----
%s
------END NATS USER JWT------

************************* IMPORTANT *************************
NKEY Seed printed below can be used to sign and prove identity.
NKEYs are sensitive and should be treated as secrets.

-----BEGIN USER NKEY SEED-----
%s
------END USER NKEY SEED------

*************************************************************
''' % (usrJwt, usrSeed))

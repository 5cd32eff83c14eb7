#!/usr/bin/env python3
"""Independent SipHash implementation that produced the expected values in siphash_test.cpp.

It checks itself against the published SipHash-2-4 values (64-bit and 128-bit output, key
00..0f) and then prints SipHash-1-3-128 values for messages 00, 00 01, ... of every length
from 0 to 17 (each tail length twice), plus asset-map slots for a few keys.
Run: python3 tests/config/siphash_vectors.py
"""
MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(k0, k1, msg, c, d, out128):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    if out128:
        v[1] ^= 0xEE
    padded = msg + bytes((8 - (len(msg) + 1) % 8) % 8) + bytes([len(msg) & 0xFF])
    for i in range(0, len(padded), 8):
        m = int.from_bytes(padded[i:i + 8], "little")
        v[3] ^= m
        for _ in range(c):
            v = sipround(v)
        v[0] ^= m
    v[2] ^= 0xEE if out128 else 0xFF
    for _ in range(d):
        v = sipround(v)
    first = v[0] ^ v[1] ^ v[2] ^ v[3]
    if not out128:
        return first
    v[1] ^= 0xDD
    for _ in range(d):
        v = sipround(v)
    return first, v[0] ^ v[1] ^ v[2] ^ v[3]


KEY = bytes(range(16))
K0 = int.from_bytes(KEY[:8], "little")
K1 = int.from_bytes(KEY[8:], "little")

# Published SipHash-2-4 values.
assert siphash(K0, K1, b"", 2, 4, False) == 0x726FDB47DD0E0E31
assert siphash(K0, K1, bytes(range(15)), 2, 4, False) == 0xA129CA6149BE45E5
h1, h2 = siphash(K0, K1, b"", 2, 4, True)
assert h1.to_bytes(8, "little") + h2.to_bytes(8, "little") == bytes.fromhex(
    "a3817f04ba25a8e66df67214c7550293")

print("// SipHash-1-3-128, key 00..0f, message 00 01 .. (n-1)")
for n in range(18):
    a, b = siphash(K0, K1, bytes(range(n)), 1, 3, True)
    print(f"{{{n}, 0x{a:016x}ULL, 0x{b:016x}ULL}},")

print("// asset-map slots: key, hash_key, pairs, entries -> slot")
pairs = [(3, 7), (0xFFFFFFFF, 1), (12345, 0xFFFFFFF0)]
for key, hash_key in [("/index.html", 0), ("/_next/static/chunks/a.js", 0x0123456789ABCDEF),
                      ("/api/changelog", 0xFFFFFFFFFFFFFFFF), ("", 42)]:
    a, b = siphash(0, hash_key, key.encode(), 1, 3, True)
    g, f1, f2 = a >> 32, a & 0xFFFFFFFF, b & 0xFFFFFFFF
    d1, d2 = pairs[g % len(pairs)]
    slot = ((d2 + f1 * d1 + f2) & 0xFFFFFFFF) % 11
    print(f'{{"{key}", 0x{hash_key:016x}ULL, {slot}u}},')

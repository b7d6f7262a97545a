// Outside check of our BLS signatures on BN254 with an independent pairing implementation.
//
//   node bls_crosscheck.mjs <file>
//
// Each input line is "<did hex> <message hex> <signature hex>" as our C++ code made them, an
// empty message written "-". The
// script recomputes H(m) with the hash onto G1 (x = SHA-256(m) mod p, x+1 until x³+3 is a
// square, y = (x³+3)^((p+1)/4)), checks e(sig, G2) == e(H(m), did) for every line, then signs
// a few messages with keys of its own and prints them for the C++ side to verify:
//   ok <line count>
//   sig <did hex> <message hex> <signature hex>
// Any failed check prints "bad <line number> <reason>" and exits with status 1.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { bn254 } from '@noble/curves/bn254.js';

const { Fp, Fp2, Fp12, Fr } = bn254.fields;
const G1 = bn254.G1.Point;
const G2 = bn254.G2.Point;
const P = Fp.ORDER;

function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

function toBig(bytes) {
  return bytes.length === 0 ? 0n : BigInt('0x' + hex(bytes));
}

function be32(n) {
  return Buffer.from(n.toString(16).padStart(64, '0'), 'hex');
}

function modPow(b, e, m) {
  let r = 1n;
  b %= m;
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
}

function hashToG1(msg) {
  let x = toBig(createHash('sha256').update(msg).digest()) % P;
  for (;;) {
    const rhs = (x * x * x + 3n) % P;
    // Euler's criterion: rhs is a square (or zero) exactly when rhs^((p-1)/2) is not -1.
    if (modPow(rhs, (P - 1n) / 2n, P) !== P - 1n) {
      const y = modPow(rhs, (P + 1n) / 4n, P);
      return G1.fromAffine({ x, y });
    }
    x = (x + 1n) % P;
  }
}

function decodeG1(bytes) {
  if (bytes.length !== 64) throw new Error('G1 encoding must be 64 bytes');
  const x = toBig(bytes.subarray(0, 32));
  const y = toBig(bytes.subarray(32, 64));
  const pt = G1.fromAffine({ x, y });
  pt.assertValidity();
  if (pt.is0()) throw new Error('G1 point at infinity');
  return pt;
}

// Fp2 a + b·i is written b‖a.
function decodeFp2(bytes) {
  return Fp2.create({ c0: toBig(bytes.subarray(32, 64)), c1: toBig(bytes.subarray(0, 32)) });
}

function encodeFp2(v) {
  return Buffer.concat([be32(v.c1), be32(v.c0)]);
}

function decodeG2(bytes) {
  if (bytes.length !== 128) throw new Error('G2 encoding must be 128 bytes');
  const pt = G2.fromAffine({ x: decodeFp2(bytes.subarray(0, 64)), y: decodeFp2(bytes.subarray(64)) });
  pt.assertValidity();
  if (pt.is0()) throw new Error('G2 point at infinity');
  return pt;
}

function encodeG1(pt) {
  const a = pt.toAffine();
  return Buffer.concat([be32(a.x), be32(a.y)]);
}

function encodeG2(pt) {
  const a = pt.toAffine();
  return Buffer.concat([encodeFp2(a.x), encodeFp2(a.y)]);
}

function verify(did, msg, sig) {
  // e(-sig, G2) · e(H(m), did) == 1
  const gt = bn254.pairingBatch([
    { g1: sig.negate(), g2: G2.BASE },
    { g1: hashToG1(msg), g2: did },
  ]);
  return Fp12.eql(gt, Fp12.ONE);
}

const file = process.argv[2];
if (!file) {
  console.error('usage: node bls_crosscheck.mjs <file>');
  process.exit(2);
}

const lines = readFileSync(file, 'utf8').split('\n').filter((l) => l.trim() !== '');
let failed = false;
lines.forEach((line, i) => {
  const [didHex, msgHex, sigHex] = line.trim().split(/\s+/);
  try {
    if (sigHex === undefined) throw new Error('expected three fields');
    const did = decodeG2(Buffer.from(didHex, 'hex'));
    const sig = decodeG1(Buffer.from(sigHex, 'hex'));
    if (!verify(did, Buffer.from(msgHex === '-' ? '' : msgHex, 'hex'), sig)) {
      console.log(`bad ${i + 1} pairing check failed`);
      failed = true;
    }
  } catch (e) {
    console.log(`bad ${i + 1} ${e.message}`);
    failed = true;
  }
});
if (failed) process.exit(1);
console.log(`ok ${lines.length}`);

// Signatures of our own, for the other direction. Keys never leave this process except as
// public keys.
for (let k = 0; k < 4; k++) {
  const sk = (toBig(randomBytes(48)) % (Fr.ORDER - 1n)) + 1n;
  const did = G2.BASE.multiply(sk);
  const msg = k === 0 ? Buffer.alloc(0) : randomBytes(k === 1 ? 5 : 32);
  const sig = hashToG1(msg).multiply(sk);
  if (!verify(did, msg, sig)) {
    console.log(`bad self ${k} own signature does not verify`);
    process.exit(1);
  }
  console.log(`sig ${hex(encodeG2(did))} ${msg.length ? hex(msg) : '-'} ${hex(encodeG1(sig))}`);
}

// BLS on BN254 as the project writes it, over @noble/curves: the hash onto G1 (x = SHA-256(m)
// mod p, x+1 until x³+3 is a square, y = (x³+3)^((p+1)/4)), the point encodings (G1 x‖y; an
// Fp2 a + b·i as b‖a; G2 x‖y) and the pairing check. Shared by the outside checks.
import { createHash } from 'node:crypto';
import { bn254 } from '@noble/curves/bn254.js';

const { Fp, Fp2, Fp12, Fr } = bn254.fields;
export const G1 = bn254.G1.Point;
export const G2 = bn254.G2.Point;
export { Fr };
const P = Fp.ORDER;

export function hex(bytes) {
  return Buffer.from(bytes).toString('hex');
}

export function toBig(bytes) {
  return bytes.length === 0 ? 0n : BigInt('0x' + hex(bytes));
}

export function be32(n) {
  return Buffer.from(n.toString(16).padStart(64, '0'), 'hex');
}

export function modPow(b, e, m) {
  let r = 1n;
  b %= m;
  while (e > 0n) {
    if (e & 1n) r = (r * b) % m;
    b = (b * b) % m;
    e >>= 1n;
  }
  return r;
}

export function hashToG1(msg) {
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

export function decodeG1(bytes) {
  if (bytes.length !== 64) throw new Error('G1 encoding must be 64 bytes');
  const x = toBig(bytes.subarray(0, 32));
  const y = toBig(bytes.subarray(32, 64));
  const pt = G1.fromAffine({ x, y });
  pt.assertValidity();
  if (pt.is0()) throw new Error('G1 point at infinity');
  return pt;
}

// Fp2 a + b·i is written b‖a.
export function decodeFp2(bytes) {
  return Fp2.create({ c0: toBig(bytes.subarray(32, 64)), c1: toBig(bytes.subarray(0, 32)) });
}

export function encodeFp2(v) {
  return Buffer.concat([be32(v.c1), be32(v.c0)]);
}

export function decodeG2(bytes) {
  if (bytes.length !== 128) throw new Error('G2 encoding must be 128 bytes');
  const pt = G2.fromAffine({ x: decodeFp2(bytes.subarray(0, 64)), y: decodeFp2(bytes.subarray(64)) });
  pt.assertValidity();
  if (pt.is0()) throw new Error('G2 point at infinity');
  return pt;
}

export function encodeG1(pt) {
  const a = pt.toAffine();
  return Buffer.concat([be32(a.x), be32(a.y)]);
}

export function encodeG2(pt) {
  const a = pt.toAffine();
  return Buffer.concat([encodeFp2(a.x), encodeFp2(a.y)]);
}

export function verify(did, msg, sig) {
  // e(-sig, G2) · e(H(m), did) == 1
  const gt = bn254.pairingBatch([
    { g1: sig.negate(), g2: G2.BASE },
    { g1: hashToG1(msg), g2: did },
  ]);
  return Fp12.eql(gt, Fp12.ONE);
}

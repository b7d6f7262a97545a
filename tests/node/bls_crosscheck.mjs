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
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { Fr, G2, decodeG1, decodeG2, encodeG1, encodeG2, hashToG1, hex, toBig, verify } from './bn254_sig.mjs';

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

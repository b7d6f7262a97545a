// An independent peer of the session handshake: it speaks the six frames with its own BLS
// (@noble/curves on BN254) and the key of a fixture file.
//
//   node session_peer.mjs dial <host:port> <keyfile> <expected server DID>
//       prints "admitted <server DID>", sends "hello" and prints "echo <answer>"
//   node session_peer.mjs serve <host> <keyfile>
//       prints "listening <host:port>", then "peer <DID>" for every dialer it admits, and
//       echoes that session's frames; a dialer that fails its proof is closed unanswered
//
// The key file's first line is "<scalar hex> <DID>". Frames: a 4-byte big-endian length,
// then the bytes. Exits 1 with a reason on any failure of its own side.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { Fr, G2, decodeG1, decodeG2, encodeG1, encodeG2, hashToG1, hex, verify } from './bn254_sig.mjs';

const PREFIX = 'VIMO-SESSION-1|';
const CHALLENGE = 'VIMO-CHALLENGE ';

// Whether sigHex is didHex's signature over msg; anything that does not decode is not.
function proven(didHex, msg, sigHex) {
  try {
    return verify(decodeG2(Buffer.from(didHex, 'hex')), Buffer.from(msg), decodeG1(Buffer.from(sigHex, 'hex')));
  } catch {
    return false;
  }
}

function loadKey(file) {
  const [scalarHex, didHex] = readFileSync(file, 'utf8').split('\n')[0].trim().split(/\s+/);
  const sk = BigInt('0x' + scalarHex) % Fr.ORDER;
  const did = hex(encodeG2(G2.BASE.multiply(sk)));
  if (did !== didHex) fail('the key file DID does not match its scalar');
  return { did, sign: (msg) => hex(encodeG1(hashToG1(Buffer.from(msg)).multiply(sk))) };
}

// P | the nonce it was sent | "|" role "|" | its own nonce | "|" | signer | "|" | other
const proof = (role, theirs, own, signer, other) => `${PREFIX}${theirs}|${role}|${own}|${signer}|${other}`;

function fail(why) {
  console.log(`failed ${why}`);
  process.exit(1);
}

function framed(sock) {
  let buf = Buffer.alloc(0);
  let ended = false;
  let wake = null;
  const poke = () => { if (wake) { const w = wake; wake = null; w(); } };
  sock.on('data', (d) => { buf = Buffer.concat([buf, d]); poke(); });
  for (const ev of ['end', 'close', 'error']) sock.on(ev, () => { ended = true; poke(); });
  return {
    send(text) {
      const body = Buffer.from(text);
      const len = Buffer.alloc(4);
      len.writeUInt32BE(body.length);
      sock.write(Buffer.concat([len, body]));
    },
    async read() {
      for (;;) {
        if (buf.length >= 4 && buf.length >= 4 + buf.readUInt32BE(0)) {
          const n = buf.readUInt32BE(0);
          const f = buf.subarray(4, 4 + n).toString('latin1');
          buf = buf.subarray(4 + n);
          return f;
        }
        if (ended) throw new Error('connection ended');
        await new Promise((r) => { wake = r; });
      }
    },
  };
}

async function dial(address, keyFile, expected) {
  const key = loadKey(keyFile);
  const at = address.lastIndexOf(':');
  const sock = net.connect({ host: address.slice(0, at), port: Number(address.slice(at + 1)) });
  const f = framed(sock);
  const nD = randomBytes(32).toString('hex');
  f.send(key.did);
  f.send(CHALLENGE + nD);
  const challenge = await f.read();
  if (!challenge.startsWith(CHALLENGE)) fail(`no challenge: ${challenge}`);
  const nS = challenge.slice(CHALLENGE.length);
  const [server, sig] = (await f.read()).split(' ');
  if (!proven(server, proof('server', nD, nS, server, key.did), sig)) fail('the server proof does not verify');
  if (server !== expected) fail(`peer ID mismatch: ${server}`);
  f.send(key.sign(proof('dialer', nS, nD, key.did, server)));
  if ((await f.read()) !== server) fail('the last frame is not the server DID');
  console.log(`admitted ${server}`);
  f.send('hello');
  console.log(`echo ${await f.read()}`);
  sock.end();
}

async function admit(sock, key) {
  const f = framed(sock);
  try {
    const did = await f.read();
    const challenge = await f.read();
    if (!challenge.startsWith(CHALLENGE)) throw new Error('no challenge');
    const nD = challenge.slice(CHALLENGE.length);
    const nS = randomBytes(32).toString('hex');
    f.send(CHALLENGE + nS);
    f.send(`${key.did} ${key.sign(proof('server', nD, nS, key.did, did))}`);
    const answer = await f.read();
    if (!proven(did, proof('dialer', nS, nD, did, key.did), answer)) throw new Error('bad proof');
    f.send(key.did);
    console.log(`peer ${did}`);
    for (;;) f.send(await f.read());
  } catch {
    sock.destroy();
  }
}

function serve(host, keyFile) {
  const key = loadKey(keyFile);
  const server = net.createServer((sock) => admit(sock, key));
  server.listen(0, host, () => console.log(`listening ${host}:${server.address().port}`));
  // Bounded: the test kills it sooner.
  setTimeout(() => process.exit(0), 120_000).unref();
}

const [mode, ...rest] = process.argv.slice(2);
if (mode === 'dial') dial(...rest).catch((e) => fail(e.message));
else if (mode === 'serve') serve(...rest);
else fail('usage: session_peer.mjs dial <host:port> <keyfile> <did> | serve <host> <keyfile>');

// Answers gen_mldsa.py with @noble/post-quantum's ML-DSA-87: reads a JSON request on standard
// input, writes the JSON answer to standard output. All byte strings are lower-case hex.
//   keygen: [{seed}]                    -> [{public_key, secret_key}]
//   sign:   [{seed, rnd, msg, ctx}]     -> [signature]   (rnd of all zeros: deterministic signing)
//   verify: [{public_key, msg, ctx, signature}] -> [bool]
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString('utf8'));

const keygen = request.keygen.map(({ seed }) => {
  const { publicKey, secretKey } = ml_dsa87.keygen(bytes(seed));
  return { public_key: hex(publicKey), secret_key: hex(secretKey) };
});

const sign = request.sign.map(({ seed, rnd, msg, ctx }) => {
  const { secretKey } = ml_dsa87.keygen(bytes(seed));
  const deterministic = /^0*$/.test(rnd);
  const extraEntropy = deterministic ? false : bytes(rnd);
  return hex(ml_dsa87.sign(bytes(msg), secretKey, { context: bytes(ctx), extraEntropy }));
});

const verify = request.verify.map(({ public_key, msg, ctx, signature }) =>
  ml_dsa87.verify(bytes(signature), bytes(msg), bytes(public_key), { context: bytes(ctx) }));

process.stdout.write(JSON.stringify({ keygen, sign, verify }));

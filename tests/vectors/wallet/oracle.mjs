// Reads one JSON request on standard input, answers on standard output:
//   {"seal": [{key, nonce, plaintext}, ...], "address": [{hrp, program}, ...]}  (hex byte strings)
//   -> {"sealed": [hex, ...], "address": [text, ...]}
// XChaCha20-Poly1305 from @noble/ciphers, Bech32m from npm bech32.
import { xchacha20poly1305 } from "@noble/ciphers/chacha.js";
import { bech32m } from "bech32";

const chunks = [];
for await (const chunk of process.stdin) chunks.push(chunk);
const request = JSON.parse(Buffer.concat(chunks).toString());
const bytes = (hex) => Uint8Array.from(Buffer.from(hex, "hex"));

const sealed = (request.seal ?? []).map(({ key, nonce, plaintext }) =>
  Buffer.from(xchacha20poly1305(bytes(key), bytes(nonce)).encrypt(bytes(plaintext))).toString("hex"));
// A version-0 program carries 220 bits: 44 groups of 5 after the version group.
const address = (request.address ?? []).map(({ hrp, program }) =>
  bech32m.encode(hrp, [0, ...bech32m.toWords(bytes(program)).slice(0, 44)]));
process.stdout.write(JSON.stringify({ sealed, address }));

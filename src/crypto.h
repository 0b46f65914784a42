// Hash functions of the ledger (SHA-256, double SHA-256, SHA-512, tagged hashes), the version-0
// program of a public key, the message each input's signature covers, and address text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/platform/socket_address.h"
#include "src/result.h"
#include "src/ser.h"
#include "src/types.h"

namespace fenk {

// An address: a version (only 0 is in use) and the 28-byte program of a public key.
struct Address {
  static constexpr size_t kProgramSize = 28;
  uint8_t version = 0;
  std::array<uint8_t, kProgramSize> program{};
  friend bool operator==(const Address&, const Address&) = default;
};

namespace crypto {

// SHA-256 and SHA-512 are Nettle's (its processor-specific code where the processor has it); every
// hash state here is wiped after use, since seeds and credentials are hashed too.
std::array<uint8_t, 32> sha256(ByteSpan data);
std::array<uint8_t, 64> sha512(ByteSpan data);
// SHA-256 of the SHA-256 digest of the data.
Hash256 sha256d(ByteSpan data);

// Double SHA-256 over one byte holding the tag's length, the tag, then the parts in order, all fed
// to one hash state (the parts are never copied together). Requires: the tag is below 256 bytes.
Hash256 tagged_hash(std::string_view tag, std::span<const ByteSpan> parts);
inline Hash256 tagged_hash(std::string_view tag, std::initializer_list<ByteSpan> parts) {
  return tagged_hash(tag, std::span<const ByteSpan>(parts.begin(), parts.size()));
}

// The version-0 program of a public key: the first 28 bytes of its "fenk/pubkey" tagged hash, with
// the low 4 bits of byte 27 cleared.
std::array<uint8_t, Address::kProgramSize> key_program(ByteSpan public_key);
// The 32-byte message that input `input_index`'s signature covers: "fenk/sighash" over the
// signature base (Transaction::sighash_base) and the index as 4 bytes little-endian.
Hash256 input_sighash(const Hash256& signature_base, uint32_t input_index);

// The Bech32m address text, in lower case: prefix, "1", the version group, the program's bits in
// groups of 5 (220 bits for a version-0 program; any other program in full, zero-padded), checksum.
// Requires: the prefix is a valid human-readable part (1 to 83 characters in the ASCII range 33 to
// 126) and the version fits one group (below 32); anything else stops the program.
std::string encode_address(std::string_view prefix, uint8_t version, ByteSpan program);
// Reads an address of the network with this prefix; white space at both ends is ignored.
// The error is a finished sentence to show the user.
Result<Address, std::string> decode_address(std::string_view prefix, std::string_view text);

// Hash of table keys that outsiders choose (txids, outpoints, block hashes, programs): SipHash-2-4
// (libsodium's crypto_shorthash) over every key byte, under a 16-byte key drawn once per process, so
// nobody can grind keys into one bucket. Stops the program if the random source fails.
struct KeyedHash {
  size_t operator()(const Hash256& h) const { return hash_bytes(h.span()); }
  size_t operator()(const OutPoint& o) const;
  // A deployment bit with a block hash.
  size_t operator()(const std::pair<uint32_t, Hash256>& bit_and_hash) const;
  size_t operator()(const std::array<uint8_t, Address::kProgramSize>& program) const {
    return hash_bytes(ByteSpan(program));
  }
  // An IP: its family and its bytes.
  size_t operator()(const IpAddress& ip) const;
  // A socket address: family, IP bytes and port (flow label and scope id are left to equality).
  size_t operator()(const SocketAddress& address) const;
  static size_t hash_bytes(ByteSpan bytes);
};

}  // namespace crypto
}  // namespace fenk

// Keys and signatures: KeyPair, crypto::derive_keypair, crypto::verify_signature, crypto::sign.
#include "src/crypto_keys.h"

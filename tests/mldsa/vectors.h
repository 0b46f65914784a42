// Reading the ML-DSA-87 and SHAKE vectors that tests/vectors/mldsa/gen_mldsa.py wrote.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fenk::mldsa_test {

using Bytes = std::vector<uint8_t>;

// The word "-" stands for no bytes, because an empty field would vanish when read_records splits a
// line at white space. Otherwise two digits make one byte, so "0aff" gives {10, 255}, and an odd
// number of digits throws.
inline Bytes from_hex(const std::string& hex) {
  if (hex == "-") return {};
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Gives lower-case digits and "-" for no bytes, so from_hex reads the result back to the same
// bytes. For 0xAB the high half 10 gives 'a' and the low half 11 gives 'b'.
inline std::string to_hex(const Bytes& bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The lines of a vector file split into words, comments and blank lines left out.
inline std::vector<std::vector<std::string>> read_records(const std::string& name) {
  // FENK_TEST_DATA_DIR has to be a string defined by the build. A file that cannot be opened
  // throws, so a missing vector file cannot pass for an empty one.
  std::ifstream in(std::string(FENK_TEST_DATA_DIR) + "/mldsa/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + name);
  std::vector<std::vector<std::string>> records;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> record;
    for (std::string w; words >> w;) record.push_back(w);
    records.push_back(record);
  }
  return records;
}

struct KeygenVector {
  Bytes seed, public_key, signing_key_sha256;
};
struct SignatureVector {  // an oracle's signature; rnd is set only for the exact ones
  Bytes seed, rnd, message, context, signature;
};
struct DeriveVector {
  Bytes wallet_seed;
  uint32_t index;
  Bytes public_key;
};

struct MldsaVectors {
  std::vector<KeygenVector> keygen;
  std::vector<SignatureVector> hedged, exact;
  SignatureVector refused;
  std::vector<DeriveVector> derive;
};

// The first word of a record picks its kind and the rest are taken by position, so the field order
// here must match the file's. Records of the list kinds are kept in file order, while a second
// "refuse" line would replace the first. An unknown kind throws instead of being skipped.
inline MldsaVectors load_mldsa_vectors() {
  MldsaVectors v;
  for (const auto& r : read_records("mldsa87_vectors.txt")) {
    if (r[0] == "keygen") {
      v.keygen.push_back({from_hex(r[1]), from_hex(r[2]), from_hex(r[3])});
    } else if (r[0] == "sig") {
      // No rnd is stored for this kind, so the words after the seed sit one place earlier than in
      // an "exact" record.
      v.hedged.push_back({from_hex(r[1]), {}, from_hex(r[2]), from_hex(r[3]), from_hex(r[4])});
    } else if (r[0] == "exact") {
      v.exact.push_back({from_hex(r[1]), from_hex(r[2]), from_hex(r[3]), from_hex(r[4]), from_hex(r[5])});
    } else if (r[0] == "refuse") {
      v.refused = {from_hex(r[1]), {}, from_hex(r[2]), from_hex(r[3]), {}};
    } else if (r[0] == "derive") {
      v.derive.push_back({from_hex(r[1]), static_cast<uint32_t>(std::stoul(r[2])), from_hex(r[3])});
    } else {
      throw std::runtime_error("unknown record " + r[0]);
    }
  }
  return v;
}

}  // namespace fenk::mldsa_test

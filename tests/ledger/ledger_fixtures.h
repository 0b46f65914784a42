// Helpers shared by the ledger tests: hex conversion, vector files, sample records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/u256.h"
#include "src/types.h"

namespace fenk::testing_ledger {

inline Bytes from_hex(const std::string& s) {
  Bytes out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(kDigits[v >> 4]);
    s.push_back(kDigits[v & 15]);
  }
  return s;
}

// A U256 from big-endian hexadecimal digits without prefix.
inline U256 u256_from_hex(const std::string& text) {
  U256 v;
  for (char c : text) {
    const int d = (c >= '0' && c <= '9') ? c - '0' : c - 'a' + 10;
    v = (v << 4).saturating_add(U256(static_cast<uint64_t>(d)));
  }
  return v;
}

// The whitespace-separated fields of every line of a file under tests/vectors that is not a comment.
inline std::vector<std::vector<std::string>> read_vector_lines(const std::string& name) {
  std::ifstream in(std::string(FENK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  if (!in) ADD_FAILURE() << "missing tests/vectors/" << name;
  std::vector<std::vector<std::string>> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    lines.push_back(std::move(f));
  }
  return lines;
}

// The lines whose first field is `kind`.
inline std::vector<std::vector<std::string>> lines_of_kind(const std::vector<std::vector<std::string>>& lines,
                                                           const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : lines) {
    if (!l.empty() && l[0] == kind) out.push_back(l);
  }
  return out;
}

inline Hash256 hash_of_byte(uint8_t b) {
  Hash256 h;
  h.bytes.fill(b);
  return h;
}

// A transaction with `inputs` inputs and witnesses and two outputs, all fields filled from `rng`.
inline Transaction sample_tx(std::mt19937_64& rng, size_t inputs, size_t witness_len = 40) {
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
  };
  Transaction tx;
  tx.version = static_cast<uint32_t>(rng());
  tx.lock_time = static_cast<uint32_t>(rng());
  for (size_t i = 0; i < inputs; ++i) {
    TxIn in;
    for (auto& v : in.prevout.txid.bytes) v = static_cast<uint8_t>(rng());
    in.prevout.index = static_cast<uint32_t>(rng());
    in.sequence = static_cast<uint32_t>(rng());
    tx.inputs.push_back(in);
    tx.witnesses.push_back(Witness{bytes(witness_len), bytes(witness_len + 7)});
  }
  for (size_t i = 0; i < 2; ++i) tx.outputs.push_back(TxOut{rng(), static_cast<uint8_t>(rng()), bytes(28)});
  return tx;
}

}  // namespace fenk::testing_ledger

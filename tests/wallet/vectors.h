// The lines of tests/vectors/wallet_vectors.txt (written by tests/vectors/wallet/gen_wallet.py).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fenk::testing {

// Loads expected wallet results from a text file into two lists, one for sealed data and one for
// derived programs. wallet_vectors() reads the file once, on its first call, and gives every
// caller the same constant object. A line's first word picks the list, and the words after it fill
// the fields by position; other first words are skipped.
struct SealedVector {
  std::string passphrase;  // the UTF-8 bytes
  std::string salt, nonce, data;
  uint32_t mem_kib = 0;
  uint32_t passes = 0;
  std::string seed;  // hex; empty when the plaintext is not 32 bytes
};

struct ProgramVector {
  std::string seed;
  uint32_t index = 0;
  std::string program;
  std::string main_address;
  std::string regtest_address;
};

// A lone "-" stands for no bytes, because >> cannot read an empty word. "4a6f" gives "Jo".
inline std::string unhex_text(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct WalletVectors {
  std::vector<SealedVector> sealed;
  std::vector<ProgramVector> programs;
};

inline const WalletVectors& wallet_vectors() {
  static const WalletVectors v = [] {
    WalletVectors out;
    std::ifstream in(std::string(FENK_TEST_DATA_DIR) + "/wallet_vectors.txt");
    // The failure is recorded without stopping, so the lists are then empty and loops over them do
    // nothing.
    if (!in) ADD_FAILURE() << "cannot open wallet_vectors.txt";
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "sealed") {
        SealedVector s;
        std::string pass, seed;
        words >> pass >> s.salt >> s.nonce >> s.data >> s.mem_kib >> s.passes >> seed;
        s.passphrase = unhex_text(pass);
        s.seed = seed == "-" ? "" : seed;
        out.sealed.push_back(s);
      } else if (kind == "program") {
        ProgramVector p;
        words >> p.seed >> p.index >> p.program >> p.main_address >> p.regtest_address;
        out.programs.push_back(p);
      }
    }
    return out;
  }();
  return v;
}

}  // namespace fenk::testing

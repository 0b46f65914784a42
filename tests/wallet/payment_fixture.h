// The record that payment tests spend from: the saved wallet of seed_of(1) whose first keys are truly
// derived (so signatures check), and an address of no wallet to pay.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "src/crypto.h"
#include "src/ser.h"
#include "src/wallet.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk::testing {

inline constexpr uint32_t kRealKeys = 20;  // key indexes whose programs are truly derived, change keys among them
inline constexpr uint32_t kNext = 16;      // "next" of the record: keys below it have been handed out

// The saved wallet of seed_of(1) with its first kRealKeys programs derived from the seed, the others
// stand-ins, and the pool full beyond "next".
inline Data paying_record() {
  static const std::vector<std::string> real = [] {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < kRealKeys; ++i) out.push_back(ser::hex_string(wallet::derive_program(seed_of(1), i)));
    return out;
  }();
  Data d = opened_wallet_record();
  std::copy(real.begin(), real.end(), d.programs.begin());
  for (uint32_t i = static_cast<uint32_t>(d.programs.size()); i < kNext + 1000; ++i) {
    Program p{};
    p[0] = 0xEE;
    p[1] = static_cast<uint8_t>(i);
    p[2] = static_cast<uint8_t>(i >> 8);
    d.programs.push_back(ser::hex_string(p));
  }
  d.next = kNext;
  return d;
}

// An address of the network `hrp` that no test wallet owns.
inline std::string foreign_address(const std::string& hrp) {
  Program p{};
  p.fill(0x5A);
  p.back() = 0x50;
  return crypto::encode_address(hrp, 0, p);
}

}  // namespace fenk::testing

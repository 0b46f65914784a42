// The rules of a transaction and a block on their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "src/chain_checks.h"

namespace fenk {
namespace {

// The text of an Invalid error, "" for success; any other kind fails the test.
template <class R>
std::string invalid_text(const R& r) {
  // Table rows compare this text with their `want`, so the empty string has to stand for success
  // and a row that passes needs no flag of its own.
  if (r.ok()) return "";
  // EXPECT rather than ASSERT, because a fatal assertion needs a void function. A wrong kind is
  // recorded and the message is still returned for the caller's comparison.
  EXPECT_EQ(r.error().kind(), ChainError::Kind::Invalid) << r.error().to_string();
  return r.error().message();
}

// Only the first txid byte carries `tag`, so different tags give different outpoints. Callers use
// tags from 1 up, which keeps them apart from the zero txid one row builds by hand.
OutPoint spend(uint8_t tag, uint32_t index = 0) {
  OutPoint o;
  o.txid.bytes[0] = tag;
  o.index = index;
  return o;
}

// The defaults give a version-0 program that passes, so a row can break just the length or just
// the last byte. back() on an empty program is undefined, hence the guard.
TxOut out_v0(Amount value, uint8_t last_byte = 0x00, size_t length = 28) {
  Bytes program(length, 0xAB);
  if (length > 0) program.back() = last_byte;
  return TxOut{value, 0, program};
}

// The baseline that passes every rule. Input i spends tag 1 + i, so inputs stay distinct up to 256
// of them, and each gets one witness because the two counts must agree. With 0 inputs it is
// deliberately malformed.
Transaction plain_tx(size_t inputs = 1) {
  Transaction tx;
  tx.version = 1;
  for (size_t i = 0; i < inputs; ++i) {
    tx.inputs.push_back(TxIn{spend(static_cast<uint8_t>(1 + i))});
    tx.witnesses.push_back(Witness{Bytes(5, 1), Bytes(7, 2)});
  }
  tx.outputs = {out_v0(10'000)};
  return tx;
}

// The lock time carries the height that check_block compares, and `data` sets the length of the
// coinbase data, where 100 bytes pass and 101 fail.
Transaction coinbase(uint32_t height, size_t data = 10) {
  Transaction tx;
  tx.inputs = {TxIn{OutPoint::null()}};
  tx.witnesses = {Witness{{}, Bytes(data, 0xCB)}};
  tx.outputs = {out_v0(2'500'000'000)};
  tx.lock_time = height;
  return tx;
}

struct TxRow {
  std::string name;
  std::function<void(Transaction&)> edit;  // applied to plain_tx()
  std::string want;                        // "" passes
};

// Rows with two faults fix which one is reported first, so reordering the checks in
// check_transaction can fail this test even if every bad transaction is still refused.
TEST(CheckTransaction, RulesInOrder) {
  const TxRow rows[] = {
      {"a plain transaction passes", [](Transaction&) {}, ""},
      {"no inputs",
       [](Transaction& t) {
         // The witnesses go too, so the counts still agree at 0 and the lack of inputs is the only
         // fault.
         t.inputs.clear();
         t.witnesses.clear();
       },
       "malformed transaction"},
      {"no inputs beats bad outputs",
       [](Transaction& t) {
         t.inputs.clear();
         t.outputs.clear();
       },
       "malformed transaction"},
      {"no outputs", [](Transaction& t) { t.outputs.clear(); }, "malformed transaction"},
      {"two inputs, one witness",
       [](Transaction& t) {
         t = plain_tx(2);
         t.witnesses.pop_back();
       },
       "malformed transaction"},
      {"one witness too many", [](Transaction& t) { t.witnesses.push_back({}); }, "malformed transaction"},
      {"one output of exactly 10^15", [](Transaction& t) { t.outputs = {out_v0(kMaxMoney)}; }, ""},
      {"10^15 + 1", [](Transaction& t) { t.outputs = {out_v0(kMaxMoney + 1)}; }, "output value out of range"},
      {"6 x 10^14 twice",
       [](Transaction& t) {
         // Each value is within 10^15 but together they make 1.2 x 10^15, so the limit must hold
         // for the total as well.
         t.outputs = {out_v0(600'000'000'000'000), out_v0(600'000'000'000'000)};
       },
       "output value out of range"},
      {"a sum that wraps 64 bits",
       [](Transaction& t) {
         // The second value is out of range by itself and must be refused before a wrapped total
         // could look small. Its empty version-1 program is well formed, so the value is the only
         // fault.
         t.outputs = {out_v0(1), TxOut{std::numeric_limits<Amount>::max(), 1, {}}};
       },
       "output value out of range"},
      {"a value out of range beats its malformed program",
       [](Transaction& t) { t.outputs = {out_v0(kMaxMoney + 1, 0x11, 27)}; }, "output value out of range"},
      {"a malformed program is found before a later value out of range",
       [](Transaction& t) {
         // The second value is in range alone, but 5 + 10^15 is not. Getting the program's error
         // shows that each output is checked completely before the next, not all values first.
         t.outputs = {out_v0(5, 0x01), out_v0(kMaxMoney)};
       },
       "malformed output"},
      {"28 bytes ending in 0x10", [](Transaction& t) { t.outputs = {out_v0(5, 0x10)}; }, ""},
      {"28 bytes ending in 0x11", [](Transaction& t) { t.outputs = {out_v0(5, 0x11)}; }, "malformed output"},
      {"28 bytes ending in 0x08", [](Transaction& t) { t.outputs = {out_v0(5, 0x08)}; }, "malformed output"},
      {"27 bytes", [](Transaction& t) { t.outputs = {out_v0(5, 0x00, 27)}; }, "malformed output"},
      {"29 bytes", [](Transaction& t) { t.outputs = {out_v0(5, 0x00, 29)}; }, "malformed output"},
      {"an empty version-0 program", [](Transaction& t) { t.outputs = {out_v0(5, 0x00, 0)}; }, "malformed output"},
      {"version 1 with a 5-byte program",
       [](Transaction& t) {
         // The length and last-byte rules bind version 0 only; this program would break both.
         t.outputs = {TxOut{5, 1, Bytes(5, 0xFF)}};
       },
       ""},
      {"a single null input (the coinbase shape)", [](Transaction& t) { t.inputs[0].prevout = OutPoint::null(); }, ""},
      {"two inputs, one null",
       [](Transaction& t) {
         t = plain_tx(2);
         t.inputs[1].prevout = OutPoint::null();
       },
       "null or duplicate input"},
      {"two inputs spending one outpoint",
       [](Transaction& t) {
         t = plain_tx(2);
         t.inputs[1].prevout = t.inputs[0].prevout;
       },
       "null or duplicate input"},
      {"same txid, other index",
       [](Transaction& t) {
         t = plain_tx(2);
         t.inputs[1].prevout = OutPoint{t.inputs[0].prevout.txid, 1};
       },
       ""},
      {"the null txid with index 0 is not the null outpoint",
       [](Transaction& t) {
         t = plain_tx(2);
         t.inputs[1].prevout = OutPoint{Hash256{}, 0};
       },
       ""},
      {"lock times, sequences, versions and witness contents are not looked at",
       [](Transaction& t) {
         // All of these change in one row, so a check on any of them would fail it. The emptied
         // witness still counts as one, matching the single input.
         t.version = 77;
         t.lock_time = 0xFFFFFFFF;
         t.inputs[0].sequence = 0;
         t.witnesses[0] = Witness{};
       },
       ""},
  };
  for (const TxRow& row : rows) {
    Transaction tx = plain_tx();
    row.edit(tx);
    EXPECT_EQ(invalid_text(chain::check_transaction(tx)), row.want) << row.name;
  }
}

// A block at height 7 whose coinbase carries `data` bytes, with one plain transaction after it whose
// witness signature is padded so that the whole encoding is `size` bytes (0: no padding).
Block sized_block(size_t size) {
  Block b;
  // Height 7 matches what the test passes to check_block, so the unedited block passes and each
  // row adds its own faults.
  b.transactions = {coinbase(7), plain_tx()};
  if (size > 0) {
    const size_t now = b.to_bytes().size();
    // Grow the signature field; its compact-size prefix grows with it, so settle by iteration.
    Bytes& sig = b.transactions[1].witnesses[0].signature;
    // A first guess that ignores prefix growth. Going from a 1-byte to a 5-byte prefix overshoots
    // by 4, so the next round takes 4 off and lands exactly.
    size_t target = sig.size() + (size - now);
    // The rounds are bounded because some sizes cannot be reached: a signature of 252 bytes takes
    // 253 with its prefix, one of 253 takes 256. A miss is not reported here.
    for (int i = 0; i < 8; ++i) {
      sig.resize(target);
      const size_t got = b.to_bytes().size();
      if (got == size) break;
      target = target + size - got;
    }
  }
  return b;
}

struct BlockRow {
  std::string name;
  std::function<Block()> make;
  std::string want;
};

TEST(CheckBlock, RulesInOrder) {
  const BlockRow rows[] = {
      {"a coinbase and a plain transaction", [] { return sized_block(0); }, ""},
      {"exactly 4,000,000 bytes", [] { return sized_block(4'000'000); }, ""},
      {"4,000,001 bytes", [] { return sized_block(4'000'001); }, "block too large"},
      {"too large beats every later rule",
       [] {
         // Height 3 would be refused too, so this puts the size rule ahead of the height rule.
         Block b = sized_block(4'000'001);
         b.transactions[0].lock_time = 3;
         return b;
       },
       "block too large"},
      {"no transactions", [] { return Block{}; }, "first transaction is not a coinbase"},
      {"a first transaction of two inputs, one null",
       [] {
         Block b = sized_block(0);
         b.transactions[0].inputs.push_back(TxIn{spend(9)});
         // Keeps inputs and witnesses equal in number, leaving the coinbase shape as the fault.
         b.transactions[0].witnesses.push_back({});
         return b;
       },
       "first transaction is not a coinbase"},
      {"a second coinbase, even when the first has the wrong height",
       [] {
         Block b = sized_block(0);
         b.transactions[0].lock_time = 6;
         b.transactions.push_back(coinbase(7));
         return b;
       },
       "more than one coinbase"},
      {"lock time height - 1 is found before 101 bytes of data",
       [] {
         Block b = sized_block(0);
         b.transactions[0] = coinbase(6, 101);
         return b;
       },
       "coinbase does not commit to the block height"},
      {"lock time height + 1",
       [] {
         Block b = sized_block(0);
         b.transactions[0].lock_time = 8;
         return b;
       },
       "coinbase does not commit to the block height"},
      {"coinbase data of 100 bytes",
       [] {
         Block b = sized_block(0);
         b.transactions[0] = coinbase(7, 100);
         return b;
       },
       ""},
      {"coinbase data of 101 bytes",
       [] {
         Block b = sized_block(0);
         b.transactions[0] = coinbase(7, 101);
         return b;
       },
       "malformed coinbase data"},
      {"a coinbase with a public key",
       [] {
         Block b = sized_block(0);
         b.transactions[0].witnesses[0].public_key = Bytes(1, 0);
         return b;
       },
       "malformed coinbase data"},
      {"a coinbase without a witness",
       [] {
         Block b = sized_block(0);
         // One input without a witness would be a "malformed transaction" under the general rules,
         // so the expected text shows the coinbase data is checked before them.
         b.transactions[0].witnesses.clear();
         return b;
       },
       "malformed coinbase data"},
      {"the coinbase's own transaction rules",
       [] {
         Block b = sized_block(0);
         b.transactions[0].outputs = {out_v0(5, 0x01)};
         return b;
       },
       "malformed output"},
      {"a later transaction's error unchanged",
       [] {
         Block b = sized_block(0);
         b.transactions[1].outputs.clear();
         return b;
       },
       "malformed transaction"},
      {"the first failing transaction decides",
       [] {
         Block b = sized_block(0);
         b.transactions[1].outputs = {out_v0(5, 0x01)};
         // This transaction has no inputs and would give "malformed transaction", so the two texts
         // reveal which one was checked first.
         b.transactions.push_back(plain_tx(0));
         return b;
       },
       "malformed output"},
  };
  for (const BlockRow& row : rows) {
    const Block b = row.make();
    EXPECT_EQ(invalid_text(chain::check_block(b, 7)), row.want) << row.name;
  }
  // The padding hit the sizes it was asked for.
  EXPECT_EQ(sized_block(4'000'000).to_bytes().size(), 4'000'000u);
  // Any larger block would also be "too large", so only the exact size shows that the row above
  // tests the limit itself.
  EXPECT_EQ(sized_block(4'000'001).to_bytes().size(), 4'000'001u);
}

}  // namespace
}  // namespace fenk

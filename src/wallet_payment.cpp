// Building a payment: coin selection, the fee, the change output and signing every input.
#include <algorithm>
#include <array>
#include <limits>

#include "src/crypto.h"
#include "src/crypto_keys.h"
#include "src/wallet.h"

namespace fenk {
namespace {

constexpr Amount kSmallestPayment = 10'000;
constexpr Amount kSmallestChange = 10'000;
constexpr uint64_t kInputBytes = 7'265;
constexpr uint64_t kOtherBytes = 96;
constexpr uint64_t kFeePerByte = 2;
constexpr uint64_t kInputBytesLimit = 999'905;  // n inputs must keep n × kInputBytes below this

Result<Payment, std::string> refuse(std::string text) { return Err{std::move(text)}; }

// Zero inputs are priced as one, so select's first round already counts a fee: 2 × (7,265 + 96) =
// 14,722 for zero or one input, 29,252 for two.
Amount fee_for(uint64_t inputs) { return kFeePerByte * (kInputBytes * std::max<uint64_t>(inputs, 1) + kOtherBytes); }

// Values beyond the money limit cannot reach a chain, but the wallet file is not trusted.
Amount saturating_add(Amount a, Amount b) {
  // Compares b with the room left above a, because a + b itself could wrap round to a small total.
  return b > std::numeric_limits<Amount>::max() - a ? std::numeric_limits<Amount>::max() : a + b;
}

// The available coins, largest first; equal values by the txid's stored bytes, then the index.
std::vector<WalletCoin> candidates(const Wallet& w, uint32_t tip) {
  std::vector<WalletCoin> coins = w.spendable_coins(tip);
  std::erase_if(coins, [](const WalletCoin& c) { return c.state != CoinState::Available; });
  // Largest first lets select reach the amount with few inputs and so a low fee.
  std::sort(coins.begin(), coins.end(), [](const WalletCoin& a, const WalletCoin& b) {
    if (a.output.value != b.output.value) return a.output.value > b.output.value;
    return a.outpoint < b.outpoint;
  });
  return coins;
}

struct Selection {
  size_t count = 0;  // the first `count` candidates
  Amount total = 0;
  Amount fee = 0;
};

// Takes coins from the front until they cover the amount plus a fee that grows with the inputs.
// For 100,000 from coins of 90,000 and 50,000: one coin falls short of 114,722, two give 140,000
// against 129,252, so count is 2 and the fee 29,252.
Result<Selection, std::string> select(const std::vector<WalletCoin>& coins, Amount amount) {
  Selection s;
  for (;;) {
    s.fee = fee_for(s.count);
    if (s.total >= amount + s.fee) return s;
    if (s.count == coins.size()) {
      return Err{"Not enough Fenk available. You have " + types::format_amount(s.total) + " FENK and this needs " +
                 types::format_amount(amount) + " plus a " + types::format_amount(s.fee) + " fee."};
    }
    s.total = saturating_add(s.total, coins[s.count].output.value);
    s.count += 1;
    // Tested before the new total is compared: 137 inputs make 995,305 and pass, while a 138th
    // makes 1,002,570 and is refused even if it would complete the amount.
    if (s.count * kInputBytes >= kInputBytesLimit) {
      return Err{std::string("This payment is made of too many small amounts. Send it in smaller parts.")};
    }
  }
}

// Signs input `index` with the key of its coin and checks the result as the chain will.
Result<void, std::string> sign_input(Transaction& tx, const Hash256& base, uint32_t index, const WalletCoin& coin,
                                     const Seed& seed) {
  const KeyPair keys = crypto::derive_keypair(seed.span(), coin.key_index);
  const Hash256 digest = crypto::input_sighash(base, index);
  TOLV_TRY_ASSIGN(Bytes signature, crypto::sign(keys, digest.span(), crypto::kTxContext));
  const auto program = crypto::key_program(keys.public_key());
  // The sizes are compared first because std::equal reads program.size() bytes from the coin's
  // program, which may be shorter.
  const bool program_matches = coin.output.program.size() == program.size() &&
                               std::equal(program.begin(), program.end(), coin.output.program.begin());
  if (!program_matches || !crypto::verify_signature(keys.public_key(), digest.span(), signature, crypto::kTxContext))
    return Err{std::string("Signing failed its self-check. Nothing was sent.")};
  tx.witnesses[index] = Witness{Bytes(keys.public_key().begin(), keys.public_key().end()), std::move(signature)};
  return {};
}

}  // namespace

// The address, the amount and the coins are checked before the seed is unlocked. The result is a
// signed transaction that is not submitted here.
Result<Payment, std::string> Wallet::build_payment(uint32_t tip, std::string_view address, Amount amount,
                                                   std::string_view note,
                                                   std::optional<std::string_view> passphrase) {
  TOLV_TRY_ASSIGN(const Address payee, crypto::decode_address(hrp, address));
  if (amount < kSmallestPayment)
    return refuse("The smallest payment is " + types::format_amount(kSmallestPayment) + " FENK.");
  const std::vector<WalletCoin> coins = candidates(*this, tip);
  TOLV_TRY_ASSIGN(const Selection chosen, select(coins, amount));
  TOLV_TRY_ASSIGN(const Seed seed, unlock_seed(record.seed, passphrase));
  TOLV_TRY(top_up_keys(&seed));

  Payment payment;
  Transaction& tx = payment.tx;
  tx.version = 1;
  tx.outputs.push_back(TxOut{amount, payee.version, Bytes(payee.program.begin(), payee.program.end())});
  const Amount change = chosen.total - amount - chosen.fee;
  // In the example at select, 140,000 - 100,000 - 29,252 leaves 10,748, which gets its own output.
  // With a second coin of 49,000 only 9,748 would be left, so no change is paid and the fee
  // becomes 39,000.
  if (change >= kSmallestChange) {
    TOLV_TRY_ASSIGN(const uint32_t index, hand_out_index());
    const Program program = wallet::program_at(record.programs, index);
    std::array<uint8_t, 1> place{};
    if (!env.draw(place)) return refuse("The system random source failed.");
    const TxOut out{change, 0, Bytes(program.begin(), program.end())};
    // One random bit puts the change before or after the payee, so its position does not tell
    // which output is the change.
    tx.outputs.insert((place[0] & 1) == 0 ? tx.outputs.begin() : tx.outputs.end(), out);
    payment.fee = chosen.fee;
  } else {
    payment.fee = chosen.total - amount;
  }
  // Filled in step with tx.inputs: spent[i] is the output that input i spends.
  std::vector<TxOut> spent;
  for (size_t i = 0; i < chosen.count; ++i) {
    tx.inputs.push_back(TxIn{coins[i].outpoint, TxIn::kSequenceFinal});
    spent.push_back(coins[i].output);
  }
  // sign_input stores its witness by index, so the slots must exist before the signing loop.
  tx.witnesses.resize(tx.inputs.size());
  tx.lock_time = 0;

  // Computed after the inputs, outputs and lock time are set, then shared by the digests of all
  // inputs.
  const Hash256 base = tx.sighash_base(genesis, spent);
  for (size_t i = 0; i < chosen.count; ++i) TOLV_TRY(sign_input(tx, base, static_cast<uint32_t>(i), coins[i], seed));
  payment.note = std::string(types::trim_white_space(note));
  return payment;
}

}  // namespace fenk

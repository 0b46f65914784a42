// Payments from the node's wallet: made when chain and wallet are up to date, sent through the pool.
#include "src/node.h"

namespace fenk {
namespace {

constexpr uint32_t kPaymentSyncBudget = 500;

}  // namespace

Result<Payment, std::string> Node::create_payment(std::string_view address, Amount amount, std::string_view note,
                                                  std::optional<std::string_view> passphrase) {
  auto c = chain.lock();
  if (!c->is_synced()) return Err{std::string("Still downloading the block chain. Try again when it has finished.")};
  auto w = wallet.lock();
  if (w.get() == nullptr) fatal("payment: the node has no wallet");
  auto synced = w->sync(*c, kPaymentSyncBudget);
  if (!synced) return Err{synced.error().to_string()};
  if (!*synced) return Err{std::string("Still reading the block chain for your Fenk. Try again in a moment.")};
  const uint32_t tip = c->tip_height();
  {
    auto released = std::move(c);  // signing holds only the wallet lock
  }
  return w->build_payment(tip, address, amount, note, passphrase);
}

Result<Hash256, std::string> Node::send_payment(const Payment& payment) {
  Hash256 txid;
  std::optional<std::string> save_failure;
  {
    auto c = chain.lock();
    auto accepted = c->accept_to_mempool(payment.tx);
    if (!accepted) return Err{"Payment not sent: " + accepted.error().to_string()};
    txid = *accepted;
    auto w = wallet.lock();
    if (w.get() == nullptr) fatal("payment: the node has no wallet");
    if (auto recorded = w->record_sent(payment); !recorded) save_failure = recorded.error();
  }
  // Reported with no lock held, as every intake caller does.
  if (save_failure) report_storage_failure(*save_failure);
  net::relay_tx(*this, txid, false);
  return txid;
}

}  // namespace fenk

// Secrets leave no copy in freed memory. This binary replaces every operator new and delete and
// wraps free (linked with --wrap=free), and looks for a distinctive seed, raw or in hexadecimal
// digits, in every block released while a wallet is made, saved, reopened and unlocked, and while
// a sealed seed is unlocked.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "src/wallet.h"
#include "tests/wallet/temp_folder.h"
#include "tests/wallet/vectors.h"

extern "C" void __real_free(void* p);

namespace {

// Patterns live in static storage, so that setting them up frees nothing that holds them.
struct Needle {
  unsigned char bytes[64];
  size_t size = 0;
};
constexpr size_t kMaxNeedles = 16;
Needle g_needles[kMaxNeedles];
std::atomic<size_t> g_needle_count{0};
std::atomic<bool> g_armed{false};
std::atomic<size_t> g_hits{0};

void add_needle(const void* bytes, size_t size) {
  const size_t i = g_needle_count.load();
  if (i == kMaxNeedles || size > sizeof g_needles[i].bytes) std::abort();
  std::memcpy(g_needles[i].bytes, bytes, size);
  g_needles[i].size = size;
  g_needle_count.store(i + 1);
}

void scan(void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  const size_t count = g_needle_count.load();
  for (size_t i = 0; i < count; ++i) {
    if (memmem(p, n, g_needles[i].bytes, g_needles[i].size) != nullptr) g_hits.fetch_add(1);
  }
}

void release(void* p) {
  scan(p);
  __real_free(p);
}

void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  void* p = nullptr;
  const size_t align = std::max(static_cast<size_t>(a), sizeof(void*));
  if (posix_memalign(&p, align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" void __wrap_free(void* p) { release(p); }

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace fenk {
namespace {

// The plain wallet's seed: bytes no other data of the run holds.
Seed distinctive_seed() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(0xA5 ^ (i * 37 + 11));
  return s;
}

// Halves of the seed raw, and in lower- and upper-case digits: a block holding part of a copy is
// caught too.
void watch_for(const Seed& seed) {
  add_needle(seed.data(), 16);
  add_needle(seed.data() + 16, 16);
  char digits[64];
  ser::hex_encode(seed.span(), std::span(digits));
  for (int pass = 0; pass < 2; ++pass) {
    add_needle(digits, 32);
    add_needle(digits + 32, 32);
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  secure_wipe(digits, sizeof digits);
}

bool give_distinctive_seed(std::span<uint8_t> out) {
  const Seed s = distinctive_seed();
  for (size_t i = 0; i < out.size(); ++i) out[i] = s.data()[i % s.size()];
  return true;
}

class Armed {
 public:
  Armed() {
    g_hits.store(0);
    g_armed.store(true);
  }
  ~Armed() { g_armed.store(false); }
};

TEST(WalletWipe, TheScannerSeesACopyLeftInAFreedBlock) {
  g_needle_count.store(0);
  watch_for(distinctive_seed());
  {
    Armed armed;
    const Seed s = distinctive_seed();
    char digits[64];
    ser::hex_encode(s.span(), std::span(digits));
    auto* leak = new std::string(digits, sizeof digits);
    delete leak;  // the string's block holds the digits
    secure_wipe(digits, sizeof digits);
    EXPECT_GE(g_hits.load(), 1u);
  }
}

TEST(WalletWipe, NoFreedBlockHoldsASeed) {
  // Everything read from files that hold the seeds in the clear happens before the scan starts.
  const testing::SealedVector sealed_vector = testing::wallet_vectors().sealed.at(0);
  const StoredSeed sealed{StoredSeed::Encrypted{sealed_vector.salt, sealed_vector.nonce, sealed_vector.data,
                                                sealed_vector.mem_kib, sealed_vector.passes}};
  Seed sealed_seed;
  ASSERT_TRUE(ser::hex_decode(sealed_vector.seed, sealed_seed.span()));
  g_needle_count.store(0);
  watch_for(distinctive_seed());
  watch_for(sealed_seed);
  testing::TempFolder dir;
  const auto path = dir / "wallet.dat";
  {
    Armed armed;
    WalletEnv env;
    env.random = give_distinctive_seed;
    {
      auto made = Wallet::open(path, Params::regtest(), env);  // made and saved
      ASSERT_TRUE(made.ok()) << made.error();
      ASSERT_TRUE(made->new_address("saved again").ok());
    }
    auto reopened = Wallet::open(path, Params::regtest(), env);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    {
      auto seed = Wallet::unlock_seed(reopened->record.seed, std::nullopt);
      ASSERT_TRUE(seed.ok());
      EXPECT_EQ(*seed, distinctive_seed());
    }
    {
      auto seed = Wallet::unlock_seed(sealed, sealed_vector.passphrase);
      ASSERT_TRUE(seed.ok()) << seed.error();
      EXPECT_EQ(*seed, sealed_seed);
    }
    EXPECT_EQ(g_hits.load(), 0u);
  }
}

}  // namespace
}  // namespace fenk

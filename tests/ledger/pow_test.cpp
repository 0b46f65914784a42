// Compact bits, block work, the ASERT rule and the Argon2id proof of work, against values computed
// independently (tests/vectors/pow_vectors.py: exact integers, and the `cryptography` package's
// Argon2id).
#include "src/pow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "src/params.h"
#include "tests/ledger/ledger_fixtures.h"

namespace fenk {
namespace {

using testing_ledger::from_hex;
using testing_ledger::read_vector_lines;
using testing_ledger::to_hex;
using testing_ledger::u256_from_hex;

// A bad fixture is recorded without stopping the test, and the caller then gets a default header.
// Bytes left over after the header count as bad too.
BlockHeader header_from_hex(const std::string& text) {
  const Bytes bytes = from_hex(text);
  ByteReader r(bytes);
  DecodeResult<BlockHeader> h = BlockHeader::decode(r);
  if (!h.ok() || !r.empty()) ADD_FAILURE() << "bad header fixture " << text;
  return h.value_or(BlockHeader{});
}

uint32_t hex_u32(const std::string& s) {
  return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

// ---- compact bits and work ---------------------------------------------------------------------

TEST(PowBits, TargetFromBits) {
  struct Case {
    uint32_t bits;
    std::optional<U256> target;
  };
  // The top byte is a size in bytes and the rest a mantissa: the target is mantissa × 256^(size −
  // 3). So 0x1e3fffff has size 30 and shifts 0x3fffff left by 8 × 27 = 216 bits, while 0x02123400
  // has size 2 and shifts 0x123400 right by 8 to 0x1234.
  const Case cases[] = {
      {0x1e3fffff, U256(0x3fffff) << 216},
      {0x1d00ffff, U256(0xffff) << 208},
      {0x01010000, U256(1)},
      {0x02123400, U256(0x1234)},
      {0x20800000, std::nullopt},  // sign bit
      {0x21000001, std::nullopt},  // size 33
      {0x04000000, std::nullopt},  // mantissa 0
      {0x01003456, std::nullopt},  // shifted out to 0
      {0x01123456, std::nullopt},  // non-canonical; 0x12 is 0x01120000
      {0x01120000, U256(0x12)},
  };
  for (const Case& c : cases) EXPECT_EQ(pow::target_from_bits(c.bits), c.target) << std::hex << c.bits;
}

TEST(PowBits, CompactFromTarget) {
  struct Case {
    U256 target;
    uint32_t bits;
  };
  // The three leading bytes are kept and the rest dropped: 2^249 − 1 is 32 bytes long and begins
  // 01 ff ff. For 0x80 the mantissa 0x800000 would set the sign bit, so it becomes 0x008000 and
  // the size goes from 1 to 2.
  const Case cases[] = {
      {(U256(1) << 249) - U256(1), 0x2001ffff},
      {(U256(1) << 255) - U256(1), 0x207fffff},
      {U256(0x80), 0x02008000},  // the sign-bit adjustment
      {U256(0x7f), 0x017f0000},
      {U256(), 0x00000000},
  };
  for (const Case& c : cases) EXPECT_EQ(pow::compact_from_target(c.target), c.bits) << std::hex << c.bits;
}

TEST(PowBits, WorkFromBits) {
  struct Case {
    uint32_t bits;
    U256 work;
  };
  // Work is 2^256 / (target + 1), rounded down: target 1 gives 2^255, 0x207fffff lies just under
  // 2^255 and gives 2, and 0x1e3fffff lies just under 2^238 and gives 2^18 = 262,144.
  const Case cases[] = {
      {0x1e3fffff, U256(262'144)},  {0x207fffff, U256(2)},
      {0x01010000, U256(1) << 255}, {0x20800000, U256()},  // invalid bits add no work
      {0x01123456, U256()},         {0x00000000, U256()},
  };
  for (const Case& c : cases) EXPECT_EQ(pow::work_from_bits(c.bits), c.work) << std::hex << c.bits;
}

TEST(PowBits, MatchesExactIntegerVectors) {
  int checked = 0;
  for (const auto& row : read_vector_lines("pow_compact.txt")) {
    ASSERT_GE(row.size(), 3u);
    if (row[0] == "target") {
      EXPECT_EQ(pow::compact_from_target(u256_from_hex(row[1])), hex_u32(row[2])) << "target " << row[1];
    } else {
      ASSERT_EQ(row.size(), 4u);
      const uint32_t bits = hex_u32(row[1]);
      const std::optional<U256> want = row[2] == "none" ? std::nullopt : std::optional<U256>(u256_from_hex(row[2]));
      EXPECT_EQ(pow::target_from_bits(bits), want) << "bits " << row[1];
      EXPECT_EQ(pow::work_from_bits(bits), u256_from_hex(row[3])) << "bits " << row[1];
    }
    ++checked;
  }
  // Without a floor on the count, an empty or cut vector file would pass with nothing compared.
  EXPECT_GT(checked, 1000);
}

// ---- ASERT -------------------------------------------------------------------------------------

constexpr uint64_t kAnchor = 1797287400;
// In seconds: falling this far behind schedule doubles the target, and running this far ahead
// halves it.
constexpr uint64_t kHalfLife = 86400;

TEST(PowNextBits, MainTable) {
  const Params main = Params::main();
  struct Case {
    uint32_t height;
    uint64_t time;
    uint32_t bits;
  };
  const uint64_t a = kAnchor;
  // Height h is due at anchor + (h − 1) × 600 s, so height 100 is on time at 59,400 s. Height 145
  // at the anchor is 144 × 600 = 86,400 s early, one half-life, and the mantissa halves to
  // 0x1fffff. Height 100,000 is some 694 half-lives early, where the target stops at 1. Eleven
  // half-lives late reaches about 2^249 and is clamped; 257 asks for more doublings than the
  // number has bits.
  const Case cases[] = {
      {0, a, 0x1e3fffff},
      {1, a, 0x1e3fffff},
      {100, a + 59'400, 0x1e3fffff},
      {1, a + kHalfLife, 0x1e7ffffe},
      {1, a + kHalfLife / 2, 0x1e5a807e},
      {145, a, 0x1e1fffff},
      {1, a - 1, 0x1e3fffdf},
      {1, a + 1, 0x1e3fffff},
      {1, a + 11 * kHalfLife, 0x2001ffff},
      {1, a + 257 * kHalfLife, 0x2001ffff},
      {100'000, a, 0x01010000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pow::next_bits(main, c.time, a, c.height), c.bits)
        << "height " << c.height << " time A" << std::showpos << static_cast<int64_t>(c.time - a);
  }
  EXPECT_EQ(pow::next_bits(main, 0, ~uint64_t{0}, 0), main.pow_limit_bits);  // genesis: any time
}

// The test network's reference target is about 2^248, so ref × factor needs more than 256 bits.
TEST(PowNextBits, TestNetworkNeedsAWideProduct) {
  const Params test = Params::test();
  struct Case {
    uint64_t time;
    uint32_t bits;
  };
  const uint64_t a = kAnchor;
  // The reference is 0xffff × 2^232. Doubled twice it is about 2^250, past the ceiling 0x2001ffff.
  // Halving empties the leading byte, so the size falls from 32 to 31 and the mantissa keeps one
  // more byte: 0x7fff80.
  const Case cases[] = {
      {a, 0x2000ffff},                  // on schedule: the reference target
      {a + kHalfLife, 0x2001fffe},      // doubled
      {a + kHalfLife / 2, 0x20016a00},  // × 2^0.5
      {a + 2 * kHalfLife, 0x2001ffff},  // clamped to the limit
      {a - kHalfLife, 0x1f7fff80},      // halved
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pow::next_bits(test, c.time, a, 1), c.bits) << std::showpos << static_cast<int64_t>(c.time - a);
  }
}

TEST(PowNextBits, RegtestNeverRetargets) {
  const Params regtest = Params::regtest();
  const uint64_t times[] = {0, kAnchor, ~uint64_t{0}};
  const uint32_t heights[] = {0, 1, 2, 1000, 0xFFFFFFFF};
  for (uint64_t t : times) {
    for (uint64_t anchor : times) {
      for (uint32_t h : heights) EXPECT_EQ(pow::next_bits(regtest, t, anchor, h), 0x207fffffu);
    }
  }
}

TEST(PowNextBits, ParentBeforeItsAnchorGivesASmallerTarget) {
  const Params main = Params::main();
  // Height 2 is due at anchor + 600, so this parent is on schedule and the next is 5,600 s ahead.
  // The offset of −5,000 s has to be treated as signed: read as unsigned it would be enormous and
  // raise the target.
  const uint32_t on_time = pow::next_bits(main, kAnchor + 600, kAnchor, 2);
  const uint32_t early = pow::next_bits(main, kAnchor - 5'000, kAnchor, 2);
  EXPECT_LT(*pow::target_from_bits(early), *pow::target_from_bits(on_time));
  EXPECT_EQ(early, pow::next_bits(main, kAnchor - 5'000, kAnchor, 2));  // same inputs, same bits
}

TEST(PowNextBits, MatchesExactIntegerVectors) {
  const Params main = Params::main();
  const Params test = Params::test();
  int checked = 0;
  for (const auto& row : read_vector_lines("pow_asert.txt")) {
    ASSERT_EQ(row.size(), 5u);
    const Params& p = row[0] == "main" ? main : test;
    const uint32_t height = static_cast<uint32_t>(std::stoull(row[1]));
    const uint64_t time = std::stoull(row[2]);
    const uint64_t anchor = std::stoull(row[3]);
    EXPECT_EQ(pow::next_bits(p, time, anchor, height), hex_u32(row[4]))
        << row[0] << " height " << row[1] << " time " << row[2] << " anchor " << row[3];
    ++checked;
  }
  EXPECT_GT(checked, 3000);
}

// ---- Argon2id ----------------------------------------------------------------------------------

TEST(PowHash, MatchesIndependentArgon2id) {
  int checked = 0;
  for (const auto& row : read_vector_lines("pow_argon2.txt")) {
    if (row[0] != "hash") continue;
    ASSERT_EQ(row.size(), 4u);
    const BlockHeader header = header_from_hex(row[2]);
    EXPECT_EQ(to_hex(header.to_bytes()), row[2]);
    PowHasher hasher(static_cast<uint32_t>(std::stoul(row[1])));
    EXPECT_EQ(to_hex(hasher.hash(header).bytes), row[3]) << row[1] << " KiB, header " << row[2];
    ++checked;
  }
  EXPECT_GE(checked, 8);
}

TEST(PowHash, FreshAndReusedHasherAgree) {
  const auto rows = read_vector_lines("pow_argon2.txt");
  PowHasher reused(Params::regtest());
  for (const auto& row : rows) reused.hash(header_from_hex(row[2]));  // leave other headers' blocks behind
  const BlockHeader header = header_from_hex(rows.front()[2]);
  PowHasher fresh(Params::regtest());
  EXPECT_EQ(fresh.hash(header), reused.hash(header));
  EXPECT_EQ(reused.hash(header), reused.hash(header));
}

TEST(PowHash, MovedHasherKeepsItsMemory) {
  PowHasher a(64);
  const BlockHeader header = header_from_hex(read_vector_lines("pow_argon2.txt").front()[2]);
  const Hash256 want = a.hash(header);
  PowHasher b(std::move(a));
  EXPECT_EQ(b.hash(header), want);
  // Starts at 8 KiB so that the assignment has to replace both the buffer and the recorded size.
  // The memory size enters the Argon2 result, so a stale one would change the hash.
  PowHasher c(8);
  c = std::move(b);
  EXPECT_EQ(c.memory_kib(), 64u);
  EXPECT_EQ(c.hash(header), want);
}

using PowHashDeath = ::testing::Test;

TEST(PowHashDeath, MemoryBelowArgon2MinimumStops) {
  // EXPECT_DEATH runs the constructor in a child process and looks for this text in its error
  // output. 7 is the largest size refused; other tests build hashers of 8.
  EXPECT_DEATH(PowHasher(7), "8 KiB");
}

// ---- check_pow and the pool --------------------------------------------------------------------

struct RegtestFixture {
  BlockHeader passing;
  BlockHeader failing;  // the next nonce
};

// A missing row would leave a default header in place; the nonce assertion in the next test then
// fails, since two default headers cannot be neighbours.
RegtestFixture regtest_fixture() {
  RegtestFixture f;
  for (const auto& row : read_vector_lines("pow_argon2.txt")) {
    if (row[0] != "regtest") continue;
    (row[1] == "pass" ? f.passing : f.failing) = header_from_hex(row[2]);
  }
  return f;
}

TEST(PowCheck, RegtestNonceAndItsNeighbour) {
  const Params regtest = Params::regtest();
  const RegtestFixture f = regtest_fixture();
  // This target is just under 2^255, so about half of all hashes meet it and a passing nonce is
  // often followed by a failing one.
  ASSERT_EQ(f.passing.bits, 0x207fffffu);
  ASSERT_EQ(f.failing.nonce, f.passing.nonce + 1);
  PowHasherPool pool;
  EXPECT_TRUE(pow::check_pow(regtest, pool, f.passing));
  EXPECT_FALSE(pow::check_pow(regtest, pool, f.failing));
  EXPECT_EQ(pool.idle_count(), 1u);  // one hasher served both checks
}

TEST(PowCheck, BadBitsFailBeforeAnyHashing) {
  const Params main = Params::main();
  struct Case {
    uint32_t bits;
    const char* why;
  };
  // The ceiling on main is 2^249 − 1, and 0x20020000 is 0x020000 × 2^232, one above it. A check
  // that hashes gives its hasher back, so an idle count of 0 in a new pool shows that none was
  // made.
  const Case cases[] = {
      {0x20020000, "valid canonical target of 2^249, above the limit"},
      {0x2100ffff, "size 33"},
      {0x20800000, "sign bit"},
  };
  for (const Case& c : cases) {
    BlockHeader h;
    h.bits = c.bits;
    PowHasherPool pool;
    EXPECT_FALSE(pow::check_pow(main, pool, h)) << c.why;
    EXPECT_EQ(pool.idle_count(), 0u) << c.why << ": no hasher was taken or made";
  }
}

TEST(PowCheck, IdleHasherOfAnotherNetworkIsNotUsed) {
  const Params regtest = Params::regtest();
  const RegtestFixture f = regtest_fixture();
  PowHasherPool pool;
  pool.give_back(std::make_unique<PowHasher>(8));  // the wrong memory size for regtest
  EXPECT_TRUE(pow::check_pow(regtest, pool, f.passing));
  std::unique_ptr<PowHasher> kept = pool.take();
  ASSERT_NE(kept, nullptr);
  // A hash made with the wrong memory size would still meet the regtest target about half the
  // time, so the size of the hasher left behind is checked as well.
  EXPECT_EQ(kept->memory_kib(), regtest.pow_memory_kib);
}

TEST(PowPool, KeepsAtMost32IdleHashers) {
  PowHasherPool pool;
  EXPECT_EQ(pool.take(), nullptr);
  for (int i = 0; i < 40; ++i) pool.give_back(std::make_unique<PowHasher>(8));
  EXPECT_EQ(pool.idle_count(), PowHasherPool::kMaxIdle);
  std::vector<std::unique_ptr<PowHasher>> taken;
  while (auto h = pool.take()) taken.push_back(std::move(h));
  EXPECT_EQ(taken.size(), 32u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(PowPool, ManyThreadsCheckingAtOnce) {
  const Params regtest = Params::regtest();
  const RegtestFixture f = regtest_fixture();
  constexpr int kThreads = 48;  // more than the pool keeps, so some hashers are released
  constexpr int kChecksPerThread = 6;
  PowHasherPool pool;
  // The count must equal the number of threads: each blocks until all have arrived, so that the
  // first checks overlap.
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::atomic<size_t> most_idle{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kChecksPerThread; ++i) {
        // Neighbouring threads start on opposite headers and then alternate, so passing and
        // failing checks run side by side and a hasher shared by two threads is likely to give a
        // wrong answer.
        const bool pass = (t + i) % 2 == 0;
        if (pow::check_pow(regtest, pool, pass ? f.passing : f.failing) != pass) ++wrong;
        size_t idle = pool.idle_count();
        // Keeps a running maximum without a lock: a failed exchange reloads seen, and the loop
        // ends once the stored count is equal or larger.
        for (size_t seen = most_idle.load(); idle > seen && !most_idle.compare_exchange_weak(seen, idle);) {
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(most_idle.load(), PowHasherPool::kMaxIdle);
  EXPECT_LE(pool.idle_count(), PowHasherPool::kMaxIdle);
  // A finished check gives its hasher back, and one is dropped only when the pool is full, so the
  // pool cannot end empty.
  EXPECT_GE(pool.idle_count(), 1u);
}

}  // namespace
}  // namespace fenk

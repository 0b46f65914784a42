// Random and damaged pages handed to every accessor, and damaged trees handed to every read and walk:
// nothing may read outside a page or stop the program, and a tree whose checksums verify reads exactly
// what was stored.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/btree/tree_fixture.h"
#include "tolv/src/multimap_table.h"
#include "tolv/src/tree_store/btree.h"

namespace {

using btree_test::Bytes;
using btree_test::Pair;
using tolv::ByteView;
using tolv::FixedWidth;
using tolv::PageHint;
using tolv::PageNumber;
using tolv::TreeHeader;

// Feeds random and damaged bytes to the page accessors, then damaged files to whole-tree reads,
// and checks that each call returns an answer or an error. The page tests fold the answers into a
// number, which also lets two pages be compared; the tree test turns them into text for the same
// purpose. The random generators have fixed seeds, and failures name the seed and round so that
// one can be found again.
constexpr FixedWidth VAR = std::nullopt;

// Touches every read of the leaf format; returns a digest of what they gave.
size_t exercise_leaf(ByteView page, FixedWidth k, FixedWidth v, ByteView probe) {
  size_t digest = 0;
  const tolv::LeafAccessor leaf(page, k, v);
  // A damaged header can claim far more pairs than the page holds; the cap keeps a round short.
  const size_t n = std::min<size_t>(leaf.num_pairs(), 300);
  // Runs to n inclusive, so that an uncapped leaf is also asked for the pair just past its last
  // one.
  for (size_t i = 0; i <= n; ++i) {
    // Absent answers add distinct numbers, so a missing key start and a missing value end change
    // the digest differently.
    digest += leaf.key_start(i).value_or(1) + leaf.key_end(i).value_or(2) + leaf.value_start(i).value_or(3) +
              leaf.value_end(i).value_or(4);
    if (auto e = leaf.entry(i)) {
      // Reading each byte, and not just the view's length, makes a view that leaves the page touch
      // the memory it should not.
      for (uint8_t x : e->first) digest += x;
      for (uint8_t x : e->second) digest += x;
      EXPECT_LE(e->second.data() + e->second.size(), page.data() + page.size());
    }
    digest += leaf.length_of_pairs(0, i).value_or(5) + leaf.length_of_pairs(i, i + 1).value_or(6);
    digest += tolv::LeafMutator::sufficient_insert_inplace_space(page, 1, i, i % 2 == 0, k, v, probe, probe);
  }
  digest += leaf.total_length().value_or(7);
  if (auto p = leaf.position(probe, tolv::types::compare_bytes)) digest += p->index;
  if (auto sum = tolv::btree_base::leaf_checksum(page, PageNumber(), k, v); sum.ok()) digest += sum->low;
  return digest;
}

// Touches every read of the page formats; returns a digest so that nothing is optimised away.
size_t exercise_page(ByteView page, FixedWidth k, FixedWidth v, ByteView probe) {
  // The same bytes are read as a leaf and then as a branch, whatever type they claim, since an
  // accessor may be given the wrong kind of page.
  size_t digest = exercise_leaf(page, k, v, probe);
  const tolv::BranchAccessor branch(page, k);
  const size_t keys = std::min<size_t>(branch.num_keys(), 300);
  // A branch of n keys has children 0 to n, so keys + 1 is the first child index out of range.
  for (size_t i = 0; i <= keys + 1; ++i) {
    if (auto c = branch.child_page(i)) digest += c->page_index;
    if (auto c = branch.child_checksum(i)) digest += c->low;
    if (auto key = branch.key(i)) digest += key->size();
    digest += branch.key_end(i).value_or(8);
  }
  digest += branch.total_length().value_or(9);
  if (auto c = branch.child_for_key(probe, tolv::types::compare_bytes)) digest += c->first;
  digest += tolv::btree_base::leaf_checksum(page, PageNumber(), k, v).ok();
  digest += tolv::btree_base::branch_checksum(page, PageNumber(), k).ok();
  digest += tolv::btree_base::check_page_header(page, PageNumber()).ok();
  // The handle shares ownership of its bytes, so it gets a copy of the viewed page.
  const tolv::PageHandle handle(std::make_shared<tolv::PageBytes>(page.begin(), page.end()), PageNumber());
  if (auto headers = tolv::multimap_table::collect_subtree_headers(handle, k, v); headers.ok()) {
    digest += headers->size();
  }
  return digest;
}

TEST(DamagedPages, RandomAndMutatedBuffers) {
  constexpr uint32_t SEED = 2024;
  std::mt19937 rng(SEED);
  // Width 0 is the edge case in which keys or values take no bytes at all; 32 for both still fits
  // the 512-byte page, as 4 + 6 * 64 = 388.
  const FixedWidth widths[] = {VAR, 0, 4, 32};
  std::vector<Bytes> valid;
  for (FixedWidth k : widths) {
    for (FixedWidth v : widths) {
      std::vector<Pair> pairs;
      for (uint32_t i = 0; i < 6; ++i) {
        Bytes key = k ? Bytes(*k, static_cast<uint8_t>(i)) : btree_test::key4(i);
        Bytes value = v ? Bytes(*v, 1) : Bytes(i, 2);
        pairs.push_back({key, value});
      }
      valid.push_back(btree_test::leaf_buffer(pairs, k, v, 512));
    }
  }
  valid.push_back(btree_test::branch_buffer(
      {btree_test::key4(1), btree_test::key4(2)},
      {{PageNumber(0, 1, 0), {}}, {PageNumber(0, 2, 0), {}}, {PageNumber(0, 3, 0), {}}}, VAR, 512));
  size_t digest = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes page;
    if (round % 3 == 0) {
      // The length runs from 0 to 599, so empty pages and pages shorter than a header occur.
      page.resize(rng() % 600);
      for (uint8_t& x : page) x = static_cast<uint8_t>(rng());
      if (page.size() >= 4 && rng() % 2) page[0] = static_cast<uint8_t>(1 + rng() % 2);
    } else {
      page = valid[rng() % valid.size()];
      // Six pairs with variable keys and values have their header and tables in the first 4 + 6 *
      // 8 = 52 bytes, so most hits fall on offsets. This must come before the cut below, after
      // which the page may be shorter than 64 bytes.
      for (uint32_t flips = 1 + rng() % 4; flips > 0; --flips) page[rng() % 64] = static_cast<uint8_t>(rng());
      if (rng() % 4 == 0) page.resize(rng() % page.size());
    }
    const Bytes probe = btree_test::key4(rng() % 8);
    // The widths are drawn without regard to those the page was built with, so valid tables are
    // also read under a wrong layout.
    digest += exercise_page(page, widths[rng() % 4], widths[rng() % 4], probe);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << SEED << " round " << round;
      return;
    }
  }
  EXPECT_NE(digest, 0u);
}

// The end a read may stop at (well_formed_leaf_end): a well-formed leaf's total length, and on any page it
// accepts, every leaf read and the checksum give the same answers whatever lies after that end. Damaged and random pages
// from the same mutations as above, with the tail after the end replaced by zeros or by other bytes.
TEST(DamagedPages, ReadersSeeNothingAfterTheUsedEnd) {
  constexpr uint32_t SEED = 2025;
  std::mt19937 rng(SEED);
  const FixedWidth widths[] = {VAR, 0, 4, 32};
  // Each page is kept with its widths, so that most rounds below can read it the way it was
  // written and reach deeper than a refused header.
  std::vector<std::pair<Bytes, std::pair<FixedWidth, FixedWidth>>> valid;
  for (FixedWidth k : widths) {
    for (FixedWidth v : widths) {
      std::vector<Pair> pairs;
      for (uint32_t i = 0; i < 6; ++i) {
        pairs.push_back({k ? Bytes(*k, static_cast<uint8_t>(i)) : btree_test::key4(i), v ? Bytes(*v, 1) : Bytes(i, 2)});
      }
      valid.push_back({btree_test::leaf_buffer(pairs, k, v, 512), {k, v}});
      const tolv::LeafAccessor leaf(valid.back().first, k, v);
      EXPECT_EQ(tolv::btree_base::well_formed_leaf_end(valid.back().first, 512, k, v), leaf.total_length());
      if (!k || !v) {
        // Offset tables that reach past the bytes given: no end.
        const ByteView head = ByteView(valid.back().first).first(leaf.header_size() - 1);
        // The page size stays 512 while fewer bytes are handed over, as in a read of just a page's
        // beginning. With both sides variable the tables end at byte 52 and 51 are given.
        EXPECT_FALSE(tolv::btree_base::well_formed_leaf_end(head, 512, k, v));
      }
    }
  }
  const Bytes branch = btree_test::branch_buffer({btree_test::key4(1)}, {{PageNumber(0, 1, 0), {}}, {PageNumber(0, 2, 0), {}}},
                                                 VAR, 512);
  EXPECT_FALSE(tolv::btree_base::well_formed_leaf_end(branch, 512, VAR, VAR));
  for (int round = 0; round < 3000; ++round) {
    const auto& [base, w] = valid[rng() % valid.size()];
    Bytes page = base;
    for (uint32_t flips = 1 + rng() % 3; flips > 0; --flips) page[rng() % 64] = static_cast<uint8_t>(rng());
    // One round in four draws the width anew, which may give the same one again.
    const FixedWidth k = rng() % 4 == 0 ? widths[rng() % 4] : w.first;
    const FixedWidth v = rng() % 4 == 0 ? widths[rng() % 4] : w.second;
    const std::optional<uint64_t> end = tolv::btree_base::well_formed_leaf_end(page, page.size(), k, v);
    // A refused page promises nothing about its tail, so there is nothing to compare.
    if (!end) continue;
    ASSERT_LE(*end, page.size());
    Bytes zeroed = page;
    Bytes other = page;
    for (size_t i = *end; i < page.size(); ++i) {
      zeroed[i] = 0;
      other[i] = static_cast<uint8_t>(rng());
    }
    const Bytes probe = btree_test::key4(rng() % 8);
    // The digest includes the leaf checksum and the free-space answers. All three buffers keep the
    // same length, so a difference can only come from reading a byte at or after the end.
    const size_t want = exercise_leaf(page, k, v, probe);
    EXPECT_EQ(exercise_leaf(zeroed, k, v, probe), want);
    EXPECT_EQ(exercise_leaf(other, k, v, probe), want);
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << SEED << " round " << round;
      return;
    }
  }
}

// Everything a read of the tree can give, as text, so that two trees can be compared.
std::string read_everything(const std::shared_ptr<tolv::PageManager>& mem, const TreeHeader& root,
                            const std::vector<Pair>& model, std::mt19937& rng, bool* failed) {
  std::string out;
  // Records an error in the text and goes on, so that one failed read does not hide the reads
  // after it.
  const auto note = [&](const auto& result) {
    if (!result.ok()) {
      *failed = true;
      out += "E:" + result.error().to_string() + ";";
    }
  };
  auto tree = tolv::Btree<std::string_view, ByteView>::create(root, PageHint::None, nullptr, mem);
  note(tree);
  if (!tree.ok()) return out;
  for (const Pair& p : model) {
    auto found = tree->get(p.key);
    note(found);
    if (found.ok()) out += *found ? std::string((*found)->bytes().begin(), (*found)->bytes().end()) + ";" : "-;";
  }
  const Bytes absent = btree_test::b("zzz-absent");
  note(tree->get(absent));
  auto last = tree->last();
  note(last);
  if (last.ok() && *last) out += "last:" + std::string((*last)->first.bytes().begin(), (*last)->first.bytes().end());
  // r = 0 is the full range, 1 has just a lower bound, 2 just an upper one, and 3 has both, with
  // the upper bound's flag set. The two keys are drawn independently, so the bounds may be
  // reversed.
  for (int r = 0; r < 4; ++r) {
    // The range holds views of lo and hi, so both are declared ahead of the iterator and outlive
    // it.
    const Bytes lo = model[rng() % model.size()].key;
    const Bytes hi = model[rng() % model.size()].key;
    tolv::KeyRange range;
    if (r % 2) range.lower = ByteView(lo);
    if (r / 2) range.upper = tolv::UpperBound{ByteView(hi), r == 3};
    auto it = tree->range(range);
    note(it);
    if (!it.ok()) continue;
    // An intact tree ends after at most 120 entries. The limit stops the test if damage makes the
    // iteration go on without end.
    for (int steps = 0; steps < 10000; ++steps) {
      auto e = it->next();
      note(e);
      if (!e.ok() || !*e) break;
      out += std::string((*e)->key().begin(), (*e)->key().end()) + ",";
    }
    out += "|";
  }
  auto pages = tolv::AllPagesIter::create(root, VAR, VAR, mem);
  note(pages);
  if (pages.ok()) {
    for (int steps = 0; steps < 10000; ++steps) {
      auto p = pages->next();
      note(p);
      if (!p.ok() || !*p) break;
      out += (**p).to_string();
    }
  }
  size_t visited = 0;
  note(tolv::UntypedBtree(root, VAR, VAR, mem)
           .visit_pages([&](const tolv::PagePath&) -> tolv::Result<void, tolv::StorageError> {
             ++visited;
             return {};
           }));
  out += "visited " + std::to_string(visited);
  return out;
}

TEST(DamagedTrees, ReadsNeverStopAndVerifiedTreesReadTheirContent) {
  constexpr uint32_t SEED = 77;
  std::mt19937 rng(SEED);
  std::vector<Pair> model;
  for (uint32_t i = 0; i < 120; ++i) {
    // The numbers run from 100000 to 100833, all of six digits, so the keys' byte order is the
    // order of insertion.
    std::string key = "key" + std::to_string(100000 + i * 7);
    model.push_back({btree_test::b(key), btree_test::b(std::string(i % 13, 'v') + std::to_string(i))});
  }
  const auto original = std::make_shared<btree_test::MemoryFile>();
  btree_test::BuiltTree built;
  {
    auto mem = btree_test::open_memory(original, 512);
    tolv::GuardedPageTracker tracker;
    built = btree_test::build_tree(*mem, tracker, model, VAR, VAR, {6, 3});
    ASSERT_TRUE(mem->commit(built.header, std::nullopt, 1, true, tolv::TrimPolicy::Never).ok());
  }
  std::string expected;
  {
    bool failed = false;
    // The same generator seed is used for each damaged tree below; the random ranges must be equal
    // for the texts to be comparable.
    std::mt19937 reads(1);
    expected = read_everything(btree_test::open_memory(original, 512), built.header, model, reads, &failed);
    ASSERT_FALSE(failed) << expected;
  }

  int verified = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE("seed " + std::to_string(SEED) + " round " + std::to_string(round));
    auto damaged = std::make_shared<btree_test::MemoryFile>();
    // Copies just the bytes, from the undamaged file each time, so damage does not add up over the
    // rounds.
    damaged->bytes = original->bytes;
    const PageNumber page = built.pages[rng() % built.pages.size()];
    const uint64_t start = page.address_range(512, uint64_t{512} << 20, 0, 512).start;
    const uint32_t span = rng() % 3 == 0 ? 512 : 40;  // mostly the header and offset tables
    for (uint32_t flips = 1 + rng() % 3; flips > 0; --flips) {
      // The new byte can equal the old one or land in an unused tail, so a round may leave the
      // tree intact.
      damaged->bytes[start + rng() % span] = static_cast<uint8_t>(rng());
    }
    auto mem = btree_test::open_memory(damaged, 512);
    // Damage has to come back as false and not as an error, since value() is taken without a
    // check.
    const bool ok = tolv::UntypedBtree(built.header, VAR, VAR, mem).verify_checksum().value();
    bool failed = false;
    std::mt19937 reads(1);
    const std::string got = read_everything(mem, built.header, model, reads, &failed);
    // Without a verified checksum the reads may fail or give other content; it is enough that they
    // returned.
    if (ok) {
      ++verified;  // the damage missed the used bytes
      EXPECT_EQ(got, expected);
    }
  }
  // At least one round must have been detected, or the damage never reached the tree and the loop
  // showed nothing.
  EXPECT_LT(verified, 150);
}

}  // namespace

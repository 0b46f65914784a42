// Failures in the middle of a change: a page read that fails at each point of an insertion, a removal,
// a reserve, a retain or an extraction; a file that cannot grow; damaged pages. Each leaves root and
// length as they were, fails the handle (every later operation returns the first error), refuses the
// commit, and an abort plus a reopen give back the committed tree.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

using Db = TextDb;
constexpr uint32_t P = 512;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

using Contents = std::vector<std::pair<Bytes, Bytes>>;

Contents committed_contents(Db& db) {
  return db.check_structure(db.committed_root(), false).entries;
}

// A committed tree of three levels, the file reopened so that no page is cached, and a transaction that
// already changed a few leaves (pages of its own that a failed change may free at once).
void prepare(Db& db, Contents& contents) {
  db.begin();
  for (int i = 0; i < 400; i += 2) ASSERT_TRUE(db.tree().insert(view(key_of(i)), Bytes(40, 'v')).ok());
  ASSERT_TRUE(db.commit().ok());
  contents = committed_contents(db);
  db.reopen(true);
  auto& tree = db.begin();
  for (int i = 1; i < 40; i += 6) ASSERT_TRUE(tree.insert(view(key_of(i)), Bytes(40, 'n')).ok());
  db.mem().clear_read_cache();  // the committed pages come from the disk again
}

// After a failed change: root and length as before, the same error from every later operation, the
// commit refused; then an abort and a reopen restore the committed tree.
void expect_failed_and_recoverable(Db& db, const std::optional<TreeHeader>& before, const tolv::StorageError& error,
                                   const Contents& contents) {
  auto& tree = db.tree();
  EXPECT_EQ(tree.get_root(), before);
  ASSERT_TRUE(tree.failure().has_value());
  EXPECT_EQ(*tree.failure(), error);
  db.disk().reads_left = -1;
  db.disk().fail_set_len = false;
  EXPECT_EQ(tree.insert(view("new"), {}).error(), error);
  EXPECT_EQ(tree.get(view(key_of(2))).error(), error);
  EXPECT_EQ(tree.remove(view(key_of(2))).error(), error);
  EXPECT_EQ(tree.len().error(), error);
  EXPECT_EQ(tree.retain().error(), error);
  EXPECT_EQ(db.commit().error(), error);
  db.abort();
  db.reopen(false);
  EXPECT_EQ(committed_contents(db), contents);
  db.verify_committed();
}

// An operation of one or more changes; `before` is set to the root before each change, so that a failed
// change can be checked to have left it. A retain keeps the deletions made before its failure.
struct Operation {
  const char* name;
  std::function<tolv::Result<void, tolv::StorageError>(Db::Tree&, std::optional<TreeHeader>& before)> run;
};

template <class R>
tolv::Result<void, tolv::StorageError> done(R r) {
  if (!r.ok()) return tolv::err(r.error());
  return {};
}

const Operation operations[] = {
    {"insert",
     [](Db::Tree& t, std::optional<TreeHeader>& before) {
       before = t.get_root();
       return done(t.insert(view(key_of(151)), Bytes(300, 'i')));
     }},
    {"replace",
     [](Db::Tree& t, std::optional<TreeHeader>& before) {
       before = t.get_root();
       return done(t.insert(view(key_of(200)), Bytes(5, 'r')));
     }},
    {"reserve",
     [](Db::Tree& t, std::optional<TreeHeader>& before) {
       before = t.get_root();
       return done(t.insert_reserve(view(key_of(301)), 60));
     }},
    {"remove",
     [](Db::Tree& t, std::optional<TreeHeader>& before) -> tolv::Result<void, tolv::StorageError> {
       // Removals that empty and merge leaves, some of them this transaction's.
       for (int i = 0; i < 40; i += 2) {
         before = t.get_root();
         TOLV_TRY(t.remove(view(key_of(i))));
       }
       return {};
     }},
    {"retain",
     [](Db::Tree& t, std::optional<TreeHeader>& before) -> tolv::Result<void, tolv::StorageError> {
       auto r = t.retain();
       before = t.get_root();
       return r;
     }},
    {"extract",
     [](Db::Tree& t, std::optional<TreeHeader>& before) -> tolv::Result<void, tolv::StorageError> {
       before = t.get_root();
       TOLV_TRY_ASSIGN(auto it, t.extract_range(view(key_of(120))));
       for (;;) {
         before = t.get_root();
         TOLV_TRY_ASSIGN(auto entry, it.next());
         if (!entry) return {};
       }
     }},
};

// Every read of the operation fails in turn, until it needs no more reads than were allowed.
TEST(MutFailureTest, ReadFailureAtEveryPoint) {
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    size_t failures = 0;
    for (int64_t allowed = 0; allowed < 200; ++allowed) {
      SCOPED_TRACE("reads allowed: " + std::to_string(allowed));
      Db db(P);
      Contents contents;
      prepare(db, contents);
      if (::testing::Test::HasFatalFailure()) return;
      std::optional<TreeHeader> before;
      db.disk().reads_left = allowed;
      auto r = op.run(db.tree(), before);
      db.disk().reads_left = -1;
      if (r.ok()) {
        ASSERT_FALSE(db.tree().failure().has_value());
        ASSERT_TRUE(db.commit().ok());
        break;
      }
      ++failures;
      EXPECT_TRUE(r.error().is<tolv::StorageError::Io>()) << r.error().to_string();
      expect_failed_and_recoverable(db, before, r.error(), contents);
    }
    EXPECT_GT(failures, 0u) << "the operation read no page";
  }
}

// The file cannot grow: the allocation of a split fails. The page store then needs recovery, so the
// rollback is refused too; the reopen still restores the committed tree.
TEST(MutFailureTest, AllocationFailure) {
  Db db(P);
  Contents contents;
  prepare(db, contents);
  auto& tree = db.tree();
  db.disk().fail_set_len = true;
  for (int i = 1000;; ++i) {
    ASSERT_LT(i, 20000) << "the file never had to grow";
    const std::optional<TreeHeader> before = tree.get_root();
    auto r = tree.insert(view(key_of(i)), Bytes(200, 'g'));
    if (r.ok()) continue;
    EXPECT_TRUE(r.error().is<tolv::StorageError::Io>()) << r.error().to_string();
    EXPECT_TRUE(db.mem().needs_recovery());
    expect_failed_and_recoverable(db, before, r.error(), contents);
    break;
  }
}

// A deletion of the extraction fails on its second entry: the first entry stays deleted, the error is
// yielded, and the release still settles the pages the first deletion replaced.
TEST(MutFailureTest, ExtractionFailsOnItsSecondEntry) {
  Db db(P);
  (void)make_tree(db,
                  branch({leaf({{"a", 100}, {"b", 100}, {"c", 100}}), leaf({{"d", 100}, {"e", 100}, {"f", 100}}),
                          leaf({{"g", 100}, {"h", 100}, {"i", 100}})}),
                  true);
  db.abort();
  const Contents contents = committed_contents(db);
  db.reopen(true);
  auto& tree = db.begin();
  db.mem().clear_read_cache();
  const TreeHeader before = *tree.get_root();
  {
    auto it = tree.extract_range(view("z"));
    ASSERT_TRUE(it.ok());
    auto first = it->next();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->first.value(), "a");
    db.disk().reads_left = 0;  // deleting "b" makes the leaf underfull: its neighbour is read
    auto second = it->next();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(tree.failure().has_value());
    EXPECT_EQ(*tree.failure(), second.error());
    db.disk().reads_left = -1;
    auto third = it->next();
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), second.error());
  }
  EXPECT_EQ(tree.get_root()->length, before.length - 1);
  // The old root and first leaf were replaced by the first deletion and are listed now.
  const auto& listed = tree.freed_pages()->pages;
  EXPECT_NE(std::find(listed.begin(), listed.end(), before.root), listed.end());
  const tolv::StorageError error = *tree.failure();
  db.disk().reads_left = -1;
  EXPECT_EQ(tree.get(view("c")).error(), error);
  EXPECT_EQ(db.commit().error(), error);
  db.abort();
  db.reopen(false);
  EXPECT_EQ(committed_contents(db), contents);
}

// Pages of the file that break their format are reported as corruption, never followed out of bounds.
TEST(MutFailureTest, DamagedPagesAreCorruption) {
  struct Case {
    const char* name;
    std::function<void(Bytes& page)> damage;
  };
  const Case cases[] = {
      {"unknown page type", [](Bytes& page) { page[0] = 7; }},
      {"no pairs", [](Bytes& page) { page[2] = page[3] = 0; }},
      {"more pairs than the page holds", [](Bytes& page) { page[2] = page[3] = 0xFF; }},
      {"a key end beyond the page", [](Bytes& page) { page[4] = page[5] = page[6] = 0xFF; }},
  };
  for (const Case& c : cases) {
    for (const bool remove : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (remove ? ", remove" : ", insert"));
      Db db(P);
      db.begin();
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(db.tree().insert(view(key_of(i)), Bytes(40, 'v')).ok());
      ASSERT_TRUE(db.commit().ok());
      db.reopen(true);
      const Node root = inspect(db.mem(), db.types(), db.committed_root());
      db.mem().clear_read_cache();
      const Node* first = &root;
      while (!first->leaf) first = &first->child(0);
      const PageNumber victim = first->page;  // the leaf of key_of(0)
      {
        std::lock_guard<std::mutex> lock(db.disk().mutex);
        Bytes page(db.disk().bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(db.mem(), victim)),
                   db.disk().bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(db.mem(), victim) + P));
        c.damage(page);
        std::copy(page.begin(), page.end(),
                  db.disk().bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(db.mem(), victim)));
      }
      auto& tree = db.begin();
      db.mem().clear_read_cache();
      const std::optional<TreeHeader> before = tree.get_root();
      tolv::StorageError error;
      if (remove) {
        auto r = tree.remove(view(key_of(0)));
        ASSERT_FALSE(r.ok());
        error = r.error();
      } else {
        auto r = tree.insert(view(key_of(0)), Bytes(3, 'x'));
        ASSERT_FALSE(r.ok());
        error = r.error();
      }
      EXPECT_TRUE(error.is<tolv::StorageError::Corrupted>()) << error.to_string();
      EXPECT_EQ(tree.get_root(), before);
      EXPECT_EQ(*tree.failure(), error);
      db.abort();
    }
  }
}

// Bytes read without their checksum check (by the structure walks of these tests, by the repair's) stay
// out of the read cache for a committed page, since every later read takes a cached copy as checked.
TEST(MutFailureTest, AnUncheckedReadLeavesNoCopyOfADamagedPage) {
  Db db(P);
  db.begin();
  ASSERT_TRUE(db.tree().insert(view(key_of(0)), Bytes(40, 'z')).ok());
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(db.tree().insert(view(key_of(i)), Bytes(40, 'v')).ok());
  ASSERT_TRUE(db.commit().ok());
  const Node root = inspect(db.mem(), db.types(), db.committed_root());
  const Node* first = &root;
  while (!first->leaf) first = &first->child(0);
  {
    std::lock_guard<std::mutex> lock(db.disk().mutex);
    const auto page = db.disk().bytes.begin() + static_cast<std::ptrdiff_t>(file_offset(db.mem(), first->page));
    const Bytes value(40, 'z');
    const auto at = std::search(page, page + P, value.begin(), value.end());
    ASSERT_NE(at, page + P);
    *at ^= 0x01;
  }
  auto& tree = db.begin();
  db.mem().clear_read_cache();
  auto unchecked = db.mem().get_page(first->page, tolv::PageHint::None);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error().to_string();
  auto got = tree.get(view(key_of(0)));
  ASSERT_FALSE(got.ok()) << "the damaged page was read as data";
  EXPECT_TRUE(got.error().to_string().ends_with(" corrupted. Checksum mismatch")) << got.error().to_string();
  db.abort();
}

// A flipped bit in the key of a stored leaf of one large value. The key decides on which side an insert
// beside that leaf goes, and may become the branch's separator: an insert beside it is refused with the
// damage, as a whole read of the leaf refuses it, and afterwards every lookup and the iteration give the
// stored value or that error, never "absent".
TEST(MutFailureTest, ADamagedKeyOfALargeLeafRefusesTheInsertBesideIt) {
  struct Case {
    const char* name;
    const char* damaged;  // the key whose stored bytes are damaged
    size_t byte;          // which of its bytes, and the bit flipped there
    uint8_t bit;
    const char* inserted;
    bool beside;  // the insert lands beside the damaged leaf
  };
  const Case cases[] = {
      {"on its left: k40 reads as k48", "k40", 2, 0x08, "k45", true},
      {"on its right: k30 reads as 'k3 '", "k30", 2, 0x10, "k3-", true},
      {"as the rightmost key: k40 reads as 'k4 '", "k40", 2, 0x10, "k45", true},
      {"k30 reads as k#0, below the left neighbour's separator", "k30", 1, 0x10, "k25", true},
      {"beside another leaf: k30 reads as k31", "k30", 2, 0x01, "k305", false},
  };
  const size_t large = 20 * P;  // each value a leaf of order 5 (32 base pages) of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(P);
    std::map<std::string, Bytes> model;
    for (const char* key : {"k10", "k20", "k30", "k40"}) {
      model[key] = Bytes(large, static_cast<uint8_t>(key[1]));
      ASSERT_TRUE(db.begin().insert(view(key), model[key]).ok());
      ASSERT_TRUE(db.commit().ok());
    }
    const Node root = inspect(db.mem(), db.types(), db.committed_root());
    ASSERT_EQ(root.children.size(), 4u);
    const auto victim = std::find_if(root.children.begin(), root.children.end(),
                                     [&](const Node& n) { return n.keys == std::vector<std::string>{c.damaged}; });
    ASSERT_NE(victim, root.children.end());
    ASSERT_GE(victim->page.page_order, 4);
    {
      std::lock_guard<std::mutex> lock(db.disk().mutex);
      const uint64_t key_at = file_offset(db.mem(), victim->page) + 12;  // after the header and both end tables
      ASSERT_EQ(text_of(ByteView(db.disk().bytes).subspan(key_at, 3)), c.damaged);
      db.disk().bytes[key_at + c.byte] ^= c.bit;
    }
    auto& tree = db.begin();
    db.mem().clear_read_cache();  // the damaged leaf comes from the file
    auto r = tree.insert(view(c.inserted), Bytes(7, 'n'));
    EXPECT_EQ(r.ok(), !c.beside) << (r.ok() ? "the insert took the damaged key" : r.error().to_string());
    if (r.ok()) {
      model[c.inserted] = Bytes(7, 'n');
    } else {
      EXPECT_TRUE(r.error().is<tolv::StorageError::Corrupted>()) << r.error().to_string();
      EXPECT_TRUE(r.error().to_string().ends_with(" corrupted. Checksum mismatch")) << r.error().to_string();
      db.abort();
      db.begin();
    }

    // Read in the same transaction after a successful insert (the fixture's commit would check the damaged
    // tree's order), in a new one after a refused insert.
    auto& after = db.tree();
    db.mem().clear_read_cache();
    for (const auto& [key, value] : model) {
      SCOPED_TRACE(key);
      auto got = after.get(view(key));
      if (!got.ok()) {
        EXPECT_TRUE(got.error().to_string().ends_with(" corrupted. Checksum mismatch")) << got.error().to_string();
        continue;
      }
      EXPECT_NE(key, c.damaged) << "the damaged leaf was read as data";
      if (!got->has_value()) {
        ADD_FAILURE() << "absent";
        continue;
      }
      EXPECT_EQ(Bytes((*got)->bytes().begin(), (*got)->bytes().end()), value);
    }
    // The range reads its first and last leaves at once: the damaged one may be either.
    auto range = after.range(tolv::KeyRange::all());
    if (!range.ok()) {
      EXPECT_TRUE(range.error().to_string().ends_with(" corrupted. Checksum mismatch")) << range.error().to_string();
      EXPECT_TRUE(c.damaged == model.begin()->first || c.damaged == model.rbegin()->first);
    }
    auto expected = model.begin();
    while (range.ok()) {
      auto entry = range->next();
      if (!entry.ok()) {
        EXPECT_TRUE(entry.error().to_string().ends_with(" corrupted. Checksum mismatch")) << entry.error().to_string();
        EXPECT_TRUE(expected != model.end() && expected->first == c.damaged) << "failed before the damaged leaf";
        break;
      }
      if (!*entry) {
        EXPECT_TRUE(expected == model.end()) << "the iteration ended before " << expected->first;
        break;
      }
      ASSERT_TRUE(expected != model.end()) << "the iteration yields more than was stored";
      EXPECT_EQ(text_of((*entry)->key()), expected->first);
      EXPECT_EQ(Bytes((*entry)->value().begin(), (*entry)->value().end()), expected->second);
      ++expected;
    }
    db.abort();
  }
}

}  // namespace
}  // namespace mut_test

namespace mut_test {
namespace {

// A lookup whose root page cannot be read fails with the read's error, but changes nothing: it does not
// fail the handle.
TEST(MutFailureTest, UnreadableRootFailsLookupsOnly) {
  Db db(P);
  db.begin();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db.tree().insert(view(key_of(i)), Bytes(40, 'v')).ok());
  ASSERT_TRUE(db.commit().ok());
  db.reopen(true);
  auto& tree = db.begin();
  db.mem().clear_read_cache();
  db.disk().reads_left = 0;
  auto n = tree.len();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is<tolv::StorageError::Io>()) << n.error().to_string();
  EXPECT_FALSE(tree.is_empty().ok());
  EXPECT_FALSE(tree.get(view(key_of(1))).ok());
  EXPECT_FALSE(tree.range(tolv::KeyRange::all()).ok());
  EXPECT_FALSE(tree.failure().has_value());
  db.disk().reads_left = -1;
  db.abort();
}

}  // namespace
}  // namespace mut_test

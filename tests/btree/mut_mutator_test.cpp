// The mutator's page-release rule: conditional_free of pages of this transaction and of an earlier
// commit, with the flag set and clear.
#include <gtest/gtest.h>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

TEST(MutMutatorTest, ConditionalFree) {
  struct Case {
    bool own_page;  // allocated by the running transaction
    bool flag;
    bool freed_at_once;
  };
  for (const Case c :
       {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(std::string(c.own_page ? "own page" : "committed page") + (c.flag ? ", flag set" : ", flag clear"));
    TextDb db(512);
    std::optional<TreeHeader> root = make_tree(db, leaf({{"a", 10}}), !c.own_page);
    const PageNumber page = root->root;
    EXPECT_EQ(db.mem().uncommitted(page), c.own_page);
    {
      auto m = db.mutator(root, c.flag);
      ASSERT_TRUE(m.conditional_free(page).ok());
    }
    const std::vector<PageNumber>& listed = db.freed().pages;
    if (c.freed_at_once) {
      EXPECT_TRUE(listed.empty());
      EXPECT_FALSE(db.mem().uncommitted(page));
      // The page can be handed out again at once.
      auto again = db.mem().allocate(512, db.tracker()->tracker);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->get_page_number(), page);
    } else {
      EXPECT_EQ(listed, std::vector<PageNumber>{page});
      EXPECT_EQ(db.mem().uncommitted(page), c.own_page);  // still allocated
    }
    db.abort();
  }
}

}  // namespace
}  // namespace mut_test

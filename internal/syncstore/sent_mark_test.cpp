#include "internal/syncstore/sent_mark.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/dbtest/store_test.h"

namespace cv::syncstore {
namespace {

class SentMarkTest : public dbtest::StoreTest {
 protected:
  // A completed sale written here: own ("" till) or another till's copy.
  void Sale(const std::string& id, const std::string& till = "") {
    Exec(fmt::format("INSERT INTO sales (id, receipt_no, subtotal, total, till_id) VALUES ('{0}', 'R-{0}', 100, 100, "
                     "'{1}')",
                     id, till));
  }
  void Exec(const std::string& sql) {
    auto r = DB().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  int64_t SeqOf(const std::string& id) {
    return DB().QueryRow(ctx_, "SELECT MIN(seq) FROM sync_push_outbox WHERE entry_id = ?", id).Get<int64_t>().value();
  }
  bool NeverSent(const std::string& id) {
    auto r = SaleNeverSent(ctx_, DB(), id);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(false);
  }
};

// A sale counts as never sent only while every entry of it lies above the
// mark: its void, queued again after a push carried it, does not bring it
// back; another till's sale, which the outbox never holds, counts as sent.
TEST_F(SentMarkTest, ASaleIsNeverSentOnlyWhileNoPushCarriedAnyEntryOfIt) {
  Sale("carried");
  Sale("voided-after");
  Sale("fresh");
  Sale("copy", "till-b");
  ASSERT_TRUE(MarkSentThrough(ctx_, DB(), SeqOf("voided-after")));
  Exec("UPDATE sales SET status = 'voided' WHERE id = 'voided-after'");
  ASSERT_GT(DB().QueryRow(ctx_, "SELECT MAX(seq) FROM sync_push_outbox WHERE entry_id = 'voided-after'").Get<int64_t>().value(),
            SentMark(ctx_, DB()).value());

  const struct {
    const char* id;
    bool never_sent;
  } cases[] = {{"carried", false}, {"voided-after", false}, {"fresh", true}, {"copy", false}, {"unknown", false}};
  for (const auto& c : cases) EXPECT_EQ(NeverSent(c.id), c.never_sent) << c.id;
}

// The mark never goes back, whoever writes a lower number.
TEST_F(SentMarkTest, TheMarkOnlyRises) {
  Sale("a");
  Sale("b");
  ASSERT_TRUE(MarkSentThrough(ctx_, DB(), SeqOf("b")));
  ASSERT_TRUE(MarkSentThrough(ctx_, DB(), SeqOf("a")));
  EXPECT_EQ(SentMark(ctx_, DB()).value(), SeqOf("b"));
  EXPECT_FALSE(NeverSent("a"));
  EXPECT_FALSE(NeverSent("b"));
}

// Marked whole, the outbox counts as sent up to the last number it gave,
// also when its entries are gone (a join's copy keeps the numbering but not
// the entries); what is written after is never sent.
TEST_F(SentMarkTest, MarkedWholeEverythingWrittenBeforeCountsAsSent) {
  Sale("before");
  Sale("gone");
  const int64_t last = SeqOf("gone");
  Exec("DELETE FROM sync_push_outbox WHERE entry_id = 'gone'");
  ASSERT_TRUE(MarkAllSent(ctx_, DB()));
  EXPECT_EQ(SentMark(ctx_, DB()).value(), last);
  Sale("after");
  EXPECT_FALSE(NeverSent("before"));
  EXPECT_TRUE(NeverSent("after"));
}

// Without a mark nothing can be proved: every sale counts as sent.
TEST_F(SentMarkTest, WithoutAMarkEverySaleCountsAsSent) {
  Exec("DELETE FROM sync_push_sent");
  Sale("fresh");
  EXPECT_FALSE(NeverSent("fresh"));
}

}  // namespace
}  // namespace cv::syncstore

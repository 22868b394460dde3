/*
 * Checks the prefix rules on plain strings and the prefix queries on databases. The first two
 * tests are tables over the form checks and the replacement prefix. The database tests fill
 * roster, sales, archive and settings, then read the prefixes in use with and without a mirror
 * reader, and try to set a till's first prefix from several starting states.
 */
#include "internal/sales/receipt_prefixes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/dbtest/store_test.h"
#include "internal/sales/sales_repo.h"

namespace cv::sales {
namespace {

using ::testing::ElementsAre;

// Runs each prefix through all three checks, because they overlap: "" and "1-" are known lanes
// though they have no till number and are no replacement, and any other known prefix must satisfy
// one of the two.
TEST(ReceiptPrefixes, Forms) {
  struct Case {
    std::string prefix;
    int till_no;
    bool replacement;
    bool known;
  } cases[] = {
      {"", 0, false, true},
      {"1-", 0, false, true},
      {"2-", 2, false, true},
      {"T2-", 2, false, true},
      {" T5- ", 5, false, true},  // the till number reads through blanks
      {"9999-", 9999, false, true},
      {"10000-", 0, false, false},
      {"0-", 0, false, false},
      {"02-", 0, false, false},
      {"T-", 0, false, false},
      {"t2-", 0, false, false},
      {"2", 0, false, false},
      {"M0a1b2c3d-", 0, true, true},
      {"M0A1B2C3D-", 0, false, false},
      {"M0a1b2c3-", 0, false, false},
      {"AB-", 0, true, true},
      {"ABC-", 0, true, true},
      {"ABCD-", 0, false, false},
      {"TI-", 0, false, false},  // T and I are not lane letters
      {"X9-", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(tillNoOf(c.prefix), c.till_no);
    EXPECT_EQ(IsReplacementMainTillPrefix(c.prefix), c.replacement);
    EXPECT_EQ(laneKnown(c.prefix), c.known);
  }
}

// The windows are compared after normalising, so "0A1B2C3D-ffff" equals the first window of the
// own id despite its capitals and the second is used. For "abc" the padded window abc00000 already
// differs from ffffffff.
TEST(ReceiptPrefixes, ReplacementMainTill) {
  struct Case {
    std::string own, replaced, want;
  } cases[] = {
      {"till-0A1B2C3D-4e5f-6789-abcd-ef0123456789", "", "M0a1b2c3d-"},
      {"0a1b2c3d4e5f6789abcdef0123456789", "0A1B2C3D-ffff", "M4e5f6789-"},
      {"0a1b2c3d0a1b2c3d0a1b2c3d0a1b2c3d", "0a1b2c3d", "M0a1b2c3d-"},  // every window equal
      {"till-xyz", "", "M00000000-"},                                   // nothing hex: padded
      {"abc", "ffffffff", "Mabc00000-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacementMainTillPrefix(c.own, c.replaced), c.want) << c.own;
}

class PrefixesInUse : public dbtest::StoreTest {};

TEST_F(PrefixesInUse, RosterReceiptsArchiveOwnAndMirror) {
  // One till's prefix has blanks around it and must come back trimmed; the other's is empty and
  // must not appear.
  Exec("INSERT INTO tills (id, name, receipt_prefix) VALUES ('a', 'A', ' 4- '), ('b', 'B', '')");
  // Of these four only T2- may be reported. The second has no prefix, and the M lane and "0-"
  // match neither pattern of the query.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES "
       "('s1', 'T2-000000001', 1, 1), ('s2', '000000002', 1, 1), ('s3', 'M0a1b2c3d-000000001', 1, 1), "
       "('s4', '0-000000009', 1, 1)");
  Exec("INSERT INTO reset_batches (id, created_at) VALUES ('b1', '2026-01-01T00:00:00Z')");
  Exec("INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('s0', '7-000000001', 'b1')");
  Exec("INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '1-')");
  auto got = receiptPrefixesInUse(ctx_, DB());
  ASSERT_TRUE(got) << got.error();
  // ElementsAre also checks the order. The set sorts by bytes, which puts digits before T.
  EXPECT_THAT(*got, ElementsAre("1-", "4-", "7-", "T2-"));

  // The reader's prefix has blanks too, since mirrored prefixes go through a trim of their own.
  setMirrorReceiptPrefixReader([](const Context&, db::Querier&) -> Result<std::set<std::string>> {
    return std::set<std::string>{" 9- "};
  });
  got = receiptPrefixesInUse(ctx_, DB());
  // The reader is shared by the whole process. It is removed before the ASSERT, which could leave
  // the test early and let the reader answer in later tests.
  setMirrorReceiptPrefixReader(nullptr);
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, ElementsAre("1-", "4-", "7-", "9-", "T2-"));
}

class FirstReceiptPrefix : public dbtest::StoreTest {};

// The prefix goes in with its blanks and is expected back as " 1- ": it is stored exactly as
// given. Where the answer is false, the setting must be as it was before the call.
TEST_F(FirstReceiptPrefix, SetOnceOnATillThatNeverSold) {
  struct Case {
    std::string name;
    std::string setup;
    bool want;
    std::string prefix_after;
  } cases[] = {
      {"fresh till", "", true, " 1- "},
      {"already has a prefix", "INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '3-')", false, "3-"},
      {"an empty prefix is none", "INSERT INTO settings (key, value) VALUES ('sync.receipt_prefix', '')", true, " 1- "},
      {"has sold", "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s', '000000001', 1, 1)", false,
       "(no row)"},
      {"sales only in the archive",
       "INSERT INTO reset_batches (id, created_at) VALUES ('b', 'x');"
       "INSERT INTO sales_archive (id, receipt_no, reset_batch_id) VALUES ('s', '000000001', 'b')",
       false, "(no row)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fx = dbtest::FreshDB::MustMake();
    // Puts the case's new database in the fixture's place, so that Exec, DB() and Text work on it.
    // The one before moves into fx and is released at the end of the round.
    std::swap(fx_, fx);
    // A setup may hold two statements; they run one by one, and empty pieces, such as that of the
    // fresh till, are skipped.
    for (auto stmt : Split(c.setup, ';')) {
      if (!stmt.empty()) Exec(stmt);
    }
    auto set = SalesRepo().SetFirstReceiptPrefix(ctx_, DB(), " 1- ");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(*set, c.want);
    // "(no row)" stands for a missing setting, which keeps it apart from one stored with an empty
    // value.
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'sync.receipt_prefix'"), c.prefix_after);
  }
}

}  // namespace
}  // namespace cv::sales

// The tracking token of an order, on a real database: made once per sale,
// never over another token, a clash with another sale's token retried once;
// the order behind a token found among sales and held sales; and the tracked
// orders still worth publishing.

#include <gtest/gtest.h>

#include <algorithm>

#include <deque>

#include "internal/dbtest/store_test.h"
#include "internal/sales/order_tracking_repo.h"
#include "internal/sales/sales_internal.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "tests/support/times.h"

namespace cv::sales {
namespace {

using testsupport::At;

// Runs OrderTrackingRepo against a database holding two sales without a token, and checks both
// what each call answers and what the rows hold afterwards. Tokens come either from the default
// random source or from a scripted one that counts its draws, which makes clashes and source
// failures repeatable. Rows the repo itself would not write, such as an empty token or a voided
// sale, are put in with plain SQL. An already ended transaction stands in for a failing database,
// and so also proves that a call sent no statement. Several tables are ordered: a case relies on
// what the ones before it stored.
class OrderTracking : public dbtest::StoreTest {
 protected:
  // The base set-up has to come first, because the inserts already use its context and database.
  // Both sales start with a NULL token, the only state in which the guarded UPDATE of Adopt and
  // Ensure changes a row.
  void SetUp() override {
    StoreTest::SetUp();
    SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), salestest::Sale("s1", "R-1", 100)));
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), salestest::Sale("s2", "R-2", 100)));
  }
  // A token source handing out the given tokens in turn, counting its draws.
  OrderTrackingRepo Handing(std::vector<Result<std::string>> tokens) {
    // The queue is shared because std::function copies its callable: every copy then draws from
    // the same list, which also outlives this call. The lambda keeps a pointer to the fixture, so
    // the returned repo must not outlive the test.
    auto queue = std::make_shared<std::deque<Result<std::string>>>(tokens.begin(), tokens.end());
    return OrderTrackingRepo([this, queue]() -> Result<std::string> {
      // Counted before the queue is checked, so a draw beyond the scripted tokens shows up in the
      // count as well as failing.
      ++draws_;
      if (queue->empty()) return Fail(Error("test: no token left"));
      auto t = queue->front();
      queue->pop_front();
      return t;
    });
  }
  // A transaction already ended: every statement on it fails.
  db::Tx EndedTx() {
    auto tx = DB().Begin(ctx_);
    EXPECT_TRUE(tx) << tx.error();
    // The commit is what makes the transaction unusable; nothing was written in it.
    EXPECT_TRUE(tx->Commit());
    return std::move(*tx);
  }
  // Tells three states apart: "(null)" for a NULL token, "(no row)" for an unknown receipt, and
  // the empty text for a token stored as ''.
  std::string TokenOf(std::string_view receipt) {
    return Text("SELECT tracking_token FROM sales WHERE receipt_no = ?", receipt);
  }

  // Built without a token source, so newToken falls back to NewOrderTrackingToken.
  OrderTrackingRepo repo_;
  // Shared by every repo Handing makes within one test, so a test that makes several has to reset
  // it in between.
  int draws_ = 0;
};


TEST_F(OrderTracking, AdoptsOncePerSale) {
  struct Case {
    std::string name, receipt, token;
    bool changed;
    bool fails = false;
  };
  // The order matters: the fourth case puts "tok-a" on R-1, the fifth then finds that sale taken,
  // and the sixth runs into the unique index with the same token on R-2.
  const std::vector<Case> cases = {
      {"empty token", "R-1", "", false},
      {"empty receipt", "", "tok-a", false},
      {"unknown receipt", "R-404", "tok-a", false},
      {"first token", "R-1", "tok-a", true},
      {"a second token keeps the first", "R-1", "tok-b", false},
      {"a token another sale holds", "R-2", "tok-a", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.AdoptOrderTrackingToken(ctx_, DB(), c.receipt, c.token);
    // A sale that already has a token matches no row and answers false, while a token held
    // elsewhere does match R-2's row and breaks the unique index, hence an error. Only the start
    // of the text is compared, as the database's own message follows it.
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message().rfind("adopt order tracking token: ", 0), 0u) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.changed);
  }
  // The refused "tok-b" and the clashing "tok-a" must have left both rows as they were.
  EXPECT_EQ(Text("SELECT tracking_token FROM sales WHERE id = 's1'"), "tok-a");
  EXPECT_EQ(Text("SELECT tracking_token FROM sales WHERE id = 's2'"), "(null)");
}

// Needs no database, so it stands outside the fixture. Each of the 16 random bytes becomes two
// digits, giving 32.
TEST(OrderTrackingToken, IsThirtyTwoLowerCaseHexDigitsNeverRepeated) {
  auto a = NewOrderTrackingToken();
  auto b = NewOrderTrackingToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // The allowed set has no capitals, so an upper-case digit fails here too.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST_F(OrderTracking, EnsureKeepsTheFirstTokenOfASale) {
  // The second token is there to be left over: if Ensure drew again for R-1, it would have "tok-2"
  // to hand and the checks below would notice.
  auto repo = Handing({std::string("tok-1"), std::string("tok-2")});
  auto first = repo.EnsureOrderTrackingToken(ctx_, DB(), "R-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "tok-1");
  // Ends at the first read, which finds "tok-1", before any token is drawn or any UPDATE is sent.
  auto again = repo.EnsureOrderTrackingToken(ctx_, DB(), "R-1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "tok-1");
  EXPECT_EQ(draws_, 1) << "a sale with a token draws none";
  EXPECT_EQ(TokenOf("R-1"), "tok-1");
  EXPECT_EQ(TokenOf("R-2"), "(null)");

  // An adopted token is answered as it is.
  ASSERT_TRUE(repo_.AdoptOrderTrackingToken(ctx_, DB(), "R-2", "tok-basket"));
  // This repo draws random tokens, so had the adopted one been replaced, the answer would be 32
  // hex digits instead.
  auto adopted = repo_.EnsureOrderTrackingToken(ctx_, DB(), "R-2");
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, "tok-basket");
}

TEST_F(OrderTracking, EnsureDrawsRealTokensByDefault) {
  auto got = repo_.EnsureOrderTrackingToken(ctx_, DB(), "R-1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 32u);
  // The answer must be the stored token, not merely one that was drawn.
  EXPECT_EQ(TokenOf("R-1"), *got);
}

TEST_F(OrderTracking, EnsureRetriesOneClashAndFailsWithoutWritingOtherwise) {
  ASSERT_TRUE(repo_.AdoptOrderTrackingToken(ctx_, DB(), "R-1", "tok-taken"));
  // Inserted by hand because Adopt turns an empty token away. The empty text is a special state:
  // Ensure does not accept it as a token, yet it is not NULL, so the guarded UPDATE does not
  // replace it.
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, tracking_token) "
       "VALUES ('s3', 'R-3', 1, 1, '2026-03-14T10:00:00Z', '')");
  struct Case {
    std::string name, receipt;
    std::vector<Result<std::string>> tokens;
    std::string want;   // the token answered, or
    std::string error;  // the error's text, or its start when prefix is set
    bool prefix;
    int draws;
    std::string stored;  // the sale's token afterwards
  };
  // The failing cases for R-2 come before the one that succeeds; once R-2 has a token, Ensure
  // would answer it without drawing. With two clashes, attempt 0 is retried and attempt 1 returns
  // the update error, so 2 draws. For R-3 the UPDATE changes 0 rows, the loop ends, and the second
  // read finds the empty text again, so 1 draw.
  const std::vector<Case> cases = {
      {"no sale", "R-404", {std::string("tok-x")}, "",
       R"(ensure order tracking token: no sale with receipt "R-404")", false, 0, "(no row)"},
      {"the random source fails", "R-2", {Fail(Error("tracking token: random source failed"))}, "",
       "tracking token: random source failed", false, 1, "(null)"},
      {"two clashes", "R-2", {std::string("tok-taken"), std::string("tok-taken")}, "",
       "ensure order tracking token: update: ", true, 2, "(null)"},
      {"a row holding the empty text", "R-3", {std::string("tok-y")}, "",
       R"(ensure order tracking token: token not persisted for receipt "R-3")", false, 1, ""},
      {"one clash, then a fresh token", "R-2", {std::string("tok-taken"), std::string("tok-fresh")}, "tok-fresh", "",
       false, 2, "tok-fresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its own repo, but the counter belongs to the fixture.
    draws_ = 0;
    auto got = Handing(c.tokens).EnsureOrderTrackingToken(ctx_, DB(), c.receipt);
    EXPECT_EQ(draws_, c.draws);
    // Checked for failures as well: a failed call must leave the sale's token as it was.
    EXPECT_EQ(TokenOf(c.receipt), c.stored);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else if (c.prefix) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << got.error();
    } else {
      ASSERT_FALSE(got) << *got;
      // Compared in full, which also shows that the token source's error passes through without a
      // further prefix.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The clashing attempts from R-2 took nothing away from the sale that held the token.
  EXPECT_EQ(TokenOf("R-1"), "tok-taken");
  // Adopt has the same IS NULL guard, so the empty text on R-3 counts as taken: no row changes and
  // the answer is false, not an error.
  auto adopt = repo_.AdoptOrderTrackingToken(ctx_, DB(), "R-3", "tok-z");
  ASSERT_TRUE(adopt) << adopt.error();
  EXPECT_FALSE(*adopt);
}

TEST_F(OrderTracking, LookupFindsTheSaleBehindAToken) {
  ASSERT_TRUE(repo_.AdoptOrderTrackingToken(ctx_, DB(), "R-1", "tok-1"));
  ASSERT_TRUE(repo_.AdoptOrderTrackingToken(ctx_, DB(), "R-2", "tok-2"));
  // Only R-2 gets a display number and a status; R-1 stays without a status, which must read as
  // empty texts.
  Exec("UPDATE sales SET display_no = '42', order_status = 'ready', order_status_updated_at = '2026-03-14T10:05:00Z' "
       "WHERE receipt_no = 'R-2'");
  // An empty display number has to fall back to the receipt number just as NULL does, which is
  // what NULLIF inside COALESCE is for.
  Exec("UPDATE sales SET display_no = '' WHERE receipt_no = 'R-1'");
  struct Case {
    std::string token;
    std::optional<TrackedOrder> want;
  };
  const std::vector<Case> cases = {
      {"tok-1", TrackedOrder{"R-1", "R-1", "", "", "2026-03-14T10:00:00Z"}},
      {"tok-2", TrackedOrder{"R-2", "42", "ready", "2026-03-14T10:05:00Z", "2026-03-14T10:00:00Z"}},
      {"tok-unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = repo_.LookupOrderByTrackingToken(ctx_, DB(), c.token);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.want.has_value());
    // Nothing was found, as expected, so there is no order to compare and reading *got below would
    // be invalid.
    if (!c.want) continue;
    EXPECT_EQ((*got)->ReceiptNo, c.want->ReceiptNo);
    EXPECT_EQ((*got)->DisplayNo, c.want->DisplayNo);
    EXPECT_EQ((*got)->Status, c.want->Status);
    EXPECT_EQ((*got)->StatusUpdatedAt, c.want->StatusUpdatedAt);
    EXPECT_EQ((*got)->CreatedAt, c.want->CreatedAt);
  }
}

TEST_F(OrderTracking, LookupsWithAnEmptyTokenAskNothingAndFailuresCarryTheirContext) {
  auto tx = EndedTx();
  // Succeeds on a transaction that fails every statement, so the empty token must have been
  // answered before any query.
  auto sale = repo_.LookupOrderByTrackingToken(ctx_, tx, "");
  ASSERT_TRUE(sale) << sale.error();
  EXPECT_FALSE(*sale);
  auto held = repo_.LookupHeldOrderByTrackingToken(ctx_, tx, "", At("2026-03-14T10:00:00Z"));
  ASSERT_TRUE(held) << held.error();
  EXPECT_FALSE(*held);

  // The same transaction with a real token: a database failure must come back as an error and not
  // be mistaken for "not found", which is an empty answer.
  auto sale_err = repo_.LookupOrderByTrackingToken(ctx_, tx, "tok");
  ASSERT_FALSE(sale_err);
  EXPECT_EQ(sale_err.error().message().rfind("lookup order by tracking token: ", 0), 0u) << sale_err.error();
  auto held_err = repo_.LookupHeldOrderByTrackingToken(ctx_, tx, "tok", At("2026-03-14T10:00:00Z"));
  ASSERT_FALSE(held_err);
  EXPECT_EQ(held_err.error().message().rfind("lookup held order by tracking token: ", 0), 0u) << held_err.error();
  // The failure comes at the first read, before a token is drawn, hence "read" and not "update" in
  // the text.
  auto read_err = repo_.EnsureOrderTrackingToken(ctx_, tx, "R-1");
  ASSERT_FALSE(read_err);
  EXPECT_EQ(read_err.error().message().rfind("ensure order tracking token: read: ", 0), 0u) << read_err.error();
  // No terminal statuses and zero times leave out both optional conditions, so the shortest form
  // of the statement is the one that fails.
  auto list_err = repo_.ListLiveTrackedOrders(ctx_, tx, {}, Time{}, Time{}, [](const TrackedOrder&) { return true; });
  ASSERT_FALSE(list_err);
  EXPECT_EQ(list_err.error().message().rfind("list live tracked orders: ", 0), 0u) << list_err.error();
}

// Adds held sales to the fixture, written straight to their table so that payloads and times can
// take forms chosen by the test.
class HeldOrderTracking : public OrderTracking {
 protected:
  // The payload need not be JSON. An empty updated_at means never updated, and the look-up then
  // goes by created_at.
  void Held(std::string_view id, std::string_view payload, std::string_view created_at, std::string_view updated_at) {
    Exec("INSERT INTO held_sales (id, payload, created_at, updated_at) VALUES (?, ?, ?, ?)", id, payload, created_at,
         updated_at);
  }
};

TEST_F(HeldOrderTracking, TheTokenFollowsThePayloadAndAPayloadThatIsNotJSONNeverMatches) {
  const Time cutoff = At("2026-03-14T00:00:00Z");
  // Returns "(none)" for no match, so that it cannot be confused with a held order whose display
  // number is empty.
  auto found = [&](std::string_view token) -> std::string {
    auto got = repo_.LookupHeldOrderByTrackingToken(ctx_, DB(), token, cutoff);
    EXPECT_TRUE(got) << got.error();
    return got && *got ? (*got)->DisplayNo : "(none)";
  };
  Held("h-bad", "not json", "2026-03-14 10:00:00", "2026-03-14 10:00:00");
  // JSON cut off in the middle: the key is there but the text does not parse, so the token column
  // must stay NULL and the statement must not fail.
  Exec("UPDATE held_sales SET payload = '{\"tracking_token\":' WHERE id = 'h-bad'");
  EXPECT_EQ(Text("SELECT tracking_token FROM held_sales WHERE id = 'h-bad'"), "(null)");

  Held("h-ok", R"({"tracking_token":"tok-1","display_no":"C-7"})", "2026-03-14 10:00:00", "");
  EXPECT_EQ(found("tok-1"), "C-7");
  // Once the payload stops being JSON, the token it used to carry has to stop matching too.
  Exec("UPDATE held_sales SET payload = 'still not json' WHERE id = 'h-ok'");
  EXPECT_EQ(found("tok-1"), "(none)");
  // The keys are in the opposite order from the first payload, so the token is found by its key
  // and not by its place in the text.
  Exec(R"(UPDATE held_sales SET payload = '{"display_no":"C-8","tracking_token":"tok-2"}' WHERE id = 'h-ok')");
  EXPECT_EQ(found("tok-2"), "C-8");
  EXPECT_EQ(found("tok-1"), "(none)");
  Exec("UPDATE held_sales SET tracking_token = 'tok-forged' WHERE id = 'h-ok'");
  EXPECT_EQ(found("tok-forged"), "(none)") << "the column holds the payload's token, whatever is written to it";
  EXPECT_EQ(found("tok-2"), "C-8");
  // These texts were whole payloads above; an unparsable payload must not end up as the token
  // itself.
  for (std::string_view text : {"not json", "still not json"}) EXPECT_EQ(found(text), "(none)");
}

TEST_F(HeldOrderTracking, AnUnknownTokenCostsOneProbeOfTheIndex) {
  std::string plan;
  // EXPLAIN QUERY PLAN makes SQLite describe the statement without running it, so this checks the
  // very SQL the look-up uses.
  auto rows = DB().Query(ctx_, "EXPLAIN QUERY PLAN " + std::string(kHeldOrderByTrackingTokenSQL), "tok-unknown",
                         "2026-03-14T00:00:00Z");
  ASSERT_TRUE(rows) << rows.error();
  while (rows->Next()) {
    // SQLite gives four columns per plan step; only the last, the readable detail, matters here.
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_TRUE(rows->Scan(id, parent, unused, detail));
    plan += detail + "\n";
  }
  // Next also answers false on a failure, so without this check a broken read could pass for a
  // short plan.
  ASSERT_TRUE(rows->Err());
  // SEARCH with tracking_token=? means a direct index look-up, where SCAN would mean walking the
  // table. The text contains the index and column names, so renaming either changes what is
  // expected here.
  EXPECT_NE(plan.find("SEARCH held_sales USING INDEX idx_held_sales_tracking_token (tracking_token=?)"),
            std::string::npos)
      << plan;
}

TEST_F(HeldOrderTracking, TheOldestFreshEnoughHeldOrderAnswersWithItsDisplayNumber) {
  // The held sales keep the database's "YYYY-MM-DD HH:MM:SS"; the cut-off is
  // 2026-03-14T10:00:00Z.
  Held("h-stale", R"({"tracking_token":"tok-stale","display_no":"C-1"})", "2026-03-14 08:00:00", "2026-03-14 09:59:59");
  Held("h-edge", R"({"tracking_token":"tok-edge","display_no":"C-2"})", "2026-03-14 08:00:00", "2026-03-14 10:00:00");
  // With no update time, 10:30 counts and is after the cut-off; the next row's 09:30 is before it.
  Held("h-created", R"({"tracking_token":"tok-created","display_no":"C-3"})", "2026-03-14 10:30:00", "");
  Held("h-created-old", R"({"tracking_token":"tok-created-old","display_no":"C-4"})", "2026-03-14 09:30:00", "");
  // The older row has the larger id, so "C-5" can win only if age is compared before id.
  Held("h-z", R"({"tracking_token":"tok-dup","display_no":"C-5"})", "2026-03-14 10:10:00", "2026-03-14 10:20:00");
  Held("h-y", R"({"tracking_token":"tok-dup","display_no":"C-6"})", "2026-03-14 10:11:00", "2026-03-14 10:20:00");
  // Both rows have the same times and the larger id goes in first, so insertion order would answer
  // "C-8" and only the id rule gives "C-9".
  Held("h-b", R"({"tracking_token":"tok-tie","display_no":"C-8"})", "2026-03-14 10:15:00", "2026-03-14 10:20:00");
  Held("h-a", R"({"tracking_token":"tok-tie","display_no":"C-9"})", "2026-03-14 10:15:00", "2026-03-14 10:20:00");
  // Without a display number the order is still found and its number is empty, which the table
  // writes as "" and not as nullopt.
  Held("h-nodisplay", R"({"tracking_token":"tok-nodisplay"})", "2026-03-14 10:15:00", "2026-03-14 10:20:00");
  Held("h-rfc", R"({"tracking_token":"tok-rfc","display_no":"C-10"})", "2026-03-14T10:30:00+01:00", "");
  struct Case {
    std::string token;
    std::optional<std::string> display;
  };
  const std::vector<Case> cases = {
      {"tok-stale", std::nullopt},        // last written before the cut-off
      {"tok-edge", "C-2"},                // exactly at the cut-off
      {"tok-created", "C-3"},             // never updated: its creation time counts
      {"tok-created-old", std::nullopt},  //
      {"tok-dup", "C-5"},                 // the older of two
      {"tok-tie", "C-9"},                 // of one age, the smaller id
      {"tok-nodisplay", ""},              //
      {"tok-rfc", std::nullopt},          // 09:30 UTC, though its text sorts after the cut-off
      {"tok-unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = repo_.LookupHeldOrderByTrackingToken(ctx_, DB(), c.token, At("2026-03-14T10:00:00Z"));
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.display.has_value());
    if (!c.display) continue;
    // A held sale has no receipt number yet, so both fields carry the display number.
    EXPECT_EQ((*got)->ReceiptNo, *c.display);
    EXPECT_EQ((*got)->DisplayNo, *c.display);
    EXPECT_EQ((*got)->Status, "");
    EXPECT_EQ((*got)->StatusUpdatedAt, "");
    EXPECT_EQ((*got)->CreatedAt, "");
  }
}

TEST_F(OrderTracking, LiveTrackedOrdersAreNarrowedByTheCutOffsAndTheKeepRule) {
  Exec("DELETE FROM sales");
  struct Row {
    std::string receipt, token, created_at, status, status_at;
  };
  // Now is 2025-01-31T19:00:00Z: the terminal cut-off two hours before, the
  // creation cut-off twelve.
  const std::vector<Row> rows = {
      {"R-K", "tK", "2025-01-31T08:00:00Z", "", ""},                             // tie with R-A: after it
      {"R-A", "tA", "2025-01-31T08:00:00Z", "", ""},                             // created after the creation cut-off
      {"R-B", "tB", "2025-01-31T06:00:00Z", "", ""},                             // created before it
      {"R-DB", "tDB", "2025-01-31 07:30:00", "", ""},                            // after it, in the database form
      {"R-C", "tC", "2025-01-31T05:00:00Z", "ready", "2025-01-31T05:30:00Z"},    // a status: no time limit
      {"R-D", "tD", "2025-01-31T04:00:00Z", "collected", "2025-01-31T17:30:00Z"},  // collected lately
      {"R-E", "tE", "2025-01-31T04:30:00Z", "collected", "2025-01-31T16:59:59Z"},  // collected long ago
      {"R-F", "tF", "2025-01-31T18:00:00Z", "cancelled", ""},                    // no status time: created lately
      {"R-G", "", "2025-01-31T18:00:00Z", "ready", ""},                          // no token (NULL)
      {"R-H", "", "2025-01-31T18:00:00Z", "ready", ""},                          // the empty text
      {"R-V", "tV", "2025-01-31T05:15:00Z", "preparing", "2025-01-31T05:20:00Z"},  // its sale voided lately
      {"R-W", "tW", "2025-01-31T05:20:00Z", "ready", "2025-01-31T05:30:00Z"},      // its sale voided long ago
  };
  for (const auto& r : rows) {
    std::optional<std::string> token;
    // An empty token in the table means NULL, except for R-H, which stores the empty text; the
    // listing must leave out both.
    if (!r.token.empty() || r.receipt == "R-H") token = r.token;
    std::optional<std::string> status_at;
    if (!r.status_at.empty()) status_at = r.status_at;
    // The receipt number also serves as the id, so the updates below can address a sale by it.
    Exec("INSERT INTO sales (id, receipt_no, subtotal, total, created_at, tracking_token, order_status, "
         "order_status_updated_at) VALUES (?1, ?1, 1, 1, ?2, ?3, ?4, ?5)",
         r.receipt, r.created_at, token, r.status, status_at);
  }
  // A voided sale's order is cancelled, as of its void.
  Exec("UPDATE sales SET status = 'voided', voided_at = '2025-01-31T18:30:00Z' WHERE id = 'R-V'");
  // R-W was "ready", which has no time limit, but as a voided sale it reads as cancelled at 16:00,
  // before the 17:00 terminal cut-off, and drops out. R-V, voided at 18:30, stays.
  Exec("UPDATE sales SET status = 'voided', voided_at = '2025-01-31T16:00:00Z' WHERE id = 'R-W'");
  // "cancelled" has to be listed for voided sales to be subject to the terminal cut-off, since
  // that is the status they read as.
  const std::vector<std::string> kTerminal = {"collected", "cancelled"};
  const Time terminal_cutoff = At("2025-01-31T17:00:00Z");
  const Time created_cutoff = At("2025-01-31T07:00:00Z");
  auto all = [](const TrackedOrder&) { return true; };
  struct Case {
    std::string name;
    std::vector<std::string> terminal;
    Time created_cutoff;
    std::function<bool(const TrackedOrder&)> keep;
    std::vector<std::string> want;  // tokens in order
  };
  // Order is by creation: tD 04:00, tC 05:00, tV 05:15, tDB 07:30, then tA and tK at 08:00 by
  // receipt number, tF 18:00. tE misses the terminal cut-off by one second. Without terminal
  // statuses tE and tW return, while tB, created at 06:00, is still too old; only the zero
  // creation cut-off admits it. The last keep rule drops tC as ready but passes tV, which it sees
  // as cancelled.
  const std::vector<Case> cases = {
      {"as the cloud agent asks", kTerminal, created_cutoff, all, {"tD", "tC", "tV", "tDB", "tA", "tK", "tF"}},
      {"no terminal statuses: the terminal cut-off plays no part", {}, created_cutoff, all,
       {"tD", "tE", "tC", "tV", "tW", "tDB", "tA", "tK", "tF"}},
      {"a zero creation cut-off narrows nothing by creation", kTerminal, Time{}, all,
       {"tD", "tC", "tV", "tB", "tDB", "tA", "tK", "tF"}},
      {"the keep rule has the last word", kTerminal, created_cutoff,
       [](const TrackedOrder& o) { return o.Status != "ready" && o.ReceiptNo != "R-K"; },
       {"tD", "tV", "tDB", "tA", "tF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = repo_.ListLiveTrackedOrders(ctx_, DB(), c.terminal, terminal_cutoff, c.created_cutoff, c.keep);
    ASSERT_TRUE(got) << got.error();
    std::vector<std::string> tokens;
    for (const auto& l : *got) tokens.push_back(l.Token);
    EXPECT_EQ(tokens, c.want);
  }

  std::vector<TrackedOrder> seen;
  auto got = repo_.ListLiveTrackedOrders(ctx_, DB(), kTerminal, terminal_cutoff, created_cutoff,
                                         [&](const TrackedOrder& o) {
                                           // Copied, because the reference is to a row the listing
                                           // moves away or discards once the rule has answered.
                                           seen.push_back(o);
                                           return o.ReceiptNo == "R-D";
                                         });
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  const TrackedOrder& d = (*got)[0].Order;
  EXPECT_EQ(d.ReceiptNo, "R-D");
  EXPECT_EQ(d.DisplayNo, "") << "the listing never fills the display number";
  EXPECT_EQ(d.Status, "collected");
  EXPECT_EQ(d.StatusUpdatedAt, "2025-01-31T17:30:00Z");
  EXPECT_EQ(d.CreatedAt, "2025-01-31T04:00:00Z");
  // The same seven as in the first case above, although only one of them is kept.
  EXPECT_EQ(seen.size(), 7u) << "the rule sees every row the cut-offs leave";
  // R-V is not in the result, as the rule keeps R-D alone, so its order is examined as the rule
  // saw it.
  auto voided = std::find_if(seen.begin(), seen.end(), [](const TrackedOrder& o) { return o.ReceiptNo == "R-V"; });
  ASSERT_NE(voided, seen.end());
  EXPECT_EQ(voided->Status, "cancelled") << "its sale was voided";
  EXPECT_EQ(voided->StatusUpdatedAt, "2025-01-31T18:30:00Z") << "as of its void";
}

}  // namespace
}  // namespace cv::sales

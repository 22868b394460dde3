// The tips and pool tabs and the worker allocation routes on the real server
// over a real, migrated database.
#include "internal/pages/reportscreens/worker_allocations.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/report_window.h"
#include "internal/pages/reportscreens/reports_page.h"
#include "internal/workerpay/pool_collections_repo.h"
#include "internal/workerpay/worker_allocations_repo.h"

namespace cv::pages::reportscreens {
namespace {

using testing::Fields;

// The date string is built from t, the shifted moment, and the offset is looked up for t rather
// than for now, so a day beyond a clock change is written with its own local offset. LocalDay(0)
// is today, LocalDay(1) tomorrow and LocalDay(-3) three days back.
std::string LocalDay(int days_from_today) {
  Time t = clock::Now() + std::chrono::hours(24) * days_from_today;
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// Matches do not overlap, since the search resumes behind the end of the last one: "aa" is counted
// twice in "aaaa". what must not be empty, because a step of length 0 would find the same position
// for ever.
size_t CountOf(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Pay and Collect insert through the repositories and so bypass the routes with their checks,
// which lets a test place a record at any moment or under a user id that has no account. Payout
// only builds a form, and the test posts it to reach the checks, the audit row and the redrawn
// tab. Several tests compare absolute row counts and therefore rely on starting with empty
// allocation tables.
class WorkerAllocationsTest : public testing::PagesTest {
 protected:
  // The base class goes first because the database, services and router used below come from it,
  // and the page is registered before Serve is called. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    PagesTest::SetUp();
    // Switched off after creation, so the user row still exists. That sets this worker apart from
    // the id "ghost" in the refusal cases, which has no row at all.
    gone_ = AddUser("gone", "cashier", "5555");
    ASSERT_TRUE(deps_.AuthSvc->Repo().SetUserActive(ctx_, fx_->db(), gone_, false));
    registerReportsPage(router_, deps_);
    Serve();
  }
  // A failed ASSERT in a helper leaves only the helper. The calling test is marked as failed but
  // carries on, here and in Grant, Pay and Collect.
  void Exec(std::string_view sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // A query that fails counts as -1, so it cannot pass for an empty table where a test expects 0.
  // The table name is pasted into the SQL because a name cannot be bound as a parameter; pass only
  // fixed names.
  int64_t Rows(std::string_view table) {
    return fx_->db().QueryRow(ctx_, fmt::format("SELECT COUNT(*) FROM {}", table)).Get<int64_t>().value_or(-1);
  }
  // The change applies to the role, not to one user, so every user of that role in the test is
  // affected from here on.
  void Grant(std::string_view role, std::string_view action, bool on) {
    auto& repo = deps_.AuthSvc->Repo();
    ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), role, action, on));
  }
  // at is a UTC moment and is what the tabs and the export sort and select by. source_id is given
  // only for a pool payout, where it names the collection the money came out of.
  void Pay(std::string_view id, std::string_view source, std::string_view cashier, int64_t amount,
           std::string_view at, std::string_view source_id = "", std::string_view note = "") {
    auto st = workerpay::WorkerAllocationsRepo().InsertWorkerAllocation(
        ctx_, fx_->db(),
        {.ID = std::string(id), .SourceType = std::string(source), .SourceID = std::string(source_id),
         .CashierID = std::string(cashier), .AmountMinor = amount, .AllocatedAt = std::string(at),
         .Note = std::string(note)});
    ASSERT_TRUE(st) << st.error();
  }
  // The id is what a pool payout later gives as its pool_id. Tests that post such a payout
  // therefore call this first.
  void Collect(std::string_view id, int64_t amount, std::string_view at) {
    auto st = workerpay::YuzdeUsuluPoolRepo().InsertYuzdeUsuluPoolCollection(
        ctx_, fx_->db(), {.ID = std::string(id), .RecordedBy = manager_, .CollectedAt = std::string(at),
                          .BasisNote = "kitchen 30%", .AmountMinor = amount});
    ASSERT_TRUE(st) << st.error();
  }
  // A valid payout form, with the given fields replaced or added.
  Fields Payout(Fields changes = {}) {
    // The default date lies far in the past, so it is never refused as a future one, and it falls
    // outside the 14 days ending today that the form also asks for. A test that wants to see its
    // payout on the redrawn tab has to send another date or window.
    Fields f{{"date", "2024-05-08"}, {"cashier_id", cashier_}, {"source_type", "tip"}, {"amount", "500"},
             {"note", "Friday"}, {"days", "14"}};
    for (auto& [k, v] : changes) {
      // An existing field is overwritten in place, since appending it again would send the same
      // name twice. Payout({{"amount", "0"}, {"pool_id", "x"}}) changes the amount and adds
      // pool_id at the end. A field cannot be removed this way: {"amount", ""} still sends amount,
      // with an empty value.
      auto it = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == k; });
      if (it == f.end()) {
        f.emplace_back(k, v);
      } else {
        it->second = v;
      }
    }
    return f;
  }
  std::string gone_;
};

// The cases run in order against one database and what they write stays there, so each is judged
// by the growth of the tables. The checks behind the loop read the rows that the accepted cases
// left, so adding or changing an accepted case means changing those too.
TEST_F(WorkerAllocationsTest, RecordingChecksEachFieldInTurnAndWritesNothingOnRefusal) {
  // Recorded before the loop because the accepted pool payout needs an existing collection. It is
  // in the table before the first count, so no case is charged with it.
  Collect("pool-1", 50000, "2024-05-08T09:00:00Z");
  // Shared by both routes, as payouts and collections have the same bounds. The line break belongs
  // to the answer, which is compared whole.
  const std::string amount_error = "amount must be a whole number of minor units from 1 to 100000000000\n";
  // An empty path stands for the payout route. written is the expected growth of both the record's
  // table and the audit log: 0 for a refusal, 1 for an accepted form.
  struct Case {
    std::string name;
    std::string path;
    const std::string* token;
    Fields form;
    long status;
    std::string body;  // the whole plain-text answer; "" for a redrawn tab
    int64_t written;
  } cases[] = {
      {"without the permission", "/api/reports/worker-allocations", &cashier_token_, Payout(), 403,
       "worker_allocation permission required\n", 0},
      {"a date without leading zeros", "", &manager_token_, Payout({{"date", "2024-5-8"}}), 400,
       "date must be YYYY-MM-DD\n", 0},
      {"a day that does not exist", "", &manager_token_, Payout({{"date", "2024-02-30"}}), 400,
       "date must be YYYY-MM-DD\n", 0},
      {"tomorrow", "", &manager_token_, Payout({{"date", LocalDay(1)}}), 400, "date must not be in the future\n", 0},
      {"the date is checked before the amount", "", &manager_token_,
       Payout({{"date", "08.05.2024"}, {"amount", "x"}}), 400, "date must be YYYY-MM-DD\n", 0},
      {"no worker", "", &manager_token_, Payout({{"cashier_id", "  "}}), 400, "cashier_id is required\n", 0},
      {"a worker who does not exist", "", &manager_token_, Payout({{"cashier_id", "ghost"}}), 400,
       "cashier_id must be a real user id\n", 0},
      {"a capital letter in the type", "", &manager_token_, Payout({{"source_type", "Tip"}}), 400,
       "source_type must be \"tip\", \"service_charge\" or \"yuzde_usulu_pool\"\n", 0},
      {"a pool payout without its collection", "", &manager_token_, Payout({{"source_type", "yuzde_usulu_pool"}}), 400,
       "pool_id is required for a yuzde_usulu_pool distribution\n", 0},
      {"a collection that was never recorded", "", &manager_token_,
       Payout({{"source_type", "yuzde_usulu_pool"}, {"pool_id", "nope"}}), 400,
       "pool_id must be a recorded pool collection\n", 0},
      {"amount 0", "", &manager_token_, Payout({{"amount", "0"}}), 400, amount_error, 0},
      {"amount -5", "", &manager_token_, Payout({{"amount", "-5"}}), 400, amount_error, 0},
      {"amount 12.50", "", &manager_token_, Payout({{"amount", "12.50"}}), 400, amount_error, 0},
      {"amount 1e3", "", &manager_token_, Payout({{"amount", "1e3"}}), 400, amount_error, 0},
      {"amount past 64 bits", "", &manager_token_, Payout({{"amount", "9223372036854775808"}}), 400, amount_error, 0},
      {"amount of the largest 64-bit number", "", &manager_token_, Payout({{"amount", "9223372036854775807"}}), 400,
       amount_error, 0},
      {"amount a minor unit past the bound", "", &manager_token_, Payout({{"amount", "100000000001"}}), 400,
       amount_error, 0},
      {"amount at the bound", "", &manager_token_, Payout({{"amount", "100000000000"}}), 200, "", 1},
      {"no amount", "", &manager_token_, Payout({{"amount", ""}}), 400, amount_error, 0},
      {"a token that is no id", "", &manager_token_, Payout({{"form_token", "1; DROP"}}), 400,
       "form_token must be a UUID\n", 0},
      {"today, spaces round the amount", "", &manager_token_, Payout({{"date", LocalDay(0)}, {"amount", " 250 "}}), 200,
       "", 1},
      {"a worker whose account is switched off", "", &manager_token_, Payout({{"cashier_id", gone_}}), 200, "", 1},
      {"a pool id beside a tip is ignored", "", &manager_token_, Payout({{"pool_id", "pool-1"}}), 200, "", 1},
      {"a pool payout", "", &manager_token_,
       Payout({{"source_type", "yuzde_usulu_pool"}, {"pool_id", " pool-1 "}, {"amount", "30000"}}), 200, "", 1},
      {"a collection without the permission", "/api/reports/worker-allocations/pool-collections", &cashier_token_,
       {{"date", "2024-05-08"}, {"amount", "100"}}, 403, "worker_allocation permission required\n", 0},
      {"a collection of nothing", "/api/reports/worker-allocations/pool-collections", &manager_token_,
       {{"date", "2024-05-08"}, {"amount", "abc"}}, 400, amount_error, 0},
      {"a collection of the largest 64-bit number", "/api/reports/worker-allocations/pool-collections",
       &manager_token_, {{"date", "2024-05-08"}, {"amount", "9223372036854775807"}}, 400, amount_error, 0},
      {"a collection a minor unit past the bound", "/api/reports/worker-allocations/pool-collections",
       &manager_token_, {{"date", "2024-05-08"}, {"amount", "100000000001"}}, 400, amount_error, 0},
      {"a collection on a day that does not exist", "/api/reports/worker-allocations/pool-collections",
       &manager_token_, {{"date", "2024-02-30"}, {"amount", "100"}}, 400, "date must be YYYY-MM-DD\n", 0},
      {"a collection tomorrow", "/api/reports/worker-allocations/pool-collections", &manager_token_,
       {{"date", LocalDay(1)}, {"amount", "100"}}, 400, "date must not be in the future\n", 0},
      {"a collection", "/api/reports/worker-allocations/pool-collections", &manager_token_,
       {{"date", "2024-05-08"}, {"amount", "100"}, {"basis_note", " floor 70% "}}, 200, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path.empty() ? "/api/reports/worker-allocations" : c.path;
    // Only the table the route writes to is counted, chosen by the end of the path.
    const std::string_view table =
        path.ends_with("pool-collections") ? "yuzde_usulu_pool_collections" : "worker_allocations";
    // Counted anew for each case, because earlier cases have already added rows. When "a pool
    // payout" runs, four payouts are stored; afterwards there are five, and the difference of 1 is
    // what the case expects.
    const int64_t before = Rows(table), audits = Rows("audit_log");
    auto res = PostForm(path, *c.token, c.form);
    EXPECT_EQ(res.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(Rows(table) - before, c.written);
    EXPECT_EQ(Rows("audit_log") - audits, c.written) << "each record has its audit row";
  }
  // Reads a query of one text column into a list. If the query fails, the expectation records it
  // and the q in the loop condition keeps the failed result from being used, so the list is empty.
  auto rows = [&](std::string_view sql) {
    std::vector<std::string> out;
    auto q = fx_->db().Query(ctx_, sql);
    EXPECT_TRUE(q);
    while (q && q->Next()) {
      std::string s;
      EXPECT_TRUE(q->Scan(s));
      out.push_back(s);
    }
    return out;
  };
  // Sorting is by number, so 250 comes first and 100000000000 last, and the two rows of 500 read
  // the same, so their order does not matter. The tip sent with a pool_id shows an empty
  // source_id, and " 250 " and " pool-1 " were stored without their spaces. In SQL a NULL would
  // make the whole joined text NULL, so this also shows that source_id is stored as an empty
  // string.
  EXPECT_EQ(rows("SELECT source_type || '|' || source_id || '|' || amount_minor || '|' || note FROM worker_allocations "
                 "ORDER BY amount_minor"),
            (std::vector<std::string>{"tip||250|Friday", "tip||500|Friday", "tip||500|Friday",
                                      "yuzde_usulu_pool|pool-1|30000|Friday", "tip||100000000000|Friday"}));
  // The note keeps its outer spaces, unlike the amount and the pool id. The form has no field for
  // the recorder, who is taken from the session that sent it.
  EXPECT_EQ(rows("SELECT basis_note || '|' || recorded_by FROM yuzde_usulu_pool_collections WHERE id <> 'pool-1'"),
            (std::vector<std::string>{" floor 70% |" + manager_}));
  auto audit = AuditRows("worker_allocation_recorded");
  // One for each accepted payout: the bound, today's, the one for the switched-off worker, the tip
  // with a stray pool id and the pool payout.
  ASSERT_EQ(audit.size(), 5u);
  // The pool payout is recognised by the source_id key in its data. If tips carried that key as
  // well, the first match could be one of them and the comparison below would fail.
  auto pool_row = std::find_if(audit.begin(), audit.end(),
                               [](const auto& e) { return e.DataJSON.find("source_id") != std::string::npos; });
  ASSERT_NE(pool_row, audit.end());
  EXPECT_EQ(pool_row->ActorID, manager_);
  // Parsed before comparing, so the order of the keys is irrelevant, but an extra or missing key
  // fails, and so does an amount written as a string.
  EXPECT_EQ(nlohmann::json::parse(pool_row->DataJSON),
            (nlohmann::json{{"source_type", "yuzde_usulu_pool"}, {"cashier_id", cashier_}, {"amount_minor", 30000},
                            {"note", "Friday"}, {"source_id", "pool-1"}}));
  // The table holds two collections, but pool-1 went in through the repository, which leaves no
  // audit row of this kind. Only the posted one counts.
  ASSERT_EQ(AuditRows("yuzde_usulu_pool_collection_recorded").size(), 1u);
}

// The token becomes the id of the row, which is how a repeat is recognised. The repeat is answered
// like a success, with status 200 and the tab, so a double click shows the user no error.
TEST_F(WorkerAllocationsTest, AFormSentTwiceRecordsOnce) {
  const std::string token = "5f0c3b1e-8d2a-4c7e-9b1a-0e6f2d4c8a11";
  auto first = PostForm("/api/reports/worker-allocations", manager_token_, Payout({{"form_token", token}}));
  ASSERT_EQ(first.status, 200);
  auto again = PostForm("/api/reports/worker-allocations", manager_token_, Payout({{"form_token", token}}));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(Rows("worker_allocations"), 1);
  EXPECT_EQ(AuditRows("worker_allocation_recorded").size(), 1u);
  // The payout is dated 2024-05-08, so no row is drawn although one is stored. An empty answer
  // would satisfy this line too, hence the check for the tab itself on the next.
  EXPECT_EQ(CountOf(again.body, "data-testid=\"tips-detail-row\""), 0u) << "the range of 14 days ends today";
  EXPECT_NE(again.body.find("data-testid=\"tips-tab\""), std::string::npos) << "answered with the redrawn tab";
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT id FROM worker_allocations").Get<std::string>().value_or(""), token);

  // Dated today within a range of 7 days, so that, unlike the payout above, the stored collection
  // is drawn and a second row would show.
  auto collect = [&] {
    return PostForm("/api/reports/worker-allocations/pool-collections", manager_token_,
                    {{"date", LocalDay(0)}, {"amount", "100"}, {"form_token", token}, {"days", "7"}});
  };
  ASSERT_EQ(collect().status, 200) << "the same token names a row of another table";
  auto twice = collect();
  ASSERT_EQ(twice.status, 200);
  EXPECT_EQ(Rows("yuzde_usulu_pool_collections"), 1);
  EXPECT_EQ(CountOf(twice.body, "data-testid=\"pool-collection-row\""), 1u);

  // Apart from the missing token this form equals the first one. Equal contents alone do not make
  // a form a repeat, since two equal payouts on one day can both be real.
  auto fresh = PostForm("/api/reports/worker-allocations", manager_token_, Payout());
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(Rows("worker_allocations"), 2) << "a form without a token is always new";
}

// The trigger lets the payout be inserted and fails the audit row. RAISE(ABORT) undoes only the
// failing statement and leaves an open transaction open, so the tables end up empty only if the
// route writes both rows in one transaction and rolls it back.
TEST_F(WorkerAllocationsTest, AFailingAuditRowTakesThePayoutWithIt) {
  Exec("CREATE TRIGGER test_no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit refused'); END");
  auto payout = PostForm("/api/reports/worker-allocations", manager_token_, Payout());
  EXPECT_EQ(payout.status, 500);
  // The user gets the translated message for a failed save. The database's own text, here "audit
  // refused", must not reach the answer.
  EXPECT_EQ(payout.body, l10n::T("en", "reports.tips.error.save").str() + "\n");
  EXPECT_EQ(payout.body.find("audit refused"), std::string::npos);
  auto collection = PostForm("/api/reports/worker-allocations/pool-collections", manager_token_,
                             {{"date", "2024-05-08"}, {"amount", "100"}});
  EXPECT_EQ(collection.status, 500);
  EXPECT_EQ(collection.body, l10n::T("en", "reports.yuzde_usulu.error.save").str() + "\n");
  // Checked after both posts: neither route may leave a record that has no audit row.
  EXPECT_EQ(Rows("worker_allocations"), 0);
  EXPECT_EQ(Rows("yuzde_usulu_pool_collections"), 0);
}

// The form carries the state of the tab it was sent from. cashier is the worker filter of that
// tab, while cashier_id is the worker being paid; here both name the same person.
TEST_F(WorkerAllocationsTest, TheRedrawnTabFollowsTheWindowAndWorkerOfTheForm) {
  auto week = PostForm("/api/reports/worker-allocations", manager_token_,
                       Payout({{"date", "2024-06-05"}, {"period", "week"}, {"anchor", "2024-06-05"},
                               {"cashier", cashier_}, {"days", ""}}));
  ASSERT_EQ(week.status, 200);
  EXPECT_NE(week.body.find("name=\"period\" value=\"week\""), std::string::npos);
  EXPECT_NE(week.body.find("name=\"anchor\" value=\"2024-06-05\""), std::string::npos);
  EXPECT_NE(week.body.find("<option value=\"" + cashier_ + "\" selected>"), std::string::npos);
  EXPECT_NE(week.body.find("worker-allocations/export?cashier=" + cashier_), std::string::npos)
      << "the export keeps the worker";
  EXPECT_EQ(CountOf(week.body, "data-testid=\"tips-detail-row\""), 1u);

  // The collection has to exist before the payout that names it. Its date, a day before the
  // payout, lies in the same week.
  Collect("pool-1", 50000, "2024-06-04T09:00:00Z");
  // days keeps its default of 14 here, beside the period and anchor. The row from June 2024 is
  // still drawn, so the period takes precedence over the rolling days.
  auto pool = PostForm("/api/reports/worker-allocations", manager_token_,
                       Payout({{"date", "2024-06-05"}, {"source_type", "yuzde_usulu_pool"}, {"pool_id", "pool-1"},
                               {"period", "week"}, {"anchor", "2024-06-05"}}));
  ASSERT_EQ(pool.status, 200);
  EXPECT_NE(pool.body.find("data-testid=\"pool-tab\""), std::string::npos) << "a pool payout redraws the pool tab";
  EXPECT_EQ(CountOf(pool.body, "data-testid=\"pool-distribution-row\""), 1u);

  // Three days old and so inside the 7 days asked for. Its 700 minor units are drawn as 7.00 and
  // the new 12345 as 123.45, which tells the two rows apart when their order is checked.
  Collect("older", 700, fmt::format("{}T00:00:01Z", LocalDay(-3)));
  auto collected = PostForm("/api/reports/worker-allocations/pool-collections", manager_token_,
                            {{"date", LocalDay(0)}, {"amount", "12345"}, {"days", "7"}});
  ASSERT_EQ(collected.status, 200);
  EXPECT_NE(collected.body.find("name=\"days\" value=\"7\""), std::string::npos);
  ASSERT_EQ(CountOf(collected.body, "data-testid=\"pool-collection-row\""), 2u);
  EXPECT_LT(collected.body.find("123.45"), collected.body.find("7.00")) << "the new collection first";
}

// Three kinds of user are compared: the manager with both permissions, the admin with reports but
// without payouts, and the cashier with payouts but without reports.
TEST_F(WorkerAllocationsTest, WhatEachPermissionSeesOnTheTabs) {
  Pay("t-ana", "tip", cashier_, 300, "2024-05-08T09:00:00Z", "", "to Ana");
  Pay("t-ada", "tip", admin_, 200, "2024-05-08T10:00:00Z");
  // No account has this id. The payout stands for one whose worker was deleted later, and it has
  // to stay visible and counted.
  Pay("s-ghost", "service_charge", "deleted-user-id", 120, "2024-05-08T11:00:00Z");
  const std::string tab = "/ui/reports/tab/tips?period=day&anchor=2024-05-08";

  auto full = Get(tab, manager_token_);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(CountOf(full.body, "data-testid=\"tips-detail-row\""), 3u);
  EXPECT_NE(full.body.find(">deleted-user-id<"), std::string::npos) << "a deleted worker shows the raw id";
  EXPECT_NE(full.body.find("data-testid=\"tips-record-form\""), std::string::npos);
  EXPECT_NE(full.body.find("data-testid=\"tips-export\""), std::string::npos);
  EXPECT_LT(full.body.find(">deleted-user-id<"), full.body.find(">to Ana<")) << "newest first";

  // The filter narrows the figures as well as the rows: of 300 and 200 in tips only the cashier's
  // 300 is left, drawn as £3.00.
  auto one = Get(tab + "&cashier=" + cashier_, manager_token_);
  EXPECT_EQ(CountOf(one.body, "data-testid=\"tips-detail-row\""), 1u);
  EXPECT_NE(one.body.find("data-testid=\"tips-allocated\">£3.00<"), std::string::npos) << one.body;

  // Reports without the payouts: the four figures of the whole shop only.
  Grant("admin", "worker_allocation", false);
  // The same filter is sent without the permission. The sum stays 300 + 200 = 500, £5.00, and the
  // service charge £1.20; a filter that took effect would give £3.00 and disclose one worker's
  // share.
  auto view = Get(tab + "&cashier=" + cashier_, admin_token_);
  ASSERT_EQ(view.status, 200);
  EXPECT_NE(view.body.find("data-testid=\"tips-allocated\">£5.00<"), std::string::npos) << "the filter is ignored";
  EXPECT_NE(view.body.find("data-testid=\"sc-allocated\">£1.20<"), std::string::npos);
  // The closing quote is part of the searched text, so "tips-detail" does not match the longer
  // name "tips-detail-row".
  for (std::string_view hidden : {"tips-filter", "tips-detail", "tips-record-form", "tips-export"}) {
    EXPECT_EQ(view.body.find(fmt::format("data-testid=\"{}\"", hidden)), std::string::npos) << hidden;
  }
  auto pool_view = Get("/ui/reports/tab/yuzde-usulu?days=3", admin_token_);
  ASSERT_EQ(pool_view.status, 200);
  EXPECT_NE(pool_view.body.find("data-testid=\"pool-collected\""), std::string::npos);
  EXPECT_EQ(pool_view.body.find("data-testid=\"pool-collections\""), std::string::npos);
  for (const auto& path : {std::string("/api/reports/worker-allocations/export?from=2024-05-01&to=2024-05-31")}) {
    EXPECT_EQ(Get(path, admin_token_).status, 403);
  }

  // The payouts without reports: the record is written, the tab stays empty.
  Grant("cashier", "worker_allocation", true);
  // Recording and viewing are checked separately. The post succeeds and brings the three payouts
  // above to four, but the tab in its answer is blank, and asking for the tab directly is refused.
  auto blind = PostForm("/api/reports/worker-allocations", cashier_token_, Payout());
  EXPECT_EQ(blind.status, 200);
  EXPECT_EQ(TrimSpace(blind.body), "");
  EXPECT_EQ(Rows("worker_allocations"), 4);
  EXPECT_EQ(Get(tab, cashier_token_).status, 403);
}

// Collections and distributions are each selected by their own date and are not balanced against
// each other: 30000 + 25000 = 55000 is shown as £550.00 distributed beside £500.00 collected. The
// worker filter narrows only the distributions. On 9 May alone the collection of the 8th is
// outside the window, so it is neither counted nor offered in the form, while the 25000 paid out
// of it that day still counts.
TEST_F(WorkerAllocationsTest, ThePoolTabSetsCollectionsBesideDistributions) {
  Collect("c-500", 50000, "2024-05-08T08:00:00Z");
  Pay("d-ana", "yuzde_usulu_pool", cashier_, 30000, "2024-05-08T12:00:00Z", "c-500");
  Pay("d-ada", "yuzde_usulu_pool", admin_, 25000, "2024-05-09T12:00:00Z", "c-500");
  struct Case {
    std::string query;
    std::string collected, distributed;
    size_t collections, distributions;
    bool pool_offered;  // the distribution form lists the collection
  } cases[] = {
      {"period=week&anchor=2024-05-08", "£500.00", "£550.00", 1, 2, true},
      {"period=week&anchor=2024-05-08&cashier=" + cashier_, "£500.00", "£300.00", 1, 1, true},
      {"period=day&anchor=2024-05-09", "£0.00", "£250.00", 0, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = Get("/ui/reports/tab/yuzde-usulu?" + c.query, manager_token_);
    ASSERT_EQ(res.status, 200);
    // Heading and figure are searched as one piece, so the amount has to stand under the right
    // heading. The "<" behind it keeps a longer number from matching.
    EXPECT_NE(res.body.find("data-testid=\"pool-collected\"><h2>Collected into the pool</h2><p class=\"report-figure-"
                            "value\">" + c.collected + "<"),
              std::string::npos);
    EXPECT_NE(res.body.find("<p class=\"report-figure-value\">" + c.distributed + "<"), std::string::npos);
    EXPECT_EQ(CountOf(res.body, "data-testid=\"pool-collection-row\""), c.collections);
    EXPECT_EQ(CountOf(res.body, "data-testid=\"pool-distribution-row\""), c.distributions);
    // Compares presence with the flag, so a collection offered when it should not be fails as well
    // as a missing one.
    EXPECT_EQ(res.body.find("<option value=\"c-500\">") != std::string::npos, c.pool_offered);
  }
}

// The payouts are inserted in another order than the file lists them, newest first. Both ends of
// the range are included: the payout of 10 June is in the file and the one of 11 June is not.
TEST_F(WorkerAllocationsTest, TheExportHoldsEveryPayoutAsASpreadsheetReadsIt) {
  // A user name that starts with "@", so that the worker column is tested for formula characters
  // as well as the note.
  std::string boss = AddUser("@boss", "manager", "4444");
  Collect("c1", 1000, "2024-06-02T08:00:00Z");
  Pay("a", "tip", cashier_, 100, "2024-06-01T09:00:00Z", "", "=SUM(A1)");
  Pay("b", "service_charge", boss, 200, "2024-06-03T09:00:00Z", "", "-");
  Pay("c", "yuzde_usulu_pool", "deleted-user-id", 300, "2024-06-02T09:00:00Z", "c1", "-5");
  Pay("d", "tip", cashier_, 400, "2024-06-10T09:00:00Z", "", "split, evenly");
  Pay("out", "tip", cashier_, 999, "2024-06-11T09:00:00Z");

  // The end date is sent with a space on each side. The file name and the audit row below show it
  // trimmed.
  auto file = Get("/api/reports/worker-allocations/export?from=2024-06-01&to=%202024-06-10%20", manager_token_);
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.Header("Content-Type"), "text/csv");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=worker-allocations-2024-06-01-to-2024-06-10.csv");
  // A cell that a spreadsheet could take for a formula gets a leading apostrophe: '=SUM(A1), '-5
  // and '@boss. A lone "-" is left as it is, and a note with a comma is put in quotes. Amounts
  // stay in minor units, and a worker without an account appears by raw id.
  EXPECT_EQ(file.body,
            "date,worker,source_type,amount_minor,note\n"
            "2024-06-10T09:00:00Z,ana,tip,400,\"split, evenly\"\n"
            "2024-06-03T09:00:00Z,'@boss,service_charge,200,-\n"
            "2024-06-02T09:00:00Z,deleted-user-id,yuzde_usulu_pool,300,'-5\n"
            "2024-06-01T09:00:00Z,ana,tip,100,'=SUM(A1)\n");
  auto audit = AuditRows("worker_allocation_exported");
  ASSERT_EQ(audit.size(), 1u);
  // Reading the payouts out is recorded too, with the range and the worker filter, which is empty
  // when all workers were exported.
  EXPECT_EQ(nlohmann::json::parse(audit[0].DataJSON),
            (nlohmann::json{{"from", "2024-06-01"}, {"to", "2024-06-10"}, {"cashier", ""}}));

  auto one = Get("/api/reports/worker-allocations/export?from=2024-06-01&to=2024-06-10&cashier=" + cashier_,
                 manager_token_);
  // The header and the cashier's two payouts in the range, 100 and 400; the one of 999 is a day
  // too late.
  EXPECT_EQ(CountOf(one.body, "\n"), 3u);

  struct Refusal {
    std::string query;
    long status;
    std::string body;
  } refusals[] = {
      {"from=2024-06-10&to=2024-06-01", 400, "from must not be after to\n"},
      {"from=2024-6-1&to=2024-06-10", 400, "from and to must be YYYY-MM-DD\n"},
      {"to=2024-06-10", 400, "from and to must be YYYY-MM-DD\n"},
      {"from=2024-13-01&to=2024-13-31", 200, "date,worker,source_type,amount_minor,note\n"},
  };
  // A reversed range is an error, not an empty file. The dates are checked for their shape, not
  // against the calendar: month 13 passes and gives a file with only the header, whereas the
  // payout form refuses such a date.
  for (const auto& c : refusals) {
    auto res = Get("/api/reports/worker-allocations/export?" + c.query, manager_token_);
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
  EXPECT_EQ(Get("/api/reports/worker-allocations/export?from=2024-06-01&to=2024-06-10", cashier_token_).body,
            "worker_allocation permission required\n");
}

TEST(WorkerAllocationDates, TheRecordedMomentAndTheRangeAreLocal) {
  // In a POSIX zone string the sign is reversed, so -3 means three hours ahead of UTC. It is set
  // before the conversions below because they use the process's local zone.
  dbtest::ScopedTZ east("<+03>-3");
  const Time now = ParseRFC3339("2024-05-10T14:03:27+03:00")->time;
  // There are three outcomes: ok false for a date that is not in the calendar, future true with an
  // empty moment, or a moment. Now is 14:03:27 local, so 2024-05-08 becomes 14:03:27 that day,
  // 11:03:27 in UTC.
  struct Case {
    std::string date;
    bool ok, future;
    std::string at;
  } cases[] = {
      {"2024-05-08", true, false, "2024-05-08T11:03:27Z"},
      {"2024-05-10", true, false, "2024-05-10T11:03:27Z"},
      {"2024-05-11", true, true, ""},
      {"2024-02-29", true, false, "2024-02-29T11:03:27Z"},
      {"2023-02-29", false, false, ""},
      {"2024-02-30", false, false, ""},
      {"2024-13-01", false, false, ""},
      {"2024-00-10", false, false, ""},
  };
  for (const auto& c : cases) {
    auto m = workerAllocationRequestedAt(c.date, now);
    ASSERT_EQ(m.has_value(), c.ok) << c.date;
    // An error holds no moment, so the two checks below must be skipped.
    if (!m) continue;
    EXPECT_EQ(m->Future, c.future) << c.date;
    EXPECT_EQ(m->At, c.at) << c.date;
  }

  // A business day from 06:00: the window of 8 May ends at 06:00 on the 9th.
  reportWindow day{.Start = ParseRFC3339("2024-05-08T06:00:00+03:00")->time,
                   .End = ParseRFC3339("2024-05-09T06:00:00+03:00")->time,
                   .Hour = 6};
  // One second before the end is 05:59:59 on the 9th. That is before the business day starts at
  // 06:00, so it still belongs to the 8th and the range is a single date.
  EXPECT_EQ(workerAllocationDateRange(day), (std::pair<std::string, std::string>{"2024-05-08", "2024-05-08"}));
  // The window ends now, in the middle of a day. One second earlier is still 10 May, so today is
  // in the range.
  reportWindow rolling{.Start = ParseRFC3339("2024-04-26T14:03:27+03:00")->time, .End = now};
  EXPECT_EQ(workerAllocationDateRange(rolling), (std::pair<std::string, std::string>{"2024-04-26", "2024-05-10"}))
      << "fourteen days back and today: fifteen dates";
}

// Berlin is at +02:00 in July and +01:00 in January. 14:00 on 15 January is therefore 13:00 UTC;
// applying the offset of now would give 12:00.
TEST(WorkerAllocationDates, ADateInAnotherSeasonTakesItsOwnOffset) {
  dbtest::ScopedTZ berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  const Time summer = ParseRFC3339("2024-07-01T14:00:00+02:00")->time;
  auto winter = workerAllocationRequestedAt("2024-01-15", summer);
  ASSERT_TRUE(winter);
  EXPECT_EQ(winter->At, "2024-01-15T13:00:00Z");
}

}  // namespace
}  // namespace cv::pages::reportscreens

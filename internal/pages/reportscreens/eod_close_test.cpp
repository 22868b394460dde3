// The end-of-day close on a real database in a fixed time zone, with the
// clock pinned: its windows and business days, what it records, the write
// lock it holds, concurrent closes, and sales completed while closes run.
#include "internal/config/embedded_catalogue_test.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/reportscreens/eod_day_x.h"
#include "internal/pages/signing/fiscal_device_market.h"

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <tuple>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/db/errors.h"
#include "internal/dbtest/each_write_failed.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/l10n/currency.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/papers/paper_fixture_test.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/fake_printer_test.h"
#include "internal/pos/eod_tax_bands.h"
#include "internal/pos/sales.h"
#include "internal/pos/shifts.h"
#include "internal/pos/void_sale.h"
#include "internal/reports/reports_fixture_test.h"
#include "internal/reports/reports_repo.h"
#include "internal/sales/restore_jump.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/settings_repo.h"
#include "tests/support/eventually.h"

namespace cv::pages::reportscreens {
namespace {

using nlohmann::json;
using reports::reportstest::At;

// The figures of z's window [From, To) read as a close read them before its
// figures came from a snapshot: through the pool, one query after another,
// while a transaction of its own held the write lock. What the close sets
// of its own beside the figures is z's.
reports::EODReport figuresUnderTheLock(const Context& ctx, const Deps& deps, db::DB& d, const reports::EODReport& z) {
  const Time from = z.From.empty() ? Time{} : ParseRFC3339(z.From)->time;
  const Time to = ParseRFC3339(z.To)->time;
  auto lock = d.Begin(ctx);
  EXPECT_TRUE(lock) << (lock ? "" : lock.error().message());
  auto r = readEODWindow(ctx, d, reports::ReportsRepo(), from, to, eodWindowBooks(ctx, deps));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return {};
  attachEODFiscalDevice(ctx, deps, d, *r, from, to);
  if (lock) {
    EXPECT_TRUE(lock->Rollback());
  }
  r->GeneratedAt = z.GeneratedAt;
  r->GeneratedBy = z.GeneratedBy;
  r->Annotation = z.Annotation;
  r->RestoredFromBackup = z.RestoredFromBackup;
  return *r;
}

class EODCloseTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // The close's wait for its bound moves the pinned clock there at once.
    eodClock().WaitUntil = [this](const Context&, Time t) -> Status {
      ++waits_;
      if (clock::Now() < t) pin_.Set(t);
      return Ok();
    };
  }
  void TearDown() override {
    eodClock().WaitUntil = waitUntilWall;
    setEODLockAcquireBoundForTest(std::chrono::seconds(4));
    PagesTest::TearDown();
  }

  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(fx_->db()).Set(ctx_, fx_->db(), key, value));
  }
  void Unset(std::string_view key) { ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM settings WHERE key = ?", key)); }
  // A completed sale of this till that arrived at the given instant.
  void Sale(const std::string& id, std::string_view at, int64_t total) {
    auto p = sales::salestest::Sale(id, "R-" + id, total);
    p.CreatedAt = std::string(at);
    p.CompletedAt = std::string(at);
    ASSERT_TRUE(sales::SalesRepo().InsertSale(ctx_, fx_->db(), p)) << id;
  }
  // The archived close of the given Z number, decoded.
  reports::EODReport Archived(int64_t z, std::string* raw = nullptr) {
    std::string content;
    EXPECT_TRUE(fx_->db()
                    .QueryRow(ctx_, "SELECT content_json FROM report_archive WHERE kind = 'eod' AND z_number = ?", z)
                    .Scan(content))
        << "Z " << z;
    if (raw) *raw = content;
    auto r = reports::DecodeEODReport(content);
    EXPECT_TRUE(r) << content;
    return r ? *r : reports::EODReport{};
  }
  int64_t Rows(std::string_view sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // The figures of z's window as a close read them while it held the write
  // lock over its reads, on the books as they are now, with what the close
  // adds of its own (its time, its author, its note, a restore) taken from z.
  reports::EODReport underTheLock(const reports::EODReport& z) {
    return figuresUnderTheLock(ctx_, deps_, fx_->db(), z);
  }

  reports::reportstest::ScopedTZ tz_{"Asia/Dubai"};  // UTC+4 all year
  clock::ScopedPin pin_{At("2026-03-14T06:00:00Z")};
  int waits_ = 0;
};

TEST_F(EODCloseTest, WindowsFollowTheArchiveTheFloorAndTheBusinessDay) {
  Sale("S1", "2026-03-14T08:00:00Z", 1000);  // 12:00 on the 14th
  Sale("S2", "2026-03-15T10:00:00Z", 200);
  Sale("S3", "2026-03-15T19:59:59Z", 300);   // 23:59:59 on the 15th
  Sale("S4", "2026-03-15T20:00:00Z", 400);   // midnight: after the bound of a close at 23:59:59.6
  Sale("S5", "2026-03-17T05:00:00Z", 500);   // before the floor below: no window takes it
  Sale("S6", "2026-03-17T07:00:00Z", 600);
  struct Step {
    std::string name, at;
    std::map<std::string, std::string> settings;
    bool created;
    std::string from, to;  // of the close archived
    int64_t sales = 0, gross = 0, z = 0;
  };
  const Step steps[] = {
      {"first close: no start", "2026-03-14T18:00:00.3Z", {}, true, "", "2026-03-14T22:00:01+04:00", 1, 1000, 1},
      {"again the same day", "2026-03-14T19:30:00Z", {}, false},
      {"23:59:59.6 belongs to the day that ends", "2026-03-15T19:59:59.6Z", {}, true, "2026-03-14T22:00:01+04:00",
       "2026-03-16T00:00:00+04:00", 2, 500, 2},
      {"00:00:00.4 is the new day's", "2026-03-15T20:00:00.4Z", {}, true, "2026-03-16T00:00:00+04:00",
       "2026-03-16T00:00:01+04:00", 1, 400, 3},
      {"a floor later than the last close", "2026-03-17T08:00:00Z", {{"reports.eod_window_floor", "2026-03-17 06:00:00"}},
       true, "2026-03-17T10:00:00+04:00", "2026-03-17T12:00:01+04:00", 1, 600, 4},
      {"02:00 with the business day from 04:00 is still the 17th", "2026-03-17T22:00:00Z",
       {{"reports.business_day_start", "04:00"}}, false},
      {"04:00:00.5 opens the 18th", "2026-03-18T00:00:00.5Z", {}, true, "2026-03-17T12:00:01+04:00",
       "2026-03-18T04:00:01+04:00", 0, 0, 5},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const auto& [k, v] : s.settings) Set(k, v);
    pin_.Set(At(s.at));
    const int64_t archived = Rows("SELECT COUNT(*) FROM report_archive");
    const int64_t audited = Rows("SELECT COUNT(*) FROM audit_log WHERE action = 'eod_generated'");
    auto created = generateEOD(ctx_, deps_, manager_, "", "");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->has_value(), s.created);
    if (*created) {
      EXPECT_EQ((*created)->ZNumber, s.z) << "the close reports the number the archive gave it";
      EXPECT_EQ((*created)->Net, Archived(s.z).Net);
    }
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), archived + (s.created ? 1 : 0));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM audit_log WHERE action = 'eod_generated'"), audited + (s.created ? 1 : 0));
    if (!s.created) continue;
    std::string raw;
    reports::EODReport r = Archived(s.z, &raw);
    EXPECT_EQ(r.From, s.from);
    EXPECT_EQ(raw.find("\"from\"") == std::string::npos, s.from.empty()) << raw;
    EXPECT_EQ(r.To, s.to);
    EXPECT_EQ(r.SalesCount, s.sales);
    EXPECT_EQ(r.Gross, s.gross);
    auto row = reports::ReportsRepo().GetArchivedReport(ctx_, fx_->db(), "eod", s.to).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ZNumber, s.z);
    EXPECT_EQ(ParseRFC3339(row->CreatedAt)->time, ParseRFC3339(s.to)->time) << "closed at its bound";
  }
}

// On a till that follows a main till and has closed no day since its join,
// the rows the join carried bound the window, not the join's time: a sale it
// stamped before the join (its clock stepped back) is in its X and its Z,
// and what the join carried is not. Rows written for another floor (a
// promotion's moves it) bound nothing, and the floor's time starts the window.
TEST_F(EODCloseTest, AJoinsRowsNotItsTimeBoundTheFirstWindow) {
  Set("sync.primary_url", "https://main.local");
  Sale("carried", "2026-03-14T04:00:00Z", 100);
  const int64_t outbox = Rows("SELECT MAX(seq) FROM sync_push_outbox");
  Set("reports.eod_window_floor", "2026-03-14 05:00:00");
  Sale("stamped-before", "2026-03-14T04:58:00Z", 200);
  const auto rows = [&](std::string_view floor) {
    Set("reports.eod_window_rows",
        fmt::format(R"({{"floor":"{}","outbox":{},"shifts":0,"voucher_rows":0}})", floor, outbox));
  };
  for (auto [floor, sales, gross] : {std::tuple{"2026-03-13 05:00:00", 0, 0}, std::tuple{"2026-03-14 05:00:00", 1, 200}}) {
    SCOPED_TRACE(floor);
    rows(floor);
    auto x = readEODDayX(ctx_, deps_, "Anna");
    ASSERT_TRUE(x) << x.error();
    EXPECT_EQ(x->SalesCount, sales);
    EXPECT_EQ(x->Gross, gross);
    EXPECT_EQ(x->From, "2026-03-14T09:00:00+04:00") << "the window still says it starts at the join";
  }
  auto closed = generateEOD(ctx_, deps_, manager_, "", "");
  ASSERT_TRUE(closed && *closed) << (closed ? "" : closed.error().message());
  const reports::EODReport z = Archived(1);
  EXPECT_EQ(z.SalesCount, 1);
  EXPECT_EQ(z.Gross, 200);
}

TEST_F(EODCloseTest, WhatAClosedDayRecords) {
  Unset("restore.marker");
  const sales::RestoreMarker marker{.RestoredAt = "2026-03-14T05:00:00Z", .LastActivityAt = "",
                                    .ReceiptPrefix = "R", .LastReceipt = "R-000000009",
                                    .NextReceipt = "R-000000050", .LastZ = 3, .NextZ = 7};
  struct Case {
    std::string name, actor, blocked, annotation;
    bool with_marker;
    std::string generated_by, want_annotation;
  };
  const Case cases[] = {
      {"a manager's own close", manager_, "", "  counted twice \n", false, "max", "counted twice"},
      {"approved by a manager's PIN", manager_, cashier_, "", false, "max", ""},
      {"the scheduler", "system", "", "", false, "system", ""},
      {"after a restore", "system", "", "", true, "system", ""},
  };
  Time day = At("2026-03-14T18:00:00Z");
  int64_t z = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_marker) Set("restore.marker", sales::restoreMarkerJSON(marker));
    day += std::chrono::hours(24);
    pin_.Set(day);
    Sale("S-" + std::to_string(z), FormatRFC3339UTC(day - std::chrono::hours(1)), 250);
    auto created = generateEOD(ctx_, deps_, c.actor, c.blocked, c.annotation);
    ASSERT_TRUE(created && *created) << (created ? "not created" : created.error().message());
    reports::EODReport r = Archived(++z);
    EXPECT_EQ(r.GeneratedBy, c.generated_by);
    EXPECT_EQ(r.Annotation, c.want_annotation);
    EXPECT_EQ(r.RestoredFromBackup.has_value(), c.with_marker);
    if (c.with_marker) {
      EXPECT_EQ(*r.RestoredFromBackup, marker);
    }
    EXPECT_FALSE(sales::RestoreJumpRepo().PendingRestoreMarker(ctx_, fx_->db()).value()) << "cleared by the close";
    auto audit = AuditRows("eod_generated");
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0].ActorID, c.actor);
    EXPECT_EQ(audit[0].BlockedActorID, c.blocked);
    EXPECT_EQ(audit[0].EntityType, "report");
    EXPECT_EQ(audit[0].EntityID, r.To);
    EXPECT_EQ(json::parse(audit[0].DataJSON), (json{{"net", 250}, {"sales", 1}}));
  }
  // A refused close leaves the marker for the close that will carry it.
  Set("restore.marker", sales::restoreMarkerJSON(marker));
  auto again = generateEOD(ctx_, deps_, "system", "", "");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(sales::RestoreJumpRepo().PendingRestoreMarker(ctx_, fx_->db()).value());
  EXPECT_EQ(AuditRows("eod_generated").size(), std::size(cases));
}

// The close's writes failing each in turn, and its commit's sync, a day and
// its sale after another: a close that answers an error has archived nothing
// and taken no Z number (the next close takes the number it would have had
// and counts the sales the failed one left), one that answers a close has
// archived its window whole, and what only the log keeps (the audit row)
// has its line there.
TEST_F(EODCloseTest, ACloseThatFailsAtAnyWriteArchivesAllOrNothing) {
  // What the close leaves in the books: its archive and what the archive's
  // triggers queue for the other tills and the cloud.
  auto books = [&] {
    return fmt::format("{}/{}/{}", Rows("SELECT COUNT(*) FROM report_archive"),
                       Rows("SELECT COUNT(*) FROM sync_push_outbox"), Rows("SELECT COUNT(*) FROM audit_log"));
  };
  Time day = At("2026-03-14T18:00:00Z");
  int days = 0;
  int64_t unclosed = 0;  // the sales since the last close that stood
  std::string before;
  int64_t audited_before = 0;
  auto audited = [&] { return Rows("SELECT COUNT(*) FROM audit_log WHERE action = 'eod_generated'"); };
  std::unique_ptr<dbtest::LogCapture> log;
  Result<std::optional<eodClosed>> closed = std::optional<eodClosed>();
  const uint64_t writes = dbtest::EachWriteFailedInTurn(
      [&] {
        day += std::chrono::hours(24);
        pin_.Set(day);
        Sale("S-" + std::to_string(++days), FormatRFC3339UTC(day - std::chrono::hours(1)), 700);
        unclosed += 700;
        before = books();
        audited_before = audited();
        log.reset();  // the capture before it gives the logger back first
        log = std::make_unique<dbtest::LogCapture>();
      },
      [&] { closed = generateEOD(ctx_, deps_, manager_, "", ""); },
      [&](const dbtest::FaultedRun& run) {
        SCOPED_TRACE(run.fault);
        const int64_t archived = Rows("SELECT COUNT(*) FROM report_archive WHERE kind = 'eod'");
        if (!closed) {
          EXPECT_TRUE(run.hit);
          EXPECT_EQ(books(), before) << "nothing archived: " << closed.error().message();
          return;
        }
        ASSERT_TRUE(*closed) << "every run closes a day of its own";
        EXPECT_EQ((*closed)->ZNumber, archived) << "no number lost to a failed close";
        EXPECT_EQ(Archived(archived).Gross, unclosed) << "every sale since the last close that stood";
        unclosed = 0;
        if (audited() == audited_before) {
          EXPECT_TRUE(run.hit);
          EXPECT_FALSE(log->Matching("eod: audit eod_generated").empty()) << "the log says what the audit trail lacks";
        } else {
          EXPECT_EQ(audited(), audited_before + 1);
        }
      });
  EXPECT_GE(writes, 2u) << "the archive and its audit row were failed in turn";
}

TEST_F(EODCloseTest, TheLockIsTakenWithinItsBoundOrTheCloseFails) {
  setEODLockAcquireBoundForTest(std::chrono::milliseconds(300));
  pin_.Set(At("2026-03-14T18:00:00Z"));
  {
    // Another writer keeps the lock far longer than the close will wait.
    auto writer = fx_->db().Begin(ctx_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('held', 'by another writer')"));
    // SQLite alone would wait an hour: only the close's bound can end the wait.
    ASSERT_TRUE(dbtest::SetBusyTimeoutOfIdleConnections(fx_->db(), 3600000));
    auto pending = std::async(std::launch::async, [&] { return generateEOD(ctx_, deps_, manager_, "", ""); });
    bool ended = pending.wait_for(testsupport::kHangLimit) == std::future_status::ready;
    if (!ended) (void)writer->Rollback();  // lets the hung close return before the test ends
    ASSERT_TRUE(ended) << "the database's own busy wait, not the close's bound";
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("hold write lock: ", 0), 0u) << r.error();
    ASSERT_TRUE(writer->Rollback());
  }
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 0);
  EXPECT_TRUE(AuditRows("eod_generated").empty());

  // A pool of one connection cannot hold the lock and still read under it.
  auto one = db::Open(":memory:");
  ASSERT_TRUE(one);
  Deps single;
  single.Db = std::shared_ptr<db::DB>(std::move(*one));
  auto r = generateEOD(ctx_, single, "system", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hold write lock: single-connection pool");
  EXPECT_EQ(single.Db->QueryRow(ctx_, "SELECT COUNT(*) FROM report_archive").Get<int64_t>().value_or(-1), 0);
}

// The till sells on while a close runs: a sale rung while the close waits
// for its bound second goes through at once (the close holds no lock then)
// and, made before the bound, is counted in that close.
TEST_F(EODCloseTest, ASaleRungWhileACloseRunsGoesThroughAndIsCountedOnce) {
  pin_.Set(At("2026-03-14T18:00:00.2Z"));
  Sale("S1", "2026-03-14T17:00:00Z", 700);
  bool waited = false;
  eodClock().WaitUntil = [&](const Context&, Time t) -> Status {
    waited = true;
    // A writer that waited for a lock the close held would wait out its
    // busy timeout and fail; its end is the event.
    auto st = sales::SalesRepo().InsertSale(ctx_, fx_->db(), [] {
      auto p = sales::salestest::Sale("DURING", "R-DURING", 300);
      p.CreatedAt = p.CompletedAt = "2026-03-14T18:00:00Z";
      return p;
    }());
    EXPECT_TRUE(st) << "a sale while the close waits for its bound: " << st.error();
    pin_.Set(t);
    return Ok();
  };
  auto r = generateEOD(ctx_, deps_, manager_, "", "");
  ASSERT_TRUE(waited) << "the close never waited for its bound";
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(Archived(1).Gross, 1000) << "the sale made before the bound is this close's";
  EXPECT_EQ(Archived(1).SalesCount, 2);
}

TEST_F(EODCloseTest, TwoClosesAtOnceArchiveOne) {
  pin_.Set(At("2026-03-14T18:00:00Z"));
  Sale("S1", "2026-03-14T17:00:00Z", 700);
  eodClock().WaitUntil = [this](const Context& ctx, Time t) -> Status {
    if (!ctx.SleepFor(std::chrono::milliseconds(150))) return Fail(*ctx.Err());
    if (clock::Now() < t) pin_.Set(t);
    return Ok();
  };
  std::vector<Result<std::optional<eodClosed>>> got(2, std::nullopt);
  std::thread a([&] { got[0] = generateEOD(ctx_, deps_, manager_, "", "a"); });
  std::thread b([&] { got[1] = generateEOD(ctx_, deps_, "system", "", "b"); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]) << got[0].error();
  ASSERT_TRUE(got[1]) << got[1].error();
  EXPECT_NE(got[0]->has_value(), got[1]->has_value()) << "exactly one close is archived";
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM report_archive"), 1);
  EXPECT_EQ(AuditRows("eod_generated").size(), 1u);
  EXPECT_EQ(Archived(1).Gross, 700);
}

// Four tills' worth of checkouts against closes made one after another, the
// clock racing through the days so that every close is archived: each sale
// must land in exactly one Z report.
TEST_F(EODCloseTest, NoSaleIsLostOrCountedTwiceBetweenCloses) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) "
                                   "VALUES ('item-tea', 'Tea', 300, 1)"));
  // The bound is reached by the racing clock, not by sleeping through it.
  eodClock().WaitUntil = [](const Context& ctx, Time t) -> Status {
    while (clock::Now() < t) {
      if (!ctx.SleepFor(std::chrono::milliseconds(1))) return Fail(*ctx.Err());
    }
    return Ok();
  };
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      pin_.Advance(std::chrono::minutes(97));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int64_t> sold_total{0}, sold_count{0};
  std::atomic<int> failures{0};
  // Half-way the tills wait for a close, so at least one falls between sales
  // however busy the machine is.
  std::atomic<bool> closed_once{false};
  std::vector<std::thread> sellers;
  for (int t = 0; t < 4; ++t) {
    sellers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (i == 20) {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
          while (!closed_once && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        pos::SaleInput in;
        in.RegisterID = "";
        in.CashierID = cashier_;
        in.ActorID = cashier_;
        in.TaxInclusive = true;
        pos::SaleLineInput l;
        l.ItemID = "item-tea";
        l.Name = "Tea";
        l.Qty = 1;
        l.UnitPrice = money::Money::FromMinor(100 + t * 10 + i);
        l.LocationID = "loc_main";
        in.Lines = {l};
        pos::PaymentInput p;
        p.MethodID = "cash";
        p.Amount = l.UnitPrice;
        in.Payments = {p};
        if (auto id = pos::CompleteSale(Context(), fx_->db(), in)) {
          sold_total += 100 + t * 10 + i;
          ++sold_count;
        } else {
          ++failures;
          ADD_FAILURE() << id.error();
        }
      }
    });
  }
  int closes = 0;
  while (sold_count + failures < 160) {
    auto r = generateEOD(ctx_, deps_, "system", "", "");
    // While four tills commit, a busy machine can keep the close from the
    // lock past its bound: it then archives nothing and is tried again.
    if (!r && r.error().message().starts_with("hold write lock: ")) {
      // tried again below
    } else {
      ASSERT_TRUE(r) << r.error();
      closes += *r ? 1 : 0;
      if (*r) closed_once = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // let the checkouts at the lock
  }
  for (auto& s : sellers) s.join();
  pin_.Advance(std::chrono::hours(30));
  auto last = generateEOD(ctx_, deps_, "system", "", "");
  stop = true;
  ticker.join();
  ASSERT_TRUE(last && *last);
  ++closes;
  ASSERT_GE(closes, 2);

  // Each window is the previous one's end to its own; together they cover
  // every sale exactly once.
  auto rows = reports::ReportsRepo().ListArchivedReports(ctx_, fx_->db(), 500).value();
  ASSERT_EQ(static_cast<int>(rows.size()), closes);
  int64_t gross = 0, count = 0;
  std::vector<std::pair<Time, Time>> windows;
  for (const auto& row : rows) {
    auto r = reports::DecodeEODReport(row.Content).value();
    gross += r.Gross;
    count += r.SalesCount;
    windows.push_back({r.From.empty() ? Time{} : ParseRFC3339(r.From)->time, ParseRFC3339(r.To)->time});
  }
  EXPECT_EQ(count, sold_count.load());
  EXPECT_EQ(gross, sold_total.load());
  auto sales = fx_->db().Query(ctx_, "SELECT id, completed_at FROM sales");
  ASSERT_TRUE(sales);
  while (sales->Next()) {
    std::string id, at;
    ASSERT_TRUE(sales->Scan(id, at));
    Time t = std::chrono::floor<std::chrono::seconds>(ParseRFC3339(at)->time);
    int in = 0;
    for (const auto& [from, to] : windows) in += (from <= t && t < to) ? 1 : 0;
    EXPECT_EQ(in, 1) << id << " at " << at;
  }
  // Every close read its figures from its mark while the tills sold on:
  // each is what the books now hold for its window, read under the lock
  // (nothing committed after a mark fell into its window, nothing before
  // it was missed), in every figure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Period);
    auto z = reports::DecodeEODReport(row.Content).value();
    EXPECT_EQ(reports::EncodeEODReport(underTheLock(z)), row.Content);
  }
}

// The report store's fixture day (14 March 2026 in Dubai), closed the next
// afternoon and printed on a network printer, read back line by line.
class EODClosePaper : public reports::reportstest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    l10n::InitCurrency("EUR");
    deps_.Db = std::shared_ptr<db::DB>(&DB(), [](db::DB*) {});
    eodClock().WaitUntil = [this](const Context&, Time t) -> Status {
      if (clock::Now() < t) pin_.Set(t);
      return Ok();
    };
  }
  void TearDown() override {
    eodClock().WaitUntil = waitUntilWall;
    l10n::InitCurrency("GBP");
    l10n::ResetI18nForTest();
    ReportsTest::TearDown();
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(settings::SettingsRepo(DB()).Set(ctx_, DB(), key, value));
  }

  Deps deps_;
  clock::ScopedPin pin_{At("2026-03-15T08:00:00Z")};
};

TEST_F(EODClosePaper, TheZPaperOfTheFixtureDay) {
  FixtureDay();
  print::FakePrinter printer;
  printer.Listen();
  Set("store.name", "Corner Shop");
  Set("printer.mode", "network");
  Set("printer.address", printer.addr());
  Set("printer.charset", "cp858");
  pin_.Set(At("2026-03-15T08:00:00Z"));
  auto closed = generateEOD(ctx_, deps_, "u-anna", "", "  till 1 short by a coin ");
  ASSERT_TRUE(closed && *closed) << (closed ? "not created" : closed.error().message());
  ASSERT_TRUE(printer.WaitFor(1, true));
  auto paper = print::paper::DecodeDoc(printer.Conns()[0].bytes, "cp858");
  ASSERT_TRUE(paper) << paper.error();
  std::string shown;
  for (const auto& line : paper->Shown()) shown += line + "\n";
  // Alignment, bold and size, then the 42 columns of each line.
  EXPECT_EQ(shown, R"(C-2 Corner Shop
L-1 ------------------------------------------
L-1 Z 1
L-1 Up to 15/03/2026 12:00
L-1 Generated 15/03/2026 12:00
L-1 ------------------------------------------
L-1 ------------------------------------------
L-1 Sales (3)                           €20.00
L-1 Refunds (1)                         -€3.00
L-1 Tax (net)                            €2.36
LB1 NET AFTER REFUNDS                   €17.00
L-1 
L-1 Cash                                 €8.00
L-1 Card                                €10.00
L-1 
C-1 
C-1 Tips
C-1 1x Cash                              €1.00
C-1 TOTAL                                €1.00
C-1 
C-1 By VAT rate
C-1                 Net        Tax       Gross
C-1 5%            €3.81      €0.19       €4.00
C-1 20%          €10.83      €2.17      €13.00
C-1 
C-1 By payment method and VAT rate
C-1 Card:
C-1                 Net        Tax       Gross
C-1 20%           €8.33      €1.67      €10.00
C-1 Cash:
C-1                 Net        Tax       Gross
C-1 5%            €3.81      €0.19       €4.00
C-1 20%           €2.50      €0.50       €3.00
C-1 
C-1 By department (before refunds)
C-1 Drinks                              €12.00
C-1 Food                                 €8.00
C-1 
C-1 By till (before refunds)
C-1 This till                           €13.00
C-1 Bar till                             €7.00
C-1 
C-1 By item group (before refunds)
C-1 Coffee                              €12.00
C-1 Food                                 €8.00
C-1 
C-1 By item (before refunds)
C-1 Flat White                          €12.00
C-1 Cake                                 €8.00
C-1 
C-1 By staff member (before refunds)
C-1 Anna                                €10.00
C-1 Not attributed                       €7.00
C-1 bob                                  €3.00
C-1 
C-1 By order type (before refunds)
C-1 Eat in                              €17.00
C-1 Takeaway                             €3.00
C-1 
C-1 Voided receipts
C-1 Voided (1)                           €5.00
C-1 
C-1 Baskets cleared before payment
C-1 Cleared baskets (1)                  €4.50
C-1 
C-1 Drawer opened without a sale
C-1 Drawer opens                             1
C-1 Anna                                     1
C-1 
C-1 Cash in the drawer
C-1 Opening float                       €50.00
C-1 Cash sales                           €7.00
C-1 Cash tips kept aside                 €1.00
C-1 Paid in                              €0.00
C-1 Paid out                            -€2.00
C-1 Calculated                          €56.00
C-1 Counted                             €55.00
C-1 Variance (short)                    -€1.00
C-1 To the safe                         -€5.00
C-1 New float                           €50.00
C-1 
C-1 Receipts R-000000001 - T2-000000001
C-1 
C-1 Prepared by: Anna
C-1 Note: till 1 short by a coin
)");
}

// Days closed one after another on books that hold what a day brings: the
// fixture day (a shift with its cash, sales in cash with change and a tip,
// by card, takeaway, a return, a cleared basket and a no-sale, and another
// till's sale made before the last close that arrived after it: a late
// entry); then a void of a sale the last Z counted, a return of another,
// another till's no-sale and cleared basket made before that Z; then a day
// with a void alone. Each Z holds every figure a close read under the write
// lock on the same books.
TEST_F(EODClosePaper, EachZHoldsTheFiguresReadUnderTheLockOnTheSameBooks) {
  using money::Money;
  using sales::InsertSaleParams;
  reports::ReportsRepo r;
  struct Day {
    std::string name, close_at;
    std::function<void()> books;
    int64_t sales, refunds, cancels;
    size_t late_tills;
  } days[] = {
      {"before the fixture day", "2026-03-13T19:30:00Z", [] {}, 0, 0, 0, 0},
      {"the fixture day", "2026-03-14T18:00:00Z", [&] { FixtureDayBeforeTheVoid(); }, 4, 1, 0, 1},
      {"a void after the Z, a return, another till's late events", "2026-03-15T18:00:00Z",
       [&] {
         Void("S4", "2026-03-15T06:00:00Z");
         ASSERT_TRUE(r.ApplyJournaledNoSaleEvent(ctx_, DB(),
                                                 {.ID = "ns-b", .CreatedAt = "2026-03-14T17:30:00Z",
                                                  .TillID = "till-b", .ReceivedAt = "2026-03-15T07:10:00Z"}));
         ASSERT_TRUE(r.ApplyJournaledClearedBasket(ctx_, DB(),
                                                   {.ID = "cb-b", .CreatedAt = "2026-03-14T17:40:00Z",
                                                    .TillID = "till-b", .LineCount = 1, .Total = Money::FromMinor(0),
                                                    .ReceivedAt = "2026-03-15T07:20:00Z"}));
         WriteSale(Sale("S6", "R-000000005", "2026-03-15T08:00:00Z", 400, 19),
                   {Line("S6", 1, "cake", "Cake", 1, 500, 19, 381, 400)}, {Pay("S6", 1, "cash", 500, 100)});
         InsertSaleParams back = Sale("S7", "R-000000006", "2026-03-15T09:00:00Z", 300, 50);
         back.SaleType = "return";
         back.Note = "refund of R-000000002";
         WriteSale(back, {Line("S7", 1, "coffee", "Flat White", 1, 2000, 50, 250, 300, "takeaway")},
                   {Pay("S7", 1, "card", 300)});
       },
       1, 1, 1, 1},
      {"a day with nothing but a void of the last Z's sale", "2026-03-16T18:00:00Z",
       [&] { Void("S6", "2026-03-16T06:00:00Z"); }, 0, 0, 1, 0},
  };
  int64_t z = 0;
  for (const Day& d : days) {
    SCOPED_TRACE(d.name);
    pin_.Set(At(d.close_at) - std::chrono::hours(12));
    d.books();
    pin_.Set(At(d.close_at));
    auto closed = generateEOD(ctx_, deps_, "u-anna", "", "counted");
    ASSERT_TRUE(closed && *closed) << (closed ? "not created" : closed.error().message());
    std::string content;
    ASSERT_TRUE(DB().QueryRow(ctx_, "SELECT content_json FROM report_archive WHERE z_number = ?", ++z).Scan(content));
    auto archived = reports::DecodeEODReport(content).value();
    EXPECT_EQ(reports::EncodeEODReport(figuresUnderTheLock(ctx_, deps_, DB(), archived)), content);
    EXPECT_EQ(archived.SalesCount, d.sales);
    EXPECT_EQ(archived.RefundCount, d.refunds);
    EXPECT_EQ(archived.CancelCount, d.cancels);
    EXPECT_EQ(archived.LateEntries ? archived.LateEntries->Tills.size() : 0u, d.late_tills);
  }
}

TEST_F(EODClosePaper, APrinterThatIsOffPrintsNothingAndTheCloseStands) {
  FixtureDay();
  print::FakePrinter printer;
  printer.Listen();
  Set("printer.mode", "off");
  Set("printer.address", printer.addr());
  auto closed = generateEOD(ctx_, deps_, "u-anna", "", "");
  ASSERT_TRUE(closed && *closed) << (closed ? "not created" : closed.error().message());
  EXPECT_FALSE(printer.WaitFor(1, false, std::chrono::milliseconds(300)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_archive"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'eod_generated'"), 1);
}

TEST(EODCloseParts, BoundsDaysAndWaits) {
  reports::reportstest::ScopedTZ tz("Europe/Berlin");
  struct Bound {
    std::string at, want;
  } bounds[] = {
      {"2026-03-14T21:05:00Z", "2026-03-14T21:05:01Z"},
      {"2026-03-14T21:05:00.999Z", "2026-03-14T21:05:01Z"},
      {"2026-03-14T22:59:59.6Z", "2026-03-14T23:00:00Z"},
  };
  for (const auto& b : bounds) EXPECT_EQ(FormatRFC3339UTC(zCloseBound(At(b.at))), b.want) << b.at;

  struct Done {
    std::string name;
    std::optional<std::string> latest;
    std::string t;
    reports::BusinessDayStart start;
    bool want;
  } done[] = {
      {"no close yet", std::nullopt, "2026-03-14T10:00:00Z", {}, false},
      {"closed earlier today", "2026-03-14T08:00:00Z", "2026-03-14T20:00:00Z", {}, true},
      {"closed at midnight counts to the day before", "2026-03-14T23:00:00Z", "2026-03-15T10:00:00Z", {}, false},
      {"closed a second after midnight", "2026-03-14T23:00:01Z", "2026-03-15T10:00:00Z", {}, true},
      {"closed yesterday", "2026-03-13T20:00:00Z", "2026-03-14T10:00:00Z", {}, false},
      {"closed at 01:30 of a day that starts at 04:00", "2026-03-15T00:30:00Z", "2026-03-14T20:00:00Z", {4, 0}, true},
      {"and the new business day", "2026-03-15T00:30:00Z", "2026-03-15T03:00:00Z", {4, 0}, false},
  };
  for (const auto& d : done) {
    std::optional<Time> latest;
    if (d.latest) latest = At(*d.latest);
    EXPECT_EQ(eodDoneToday(latest, At(d.t), d.start), d.want) << d.name;
  }

  // The last Sunday of March has 23 hours in Berlin.
  auto [from, to] = localDayWindow(At("2026-03-29T12:00:00+02:00"), At("2026-03-29T12:00:00+02:00"));
  EXPECT_EQ(FormatRFC3339Local(from), "2026-03-29T00:00:00+01:00");
  EXPECT_EQ(FormatRFC3339Local(to), "2026-03-30T00:00:00+02:00");
  EXPECT_EQ(to - from, std::chrono::hours(23));
  auto [f2, t2] = localDayWindow(At("2026-03-01T00:00:00+01:00"), At("2026-03-02T23:59:59+01:00"));
  EXPECT_EQ(FormatRFC3339Local(f2), "2026-03-01T00:00:00+01:00");
  EXPECT_EQ(FormatRFC3339Local(t2), "2026-03-03T00:00:00+01:00");

  // The wait returns once the close's clock has passed the time, and with
  // the context's error when that ends first.
  clock::ScopedPin pin(At("2026-03-14T10:00:00.5Z"));
  EXPECT_TRUE(waitUntilWall(Context(), At("2026-03-14T10:00:00Z")));
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pin.Set(At("2026-03-14T10:00:01Z"));
  });
  EXPECT_TRUE(waitUntilWall(Context(), At("2026-03-14T10:00:01Z")));
  mover.join();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(30));
  auto st = waitUntilWall(ctx, At("2026-03-14T11:00:00Z"));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded)) << st.error();
}

TEST_F(EODCloseTest, TheFiscalDeviceAppliesInTheTurkishMarketWithItsPlugIn) {
  auto plugin = [&](std::string_view sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; };
  struct Case {
    std::string name, country, plugins_sql;
    bool plugin_active, market_active;
  };
  plugin("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
         "api_version, published_at) VALUES ('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', "
         "'tax.wasm', '', '', '', '1.0.0', '')");
  const Case cases[] = {
      {"not installed", "TR", "", false, false},
      {"installed, switched off", "TR",
       "INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-tr', 'Tax TR', '1.0.0', "
       "'tax.wasm', 0)",
       false, false},
      {"active, country in another case with blanks", " tr ",
       "UPDATE plugins SET is_active = 1 WHERE id = 'com.corvane.tax-tr'", true, true},
      {"active, but a German shop", "DE", "", true, false},
      {"another country that merely starts with TR", "TRY", "", true, false},
      {"the plug-ins unreadable", "TR", "ALTER TABLE plugins RENAME TO plugins_gone", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.plugins_sql.empty()) plugin(c.plugins_sql);
    deps_.UpdateState([&](RuntimeState& s) { s.Country = c.country; });
    EXPECT_EQ(signing::fiscalDevicePluginActive(ctx_, deps_), c.plugin_active);
    EXPECT_EQ(signing::fiscalDeviceMarketActive(ctx_, deps_), c.market_active);
    reports::EODReport r;
    attachEODFiscalDevice(ctx_, deps_, fx_->db(), r, Time{}, At("2026-03-15T00:00:00Z"));
    EXPECT_EQ(r.FiscalDevice.has_value(), c.market_active);
  }
}

TEST_F(EODCloseTest, ATurkishCloseArchivesTheDevicesFigures) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT OR IGNORE INTO payment_methods (id, name, type) VALUES ('okc', 'Device', 'card')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
                             "api_version, published_at) VALUES ('com.corvane.tax-tr', '1.0.0', 'Tax TR', 'wasm', "
                             "'tax.wasm', '', '', '', '1.0.0', '')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugins (id, name, version, entrypoint, is_active) "
                             "VALUES ('com.corvane.tax-tr', 'Tax TR', '1.0.0', 'tax.wasm', 1)"));
  deps_.UpdateState([](RuntimeState& s) { s.Country = "TR"; });
  Sale("S1", "2026-03-14T05:00:00Z", 1000);
  ASSERT_TRUE(sales::SalesRepo().InsertPayment(ctx_, fx_->db(), sales::salestest::Payment("S1-p", "S1", "okc", 1000)));
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO fiscal_device_receipts (sale_id, maker, serial, receipt_no, receipt_kind, "
                             "z_no, created_at) VALUES ('S1', 'Maker', 'OKC-1', 'F-1', 'mali_fis', 41, "
                             "'2026-03-14 05:00:02')"));
  auto created = generateEOD(ctx_, deps_, manager_, "", "");
  ASSERT_TRUE(created && *created) << (created ? "not created" : created.error().message());
  reports::EODReport r = Archived(1);
  ASSERT_TRUE(r.FiscalDevice);
  EXPECT_EQ(*r.FiscalDevice, (reports::FiscalDeviceWindow{.Serial = "OKC-1", .Maker = "Maker", .ZNos = {41},
                                                          .MaliFis = 1, .Total = 1, .TillOKCTenders = 1}));
}


// A scone sold for cash and voided later, in a shop whose prices hold their
// tax and in one whose prices have it added: wherever the void falls (in the
// shift that sold it, in a later one, with no shift open, before or after
// the day's close), the close after it takes it off as it takes off a
// refund, every shift's drawer expects what is in it (each shift's float the
// one the shifts page offers, each count what the drawer holds), each close
// keeps the figures the books hold for its window, and the closes together
// count the scone nowhere. The figures, worked by hand: at 20 % inside, £2.36
// holds £0.39 (2.36 x 20/120 = 0.393) on a net of £1.97; with 20 % on top,
// £2.36 takes £0.47 (0.472) and costs £2.83.
TEST_F(EODCloseTest, AVoidComesOffTheCloseAfterItAndEveryDrawerKeepsItsCash) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) "
                                   "VALUES ('item-scone', 'Scone', 236, 1)"));
  struct Shop {
    std::string name;
    bool inclusive;
    int64_t total, tax, net;
  } const shops[] = {{"tax inside the prices", true, 236, 39, 197}, {"tax on top", false, 283, 47, 236}};
  // Amounts in scones: +1 is the scone's total (its tax, its band), -1 the
  // same taken off.
  struct ZWant {
    int64_t sales, cancels, scones;  // the scones it counts in its net, tax, bands and cash
    std::optional<int64_t> drawer_sales;  // the drawer block's cash sales; none without a closed shift
    int64_t earlier = 0;     // the sales of an earlier close it voided
    int64_t given_back = 0;  // the scones voids handed back with no shift open
  };
  struct Case {
    std::string name;
    // "open A" (the float the page offers, 100.00 for the first), "sell",
    // "void", "close A +k" (counted: 100.00 and k scones, which the drawer
    // holds), "Z", "day" (the next morning).
    std::vector<std::string> steps;
    std::vector<ZWant> zs;
  } const cases[] = {
      {"a void in the shift that sold it, before the close",
       {"open A", "sell", "void", "close A +0", "Z"},
       {{0, 1, 0, 0}}},
      {"a void after the close, in the shift that sold it",
       {"open A", "sell", "Z", "void", "close A +0", "day", "Z"},
       {{1, 0, 1, std::nullopt}, {0, 1, -1, 0, 1}}},
      {"a void after the close, in the next shift",
       {"open A", "sell", "close A +1", "Z", "day", "open B", "void", "close B +0", "Z"},
       {{1, 0, 1, 1}, {0, 1, -1, -1, 1}}},
      {"a void after the close with no shift open",
       {"open A", "sell", "close A +1", "Z", "day", "void", "open B", "close B +0", "Z"},
       {{1, 0, 1, 1}, {0, 1, -1, 0, 1, 1}}},
      {"a void with no shift open before the close",
       {"open A", "sell", "close A +1", "void", "open B", "close B +0", "Z"},
       {{0, 1, 0, 1, 0, 1}}},
  };
  int round = 0;
  for (const Shop& shop : shops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shop.name + ": " + c.name);
      for (const char* t : {"payments", "sale_lines", "sale_tax_bands", "stock_movements", "sales", "report_archive",
                            "shifts"}) {
        ASSERT_TRUE(fx_->db().Exec(ctx_, std::string("DELETE FROM ") + t));
      }
      ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM audit_log WHERE entity_type = 'shift'"));
      // Each case on days of its own, a step every ten minutes from 10:00.
      Time morning = At("2026-04-01T06:00:00Z") + std::chrono::hours(24 * 10 * round++);
      pin_.Set(morning);
      std::map<std::string, std::string> shifts;
      std::string scone, sold_on, voided_on;
      std::vector<int64_t> z_numbers;
      for (const auto& step : c.steps) {
        SCOPED_TRACE(step);
        std::istringstream words(step);
        std::string verb, name, counted;
        words >> verb >> name >> counted;
        if (verb == "open") {
          auto offered = pos::LastClosedShiftNewFloat(ctx_, fx_->db(), "reg-1");
          ASSERT_TRUE(offered) << offered.error();
          auto opened = pos::OpenShift(ctx_, fx_->db(), "", "reg-1", cashier_,
                                       offered->value_or(money::Money::FromMinor(10000)));
          ASSERT_TRUE(opened) << opened.error();
          shifts[name] = opened->ShiftID;
        } else if (verb == "close") {
          const int64_t in_drawer = 10000 + std::stoll(counted) * shop.total;
          auto done = pos::CloseShift(ctx_, fx_->db(),
                                      {.ShiftID = shifts[name], .ClosingCash = money::Money::FromMinor(in_drawer)});
          ASSERT_TRUE(done) << done.error();
          EXPECT_EQ(done->ExpectedCash.Minor(), in_drawer) << "the drawer holds what the books expect";
        } else if (verb == "sell") {
          pos::SaleInput in;
          in.RegisterID = "reg-1";
          in.CashierID = in.ActorID = cashier_;
          in.TaxInclusive = shop.inclusive;
          in.Lines = {{.ItemID = "item-scone", .Name = "Scone", .Qty = 1, .UnitPrice = money::Money::FromMinor(236),
                       .TaxRateBasisPoints = 2000, .LocationID = "loc_main"}};
          in.Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(shop.total)}};
          auto id = pos::CompleteSale(ctx_, fx_->db(), in);
          ASSERT_TRUE(id) << id.error();
          scone = *id;
          sold_on = FormatRFC3339Local(clock::Now()).substr(0, 10);
        } else if (verb == "void") {
          ASSERT_TRUE(pos::VoidSale(ctx_, fx_->db(), {.SaleID = scone, .ActorID = manager_, .Reason = "dropped"}));
          voided_on = FormatRFC3339Local(clock::Now()).substr(0, 10);
        } else if (verb == "Z") {
          pin_.Set(std::chrono::floor<std::chrono::hours>(clock::Now()) + std::chrono::hours(8));
          auto closed = generateEOD(ctx_, deps_, manager_, "", "");
          ASSERT_TRUE(closed && *closed) << (closed ? "not created" : closed.error().message());
          z_numbers.push_back((*closed)->ZNumber);
        } else if (verb == "day") {
          morning += std::chrono::hours(24);
          pin_.Set(morning);
          continue;
        }
        pin_.Advance(std::chrono::minutes(10));
      }
      ASSERT_EQ(z_numbers.size(), c.zs.size());
      int64_t net = 0, tax = 0, cash = 0;
      for (size_t i = 0; i < c.zs.size(); ++i) {
        SCOPED_TRACE("Z " + std::to_string(i + 1));
        const ZWant& want = c.zs[i];
        std::string raw;
        const reports::EODReport z = Archived(z_numbers[i], &raw);
        EXPECT_EQ(reports::EncodeEODReport(underTheLock(z)), raw)
            << "what the close archived is what the books hold for its window";
        EXPECT_EQ(z.SalesCount, want.sales);
        EXPECT_EQ(z.CancelCount, want.cancels);
        EXPECT_EQ(z.VoidedEarlierCount, want.earlier);
        EXPECT_EQ(z.VoidedEarlierTotal, want.earlier * shop.total);
        EXPECT_EQ(z.CashGivenBackOutsideShifts, want.given_back * shop.total);
        EXPECT_EQ(z.CashOutsideShifts, 0);
        EXPECT_EQ(z.Net, want.scones * shop.total);
        EXPECT_EQ(z.TaxNet, want.scones * shop.tax);
        std::vector<sales::TaxBand> bands;
        if (want.scones != 0) bands = {{2000, want.scones * shop.net, want.scones * shop.tax, want.scones * shop.total}};
        EXPECT_EQ(z.TaxBands, bands);
        int64_t cash_net = 0;
        for (const auto& m : z.Methods) cash_net += m.Method == "cash" ? m.In - m.Out : 0;
        EXPECT_EQ(cash_net, want.scones * shop.total) << "the cash the payments say it took";
        ASSERT_EQ(z.CashReconciliation.has_value(), want.drawer_sales.has_value());
        if (z.CashReconciliation) {
          const auto& d = *z.CashReconciliation;
          EXPECT_EQ(d.CashSales, *want.drawer_sales * shop.total);
          EXPECT_EQ(d.Variance, 0);
        }
        net += z.Net;
        tax += z.TaxNet;
        cash += cash_net;
      }
      EXPECT_EQ(std::make_tuple(net, tax, cash), std::make_tuple(0, 0, 0)) << "the closes together count no scone";
      // The day reports of the same days agree with the closes.
      const std::string first = FormatRFC3339Local(At("2026-04-01T06:00:00Z") + std::chrono::hours(24 * 10 * (round - 1)))
                                    .substr(0, 10);
      const std::string last = FormatRFC3339Local(morning).substr(0, 10);
      auto days = reports::ReportsRepo().EndOfDayRange(ctx_, fx_->db(), first, last);
      ASSERT_TRUE(days) << days.error();
      EXPECT_EQ(std::make_tuple(days->Net, days->TaxNet), std::make_tuple(0, 0));
      auto bands = reports::ReportsRepo().SalesForTaxBands(ctx_, fx_->db(), first, last);
      ASSERT_TRUE(bands) << bands.error();
      int64_t band_net = 0, band_tax = 0;
      for (const auto& b : pos::EODTaxBandsFromSales(*bands)) band_net += b.Net, band_tax += b.Tax;
      EXPECT_EQ(std::make_tuple(band_net, band_tax), std::make_tuple(0, 0)) << "nor do their tax bands";
      if (sold_on != voided_on) {
        auto sale_day = reports::ReportsRepo().EndOfDay(ctx_, fx_->db(), sold_on);
        auto void_day = reports::ReportsRepo().EndOfDay(ctx_, fx_->db(), voided_on);
        ASSERT_TRUE(sale_day && void_day);
        EXPECT_EQ(sale_day->Net, shop.total) << "the day of the sale keeps it, as its close did";
        EXPECT_EQ(void_day->Net, -shop.total) << "the day of the void takes it off";
      }
    }
  }
}

}  // namespace
}  // namespace cv::pages::reportscreens

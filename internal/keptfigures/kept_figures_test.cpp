/*
 * Tests the kept figures with the real running-out count over a fresh database, a pinned clock and
 * a spawn that only queues. Since no refresh runs until the test calls it, the state before,
 * during and after a refresh can each be checked on one thread. A table of changes covers the
 * conditions of the default rule, and two further tests cover a compute that fails.
 */
#include "internal/keptfigures/kept_figures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "internal/stock/stock_repo.h"
#include "tests/support/times.h"

namespace cv::keptfigures {
namespace {

using namespace std::chrono_literals;
using testsupport::At;

// One item with 10 on hand that sold one a day over the last 28 days: ten
// days left, more than its week of warning, so nothing is running out.
class KeptRunningOut : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price) VALUES ('a', 'Apples', 100)");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('ia', 'a', 'loc_main', 10)");
    // The added hour keeps the oldest sale inside a 28-day window: it lies 27 days and 23 hours
    // back. 28 sold in 28 days is one a day, so 10 on hand last ten days.
    for (int d = 1; d <= 28; ++d) Sold(fmt::format("old{}", d), t0_ - std::chrono::hours(24 * d) + 1h, 1);
  }

  // Writes only the sale and its line. The stock on hand is left alone, so a case changes the rate
  // of sale without changing the level.
  void Sold(const std::string& id, Time at, double qty) {
    Exec(fmt::format("INSERT INTO sales (id, receipt_no, status, sale_type, subtotal, total, created_at) "
                     "VALUES ('{0}', 'R-{0}', 'completed', 'sale', 100, 100, '{1}')",
                     id, FormatRFC3339UTC(at)));
    Exec(fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
                     "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) "
                     "VALUES ('{0}-l', '{0}', 1, 'a', 'Apples', {1}, 100, 0, 0, 100, 100)",
                     id, qty));
  }

  // The figure as the reports page asks for it, and as computed afresh.
  Result<int64_t> Ask() {
    return kept_.Get<int64_t>(ctx_, db_, "running_out", clock::Now(), [](const Context& c, db::Querier& q) {
      return stock::StockRepo().RunningOutCount(c, q, clock::Now() + 1s, false);
    });
  }
  int64_t Afresh() { return stock::StockRepo().RunningOutCount(ctx_, DB(), clock::Now() + 1s, false).value(); }

  const Time t0_ = At("2026-03-14T12:00:00Z");
  clock::ScopedPin pin_{t0_};
  // An aliasing pointer with an empty owner: it points at the fixture's database without owning
  // it, so it has to be made again whenever that database is replaced.
  std::shared_ptr<db::DB> db_{std::shared_ptr<db::DB>(), &DB()};
  // Refreshes started, run when the test says they ended.
  std::vector<std::function<void()>> refreshes_;
  KeptFigures kept_{[this](std::string, std::function<void()> body) { refreshes_.push_back(std::move(body)); }};
};

TEST_F(KeptRunningOut, AnswersTheKeptFigureAndRefreshesItOnceItIsBehind) {
  struct Case {
    const char* what;
    std::function<void()> change;
    bool refreshed;  // the change alone makes the kept figure behind
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false},
      {"a sale, a minute later",
       [this] {
         Sold("big", t0_ + 30s, 14);
         pin_.Advance(1min);
       },
       false},
      {"a sale, ten minutes later",
       [this] {
         // 14 more sold makes 42 in 28 days, or 1.5 a day, so 10 on hand last under seven days and
         // the item starts to run out. The case before makes the same sale but is only a minute
         // old, short of max_quiet.
         Sold("big", t0_ + 30s, 14);
         pin_.Advance(10min);
       },
       true},
      {"a hundred sales, a minute later",
       [this] {
         // 100 sales of 0.14 add up to the same 14 units, but here their number reaches
         // sales_behind, so the figure is behind after one minute.
         for (int i = 0; i < 100; ++i) Sold(fmt::format("n{}", i), t0_ + 30s, 0.14);
         pin_.Advance(1min);
       },
       true},
      {"stock received",
       [this] {
         // A movement that is not a sale puts the figure behind at once, with the clock standing
         // still. The 3 left last three days at one a day.
         Exec("INSERT INTO stock_movements (id, item_id, location_id, type, quantity) "
                "VALUES ('m1', 'a', 'loc_main', 'receive', -7)");
         Exec("UPDATE inventory SET quantity = 3 WHERE id = 'ia'");
       },
       true},
      {"the item's lead time edited",
       [this] {
         // SQLite's 'now' is the machine's clock, not the pinned one. The extra second makes this
         // edit later than a stamp written just before it. Ten days of stock no longer cover a
         // lead time of 12.
         Exec("UPDATE items SET lead_time_days = 12, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now', '+1 second') "
                "WHERE id = 'a'");
       },
       true},
      {"a day later", [this] { pin_.Advance(24h); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over. The new database comes first, because db_ points into it and SetUp
    // fills it; the clock is set back before the sales are dated from it, and a new KeptFigures
    // drops the figure of the case before.
    fx_ = dbtest::FreshDB::MustMake();
    db_ = std::shared_ptr<db::DB>(std::shared_ptr<db::DB>(), &DB());
    pin_.Set(t0_);
    refreshes_.clear();
    SetUp();
    kept_ = KeptFigures([this](std::string, std::function<void()> body) { refreshes_.push_back(std::move(body)); });

    ASSERT_EQ(Ask().value(), 0);
    c.change();
    const int64_t fresh = Afresh();
    // A day's passing makes the figure old without having to change its value, so that case is
    // left out of this check.
    if (c.refreshed && c.what != std::string_view("a day later")) {
      EXPECT_NE(fresh, 0) << "the case moves the figure";
    }

    EXPECT_EQ(Ask().value(), 0) << "the ask that finds the figure behind still answers the kept one";
    ASSERT_EQ(refreshes_.size(), c.refreshed ? 1u : 0u);
    if (!c.refreshed) continue;
    EXPECT_EQ(Ask().value(), 0) << "while the refresh runs";
    EXPECT_EQ(refreshes_.size(), 1u) << "one refresh at a time";
    // Runs the queued refresh here, on the test's thread. The clock has not moved since fresh was
    // computed, so both must agree.
    refreshes_.front()();
    EXPECT_EQ(Ask().value(), fresh) << "the refreshed figure";
    EXPECT_EQ(refreshes_.size(), 1u) << "a fresh figure is not behind";
  }
}

TEST_F(KeptRunningOut, AFailedRefreshKeepsTheFigureAndIsTriedAgain) {
  // The value is the number of the call that made it: 1 for the first ask, a failure for the
  // second call, 3 for the retry.
  int calls = 0;
  auto ask = [&] {
    return kept_.Get<int64_t>(ctx_, db_, "flaky", clock::Now(), [&](const Context&, db::Querier&) -> Result<int64_t> {
      ++calls;
      if (calls == 2) return Fail(Error("disk I/O error"));
      return int64_t{calls};
    });
  };
  ASSERT_EQ(ask().value(), 1);
  // 25 hours is past max_age, so the figure is behind without any change in the database.
  pin_.Advance(25h);
  EXPECT_EQ(ask().value(), 1);
  ASSERT_EQ(refreshes_.size(), 1u);
  refreshes_.back()();  // fails
  EXPECT_EQ(ask().value(), 1) << "the copy before stands";
  ASSERT_EQ(refreshes_.size(), 2u) << "and is refreshed again";
  refreshes_.back()();
  EXPECT_EQ(ask().value(), 3);
}

TEST_F(KeptRunningOut, AFirstAskThatFailsKeepsNothing) {
  auto failing = kept_.Get<int64_t>(ctx_, db_, "k", clock::Now(), [](const Context&, db::Querier&) -> Result<int64_t> {
    return Fail(Error("no such table"));
  });
  ASSERT_FALSE(failing);
  // The same key is computed again and gives 7, so the failure was not kept. Both asks found
  // nothing kept and computed on the spot, which is why no refresh was queued.
  auto later = kept_.Get<int64_t>(ctx_, db_, "k", clock::Now(),
                                  [](const Context&, db::Querier&) -> Result<int64_t> { return int64_t{7}; });
  EXPECT_EQ(later.value(), 7);
  EXPECT_TRUE(refreshes_.empty());
}

}  // namespace
}  // namespace cv::keptfigures

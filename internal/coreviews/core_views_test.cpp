/*
 * Exercises the view registry, the argument parser, the business-day helpers and the runner. The
 * runner's tests share a database fixture and come in two kinds: some wrap a lambda in a throwaway
 * view to fix its rows or its error exactly, others look up a registered view and hand it stub
 * sources that record or mark what passes through them. Windows compared with literal times are
 * computed under a pinned clock.
 */
#include "internal/coreviews/core_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/coreviews/core_views_internal.h"
#include "internal/dbtest/store_test.h"
#include "internal/settings/settings_repo.h"

namespace cv::coreviews {
namespace {

using namespace std::chrono_literals;

// A function that returns a value cannot use ASSERT, so an unknown name is recorded as a failure
// and an empty view is returned. The test then goes on without following a null pointer, and the
// static keeps the reference valid after the return.
const CoreView& view(std::string_view name) {
  const CoreView* v = LookupCoreView(name);
  EXPECT_NE(v, nullptr) << name;
  static const CoreView none;
  return v ? *v : none;
}

TEST(CoreViewRegistry, TheThirteenViews) {
  // The list is compared whole and in order, so adding, dropping or renaming a view fails here
  // until the list is changed with it.
  EXPECT_THAT(CoreViewNames(),
              ::testing::ElementsAre("audit.summary.v1", "catalog.gaps.v1", "catalog.items.v1", "catalog.photos.v1",
                                     "items.top.v1", "payments.breakdown.v1", "sales.by_day.v1", "sales.receipts.v1",
                                     "settings.describe.v1", "shop.context.v1", "shop.context.v2", "stock.levels.v1",
                                     "users.list.v1"));
  // Names are matched with their case.
  EXPECT_EQ(LookupCoreView("Sales.by_day.v1"), nullptr);
  const CoreView& gaps = view("catalog.gaps.v1");
  EXPECT_EQ(gaps.Permission, "view:inventory");
  EXPECT_EQ(gaps.DataClass, "catalog");
  // Fatal on purpose: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(gaps.Args.size(), 3u);
  EXPECT_EQ(gaps.Args[0].Name, "missing");
  EXPECT_EQ(gaps.Args[2].Max, 100);
  EXPECT_EQ(gaps.Args[2].Default, 50);
  // The two versions of the shop context are granted by different permissions, so a new version of
  // a view may change who can query it.
  EXPECT_EQ(view("shop.context.v1").Permission, "view:sales");
  EXPECT_EQ(view("shop.context.v2").Permission, "view:shop");
  EXPECT_EQ(view("audit.summary.v1").DataClass, "staff");

  EXPECT_EQ(AIReadRolePermission("sales"), "reports");
  EXPECT_EQ(AIReadRolePermission("staff"), "user_management");
  EXPECT_EQ(AIReadRolePermission("till_health"), "audit");
  // An answer holding "" is not the same as no answer: "" means the class is known and open, while
  // nothing means the read is refused.
  EXPECT_EQ(AIReadRolePermission("shop"), "") << "known, nothing needed";
  // A class in the wrong case counts as unknown and is refused; it does not fall through to
  // "nothing needed".
  EXPECT_EQ(AIReadRolePermission("Sales"), std::nullopt);
  EXPECT_EQ(AIReadRolePermission(""), std::nullopt);
}

// Numbers are refused at two stages, and the table pins the border between them. 2147483648 still
// reads as a whole number and fails on the view's bounds, while 2147483649 is past the reader's
// limit and fails as not an integer. -0 reads as 0 and is reported that way.
TEST(CoreViewArgs, ParseTable) {
  struct Case {
    std::string view;
    std::string raw;
    // Because an empty map marks a refusal, a call that succeeds with no arguments cannot be
    // written as a row of this table.
    CoreViewArgs want;  // empty: refused with err
    std::string err = "";
  } cases[] = {
      {"sales.by_day.v1", "", {{"days", 14}}},
      {"sales.by_day.v1", " \n\t ", {{"days", 14}}},
      {"sales.by_day.v1", "{}", {{"days", 14}}},
      {"sales.by_day.v1", "null", {{"days", 14}}},
      {"sales.by_day.v1", " null ", {{"days", 14}}},
      {"sales.by_day.v1", R"({"days": 365})", {{"days", 365}}},
      {"sales.by_day.v1", R"({"days": 7.0})", {{"days", 7}}},
      {"sales.by_day.v1", R"( {"days": 1} )", {{"days", 1}}},
      {"sales.by_day.v1", R"({"days": 0})", {}, "view sales.by_day.v1: argument days = 0 is outside 1-365"},
      {"sales.by_day.v1", R"({"days": -0})", {}, "view sales.by_day.v1: argument days = 0 is outside 1-365"},
      {"sales.by_day.v1", R"({"days": "7"})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": 1e1})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": 7.5})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": true})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": null})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": [7]})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": 2147483649})", {}, "view sales.by_day.v1: argument days: must be an integer"},
      {"sales.by_day.v1", R"({"days": 2147483648})", {},
       "view sales.by_day.v1: argument days = 2147483648 is outside 1-365"},
      {"stock.levels.v1", R"({"days": 7})", {}, R"(view stock.levels.v1: unknown argument "days")"},
      {"sales.by_day.v1", "[1]", {}, "view sales.by_day.v1: arguments must be a JSON object: "},
      {"sales.by_day.v1", "7", {}, "view sales.by_day.v1: arguments must be a JSON object: "},
      {"sales.by_day.v1", "{", {}, "view sales.by_day.v1: arguments must be a JSON object: "},
      {"sales.by_day.v1", "{} {}", {}, "view sales.by_day.v1: trailing data after the arguments object"},
      {"sales.by_day.v1", R"({"days": 3} x)", {}, "view sales.by_day.v1: trailing data after the arguments object"},
      {"items.top.v1", R"({"limit": 50, "days": 2})", {{"days", 2}, {"limit", 50}}},
      {"items.top.v1", R"({"limit": 51})", {}, "view items.top.v1: argument limit = 51 is outside 1-50"},
      {"items.top.v1", R"({"limit": {"nested": 1}})", {}, "view items.top.v1: argument limit: must be an integer"},
      {"catalog.gaps.v1", R"({"missing": 3})", {{"missing", 3}, {"offset", 0}, {"limit", 50}}},
  };
  for (const auto& c : cases) {
    auto got = view(c.view).ParseArgs(c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.view << " " << c.raw;
      EXPECT_THAT(got.error().message(), ::testing::StartsWith(c.err)) << c.raw;
      // An expected text ending in a space is just the beginning of the message; the others must
      // match to the last character. back() needs a non-empty text, so a refused row has to give
      // its message.
      if (c.err.back() != ' ') {
        EXPECT_EQ(got.error().message(), c.err);
      }
    } else {
      ASSERT_TRUE(got) << c.view << " " << c.raw << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
}

TEST(CoreViewArgs, StrictIntOnRawText) {
  EXPECT_EQ(strictInt(" 12 "), 12);
  // The limit on the magnitude is inclusive on the negative side too.
  EXPECT_EQ(strictInt("-2147483648"), -2147483648LL);
  EXPECT_EQ(strictInt("5.0"), 5);
  // The input is raw JSON text, so a quoted "5" arrives with its quotes and is refused as a
  // string, not read as 5.
  for (const char* bad : {"", "+5", ".5", "5E0", "\"5\"", "true", "5.5", "2147483649", "nan", "-inf", "1x"}) {
    EXPECT_EQ(strictInt(bad), std::nullopt) << bad;
  }
}

TEST(BusinessDay, StartAndWindow) {
  struct {
    const char* text;
    std::pair<int, int> want;
  } cases[] = {{"07:30", {7, 30}}, {"23:59", {23, 59}}, {"00:00", {0, 0}}, {"7:30", {0, 0}},
               {"24:00", {0, 0}},  {"23:60", {0, 0}},   {"", {0, 0}},      {"07:30\n", {0, 0}},
               {" 07:30", {0, 0}}, {"07-30", {0, 0}}};
  // Malformed text gives midnight, not an error, and nothing is trimmed first: a leading blank or
  // a trailing newline is enough to lose the time.
  for (const auto& c : cases) EXPECT_EQ(ParseBusinessDayStart(c.text), c.want) << c.text;

  // The pin holds until the end of the test, so the window below can be compared with fixed times.
  clock::ScopedPin pin(ParseRFC3339("2026-03-14T12:00:00Z")->time);
  auto [start, end] = lastDays(14);
  EXPECT_EQ(FormatRFC3339UTC(end), "2026-03-14T12:00:01Z");
  // Counted from the window's end, not from now: 14 days before 14 March 12:00:01 is 28 February
  // 12:00:01, as February 2026 has 28 days.
  EXPECT_EQ(FormatRFC3339UTC(start), "2026-02-28T12:00:01Z");
}

// A view made for the runner's tests: its rows are whatever the test says.
CoreView fixed(CoreViewRun run) { return {.Name = "test.view.v1", .Run = std::move(run)}; }

// Supplies the context and the database that a run takes even when the view's lambda ignores both.
class CoreViewRunTest : public dbtest::StoreTest {};

TEST_F(CoreViewRunTest, NoRowsIsAnEmptyArrayAndTheCapIsInclusive) {
  // Both forms of "no rows" are run with a cap of 2, which is exactly the length of "[]".
  for (CoreViewRows none : {CoreViewRows{}, CoreViewRows{std::vector<std::string>{}}}) {
    auto got =
        RunCoreView(ctx_, DB(), {}, fixed([none](auto&&...) -> Result<CoreViewRows> { return none; }), {}, 2);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "[]");
  }
  CoreView two = fixed([](auto&&...) -> Result<CoreViewRows> {
    return CoreViewRows{{R"({"a":1})", R"({"b":"x"})"}};
  });
  // The cap counts the brackets and commas as well as the rows: 7 and 9 bytes of objects, one
  // comma and two brackets make 19. A cap of 19 passes and 18 fails.
  const std::string want = R"([{"a":1},{"b":"x"}])";
  EXPECT_EQ(RunCoreView(ctx_, DB(), {}, two, {}, want.size()).value_or(""), want);
  auto over = RunCoreView(ctx_, DB(), {}, two, {}, want.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrCoreViewOverCap));
  EXPECT_EQ(over.error().message(), "core view result over its byte cap");

  // The message must come back bare, with no view name or other text put before it.
  auto failing = fixed([](auto&&...) -> Result<CoreViewRows> { return Fail(Error("store broke")); });
  EXPECT_EQ(RunCoreView(ctx_, DB(), {}, failing, {}, 100).error().message(), "store broke");
}

TEST_F(CoreViewRunTest, ARunOutlivingItsLimitGetsTheDatabasesCancellation) {
  // The recursion has no end and MAX needs its last row, so the query can finish only by being
  // interrupted.
  CoreView slow = fixed([](const Context& ctx, db::DB& db, const CoreViewSources&,
                           const CoreViewArgs&) -> Result<CoreViewRows> {
    auto r = db.QueryRow(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT MAX(x) FROM c")
                 .Get<int64_t>();
    // Handing the database's error on as it is lets the checks below see which kind of ending the
    // database reported.
    if (!r) return Fail(r.error());
    return CoreViewRows{};
  });
  // A limit of 100 ms keeps the test short; RunCoreView itself would wait 5 seconds.
  auto got = runCoreViewWithin(ctx_, DB(), {}, slow, {}, 100, 100ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded)) << got.error();

  // The caller's own end reaches the run too.
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the run begins. If the caller's context did not reach the query, the run
  // would last its full limit and end with the deadline error instead of ErrCanceled.
  cancel();
  auto cancelled = RunCoreView(ctx, DB(), {}, slow, {}, 100);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error();
}

// A row source that answers one view and keeps the query it was asked.
class oneViewRows final : public ViewRowSource {
 public:
  // The pointer is borrowed, so the query it points to must outlive this source. Rows is const but
  // can still write through it, since only the pointer is const there.
  oneViewRows(std::string view, CoreViewQuery* seen) : view_(std::move(view)), seen_(seen) {}
  Result<CoreViewRows> Rows(const Context&, db::DB&, std::string_view view, const CoreViewQuery& q) const override {
    // Refusing other names gives the test an error that can have come only from the source.
    if (view != view_) return Fail(Errorf("{}: not made here", view));
    *seen_ = q;
    return CoreViewRows{{R"({"day":"2026-03-14"})"}};
  }

 private:
  std::string view_;
  CoreViewQuery* seen_;
};

class fixedShop final : public ShopFacts {
 public:
  Result<ShopContextRow> ShopContext(const Context&, db::DB&) const override {
    // The byte C3 opens a two-byte UTF-8 sequence that the space after it does not complete, so
    // this name is invalid UTF-8 on purpose.
    return ShopContextRow{"Corner \xC3 Shop", "Till 1", "GBP", 2, "en"};
  }
  // The "T:" mark shows in the output whether a label went through this source or is the bare key.
  std::string SettingText(std::string_view key) const override { return "T:" + std::string(key); }
};

TEST_F(CoreViewRunTest, TheViewsOfOtherStoresAskTheirSources) {
  // Without a row source, a view says so.
  auto missing = RunCoreView(ctx_, DB(), {}, view("items.top.v1"), {{"days", 14}, {"limit", 10}}, 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "items.top.v1: not available in this build");

  // The view is expected to read this setting from the database itself; the arguments do not carry
  // it.
  ASSERT_TRUE(settings::SettingsRepo(DB()).Set(ctx_, DB(), "reports.business_day_start", "06:15"));
  clock::ScopedPin pin(ParseRFC3339("2026-03-14T12:00:00Z")->time);
  CoreViewQuery seen;
  // Only the row source is set. The shop pointer stays null for the provider check further down.
  CoreViewSources sources{.rows = std::make_shared<const oneViewRows>("sales.by_day.v1", &seen)};
  auto got = RunCoreView(ctx_, DB(), sources, view("sales.by_day.v1"), {{"days", 2}}, 1000);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"([{"day":"2026-03-14"}])");
  EXPECT_EQ(seen.DayStartHour, 6);
  EXPECT_EQ(seen.DayStartMinute, 15);
  // Two days back from the window's end, 14 March 12:00:01.
  EXPECT_EQ(FormatRFC3339UTC(seen.WindowStart), "2026-03-12T12:00:01Z");
  auto other = RunCoreView(ctx_, DB(), sources, view("stock.levels.v1"), {}, 1000);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "stock.levels.v1: not made here") << "the source's own error comes back";

  auto none = RunCoreView(ctx_, DB(), sources, view("shop.context.v2"), {}, 1000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "shop.context.v2: no shop context provider installed");
  // The same sources object is filled in and passed again, so the shop is found by the next run
  // without any registration.
  sources.shop = std::make_shared<const fixedShop>();
  auto shop = RunCoreView(ctx_, DB(), sources, view("shop.context.v1"), {}, 1000);
  ASSERT_TRUE(shop) << shop.error();
  // The keys are expected in alphabetical order, the order in which nlohmann::json keeps an
  // object's members.
  EXPECT_EQ(*shop, "[{\"currency_code\":\"GBP\",\"currency_decimals\":2,\"locale\":\"en\","
                   "\"store_name\":\"Corner \xEF\xBF\xBD Shop\",\"till_name\":\"Till 1\"}]")
      << "a stray byte is written as U+FFFD, not a failed view";

  // The settings are labelled through the shop's texts, and by their keys without them.
  auto labelled = RunCoreView(ctx_, DB(), sources, view("settings.describe.v1"), {}, 262144);
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_THAT(*labelled, ::testing::HasSubstr(R"("label":"T:settings.store_name.title")"));
  auto bare = RunCoreView(ctx_, DB(), {}, view("settings.describe.v1"), {}, 262144);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_THAT(*bare, ::testing::HasSubstr(R"("label":"settings.store_name.title")"));
}

TEST_F(CoreViewRunTest, ViewsOverTheRealStores) {
  Exec("INSERT INTO users (id, username, display_name, role, is_active) VALUES ('u1', 'ann', 'Ann', 'cashier', 1)");
  auto users = RunCoreView(ctx_, DB(), {}, view("users.list.v1"), {}, 262144);
  ASSERT_TRUE(users) << users.error();
  auto list = nlohmann::json::parse(*users);
  ASSERT_TRUE(list.is_array());
  // The whole object is matched, braces included, which also proves that the username and the role
  // inserted above are left out.
  EXPECT_THAT(*users, ::testing::HasSubstr(R"({"active":true,"display_name":"Ann","id":"u1"})"));
  // The quoted word may not appear anywhere in the answer, be it as an id, a name or a key.
  EXPECT_THAT(*users, ::testing::Not(::testing::HasSubstr("\"system\"")));

  // Parsing an empty text supplies the view's declared defaults, so the test need not know its
  // arguments.
  auto audit = RunCoreView(ctx_, DB(), {}, view("audit.summary.v1"), view("audit.summary.v1").ParseArgs("").value(),
                           262144);
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_TRUE(nlohmann::json::parse(*audit).is_array());

  auto describe = RunCoreView(ctx_, DB(), {}, view("settings.describe.v1"), {}, 262144);
  ASSERT_TRUE(describe) << describe.error();
  // One row for each described setting, so the count changes when a setting is added to or taken
  // from the view.
  EXPECT_EQ(nlohmann::json::parse(*describe).size(), 31u);
  // The cap holds for registered views as well: 31 rows cannot fit in 100 bytes.
  EXPECT_TRUE(Is(RunCoreView(ctx_, DB(), {}, view("settings.describe.v1"), {}, 100).error(), ErrCoreViewOverCap));
}

}  // namespace
}  // namespace cv::coreviews

// The kitchen station store on a real migrated database: how a destination
// is kept, what is refused before anything is written, which stations an
// item goes to, route replacement as all or nothing, and a station's open
// orders.

#include "internal/kitchen/station_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/sql_batch.h"
#include "internal/dbtest/scoped_tz.h"
#include "internal/dbtest/store_test.h"
#include "internal/paths/paths.h"
#include "internal/sales/order_status_repo.h"

namespace cv::kitchen {
namespace {

// Passed by default for stations that print, so it must satisfy the address check or Station()
// fails. One expected row in the time-stamp test spells the same text out and has to change along
// with it.
constexpr std::string_view kAddress = "192.168.1.60:9100";

// Runs every statement on the real database and keeps its text, so a test
// can see how many statements a call made and how many values each binds.
class RecordingQuerier final : public db::Querier {
 public:
  explicit RecordingQuerier(db::Querier& q) : q_(q) {}
  Result<db::Stmt> Prepare(const Context& ctx, std::string_view sql) override {
    // The text is kept before the call is forwarded, so a statement that fails to prepare is
    // counted too.
    statements.emplace_back(sql);
    return q_.Prepare(ctx, sql);
  }
  // Forwarded, so code that asks whether a transaction is open gets the real querier's answer and
  // behaves as it would without the recorder.
  bool InTransaction() const override { return q_.InTransaction(); }
  // One count per statement, in the order prepared. Question marks are counted in the raw text, so
  // one inside a quoted SQL literal would count as a parameter as well.
  std::vector<size_t> Placeholders() const {
    std::vector<size_t> out;
    for (const auto& s : statements) out.push_back(static_cast<size_t>(std::count(s.begin(), s.end(), '?')));
    return out;
  }
  // Grows by one per Prepare, not per execution: a statement prepared once and run twice is one
  // entry. An empty list therefore proves that nothing reached the database through this object.
  std::vector<std::string> statements;

 private:
  // Borrowed, not owned: the wrapped querier must outlive the recorder.
  db::Querier& q_;
};

// Shared ground for the store tests. The station and route helpers write through the repo under
// test, while categories and items, which the repo does not manage, go in by plain SQL. Each
// helper reports its own failure, so the tests need not check setup calls.
class KitchenStore : public dbtest::StoreTest {
 protected:
  void SetUp() override {
    // The base runs first because the next line reads fx_.
    StoreTest::SetUp();
    paths::SetDataDir(fx_->dir());
  }
  // Uses EXPECT rather than ASSERT because a function that returns a value cannot hold gtest's
  // ASSERT macros. On failure the test goes on with an empty id. A display station without a
  // printer has to pass "" explicitly, since the default address is filled in whatever the
  // destination.
  std::string Station(std::string_view name, std::string_view destination = "printer",
                      std::string_view address = kAddress) {
    auto id = repo_.CreateKitchenStation(ctx_, DB(), name, destination, address);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // The id doubles as the name.
  void Category(std::string_view id) { Exec("INSERT INTO categories (id, name) VALUES (?, ?)", id, id); }
  // An empty category or SKU is stored as NULL, so the item belongs to no category instead of to
  // one whose id is "". An empty name falls back to the id.
  void Item(std::string_view id, std::string_view category = "", std::string_view name = "", std::string_view sku = "") {
    Exec("INSERT INTO items (id, name, base_price, category_id, sku) VALUES (?, ?, 100, ?, ?)", id,
         name.empty() ? id : name, db::NullIfEmpty(category), db::NullIfEmpty(sku));
  }
  // A failed ASSERT in a helper leaves only the helper: the test is marked failed but its next
  // line still runs.
  void ItemRoutes(std::string_view item, std::vector<std::string> stations) {
    ASSERT_TRUE(repo_.SetItemStationRoutes(ctx_, DB(), item, stations));
  }
  void CategoryRoutes(std::string_view category, std::vector<std::string> stations) {
    ASSERT_TRUE(repo_.SetCategoryStationRoutes(ctx_, DB(), category, stations));
  }
  void Disable(const std::string& station) { ASSERT_TRUE(repo_.SetKitchenStationEnabled(ctx_, DB(), station, false)); }
  // Joins the row into one string so a test can compare it whole. COALESCE is needed because in
  // SQL joining a NULL makes the entire result NULL; it also tells a NULL address from an empty
  // one. created_at is not part of it, so tests that care check it apart.
  std::string Stored(const std::string& station) {
    return Text("SELECT name || '|' || destination_type || '|' || destination_both || '|' || "
                "COALESCE(printer_address, '(null)') || '|' || enabled || '|' || updated_at "
                "FROM kitchen_stations WHERE id = ?",
                station);
  }
  StationRepo repo_;
};

// The destination lives in two columns: "both" is written as type printer with destination_both 1,
// and reading folds the pair back into one word. Anything that reads destination_type alone would
// take a "both" station for a plain printer.
TEST_F(KitchenStore, BothIsStoredAsAPrinterThatAlsoDisplays) {
  struct Case {
    std::string destination;
    std::string columns;  // destination_type, destination_both
    bool prints, shows;
  } cases[] = {
      {"printer", "printer,0", true, false},
      {"display", "display,0", false, true},
      {"both", "printer,1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string id = Station("S " + c.destination, c.destination);
    EXPECT_EQ(Text("SELECT destination_type || ',' || destination_both FROM kitchen_stations WHERE id = ?", id),
              c.columns);
    auto got = repo_.GetKitchenStation(ctx_, DB(), id);
    // Two levels to unwrap: the Result (did the query work) and the optional inside it (was there
    // a row). The message picks between them, as there is an error to read only when the first
    // level failed.
    ASSERT_TRUE(got && *got) << (got ? "no station" : got.error().message());
    EXPECT_EQ((*got)->DestinationType, c.destination);
    EXPECT_EQ((*got)->PrintsTickets(), c.prints);
    EXPECT_EQ((*got)->ShowsOnDisplay(), c.shows);
  }

  // ('display', 1) is never written, and reads as "both" all the same.
  Exec("INSERT INTO kitchen_stations (id, name, destination_type, destination_both) VALUES ('k-odd', 'Odd', 'display', 1)");
  auto all = repo_.ListKitchenStations(ctx_, DB());
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> seen;
  for (const auto& s : *all) seen.push_back(s.Name + ":" + s.DestinationType);
  // Created as printer, display, both, yet listed as both, display, printer: the name decides the
  // order, not the time of creation.
  EXPECT_EQ(seen, (std::vector<std::string>{"Odd:both", "S both:both", "S display:display", "S printer:printer"}))
      << "by name, each as read";

  // An update writes both columns: "both" back to a plain display.
  std::string both = (*all)[1].ID;
  // If the update wrote destination_type alone, the old flag of 1 would survive and, as the odd
  // row shows, the station would still read as "both".
  ASSERT_TRUE(repo_.UpdateKitchenStation(ctx_, DB(), both, "S both", "display", ""));
  EXPECT_EQ(Text("SELECT destination_type || ',' || destination_both FROM kitchen_stations WHERE id = ?", both),
            "display,0");
  // A struct filled by hand passes no validation. "Both" equals none of the three constants, so
  // such a station neither prints nor displays.
  auto cased = KitchenStation{.DestinationType = "Both"};
  EXPECT_FALSE(cased.PrintsTickets() || cased.ShowsOnDisplay()) << "compared exactly";
}

TEST_F(KitchenStore, AnInvalidDestinationIsRefusedBeforeAnyStatement) {
  std::string grill = Station("Grill");
  const std::string before = Stored(grill);
  // Covers wrong case, a space on either side, the empty string, an unknown word and a trailing
  // newline: each would slip through if the check trimmed or folded case.
  for (std::string bad : {"Printer", " printer", "printer ", "", "kitchen", "BOTH", "display\n"}) {
    SCOPED_TRACE(Quote(bad));
    // A fresh recorder for each value, passed in place of the database, so any statement of either
    // call would show up in it.
    RecordingQuerier q(DB());
    auto created = repo_.CreateKitchenStation(ctx_, q, "Bar", bad, kAddress);
    ASSERT_FALSE(created);
    EXPECT_TRUE(Is(created.error(), ErrInvalidDestinationType));
    EXPECT_EQ(created.error().message(), "create kitchen station: kitchen station: invalid destination type " +
                                             Quote(bad) + " (want printer, display or both)");
    auto updated = repo_.UpdateKitchenStation(ctx_, q, grill, "Bar", bad, kAddress);
    ASSERT_FALSE(updated);
    EXPECT_TRUE(Is(updated.error(), ErrInvalidDestinationType));
    // rfind with position 0 can match only at the very start, so a result of 0 means "starts
    // with". The same idiom is used for the other message checks below.
    EXPECT_EQ(updated.error().message().rfind("update kitchen station: kitchen station: invalid destination type ", 0),
              0u)
        << updated.error();
    // front() is evaluated only when the check fails, that is, when the list has an entry.
    EXPECT_TRUE(q.statements.empty()) << q.statements.front();
  }
  for (std::string_view good : {"printer", "display", "both"}) EXPECT_TRUE(validateKitchenDestinationType(good));
  // The one row is the grill from the first line; no "Bar" was added.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_stations"), 1);
  // The compared row includes the address, enabled flag and update time, not just the name.
  EXPECT_EQ(Stored(grill), before);
}

TEST_F(KitchenStore, APrinterAddressIsValidOrAbsentOnlyForADisplay) {
  std::string grill = Station("Grill");
  std::string screen = Station("Screen", "display", "");
  std::string both = Station("Pass", "both");
  struct Case {
    std::string destination, address;
    // Points at one of the shared error values, which cv::Is then looks for inside the wrapped
    // error.
    const Error* want;  // nullptr: accepted
  } writes[] = {
      {"printer", "", &ErrPrinterAddressRequired},
      {"both", "", &ErrPrinterAddressRequired},
      {"display", "", nullptr},
      {"display", "10.0.0.9", nullptr},
      {"printer", "/dev/null", nullptr},
      {"printer", "kitchen:0", &ErrInvalidPrinterAddress},
      {"printer", " 10.0.0.9:9100", &ErrInvalidPrinterAddress},
      {"both", fx_->path(), &ErrInvalidPrinterAddress},
      {"display", "not an address", &ErrInvalidPrinterAddress},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.destination + " " + Quote(c.address));
    auto created = repo_.CreateKitchenStation(ctx_, DB(), "New", c.destination, c.address);
    // Each pair goes through both create and update, which must apply the same address rules.
    auto updated = repo_.UpdateKitchenStation(ctx_, DB(), grill, "Grill", c.destination, c.address);
    if (c.want == nullptr) {
      EXPECT_TRUE(created) << created.error();
      EXPECT_TRUE(updated) << updated.error();
      // Puts the grill back to a printer with the default address, so an accepted case does not
      // change the row the next case starts from.
      ASSERT_TRUE(repo_.UpdateKitchenStation(ctx_, DB(), grill, "Grill", "printer", kAddress));
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_TRUE(Is(created.error(), *c.want)) << created.error();
    EXPECT_EQ(created.error().message().rfind("create kitchen station: kitchen station: ", 0), 0u) << created.error();
    ASSERT_FALSE(updated);
    EXPECT_TRUE(Is(updated.error(), *c.want)) << updated.error();
  }
  // Three pairs are accepted: display without an address, display with one, and printer with
  // /dev/null. They share the name "New", so a station's name need not be unique.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_stations WHERE name = 'New'"), 3) << "only the accepted ones";

  // The address-only call takes no destination, so whether an empty address is allowed depends on
  // the stored row. That is why "Pass" is here: a "both" station must count as one that prints.
  // For a missing station the not-found error wins over the missing address, as there is no row to
  // judge it by.
  struct AddressCase {
    std::string name, station, address;
    const Error* want;
  } addresses[] = {
      {"a display may drop its address", screen, "", nullptr},
      {"a printer may not", grill, "", &ErrPrinterAddressRequired},
      {"nor a printer and display", both, "", &ErrPrinterAddressRequired},
      {"a port out of range", grill, "10.0.0.9:70000", &ErrInvalidPrinterAddress},
      {"the database file", screen, fx_->path(), &ErrInvalidPrinterAddress},
      {"a missing station without an address", "nope", "", &ErrStationNotFound},
      {"a missing station with one", "nope", "10.0.0.9", &ErrStationNotFound},
      {"a new address", grill, "10.0.0.9:9101", nullptr},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.name);
    auto st = repo_.SetKitchenStationPrinterAddress(ctx_, DB(), c.station, c.address);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.want)) << st.error();
    EXPECT_EQ(st.error().message().rfind("set kitchen station printer address: ", 0), 0u) << st.error();
  }
  // The grill's two refused writes left no trace and the last case set the new address. The screen
  // keeps the empty address of its first case after the database file is refused, and "Pass" keeps
  // its original one.
  EXPECT_EQ(Text("SELECT printer_address FROM kitchen_stations WHERE id = ?", grill), "10.0.0.9:9101");
  EXPECT_EQ(Text("SELECT printer_address FROM kitchen_stations WHERE id = ?", screen), "");
  EXPECT_EQ(Text("SELECT printer_address FROM kitchen_stations WHERE id = ?", both), kAddress);
}

TEST_F(KitchenStore, WritesStampTheLocalTimeAndKeepWhatTheyDoNotChange) {
  // In a POSIX TZ string the sign is reversed: "CET-1" lies one hour east of UTC. It names no
  // summer time, so the offset is +01:00 on any date.
  dbtest::ScopedTZ tz("CET-1");
  // Pinning the clock makes the stamps exact: 13:05:09 UTC has to be stored as 14:05:09+01:00.
  clock::ScopedPin now(ParseRFC3339("2026-03-01T13:05:09Z")->time);
  auto id = repo_.CreateKitchenStation(ctx_, DB(), "  Grill ", "display", "");
  ASSERT_TRUE(id) << id.error();
  auto got = repo_.GetKitchenStation(ctx_, DB(), *id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "  Grill ") << "stored as given";
  EXPECT_TRUE((*got)->Enabled);
  EXPECT_EQ((*got)->CreatedAt, "2026-03-01T14:05:09+01:00");
  EXPECT_EQ((*got)->UpdatedAt, "2026-03-01T14:05:09+01:00");
  EXPECT_EQ(Text("SELECT printer_address FROM kitchen_stations WHERE id = ?", *id), "") << "empty, not NULL";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_stations WHERE id = ? AND length(id) = 36", *id), 1);

  // The steps build on one another and must stay in this order: the address of step three replaces
  // the one step two wrote, and the row stays disabled until step four turns it on again.
  struct Step {
    std::string name;
    std::function<Status()> write;
    std::string stored;  // name|type|both|address|enabled|updated_at afterwards
  } steps[] = {
      {"disable", [&] { return repo_.SetKitchenStationEnabled(ctx_, DB(), *id, false); },
       "  Grill |display|0||0|2026-03-01T14:06:09+01:00"},
      {"update keeps it disabled",
       [&] { return repo_.UpdateKitchenStation(ctx_, DB(), *id, "Grill", "both", kAddress); },
       "Grill|printer|1|192.168.1.60:9100|0|2026-03-01T14:07:09+01:00"},
      {"address only", [&] { return repo_.SetKitchenStationPrinterAddress(ctx_, DB(), *id, "/dev/null"); },
       "Grill|printer|1|/dev/null|0|2026-03-01T14:08:09+01:00"},
      {"enable", [&] { return repo_.SetKitchenStationEnabled(ctx_, DB(), *id, true); },
       "Grill|printer|1|/dev/null|1|2026-03-01T14:09:09+01:00"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each write gets its own minute, 14:06 to 14:09, so a step that forgot to set updated_at
    // would leave the previous step's time and fail.
    now.Advance(std::chrono::minutes(1));
    ASSERT_TRUE(s.write());
    EXPECT_EQ(Stored(*id), s.stored);
    // Repeated after each step because Stored() leaves created_at out.
    EXPECT_EQ(Text("SELECT created_at FROM kitchen_stations WHERE id = ?", *id), "2026-03-01T14:05:09+01:00");
  }

  // Laid over the first zone; locals are destroyed in reverse order, so this one is undone first.
  dbtest::ScopedTZ utc("UTC0");
  auto z = repo_.CreateKitchenStation(ctx_, DB(), "Bar", "printer", kAddress);
  ASSERT_TRUE(z);
  // Four one-minute advances take 13:05:09 to 13:09:09. A zero offset is written as Z, not +00:00.
  EXPECT_EQ(Text("SELECT created_at FROM kitchen_stations WHERE id = ?", *z), "2026-03-01T13:09:09Z");
}

TEST_F(KitchenStore, AStationThatDoesNotExistIsNotFound) {
  struct Case {
    std::string name;
    std::function<Status()> write;
    std::string message;
  } cases[] = {
      {"update", [&] { return repo_.UpdateKitchenStation(ctx_, DB(), "nope", "Grill", "printer", kAddress); },
       "update kitchen station: nope not found"},
      {"printer address", [&] { return repo_.SetKitchenStationPrinterAddress(ctx_, DB(), "nope", kAddress); },
       "set kitchen station printer address: nope not found"},
      {"enable", [&] { return repo_.SetKitchenStationEnabled(ctx_, DB(), "nope", true); },
       "set kitchen station enabled: nope not found"},
  };
  // The other arguments are valid, so the missing id is the one reason left to refuse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.write();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(Is(st.error(), ErrStationNotFound));
  }
  auto got = repo_.GetKitchenStation(ctx_, DB(), "nope");
  ASSERT_TRUE(got) << got.error();
  // Reading differs from writing here: an unknown id is a success holding nullopt, not
  // ErrStationNotFound.
  EXPECT_FALSE(*got);
  // None of the writes may create the station it failed to find.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kitchen_stations"), 0);
}

// The rule is chosen first and disabled stations are dropped afterwards. Done the other way round,
// "fries" (own rule: Old, which is disabled) would seem to have no rule and fall back to its
// category's Grill; instead it goes nowhere.
TEST_F(KitchenStore, AnItemsOwnRuleBeatsItsCategorysEvenWhenAllItsStationsAreOff) {
  std::string grill = Station("Grill");
  std::string bar = Station("Bar", "display", "");
  std::string pass = Station("Pass", "both");
  std::string old = Station("Old");
  Disable(old);
  Category("food");
  Category("drinks");
  // The category names a disabled station beside an enabled one, so "burger" must come back with
  // Grill alone.
  CategoryRoutes("food", {grill, old});
  CategoryRoutes("drinks", {bar});
  struct Case {
    std::string item, category;
    std::vector<std::string> own;  // the item's own rule
    std::vector<std::string> want;  // station names; none: absent from the answer
  } cases[] = {
      {"burger", "food", {}, {"Grill"}},
      {"fries", "food", {old}, {}},
      {"cola", "drinks", {pass, grill}, {"Grill", "Pass"}},
      {"water", "drinks", {}, {"Bar"}},
      {"tea", "drinks", {old, bar}, {"Bar"}},
      {"bread", "", {}, {}},
      {"soup", "", {grill}, {"Grill"}},
  };
  // An id with no row in items is not an error; it is simply absent from the answer.
  std::vector<std::string> ids{"ghost"};
  for (const auto& c : cases) {
    Item(c.item, c.category);
    // An empty list in the table means the item has no rule, so nothing is written and its
    // category's rule applies.
    if (!c.own.empty()) ItemRoutes(c.item, c.own);
    ids.push_back(c.item);
  }
  auto got = repo_.ResolveKitchenStations(ctx_, DB(), ids);
  ASSERT_TRUE(got) << got.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto it = got->find(c.item);
    if (c.want.empty()) {
      EXPECT_EQ(it, got->end()) << "no enabled station";
      continue;
    }
    ASSERT_NE(it, got->end());
    std::vector<std::string> names;
    for (const auto& s : it->second) {
      names.push_back(s.Name);
      EXPECT_TRUE(s.Enabled);
    }
    // "cola" was given Pass then Grill and comes back as Grill, Pass: stations are ordered by
    // name, not as the rule was written.
    EXPECT_EQ(names, c.want);
  }
  EXPECT_FALSE(got->contains("ghost"));
  // burger, cola, water, tea and soup. Missing are fries (its one station is off), bread (no rule
  // and no category) and ghost.
  EXPECT_EQ(got->size(), 5u);
  // Index 1 is Pass, after Grill. The fields are checked here to show that resolution fills in the
  // whole station, with "both" folded from its two columns.
  const KitchenStation& p = got->at("cola")[1];
  EXPECT_EQ(p.ID, pass);
  EXPECT_EQ(p.DestinationType, "both");
  EXPECT_EQ(p.PrinterAddress, kAddress);
  EXPECT_FALSE(p.CreatedAt.empty());
  EXPECT_EQ(got->at("water")[0].DestinationType, "display") << "display stations are answered too";
}

TEST_F(KitchenStore, ResolutionBindsEachDistinctIDOnceInTwoStatements) {
  std::string grill = Station("Grill");
  Category("food");
  CategoryRoutes("food", {grill});
  Item("a", "food");
  Item("b");
  ItemRoutes("b", {grill});

  RecordingQuerier q(DB());
  // Six entries shrink to two ids: the three spellings of "a" become one after trimming, and the
  // blanks go.
  std::vector<std::string> ids{" a ", "a", "", "b", "a\t", "  "};
  auto got = repo_.ResolveKitchenStations(ctx_, q, ids);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE(got->contains("a") && got->contains("b")) << "keyed by the trimmed id";
  // One statement for item rules and one for category rules, each binding both ids. "a" is
  // answered by its category and "b" by its own rule, so both statements are needed here.
  EXPECT_EQ(q.Placeholders(), (std::vector<size_t>{2, 2}));

  for (const std::vector<std::string>& none : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    RecordingQuerier idle(DB());
    auto empty = repo_.ResolveKitchenStations(ctx_, idle, none);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(idle.statements.empty());
  }

  // Past one statement's share of ids, each chunk resolves on its own.
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) many.push_back(fmt::format("x{}", i));
  // The two real items sit on either side of the boundary at 500: "a" at position 10 in the first
  // chunk, "b" at 550 in the second. Both in the answer proves the chunks are merged and the later
  // one does not replace the earlier.
  many[550] = "b";
  many[10] = "a";
  RecordingQuerier big(DB());
  auto chunked = repo_.ResolveKitchenStations(ctx_, big, many);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->size(), 2u);
  // The 600 ids are still distinct, so they split into 500 and 100, with the item and category
  // statements of one chunk run before the next chunk starts.
  EXPECT_EQ(big.Placeholders(), (std::vector<size_t>{500, 500, 100, 100}));
}

TEST_F(KitchenStore, ReplacingRoutesIsAllOrNothing) {
  std::string s1 = Station("One");
  std::string s2 = Station("Two");
  Category("food");
  // Runs the same steps against both route tables through a pair of callbacks. "item-1" is not
  // created in this test: the base fixture's database already has it.
  struct Owner {
    std::string table, owner;
    std::function<Status(db::Querier&, std::string_view, std::vector<std::string>)> set;
    std::function<Result<std::vector<std::string>>(std::string_view)> get;
  } owners[] = {
      {"item_station_routes", "item-1",
       [&](db::Querier& q, std::string_view o, std::vector<std::string> ids) {
         return repo_.SetItemStationRoutes(ctx_, q, o, ids);
       },
       [&](std::string_view o) { return repo_.ItemStationRoutes(ctx_, DB(), o); }},
      {"category_station_routes", "food",
       [&](db::Querier& q, std::string_view o, std::vector<std::string> ids) {
         return repo_.SetCategoryStationRoutes(ctx_, q, o, ids);
       },
       [&](std::string_view o) { return repo_.CategoryStationRoutes(ctx_, DB(), o); }},
  };
  for (const auto& o : owners) {
    SCOPED_TRACE(o.table);
    auto routes = [&](std::string_view owner = {}) {
      auto got = o.get(owner.empty() ? std::string_view(o.owner) : owner);
      EXPECT_TRUE(got) << got.error();
      auto ids = got.value_or(std::vector<std::string>{});
      // Compared as a set because the order of the stored routes is not defined.
      return std::set<std::string>(ids.begin(), ids.end());
    };
    // Each step starts from the routes the one before left, so a refused step expects its
    // predecessor's set. In "a good one before it", the old routes are deleted and s2 goes in
    // before "ghost" fails; without a rollback the result would be {s2}, not {s1, s2}.
    struct Step {
      std::string name;
      std::vector<std::string> ids;
      bool refused;
      std::set<std::string> after;
    } steps[] = {
        {"blanks and repeats dropped", {" " + s1 + " ", s1, "", s2}, false, {s1, s2}},
        {"a station that does not exist", {"ghost"}, true, {s1, s2}},
        {"a good one before it", {s2, "ghost"}, true, {s1, s2}},
        {"one", {s2}, false, {s2}},
        {"all blank", {" ", ""}, false, {}},
        {"again", {s1}, false, {s1}},
        {"none", {}, false, {}},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      auto st = o.set(DB(), o.owner, s.ids);
      if (s.refused) {
        ASSERT_FALSE(st);
        EXPECT_TRUE(Is(st.error(), ErrRouteTargetNotFound)) << st.error();
        EXPECT_EQ(st.error().message().rfind("replace " + o.table + ": insert: ", 0), 0u) << st.error();
      } else {
        EXPECT_TRUE(st) << st.error();
      }
      EXPECT_EQ(routes(), s.after);
    }

    // The station exists and the owner does not: the other half of ErrRouteTargetNotFound.
    auto missing = o.set(DB(), "nobody", {s1});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrRouteTargetNotFound)) << "an owner that does not exist";
    EXPECT_TRUE(routes("nobody").empty());

    // Inside a caller's transaction a refusal takes back its own delete and
    // leaves the transaction usable.
    ASSERT_TRUE(o.set(DB(), o.owner, {s1}));
    auto tx = DB().Begin(ctx_);
    ASSERT_TRUE(tx) << tx.error();
    // This change is not yet committed when the next call fails, so that call has to return to
    // {s2}, the state inside the transaction, and not to the {s1} committed before it.
    ASSERT_TRUE(o.set(*tx, o.owner, {s2}));
    auto refused = o.set(*tx, o.owner, {s1, "ghost"});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrRouteTargetNotFound));
    // The commit succeeding shows that the failure undid its own work alone and did not end the
    // caller's transaction.
    ASSERT_TRUE(tx->Commit());
    EXPECT_EQ(routes(), std::set<std::string>{s2});
  }
}

// The statements are raw SQL that bypasses the repo, so the counter must be moved by the database
// itself. A kitchen table added later needs the same treatment to pass a check like this.
TEST_F(KitchenStore, EveryKitchenWriteMovesTheAdminCounter) {
  Category("food");
  // The order matters: the station exists before a route names it, and the routes are gone before
  // it is deleted. The route updates write the value already there and must count all the same.
  const char* steps[] = {
      "INSERT INTO kitchen_stations (id, name) VALUES ('k1', 'Grill')",
      "UPDATE kitchen_stations SET name = 'Hot grill' WHERE id = 'k1'",
      "INSERT INTO item_station_routes (item_id, station_id) VALUES ('item-1', 'k1')",
      "UPDATE item_station_routes SET station_id = 'k1' WHERE item_id = 'item-1'",
      "DELETE FROM item_station_routes WHERE item_id = 'item-1'",
      "INSERT INTO category_station_routes (category_id, station_id) VALUES ('food', 'k1')",
      "UPDATE category_station_routes SET station_id = 'k1' WHERE category_id = 'food'",
      "DELETE FROM category_station_routes WHERE category_id = 'food'",
      "DELETE FROM kitchen_stations WHERE id = 'k1'",
  };
  for (const char* sql : steps) {
    SCOPED_TRACE(sql);
    int64_t before = Count("SELECT generation FROM sync_admin_version WHERE id = 1");
    Exec(sql);
    // Compares the difference, because the setup before the loop may have moved the counter
    // already. Each statement touches one row, and the step must be exactly 1.
    EXPECT_EQ(Count("SELECT generation FROM sync_admin_version WHERE id = 1") - before, 1);
  }
}

TEST_F(KitchenStore, OverridesAndCategoryRulesListEveryRule) {
  std::string grill = Station("Grill");
  std::string bar = Station("Bar");
  // Disabled before it is routed to: these lists show the rules as configured, so Bar must still
  // appear, unlike in ResolveKitchenStations.
  Disable(bar);
  Category("food");
  Category("drinks");
  Category("bare");
  CategoryRoutes("food", {grill});
  CategoryRoutes("drinks", {grill, bar});
  // Two items share the name "Tea", and the one with the later id is inserted first, so only the
  // tie-break on id puts t-a ahead of t-b.
  Item("t-b", "drinks", "Tea", "TEA-B");
  Item("t-a", "drinks", "Tea");
  Item("cake", "food", "Apple cake", "CAKE");
  Item("plain", "food", "Bun");
  ItemRoutes("t-b", {bar});
  ItemRoutes("t-a", {grill, bar});
  ItemRoutes("cake", {grill});
  // An inactive item keeps its rule and stays in the list.
  Exec("UPDATE items SET is_active = 0 WHERE id = 'cake'");

  auto overrides = repo_.ListItemStationOverrides(ctx_, DB());
  ASSERT_TRUE(overrides) << overrides.error();
  // "plain" is left out: it follows its category and has no rule of its own. ASSERT stops here on
  // a wrong size, before the loop indexes three entries.
  ASSERT_EQ(overrides->size(), 3u);
  struct Want {
    std::string id, name, sku;
    std::set<std::string> stations;
  } want[] = {{"cake", "Apple cake", "CAKE", {grill}}, {"t-a", "Tea", "", {grill, bar}}, {"t-b", "Tea", "TEA-B", {bar}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    const auto& o = (*overrides)[i];
    EXPECT_EQ(o.ItemID, want[i].id);
    EXPECT_EQ(o.Name, want[i].name);
    EXPECT_EQ(o.SKU, want[i].sku);
    EXPECT_EQ(std::set<std::string>(o.StationIDs.begin(), o.StationIDs.end()), want[i].stations);
  }

  auto all = repo_.AllCategoryStationRoutes(ctx_, DB());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 2u) << "a category without a rule has no entry";
  EXPECT_EQ(std::set<std::string>(all->at("drinks").begin(), all->at("drinks").end()),
            (std::set<std::string>{grill, bar}));
  // Compared directly as a list, since a single station has no order to worry about.
  EXPECT_EQ(all->at("food"), std::vector<std::string>{grill});
}

// Adds a small menu and sales to the store fixture. Food goes to the grill and drinks to the bar;
// "fries" is food but its own rule sends it to the bar, and "salad" has no category and reaches
// the grill by its own rule. Tests in this group rely on that layout.
class StationOrders : public KitchenStore {
 protected:
  void SetUp() override {
    KitchenStore::SetUp();
    grill_ = Station("Grill");
    bar_ = Station("Bar", "display", "");
    Category("food");
    Category("drinks");
    CategoryRoutes("food", {grill_});
    CategoryRoutes("drinks", {bar_});
    Item("burger", "food");
    Item("fries", "food");
    ItemRoutes("fries", {bar_});
    Item("cola", "drinks");
    Item("salad");
    ItemRoutes("salad", {grill_});
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('burger-xl', 'burger', 'XL', 900)");
  }
  // A completed sale at minute of 10:00 with one line per item ("@v" for
  // a line of the variant burger-xl, which names no item).
  void Sale(const std::string& receipt, int minute, std::vector<std::string> items, std::string_view order_status = "",
            std::string_view extra_sql = "") {
    // Ids derive from the receipt: receipt "a" gives sale "s-a" with lines "s-a-0", "s-a-1" and so
    // on. Tests use these ids in their own SQL.
    const std::string id = "s-" + receipt;
    // The minute sets created_at and so the place in a newest-first list. Sale type and status are
    // left to the column defaults; a test that needs others changes them through extra_sql.
    Exec("INSERT INTO sales (id, receipt_no, display_no, subtotal, total, created_at, order_status) "
         "VALUES (?, ?, ?, 100, 100, ?, ?)",
         id, receipt, "D" + receipt, fmt::format("2026-03-14T10:{:02}:00Z", minute), order_status);
    for (size_t i = 0; i < items.size(); ++i) {
      const bool variant = items[i] == "@v";
      // line_no counts from 1 while the id suffix counts from 0. A line fills either item_id or
      // variant_id and leaves the other NULL.
      Exec("INSERT INTO sale_lines (id, sale_id, line_no, item_id, variant_id, name_snapshot, quantity, unit_price, "
           "tax_rate_bp, tax_amount, total_before_tax, total_after_tax) VALUES (?, ?, ?, ?, ?, 'x', 1, 100, 0, 0, 100, "
           "100)",
           fmt::format("{}-{}", id, i), id, static_cast<int64_t>(i + 1),
           variant ? std::optional<std::string>() : std::optional<std::string>(items[i]),
           variant ? std::optional<std::string>("burger-xl") : std::optional<std::string>());
    }
    // The extra statement must have exactly one placeholder, which receives the sale's id.
    if (!extra_sql.empty()) Exec(extra_sql, id);
  }
  std::vector<std::string> Receipts(const std::string& station, int limit = 0) {
    auto got = repo_.ListRecentOrdersForStation(ctx_, DB(), station, limit);
    EXPECT_TRUE(got) << got.error();
    std::vector<std::string> out;
    for (const auto& o : got.value_or(std::vector<sales::OrderListEntry>{})) out.push_back(o.ReceiptNo);
    return out;
  }
  std::string grill_, bar_;
  // Every order of the test was made that morning.
  clock::ScopedPin pin_{ParseRFC3339("2026-03-14T12:00:00Z")->time};
};

// Open here means an order status of "", new, preparing or ready; collected and cancelled orders
// are gone, as are voided sales and returns. "mixed" shows at both stations because each finds a
// line of its own in it, while "variant-only" names no item and "unrouted" has no rule, so neither
// shows anywhere.
TEST_F(StationOrders, AStationSeesTheOpenOrdersOfItsItems) {
  Sale("own", 1, {"salad"});
  Sale("category", 2, {"burger"}, "ready");
  Sale("own-elsewhere", 3, {"fries"}, "preparing");
  Sale("collected", 4, {"burger"}, "collected");
  Sale("cancelled", 5, {"burger"}, "cancelled");
  Sale("voided", 6, {"burger"}, "", "UPDATE sales SET status = 'voided' WHERE id = ?");
  Sale("return", 7, {"burger"}, "", "UPDATE sales SET sale_type = 'return' WHERE id = ?");
  Sale("variant-only", 8, {"@v"});
  Sale("mixed", 9, {"cola", "burger"}, "new");
  Sale("unrouted", 10, {"item-1"});

  struct Case {
    std::string name, station;
    std::vector<std::string> want;
  } cases[] = {
      {"grill: own rule, category rule, newest first", grill_, {"mixed", "category", "own"}},
      {"bar: an item's own rule wins over its category's", bar_, {"mixed", "own-elsewhere"}},
      {"a station that does not exist", "ghost", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receipts(c.station), c.want);
  }

  Disable(grill_);
  EXPECT_TRUE(Receipts(grill_).empty()) << "a disabled station has none, whatever its routes";
  // Turned on again for the checks below, which read the grill's orders.
  ASSERT_TRUE(repo_.SetKitchenStationEnabled(ctx_, DB(), grill_, true));

  Exec("UPDATE sales SET display_no = NULL, kitchen_print_failed_at = '2026-03-14T10:09:30Z', "
       "order_status_updated_at = '2026-03-14T10:09:10Z' WHERE receipt_no = 'mixed'");
  // A limit of 1 keeps the newest order, "mixed", the one just edited.
  auto got = repo_.ListRecentOrdersForStation(ctx_, DB(), grill_, 1);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  const sales::OrderListEntry& o = (*got)[0];
  EXPECT_EQ(o.ReceiptNo, "mixed");
  EXPECT_EQ(o.DisplayNo, "mixed") << "no display number: the receipt number";
  EXPECT_EQ(o.Status, "new");
  EXPECT_EQ(o.StatusUpdatedAt, "2026-03-14T10:09:10Z");
  EXPECT_EQ(o.CreatedAt, "2026-03-14T10:09:00Z");
  EXPECT_EQ(o.KitchenPrintFailedAt, "2026-03-14T10:09:30Z");
  EXPECT_EQ(o.ReceiptPrintFailedAt, "");
  EXPECT_EQ(o.OrderType, "");
  auto bar = repo_.ListRecentOrdersForStation(ctx_, DB(), bar_, 0);
  ASSERT_TRUE(bar) << bar.error();
  ASSERT_EQ(bar->size(), 2u);
  EXPECT_EQ((*bar)[1].ReceiptNo, "own-elsewhere");
  // The helper puts "D" in front of the receipt number, which gives this odd word.
  EXPECT_EQ((*bar)[1].DisplayNo, "Down-elsewhere");
  EXPECT_EQ((*bar)[1].Status, "preparing");
}

// What the grill makes of each order: its own lines, with their choices,
// less what was refunded; the bar's lines and gift vouchers are not its.
TEST_F(StationOrders, AStationListsTheLinesItMakes) {
  // Routed to the grill through its category, so the item type is all that keeps it off the list.
  Item("gift", "food");
  Exec("UPDATE items SET item_type = 'gift_voucher' WHERE id = 'gift'");
  // Gives lines s-a-0 to s-a-4. Burger comes twice on purpose, to show which of two lines a return
  // is taken from.
  Sale("a", 1, {"burger", "cola", "salad", "gift", "burger"});
  Exec("UPDATE sale_lines SET name_snapshot = 'Burger', quantity = 2 WHERE id = 's-a-0'");
  Exec("UPDATE sale_lines SET name_snapshot = 'Salad' WHERE id = 's-a-2'");
  Exec("UPDATE sale_lines SET name_snapshot = 'Burger', quantity = 1 WHERE id = 's-a-4'");
  Exec("INSERT INTO sale_line_modifiers (id, sale_line_id, group_name_snapshot, option_name_snapshot, "
       "price_delta_minor) VALUES ('m1', 's-a-0', 'Cook', 'Medium', 0), ('m2', 's-a-0', 'Extra', 'Cheese', 50)");
  Sale("b", 2, {"burger"});
  // One return took two burgers back; another, voided, would have taken the salad.
  Sale("ret", 3, {"burger"}, "", "UPDATE sales SET sale_type = 'return' WHERE id = ?");
  // The returned quantity is a positive number on the return's own line, matched to the original
  // by item.
  Exec("UPDATE sale_lines SET quantity = 2 WHERE sale_id = 's-ret'");
  Sale("void", 4, {"salad"}, "", "UPDATE sales SET sale_type = 'return', status = 'voided' WHERE id = ?");
  // A link runs from the return (sale_id) to the sale it takes back from (original_sale_id).
  Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('k1', 's-ret', 's-a'), ('k2', 's-void', 's-a')");

  std::vector<std::string> receipts{"a", "b", "nope"};
  auto got = repo_.ListStationOrderLines(ctx_, DB(), grill_, receipts);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  // Burgers are 2 on the first line and 1 on the last. The return of 2 uses up the first line,
  // which disappears with its modifiers, and leaves the last at 1. The voided return takes
  // nothing, so the salad stays.
  EXPECT_EQ(got->at("a"), (std::vector<StationOrderLine>{{1, "Salad", {}}, {1, "Burger", {}}}))
      << "two of the three burgers went back, off the first line first";
  EXPECT_EQ(got->at("b"), (std::vector<StationOrderLine>{{1, "x", {}}}));

  // The return itself remains; without its link it no longer counts against order "a", and the
  // first burger line comes back with its choices.
  Exec("DELETE FROM sale_links WHERE id = 'k1'");
  got = repo_.ListStationOrderLines(ctx_, DB(), grill_, receipts);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("a"),
            (std::vector<StationOrderLine>{{2, "Burger", {"Medium", "Cheese"}}, {1, "Salad", {}}, {1, "Burger", {}}}));
  got = repo_.ListStationOrderLines(ctx_, DB(), bar_, receipts);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->at("a"), (std::vector<StationOrderLine>{{1, "x", {}}}));
  // Receipt "b" has a burger and nothing else, so for the bar it has no entry rather than an empty
  // list.
  EXPECT_EQ(got->count("b"), 0u);
}

TEST_F(StationOrders, AnOrderRefundedInFullLeavesTheStation) {
  Sale("a", 1, {"burger"});
  Sale("ret", 2, {"burger"}, "", "UPDATE sales SET sale_type = 'return' WHERE id = ?");
  // Checked before the link exists: an unlinked return takes nothing off, and the return is not
  // listed as an order either.
  EXPECT_EQ(Receipts(grill_), (std::vector<std::string>{"a"}));
  Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('k1', 's-ret', 's-a')");
  EXPECT_TRUE(Receipts(grill_).empty());
}

// 1.235 kg refunded as 0.5 and then the rest, as a till that took the
// difference of two doubles stored it: the parts add up to the line in
// thousandths, and the order leaves the station and the order board.
TEST_F(StationOrders, AWeighedLineRefundedInTwoPartsLeavesTheStation) {
  Sale("a", 1, {"burger"});
  Exec("UPDATE sale_lines SET quantity = 1.235 WHERE sale_id = 's-a'");
  Sale("ret1", 2, {"burger"}, "", "UPDATE sales SET sale_type = 'return' WHERE id = ?");
  Exec("UPDATE sale_lines SET quantity = 0.5 WHERE sale_id = 's-ret1'");
  Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('k1', 's-ret1', 's-a')");
  std::vector<std::string> receipts{"a"};
  auto lines = repo_.ListStationOrderLines(ctx_, DB(), grill_, receipts);
  ASSERT_TRUE(lines) << lines.error();
  // Lines are compared with ==, doubles included, so the quantity must be exactly the double
  // written 0.735. A bare subtraction that ended a hair below it would fail here.
  EXPECT_EQ(lines->at("a"), (std::vector<StationOrderLine>{{0.735, "x", {}}})) << "to the gram";
  Sale("ret2", 3, {"burger"}, "", "UPDATE sales SET sale_type = 'return' WHERE id = ?");
  // Rounded to thousandths this is 735, and 1235 - 500 - 735 leaves 0. Subtracted as doubles, a
  // tiny remainder could keep the order open for good.
  Exec("UPDATE sale_lines SET quantity = 0.7349999999999999 WHERE sale_id = 's-ret2'");
  Exec("INSERT INTO sale_links (id, sale_id, original_sale_id) VALUES ('k2', 's-ret2', 's-a')");
  EXPECT_TRUE(Receipts(grill_).empty());
  // The order board is a separate query in another repo and has to agree with the station's list
  // on when an order is finished.
  auto board = sales::OrderStatusRepo().ListRecentOrders(ctx_, DB(), 50);
  ASSERT_TRUE(board) << board.error();
  EXPECT_TRUE(std::none_of(board->begin(), board->end(), [](const auto& o) { return o.ReceiptNo == "a"; }));
  lines = repo_.ListStationOrderLines(ctx_, DB(), grill_, receipts);
  ASSERT_TRUE(lines) << lines.error();
  EXPECT_EQ(lines->count("a"), 0u);
}

TEST_F(StationOrders, TheListStopsAtItsLimit) {
  // One order a minute from 10:00 to 10:54, all before the pinned noon. The two-digit number keeps
  // the receipts easy to match to their minute.
  for (int i = 0; i < 55; ++i) Sale(fmt::format("R{:02}", i), i, {"burger"});
  auto all = Receipts(grill_, 0);
  ASSERT_EQ(all.size(), 50u) << "no limit: 50";
  EXPECT_EQ(all.front(), "R54");
  // The 50 newest of 55 are R54 down to R05; the five oldest, R04 to R00, fall off.
  EXPECT_EQ(all.back(), "R05");
  EXPECT_EQ(Receipts(grill_, -1).size(), 50u);
  EXPECT_EQ(Receipts(grill_, 3), (std::vector<std::string>{"R54", "R53", "R52"}));
}

}  // namespace
}  // namespace cv::kitchen

/*
 * Runs the audit repository against a test SQLite store, writing rows through the repository or by
 * plain SQL and reading them back through its lists, counts and summaries. The first tests pin
 * what the writers put in each column, including NULLs, refused rows and details that cannot be
 * encoded. The later ones cover entity labels, filters, page and export ceilings, the daily
 * summary and the count of unsigned sales. Expected lists depend on timestamps, so most rows carry
 * hand-picked instants on either side of a limit. Tests share the users that the fixture inserts,
 * and some steps rely on rows written earlier in the same test.
 */
#include "internal/audit/audit_repo.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_internal.h"
#include "internal/audit/entity_labels.h"
#include "internal/clock/clock.h"
#include "internal/dbtest/store_test.h"
#include "tests/support/times.h"

namespace cv::audit {
namespace {

using testsupport::At;

// Fixture with the repository under test and two users, ana and bo. Tests that need an actor use
// one of these ids, because the table's foreign key refuses an actor that is no user.
class AuditLog : public dbtest::StoreTest {
 protected:
  // The base set-up runs first, since Exec needs the store it prepares.
  void SetUp() override {
    StoreTest::SetUp();
    Exec(
        "INSERT INTO users (id, username, display_name, role) VALUES ('ana', 'ana', 'Ana', 'manager'), "
        "('bo', 'bo', 'Bo', 'cashier')");
  }
  // Inserts one row with empty JSON details and a generated id, so tests find such rows by action
  // or entity rather than by id. An empty actor is stored as NULL, which is why it passes the
  // foreign key. The ASSERT inside ends only this helper: the calling test is marked failed but
  // runs on.
  void Write(std::string_view actor, std::string_view entity_type, std::string_view entity_id, std::string_view action,
             std::string_view at) {
    auto st = repo_.InsertAudit(
        ctx_, DB(),
        {.ActorID = actor, .EntityType = entity_type, .EntityID = entity_id, .Action = action, .CreatedAt = at},
        nlohmann::json::object());
    ASSERT_TRUE(st) << st.error();
  }
  // Rows with ids a0, a1, … at one-second steps from at.
  void WriteMany(int n, std::string_view at) {
    // One recursive statement makes all the rows, which keeps thousands of them cheap. With n = 3
    // the counter gives 0, 1, 2 and so a0, a1, a2, the highest number being the newest. The seed
    // row is unconditional, so n = 0 would still insert a0.
    Exec(
        fmt::format("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {}) "
                    "INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) "
                    "SELECT 'a' || i, 'sale', 's' || i, 'complete', strftime('%Y-%m-%dT%H:%M:%SZ', '{}', '+' || i || "
                    "' seconds') FROM k",
                    n, at));
  }
  // Reduces a listing to its action names in the order returned, so a test can compare content and
  // sorting at once. A failed query is recorded as a test failure and yields an empty list.
  std::vector<std::string> Actions(const AuditFilters& f) {
    auto rows = repo_.ListAudit(ctx_, DB(), f);
    EXPECT_TRUE(rows) << rows.error();
    std::vector<std::string> out;
    for (const auto& e : rows.value_or(std::vector<AuditEntry>{})) out.push_back(e.Action);
    return out;
  }

  AuditRepo repo_;
};

TEST_F(AuditLog, TheWriterStoresWhatItIsGiven) {
  ASSERT_TRUE(repo_.InsertAudit(
      ctx_, DB(),
      {.EntityType = "settings", .EntityID = "-", .Action = "store_name_changed", .CreatedAt = "2025-03-01T09:15:02Z"},
      nullptr));
  // The keys are written here in the opposite order to the expected text: nlohmann's default
  // object keeps them sorted, so opening_cash comes out before register_id.
  nlohmann::json details = {{"register_id", "r1"}, {"opening_cash", 5000}};
  ASSERT_TRUE(repo_.InsertAuditElevated(ctx_, DB(),
                                        {.ActorID = "ana",
                                         .EntityType = "shift",
                                         .EntityID = "sh1",
                                         .Action = "open",
                                         .CreatedAt = "2025-03-01T09:16:00Z",
                                         .ID = "given-id"},
                                        "bo", details));
  // Newest first, so the shift row of 09:16:00 is at index 0 and the settings row of 09:15:02 at
  // index 1, although they were inserted the other way round.
  auto rows = repo_.ListAudit(ctx_, DB(), {});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (AuditEntry{"given-id", "ana", "Ana", "shift", "sh1", "open",
                                    R"({"opening_cash":5000,"register_id":"r1"})", "2025-03-01T09:16:00Z", "bo"}));
  const AuditEntry& first = (*rows)[1];
  // No id was given for this row, so the writer made one; 36 characters is the length of a UUID in
  // its hyphenated text form.
  EXPECT_EQ(first.ID.size(), 36u);
  // A nullptr passed as details becomes JSON null, which is stored as the four letters null and
  // not as an SQL NULL.
  EXPECT_EQ(first.DataJSON, "null");
  // quote() turns an SQL NULL into the word NULL, so it can be told from an empty string, which
  // would show as two quote marks. Without it, joining two NULLs would itself give NULL.
  EXPECT_EQ(
      Text("SELECT quote(actor_id) || quote(blocked_actor_id) FROM audit_log WHERE action = 'store_name_changed'"),
      "NULLNULL");

  // Each case breaks one constraint only: the first has a bad actor and leaves the id to be
  // generated, the second has a valid actor but reuses the id stored above. The full message is
  // compared, so both the operation prefix and SQLite's own text count.
  struct Case {
    std::string name, actor, id;
    std::string want;
  } refused[] = {
      {"an actor that is no user", "ghost", "", "insert audit_log: FOREIGN KEY constraint failed"},
      {"an id already used", "ana", "given-id", "insert audit_log: UNIQUE constraint failed: audit_log.id"},
  };
  for (const auto& c : refused) {
    auto st = repo_.InsertAudit(ctx_, DB(),
                                {.ActorID = c.actor,
                                 .EntityType = "shift",
                                 .EntityID = "sh1",
                                 .Action = "close",
                                 .CreatedAt = "2025-03-01T10:00:00Z",
                                 .ID = c.id},
                                nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }

  // Text that is not UTF-8 cannot be JSON: the row is kept, its details empty.
  nlohmann::json broken = {{"name", std::string("caf\xe9")}};
  ASSERT_TRUE(repo_.InsertAudit(
      ctx_, DB(),
      {.EntityType = "item", .EntityID = "i1", .Action = "cloud_item_saved", .CreatedAt = "2025-03-01T11:00:00Z"},
      broken));
  // The two quote marks show an empty string in the column, as opposed to NULL or the text null.
  EXPECT_EQ(Text("SELECT quote(data_json) FROM audit_log WHERE entity_id = 'i1'"), "''");

  {
    // The insert goes through the transaction instead of DB(), which shows that the writer uses
    // the connection it is handed. The inner scope ends the transaction object before the next
    // queries run.
    auto tx = fx_->db().Begin(ctx_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo_.InsertAudit(ctx_, *tx,
                                  {.ActorID = "ana",
                                   .EntityType = "till",
                                   .EntityID = "t1",
                                   .Action = "till_enrolled",
                                   .CreatedAt = "2025-03-01T12:00:00Z"},
                                  nullptr));
    ASSERT_TRUE(tx->Rollback());
  }
  EXPECT_FALSE(repo_.HasAuditEntry(ctx_, DB(), "till", "t1", "till_enrolled").value())
      << "rolled back with its transaction";
  EXPECT_TRUE(repo_.HasAuditEntry(ctx_, DB(), "shift", "sh1", "open").value());
  // The refused inserts above tried to store exactly this entry, so its absence also shows that
  // they left no row behind.
  EXPECT_FALSE(repo_.HasAuditEntry(ctx_, DB(), "shift", "sh1", "close").value());
}

// Details that are one text are stored as the JSON string the general writer
// stores for the same text, whatever its bytes: plain, quotes and
// backslashes, control characters, other scripts, and bytes that are not
// UTF-8 (stored as nothing, the row kept).
TEST_F(AuditLog, OneTextIsStoredAsTheGeneralWriterStoresIt) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "event_type=sale.completed, subscribers=0"},
      {"empty", ""},
      {"a quote and a backslash", R"(say "hi" \ there)"},
      {"a slash and the last printable byte", "a/b~"},
      {"control characters", "tab\there\nand\x01\x7f"},
      {"another script", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7"},
      {"not UTF-8", "bad \xff byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from an empty table, so the lookups by entity_id below match a single row
    // each.
    Exec("DELETE FROM audit_log");
    const AuditRecord general{.EntityType = "event", .EntityID = "general", .Action = "event_published",
                              .CreatedAt = "2026-03-01T09:00:00Z"};
    // Copying the record keeps the two writes alike in all but EntityID, which then tells the rows
    // apart.
    AuditRecord text = general;
    text.EntityID = "text";
    ASSERT_TRUE(repo_.InsertAudit(ctx_, DB(), general, nlohmann::json(c.text)));
    ASSERT_TRUE(repo_.InsertAuditText(ctx_, DB(), text, c.text));
    // Hex compares the stored bytes exactly, and keeps control characters readable if the
    // comparison fails.
    EXPECT_EQ(Text("SELECT hex(data_json) FROM audit_log WHERE entity_id = 'text'"),
              Text("SELECT hex(data_json) FROM audit_log WHERE entity_id = 'general'"));
  }
  // The table still holds the rows of the last case, so this check needs the case that is not
  // UTF-8 to stay at the end of the list.
  EXPECT_EQ(Text("SELECT data_json FROM audit_log WHERE entity_id = 'text'"), "");
}

TEST_F(AuditLog, RowsNameTheSaleAndTheItemTheyAreAbout) {
  // These rows build on an item with id item-1 and name Item one, which has to be in the store
  // before this test starts.
  Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('v-1', 'item-1', 'Large', 150)");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('sale-uuid-1', 'R-0001', 100, 100)");
  // The second movement has no item_id, so its item can be found only through the variant v-1,
  // which belongs to item-1.
  Exec("INSERT INTO stock_movements (id, item_id, variant_id, location_id, type, quantity) VALUES "
       "('mv-item', 'item-1', NULL, 'loc_main', 'receive', 5), ('mv-variant', NULL, 'v-1', 'loc_main', 'sale', -1)");
  struct {
    std::string type, id, label;
  } cases[] = {
      {"sale", "sale-uuid-1", "R-0001"},       // by the sale's id
      {"sale", "R-0001", "R-0001"},            // by its receipt number
      {"sale", "sale-gone", ""},               // archived or never stored
      {"inventory", "mv-item", "Item one"},    // a movement of an item
      {"inventory", "mv-variant", "Item one (Large)"},
      {"inventory", "mv-gone", ""},
      {"item", "item-1", "Item one"},
      {"shift", "item-1", ""},                 // another kind that happens to share an id
  };
  // The number in the action ties each row to its case. Row ids are generated and the rows share
  // one timestamp, so neither id nor position could do that.
  int n = 0;
  for (const auto& c : cases) {
    Write("", c.type, c.id, "case-" + std::to_string(n++), "2025-03-01T09:00:00Z");
  }
  auto rows = repo_.ListAudit(ctx_, DB(), {.Limit = 100});
  ASSERT_TRUE(rows) << rows.error();
  auto labels = EntityLabels(ctx_, DB(), *rows);
  ASSERT_TRUE(labels) << labels.error();
  for (int i = 0; i < n; ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.type + " " + c.id);
    const std::string action = "case-" + std::to_string(i);
    auto row = std::find_if(rows->begin(), rows->end(), [&](const AuditEntry& e) { return e.Action == action; });
    ASSERT_NE(row, rows->end());
    auto label = labels->find(row->ID);
    // Things without a label are left out of the map, so a missing key is compared as empty text.
    EXPECT_EQ(label == labels->end() ? "" : label->second, c.label);
  }
  // An empty span is valid input and gives an empty map, not an error.
  auto none = EntityLabels(ctx_, DB(), std::span<const AuditEntry>());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(AuditLog, FiltersNarrowTheList) {
  Write("ana", "user", "ana", "login", "2025-03-31T08:00:00Z");
  Write("bo", "user", "bo", "login_failed", "2025-03-31T12:00:01Z");
  Write("bo", "user", "bo", "LOGIN_LOCKED_OUT", "2025-03-31T23:59:59Z");
  Write("", "sale", "s1", "complete", "2025-04-01T00:00:00Z");
  Write("ana", "shift", "sh1", "logout_100%", "2025-03-30T10:00:00Z");
  // Stamps whose text sorts apart from their instant: an offset that moves
  // the day, SQLite's own default form and a fraction of a second.
  Write("", "till", "t1", "offset_late", "2025-04-01T01:30:00+02:00");
  // In UTC the three odd stamps are 23:30:00, 12:30:00 and 12:00:01.250, all on 31 March. So
  // offset_late belongs just below LOGIN_LOCKED_OUT at 23:59:59, though its text starts with 1
  // April, and fraction is expected ahead of login_failed at 12:00:01.
  Write("", "till", "t1", "space_form", "2025-03-31 12:30:00");
  Write("", "till", "t1", "fraction", "2025-03-31T12:00:01.250Z");

  // The wanted lists are complete and ordered, so a row too many, a row missing or a wrong
  // position fails the case. 14:00:00+02:00 is the same instant as 12:00:00Z, hence the equal
  // results of those two cases.
  struct Case {
    std::string name;
    AuditFilters f;
    std::vector<std::string> want;  // newest first
  } cases[] = {
      {"no filter, by instant",
       {},
       {"complete", "LOGIN_LOCKED_OUT", "offset_late", "space_form", "fraction", "login_failed", "login",
        "logout_100%"}},
      {"entity type", {.EntityType = "user"}, {"LOGIN_LOCKED_OUT", "login_failed", "login"}},
      {"actor", {.ActorID = "bo"}, {"LOGIN_LOCKED_OUT", "login_failed"}},
      {"action is a substring in any case", {.Action = "LOGIN"}, {"LOGIN_LOCKED_OUT", "login_failed", "login"}},
      {"a bare date as until takes the whole day",
       {.Until = "2025-03-31"},
       {"LOGIN_LOCKED_OUT", "offset_late", "space_form", "fraction", "login_failed", "login", "logout_100%"}},
      {"an instant as until", {.Until = "2025-03-31T12:00:00Z"}, {"login", "logout_100%"}},
      {"an until with an offset", {.Until = "2025-03-31T14:00:00+02:00"}, {"login", "logout_100%"}},
      {"since counts whole seconds",
       {.Since = "2025-03-31T12:00:01Z"},
       {"complete", "LOGIN_LOCKED_OUT", "offset_late", "space_form", "fraction", "login_failed"}},
      {"a bare date as since starts at midnight",
       {.Since = "2025-04-01"},
       {"complete"}},
      {"a since that is no time matches nothing", {.Since = "yesterday"}, {}},
      {"all together",
       {.EntityType = "user", .ActorID = "bo", .Action = "lock", .Since = "2025-03-31", .Until = "2025-03-31"},
       {"LOGIN_LOCKED_OUT"}},
      {"paging", {.Limit = 2, .Offset = 1}, {"LOGIN_LOCKED_OUT", "offset_late"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Actions(c.f), c.want) << c.name;

  // Checks the built condition itself: placeholders and arguments must keep the same order. The
  // action is wrapped in percent signs for LIKE, and a bare date gets the last second of its day.
  // Both sides of the time test pass through datetime(), so stamps in different forms compare as
  // instants.
  AuditWhere w = buildAuditWhere({.EntityType = "user", .Action = "log", .Until = "2025-03-31"});
  EXPECT_EQ(w.Clause, " WHERE a.entity_type = ? AND a.action LIKE ? AND datetime(a.created_at) <= datetime(?)");
  EXPECT_EQ(w.Args, (std::vector<db::Value>{"user", "%log%", "2025-03-31T23:59:59Z"}));
  EXPECT_EQ(buildAuditWhere({}).Clause, "");

  auto entries = repo_.ListAudit(ctx_, DB(), {.ActorID = "ana"}).value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ActorName, "Ana");
  // The sale row has no actor; it is still listed, with an empty name.
  EXPECT_EQ(repo_.ListAudit(ctx_, DB(), {.EntityType = "sale"}).value().at(0).ActorName, "");
  EXPECT_EQ(repo_.DistinctAuditEntityTypes(ctx_, DB()).value(), (std::vector<std::string>{"sale", "shift", "till", "user"}));
}

TEST_F(AuditLog, PagesAndExportsStopAtTheirCeilings) {
  // One row above the ceiling, a0 to a10000, is the smallest set that makes an export report more.
  WriteMany(kAuditExportCeiling + 1, "2025-01-01T00:00:00Z");
  // Limits outside 1 to 500 fall back to the default of 50 and are not clamped, so 501 gives 50
  // rows and not 500.
  struct Page {
    int64_t limit;
    size_t want;
  } pages[] = {{0, 50}, {-1, 50}, {501, 50}, {500, 500}, {1, 1}};
  for (const auto& p : pages) {
    EXPECT_EQ(repo_.ListAudit(ctx_, DB(), {.Limit = p.limit}).value().size(), p.want) << "limit " << p.limit;
  }

  // Were the offset of 7 applied, the first row would be a9993 and not a10000.
  auto all = repo_.ListAuditForExport(ctx_, DB(), {.Limit = 5, .Offset = 7});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->Entries.size(), static_cast<size_t>(kAuditExportCeiling)) << "paging does not apply";
  EXPECT_TRUE(all->More);
  EXPECT_EQ(all->Entries.front().ID, "a10000") << "newest first";

  // Removing the oldest row leaves exactly as many rows as the ceiling, the border where More must
  // turn false.
  Exec("DELETE FROM audit_log WHERE id = 'a0'");
  auto exact = repo_.ListAuditForExport(ctx_, DB(), {});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->Entries.size(), static_cast<size_t>(kAuditExportCeiling));
  EXPECT_FALSE(exact->More) << "exactly the ceiling is not more";

  // 02:46:38 is 9998 seconds after midnight, so a9998, a9999 and a10000 remain, as many as the
  // ceiling of 3 given here.
  auto filtered = listAuditForExportWithCeiling(ctx_, DB(), 3, {.Since = "2025-01-01T02:46:38Z"});
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->Entries.size(), 3u);
  EXPECT_FALSE(filtered->More) << "three rows, 9998 to 10000 seconds in";
}

TEST_F(AuditLog, TheSummaryCountsFromMidnightUTCOfTheFirstDay) {
  // The window is worked out from the current time, so the clock stays pinned for the whole test.
  // One day back from 2 March 15:00 starts at 1 March 00:00:00, not at 15:00, so the login at
  // 00:00:01 counts and the one at 23:59:59 on 28 February does not.
  clock::ScopedPin pin(At("2025-03-02T15:00:00Z"));
  Write("ana", "user", "ana", "login", "2025-03-01T00:00:01Z");  // yesterday, before this time of day
  Write("ana", "user", "ana", "login", "2025-03-02T09:00:00Z");
  Write("bo", "user", "bo", "login", "2025-03-02T09:30:00Z");
  Write("", "sale", "s1", "complete", "2025-03-02T10:00:00Z");
  Write("", "sale", "s2", "complete", "2025-03-02T11:00:00Z");
  Write("", "sale", "s3", "complete", "2025-03-02T12:00:00Z");
  Write("ana", "user", "ana", "login", "2025-02-28T23:59:59Z");  // before the window

  auto one = repo_.AuditActionSummary(ctx_, DB(), 1, 100);
  ASSERT_TRUE(one) << one.error();
  // Groups are sorted by count, largest first. The three sales form one group, because the entity
  // id is not part of the grouping.
  EXPECT_EQ(*one, (std::vector<AuditActionCount>{
                      {"", "sale", "complete", 3}, {"ana", "user", "login", 2}, {"bo", "user", "login", 1}}));
  EXPECT_EQ(repo_.AuditActionSummary(ctx_, DB(), 1, 1).value().size(), 1u);
  // Zero days starts the window at midnight of 2 March. Ana's count drops from 2 to 1 and ties
  // with Bo's, so index 1 holds a count of 1 whichever of them comes first.
  EXPECT_EQ(repo_.AuditActionSummary(ctx_, DB(), 0, 100).value().at(1).Count, 1) << "today only";
  nlohmann::json j = one->front();
  EXPECT_EQ(j.dump(), R"({"action":"complete","actor_id":"","count":3,"entity_type":"sale"})");
}

TEST_F(AuditLog, UnresolvedSigningGapsCountEachSaleOnce) {
  std::vector<std::string> actions = {"unsigned_fiscal_signing", "unsigned_fiscal_cannot_sign"};
  // An empty action list is accepted and counts nothing.
  EXPECT_EQ(repo_.CountUnresolvedAuditActionsSince(ctx_, DB(), "sale", {}, At("2025-03-01T00:00:00Z")).value(), 0);
  // Two different actions on s1 add up to one sale, since sales are counted and not rows.
  Write("", "sale", "s1", "unsigned_fiscal_signing", "2025-03-01T08:00:00Z");
  Write("", "sale", "s1", "unsigned_fiscal_cannot_sign", "2025-03-01T09:00:00Z");
  Write("", "sale", "s2", "unsigned_fiscal_signing", "2025-03-01T10:00:00Z");
  // A resolving row clears its sale whatever its own date: this one lies before the start of the
  // count, yet s2 is left out.
  Write("", "sale", "s2", "fiscal_signing_resolved", "2025-02-01T10:00:00Z");  // resolved, even before
  Write("", "sale", "s3", "unsigned_fiscal_signing", "2025-02-28T23:59:59Z");  // before the day
  Write("", "sale", "s4", "unsigned_override", "2025-03-01T11:00:00Z");
  Write("", "shift", "s5", "unsigned_fiscal_signing", "2025-03-01T11:00:00Z");
  // The day's start in another offset is the same instant.
  EXPECT_EQ(
      repo_.CountUnresolvedAuditActionsSince(ctx_, DB(), "sale", actions, At("2025-03-01T01:00:00+01:00")).value(), 1);
  // The earlier start lets s3 in beside s1, which makes 2. s2 stays resolved, s4 has an action
  // that was not asked for and s5 is a shift.
  EXPECT_EQ(repo_.CountUnresolvedAuditActionsSince(ctx_, DB(), "sale", actions, At("2025-02-01T00:00:00Z")).value(), 2);
}

}  // namespace
}  // namespace cv::audit

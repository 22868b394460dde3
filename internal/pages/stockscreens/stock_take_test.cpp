/*
 * Drives the stock-take sheet and its apply over HTTP against a small seeded catalogue, then reads
 * the tables back to see what was written. Each test pins the clock to one instant, which is also
 * the start a request gives by default, so the age of a count is exact. The fixture's helpers
 * build a request, post it and read the stock left. Cases of one test share its database, so a
 * loop whose cases write puts stock and movements back first.
 */
#include "internal/pages/stockscreens/stock_take.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/pages/stockscreens/inventory_page.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "internal/stock/stock_counts.h"
#include "internal/stock/stock_repo.h"

namespace cv::pages::stockscreens {
namespace {

using nlohmann::json;

// The limits on a start are tried as offsets from this instant, such as 49 hours before or a
// minute after. The parse result is dereferenced unchecked, so the literal must stay a valid RFC
// 3339 time.
const Time kStockTakeNow = ParseRFC3339("2026-03-14T12:00:00Z")->time;

// The seeded items stand for the ways of counting: tea by whole pieces, flour weighed, shirt only
// through its variants, bag with stock that is not tracked. At loc_main there are 5 tea, 2 flour
// and 4 shirt-l; shirt-s has no inventory row, so its count starts from nothing.
class StockTakeTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerInventoryAPI(router_, deps_, sale_services_);
    Serve();
    // Switches off the items already in the table. It must run before the inserts, or it would
    // switch off the test's own items too.
    Exec("UPDATE items SET is_active = 0");
    Exec("INSERT INTO items (id, name, sku, base_price, is_weighed) VALUES ('tea', 'Tea', 'T-1', 100, 0), "
         "('flour', 'Flour', 'F-1', 100, 1), ('shirt', 'Shirt', 'S-1', 100, 0)");
    Exec("INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('bag', 'Bag', 100, 1)");
    Exec("INSERT INTO item_variants (id, item_id, name, price) VALUES ('shirt-s', 'shirt', 'S', 100), "
         "('shirt-l', 'shirt', 'L', 100)");
    Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'tea', 'loc_main', 5), "
         "('i2', 'flour', 'loc_main', 2)");
    // A variant's stock stands under variant_id with no item_id, which is why Qty looks in both
    // columns.
    Exec("INSERT INTO inventory (id, variant_id, location_id, quantity) VALUES ('i3', 'shirt-l', 'loc_main', 4)");
  }
  // The ASSERT returns from this helper only; after a failed statement the calling test is marked
  // failed but runs on.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // Takes an item's id or a variant's. No rows give 0, while a failed read gives -999, which no
  // test expects, so it cannot pass for an empty shelf.
  double Qty(std::string_view id) {
    return fx_->db()
        .QueryRow(ctx_,
                  "SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE (item_id = ? OR variant_id = ?) "
                  "AND location_id = 'loc_main'",
                  id, id)
        .Get<double>()
        .value_or(-999);
  }
  // A failed read gives -1, so it cannot pass for "no counts written".
  int64_t Counts() {
    return fx_->db()
        .QueryRow(ctx_, "SELECT count(*) FROM stock_movements WHERE type = 'count'")
        .Get<int64_t>()
        .value_or(-1);
  }
  // A movement other than a count, as a sale or a delivery makes one.
  void Moved(std::string_view item, double qty, std::string_view type = "sale") {
    // The quantity is signed: -2 is two sold, 10 is a delivery of ten. Going through the repo
    // changes the stock along with the ledger, and the expected quantities rely on both.
    stock::StockMovementInput m{.ItemID = std::string(item), .LocationID = "loc_main", .Type = std::string(type),
                                .Quantity = qty};
    ASSERT_TRUE(stock::StockRepo().RecordStockMovement(ctx_, fx_->db(), m));
  }
  // The target is JSON rather than a number, so a case can send text or null. An empty variant
  // means the item itself.
  static json Line(std::string item, std::string variant, json target) {
    return {{"item_id", std::move(item)}, {"variant_id", std::move(variant)}, {"target", std::move(target)}};
  }
  // Leaves out started_after, so the apply has only started_at to go by unless a test adds the
  // mark to the returned object.
  json Request(json lines, std::string note = "", Time started = kStockTakeNow) {
    return {{"location_id", "loc_main"},
            {"started_at", FormatRFC3339UTC(started)},
            {"note", std::move(note)},
            {"lines", std::move(lines)}};
  }
  struct Answer {
    long status;
    json body;
    std::string raw;
    std::string trigger;
  };
  // The string form sends the body byte for byte, which the broken JSON and the bare exponent
  // need. An empty token means the manager's.
  Answer Apply(const std::string& body, const std::string& token = {}) {
    http::testing::CurlClient client;  // one per thread
    auto res = client.Do("POST", URL("/api/inventory/stock-take"), body,
                         {Cookie(token.empty() ? manager_token_ : token), "Content-Type: application/json",
                          "Accept: application/json"});
    // With exceptions off, a plain-text reply such as the cashier's 403 parses to a discarded
    // value instead of throwing; raw keeps the text for such replies.
    return {res.status, json::parse(res.body, nullptr, false), res.body, res.Header("HX-Trigger")};
  }
  Answer Apply(const json& body) { return Apply(body.dump()); }
};

// The delta is the count less the stock at the opening, and it is added to the stock as it is now.
// With 5 recorded, 2 sold and 3 counted, the stock is 3, the opening was 3 + 2 = 5, the delta is 3
// - 5 = -2, and 1 remains.
TEST_F(StockTakeTest, CountsAreTakenAtTheMomentTheSheetOpened) {
  clock::ScopedPin pin(kStockTakeNow);
  struct Case {
    std::string name;
    double sold_while_counting;
    double counted;
    double delta;
    double after;
  } cases[] = {
      {"counted what was recorded", 0, 5, 0, 5},
      {"sold while counting, counted the shelf as it was", 2, 5, 0, 3},
      {"sold while counting, two short on the shelf", 2, 3, -2, 1},
      {"found more than recorded", 0, 7.0, 2, 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Stock and movements go back together. The clock stands still, so a sale left from the case
    // before would still count as made since the opening and shift the next delta.
    Exec("UPDATE inventory SET quantity = 5 WHERE id = 'i1'");
    Exec("DELETE FROM stock_movements");
    // This sale falls in the same second as started_at, and the request has no ledger mark. The
    // second case expects delta 0 and 3 left, so a movement in that second must count as after the
    // opening.
    if (tc.sold_while_counting != 0) Moved("tea", -tc.sold_while_counting);
    const int64_t counts = Counts();
    auto a = Apply(Request(json::array({Line("tea", "", tc.counted)})));
    ASSERT_EQ(a.status, 200) << a.raw;
    // Expected for the unchanged cases as well: the event follows the apply, not a change of
    // stock.
    EXPECT_EQ(a.trigger, "stock-updated");
    const bool changed = tc.delta != 0;
    EXPECT_EQ(a.body["data"]["counted"], 1);
    EXPECT_EQ(a.body["data"]["changed"], changed ? 1 : 0);
    EXPECT_EQ(a.body["data"]["unchanged"], changed ? 0 : 1);
    EXPECT_DOUBLE_EQ(a.body["data"]["lines"][0]["delta"].get<double>(), tc.delta);
    EXPECT_EQ(Counts(), counts + (changed ? 1 : 0)) << "a count that changes nothing records nothing";
    EXPECT_DOUBLE_EQ(Qty("tea"), tc.after);
  }
  // An empty note records the reason "stock take" with the actor.
  auto reason = fx_->db()
                    .QueryRow(ctx_, "SELECT json_extract(data_json, '$.reason') || '/' || actor_id FROM audit_log "
                                    "WHERE entity_type = 'inventory' AND action = 'count'")
                    .Get<std::string>();
  // The loop clears stock_movements but not audit_log, so the entries of the cases that changed
  // stock are still there to read.
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "stock take/" + manager_);
}

// Movements are stamped to the second, and a sheet opened in the second of a
// delivery must not count the delivery twice: the sheet carries where the
// ledger stood, and the apply keeps only what moved after that.
TEST_F(StockTakeTest, ADeliveryInTheSecondTheSheetOpenedIsCountedOnce) {
  clock::ScopedPin pin(kStockTakeNow);
  Moved("tea", 10, "receive");  // 15 on the shelf
  // Opened after the delivery and before the sale, so the ledger mark it carries lies between the
  // two.
  auto sheet = Get("/ui/inventory/stock-take?location_id=loc_main", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  // Takes the text between the quotes after the first match of the name, or an empty string when
  // the sheet lacks the attribute.
  auto attr = [&](std::string_view name) {
    const std::string open = std::string(name) + "=\"";
    auto at = sheet.body.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return sheet.body.substr(at, sheet.body.find('"', at) - at);
  };
  const std::string after = attr("data-started-after");
  ASSERT_FALSE(after.empty()) << sheet.body;
  Moved("tea", -1);  // sold in the same second, after the sheet opened
  json body = Request(json::array({Line("tea", "", 15)}));  // the shelf as counted, before the sale
  body["started_at"] = attr("data-started-at");
  // Sent as the text found in the attribute, so the apply has to take the mark as a string of
  // digits.
  body["started_after"] = after;
  auto a = Apply(body);
  ASSERT_EQ(a.status, 200) << a.raw;
  // The stock is 14 and only the sale lies after the mark, so the opening was 14 + 1 = 15 and a
  // count of 15 changes nothing. By the second alone the delivery would count as later too: 14 - 9
  // = 5 at the opening and a delta of 10.
  EXPECT_DOUBLE_EQ(a.body["data"]["lines"][0]["delta"].get<double>(), 0);
  EXPECT_DOUBLE_EQ(Qty("tea"), 14) << "the delivery counted once, the sale kept";
}

TEST_F(StockTakeTest, EveryLineIsCheckedBeforeAnythingIsWritten) {
  clock::ScopedPin pin(kStockTakeNow);
  // Flour passes at 1.25 and fails at 1.2345. Tea at 1.2345 gets too_many_decimals, not
  // whole_number_required, so the decimals are judged first. Lines are duplicates when they name
  // the same variant, with or without its item, and the later one carries the error. An error's
  // number is the line's place in the request, counted from 0.
  struct Case {
    std::string name;
    json lines;
    std::vector<std::pair<int, std::string>> errors;  // empty: applied
  } cases[] = {
      {"weighed item to the gram", json::array({Line("flour", "", 1.25)}), {}},
      {"whole count of a variant", json::array({Line("", "shirt-l", 3), Line("shirt", "shirt-s", 2)}), {}},
      {"count as text", json::array({Line("tea", "", "4")}), {}},
      {"half a packet", json::array({Line("tea", "", 1.5)}), {{0, "whole_number_required"}}},
      {"four decimals",
       json::array({Line("tea", "", 1.2345), Line("flour", "", 1.2345)}),
       {{0, "too_many_decimals"}, {1, "too_many_decimals"}}},
      {"the same variant twice",
       json::array({Line("", "shirt-l", 3), Line("shirt", "shirt-l", 2)}),
       {{1, "duplicate"}}},
      {"an item counted per variant", json::array({Line("shirt", "", 3)}), {{0, "not_countable"}}},
      {"an untracked item", json::array({Line("bag", "", 3)}), {{0, "not_countable"}}},
      {"an unknown item", json::array({Line("nope", "", 3)}), {{0, "not_countable"}}},
      {"a variant under another item", json::array({Line("tea", "shirt-l", 3)}), {{0, "not_countable"}}},
      {"negative", json::array({Line("tea", "", -1)}), {{0, "target_invalid"}}},
      {"exponent", json::array({Line("tea", "", json::parse("1e2"))}), {{0, "target_invalid"}}},
      {"exponent as text", json::array({Line("tea", "", "1e2")}), {{0, "target_invalid"}}},
      {"infinity as text", json::array({Line("tea", "", "inf")}), {{0, "target_invalid"}}},
      {"no target", json::array({Line("tea", "", nullptr)}), {{0, "target_invalid"}}},
      {"too large", json::array({Line("tea", "", 1000001)}), {{0, "target_too_large"}}},
      {"largest", json::array({Line("tea", "", 1000000)}), {}},
      {"a bad line spoils the good ones",
       json::array({Line("flour", "", 3), Line("tea", "", 2.5)}),
       {{1, "whole_number_required"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Sets all rows, not just tea's, because cases here also apply flour and the shirts.
    Exec("UPDATE inventory SET quantity = 5");
    Exec("DELETE FROM stock_movements");
    // The exponent case must reach the server as written, not as 100.0.
    std::string body = Request(tc.lines).dump();
    // The swap goes by the case's name, so renaming the case in the table alone would send 100.0
    // and lose the exponent.
    if (tc.name == "exponent")
      body = R"({"location_id":"loc_main","started_at":")" + FormatRFC3339UTC(kStockTakeNow) +
             R"(","lines":[{"item_id":"tea","variant_id":"","target":1e2}]})";
    auto a = Apply(body);
    if (tc.errors.empty()) {
      EXPECT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.body["data"]["counted"], tc.lines.size());
      continue;
    }
    ASSERT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.body["error"]["code"], "invalid_lines");
    EXPECT_EQ(a.body["error"]["message"], l10n::T("en", "inventory.stocktake.error.invalid_lines").str());
    std::vector<std::pair<int, std::string>> got;
    for (const auto& l : a.body["error"]["lines"]) got.emplace_back(l["index"], l["code"]);
    // Compared as a whole list, so an extra error or a different order fails as a missing one
    // does.
    EXPECT_EQ(got, tc.errors);
    // The movements were cleared for this case, so 0 shows that its good lines were held back too,
    // such as the flour in the last case.
    EXPECT_EQ(Counts(), 0) << "nothing is written";
  }
}

// These requests fail as a whole, with no list of lines. A body that cannot be read as a request
// is answered with a bare text, the others with a code.
TEST_F(StockTakeTest, RequestsOutsideTheLimitsAreRefusedWhole) {
  clock::ScopedPin pin(kStockTakeNow);
  json many = json::array();
  // One line more than kStockTakeMaxLines, all for items that do not exist. The answer must be
  // too_many_lines, so the limit is judged before the items.
  for (int i = 0; i < 501; ++i) many.push_back(Line("nope-" + std::to_string(i), "", 1));
  json one = json::array({Line("tea", "", 1)});
  // Gives the table a location that exists but is no longer active, which must be refused.
  Exec("UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'");
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string code;  // the error's code, or its text for a plain one
  } cases[] = {
      {"no lines", Request(json::array()).dump(), 400, "no_lines"},
      {"501 lines", Request(many).dump(), 400, "too_many_lines"},
      {"49 hours old", Request(one, "", kStockTakeNow - std::chrono::hours(49)).dump(), 400, "started_at_invalid"},
      {"a minute ahead", Request(one, "", kStockTakeNow + std::chrono::minutes(1)).dump(), 400, "started_at_invalid"},
      {"no start", json{{"location_id", "loc_main"}, {"lines", one}}.dump(), 400, "started_at_invalid"},
      {"a ledger mark that is not a whole number",
       [&] { json b = Request(one); b["started_after"] = "12a"; return b.dump(); }(), 400, "started_at_invalid"},
      {"a negative ledger mark",
       [&] { json b = Request(one); b["started_after"] = -1; return b.dump(); }(), 400, "started_at_invalid"},
      {"201-character note", Request(one, std::string(201, 'n')).dump(), 400, "note_invalid"},
      {"note on two lines", Request(one, "shelf\nback").dump(), 400, "note_invalid"},
      {"note with a control character", Request(one, "shelf\x07").dump(), 400, "note_invalid"},
      {"retired location",
       json{{"location_id", "loc_wh"}, {"started_at", FormatRFC3339UTC(kStockTakeNow)}, {"lines", one}}.dump(), 400,
       "location_invalid"},
      {"not JSON", "{\"lines\":", 400, "invalid JSON"},
      {"lines not a list", R"({"location_id":"loc_main","lines":{}})", 400, "invalid JSON"},
      {"too big a body", std::string(262145, ' '), 400, "invalid JSON"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = Apply(tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    const json& err = a.body["error"];
    // Reads both shapes of error into one text, so the table needs a single column for them.
    EXPECT_EQ(err.is_string() ? err.get<std::string>() : err["code"].get<std::string>(), tc.code) << a.raw;
  }
  EXPECT_EQ(Counts(), 0);
  // 200 characters of any script, trimmed, pass.
  std::string arabic;
  // The letter takes two bytes in UTF-8, so the note has 200 characters in 400 bytes and passes
  // only if characters are counted.
  for (int i = 0; i < 200; ++i) arabic += "ع";
  // With the blanks the note is 204 characters long, so it must be trimmed before it is measured.
  auto ok = Apply(Request(one, "  " + arabic + "  "));
  EXPECT_EQ(ok.status, 200) << ok.raw;
}

// A start that cannot be right says why, so the person fixes what is wrong:
// a count started more than 48 hours ago is too old; a start after now, or
// past what the till's times hold (the year 2263), is a wrong clock; one that
// does not read is to be started again. None saves anything.
TEST_F(StockTakeTest, ARefusedStartSaysWhy) {
  clock::ScopedPin pin(kStockTakeNow);
  json one = json::array({Line("tea", "", 1)});
  struct Case {
    std::string started_at;
    std::string key;
  } cases[] = {
      {FormatRFC3339UTC(kStockTakeNow - std::chrono::hours(49)), "inventory.stocktake.error.started_at_invalid"},
      {FormatRFC3339UTC(kStockTakeNow + std::chrono::minutes(1)), "inventory.stocktake.error.started_at_future"},
      {"2263-01-01T09:00:00Z", "inventory.stocktake.error.started_at_future"},
      {"yesterday", "inventory.stocktake.error.started_at_unreadable"},
      {"", "inventory.stocktake.error.started_at_unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started_at);
    json body = Request(one);
    // Set as text because Request can only format a Time, and "yesterday" is none.
    body["started_at"] = c.started_at;
    auto a = Apply(body.dump());
    EXPECT_EQ(a.status, 400) << a.raw;
    // The code is the same for each of these starts; only the message tells them apart.
    EXPECT_EQ(a.body["error"]["code"], "started_at_invalid") << a.raw;
    EXPECT_EQ(a.body["error"]["message"], l10n::T("en", c.key).str()) << a.raw;
  }
  EXPECT_EQ(Counts(), 0);
}

TEST_F(StockTakeTest, TheRightThenTheMainTill) {
  clock::ScopedPin pin(kStockTakeNow);
  const std::string body = Request(json::array({Line("tea", "", 1)})).dump();
  auto cashier = Apply(body, cashier_token_);
  EXPECT_EQ(cashier.status, 403);
  // This refusal is plain text ending in a line break, so it is compared with raw and not looked
  // up in body.
  EXPECT_EQ(cashier.raw, l10n::T("en", "common.error.manager_or_admin_required").str() + "\n");
  auto sheet = Get("/ui/inventory/stock-take?location_id=loc_main", manager_token_, {"HX-Request: true"});
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  // A row's key is the item, a bar and the variant; nothing follows the bar when the item is
  // counted by itself.
  for (const char* key : {"data-key=\"tea|\"", "data-key=\"shirt|shirt-l\"", "data-key=\"flour|\"",
                          "data-started-at=\"", "data-max-lines=\"500\""}) {
    EXPECT_NE(sheet.body.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(sheet.body.find("data-key=\"bag|\""), std::string::npos) << "untracked items are not counted";
  EXPECT_EQ(sheet.body.find("data-key=\"shirt|\""), std::string::npos) << "an item with variants is counted per variant";
  auto bad = Get("/ui/inventory/stock-take?location_id=nope", manager_token_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, l10n::T("en", "inventory.stocktake.error.location_invalid").str() + "\n");

  // From here on the till follows another one. The sheet above had to be read first, since it is
  // refused from now on.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.local:8080"));
  auto replica = Apply(body);
  EXPECT_EQ(replica.status, 409);
  EXPECT_EQ(replica.body["error"]["code"], "replica_use_main");
  auto replica_sheet = Get("/ui/inventory/stock-take?location_id=loc_main", manager_token_);
  EXPECT_EQ(replica_sheet.status, 409);
  EXPECT_EQ(json::parse(replica_sheet.body)["error"]["code"], "replica_use_main");
  // Both refused applies counted 1, so a 5 here shows that neither was written.
  EXPECT_DOUBLE_EQ(Qty("tea"), 5);
}

// A sale that commits while the counts are applied falls wholly before or
// after them: the shelf counted 5 when the sheet opened and one sold, so 4
// remain either way.
TEST_F(StockTakeTest, ASaleRacingTheApplyIsNeverLost) {
  clock::ScopedPin pin(kStockTakeNow);
  // If the sale commits first, the apply finds 4 in stock and 1 sold since the opening, so the
  // delta is 0. If the apply commits first, the delta is 0 and the sale then takes 5 to 4.
  const std::string body = Request(json::array({Line("tea", "", 5)})).dump();
  // The scheduler decides which thread commits first, so repeated rounds give both orders a
  // chance.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Exec("UPDATE inventory SET quantity = 5 WHERE id = 'i1'");
    Exec("DELETE FROM stock_movements");
    Answer a;
    {
      // A jthread joins when it is destroyed, so the end of this block waits for both threads
      // before the answer and the stock are read.
      std::jthread count([&] { a = Apply(body); });
      std::jthread sale([&] {
        stock::StockMovementInput m{.ItemID = "tea", .LocationID = "loc_main", .Type = "sale", .Quantity = -1};
        EXPECT_TRUE(stock::StockRepo().RecordStockMovement(Context{}, fx_->db(), m));
      });
    }
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_DOUBLE_EQ(Qty("tea"), 4);
  }
}

// A sheet of hundreds of items: its first page and a control for the next,
// the pages joining up into the whole sheet; another search or category
// answers the sheet's table alone, so where counting started stays; and an
// apply takes lines from any page, the rows it checks them against read for
// its lines alone.
TEST_F(StockTakeTest, ASheetOfHundredsOfItemsComesAPageAtATime) {
  clock::ScopedPin pin(kStockTakeNow);
  // 47 and 130 share no factor, so each number from 000 to 129 is used once, in an order unlike
  // that of the ids: p001 is Pan 047. A sheet sorted by id would not pass for one sorted by name.
  for (int i = 0; i < 130; ++i) {
    Exec(fmt::format("INSERT INTO items (id, name, sku, base_price) VALUES ('p{0:03}', 'Pan {1:03}', 'P-{0}', 100)", i,
                     (i * 47) % 130));
  }
  // The repo's unpaged list is the measure for both the rows and their order.
  auto whole = stock::StockCountRepo().ListStockTakeRows(ctx_, fx_->db(), "loc_main");
  ASSERT_TRUE(whole);
  std::vector<std::string> want;
  for (const auto& r : *whole) want.push_back(r.ItemID + "|" + r.VariantID);
  auto keys = [](const std::string& body) {
    std::vector<std::string> out;
    static const std::regex key("data-testid=\"stock-take-row\" data-key=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), key); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  // Finds the address behind the control for the next page, or an empty string on the last one.
  // The markup writes & as &amp;, which a browser would undo before asking, so it is undone here.
  auto more = [](const std::string& body) {
    std::smatch m;
    if (!std::regex_search(body, m, std::regex("class=\"btn list-more\" hx-get=\"([^\"]+)\""))) return std::string();
    std::string url = m[1].str();
    for (size_t amp; (amp = url.find("&amp;")) != std::string::npos;) url.replace(amp, 5, "&");
    return url;
  };
  // Follows the control from page to page and returns the keys of all pages joined, with the body
  // of the first page only.
  auto walk = [&](const std::string& first) {
    auto res = Get(first, manager_token_, {"HX-Request: true"});
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> got = keys(res.body);
    EXPECT_LE(got.size(), 80u) << "a page, not the whole sheet";
    for (std::string url = more(res.body); !url.empty();) {
      auto next = Get(url, manager_token_, {"HX-Request: true"});
      EXPECT_EQ(next.status, 200) << url;
      EXPECT_EQ(next.body.find("data-started-at"), std::string::npos) << "a later page is rows alone";
      auto rows = keys(next.body);
      EXPECT_FALSE(rows.empty()) << url;
      // A page without rows could still offer a next one, and the walk might then never end.
      if (rows.empty()) break;
      got.insert(got.end(), rows.begin(), rows.end());
      url = more(next.body);
    }
    return std::pair{got, res.body};
  };
  auto [sheet, body] = walk("/ui/inventory/stock-take?location_id=loc_main");
  // Equality catches a row lost, repeated or out of place where two pages meet.
  EXPECT_EQ(sheet, want);
  EXPECT_NE(body.find("data-started-at"), std::string::npos);
  // The plus stands for a blank. The names have three digits, so "pan 1" should find the 30 from
  // Pan 100 to Pan 129.
  auto [pans, table] = walk("/ui/inventory/stock-take/rows?location_id=loc_main&q=pan+1");
  std::vector<std::string> ones;
  for (const auto& r : *whole) {
    if (r.Name.starts_with("Pan 1")) ones.push_back(r.ItemID + "|" + r.VariantID);
  }
  EXPECT_EQ(pans, ones);
  EXPECT_TRUE(
      table.starts_with("<table class=\"data-table stock-take-sheet\" data-stock-take-sheet data-query=\"pan 1\""))
      << "the sheet's table alone: " << table.substr(0, 120);
  EXPECT_EQ(table.find("data-started-at"), std::string::npos);
  auto none = Get("/ui/inventory/stock-take/rows?location_id=loc_main&q=nothing", manager_token_);
  EXPECT_NE(none.body.find("stock-take-no-matches"), std::string::npos);
  EXPECT_EQ(Get("/ui/inventory/stock-take/rows?location_id=nowhere", manager_token_).status, 400);
  EXPECT_EQ(Get("/ui/inventory/stock-take/rows?location_id=loc_main&offset=x", manager_token_).status, 400);
  EXPECT_EQ(Get("/ui/inventory/stock-take/rows?location_id=loc_main", cashier_token_).status, 403);

  // The last item by name, far past the first page, and a variant named by itself.
  auto a = Apply(Request(json::array({Line(whole->back().ItemID, "", 3), Line("", "shirt-s", 2)})));
  ASSERT_EQ(a.status, 200) << a.raw;
  // Both counts differ from the stock; shirt-s had none and goes to 2.
  EXPECT_EQ(a.body["data"]["changed"], 2);
  EXPECT_DOUBLE_EQ(Qty(whole->back().ItemID), 3);
  EXPECT_DOUBLE_EQ(Qty("shirt-s"), 2);
  auto bad = Apply(Request(json::array({Line("tea", "shirt-l", 1), Line("bag", "", 1)})));
  ASSERT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(bad.body["error"]["lines"],
            json::parse(R"([{"index":0,"code":"not_countable"},{"index":1,"code":"not_countable"}])"))
      << "a variant under another item, an item whose stock is not tracked";
}

}  // namespace
}  // namespace cv::pages::stockscreens

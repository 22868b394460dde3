/*
 * Sends requests to the data management routes over HTTP and checks the status, the envelope text
 * and what is left in the fixture's database. Each test starts with the fixture setting up the
 * settings store and two empty baskets, registering the routes and then serving. Tests put rows
 * into the database directly, and some swap a collaborator such as the payment bus or the export
 * plug-ins between requests. A destructive act is usually posted twice: without a PIN, which must
 * bring the prompt and change nothing, then with override_pin, which carries it out or meets a
 * refusal.
 */
#include "internal/pages/dataapi/data_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/fiscal/register_de.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/payments/payments_testing.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"
#include "internal/pages/export_plugins.h"
#include "internal/pages/fake_deps_parts_test.h"

namespace cv::pages::dataapi {
namespace {

// The routes were given references to deps_, plugins_ and sale_services_ at registration and look
// at them again on later requests. That is why a test can assign a new basket, bus or export fake
// to a member after SetUp and have the next request meet it. The assignments take no lock, so make
// them between requests, not while one is running.
class DataAPITest : public testing::PagesTest {
 protected:
  // The base SetUp has to run first, as the settings store is built on fx_'s database. Routes are
  // registered before Serve, so the server starts with them in place.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    FreshBaskets();
    registerDataAPI(router_, deps_, plugins_, sale_services_);
    Serve();
  }
  // An installed plug-in with the permissions granted.
  void Installed(std::string_view plugin, std::vector<std::string_view> permissions) {
    // The plug-in rows use INSERT OR IGNORE, so the same plug-in may be set up again to add a
    // grant. The permission row is a plain INSERT with an id made from both names, such as
    // p1/sales:read, so give each grant once. The names go into the SQL text as they are and must
    // hold no quote.
    Exec(fmt::format("INSERT OR IGNORE INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                     "sha256, min_pos_version, api_version, published_at) VALUES ('{0}', '1.0.0', '{0}', 'wasm', "
                     "'plugin.wasm', 'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', "
                     "'2026-01-01T00:00:00Z')",
                     plugin));
    Exec(fmt::format("INSERT OR IGNORE INTO plugins (id, name, version, entrypoint, runtime) VALUES ('{0}', '{0}', "
                     "'1.0.0', 'plugin.wasm', 'wasm')",
                     plugin));
    for (auto p : permissions) {
      Exec(fmt::format("INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('{0}/{1}', '{0}', "
                       "'{1}', 1)",
                       plugin, p));
    }
  }
  // Replaces both engines instead of emptying them, so a reference taken from *deps_.Engine
  // earlier must not be used afterwards.
  void FreshBaskets() {
    deps_.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
    deps_.KioskEngine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{}, nullptr));
  }
  // A failing statement marks the test as failed but returns from this helper alone; the test
  // itself runs on. Where later steps make no sense without the row, the tests call the database
  // inside their own ASSERT_TRUE.
  void Exec(const std::string& sql) {
    auto res = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(res) << sql << ": " << res.error().message();
  }
  // Meant for queries that give a row even on an empty table, as SELECT COUNT(*) does.
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value(); }
  // The day is part of both id and receipt number (s1-2026-03-14, 9-000000001-2026-03-14), so
  // batches for different days can stand side by side. A second call for the same day would repeat
  // the ids, so delete the earlier sales first. The counter starts with a row for 1 before it
  // looks at n, so n must be at least 1.
  void Sales(int n, std::string_view day = "2026-03-14") {
    Exec(fmt::format("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {0}) "
                     "INSERT INTO sales (id, receipt_no, status, sale_type, created_at, local_date, subtotal, total) "
                     "SELECT 's' || i || '-{1}', printf('9-%09d', i) || '-{1}', 'completed', 'sale', "
                     "'{1}T10:00:00Z', '{1}', 100, 100 FROM k",
                     n, day));
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value. Indexing that by
  // key would throw, so callers that do so rely on the answer being an object.
  static nlohmann::json Body(const http::testing::CurlResult& res) {
    return nlohmann::json::parse(res.body, nullptr, false);
  }
  // An answer without an error text comes back whole in angle brackets, so a failed comparison
  // shows what was really sent.
  static std::string ErrorText(const http::testing::CurlResult& res) {
    auto j = Body(res);
    return j.is_object() && j["error"].is_string() ? j["error"].get<std::string>() : "<" + res.body + ">";
  }
  // The prompt comes with status 200, just like a finished act, so the status alone can't tell
  // them apart; the header does.
  static bool Prompted(const http::testing::CurlResult& res) {
    return res.status == 200 && res.Header("X-CV-Response") == "elevation-prompt";
  }
  // The name is copied before item_id is moved into the line; the other way round it would be
  // taken from a moved-from string. The clean-up finds a basket line by its ItemID, which has to
  // equal the id of the row in items.
  void AddToBasket(pos::Service& engine, std::string item_id) {
    pos::BasketLine line;
    line.Name = item_id;
    line.ItemID = std::move(item_id);
    line.Qty = 1;
    // The basket is what the test reads back; this step's own answer is not under test.
    (void)engine.AddLineWithModifiers({}, 1, std::move(line));
  }
};

// The cashier sends a manager's valid PIN along and is still refused, so a typed PIN does not
// stand in for the missing permission.
TEST_F(DataAPITest, EveryRouteNeedsDataManagement) {
  struct Case {
    std::string method, path, error;
  } cases[] = {
      {"POST", "/api/data/reset-transactions", "manager only"},
      {"GET", "/api/data/reset-archives", "manager only"},
      {"POST", "/api/data/reset-archives/b1/restore", "manager only"},
      {"POST", "/api/data/reset-archives/b1/purge", "Only a manager can delete archives."},
      {"GET", "/api/data/customers", "manager only"},
      {"POST", "/api/data/customers/erase", "manager only"},
      {"GET", "/api/data/obsolete-items", "manager only"},
      {"POST", "/api/data/cleanup-catalog", "manager only"},
      {"POST", "/api/data/export", "manager only"},
  };
  for (const auto& c : cases) {
    auto res = client_.Do(c.method, URL(c.path), "override_pin=2222",
                          {Cookie(cashier_token_), "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(res.status, 403) << c.path;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    // Compared as exact text: compact JSON with data before error, and one newline at the end.
    EXPECT_EQ(res.body, nlohmann::json({{"data", nullptr}, {"error", c.error}}).dump() + "\n") << c.path;
  }
}

// A till that follows a main till keeps what the main till has not taken
// yet, and says so in the manager's language.
TEST_F(DataAPITest, AResetKeepsSalesTheMainTillHasNotTaken) {
  Sales(2);
  // With a main till's address set, this till counts as a following one, and the reset starts to
  // look at what has been pushed.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://10.0.0.2:8443')"));
  auto refused = PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("has sales its main till has not received yet"), std::string::npos) << refused.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 2);
  // Moving the cursor up to the highest outbox sequence of a sale counts both sales as taken, so
  // the very same request now goes through.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO settings (key, value) SELECT 'sync.push_cursor', MAX(seq) FROM "
                                   "sync_push_outbox WHERE kind = 'sale'"));
  ASSERT_EQ(PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "2222"}}).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
}

TEST_F(DataAPITest, AResetNeedsAPINTypedForItAndNamesWhoApproved) {
  Sales(3);
  auto prompt = PostForm("/api/data/reset-transactions", manager_token_, {});
  EXPECT_TRUE(Prompted(prompt)) << prompt.body;
  EXPECT_NE(prompt.body.find("#data-reset-msg"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 3);
  // A wrong PIN brings the prompt again rather than an error, so the count is what proves that
  // nothing was archived.
  EXPECT_TRUE(Prompted(PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "9999"}})));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 3);

  // Another manager's PIN: that manager acts for the one signed in.
  auto reset = PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "3333"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  auto data = Body(reset)["data"];
  EXPECT_EQ(data["archived"], 3);
  EXPECT_NE(data["message"].get<std::string>().find("archived 3 sales"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  auto rows = AuditRows("transaction_history_reset");
  ASSERT_EQ(rows.size(), 1u);
  // The audit row names the owner of the PIN as the actor and the signed-in manager as the one
  // acted for. With one's own PIN the second field stays empty.
  EXPECT_EQ(rows[0].ActorID, admin_);
  EXPECT_EQ(rows[0].BlockedActorID, manager_);

  // One's own PIN: no one acts for anyone.
  ASSERT_EQ(PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "2222"}}).status, 200);
  rows = AuditRows("transaction_history_reset");
  ASSERT_EQ(rows.size(), 2u);
  // Collected into a set so that the check does not depend on the order in which the two rows are
  // returned.
  std::set<std::pair<std::string, std::string>> who;
  for (const auto& row : rows) who.insert({row.ActorID, row.BlockedActorID});
  EXPECT_EQ(who, (std::set<std::pair<std::string, std::string>>{{admin_, manager_}, {manager_, ""}}));

  auto list = Get("/api/data/reset-archives", manager_token_);
  ASSERT_EQ(list.status, 200);
  auto batches = Body(list)["data"]["batches"];
  // The second reset found no sales and still left a batch of its own, which makes two.
  ASSERT_EQ(batches.size(), 2u);
  std::string full = data["batch_id"];
  // Without this flag a list lacking the batch would pass, since the loop would then check
  // nothing.
  bool found = false;
  for (const auto& b : batches) {
    if (b["id"] != full) continue;
    found = true;
    EXPECT_EQ(b["sales_count"], 3);
    EXPECT_EQ(b["purgeable"], false);
    // Just the length is checked: ten characters, as in YYYY-MM-DD.
    EXPECT_EQ(b["retained_until"].get<std::string>().size(), 10u);
  }
  EXPECT_TRUE(found);

  // The kept batch is inside its retention window; the empty one goes.
  auto purge = PostForm("/api/data/reset-archives/" + full + "/purge", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(purge.status, 409);
  EXPECT_NE(ErrorText(purge).find("must be kept by law until"), std::string::npos) << purge.body;
  // Takes whichever of the two batches is not the full one, so the order of the list does not
  // matter.
  std::string empty = batches[0]["id"] == full ? batches[1]["id"] : batches[0]["id"];
  auto gone = PostForm("/api/data/reset-archives/" + empty + "/purge", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(Body(gone)["data"]["message"], "Archive deleted for good.");
}

TEST_F(DataAPITest, ArchiveRefusalsKeepTheirOwnStatus) {
  Sales(1);
  auto reset = PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "2222"}});
  std::string batch = Body(reset)["data"]["batch_id"];
  struct Case {
    std::string path;
    long status;
    std::string error;
  } cases[] = {
      {"/api/data/reset-archives/nope/restore", 404, "reset archive batch not found"},
      {"/api/data/reset-archives/nope/purge", 404, "This archive no longer exists."},
  };
  for (const auto& c : cases) {
    // Even an unknown batch gets the prompt first; whether it exists is told after the PIN.
    EXPECT_TRUE(Prompted(PostForm(c.path, manager_token_, {}))) << c.path;
    auto res = PostForm(c.path, manager_token_, {{"override_pin", "2222"}});
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(ErrorText(res), c.error);
  }
  // Traded since: the archive stays where it is.
  Sales(1, "2026-03-15");
  auto traded = PostForm("/api/data/reset-archives/" + batch + "/restore", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(traded.status, 409);
  // With the later sale gone the restore goes through, which also shows that the 409 before it
  // left the archive usable.
  Exec("DELETE FROM sales");
  auto restored = PostForm("/api/data/reset-archives/" + batch + "/restore", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Body(restored)["data"]["message"], "restored 1 sales and related records");
}

TEST_F(DataAPITest, ErasingACustomer) {
  Exec("INSERT INTO customers (id, name, phone) VALUES ('c1', 'Anna', '0123'), ('c2', 'Bert', '')");
  auto search = Get("/api/data/customers?q=ann", manager_token_);
  // The lower-case "ann" finds "Anna", so the search ignores case here. An empty email is sent as
  // an empty string, not left out.
  EXPECT_EQ(Body(search)["data"]["customers"],
            nlohmann::json::parse(R"([{"id":"c1","name":"Anna","phone":"0123","email":""}])"));
  // A search without a match gives null rather than an empty array, and whoever reads the list has
  // to cope with that. Without q both customers are listed.
  EXPECT_TRUE(Body(Get("/api/data/customers?q=zed", manager_token_))["data"]["customers"].is_null());
  EXPECT_EQ(Body(Get("/api/data/customers", manager_token_))["data"]["customers"].size(), 2u);

  // An id of blanks is refused with 400 at once, though no PIN was sent: the id is checked before
  // the prompt.
  auto blank = PostForm("/api/data/customers/erase", manager_token_, {{"id", "  "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(ErrorText(blank), "customer id required");

  // The id is trimmed before it is used: " c1 " shows up as c1 in the question and in the hidden
  // field that the prompt sends back with the PIN.
  auto prompt = PostForm("/api/data/customers/erase", manager_token_, {{"id", " c1 "}});
  EXPECT_TRUE(Prompted(prompt));
  EXPECT_NE(prompt.body.find("Erase the personal data of customer c1. Invoices already issued"), std::string::npos)
      << prompt.body;
  EXPECT_NE(prompt.body.find("name=\"id\" value=\"c1\""), std::string::npos);

  auto unknown = PostForm("/api/data/customers/erase", manager_token_, {{"id", "zz"}, {"override_pin", "2222"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(ErrorText(unknown), "customer not found");
  // A plug-in that keeps customers hears of the erasure; one that fails it
  // leaves the erasure standing.
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  bus->Subscribe("customer.erased", {.refusal = "cannot erase"});
  sale_services_.PaymentBus = bus;
  auto erased = PostForm("/api/data/customers/erase", manager_token_, {{"id", "c1"}, {"override_pin", "2222"}});
  EXPECT_EQ(erased.status, 200);
  EXPECT_EQ(Body(erased)["data"]["message"], "customer erased");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE id = 'c1'"), 0);
  auto calls = bus->Calls();
  ASSERT_EQ(calls.size(), 1u) << "neither the prompt nor the unknown customer is announced";
  EXPECT_EQ(calls[0].event, "customer.erased");
  // The plug-in is told the id alone; name and phone are not part of the announcement.
  EXPECT_EQ(nlohmann::json::parse(calls[0].payload), nlohmann::json::parse(R"({"customer_id":"c1"})"));
}

// An erasure or a reset the full disk stops is refused 507 with the storage
// text, where it said "Something went wrong", and nothing of it is done.
TEST_F(DataAPITest, AFullDiskIsNamedAsTheStorageFailing) {
  Exec("INSERT INTO customers (id, name, phone) VALUES ('c1', 'Anna', '0123')");
  Exec("INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s1', 'R-1', 100, 100)");
  FillTheDiskFor("customers");
  FillTheDiskFor("sales");
  // The PIN is sent right away, so the request gets past the prompt and it is the write that
  // fails.
  auto erased = PostForm("/api/data/customers/erase", manager_token_, {{"id", "c1"}, {"override_pin", "2222"}});
  EXPECT_EQ(erased.status, 507) << erased.body;
  EXPECT_EQ(ErrorText(erased), l10n::T("en", "common.error.storage").str());
  auto reset = PostForm("/api/data/reset-transactions", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(reset.status, 507) << reset.body;
  EXPECT_EQ(ErrorText(reset), l10n::T("en", "common.error.storage").str());
  FreeTheDisk();
  // The name is checked as well, because a half-done erasure that blanked it would still leave one
  // row to count.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE id = 'c1' AND name = 'Anna'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
}

// Customers and the catalogue are shop data: a till that follows a main till
// erases nobody and removes no item itself (its copy would come back with the
// next pull). With the main till out of reach each act is refused after the
// PIN and nothing changes.
TEST_F(DataAPITest, AFollowingTillChangesNoShopDataOfItsOwn) {
  Exec("INSERT INTO customers (id, name, phone) VALUES ('c1', 'Anna', '0123')");
  Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Old', 100, 0)");
  auto bus = std::make_shared<payments::testing::ScriptedBus>();
  // The subscriber has no refusal set, so an empty call list at the end means that nothing was
  // announced, not that an announcement failed.
  bus->Subscribe("customer.erased", {});
  sale_services_.PaymentBus = bus;
  deps_.Settings = std::make_shared<settings::Store>(fx_->db());
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://main.example:8443"));
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> form;
    std::string said;
  } cases[] = {{"/api/data/customers/erase", {{"id", "c1"}}, "customers are erased on the main till"},
               {"/api/data/cleanup-catalog", {}, "change the catalog when"}};
  // Taken by non-const reference because the loop adds the PIN to the case's own form between the
  // first request and the second.
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(Prompted(PostForm(c.path, manager_token_, c.form)));
    c.form.emplace_back("override_pin", "2222");
    auto refused = PostForm(c.path, manager_token_, c.form);
    EXPECT_EQ(refused.status, 502) << refused.body;
    EXPECT_NE(ErrorText(refused).find("Can't reach the main till — " + c.said), std::string::npos) << refused.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE id = 'c1' AND name = 'Anna'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items WHERE id = 'old'"), 1);
  // A refused erasure must not leave an audit row either, or the log would report something that
  // did not happen.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'customer_erased'"), 0);
  EXPECT_TRUE(bus->Calls().empty());
}

TEST_F(DataAPITest, CatalogueCleanUpStopsAtALiveBasket) {
  // Neither item has been used; they differ in is_active alone. So "old" is always a candidate for
  // removal, and "live" becomes one when include_active is set.
  Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Old', 100, 0), ('live', 'Live', 100, 1)");
  auto preview = Body(Get("/api/data/obsolete-items", manager_token_))["data"]["items"];
  EXPECT_EQ(preview, nlohmann::json::parse(R"([{"ID":"old","SKU":"","Name":"Old"}])"));
  EXPECT_EQ(Body(Get("/api/data/obsolete-items?include_active=1", manager_token_))["data"]["items"].size(), 2u);

  // The third case puts the active item in the basket and asks for active ones too, so it blocks.
  // The same item without include_active does not, as the part after the loop shows.
  struct Case {
    bool kiosk;
    std::string item, include_active, error;
  } cases[] = {
      {false, "old", "", "An item that would be removed is in the sale screen's basket."},
      {true, "old", "", "An item that would be removed is in the kiosk's basket."},
      {false, "live", "1", "An item that would be removed is in the sale screen's basket."},
  };
  for (const auto& c : cases) {
    AddToBasket(c.kiosk ? *deps_.KioskEngine : *deps_.Engine, c.item);
    // Refused before any PIN is asked.
    auto res = PostForm("/api/data/cleanup-catalog", manager_token_, {{"include_active", c.include_active}});
    EXPECT_EQ(res.status, 409) << c.item;
    EXPECT_NE(ErrorText(res).find(c.error), std::string::npos) << ErrorText(res);
    // Empties both baskets, so that one case's item can't cause the refusal expected from the
    // next.
    FreshBaskets();
  }
  // An active item in the basket does not stop a clean-up of inactive ones.
  AddToBasket(*deps_.Engine, "live");
  auto prompt = PostForm("/api/data/cleanup-catalog", manager_token_, {});
  EXPECT_TRUE(Prompted(prompt));
  EXPECT_NE(prompt.body.find("Remove 1 inactive items"), std::string::npos) << prompt.body;
  auto done = PostForm("/api/data/cleanup-catalog", manager_token_, {{"override_pin", "2222"}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Body(done)["data"]["removed"], 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 1);
  // Running it again with nothing left to remove is a success with a count of 0, not an error.
  auto again = PostForm("/api/data/cleanup-catalog", manager_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(Body(again)["data"]["message"], "removed 0 obsolete products");
}

TEST_F(DataAPITest, TheCleanUpWaitsForABasketInUse) {
  Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Old', 1, 0)");
  // While the sale screen holds its basket (a line on its way in), the
  // clean-up neither checks nor deletes; it goes on once the basket is free.
  std::atomic<bool> held = false;
  // Set while the lines are still held. If the clean-up did not wait, its answer would normally
  // arrive within the 300 ms and find this still false.
  std::atomic<bool> released = false;
  std::thread holder([&] {
    // Only holding the lines matters; the other thread's wait is what is tested.
    (void)deps_.Engine->WithLinesHeld([&](const std::vector<pos::BasketLine>&) {
      held = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      released = true;
      return Ok();
    });
  });
  while (!held) std::this_thread::yield();
  // Sent after held has turned true, so the request is sure to meet a basket in use.
  auto res = PostForm("/api/data/cleanup-catalog", manager_token_, {{"override_pin", "2222"}});
  // Has to be read before the join; after it the flag would be true in any case and prove nothing.
  bool released_before_answer = released;
  // Joined ahead of the checks, since leaving the test with a thread still joinable would end the
  // whole program.
  holder.join();
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(released_before_answer);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM items"), 0);
}

TEST_F(DataAPITest, ExportChecksItsRangeBeforeAskingAnyPlugin) {
  // No plug-in is installed, so "no export plugin installed" means that the range itself passed.
  // The limit compares the difference in days: 2024 is a leap year, so 2024-01-01 to 2025-01-01 is
  // 366 and passes, and one day more is 367 and is refused. 2026-02-30 has the right form but is
  // no real day. Blanks around a date are trimmed.
  struct Case {
    std::string from, to;
    long status;
    std::string error;
  } cases[] = {
      {"", "2026-01-01", 400, "from and to are required (YYYY-MM-DD)"},
      {"2026-1-01", "2026-01-01", 400, "from must be YYYY-MM-DD"},
      {"2026-01-01", "2026-02-30", 400, "to must be YYYY-MM-DD"},
      {"2026-01-02", "2026-01-01", 400, "from must not be after to"},
      {"2024-01-01", "2025-01-01", 400, "no export plugin installed"},
      {"2024-01-01", "2025-01-02", 400, "date range exceeds the 366-day maximum"},
      {" 2026-01-01 ", "2026-01-01", 400, "no export plugin installed"},
  };
  for (const auto& c : cases) {
    // No PIN is sent and none is asked for: an export is not one of the destructive acts.
    auto res = PostForm("/api/data/export", manager_token_, {{"from", c.from}, {"to", c.to}});
    EXPECT_EQ(res.status, c.status) << c.from << " " << c.to;
    EXPECT_EQ(ErrorText(res), c.error) << c.from << " " << c.to;
  }
}

TEST_F(DataAPITest, ExportHandsTheRangeToThePluginAndSendsItsFile) {
  // The fake below captures answer, asked and entries by reference, so the test steers it by
  // assigning to them between requests. An empty answer stands for a plug-in that gives no reply.
  std::string answer;
  std::string asked;
  std::vector<ExportEntry> entries = {{"p1", "csv", "CSV", {}}};
  auto exports = std::make_shared<testing::FakeExportPlugins>();
  exports->entries = [&](const Context&) -> Result<std::vector<ExportEntry>> { return entries; };
  exports->ask = [&](const Context&, const ExportEntry&,
                     const std::string& payload) -> Result<std::optional<std::string>> {
    asked = payload;
    if (answer.empty()) return std::optional<std::string>();
    return std::optional<std::string>(answer);
  };
  plugins_.Exports = exports;
  auto post = [&](std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> form = {{"from", "2026-03-14"}, {"to", "2026-03-14"}};
    form.insert(form.end(), extra.begin(), extra.end());
    return PostForm("/api/data/export", manager_token_, form);
  };

  // Nothing of the books goes to a plug-in not granted it.
  Sales(3);
  // The plug-in was asked all the same, so its payload can be looked at. A part it may not see is
  // null, which differs from the empty array sent when it may see the part but there is nothing in
  // it.
  EXPECT_EQ(ErrorText(post()), "export plugin did not respond");
  auto refused = nlohmann::json::parse(asked);
  EXPECT_TRUE(refused["sales"].is_null());
  EXPECT_TRUE(refused["stock"].is_null());
  // The next call to Sales uses the same day and would repeat the ids of these three.
  Exec("DELETE FROM sales");
  // p2 gets its grants here too, though it is first used further down. There its missing sales can
  // then not be put down to a missing grant.
  Installed("p1", {"sales:read", "inventory:read"});
  Installed("p2", {"sales:read", "inventory:read"});

  // Exactly the maximum, which must still pass in full; the single sale added below makes 50001.
  Sales(50000);
  EXPECT_EQ(ErrorText(post()), "export plugin did not respond");
  auto payload = nlohmann::json::parse(asked);
  EXPECT_EQ(payload["sales"].size(), 50000u);
  EXPECT_EQ(payload["entry_key"], "csv");
  EXPECT_EQ(payload["locale"], "en");
  Exec("INSERT INTO sales (id, receipt_no, status, sale_type, created_at, local_date, subtotal, total) "
       "VALUES ('extra', 'extra', 'completed', 'sale', '2026-03-14T11:00:00Z', '2026-03-14', 1, 1)");
  // Cleared so that an empty string afterwards proves the limit is checked before the plug-in is
  // called.
  asked.clear();
  auto over = post();
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(ErrorText(over), "matched sale count (50001) exceeds the 50000-row maximum — narrow the date range");
  EXPECT_EQ(asked, "");
  Exec("DELETE FROM sales");

  // A plug-in that declines gives 400, while an answer that can't be read, be it broken JSON or
  // broken base64, gives 500. An ok without content is answered in the JSON envelope, and content
  // is sent as a download.
  struct Case {
    std::string answer;
    long status;
    std::string type, disposition, body;
  } cases[] = {
      {R"({"ok":false})", 400, "application/json", "", ""},
      {R"({"ok":false,"error":"no licence"})", 400, "application/json", "", ""},
      {R"({"ok":true})", 200, "application/json", "", ""},
      {"not json", 500, "application/json", "", ""},
      {R"({"ok":true,"content_b64":"aGk="})", 200, "application/octet-stream",
       "attachment; filename=\"export-2026-03-14-to-2026-03-14.bin\"", "hi"},
      {R"({"ok":true,"content_b64":"aGk=","filename":"../x/Day.CSV"})", 200, "text/csv; charset=utf-8",
       "attachment; filename=\"Day.CSV\"", "hi"},
      {R"({"ok":true,"content_b64":"aGk=","filename":"a\"b\r\nX-Evil: 1"})", 200, "application/octet-stream",
       "attachment; filename=\"abX-Evil: 1\"", "hi"},
      {R"({"ok":true,"content_b64":"aGk=","filename":"k\u00f6ln.csv"})", 200, "text/csv; charset=utf-8",
       "attachment; filename=\"k__ln.csv\"; filename*=UTF-8''k%C3%B6ln.csv", "hi"},
      {R"({"ok":true,"content_b64":"!!"})", 500, "application/json", "", ""},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    auto res = post();
    EXPECT_EQ(res.status, c.status) << c.answer;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.answer;
    // A given file name is cut to its last path part, so "../x/Day.CSV" becomes Day.CSV, and its
    // ending sets the type whatever the case. Quotes and line breaks are dropped, which keeps the
    // name from ending the header early. The ö is two bytes in UTF-8, hence two underscores in the
    // plain name, with %C3%B6 in the filename* form beside it. Without a name, one is built from
    // the dates.
    EXPECT_EQ(res.Header("Content-Disposition"), c.disposition) << c.answer;
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
      // Keeps a browser from guessing another type for content that a plug-in supplied.
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  answer = R"({"ok":false})";
  EXPECT_EQ(ErrorText(post()), "export plugin declined without a reason");
  answer = R"({"ok":true,"message":"sent to the accountant"})";
  EXPECT_EQ(Body(post())["data"]["message"], "sent to the accountant");

  // A day-close export never carries sales; two entries need a key.
  entries = {{"p1", "csv", "CSV", {}}, {"p2", "eod", "Closes", {"eod_closes"}}};
  // With one entry installed the key could be left out; with two, the choice must be made by the
  // caller. A key that matches none gives 404.
  EXPECT_EQ(ErrorText(post()), "multiple export entries installed — specify entry_key");
  EXPECT_EQ(post({{"entry_key", "zip"}}).status, 404);
  EXPECT_EQ(post({{"entry_key", "eod"}}).status, 200);
  payload = nlohmann::json::parse(asked);
  // Null although p2 holds sales:read: what the entry asks for decides here, not the grant. The
  // stock still goes along.
  EXPECT_TRUE(payload["sales"].is_null());
  EXPECT_TRUE(payload["eod_closes"].is_array());
  EXPECT_TRUE(payload["stock"].is_array());
  EXPECT_TRUE(payload["fiscal_register_de"].is_null());

  // The German register entries go to an entry that asks for them, with the
  // till's name from the live tables, and no sales with them.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name) VALUES ('reg-de', 'Kasse 1')"));
  ASSERT_TRUE(fiscal::FiscalRegisterDEStore().Create(
      ctx_, fx_->db(), {.RegisterID = "reg-de", .EasType = "Tablet", .TSESerial = "T-1", .AcquiredOn = "2026-01-02"}));
  // One entry again, so no entry_key is needed. It asks for the register entries but p3 has no
  // grant yet, and the first payload therefore carries null for them; the grant inserted below
  // turns this into an array.
  entries = {{"p3", "tax", "Tax office", {"fiscal_register_de"}}};
  EXPECT_EQ(post().status, 200);
  payload = nlohmann::json::parse(asked);
  EXPECT_TRUE(payload["sales"].is_null());
  EXPECT_TRUE(payload["fiscal_register_de"].is_null()) << "not for a plug-in without the grant";
  for (const char* sql :
       {"INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
        "api_version, published_at) VALUES ('p3', '1.0.0', 'p3', 'wasm', 'plugin.wasm', 'https://market.example/p.zip', "
        "'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
        "INSERT INTO plugins (id, name, version, entrypoint, runtime) VALUES ('p3', 'p3', '1.0.0', 'plugin.wasm', 'wasm')",
        "INSERT INTO plugin_permissions (id, plugin_id, permission, granted) VALUES ('pp', 'p3', "
        "'fiscal_register_de:read', 1)"}) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  EXPECT_EQ(post().status, 200);
  payload = nlohmann::json::parse(asked);
  ASSERT_TRUE(payload["fiscal_register_de"].is_array());
  ASSERT_EQ(payload["fiscal_register_de"].size(), 1u);
  EXPECT_EQ(payload["fiscal_register_de"][0]["register_name"], "Kasse 1");
  EXPECT_EQ(payload["fiscal_register_de"][0]["tse_serial"], "T-1");
  // The date was not given when the entry was created, and it reaches the plug-in as null rather
  // than as an empty string.
  EXPECT_TRUE(payload["fiscal_register_de"][0]["commissioned_on"].is_null());
}

}  // namespace
}  // namespace cv::pages::dataapi

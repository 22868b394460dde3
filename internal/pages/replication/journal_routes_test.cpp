#include "internal/pages/replication/journal_routes.h"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/html_escape.h"
#include "internal/l10n/translate.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/clock/clock.h"
#include "internal/pages/sync_auth.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/till_register.h"
#include "internal/replication/journal.h"
#include "internal/secrets/keystore.h"
#include "internal/dbtest/log_capture.h"
#include "internal/pos/voucher_ledger_testing.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::replication {
namespace {

using nlohmann::json;
namespace rp = ::cv::replication;
using fleet::testing::Answer;
using pages::testing::ShownText;

// The main till with one additional till "Bar" enrolled, serving the
// replication routes plain and over pinned TLS.
class ReplicationRoutes : public fleet::testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)");
    Exec(fmt::format("INSERT INTO tills (id, name, bearer_hash, role, last_seen_at) VALUES ('till-bar', 'Bar', '{}', "
                     "'additional', '{}')",
                     hashBearer("bar-secret"), FormatRFC3339UTC(cv::clock::Now())));
    registerSyncSales(router_, deps_, links_);
    registerSyncNoSales(router_, deps_);
    registerSyncClearedBaskets(router_, deps_);
    registerSyncQuarantinePage(router_, deps_);
    registerSyncChip(router_, deps_);
    registerSyncStock(router_, deps_);
    registerSecretsKey(router_, deps_);
    registerSyncPlugins(router_, deps_);
    registerSyncAdminBundle(router_, deps_);
    ServeBoth();
  }
  void Exec(const std::string& sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // A sale of one tea at 2.50, paid in cash, as Bar recorded it.
  json Sale(const std::string& id, std::string item = "item-1") {
    return json{{"sale",
                 {{"id", id},
                  {"receipt_no", "BAR-" + id},
                  {"status", "completed"},
                  {"sale_type", "sale"},
                  {"currency", "GBP"},
                  {"subtotal", 250},
                  {"discount_total", 0},
                  {"tax_total", 0},
                  {"total", 250},
                  {"service_charge", 0},
                  {"created_at", "2026-03-14T10:00:00Z"},
                  {"cashier_id", cashier_},
                  {"lines", {{{"name", "Tea"}, {"item_id", item}, {"qty", 1}, {"unit_price", 250},
                              {"tax_rate_bp", 0}, {"line_discount", 0}, {"tax_amount", 0}, {"line_total", 250}}}},
                  {"payments", {{{"method", "cash"}, {"amount", 250}, {"change_given", 0}, {"tip_amount", 0}}}}}}};
  }
  Answer Push(const std::string& path, const json& batch, bool tls = true, const std::string& bearer = "bar-secret") {
    return Call("POST", path, batch.dump(), {"Authorization: Bearer " + bearer, "Content-Type: application/json"},
                tls);
  }
  static json Data(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
};

TEST_F(ReplicationRoutes, SalesApplyOnceAndABatchStopsAtAFailure) {
  Answer a = Push("/api/sync/sales", json{Sale("s1"), Sale("s2"), Sale("s3", "item-gone")});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), (json{{"applied", 2}, {"skipped", 0}, {"quarantined", 1}}));
  ASSERT_EQ(AuditRows("sales_synced").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE till_id = 'till-bar'"), "2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_journal_quarantine WHERE till_id = 'till-bar'"), "1");

  // Sent again: skipped, with no audit row.
  a = Push("/api/sync/sales", json{Sale("s1")});
  EXPECT_EQ(Data(a), (json{{"applied", 0}, {"skipped", 1}, {"quarantined", 0}}));
  EXPECT_EQ(AuditRows("sales_synced").size(), 1u);

  // A quarantine the full disk refuses stops the batch: what came before
  // stays, nothing counts as kept, and the till sends it all again. The
  // answer is the full disk's 507, not a sale the till could not apply.
  FillTheDiskFor("sync_journal_quarantine");
  a = Push("/api/sync/sales", json{Sale("s4"), Sale("s6", "item-gone"), Sale("s5")});
  EXPECT_EQ(a.status, 507);
  EXPECT_EQ(json::parse(a.body, nullptr, false)["error"]["code"], "storage_full") << a.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE id IN ('s4', 's5')"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_journal_quarantine WHERE sale_id = 's6'"), "0");
  FreeTheDisk();
  a = Push("/api/sync/sales", json{Sale("s4"), Sale("s6", "item-gone"), Sale("s5")});
  EXPECT_EQ(Data(a), (json{{"applied", 1}, {"skipped", 1}, {"quarantined", 1}}));
}

// The answer names how far this till holds the other's journal of the kind;
// the mark moves only with a batch that starts at or before it, so a folder
// put back from an older copy answers with what the copy holds.
TEST_F(ReplicationRoutes, TheAnswerNamesHowFarTheTillsJournalIsHeld) {
  auto push = [&](const std::string& path, const json& batch, int after, int through) {
    return Data(Call("POST", path, batch.dump(),
                     {"Authorization: Bearer bar-secret", "Content-Type: application/json",
                      fmt::format("X-CV-Journal-After: {}", after), fmt::format("X-CV-Journal-Through: {}", through)},
                     true));
  };
  EXPECT_EQ(push("/api/sync/sales", json{Sale("s1"), Sale("s2")}, 0, 2)["held_through"], 2);
  // A gap: the sale is kept all the same, the mark stays where it was.
  json gap = push("/api/sync/sales", json{Sale("s5")}, 4, 5);
  EXPECT_EQ(gap, (json{{"applied", 1}, {"skipped", 0}, {"quarantined", 0}, {"held_through", 2}}));
  EXPECT_EQ(push("/api/sync/sales", json{Sale("s3"), Sale("s4"), Sale("s5")}, 2, 5)["held_through"], 5);
  // A till sending again what was held keeps the mark; an idle one asks
  // with an empty batch and hears what is held, with no audit row.
  EXPECT_EQ(push("/api/sync/sales", json{Sale("s3")}, 2, 3)["held_through"], 5);
  const size_t audited = AuditRows("sales_synced").size();
  EXPECT_EQ(push("/api/sync/sales", json::array(), 7, 7)["held_through"], 5);
  EXPECT_EQ(AuditRows("sales_synced").size(), audited);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales WHERE till_id = 'till-bar'"), "5");
  // Each kind has its own; a batch naming no span (a re-join's replay) or a
  // batch that failed gets no mark.
  json opening{{"id", "n1"}, {"created_at", "2026-03-14T10:00:00Z"}, {"reason", "float"}};
  EXPECT_EQ(push("/api/sync/no-sales", json{opening}, 6, 6)["held_through"], 6);
  EXPECT_FALSE(Data(Push("/api/sync/sales", json{Sale("s6")})).contains("held_through"));
  EXPECT_FALSE(push("/api/sync/sales", json{Sale("s7")}, 5, 4).contains("held_through"));
  EXPECT_EQ(Count("SELECT seq FROM sync_journal_held WHERE till_id = 'till-bar' AND kind = 'sale'"), "5");
  EXPECT_EQ(Count("SELECT seq FROM sync_journal_held WHERE till_id = 'till-bar' AND kind = 'no_sale'"), "6");
}

// This till waits for Bar (it was put back from a backup). Bar's posts name
// the newest entry its outbox holds: the wait ends with the batch that
// brings what this till holds of Bar's journal up to it, not before (a batch
// short of it, one past a gap, one that names no head), and with the post
// that ends Bar's re-join replay, which names its head and no span.
TEST_F(ReplicationRoutes, TheWaitForATillEndsOnceItsJournalIsHeldUpToItsNewestEntry) {
  auto push = [&](const json& batch, std::vector<std::string> spans) {
    std::vector<std::string> headers{"Authorization: Bearer bar-secret", "Content-Type: application/json"};
    for (auto& h : spans) headers.push_back(std::move(h));
    return Call("POST", "/api/sync/sales", batch.dump(), headers, true);
  };
  auto waiting = [&] { return Count("SELECT COUNT(*) FROM till_catch_up") == "1"; };
  auto wait = [&] {
    Exec("INSERT INTO till_catch_up (till_id, name, cause, since) VALUES ('till-bar', 'Bar', 'restore', "
         "'2026-03-14T09:00:00Z')");
  };
  wait();
  Exec("INSERT INTO sync_journal_held (till_id, kind, seq) VALUES ('till-bar', 'sale', 2)");
  const struct {
    const char* name;
    json batch;
    std::vector<std::string> headers;
    bool still_waiting;
  } steps[] = {
      {"short of its head", json{Sale("s3")}, {"X-CV-Journal-After: 2", "X-CV-Journal-Through: 3", "X-CV-Journal-Head: 5"}, true},
      {"past a gap", json{Sale("s5")}, {"X-CV-Journal-After: 4", "X-CV-Journal-Through: 5", "X-CV-Journal-Head: 5"}, true},
      {"naming no head", json{Sale("s4"), Sale("s5")}, {"X-CV-Journal-After: 3", "X-CV-Journal-Through: 5"}, true},
      {"an idle till's question, held up to its head", json::array(),
       {"X-CV-Journal-After: 5", "X-CV-Journal-Through: 5", "X-CV-Journal-Head: 5"}, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    Answer a = push(st.batch, st.headers);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(waiting(), st.still_waiting);
  }
  auto caught = AuditRows("till_caught_up");
  ASSERT_EQ(caught.size(), 1u);

  wait();
  ASSERT_EQ(push(json{Sale("s6")}, {}).status, 200);
  EXPECT_TRUE(waiting()) << "a replay's post before its last";
  Answer replay = push(json{Sale("s6"), Sale("s7")}, {"X-CV-Journal-Head: 9"});
  ASSERT_EQ(replay.status, 200) << replay.body;
  EXPECT_FALSE(waiting()) << "the last post of a re-join's replay";
  EXPECT_EQ(Count("SELECT seq FROM sync_journal_held WHERE till_id = 'till-bar' AND kind = 'sale'"), "5")
      << "a replay moves no mark";
}

TEST_F(ReplicationRoutes, OnlyATillOfThisShopOverPinnedTLS) {
  json batch{Sale("s1")};
  struct Case {
    const char* name;
    bool tls;
    std::string bearer;
    std::string body;
    long status;
    std::string says;
  };
  const Case cases[] = {
      {"plain HTTP", false, "bar-secret", batch.dump(), 403, "tls_required"},
      {"unknown bearer", true, "guess", batch.dump(), 401, "unauthorized"},
      {"not an array", true, "bar-secret", R"({"sale":{}})", 400, "Invalid sync batch"},
      {"over 100 records", true, "bar-secret", json(std::vector<json>(101, Sale("s1"))).dump(), 400,
       "Invalid sync batch"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/sync/sales", c.body, {"Authorization: Bearer " + c.bearer}, c.tls);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), "0");
}

TEST_F(ReplicationRoutes, EventsRefuseABadRecordAlone) {
  json good{{"id", "n1"}, {"created_at", "2026-03-14T10:00:00Z"}, {"reason", "float"}};
  json bad{{"id", ""}, {"created_at", "2026-03-14T10:00:00Z"}, {"reason", std::string(201, 'x')}};
  Answer a = Push("/api/sync/no-sales", json{good, bad});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), (json{{"applied", 1}, {"skipped", 0}, {"rejected", 1}}));
  a = Push("/api/sync/no-sales", json{good, bad});
  EXPECT_EQ(Data(a), (json{{"applied", 0}, {"skipped", 1}, {"rejected", 1}}));
  EXPECT_EQ(AuditRows("no_sales_synced").size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM no_sale_events WHERE till_id = 'till-bar'"), "1");

  json basket{{"id", "b1"}, {"created_at", "2026-03-14T10:00:00Z"}, {"line_count", 3}, {"total_minor", 900}};
  a = Push("/api/sync/cleared-baskets", json{basket});
  EXPECT_EQ(Data(a), (json{{"applied", 1}, {"skipped", 0}, {"rejected", 0}}));
  a = Push("/api/sync/cleared-baskets", json{basket});
  EXPECT_EQ(Data(a), (json{{"applied", 0}, {"skipped", 1}, {"rejected", 0}}));
  EXPECT_EQ(AuditRows("cleared_baskets_synced").size(), 1u);

  // A total past the one bound on amounts is no figure for the day's books:
  // refused and reported as such, the batch's good record stored.
  dbtest::LogCapture log;
  json vast{{"id", "b2"}, {"created_at", "2026-03-14T10:01:00Z"}, {"line_count", 1}, {"total_minor", INT64_MAX}};
  json fine{{"id", "b3"}, {"created_at", "2026-03-14T10:02:00Z"}, {"line_count", 1}, {"total_minor", 450}};
  a = Push("/api/sync/cleared-baskets", json{vast, fine});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), (json{{"applied", 1}, {"skipped", 0}, {"rejected", 1}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cleared_baskets WHERE id = 'b2'"), "0");
  EXPECT_EQ(Count("SELECT COALESCE(SUM(total_minor), 0) FROM cleared_baskets WHERE till_id = 'till-bar'"), "1350");
  EXPECT_EQ(log.Matching("cleared-basket journal entry \"b2\" from till Bar (till-bar) rejected: invalid total_minor").size(),
            1u);
}

// A till that follows a main till and cannot prove itself to it (its
// bearer gone, as a cloud restore of an additional till leaves it) says on
// its chip that it must join again: until then it refunds, voids and takes
// voucher payments of nothing that may have left it.
TEST_F(ReplicationRoutes, TheChipOfATillThatCannotProveItselfSaysToJoinAgain) {
  auto shown = [&] { return ShownText(Call("GET", "/ui/sync-chip", "", {Cookie(manager_token_)}, false).body); };
  for (auto [key, value] : {std::pair<const char*, const char*>{"sync.primary_url", "https://127.0.0.1:1"},
                            {"sync.till_id", "till-here"}, {"sync.bearer", "b-1"}, {"sync.till_name", "Bar"}}) {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value));
  }
  EXPECT_EQ(shown().find("join again"), std::string::npos) << shown();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", ""));
  Answer chip = Call("GET", "/ui/sync-chip", "", {Cookie(manager_token_)}, false);
  EXPECT_NE(chip.body.find("data-state=\"warn\""), std::string::npos) << chip.body;
  EXPECT_NE(shown().find("Bar · join again"), std::string::npos) << shown();
  EXPECT_NE(chip.body.find("join the main till again. Until then, refunds and voids of sales it sent, and voucher "
                           "payments, are refused."),
            std::string::npos)
      << chip.body;
}

TEST_F(ReplicationRoutes, QuarantinePageAndChipOfTheMainTill) {
  auto page = [&](const std::string& token) {
    return Call("GET", "/sync-quarantine", "", {Cookie(token)}, false);
  };
  auto chip = [&](const std::string& token) { return Call("GET", "/ui/sync-chip", "", {Cookie(token)}, false); };

  Answer empty = page(manager_token_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find("sync-quarantine-none"), std::string::npos);
  Answer ok = chip(manager_token_);
  EXPECT_NE(ok.body.find("data-state=\"ok\""), std::string::npos) << ok.body;
  EXPECT_NE(ShownText(ok.body).find("· 1 till"), std::string::npos) << ok.body;

  // A second till last seen 3 minutes ago, and one quarantined sale of a till
  // since removed from the roster.
  Exec(fmt::format("INSERT INTO tills (id, name, role, last_seen_at) VALUES ('till-k', 'Kitchen', 'additional', '{}')",
                   FormatRFC3339UTC(cv::clock::Now() - std::chrono::minutes(3))));
  ASSERT_EQ(Push("/api/sync/sales", json{Sale("s9", "item-gone")}).status, 200);
  Exec("UPDATE sync_journal_quarantine SET till_id = 'till-old'");

  Answer warn = chip(manager_token_);
  std::string shown = ShownText(warn.body);
  EXPECT_NE(warn.body.find("data-state=\"warn\""), std::string::npos) << warn.body;
  EXPECT_NE(shown.find("· 2 tills · 1 offline · 1 quarantined"), std::string::npos) << shown;
  EXPECT_NE(warn.body.find("href=\"/sync-quarantine\""), std::string::npos);
  EXPECT_NE(warn.body.find("sync-chip-badge"), std::string::npos);
  // A cashier sees the same state with nothing to open.
  Answer cashier = chip(cashier_token_);
  EXPECT_EQ(cashier.body.find("href="), std::string::npos) << cashier.body;
  EXPECT_NE(cashier.body.find("role=\"group\""), std::string::npos);

  Answer listed = page(manager_token_);
  shown = ShownText(listed.body);
  EXPECT_NE(shown.find("till-old"), std::string::npos) << shown;
  EXPECT_NE(shown.find("BAR-s9"), std::string::npos);
  EXPECT_NE(shown.find("Unknown product or variant on a sale line on replay"), std::string::npos) << shown;
  EXPECT_EQ(listed.body.find("sync-quarantine-truncated"), std::string::npos);
  // A return that paid a customer twice names the refund here it meets.
  Exec(fmt::format("INSERT INTO sync_journal_quarantine (id, till_id, sale_id, receipt_no, reason, payload_json, "
                   "quarantined_at, meets_receipts) VALUES ('q2', 'till-bar', 'r2', 'BAR-r2', '{}', '{{}}', '{}', "
                   "'1-000000044')",
                   rp::kReasonRefundedTwice, FormatRFC3339UTC(cv::clock::Now())));
  shown = ShownText(page(manager_token_).body);
  EXPECT_NE(shown.find("Refunded twice: this return gives back what refund 1-000000044 here gave back already"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("BAR-r2"), std::string::npos) << shown;

  EXPECT_EQ(listed.body.find("sync-overdrawn"), std::string::npos) << "no voucher spent beyond it, no list";

  // A voucher with 100 left that Bar, cut off, took 250 from: the replay
  // stands whole, the voucher stops at zero, and the page lists the 150 it
  // did not cover with the sale that spent it.
  ASSERT_TRUE(vouchers::VoucherRepo().CreateVoucher(ctx_, *deps_.Db, {.ID = "GV/7", .HolderLabel = "Sam",
                                                                      .OriginalAmountMinor = 500, .BalanceMinor = 100,
                                                                      .Currency = "GBP", .CreatedAt = "2026-03-01T09:00:00Z"}));
  json spent = Sale("s10");
  spent["sale"]["payments"][0] = {{"method", "voucher"}, {"amount", 250}, {"voucher_id", "GV/7"},
                                  {"change_given", 0}, {"tip_amount", 0}};
  pos::postest::ScopedStoreVoucherLedger ledger;
  dbtest::LogCapture log;
  Answer a = Push("/api/sync/sales", json{spent});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a), (json{{"applied", 1}, {"skipped", 0}, {"quarantined", 0}}));
  EXPECT_EQ(log.Matching("voucher shortfall").size(), 1u);
  auto after = vouchers::VoucherRepo().GetVoucherBalance(ctx_, *deps_.Db, "GV/7");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->BalanceMinor, 0);
  EXPECT_EQ(after->Status, "redeemed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM payments WHERE sale_id = 's10' AND voucher_id = 'GV/7' AND amount = 250"), "1")
      << "the sale keeps its whole voucher payment";
  listed = page(manager_token_);
  const size_t at = listed.body.find("sync-overdrawn-row");
  ASSERT_NE(at, std::string::npos) << listed.body;
  const std::string row = ShownText(listed.body.substr(at, listed.body.find("</tr>", at) - at));
  for (const char* want : {"GV/7", "Sam", "£1.50", "Bar", "BAR-s10"}) {
    EXPECT_NE(row.find(want), std::string::npos) << want << " in " << row;
  }
  EXPECT_EQ(row.find("-£"), std::string::npos) << row;
  // Sent again, the sale is held already: nothing more is taken or listed.
  ASSERT_EQ(Push("/api/sync/sales", json{spent}).status, 200);
  EXPECT_EQ(vouchers::VoucherRepo().ListVoucherShortfalls(ctx_, *deps_.Db, 10)->size(), 1u);
  EXPECT_NE(listed.body.find("href=\"/vouchers/GV%2F7\""), std::string::npos);

  EXPECT_EQ(page(cashier_token_).status, 303);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://10.0.0.2:8080"));
  EXPECT_EQ(page(manager_token_).status, 303);
}

// A refund and a void Bar asked the main till to hold and never finished:
// once they are older than any refund or void runs, the sync chip points to
// the quarantine page, which names Bar and what each holds; a manager ends
// one with a tick that Bar was asked and a PIN, audited, and what it held
// can be refunded or voided again. A young hold, a missing tick or PIN, a
// hold ended already and a person without the right end nothing.
TEST_F(ReplicationRoutes, AHoldAnotherTillNeverFinishedIsEndedOnTheQuarantinePage) {
  clock::ScopedPin pin(clock::Now());
  Exec("UPDATE tills SET last_seen_at = '" + FormatRFC3339UTC(clock::Now() + std::chrono::hours(1)) + "'");
  auto location = pos::ResolveStockLocationID(ctx_, fx_->db(), "");
  ASSERT_TRUE(location);
  auto sell = [&] {
    pos::SaleInput in{.CashierID = cashier_,
                      .Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = 2, .UnitPrice = money::Money::FromMinor(250),
                                 .LocationID = *location}},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(500)}},
                      .TillID = "till-bar",
                      .ActorID = cashier_,
                      .AllowNegativeInventory = true};
    auto id = pos::CompleteSale(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  };
  const std::string refunded = sell(), voided = sell();
  pos::SaleInput back{.SaleType = "return", .SaleID = "bar-ret", .CashierID = cashier_,
                      .Lines = {{.ItemID = "item-1", .Name = "Tea", .Qty = 1, .UnitPrice = money::Money::FromMinor(250),
                                 .LocationID = *location}},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(250)}},
                      .OriginalSaleID = refunded, .ActorID = cashier_};
  ASSERT_TRUE(pos::HoldReturn(ctx_, fx_->db(), back, 250, "till-bar"));
  ASSERT_TRUE(pos::HoldVoid(ctx_, fx_->db(), voided, "till-bar"));
  const std::string receipt =
      fx_->db().QueryRow(ctx_, "SELECT receipt_no FROM sales WHERE id = ?", refunded).Get<std::string>().value_or("");

  auto page = [&](const std::string& query = "") {
    return Call("GET", "/sync-quarantine" + query, "", {Cookie(manager_token_)}, false);
  };
  auto chip = [&] { return Call("GET", "/ui/sync-chip", "", {Cookie(manager_token_)}, false).body; };
  // Where the end route sends the browser back to.
  auto end = [&](std::vector<std::pair<std::string, std::string>> fields, const std::string& token) {
    http::Values form;
    for (const auto& [k, v] : fields) form.Add(k, v);
    Answer a = Call("POST", "/sync-quarantine/holds/end", form.Encode(),
                    {Cookie(token), "Content-Type: application/x-www-form-urlencoded", "Origin: " + BaseURL(false)},
                    false);
    EXPECT_EQ(a.status, 303) << a.body;
    std::smatch m;
    return std::regex_search(a.headers, m, std::regex("[Ll]ocation: ([^\r\n]+)")) ? m[1].str() : a.headers;
  };
  const std::vector<std::pair<std::string, std::string>> refund_hold = {
      {"kind", "refund"}, {"id", "bar-ret"}, {"till", "till-bar"}, {"confirm", "1"}, {"override_pin", "2222"}};
  auto held = [&] { return Count("SELECT COUNT(*) FROM refund_holds WHERE id = 'bar-ret'"); };

  pin.Advance(std::chrono::minutes(9));
  EXPECT_EQ(page().body.find("sync-stuck-hold"), std::string::npos) << "a refund may still be running";
  EXPECT_EQ(end(refund_hold, manager_token_), "/sync-quarantine?hold=gone");
  EXPECT_EQ(held(), "1");

  pin.Advance(std::chrono::minutes(2));
  EXPECT_NE(ShownText(chip()).find("· 2 holds left"), std::string::npos) << chip();
  EXPECT_NE(chip().find(R"(href="/sync-quarantine")"), std::string::npos) << chip();
  Answer listed = page();
  const std::string shown = ShownText(listed.body);
  EXPECT_NE(shown.find("Refunds and voids other tills never finished"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Till: Bar"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Receipt: " + receipt), std::string::npos) << shown;
  EXPECT_NE(shown.find("£2.50"), std::string::npos) << shown;
  EXPECT_NE(shown.find("£5.00"), std::string::npos) << "the void holds what the sale took: " << shown;

  struct Refusal {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    std::string token;
    std::string to;
  };
  auto without = [&](const std::string& field) {
    auto f = refund_hold;
    std::erase_if(f, [&](const auto& kv) { return kv.first == field; });
    return f;
  };
  const std::vector<Refusal> refusals = {
      {"no tick", without("confirm"), manager_token_, "/sync-quarantine?hold=confirm"},
      {"no PIN", without("override_pin"), manager_token_, "/sync-quarantine?hold=pin"},
      {"a cashier's PIN", {{"kind", "refund"}, {"id", "bar-ret"}, {"till", "till-bar"}, {"confirm", "1"},
                           {"override_pin", "1111"}}, manager_token_, "/sync-quarantine?hold=pin"},
      {"another till named", {{"kind", "refund"}, {"id", "bar-ret"}, {"till", "till-k"}, {"confirm", "1"},
                              {"override_pin", "2222"}}, manager_token_, "/sync-quarantine?hold=gone"},
      {"a cashier", refund_hold, cashier_token_, "/settings"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(end(r.form, r.token), r.to);
    EXPECT_EQ(held(), "1");
  }
  EXPECT_TRUE(AuditRows("end").empty());

  // A hold the full disk keeps from ending says so, on the page's own form.
  {
    http::Values form;
    for (const auto& [k, v] : refund_hold) form.Add(k, v);
    FillTheDiskFor("refund_holds", {"DELETE", "UPDATE"});
    Answer full = Call("POST", "/sync-quarantine/holds/end", form.Encode(),
                       {Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded",
                        "Origin: " + BaseURL(false)},
                       false);
    FreeTheDisk();
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_NE(full.body.find(EscapeHTML(l10n::T("en", kStorageErrorKey).str())), std::string::npos) << full.body;
    EXPECT_EQ(held(), "1");
    EXPECT_TRUE(AuditRows("end").empty());
  }

  EXPECT_EQ(end(refund_hold, manager_token_), "/sync-quarantine?hold=ended");
  EXPECT_EQ(held(), "0");
  auto rows = AuditRows("end");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityType, "refund_hold");
  EXPECT_EQ(rows[0].EntityID, "bar-ret");
  EXPECT_EQ(rows[0].ActorID, manager_);
  auto data = json::parse(rows[0].DataJSON);
  EXPECT_EQ(data["till"], "Bar");
  EXPECT_EQ(data["amount"], 250);
  EXPECT_NE(ShownText(page("?hold=ended").body).find("The hold is ended"), std::string::npos);
  EXPECT_EQ(end(refund_hold, manager_token_), "/sync-quarantine?hold=gone") << "ended once";
  EXPECT_NE(ShownText(page("?hold=gone").body).find("That hold has ended already"), std::string::npos);
  pos::SaleInput again = back;
  again.SaleID = "main-ret";
  again.Lines[0].Qty = 2;
  again.Payments[0].Amount = money::Money::FromMinor(500);
  EXPECT_TRUE(pos::HoldReturn(ctx_, fx_->db(), again, 500, "")) << "both teas can be refunded again";

  // Bar is revoked (its row goes, as a revoke does; its enrolment named it):
  // its hold is still listed and ended under its name.
  Exec("INSERT INTO audit_log (id, actor_id, entity_type, entity_id, action, data_json, created_at) VALUES "
       "('enrol-bar', NULL, 'till', 'till-bar', 'till_enrolled', '{\"name\":\"Bar\",\"role\":\"additional\"}', "
       "'2026-01-01T00:00:00Z')");
  Exec("DELETE FROM tills WHERE id = 'till-bar'");
  EXPECT_NE(ShownText(page().body).find("Till: Bar"), std::string::npos) << ShownText(page().body);
  EXPECT_EQ(end({{"kind", "void"}, {"id", voided}, {"till", "till-bar"}, {"confirm", "1"}, {"override_pin", "2222"}},
                manager_token_),
            "/sync-quarantine?hold=ended");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM void_holds"), "0");
  auto void_rows = AuditRows("end");
  ASSERT_EQ(void_rows.size(), 2u);
  EXPECT_EQ(json::parse(void_rows[0].DataJSON)["till"], "Bar") << void_rows[0].DataJSON;
  EXPECT_EQ(page().body.find("sync-stuck-hold\""), std::string::npos);
  EXPECT_EQ(chip().find("holds left"), std::string::npos);
}

TEST_F(ReplicationRoutes, TheSealingKeyGoesToATillOverPinnedTLSOnly) {
  auto key = [&](bool tls, const std::string& bearer = "bar-secret") {
    return Call("GET", "/api/sync/secrets-key", "", {"Authorization: Bearer " + bearer}, tls);
  };
  secrets::SetDefault(nullptr);
  EXPECT_EQ(key(true).status, 500);  // no key store in this process
  auto store = std::make_shared<secrets::KeyStore>(fx_->dir() + "/key.bin", nullptr);
  secrets::SetDefault(store);
  Answer a = key(true);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  const std::string sent = Data(a)["key"];
  EXPECT_EQ(sent.size(), 44u);
  EXPECT_EQ(Base64Decode(sent).value_or(""), store->Load(ctx_).value());
  EXPECT_EQ(key(false).status, 403);
  EXPECT_EQ(key(true, "guess").status, 401);
  secrets::SetDefault(nullptr);
}

TEST_F(ReplicationRoutes, StockBundleAnswersByComparison) {
  Exec("INSERT INTO stock_locations (id, name) VALUES ('loc-a', 'Front')");
  Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('i1', 'item-1', 'loc-a', 4)");
  auto ask = [&](const std::string& have, bool tls = true) {
    return Call("GET", "/api/sync/stock" + have, "", {"Authorization: Bearer bar-secret"}, tls);
  };
  Answer full = ask("");
  ASSERT_EQ(full.status, 200) << full.body;
  json d = Data(full);
  EXPECT_EQ(d["unchanged"], false);
  EXPECT_EQ(d["bundle"]["rows"], json::parse(R"([{"item_id":"item-1","quantity":4.0}])"));
  const std::string version = d["version"];
  EXPECT_EQ(version.size(), 32u);
  // Only the first "have" counts, and any bytes are only compared.
  Answer same = ask("?have=" + version + "&have=other");
  EXPECT_EQ(Data(same)["unchanged"], true);
  EXPECT_TRUE(Data(same)["bundle"].is_null());
  EXPECT_EQ(Data(ask("?have=%00%27%3B--"))["unchanged"], false);
  EXPECT_EQ(ask("", false).status, 403);

  // The plug-in set, empty at first, answers the same way.
  auto plugins = [&](const std::string& have) {
    return Data(Call("GET", "/api/sync/plugins" + have, "", {"Authorization: Bearer bar-secret"}, true));
  };
  // The admin bundle, with the caller's role.
  Answer admin = Call("GET", "/api/sync/admin", "", {"Authorization: Bearer bar-secret"}, true);
  ASSERT_EQ(admin.status, 200) << admin.body;
  json bundle = Data(admin);
  EXPECT_EQ(bundle["role"], "additional");
  EXPECT_EQ(bundle["bundle"]["tables"].size(), 38u);
  EXPECT_EQ(bundle["bundle"]["tables"]["items"][0]["id"], "item-1");
  Answer same_admin = Call("GET", "/api/sync/admin?have=" + bundle["version"].get<std::string>(), "",
                           {"Authorization: Bearer bar-secret"}, true);
  EXPECT_EQ(Data(same_admin)["unchanged"], true);
  EXPECT_TRUE(Data(same_admin)["bundle"]["tables"].is_null());
  json none = plugins("");
  EXPECT_EQ(none["bundle"]["plugins"], json::array());
  EXPECT_EQ(plugins("?have=" + none["version"].get<std::string>())["unchanged"], true);
}

}  // namespace
}  // namespace cv::pages::replication

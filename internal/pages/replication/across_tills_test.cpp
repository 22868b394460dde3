// Held sales, table claims, vouchers and the holds of refunds and voids
// across tills: the main till is the fixture's real server over pinned TLS;
// two additional tills ("Bar" and "Cafe") are databases of their own whose
// calls go through the program's peer transport, and a satellite calls the
// routes directly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/lantls/fake_main_till_peer_test.h"
#include "internal/clock/clock.h"
#include "internal/diagnostics/session.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/lantls/peer_transport.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/checkout/table_claims.h"
#include "internal/pages/refund_hold.h"
#include "internal/payments/payment_attempts_repo.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/replication/routes.h"
#include "internal/syncstore/catch_up.h"
#include "internal/syncstore/plugins_bundle.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pages/orderstatus/order_changes.h"
#include "internal/pages/orderstatus/stream_bridge.h"
#include "internal/pos/order_status.h"
#include "internal/pos/return_guard.h"
#include "internal/pos/return_hold_wire.h"
#include "internal/pos/sale_status.h"
#include "internal/pos/sales.h"
#include "internal/pos/tender.h"
#include "internal/tasks/group.h"
#include "tests/support/eventually.h"
#include "internal/sales/order_status_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/store.h"
#include "internal/tables/tables_repo.h"
#include "internal/vouchers/reservations_out.h"
#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::replication {
namespace {

using nlohmann::json;
using fleet::testing::Answer;
namespace hs = ::cv::heldsales;
namespace co = ::cv::pages::checkout;

// A till that follows the fixture's main till.
struct OtherTill {
  std::unique_ptr<dbtest::FreshDB> fx = dbtest::FreshDB::MustMake();
  Deps deps;
  PluginServices plugins;
  SaleServices sale_services;
  OtherTill(const std::string& main_url, const std::string& bearer) {
    deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
    deps.Settings = std::make_shared<settings::Store>(fx->db());
    EXPECT_TRUE(deps.Settings->Set(Context(), "sync.primary_url", main_url));
    EXPECT_TRUE(deps.Settings->Set(Context(), "sync.bearer", bearer));
  }
  std::optional<hs::HeldSale> Local(std::string_view id) {
    auto g = hs::HeldSalesRepo().Get(Context(), fx->db(), id);
    return g && g->Found ? std::optional(g->Sale) : std::nullopt;
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> ids;
    auto list = co::heldSalesForDisplay(Context(), deps, hs::HeldSalesRepo());
    EXPECT_TRUE(list) << list.error();
    for (const auto& h : list ? *list : std::vector<hs::HeldSale>{}) ids.push_back(h.ID);
    return ids;
  }
};

class AcrossTills : public fleet::testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    AddTill("till-bar", "Bar", "additional", "bar-secret");
    AddTill("till-cafe", "Cafe", "additional", "cafe-secret");
    AddTill("till-sat", "Kiosk", "satellite", "sat-secret");
    registerSyncHeldSales(router_, deps_);
    registerSyncTables(router_, deps_);
    registerSyncTablesClaim(router_, deps_);
    registerSyncVouchers(router_, deps_);
    orderstatus::registerSyncOrders(router_, deps_, sale_services_);
    registerSyncPlugins(router_, deps_);
    registerSyncRefundHolds(router_, deps_);
    if (!sale_services_.OrderStatus) sale_services_.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
    ServeBoth();
    // The peer transport reaches the main till over TLS pinned to its key.
    restore_source_ = lantls::testing::UseMainTillAt([this](const Context&) -> Result<lantls::PeerTarget> {
      return lantls::PeerTarget{BaseURL(false), cert_->Pin(), ""};
    });
    co::SetHeldSaleTimeoutsForTest(testsupport::kHangLimit, testsupport::kHangLimit);
    bar_ = std::make_unique<OtherTill>(BaseURL(false), "bar-secret");
    cafe_ = std::make_unique<OtherTill>(BaseURL(false), "cafe-secret");
  }
  void TearDown() override {
    co::SetHeldSaleTimeoutsForTest(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    if (restore_source_) restore_source_();
    FleetTest::TearDown();
  }
  static hs::HeldSale Order(std::string id, std::string label) {
    return {.ID = id, .Label = label, .TotalMinor = 450, .LineCount = 2, .Payload = R"({"lines":[]})"};
  }
  Answer Post(const std::string& path, const json& body, const std::string& bearer, bool tls = true) {
    return Call("POST", path, body.dump(), {"Authorization: Bearer " + bearer, "Content-Type: application/json"}, tls);
  }
  static json Data(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  // Tables made on the main till and copied to Bar and Cafe; their ids.
  std::vector<std::string> TablesOnEveryTill(std::initializer_list<const char*> labels) {
    std::vector<std::string> ids;
    for (const char* label : labels) {
      auto t = tables::TablesRepo().CreateTable(Context(), fx_->db(), label, "", 4, "rect", 100, 100);
      EXPECT_TRUE(t) << t.error();
      if (!t) return {};
      ids.push_back(*t);
      for (OtherTill* o : {bar_.get(), cafe_.get()}) {
        EXPECT_TRUE(o->fx->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, ?, "
                                                "'2026-01-01', '2026-01-01')", *t, label));
      }
    }
    return ids;
  }
  // A gift voucher of 10.00 sold on the main till.
  void VoucherOnMain(const std::string& id) {
    ASSERT_TRUE(vouchers::VoucherRepo().CreateVoucher(
        Context(), fx_->db(),
        {.ID = id, .OriginalAmountMinor = 1000, .BalanceMinor = 1000, .Currency = "GBP",
         .VoucherType = "multi_purpose", .Purpose = "multi_purpose", .Status = "active",
         .CreatedAt = "2026-03-01T09:00:00Z"}));
  }
  // Bar's records of the voucher reservations it asked for, as "sale:state", by sale.
  std::string BarReservations() {
    return bar_->fx->db()
        .QueryRow(Context(), "SELECT COALESCE(group_concat(sale_id || ':' || state, ' '), '') FROM "
                             "(SELECT * FROM voucher_reservations_out ORDER BY sale_id)")
        .Get<std::string>()
        .value_or("<error>");
  }
  // The proof the main till hands a till when the person signs in there with their PIN.
  std::string ProofFor(const std::string& user, const std::string& pin, const std::string& till) {
    auto p = deps_.AuthSvc->IssuePersonProof(ctx_, user, pin, till);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : std::string();
  }
  // The same, kept by the other till as its sign-in there keeps it.
  void SignedInOn(OtherTill& till, const std::string& user, const std::string& pin, const std::string& till_id) {
    till.deps.PersonProofs->Put(user, ProofFor(user, pin, till_id), clock::Now() + std::chrono::hours(1));
  }
  std::function<void()> restore_source_;
  std::unique_ptr<OtherTill> bar_, cafe_;
};

TEST_F(AcrossTills, RoutesRefuseStrangersPlainHTTPAndBadBodies) {
  struct Case {
    const char* name;
    std::string path;
    json body;
    std::string bearer;
    bool tls;
    long status;
    std::string says;
  };
  const Case cases[] = {
      {"unknown bearer", "/api/sync/held-sales/claim", {{"id", "h"}}, "guess", true, 401, "unauthorized"},
      {"plain HTTP", "/api/sync/held-sales/claim", {{"id", "h"}}, "bar-secret", false, 403, "tls_required"},
      {"no payload", "/api/sync/held-sales/upsert", {{"id", "h"}}, "bar-secret", true, 400, "id and payload required"},
      {"a total not an integer", "/api/sync/held-sales/upsert", {{"id", "h"}, {"payload", "{}"}, {"total_minor", 1.5}},
       "bar-secret", true, 400, "invalid body"},
      {"a time that is none", "/api/sync/held-sales/upsert",
       {{"id", "h"}, {"payload", "{}"}, {"updated_at", "yesterday"}}, "bar-secret", true, 400, "invalid body"},
      {"a claim without id", "/api/sync/held-sales/claim", {{"id", " "}}, "bar-secret", true, 400, "id required"},
      {"a delete without id", "/api/sync/held-sales/delete", json::object(), "bar-secret", true, 400, "id required"},
      {"a void hold over plain HTTP", "/api/sync/voids/hold", {{"sale_id", "s"}}, "cafe-secret", false, 403,
       "tls_required"},
      {"a satellite's refund hold", "/api/sync/refunds/hold", {{"id", "r"}}, "sat-secret", true, 403, "forbidden"},
      {"a refund hold that does not read", "/api/sync/refunds/hold", {{"id", "r"}}, "bar-secret", true, 400,
       "invalid_body"},
      {"a refund release without id", "/api/sync/refunds/release", {{"id", " "}}, "bar-secret", true, 400,
       "id required"},
      {"a void release without its sale", "/api/sync/voids/release", json::object(), "bar-secret", true, 400,
       "sale_id required"},
      {"a void hold of an id too long", "/api/sync/voids/hold", {{"sale_id", std::string(65, 's')}}, "bar-secret",
       true, 400, "sale_id required"},
  };
  for (const Case& c : cases) {
    Answer a = Post(c.path, c.body, c.bearer, c.tls);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.name << ": " << a.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales"), "0");
  EXPECT_EQ(Count("SELECT (SELECT COUNT(*) FROM refund_holds) + (SELECT COUNT(*) FROM void_holds)"), "0");
}

// A change from another till that the main till's full disk cannot store is
// answered 507 "storage full", where it was a "server error": the other till
// tries again later either way, and its log says why it waits.
TEST_F(AcrossTills, TheMainTillsFullDiskIsNamedToTheOtherTill) {
  auto table = tables::TablesRepo().CreateTable(Context(), fx_->db(), "T1", "", 4, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error();
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO held_sales (id, label, payload) VALUES ('h-1', 'One', '{}')"));
  FillTheDiskFor("held_sales");
  FillTheDiskFor("held_sales_tombstones");
  FillTheDiskFor("table_claims");
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"a held sale parked", Post("/api/sync/held-sales/upsert", {{"id", "h-2"}, {"payload", "{}"}}, "bar-secret")},
      {"a held sale taken", Post("/api/sync/held-sales/claim", {{"id", "h-1"}}, "bar-secret")},
      {"a held sale dropped", Post("/api/sync/held-sales/delete", {{"id", "h-1"}}, "bar-secret")},
      {"a table claimed",
       Call("POST", "/api/sync/tables/claim", "table_id=" + *table, {"Authorization: Bearer bar-secret", form}, true)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, 507) << c.name << ": " << c.answer.body;
    EXPECT_EQ(json::parse(c.answer.body, nullptr, false)["error"], "storage full") << c.name;
  }
  FreeTheDisk();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales WHERE id = 'h-1'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), "0");
}

// The main till's plug-in set reaches the additional till's pass; the set is
// recorded only once a pass got through, an unchanged set is followed again
// from the record, and a damaged record asks for the whole set.
TEST_F(AcrossTills, APlugInSetIsRecordedOnlyOnceFollowed) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, "
                                   "sha256, min_pos_version, api_version, published_at) VALUES ('com.example.widget', "
                                   "'1.2.0', 'Widget', 'wasm', 'x', 'u', 'h', '0', '1', 'now')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugins (id, name, version, entrypoint, is_active, trust_level) "
                                   "VALUES ('com.example.widget', 'Widget', '1.2.0', 'x', 1, 'untrusted')"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_install_status (listing_id, plugin_id, state, updated_at) "
                                   "VALUES ('acme/widget', 'com.example.widget', 'active', 'now')"));
  const std::vector<syncstore::PluginSyncRow> set{{"acme/widget", "com.example.widget", "Widget", "1.2.0", true}};
  std::vector<std::vector<syncstore::PluginSyncRow>> passes;
  bool follows = false;
  ::cv::pages::testing::FakeInstallsOf(bar_->plugins).follow = [&](const Context&,
                                                                   std::span<const syncstore::PluginSyncRow> rows) {
    passes.emplace_back(rows.begin(), rows.end());
    return follows;
  };
  auto client = lantls::NewPeerClient(testsupport::kHangLimit);
  auto pull = [&] { syncPullPlugins(ctx_, bar_->deps, bar_->plugins, client); };
  auto setting = [&](std::string_view key) { return bar_->deps.Settings->Get(ctx_, key).value_or(std::nullopt).value_or(""); };

  pull();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0], set);
  EXPECT_EQ(setting("sync.plugins_version"), "") << "an unfinished pass records nothing";
  follows = true;
  pull();
  EXPECT_EQ(setting("sync.plugins_version"), syncstore::PluginsFingerprint(set));
  EXPECT_EQ(json::parse(setting("sync.plugins_bundle"))["plugins"], json::parse(syncstore::PluginRowsJSON(set)));
  pull();
  ASSERT_EQ(passes.size(), 3u) << "an unchanged set is followed from the record";
  EXPECT_EQ(passes[2], set);

  ASSERT_TRUE(bar_->deps.Settings->Set(ctx_, "sync.plugins_bundle", "{damaged"));
  pull();
  EXPECT_EQ(passes.size(), 3u);
  EXPECT_EQ(setting("sync.plugins_version"), "");
  pull();
  EXPECT_EQ(passes.size(), 4u);
  EXPECT_EQ(setting("sync.plugins_version"), syncstore::PluginsFingerprint(set));

  OtherTill stranger(BaseURL(false), "guess");
  stranger.plugins.Plugins = bar_->plugins.Plugins;
  syncPullPlugins(ctx_, stranger.deps, stranger.plugins, client);
  EXPECT_EQ(passes.size(), 4u) << "a refused pull follows nothing";
}

TEST_F(AcrossTills, ParkedOnOneResumedOnAnotherOnceAndTheThirdIsRefused) {
  auto parked = co::heldSaleWriteThrough(Context(), bar_->deps, hs::HeldSalesRepo(), false, Order("hold-1", "Table 4"));
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(*parked, co::heldWrite::kOnMain);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales WHERE id = 'hold-1'"), "1");
  ASSERT_TRUE(bar_->Local("hold-1"));
  EXPECT_TRUE(bar_->Local("hold-1")->PrimarySynced);
  EXPECT_EQ(cafe_->Shown(), std::vector<std::string>{"hold-1"}) << "the strip of another till shows it";

  co::heldClaim got = co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "hold-1");
  ASSERT_TRUE(got.ok && got.claimed);
  EXPECT_EQ(got.sale.Label, "Table 4");
  EXPECT_EQ(got.sale.TotalMinor, 450);

  // Bar's screen still lists its mirror; its resume is refused and the mirror dropped.
  co::heldClaim late = co::heldSaleClaimForResume(Context(), bar_->deps, hs::HeldSalesRepo(), "hold-1");
  EXPECT_FALSE(late.ok);
  EXPECT_FALSE(bar_->Local("hold-1"));
  Answer sat = Post("/api/sync/held-sales/claim", {{"id", "hold-1"}}, "sat-secret");
  ASSERT_EQ(sat.status, 200) << sat.body;
  EXPECT_EQ(Data(sat), (json{{"claimed", false}, {"known", true}, {"row", nullptr}}));

  // Cafe's claim answer got lost: it asks again and gets the order back.
  co::heldClaim again = co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "hold-1");
  ASSERT_TRUE(again.ok && again.claimed);
  EXPECT_EQ(again.sale.Payload, got.sale.Payload);
  EXPECT_EQ(bar_->Shown(), std::vector<std::string>{});
}

TEST_F(AcrossTills, ATillThatTookAnOrderCannotTakeItAgainUnlessItParksItAgain) {
  ASSERT_TRUE(co::heldSaleWriteThrough(Context(), bar_->deps, hs::HeldSalesRepo(), false, Order("hold-9", "Table 9")));
  co::heldClaim got = co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "hold-9");
  ASSERT_TRUE(got.ok && got.claimed);
  // Restored and sold, the order is recorded as taken here, as the sale
  // screen's resume does; another cashier's stale list on Cafe is refused,
  // where the main till's copy kept for a lost answer would sell it twice.
  ASSERT_TRUE(hs::HeldSalesRepo().DeleteAndTombstone(Context(), cafe_->fx->db(), "hold-9", ""));
  EXPECT_FALSE(co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "hold-9").ok);
  // Parked on Cafe again (a resume given back), it is Cafe's to take again.
  ASSERT_TRUE(co::heldSaleWriteThrough(Context(), cafe_->deps, hs::HeldSalesRepo(), true, got.sale));
  EXPECT_TRUE(co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "hold-9").ok);
}

TEST_F(AcrossTills, WithTheMainTillAwayATillParksAndResumesItsOwnCopy) {
  ASSERT_TRUE(bar_->deps.Settings->Set(Context(), "sync.primary_url", "http://127.0.0.1:1"));
  restore_source_();
  restore_source_ = nullptr;
  auto parked = co::heldSaleWriteThrough(Context(), bar_->deps, hs::HeldSalesRepo(), true, Order("hold-2", "Bo"));
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(*parked, co::heldWrite::kLocalOnly);
  ASSERT_TRUE(bar_->Local("hold-2"));
  EXPECT_FALSE(bar_->Local("hold-2")->PrimarySynced);
  EXPECT_EQ(bar_->Shown(), std::vector<std::string>{"hold-2"});
  co::heldClaim got = co::heldSaleClaimForResume(Context(), bar_->deps, hs::HeldSalesRepo(), "hold-2");
  EXPECT_TRUE(got.ok);
  EXPECT_FALSE(got.claimed);
  EXPECT_TRUE(got.maybe_elsewhere) << "the screen warns the order may be open elsewhere";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales"), "0") << "the main till never heard of it";
}

TEST_F(AcrossTills, ATableClaimGivesWayAfter120sOfTheClaimingTillsSilence) {
  clock::ScopedPin pin(cv::clock::Now());
  auto table = tables::TablesRepo().CreateTable(Context(), fx_->db(), "T1", "", 4, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error();
  for (OtherTill* t : {bar_.get(), cafe_.get()}) {
    ASSERT_TRUE(t->fx->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, 'T1', '2026-01-01', '2026-01-01')", *table));
  }
  auto claim = [&](OtherTill& t) {
    auto c = co::claimTableWriteThrough(Context(), t.deps, *table, false);
    EXPECT_TRUE(c) << c.error();
    return c && *c;
  };
  ASSERT_TRUE(claim(*bar_));
  EXPECT_TRUE(claim(*bar_)) << "the same till again";
  struct Step {
    const char* name;
    std::chrono::seconds after;
    bool cafe_gets_it;
  } steps[] = {
      {"Bar silent 119 s", std::chrono::seconds(119), false},
      {"Bar silent 121 s", std::chrono::seconds(2), true},
  };
  for (const Step& s : steps) {
    pin.Advance(s.after);
    EXPECT_EQ(claim(*cafe_), s.cafe_gets_it) << s.name;
  }
  // Cafe's floor plan shows the table taken since its claim.
  auto shown = co::tablesWithStateForDisplay(Context(), bar_->deps, cv::clock::Now());
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_TRUE((*shown)[0].Occupied);

  // Bar's release touches only its own claim; a restart releases all but the kept.
  EXPECT_TRUE(co::releaseTableClaimWriteThrough(Context(), bar_->deps, *table));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims WHERE till_id = 'till-cafe'"), "1");
  std::vector<std::string> keep;
  EXPECT_TRUE(co::releaseAllTableClaimsOnPrimary(Context(), cafe_->deps, keep));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), "0");
  Answer a = Post("/api/sync/tables/claim", json::object(), "bar-secret");
  EXPECT_EQ(a.status, 400) << a.body;
}

// Orders Bar sold from its own copy while the main till was away: kept while
// the main till does not answer, then taken off its list once it does,
// whether it still listed the order, another till took it meanwhile, or it
// never knew it; the table a sale let go of is let go of there too, unless
// another order of Bar's sits at it again.
TEST_F(AcrossTills, OrdersSoldWhileTheMainTillWasAwayLeaveItsListOnceItAnswers) {
  const hs::HeldSalesRepo store;
  std::vector<std::string> tables;
  for (const char* label : {"T7", "T9"}) {
    auto table = tables::TablesRepo().CreateTable(Context(), fx_->db(), label, "", 4, "rect", 100, 100);
    ASSERT_TRUE(table) << table.error();
    ASSERT_TRUE(bar_->fx->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, ?, "
                                               "'2026-01-01', '2026-01-01')", *table, label));
    tables.push_back(*table);
    ASSERT_TRUE(co::claimTableWriteThrough(Context(), bar_->deps, *table, false).value_or(false));
  }
  for (const char* id : {"hold-6", "hold-7"}) {
    ASSERT_TRUE(co::heldSaleWriteThrough(Context(), bar_->deps, store, false, Order(id, id)));
  }
  hs::HeldSale at_t9 = Order("hold-10", "Window");
  at_t9.TableID = tables[1];
  ASSERT_TRUE(co::heldSaleWriteThrough(Context(), bar_->deps, store, false, at_t9));
  ASSERT_TRUE(co::heldSaleClaimForResume(Context(), cafe_->deps, store, "hold-6").claimed);
  const std::vector<std::pair<std::string, std::string>> sold{
      {"hold-6", ""}, {"hold-7", tables[0]}, {"hold-8", ""}, {"hold-9", tables[1]}};
  for (const auto& [id, table] : sold) {
    ASSERT_TRUE(store.NoteSoldApart(Context(), bar_->fx->db(), id, table));
    ASSERT_TRUE(store.Delete(Context(), bar_->fx->db(), id));
  }
  auto noted = [&] {
    std::vector<std::string> ids;
    auto sold = store.SoldApart(Context(), bar_->fx->db());
    EXPECT_TRUE(sold) << sold.error();
    for (const auto& o : sold ? *sold : std::vector<hs::HeldSalesRepo::SoldApartOrder>{}) ids.push_back(o.ID);
    return ids;
  };
  auto claimedByBar = [&](const std::string& table) {
    return Count("SELECT COUNT(*) FROM table_claims WHERE till_id = 'till-bar' AND table_id = '" + table + "'");
  };

  ASSERT_TRUE(bar_->deps.Settings->Set(Context(), "sync.primary_url", "http://127.0.0.1:1"));
  restore_source_();
  restore_source_ = nullptr;
  co::heldSaleSettleSoldApart(Context(), bar_->deps, store);
  EXPECT_EQ(noted(), (std::vector<std::string>{"hold-6", "hold-7", "hold-8", "hold-9"}))
      << "kept while the main till is away";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales WHERE id = 'hold-7'"), "1");
  EXPECT_EQ(claimedByBar(tables[0]), "1");

  ASSERT_TRUE(bar_->deps.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  restore_source_ = lantls::testing::UseMainTillAt([this](const Context&) -> Result<lantls::PeerTarget> {
    return lantls::PeerTarget{BaseURL(false), cert_->Pin(), ""};
  });
  co::heldSaleSettleSoldApart(Context(), bar_->deps, store);
  EXPECT_EQ(noted(), std::vector<std::string>{});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales WHERE id IN ('hold-6', 'hold-7')"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM held_sales_tombstones WHERE id = 'hold-7' AND till = 'till-bar'"), "1")
      << "taken there for Bar, as its resume would have";
  EXPECT_EQ(claimedByBar(tables[0]), "0") << "the table the sale let go of";
  EXPECT_EQ(claimedByBar(tables[1]), "1") << "the table another order of Bar's sits at";
  EXPECT_EQ(cafe_->Shown(), std::vector<std::string>{"hold-10"});
  EXPECT_EQ(bar_->Shown(), std::vector<std::string>{"hold-10"});
}

TEST_F(AcrossTills, AVoucherIsReservedOncePerSaleReleasedAndCorrectedOnTheMainTill) {
  VoucherOnMain("V-1");
  auto balance = [&] { return Count("SELECT balance FROM vouchers WHERE id = 'V-1'"); };
  // The cashier and the manager signed in on the satellite, and on Bar.
  const std::string ana = ProofFor(cashier_, "1111", "till-sat"), max = ProofFor(manager_, "2222", "till-sat");
  const std::string max_on_bar = ProofFor(manager_, "2222", "till-bar"), ana_on_bar = ProofFor(cashier_, "1111", "till-bar");
  const json by_ana{{"actor_id", cashier_}, {"actor_proof", ana}};
  auto with = [](json body, const json& who) {
    body.update(who);
    return body;
  };
  auto correction = [&](const char* id, int64_t expected, int64_t next, json who) {
    return with({{"adjustment_id", id}, {"expected_balance_minor", expected}, {"new_balance_minor", next},
                 {"reason", "count"}}, who);
  };
  struct Case {
    const char* name;
    std::string path;
    json body;
    long status;
    std::string says;  // the error, or a member of the data
    std::string balance_after;
    std::string bearer = "sat-secret";  // the till that asks
  };
  const Case cases[] = {
      {"a reservation on the till's word", "redeem", {{"sale_id", "s1"}, {"amount_minor", 300}, {"actor_id", cashier_}},
       403, "proof_required", "1000"},
      {"a reservation with a wrong PIN", "redeem",
       {{"sale_id", "s1"}, {"amount_minor", 300}, {"actor_id", cashier_}, {"actor_pin", "9999"}}, 403, "proof_required",
       "1000"},
      {"reserve", "redeem", with({{"sale_id", "s1"}, {"amount_minor", 300}}, by_ana), 200, "\"balance\":1000", "700"},
      {"the same again", "redeem", with({{"sale_id", "s1"}, {"amount_minor", 300}}, by_ana), 200, "\"balance\":1000",
       "700"},
      {"the same sale, another amount", "redeem", with({{"sale_id", "s1"}, {"amount_minor", 200}}, by_ana), 409,
       "voucher_redemption_amount_mismatch", "700"},
      {"a negative amount", "redeem", with({{"sale_id", "s2"}, {"amount_minor", -5}}, by_ana), 400,
       "amount_minor must be > 0", "700"},
      {"an amount not an integer", "redeem", with({{"sale_id", "s2"}, {"amount_minor", 1.5}}, by_ana), 400,
       "invalid body", "700"},
      {"over the balance", "redeem", with({{"sale_id", "s2"}, {"amount_minor", 800}}, by_ana), 409,
       "voucher_insufficient_balance", "700"},
      {"an amount beyond the bound", "redeem", with({{"sale_id", "s2"}, {"amount_minor", 100000000001}}, by_ana),
       400, "amount_minor must be a whole number of minor units from 0 to 100000000000", "700"},
      {"a correction from a balance no voucher holds", "adjust",
       correction("a9", INT64_MIN, 500, {{"actor", manager_}, {"actor_proof", max_on_bar}}), 400,
       "voucher_adjustment_invalid", "700", "bar-secret"},
      {"no sale", "redeem", with({{"amount_minor", 100}}, by_ana), 400, "id and sale_id required", "700"},
      {"a release of another till's reservation on that till's word", "release", {{"sale_id", "s1"}}, 403,
       "proof_required", "700", "bar-secret"},
      {"release", "release", with({{"sale_id", "s1"}}, by_ana), 200, "released", "1000"},
      {"release twice", "release", with({{"sale_id", "s1"}}, by_ana), 200, "released", "1000"},
      {"reserve for another sale", "redeem", with({{"sale_id", "s4"}, {"amount_minor", 400}}, by_ana), 200,
       "\"balance\":1000", "600"},
      {"the reserving till gives it back on its own word", "release", {{"sale_id", "s4"}}, 200, "released", "1000"},
      {"nothing left to give back, on a till's word", "release", {{"sale_id", "s4"}}, 200, "released", "1000",
       "bar-secret"},
      {"a correction on the till's word", "adjust", correction("a0", 1000, 100000, {{"actor", manager_}}), 403,
       "proof_required", "1000", "bar-secret"},
      // A self-order device makes no staff or settings change, nor this one.
      {"a correction from a satellite, its manager proven", "adjust",
       correction("a0", 1000, 100000, {{"actor", manager_}, {"actor_proof", max}}), 403, "forbidden", "1000"},
      {"a correction from a satellite with the manager's PIN", "adjust",
       correction("a0", 1000, 100000, {{"actor", manager_}, {"actor_pin", "2222"}}), 403, "forbidden", "1000"},
      {"a correction on the proof another till was handed", "adjust",
       correction("a0", 1000, 100000, {{"actor", manager_}, {"actor_proof", max}}), 403, "proof_required", "1000",
       "bar-secret"},
      {"a correction by a proven cashier", "adjust",
       correction("a0", 1000, 100000, {{"actor", cashier_}, {"actor_proof", ana_on_bar}}), 403, "forbidden", "1000",
       "bar-secret"},
      {"a correction on a stale balance", "adjust",
       correction("a1", 700, 500, {{"actor", manager_}, {"actor_proof", max_on_bar}}), 409, "voucher_balance_changed",
       "1000", "bar-secret"},
      {"a correction", "adjust", correction("a2", 1000, 500, {{"actor", manager_}, {"actor_proof", max_on_bar}}), 200,
       "\"balance\":500", "500", "bar-secret"},
      {"the correction replayed", "adjust", correction("a2", 1000, 500, {{"actor", manager_}, {"actor_pin", "2222"}}),
       200, "\"balance\":500", "500", "bar-secret"},
  };
  for (const Case& c : cases) {
    Answer a = Post("/api/sync/vouchers/V-1/" + c.path, c.body, c.bearer);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.name << ": " << a.body;
    EXPECT_EQ(balance(), c.balance_after) << c.name;
  }
  // Each change once, in the name of its proven person (the system for a
  // release on the reserving till's word) and the till it came from.
  struct Row {
    std::string action;
    std::vector<std::string> actors;
    std::string till_id = "till-sat", till = "Kiosk";
  };
  for (const Row& row : {Row{"voucher_reserved_for_till", {cashier_, cashier_}},
                         Row{"voucher_released_for_till", {cashier_, "system"}},
                         Row{"adjust", {manager_}, "till-bar", "Bar"}}) {
    std::multiset<std::string> actors;
    for (const auto& r : AuditRows(row.action)) {
      actors.insert(r.ActorID);
      json data = json::parse(r.DataJSON, nullptr, false);
      EXPECT_EQ(data.value("till_id", ""), row.till_id) << r.DataJSON;
      EXPECT_EQ(data.value("till", ""), row.till) << r.DataJSON;
    }
    EXPECT_EQ(actors, std::multiset<std::string>(row.actors.begin(), row.actors.end())) << row.action;
  }
  // The sale arrived: its redemption is no reservation any more, proof or none.
  Answer reserved = Post("/api/sync/vouchers/V-1/redeem", with({{"sale_id", "s3"}, {"amount_minor", 200}}, by_ana),
                         "sat-secret");
  ASSERT_EQ(reserved.status, 200) << reserved.body;
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s3', 'K-000003', "
                                   "200, 200)"));
  Answer kept = Post("/api/sync/vouchers/V-1/release", with({{"sale_id", "s3"}}, by_ana), "sat-secret");
  EXPECT_EQ(kept.status, 409) << kept.body;
  EXPECT_NE(kept.body.find("voucher_redemption_of_stored_sale"), std::string::npos) << kept.body;
  EXPECT_EQ(balance(), "300");
  Answer found = Call("GET", "/api/sync/vouchers/V-1", "", {"Authorization: Bearer bar-secret"});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_TRUE(Data(found).value("accepts_top_up", false));
  EXPECT_EQ(Call("GET", "/api/sync/vouchers/V-404", "", {"Authorization: Bearer bar-secret"}).status, 404);
  EXPECT_EQ(Call("GET", "/api/sync/vouchers/V-1", "", {"Authorization: Bearer guess"}).status, 401);
}

TEST_F(AcrossTills, OrderStatusChangesFromOtherTillsMoveOnlyForward) {
  // Two orders of the last half hour, one coffee each: both still to be made.
  const Time now = clock::Now();
  ASSERT_TRUE(fx_->db().Exec(Context(), "INSERT OR IGNORE INTO items (id, name, base_price) VALUES ('item-1', 'Flat white', 300)"));
  for (auto [id, receipt, ago] : {std::tuple{"s1", "R-1", 30}, {"s2", "R-2", 25}}) {
    auto p = sales::salestest::Sale(id, receipt, 500);
    p.CreatedAt = FormatRFC3339UTC(now - std::chrono::minutes(ago));
    ASSERT_TRUE(sales::SalesRepo().InsertSale(Context(), fx_->db(), p));
    ASSERT_TRUE(sales::SalesRepo().InsertSaleLine(Context(), fx_->db(),
                                                  sales::salestest::Line(std::string("l-") + id, id, 1)));
  }
  orderstatus::useMainTillForOrders();
  auto listed = orderstatus::mainTillOrderCalls().Fetch(Context(), bar_->deps);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ReceiptNo, "R-2") << "newest first";

  auto apply = [&](std::string receipt, std::string status, std::string actor = "") {
    return orderstatus::mainTillOrderCalls().Apply(Context(), bar_->deps, receipt, status, actor);
  };
  auto ready = apply("R-1", "ready");
  ASSERT_EQ(ready.Reply, orderstatus::mainTillReply::kTaken);
  EXPECT_EQ(ready.Answer.Status, "ready");
  EXPECT_EQ(ready.Answer.Who, "Bar") << "the sending till, with no user named";
  EXPECT_EQ(apply("R-9", "ready").Reply, orderstatus::mainTillReply::kUnknown) << "an order the main till lacks";
  struct Case {
    const char* name;
    std::string receipt, status;
    long http;
    std::string says;
  };
  const Case cases[] = {
      {"the same again", "R-1", "ready", 200, "\"applied\":false"},
      {"backwards", "R-1", "new", 200, "\"applied\":false"},
      {"no status", "R-1", "done", 400, "invalid status"},
      {"no status, no order", "R-9", "done", 400, "invalid status"},
      {"no order", "R-9", "ready", 404, "not found"},
      {"cancelled when ready", "R-1", "cancelled", 200, "\"applied\":true"},
      {"nothing after cancelled", "R-1", "collected", 200, "\"applied\":false"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/api/sync/orders/" + c.receipt + "/status", "status=" + c.status,
                    {"Authorization: Bearer cafe-secret", "Content-Type: application/x-www-form-urlencoded"});
    EXPECT_EQ(a.status, c.http) << c.name << ": " << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << c.name << ": " << a.body;
  }
  // A user the till only names is not recorded as the one who moved it.
  auto unproven = apply("R-2", "preparing", cashier_);
  ASSERT_EQ(unproven.Reply, orderstatus::mainTillReply::kTaken);
  EXPECT_EQ(unproven.Answer.Who, "Bar") << "the till's word names no person";
  SignedInOn(*bar_, cashier_, "1111", "till-bar");
  auto named = apply("R-2", "ready", cashier_);
  ASSERT_EQ(named.Reply, orderstatus::mainTillReply::kTaken);
  EXPECT_EQ(named.Answer.Who, "ana") << "the user's name, not the till's";
  auto rows = AuditRows("order_status_changed");
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.ActorID == cashier_; }), 1)
      << "the proven user is the row's actor; the till's own changes are the system's";
  listed = orderstatus::mainTillOrderCalls().Fetch(Context(), bar_->deps);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "a cancelled order is no longer open";
}

TEST(OrderStatusFrames, ReadsTheStreamPieceByPiece) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> published;  // "receipt status actor at"
  };
  const std::string change = R"({"receipt_no":"R-1","status":"ready","actor_id":"Bar","at":"2026-03-14T10:00:00Z"})";
  const Case cases[] = {
      {"one event", {"event: order-status\ndata: " + change + "\n\n"}, {"R-1 ready Bar 2026-03-14T10:00:00Z"}},
      {"split anywhere, CR LF ends", {"event: order-st", "atus\r\ndata: " + change.substr(0, 9), change.substr(9) + "\r\n\r\n"},
       {"R-1 ready Bar 2026-03-14T10:00:00Z"}},
      {"pings only", {": ping\n\n: ping\n\n"}, {}},
      {"another event name", {"event: other\ndata: " + change + "\n\n"}, {}},
      {"no event line", {"data: " + change + "\n\n"}, {"R-1 ready Bar 2026-03-14T10:00:00Z"}},
      {"data over two lines", {"data: {\"receipt_no\":\"R-2\",\ndata: \"status\":\"new\"}\n\n"}, {"R-2 new  "}},
      {"not JSON, then a good one", {"data: nope\n\ndata: " + change + "\n\n"}, {"R-1 ready Bar 2026-03-14T10:00:00Z"}},
      {"ends without the empty line", {"data: " + change}, {"R-1 ready Bar 2026-03-14T10:00:00Z"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    orderstatus::orderStatusFrames frames([&](auto r, auto s, auto a, auto at) {
      got.push_back(fmt::format("{} {} {} {}", r, s, a, at));
    });
    for (const auto& chunk : c.chunks) ASSERT_TRUE(frames.Feed(chunk)) << c.name;
    frames.Finish();
    EXPECT_EQ(got, c.published) << c.name;
  }
  orderstatus::orderStatusFrames frames([](auto, auto, auto, auto) {});
  EXPECT_FALSE(frames.Feed(std::string(70 * 1024, 'x'))) << "a line over 64 KiB";
}

TEST_F(AcrossTills, AChangeOnTheMainTillReachesAnotherTillsBoards) {
  auto p = sales::salestest::Sale("s1", "R-1", 500);
  ASSERT_TRUE(sales::SalesRepo().InsertSale(Context(), fx_->db(), p));
  bar_->sale_services.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
  auto board = bar_->sale_services.OrderStatus->Subscribe();
  // Quick pings, so that the stopped bridge hears its stop soon.
  auto ping_was = orderstatus::orderStreamPingEvery();
  orderstatus::orderStreamPingEvery() = std::chrono::milliseconds(100);
  auto stop = WithCancel(Context());
  tasks::Group wg;
  orderstatus::StartOrderStatusStreamBridge(stop.first, bar_->deps, bar_->sale_services, wg);
  ASSERT_TRUE(testsupport::Eventually([&] { return sale_services_.OrderStatus->Subscribers() > 0; }))
      << "the bridge opened the main till's stream";
  Answer a = Call("POST", "/api/sync/orders/R-1/status", "status=ready",
                  {"Authorization: Bearer cafe-secret", "Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = board.Queue->PopUntil(Context(), std::chrono::steady_clock::now() + testsupport::kHangLimit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ReceiptNo, "R-1");
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(got->ActorID, "Cafe");
  stop.second();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
  board.Unsubscribe();
  orderstatus::orderStreamPingEvery() = ping_was;
}

// Changes made on Bar while the main till was away are kept and sent when it
// is back, oldest first, a late step back refused; and the bridge drops a
// stream gone silent when the silence limit passes, not at its next byte:
// the reconnection sends what was kept meanwhile.
TEST_F(AcrossTills, ChangesKeptWhileTheMainTillWasAwayArriveAndASilentStreamIsDroppedOnTime) {
  for (auto [id, receipt] : {std::pair{"s1", "R-1"}, {"s2", "R-2"}}) {
    ASSERT_TRUE(sales::SalesRepo().InsertSale(Context(), fx_->db(), sales::salestest::Sale(id, receipt, 500)));
  }
  orderstatus::useMainTillForOrders();
  Deps& bar = bar_->deps;
  SaleServices& bar_services = bar_->sale_services;
  auto status_on_main = [&](std::string_view receipt) {
    auto latest = sales::OrderStatusRepo().LatestOrderStatus(Context(), fx_->db(), receipt);
    return latest && *latest ? (*latest)->Status : std::string("none");
  };
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-1", "preparing", cashier_, "2026-03-14T10:00:00Z");
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-1", "ready", cashier_, "2026-03-14T10:01:00Z");
  EXPECT_EQ(orderstatus::sendQueuedOrderStatus(Context(), bar), 2u) << "the main till away: all kept";
  EXPECT_EQ(status_on_main("R-1"), "none");
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-1", "new", cashier_, "2026-03-14T10:02:00Z");
  EXPECT_EQ(orderstatus::sendQueuedOrderStatus(Context(), bar), 0u);
  EXPECT_EQ(status_on_main("R-1"), "ready") << "in order, and the late step back refused";

  // A main till whose stream says nothing, not even a ping.
  auto ping_was = orderstatus::orderStreamPingEvery();
  auto silence_was = orderstatus::orderStreamSilenceLimit();
  orderstatus::orderStreamPingEvery() = std::chrono::hours(1);
  orderstatus::orderStreamSilenceLimit() = std::chrono::milliseconds(300);
  bar_services.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
  auto stop = WithCancel(Context());
  tasks::Group wg;
  orderstatus::StartOrderStatusStreamBridge(stop.first, bar, bar_services, wg);
  ASSERT_TRUE(testsupport::Eventually([&] { return sale_services_.OrderStatus->Subscribers() > 0; }))
      << "the bridge opened the main till's stream";
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-2", "preparing", "", "2026-03-14T10:03:00Z");
  EXPECT_TRUE(testsupport::Eventually([&] { return status_on_main("R-2") == "preparing"; }))
      << "the silent stream was dropped and opened again, the kept change sent first";
  stop.second();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
  orderstatus::orderStreamPingEvery() = ping_was;
  orderstatus::orderStreamSilenceLimit() = silence_was;
}

// A change kept while the stream stays open (the main till took it but its
// answer was lost, or it was away a moment) is sent on the kept changes' own
// beat: the stream here never drops (pings often, silence limit an hour), so
// only that beat can carry it; the copy the main till already holds is
// refused there as no step forward and is done with too.
TEST_F(AcrossTills, AChangeKeptWhileTheStreamStaysOpenArrivesWithoutWaitingForADrop) {
  for (auto [id, receipt] : {std::pair{"s1", "R-1"}, {"s2", "R-2"}}) {
    ASSERT_TRUE(sales::SalesRepo().InsertSale(Context(), fx_->db(), sales::salestest::Sale(id, receipt, 500)));
  }
  orderstatus::useMainTillForOrders();
  Deps& bar = bar_->deps;
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  auto status_on_main = [&](std::string_view receipt) {
    auto latest = sales::OrderStatusRepo().LatestOrderStatus(Context(), fx_->db(), receipt);
    return latest && *latest ? (*latest)->Status : std::string("none");
  };
  auto kept_on_bar = [&] {
    auto kept = sales::OrderStatusRepo().QueuedForMainTill(Context(), bar_->fx->db(), 100);
    return kept ? kept->size() : size_t(999);
  };
  auto ping_was = orderstatus::orderStreamPingEvery();
  auto silence_was = orderstatus::orderStreamSilenceLimit();
  auto retry_was = orderstatus::keptOrderStatusRetryEvery();
  orderstatus::orderStreamPingEvery() = std::chrono::milliseconds(100);
  orderstatus::orderStreamSilenceLimit() = std::chrono::hours(1);
  orderstatus::keptOrderStatusRetryEvery() = std::chrono::milliseconds(50);
  bar_->sale_services.OrderStatus = std::make_shared<pos::OrderStatusBroadcaster>();
  auto stop = WithCancel(Context());
  tasks::Group wg;
  orderstatus::StartOrderStatusStreamBridge(stop.first, bar, bar_->sale_services, wg);
  ASSERT_TRUE(testsupport::Eventually([&] { return sale_services_.OrderStatus->Subscribers() > 0; }))
      << "the bridge opened the main till's stream";

  // The main till took R-1's change, its answer lost: Bar kept it as well.
  Answer a = Call("POST", "/api/sync/orders/R-1/status", "status=ready",
                  {"Authorization: Bearer cafe-secret", "Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(a.status, 200) << a.body;
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-1", "ready", cashier_, "2026-03-14T10:00:00Z");
  orderstatus::queueOrderStatusForMainTill(Context(), bar, "R-2", "preparing", cashier_, "2026-03-14T10:01:00Z");
  EXPECT_TRUE(testsupport::Eventually([&] { return status_on_main("R-2") == "preparing" && kept_on_bar() == 0; }))
      << "sent while the stream stayed open";
  EXPECT_EQ(status_on_main("R-1"), "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM order_status_events WHERE receipt_no = 'R-1'"), "1") << "taken once";

  stop.second();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
  orderstatus::orderStreamPingEvery() = ping_was;
  orderstatus::orderStreamSilenceLimit() = silence_was;
  orderstatus::keptOrderStatusRetryEvery() = retry_was;
}

// A voucher sold on the main till pays on another: looked up there, reserved
// once per sale, and every reservation the tender did not keep is released,
// from the record this till wrote before it asked, however the main till or
// this till fared meanwhile.
TEST_F(AcrossTills, AVoucherPaysOnAnotherTillAndNoReservationIsStranded) {
  clock::ScopedPin pin(cv::clock::Now());
  VoucherOnMain("V/1");
  Deps& bar = bar_->deps;
  SignedInOn(*bar_, cashier_, "1111", "till-bar");
  auto main_balance = [&] { return Count("SELECT balance FROM vouchers WHERE id = 'V/1'"); };
  auto records = [&] { return BarReservations(); };

  auto found = lookupVoucherOnPrimary(Context(), bar, "V/1");
  ASSERT_EQ(found.Outcome, lookupFound);
  EXPECT_EQ(found.Voucher->BalanceMinor, 1000);
  EXPECT_TRUE(found.AcceptsTopUp);
  EXPECT_EQ(lookupVoucherOnPrimary(Context(), bar, "V-404").Outcome, lookupNotFound);
  EXPECT_EQ(lookupVoucherOnPrimary(Context(), deps_, "V/1").Outcome, lookupSkipped) << "the main till asks no one";

  struct Step {
    const char* name;
    std::string sale;
    int64_t amount;
    const Error* refusal;  // nullptr: reserved on the main till
    std::string main_after, records_after;
  } steps[] = {
      {"reserve", "s1", 300, nullptr, "700", "s1:reserving"},
      {"the same again", "s1", 300, nullptr, "700", "s1:reserving"},
      {"the same sale, another amount", "s1", 200, &vouchers::ErrVoucherRedemptionAmountMismatch, "700",
       "s1:reserving"},
      {"over the balance", "s2", 800, &vouchers::ErrVoucherInsufficientBalance, "700", "s1:reserving"},
  };
  for (const Step& s : steps) {
    auto r = voucherRedeemWriteThrough(Context(), bar, "V/1", s.amount, s.sale, cashier_);
    if (s.refusal) {
      ASSERT_FALSE(r) << s.name;
      EXPECT_TRUE(Is(r.error(), *s.refusal)) << s.name << ": " << r.error();
    } else {
      ASSERT_TRUE(r) << s.name << ": " << r.error();
      EXPECT_TRUE(r->Handled) << s.name;
    }
    EXPECT_EQ(main_balance(), s.main_after) << s.name;
    EXPECT_EQ(records(), s.records_after) << s.name;
  }
  // Max signed in on Bar while the main till was away: Bar holds no proof of
  // him, and the main till is not even asked.
  auto unproven = voucherRedeemWriteThrough(Context(), bar, "V/1", 100, "s2", manager_);
  ASSERT_FALSE(unproven);
  EXPECT_TRUE(Is(unproven.error(), ErrVoucherPersonUnproven)) << unproven.error();
  EXPECT_EQ(main_balance(), "700");
  EXPECT_EQ(records(), "s1:reserving");
  // Bar's copy is the voucher as it stood before the reservation, which the
  // sale then takes off.
  auto local = vouchers::VoucherRepo().GetVoucherBalance(Context(), bar_->fx->db(), "V/1");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->BalanceMinor, 1000);

  releaseVoucherOnPrimary(Context(), bar, "V/1", "s1", cashier_);
  EXPECT_EQ(main_balance(), "1000");
  EXPECT_EQ(records(), "");
  releaseVoucherOnPrimary(Context(), bar, "V/1", "s1", cashier_);
  EXPECT_EQ(main_balance(), "1000") << "released twice, credited once";

  // The main till away: a payment it cannot confirm is refused, whatever
  // this till's copy says, and the release of a tender that gave up waits
  // in the record.
  ASSERT_TRUE(voucherRedeemWriteThrough(Context(), bar, "V/1", 300, "s3", cashier_));
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  auto away = voucherRedeemWriteThrough(Context(), bar, "V/1", 100, "s4", cashier_);
  ASSERT_FALSE(away) << "no answer: no payment on the local copy";
  EXPECT_TRUE(Is(away.error(), ErrVoucherUnconfirmed)) << away.error();
  releaseVoucherOnPrimary(Context(), bar, "V/1", "s3", cashier_);
  EXPECT_EQ(main_balance(), "700");
  EXPECT_EQ(records(), "s3:release") << "a request never sent reserved nothing";
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  retryVoucherReleases(Context(), bar, false);
  EXPECT_EQ(main_balance(), "1000");
  EXPECT_EQ(records(), "");

  // Bar stops mid-tender twice: once before its sale was stored, once after.
  ASSERT_TRUE(voucherRedeemWriteThrough(Context(), bar, "V/1", 250, "s5", cashier_));
  ASSERT_TRUE(voucherRedeemWriteThrough(Context(), bar, "V/1", 150, "s6", cashier_));
  ASSERT_TRUE(bar_->fx->db().Exec(Context(), "INSERT INTO sales (id, receipt_no, subtotal, total) VALUES ('s6', "
                                             "'B-000006', 150, 150)"));
  EXPECT_EQ(main_balance(), "600");
  retryVoucherReleases(Context(), bar, false);
  EXPECT_EQ(records(), "s5:reserving s6:reserving") << "a tender may still be running";
  pin.Advance(std::chrono::seconds(2));
  // Bar restarted: it holds the cashier's proof no more, and gives back on
  // its own word what it reserved for the sale it never stored.
  bar.PersonProofs->Forget(cashier_);
  retryVoucherReleases(Context(), bar, true);
  EXPECT_EQ(main_balance(), "850") << "the stored sale keeps its debit, the other is given back";
  EXPECT_EQ(records(), "");
}

// Bar restarted with three releases left over and no cashier's proof: one
// the main till holds for Bar (the tender stopped after its reservation),
// one that never reached it (no answer, and the release could not reach it
// either), and one the main till holds for no till it can name (reserved
// before it kept which till reserved). The first two go at the first round
// on Bar's word alone; the main till takes the third only on a person's
// proof, so it waits, and goes the moment she signs in again, not at the
// next round (an hour here). The customer's balance is whole, credited once
// and no more.
TEST_F(AcrossTills, ATillGivesBackItsOwnReservationsWithoutItsCashiersProof) {
  clock::ScopedPin pin(cv::clock::Now());
  VoucherOnMain("V/3");
  Deps& bar = bar_->deps;
  auto main_balance = [&] { return Count("SELECT balance FROM vouchers WHERE id = 'V/3'"); };
  auto records = [&] { return BarReservations(); };
  vouchers::VoucherReservationsOutRepo out;
  ASSERT_TRUE(out.Record(Context(), bar_->fx->db(), "V/3", "lost", 200, clock::Now(), cashier_));
  ASSERT_TRUE(out.MarkRelease(Context(), bar_->fx->db(), "V/3", "lost"));
  pin.Advance(std::chrono::seconds(1));
  SignedInOn(*bar_, cashier_, "1111", "till-bar");
  ASSERT_TRUE(voucherRedeemWriteThrough(Context(), bar, "V/3", 300, "held", cashier_));
  ASSERT_TRUE(voucherRedeemWriteThrough(Context(), bar, "V/3", 100, "unnamed", cashier_));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE voucher_transactions SET till_id = '' WHERE sale_id = 'unnamed'"));
  ASSERT_EQ(main_balance(), "600");
  ASSERT_EQ(records(), "held:reserving lost:release unnamed:reserving");

  bar.PersonProofs->Forget(cashier_);
  const auto round_was = voucherReleaseRoundEvery();
  voucherReleaseRoundEvery() = std::chrono::hours(1);
  auto stop = WithCancel(Context());
  tasks::Group wg;
  StartVoucherReleaseRetry(stop.first, bar, wg);
  ASSERT_TRUE(testsupport::Eventually([&] { return records() == "unnamed:release"; })) << records();
  EXPECT_EQ(main_balance(), "900") << "the held 300 given back; nothing for the reservation it never held";

  SignedInOn(*bar_, cashier_, "1111", "till-bar");
  EXPECT_TRUE(testsupport::Eventually([&] { return records().empty(); }))
      << "still waiting after she signed in again: " << records();
  EXPECT_EQ(main_balance(), "1000");
  stop.second();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
  voucherReleaseRoundEvery() = round_was;
}

// A correction typed on Bar is made on the main till's ledger first, then
// mirrored: a voucher Bar never saw starts at the balance its operator saw,
// the same correction twice is recorded once, and a stale balance or an
// absent main till leaves both ledgers as they were.
TEST_F(AcrossTills, AVoucherCorrectionOnAnotherTillIsMadeOnTheMainTillFirst) {
  VoucherOnMain("V-2");
  Deps& bar = bar_->deps;
  vouchers::VoucherAdjustment a{.ID = "9b2f6a1e-0000-4000-8000-000000000001", .VoucherID = "V-2",
                                .ExpectedBalanceMinor = 1000, .NewBalanceMinor = 600, .Reason = "count",
                                .ActorUserID = manager_};
  // Before the manager signed in on Bar with the main till there, it takes nothing.
  auto unproven = adjustVoucherOnPrimary(Context(), bar, a);
  ASSERT_FALSE(unproven);
  EXPECT_TRUE(Is(unproven.error(), ErrVoucherCorrectionUnproven)) << unproven.error();
  EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'V-2'"), "1000");
  SignedInOn(*bar_, manager_, "2222", "till-bar");
  auto local_tx = [&] {
    return bar_->fx->db()
        .QueryRow(Context(), "SELECT COALESCE(group_concat(amount), '') FROM voucher_transactions WHERE voucher_id = "
                             "'V-2' AND type = 'adjustment'")
        .Get<std::string>()
        .value_or("<error>");
  };
  for (int i = 0; i < 2; ++i) {
    auto done = adjustVoucherOnPrimary(Context(), bar, a);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->Handled);
    EXPECT_EQ(done->Voucher.BalanceMinor, 600);
    ASSERT_TRUE(mirrorVoucherAdjustmentLocally(Context(), bar, a, done->Voucher));
  }
  EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'V-2'"), "600");
  auto mine = vouchers::VoucherRepo().GetVoucherBalance(Context(), bar_->fx->db(), "V-2");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(mine->BalanceMinor, 600);
  EXPECT_EQ(local_tx(), "-400") << "from the balance the operator saw, once";

  vouchers::VoucherAdjustment stale = a;
  stale.ID = "9b2f6a1e-0000-4000-8000-000000000002";
  stale.ExpectedBalanceMinor = 1000;
  stale.NewBalanceMinor = 500;
  auto refused = adjustVoucherOnPrimary(Context(), bar, stale);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), vouchers::ErrVoucherBalanceChanged)) << refused.error();

  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  stale.ExpectedBalanceMinor = 600;
  auto away = adjustVoucherOnPrimary(Context(), bar, stale);
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), ErrVoucherCorrectionUnreachable)) << away.error();
  EXPECT_EQ(Count("SELECT balance FROM vouchers WHERE id = 'V-2'"), "600");
  EXPECT_FALSE(adjustVoucherOnPrimary(Context(), deps_, a)->Handled) << "the main till corrects its own ledger";
}

// Held orders keep their tables on the main till: re-affirmed, a table
// stays Bar's, and Cafe's held order at it is refused while Bar is live.
TEST_F(AcrossTills, HeldOrdersReaffirmTheirTablesOnTheMainTill) {
  auto table = tables::TablesRepo().CreateTable(Context(), fx_->db(), "T1", "", 4, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error();
  std::vector<hs::HeldSale> held{Order("h1", "Window")};
  held[0].TableID = *table;
  for (OtherTill* t : {bar_.get(), cafe_.get()}) {
    ASSERT_TRUE(t->fx->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, 'T1', "
                                            "'2026-01-01', '2026-01-01')", *table));
  }
  co::reaffirmHeldOrderTableClaims(Context(), bar_->deps, held, "periodic re-affirm", false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims WHERE till_id = 'till-bar'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), "1");
  co::reaffirmHeldOrderTableClaims(Context(), cafe_->deps, held, "periodic re-affirm", false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims WHERE till_id = 'till-bar'"), "1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims"), "1");
  EXPECT_EQ(cafe_->fx->db().QueryRow(Context(), "SELECT COUNT(*) FROM table_claims").Get<int64_t>().value_or(-1), 0)
      << "a refused claim leaves none here";
  // On the main till itself the claim is its own.
  ASSERT_TRUE(fx_->db().Exec(Context(), "DELETE FROM table_claims"));
  co::reaffirmHeldOrderTableClaims(Context(), deps_, held, "periodic re-affirm", false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_claims WHERE till_id = ''"), "1");
}

// An order parked at a table on Bar and taken on Cafe takes its table along:
// Cafe holds it until its sale is done, and neither Bar's claim nor Bar's
// copy of the order keeps the table taken afterwards. A claim younger than
// a round may be a basket's taking its table and stays.
TEST_F(AcrossTills, AnOrderTakenOnAnotherTillTakesItsTableAlongAndLeavesNoClaimBehind) {
  clock::ScopedPin pin(cv::clock::Now());
  const std::vector<std::string> ids = TablesOnEveryTill({"T1", "T2"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string& table = ids[0];
  auto claims = [&](OtherTill* t) {
    std::string sql = "SELECT COALESCE(group_concat(table_id || '/' || till_id), '') FROM table_claims";
    return (t ? t->fx->db() : fx_->db()).QueryRow(Context(), sql).Get<std::string>().value_or("?");
  };
  ASSERT_TRUE(co::claimTableWriteThrough(Context(), bar_->deps, table, false).value_or(false));
  hs::HeldSale order = Order("h1", "Window");
  order.TableID = table;
  ASSERT_TRUE(co::heldSaleWriteThrough(Context(), bar_->deps, hs::HeldSalesRepo(), false, order));
  ASSERT_EQ(claims(nullptr), table + "/till-bar");

  co::heldClaim took = co::heldSaleClaimForResume(Context(), cafe_->deps, hs::HeldSalesRepo(), "h1");
  ASSERT_TRUE(took.ok && took.claimed);
  EXPECT_EQ(claims(nullptr), table + "/till-cafe") << "the table goes with the order";
  EXPECT_TRUE(co::claimTableWriteThrough(Context(), cafe_->deps, table, false).value_or(false))
      << "the resumed basket sits at its table";
  // Sold on Cafe: its claim goes back.
  co::releaseTableClaimWriteThrough(Context(), cafe_->deps, table);
  EXPECT_EQ(claims(nullptr), "");

  // Bar still holds its copy of the order and the claim it mirrored; its
  // basket has just taken the other table.
  ASSERT_TRUE(tables::TablesRepo().ClaimTable(Context(), bar_->fx->db(), ids[1]).value_or(false));
  pin.Advance(std::chrono::seconds(10));
  co::tableClaimReaffirmTick(Context(), bar_->deps);
  EXPECT_EQ(claims(bar_.get()), table + "/," + ids[1] + "/") << "claims younger than a round stay";
  pin.Advance(std::chrono::seconds(25));
  co::tableClaimReaffirmTick(Context(), bar_->deps);
  EXPECT_FALSE(bar_->Local("h1")) << "Bar's copy of an order sold elsewhere is dropped";
  EXPECT_EQ(claims(bar_.get()), "") << "no order or basket of Bar sits at either table";
  EXPECT_EQ(claims(nullptr), "") << "the sold order's table is not claimed again";
  EXPECT_TRUE(tables::TablesRepo().IsTableFree(Context(), bar_->fx->db(), table, "").value_or(false));
}

// A till claims the tables of its own orders only. Bar lists the order the
// main till parked at T2, yet claims T2 for it neither when the main till
// refuses nor when the main till fails the call (which once left Bar a claim
// of its own that nothing of Bar's kept, for good); and a claim of Bar's own
// on T2 goes at the next round although the shop's list has an order there.
// The main till's order keeps T2 throughout, Bar's own order keeps T1.
TEST_F(AcrossTills, ATillClaimsAndKeepsOnlyTheTablesOfItsOwnOrders) {
  clock::ScopedPin pin(cv::clock::Now());
  const std::vector<std::string> ids = TablesOnEveryTill({"T1", "T2"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string &t1 = ids[0], &t2 = ids[1];
  using Claims = std::set<std::string>;
  auto claims = [&](OtherTill* t) {
    Claims out;
    auto rows = (t ? t->fx->db() : fx_->db()).Query(Context(), "SELECT table_id || '/' || till_id FROM table_claims");
    EXPECT_TRUE(rows) << rows.error();
    for (std::string c; rows && rows->Next(); out.insert(c)) EXPECT_TRUE(rows->Scan(c));
    return out;
  };
  auto sql = [&](std::string_view text) {
    auto r = fx_->db().Exec(Context(), text);
    ASSERT_TRUE(r) << text << ": " << r.error();
  };
  hs::HeldSale main_order = Order("m1", "Terrace");
  main_order.TableID = t2;
  ASSERT_TRUE(hs::HeldSalesRepo().Upsert(Context(), fx_->db(), main_order));
  ASSERT_TRUE(tables::TablesRepo().ClaimTable(Context(), fx_->db(), t2).value_or(false));
  ASSERT_TRUE(co::claimTableWriteThrough(Context(), bar_->deps, t1, false).value_or(false));
  hs::HeldSale bar_order = Order("b1", "Window");
  bar_order.TableID = t1;
  ASSERT_TRUE(co::heldSaleWriteThrough(Context(), bar_->deps, hs::HeldSalesRepo(), false, bar_order));
  auto shown = bar_->Shown();
  std::sort(shown.begin(), shown.end());
  ASSERT_EQ(shown, (std::vector<std::string>{"b1", "m1"})) << "Bar lists the main till's order";
  const Claims on_main{t1 + "/till-bar", t2 + "/"};
  ASSERT_EQ(claims(nullptr), on_main);

  struct Round {
    const char* name;
    bool main_fails_claims;  // the main till answers every claim with 500
    bool bar_claimed_t2;     // Bar holds a claim of its own on T2 before the round
  };
  const Round rounds[] = {
      {"the main till refuses T2", false, false},
      {"the main till fails the claims", true, false},
      {"a claim of Bar's own on T2 from before", false, true},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.bar_claimed_t2) {
      ASSERT_TRUE(tables::TablesRepo().ClaimTable(Context(), bar_->fx->db(), t2).value_or(false));
    }
    if (round.main_fails_claims) {
      sql("CREATE TRIGGER test_claims_fail BEFORE INSERT ON table_claims BEGIN SELECT RAISE(ABORT, 'disk I/O'); END");
    }
    pin.Advance(std::chrono::seconds(35));
    co::tableClaimReaffirmTick(Context(), bar_->deps);
    if (round.main_fails_claims) sql("DROP TRIGGER test_claims_fail");
    EXPECT_EQ(claims(bar_.get()), Claims{t1 + "/"}) << "Bar keeps T1 for its order and holds nothing at T2";
    EXPECT_EQ(claims(nullptr), on_main);
    auto kept = hs::HeldSalesRepo().Get(Context(), fx_->db(), "m1");
    ASSERT_TRUE(kept && kept->Found);
    EXPECT_EQ(kept->Sale.TableID, t2) << "the main till's order keeps its table";
    EXPECT_FALSE(tables::TablesRepo().IsTableFree(Context(), fx_->db(), t2, "").value_or(true));
  }
}

// The shop's list is written as text: every field reads back as stored,
// quotes, backslashes, control characters and non-ASCII text included, and
// bytes that are no UTF-8 are replaced rather than breaking the answer.
TEST_F(AcrossTills, TheHeldSalesListReadsBackAsStored) {
  hs::HeldSale odd = Order("h-\"1\"", "Tisch \\5\n\t\x01 çay ☕");
  odd.Payload = R"({"lines":[{"note":"a \"b\""}]})";
  odd.TableID = "t";
  hs::HeldSale bad = Order("h-2", "caf\xff");
  ASSERT_TRUE(fx_->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES ('t', 'T', 'x', 'x')"));
  for (const auto& h : {odd, bad}) ASSERT_TRUE(hs::HeldSalesRepo().Upsert(Context(), fx_->db(), h));
  Answer a = Call("GET", "/api/sync/held-sales", "", {"Authorization: Bearer bar-secret"});
  ASSERT_EQ(a.status, 200) << a.body;
  json list = Data(a);
  ASSERT_TRUE(list.is_array() && list.size() == 2) << a.body;
  std::map<std::string, json> by_id;
  for (const json& row : list) by_id[row.value("id", "")] = row;
  ASSERT_TRUE(by_id.count(odd.ID)) << a.body;
  const json& o = by_id[odd.ID];
  EXPECT_EQ(o["label"], odd.Label);
  EXPECT_EQ(o["payload"], odd.Payload);
  EXPECT_EQ(o["table_id"], "t");
  EXPECT_EQ(o["total_minor"], 450);
  EXPECT_EQ(o["line_count"], 2);
  EXPECT_FALSE(o["created_at"].get<std::string>().empty());
  EXPECT_EQ(by_id["h-2"]["label"], "caf\xEF\xBF\xBD");
}

// The list is kept as text between changes: a write of any road (the store,
// plain SQL, a claim) shows in the next answer, and the same answer comes
// while nothing changed.
TEST_F(AcrossTills, TheHeldSalesListFollowsEveryChangeOfItsRows) {
  auto labels = [&] {
    Answer a = Call("GET", "/api/sync/held-sales", "", {"Authorization: Bearer bar-secret"});
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    for (const json& row : Data(a)) out.push_back(row.value("id", "") + "=" + row.value("label", ""));
    return out;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(labels(), L{});
  ASSERT_TRUE(hs::HeldSalesRepo().Upsert(Context(), fx_->db(), Order("h-1", "One")));
  EXPECT_EQ(labels(), L{"h-1=One"});
  EXPECT_EQ(labels(), L{"h-1=One"}) << "asked again, nothing changed";
  const std::pair<const char*, L> steps[] = {
      {"INSERT INTO held_sales (id, label, payload, total_minor, line_count, created_at, updated_at) VALUES "
       "('h-2', 'Two', '{}', 1, 1, '2099-01-01T00:00:00Z', '2099-01-01T00:00:00Z')",
       {"h-1=One", "h-2=Two"}},
      {"UPDATE held_sales SET label = 'Uno' WHERE id = 'h-1'", {"h-1=Uno", "h-2=Two"}},
      {"DELETE FROM held_sales WHERE id = 'h-2'", {"h-1=Uno"}},
  };
  for (const auto& [sql, want] : steps) {
    ASSERT_TRUE(fx_->db().Exec(Context(), sql)) << sql;
    EXPECT_EQ(labels(), want) << sql;
  }
  ASSERT_TRUE(hs::HeldSalesRepo().ClaimAndTombstone(Context(), fx_->db(), "h-1", "till-x"));
  EXPECT_EQ(labels(), L{}) << "a claimed order leaves the list";
}

// A support session sees every claim with the road it took; the 30 s
// re-affirm, refused again and again, is recorded once per session until its
// outcome changes.
TEST_F(AcrossTills, TableClaimsAreRecordedForASupportSessionAndARepeatedReaffirmOnce) {
  struct MemKV final : diagnostics::KV {
    std::map<std::string, std::string, std::less<>> v;
    Result<std::optional<std::string>> Get(const Context&, std::string_view k) const override {
      auto it = v.find(k);
      return it == v.end() ? std::nullopt : std::optional(it->second);
    }
    Status Set(const Context&, std::string_view k, std::string_view val) const override {
      const_cast<MemKV*>(this)->v[std::string(k)] = std::string(val);
      return Ok();
    }
  } kv;
  diagnostics::ResetForTest();
  auto table = tables::TablesRepo().CreateTable(Context(), fx_->db(), "T1", "", 4, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error();
  for (OtherTill* t : {bar_.get(), cafe_.get()}) {
    ASSERT_TRUE(t->fx->db().Exec(Context(), "INSERT INTO tables (id, label, created_at, updated_at) VALUES (?, 'T1', "
                                            "'2026-01-01', '2026-01-01')", *table));
  }
  auto events = [] {
    std::vector<std::string> out;
    for (const std::string& e : diagnostics::RecentForIssueReport().second) {
      json j = json::parse(e, nullptr, false);
      if (j.value("type", "") == "table_assignment") {
        out.push_back(j.value("outcome", "?") + "/" + j.value("via", "?") + "/" + j.value("action", "?"));
      }
    }
    return out;
  };
  ASSERT_TRUE(co::claimTableWriteThrough(Context(), bar_->deps, *table, false).value_or(false));
  EXPECT_TRUE(events().empty()) << "nothing is recorded without a session";

  ASSERT_TRUE(diagnostics::Activate(Context(), kv, "s1", clock::Now()));
  EXPECT_TRUE(co::claimTableWriteThrough(Context(), bar_->deps, *table, false).value_or(false));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(co::claimTableWriteThrough(Context(), cafe_->deps, *table, true).value_or(true));
  // The main till claims in its own database: refused while Bar is live.
  EXPECT_FALSE(co::claimTableWriteThrough(Context(), deps_, *table, true).value_or(true));
  EXPECT_EQ(events(), (std::vector<std::string>{"claimed/primary/claim", "refused/primary/claim", "refused/local/claim"}));
  ASSERT_TRUE(co::releaseTableClaimWriteThrough(Context(), bar_->deps, *table));
  EXPECT_TRUE(co::claimTableWriteThrough(Context(), cafe_->deps, *table, true).value_or(false));
  EXPECT_EQ(events().back(), "claimed/primary/claim") << "a changed outcome is recorded again";
  EXPECT_EQ(events().size(), 4u) << "a release records nothing";

  // Nothing to stop is fine: the session is started afresh next.
  (void)diagnostics::Stop(Context(), kv, "stopped");
  ASSERT_TRUE(diagnostics::Activate(Context(), kv, "s2", clock::Now()));
  EXPECT_TRUE(co::claimTableWriteThrough(Context(), cafe_->deps, *table, true).value_or(false));
  EXPECT_EQ(events(), std::vector<std::string>{"claimed/primary/claim"}) << "a new session hears the re-affirm again";
  diagnostics::ResetForTest();
}

// Refunds and voids of one sale on Bar and the Cafe, held on the main till
// before any money goes back: a hold takes what is left, a till gives up
// only its own holds, a held void holds back every refund (and a pending
// refund the void), the main till away refuses both, and a release it did
// not confirm goes again before the till's next refund or void.
// Sales of 3 Odd at 3.33 and a Pen at 0.17 (10.16, paid in cash) on the
// main till, and returns of Odd units as the tills that refund them make them.
class HoldsAcrossTills : public AcrossTills {
 protected:
  void SetUp() override {
    AcrossTills::SetUp();
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) VALUES "
                                     "('odd', 'Odd', 333, 1), ('pen', 'Pen', 17, 1)"));
  }
  // 3 Odd and a Pen, 10.16, as the main till's books hold a sale of till
  // ("" for the main till's own).
  std::string Sell(std::string till = "till-bar") { return SellOn(fx_->db(), std::move(till)); }
  std::string SellOn(db::DB& d, std::string till) {
    pos::SaleInput in{.CashierID = cashier_,
                      .Lines = {{.ItemID = "odd", .Name = "Odd", .Qty = 3, .UnitPrice = money::Money::FromMinor(333),
                                 .LocationID = "loc_main"},
                                {.ItemID = "pen", .Name = "Pen", .Qty = 1, .UnitPrice = money::Money::FromMinor(17),
                                 .LocationID = "loc_main"}},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(1016)}},
                      .TillID = std::move(till),
                      .ActorID = cashier_};
    auto id = pos::CompleteSale(ctx_, d, in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // A return of odd units of the sale, paid in cash.
  pos::SaleInput Odd(const std::string& sale, const std::string& id, double qty) {
    return pos::SaleInput{
        .SaleType = "return",
        .SaleID = id,
        .CashierID = cashier_,
        .Lines = {{.ItemID = "odd", .Name = "Odd", .Qty = qty, .UnitPrice = money::Money::FromMinor(333),
                   .LocationID = "loc_main"}},
        .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(static_cast<int64_t>(333 * qty))}},
        .OriginalSaleID = sale,
        .ActorID = cashier_};
  }
  std::string Text(db::DB& d, std::string_view sql) {
    return d.QueryRow(ctx_, sql).Get<std::string>().value_or("<error>");
  }
  // The refund holds of the books ("id:till", in their order), and the void holds.
  std::string HoldsIn(db::DB& d) {
    return Text(d, "SELECT COALESCE(group_concat(id || ':' || till_id, ' '), '') FROM (SELECT * FROM refund_holds "
                   "ORDER BY seq)");
  }
  std::string VoidsIn(db::DB& d) {
    return Text(d, "SELECT COALESCE(group_concat(sale_id || ':' || till_id, ' '), '') FROM void_holds");
  }
  std::string OwedBy(db::DB& d) {
    return Text(d, "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM refund_hold_releases ORDER BY id)");
  }
  static std::string Code(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() && j["error"].is_object() ? j["error"].value("code", "") : "";
  }
};

TEST_F(HoldsAcrossTills, RefundsAndVoidsOnOtherTillsAreHeldOnTheMainTillFirst) {
  const std::string sale = Sell();
  auto odd = [&](const std::string& id, double qty) { return Odd(sale, id, qty); };
  auto holds = [&] { return HoldsIn(fx_->db()); };
  auto voids = [&] { return VoidsIn(fx_->db()); };
  auto owed = [&] { return OwedBy(bar_->fx->db()); };
  Deps& bar = bar_->deps;
  Deps& cafe = cafe_->deps;

  ASSERT_TRUE(holdRefund(ctx_, bar, odd("bar-1", 1), 333, 0));
  EXPECT_EQ(holds(), "bar-1:till-bar");
  auto over = holdRefund(ctx_, deps_, odd("main-1", 3), 683, 0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), pos::ErrReturnExceedsSale)) << "the main till counts Bar's hold: " << over.error();
  // The Cafe takes over no hold of Bar's and gives none of them up: not of
  // Bar's sale, and not under Bar's hold id for a sale of its own.
  Answer taken =
      Post("/api/sync/refunds/hold", json::parse(pos::ReturnHoldBody(odd("bar-1", 2), 666, 0)), "cafe-secret");
  EXPECT_EQ(taken.status, 403) << taken.body;
  EXPECT_EQ(Code(taken), "not_own_sale") << taken.body;
  const std::string cafes = Sell("till-cafe");
  Answer same_id = Post("/api/sync/refunds/hold", json::parse(pos::ReturnHoldBody(Odd(cafes, "bar-1", 1), 333, 0)),
                        "cafe-secret");
  EXPECT_EQ(same_id.status, 409) << same_id.body;
  EXPECT_EQ(Code(same_id), "refund_hold_taken") << same_id.body;
  Answer released = Post("/api/sync/refunds/release", {{"id", "bar-1"}}, "cafe-secret");
  EXPECT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(Data(released).value("released", true), false) << released.body;
  EXPECT_EQ(holds(), "bar-1:till-bar") << "Bar's hold, as Bar asked for it";
  // A signed-in person is no till, and a body beyond the routes' bound is refused unread.
  Answer by_person = Call("POST", "/api/sync/refunds/release", R"({"id":"bar-1"})",
                          {"Cookie: cv_session=" + manager_token_, "Content-Type: application/json"});
  EXPECT_EQ(by_person.status, 401) << by_person.body;
  Answer huge = Post("/api/sync/refunds/hold", {{"id", std::string(300 * 1024, 'x')}}, "bar-secret");
  EXPECT_EQ(huge.status, 413) << huge.body.substr(0, 200);
  EXPECT_EQ(holds(), "bar-1:till-bar");
  releaseRefundHold(bar, "bar-1");
  EXPECT_EQ(holds(), "");

  // The main till away: a release is owed, a hold is refused; the next hold
  // waits on no owed release, which goes once the main till answers.
  ASSERT_TRUE(holdRefund(ctx_, bar, odd("bar-2", 1), 333, 0));
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  releaseRefundHold(bar, "bar-2");
  EXPECT_EQ(owed(), "bar-2");
  auto away = holdRefund(ctx_, bar, odd("bar-3", 1), 333, 0);
  ASSERT_FALSE(away);
  EXPECT_TRUE(Is(away.error(), pos::ErrRefundUnconfirmed)) << away.error();
  EXPECT_EQ(holds(), "bar-2:till-bar") << "nothing more held, the release not yet there";
  EXPECT_EQ(owed(), "bar-2") << "a hold whose connection was refused never arrived: nothing to give up";
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  ASSERT_TRUE(holdRefund(ctx_, bar, odd("bar-4", 1), 333, 0));
  EXPECT_EQ(holds(), "bar-2:till-bar bar-4:till-bar");
  retryRefundHoldReleases(ctx_, bar);
  EXPECT_EQ(holds(), "bar-4:till-bar");
  EXPECT_EQ(owed(), "");

  // A refund being held: no void. Given up, the void is held, and the main
  // till's own refunds wait for it; the Cafe holds no void of Bar's sale.
  auto refunded = holdVoid(ctx_, bar, sale);
  ASSERT_FALSE(refunded);
  EXPECT_TRUE(Is(refunded.error(), pos::ErrSaleHasRefunds)) << refunded.error();
  EXPECT_EQ(voids(), "");
  releaseRefundHold(bar, "bar-4");
  ASSERT_TRUE(holdVoid(ctx_, bar, sale));
  EXPECT_EQ(voids(), sale + ":till-bar");
  auto during = holdRefund(ctx_, deps_, odd("main-2", 1), 333, 0);
  ASSERT_FALSE(during);
  EXPECT_TRUE(Is(during.error(), pos::ErrReturnOfUncompletedSale)) << during.error();
  auto theirs = holdVoid(ctx_, cafe, sale);
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(Is(theirs.error(), pos::ErrHoldOfAnotherTillsSale)) << theirs.error();
  Answer not_theirs = Post("/api/sync/voids/release", {{"sale_id", sale}}, "cafe-secret");
  EXPECT_EQ(Data(not_theirs).value("released", true), false) << not_theirs.body;
  EXPECT_EQ(voids(), sale + ":till-bar");

  // Away again: Bar's void is refused and its release waits until it is back.
  const std::string another = Sell();
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  auto unconfirmed = holdVoid(ctx_, bar, another);
  ASSERT_FALSE(unconfirmed);
  EXPECT_TRUE(Is(unconfirmed.error(), pos::ErrVoidUnconfirmed)) << unconfirmed.error();
  releaseVoidHold(bar, sale);
  EXPECT_EQ(voids(), sale + ":till-bar");
  EXPECT_EQ(owed(), pos::VoidHoldReleaseID(sale));
  // Back, the releases go in the background, with no refund or void asked.
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  auto stop = WithCancel(Context{});
  tasks::Group wg;
  StartRefundHoldReleaseRetry(stop.first, bar, wg);
  EXPECT_TRUE(testsupport::Eventually([&] { return owed().empty(); })) << owed();
  stop.second();
  EXPECT_TRUE(wg.WaitFor(testsupport::kHangLimit));
  EXPECT_EQ(voids(), "");
  ASSERT_TRUE(holdRefund(ctx_, deps_, odd("main-3", 3), 999, 0)) << "the sale takes refunds again";
}

// The main till was put back from a backup and waits for Bar to send what it
// made since. Bar's own refunds and voids are refused there, Bar told that
// its sales are on their way, with nothing left held on either till; the
// main till's own refund of Bar's sale names Bar. Once Bar has caught up,
// both are held as before.
TEST_F(HoldsAcrossTills, WhileTheMainTillWaitsForATillNothingOfItsSalesIsHeld) {
  const std::string sale = Sell();
  ASSERT_TRUE(syncstore::AwaitTills(ctx_, fx_->db(), {{.TillID = "till-bar", .Name = "Bar", .Cause = "restore",
                                                       .Since = "2027-01-01T09:00:00Z"}}));
  Deps& bar = bar_->deps;
  const struct {
    const char* name;
    std::function<Status()> act;
    std::string says;
  } refused[] = {
      {"Bar's refund", [&] { return holdRefund(ctx_, bar, Odd(sale, "bar-1", 1), 333, 0); },
       "The main till has not yet received everything this till sold"},
      {"Bar's void", [&] { return holdVoid(ctx_, bar, sale); },
       "The main till has not yet received everything this till sold"},
      {"the main till's own refund of Bar's sale", [&] { return holdRefund(ctx_, deps_, Odd(sale, "main-1", 1), 333, 0); },
       "Bar\u2069 has not sent this till its sales since this till was put back from a backup"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Status st = c.act();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), pos::ErrWaitingForTill)) << st.error();
    EXPECT_NE(catchUpRefusalText("en", st.error()).find(c.says), std::string::npos)
        << catchUpRefusalText("en", st.error());
  }
  EXPECT_EQ(HoldsIn(fx_->db()) + VoidsIn(fx_->db()), "");
  EXPECT_EQ(HoldsIn(bar_->fx->db()) + VoidsIn(bar_->fx->db()), "") << "Bar gave its own holds up";

  ASSERT_TRUE(syncstore::EndWaitsOf(ctx_, fx_->db(), "till-bar"));
  ASSERT_TRUE(holdRefund(ctx_, bar, Odd(sale, "bar-2", 1), 333, 0));
  EXPECT_EQ(HoldsIn(fx_->db()), "bar-2:till-bar");
}

// A main till that stopped dead takes the connection and never answers.
// Bar's refund or void is refused once the hold's own wait is over, with
// nothing held in Bar's books and the release owed, not waited on; it goes
// once the main till answers, and nothing stays held there.
TEST_F(HoldsAcrossTills, AHoldTheMainTillDoesNotAnswerIsGivenUpWithoutWaitingOnItsRelease) {
  // Connections complete into the backlog and are never read.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string stopped = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  std::vector<int> taken;
  // Every connection made so far: each completed before the call that made it returned.
  auto connections = [&] {
    for (int c; (c = ::accept(silent, nullptr, nullptr)) >= 0;) taken.push_back(c);
    return taken.size();
  };

  Deps& bar = bar_->deps;
  db::DB& bar_db = bar_->fx->db();
  const std::string sale = Sell(), to_void = Sell();
  struct Case {
    const char* name;
    std::function<Status()> ask;
    const Error* refusal;
    std::string owed;
  } cases[] = {
      {"a refund", [&] { return holdRefund(ctx_, bar, Odd(sale, "bar-r", 1), 333, 0); }, &pos::ErrRefundUnconfirmed,
       "bar-r"},
      {"a void", [&] { return holdVoid(ctx_, bar, to_void); }, &pos::ErrVoidUnconfirmed,
       pos::VoidHoldReleaseID(to_void)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", stopped));
    const size_t before = connections();
    auto st = c.ask();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), *c.refusal)) << st.error();
    EXPECT_EQ(connections() - before, 1u) << "the hold's own request, and no release waited on after it";
    EXPECT_EQ(OwedBy(bar_db), c.owed);
    EXPECT_EQ(HoldsIn(bar_db) + VoidsIn(bar_db), "") << "nothing held in Bar's books";
    ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
    retryRefundHoldReleases(ctx_, bar);
    EXPECT_EQ(OwedBy(bar_db), "");
  }
  EXPECT_EQ(HoldsIn(fx_->db()) + VoidsIn(fx_->db()), "");
  for (int c : taken) ::close(c);
  ::close(silent);
}

// Tills stopped in the middle of a refund or a void: at their next start
// each gives up the holds it left, on the main till too (a release Bar owes
// goes once the main till answers), except a refund whose payout is of open
// outcome, which keeps what it holds on every till until a person settles it.
TEST_F(HoldsAcrossTills, ATillStoppedMidRefundOrVoidGivesItsHoldsUpAtItsNextStart) {
  const std::string sale = Sell(), voided = Sell();
  auto odd = [&](const std::string& id, double qty) { return Odd(sale, id, qty); };
  auto holds = [&](db::DB& d) { return HoldsIn(d); };
  auto voids = [&](db::DB& d) { return VoidsIn(d); };
  Deps& bar = bar_->deps;
  db::DB& bar_db = bar_->fx->db();

  // Bar asks for two refunds and a void; the main till for a refund of its
  // own. Then every till stops before any of them ends.
  ASSERT_TRUE(holdRefund(ctx_, bar, odd("bar-left", 1), 333, 0));
  ASSERT_TRUE(holdRefund(ctx_, bar, odd("bar-open", 1), 333, 0));
  ASSERT_TRUE(holdVoid(ctx_, bar, voided));
  ASSERT_TRUE(holdRefund(ctx_, deps_, odd("main-left", 1), 333, 0));
  EXPECT_EQ(holds(bar_db), "bar-left: bar-open:") << "Bar holds its own in its own books too";
  EXPECT_EQ(voids(bar_db), voided + ":");
  EXPECT_EQ(holds(fx_->db()), "bar-left:till-bar bar-open:till-bar main-left:");
  EXPECT_EQ(voids(fx_->db()), voided + ":till-bar");
  // The card plug-in never answered Bar's second refund.
  payments::PaymentAttemptRepo attempts;
  ASSERT_TRUE(attempts.Begin(ctx_, bar_db,
                             {.Key = "refund:" + sale + ":card:att-1:x", .Provider = "acme-pay", .AmountMinor = 333,
                              .Currency = "gbp", .Kind = "refund", .Method = "card", .SaleID = sale,
                              .Detail = R"({"receipt":"1","return_id":"bar-open"})"}));
  ASSERT_TRUE(attempts.Mark(ctx_, bar_db, "refund:" + sale + ":card:att-1:x", payments::kAttemptUnknown,
                            {.Reason = "till_restarted"}));

  // Started again, the main till away: Bar owes what it gives up.
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", "https://127.0.0.1:1"));
  settleOwnHoldsAtStart(ctx_, bar);
  settleOwnHoldsAtStart(ctx_, deps_);
  EXPECT_EQ(holds(bar_db), "bar-open:") << "the open refund keeps its hold";
  EXPECT_EQ(voids(bar_db), "");
  EXPECT_EQ(OwedBy(bar_db), "bar-left " + pos::VoidHoldReleaseID(voided));
  EXPECT_EQ(holds(fx_->db()), "bar-left:till-bar bar-open:till-bar") << "the main till's own is given up at once";
  EXPECT_EQ(OwedBy(fx_->db()), "") << "a main till owes nobody";

  // Back, the releases go; the main till holds what the open refund may
  // have paid back, and the rest is there to refund or void again.
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.primary_url", BaseURL(false)));
  retryRefundHoldReleases(ctx_, bar);
  EXPECT_EQ(holds(fx_->db()), "bar-open:till-bar");
  EXPECT_EQ(voids(fx_->db()), "");
  auto over = holdRefund(ctx_, deps_, odd("main-1", 3), 683, 0);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), pos::ErrReturnExceedsSale)) << over.error();
  EXPECT_TRUE(holdRefund(ctx_, deps_, odd("main-2", 2), 666, 0));
  EXPECT_TRUE(holdVoid(ctx_, bar, voided)) << "the void Bar never made holds nothing";
}

// With the Cafe's bearer alone (read from its data folder, as anyone who
// copied it could), a hold of Bar's sale or of the main till's own is
// refused (403) and holds nothing: neither is the Cafe's to refund or void,
// and both go back in full on the tills that may refund them. A hold of a
// sale the main till does not hold yet is kept (its own till is the only
// one that knows it).
TEST_F(HoldsAcrossTills, ATillsBearerHoldsRefundsAndVoidsOfItsOwnSalesOnly) {
  struct Case {
    const char* name;
    std::string till;  // whose sale
    Deps* refunds;     // the till that may refund it
  } cases[] = {{"Bar's sale", "till-bar", &bar_->deps}, {"the main till's own sale", "", &deps_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sale = Sell(c.till);
    Answer refund =
        Post("/api/sync/refunds/hold", json::parse(pos::ReturnHoldBody(Odd(sale, "cafe-" + sale, 3), 999, 0)),
             "cafe-secret");
    EXPECT_EQ(refund.status, 403) << refund.body;
    EXPECT_EQ(Code(refund), "not_own_sale") << refund.body;
    Answer voiding = Post("/api/sync/voids/hold", {{"sale_id", sale}}, "cafe-secret");
    EXPECT_EQ(voiding.status, 403) << voiding.body;
    EXPECT_EQ(Code(voiding), "not_own_sale") << voiding.body;
    EXPECT_EQ(Text(fx_->db(), "SELECT (SELECT COUNT(*) FROM refund_holds WHERE till_id = 'till-cafe') + (SELECT "
                              "COUNT(*) FROM void_holds)"),
              "0");
    EXPECT_TRUE(holdRefund(ctx_, *c.refunds, Odd(sale, "own-" + sale, 3), 999, 0));
  }
  Answer early = Post("/api/sync/refunds/hold", json::parse(pos::ReturnHoldBody(Odd("on-its-way", "early", 1), 333, 0)),
                      "cafe-secret");
  EXPECT_EQ(early.status, 200) << early.body;
}

// A hold and its release reach the main till in either order: the release
// first (the hold waited in a stalled main till's connection while Bar gave
// up) leaves the hold that arrives after it refused and nothing held, and
// the refund or void pressed again holds. Bar's number of each request
// tells them apart.
TEST_F(HoldsAcrossTills, AHoldThatArrivesAfterItsReleaseHoldsNothing) {
  const std::string sale = Sell(), to_void = Sell();
  struct Kind {
    const char* name;
    std::function<Answer(int64_t)> hold;
    std::function<Answer(int64_t)> release;
    std::function<std::string()> held;
  } kinds[] = {
      {"refund",
       [&](int64_t ask) {
         return Post("/api/sync/refunds/hold", json::parse(pos::ReturnHoldBody(Odd(sale, "bar-r", 1), 333, 0, ask)),
                     "bar-secret");
       },
       [&](int64_t ask) { return Post("/api/sync/refunds/release", {{"id", "bar-r"}, {"ask", ask}}, "bar-secret"); },
       [&] { return HoldsIn(fx_->db()); }},
      {"void",
       [&](int64_t ask) { return Post("/api/sync/voids/hold", {{"sale_id", to_void}, {"ask", ask}}, "bar-secret"); },
       [&](int64_t ask) { return Post("/api/sync/voids/release", {{"sale_id", to_void}, {"ask", ask}}, "bar-secret"); },
       [&] { return VoidsIn(fx_->db()); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.release(7).status, 200);
    Answer late = k.hold(7);
    EXPECT_EQ(late.status, 409) << late.body;
    EXPECT_EQ(Code(late), "hold_given_up") << late.body;
    EXPECT_EQ(k.held(), "") << "the hold its till gave up is not held";
    Answer again = k.hold(8);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(k.held(), "") << "the refund or void pressed again holds";
    Answer bad = k.release(-1);
    EXPECT_EQ(bad.status, 400) << bad.body;
    EXPECT_EQ(k.release(8).status, 200);
    EXPECT_EQ(k.held(), "");
  }
}

// Bar joined again and proved the id it had (till-bar-old): the main till
// takes its releases of the holds it made under that id, and its new
// requests of them, as Bar's; another till's hold stays another's.
TEST_F(HoldsAcrossTills, ATillGivesUpTheHoldsItTookUnderAFormerId) {
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO till_former_ids (till_id, former_id) VALUES ('till-bar', 'till-bar-old')"));
  const std::string sale = Sell("till-bar-old"), to_void = Sell("till-bar-old"), cafes = Sell("till-cafe");
  ASSERT_TRUE(pos::HoldReturn(ctx_, fx_->db(), Odd(sale, "old-r", 1), 333, "till-bar-old", 0, nullptr, 4));
  ASSERT_TRUE(pos::HoldVoid(ctx_, fx_->db(), to_void, "till-bar-old", 5));
  ASSERT_TRUE(pos::HoldReturn(ctx_, fx_->db(), Odd(cafes, "cafe-r", 1), 333, "till-cafe", 0, nullptr, 1));

  Answer refund = Post("/api/sync/refunds/release", {{"id", "old-r"}, {"ask", 4}}, "bar-secret");
  EXPECT_EQ(Data(refund).value("released", false), true) << refund.body;
  Answer voiding = Post("/api/sync/voids/release", {{"sale_id", to_void}, {"ask", 5}}, "bar-secret");
  EXPECT_EQ(Data(voiding).value("released", false), true) << voiding.body;
  Answer late = Post("/api/sync/voids/hold", {{"sale_id", to_void}, {"ask", 5}}, "bar-secret");
  EXPECT_EQ(Code(late), "hold_given_up") << "given up at 5 under the old id: " << late.body;
  Answer theirs = Post("/api/sync/refunds/release", {{"id", "cafe-r"}}, "bar-secret");
  EXPECT_EQ(Data(theirs).value("released", true), false) << theirs.body;
  EXPECT_EQ(HoldsIn(fx_->db()), "cafe-r:till-cafe");
  EXPECT_EQ(VoidsIn(fx_->db()), "");

  // A hold Bar took under the old id and asks for again is taken over.
  ASSERT_TRUE(pos::HoldVoid(ctx_, fx_->db(), to_void, "till-bar-old", 6));
  Answer over = Post("/api/sync/voids/hold", {{"sale_id", to_void}, {"ask", 7}}, "bar-secret");
  EXPECT_EQ(over.status, 200) << over.body;
  EXPECT_EQ(VoidsIn(fx_->db()), to_void + ":till-bar");
}

// The main till names the number it gave a request up at; Bar, whose
// numbers went back (a restore of long ago), goes past it and asks once
// more on its own. A number beyond any Bar reached (a release forged with
// its bearer at the largest the wire allows) gives up and holds nothing. A
// bearer the main till refuses is not told as a main till away.
TEST_F(HoldsAcrossTills, ATillWhoseNumbersWentBackAsksAgainAboveTheMainTills) {
  Deps& bar = bar_->deps;
  db::DB& bar_db = bar_->fx->db();
  const std::string sale = Sell(), forged = Sell(), refused = Sell();
  for (int64_t ask : {3, 40}) {
    Answer given = Post("/api/sync/voids/release", {{"sale_id", sale}, {"ask", ask}}, "bar-secret");
    ASSERT_EQ(given.status, 200) << given.body;
  }
  ASSERT_TRUE(bar_db.Exec(ctx_, "INSERT OR REPLACE INTO hold_ask_seq (id, seq) VALUES (1, 2)"));
  auto held = holdVoid(ctx_, bar, sale);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(VoidsIn(fx_->db()), sale + ":till-bar");
  EXPECT_EQ(Text(bar_db, "SELECT CAST(seq AS TEXT) FROM hold_ask_seq"), "41") << "past the main till's number";
  releaseVoidHold(bar, sale);
  EXPECT_EQ(VoidsIn(fx_->db()), "");

  for (const char* path : {"/api/sync/voids/release", "/api/sync/voids/hold"}) {
    SCOPED_TRACE(path);
    Answer beyond = Post(path, {{"sale_id", forged}, {"ask", pos::kMaxHoldAsk}}, "bar-secret");
    EXPECT_EQ(beyond.status, 400) << beyond.body;
    EXPECT_EQ(Code(beyond), "ask_out_of_reach") << beyond.body;
  }
  EXPECT_TRUE(holdVoid(ctx_, bar, forged)) << "nothing was given up for it";
  releaseVoidHold(bar, forged);

  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.bearer", std::string(64, 'f')));
  auto voiding = holdVoid(ctx_, bar, refused);
  ASSERT_FALSE(voiding);
  EXPECT_TRUE(Is(voiding.error(), pos::ErrMainTillRefusesTill)) << voiding.error();
  EXPECT_FALSE(Is(voiding.error(), pos::ErrVoidUnconfirmed)) << voiding.error();
  auto refund = holdRefund(ctx_, bar, Odd(refused, "bar-nb", 1), 333, 0);
  ASSERT_FALSE(refund);
  EXPECT_TRUE(Is(refund.error(), pos::ErrMainTillRefusesTill)) << refund.error();
  EXPECT_EQ(OwedBy(bar_db), "") << "a till the main till refuses owes it nothing";
  EXPECT_EQ(HoldsIn(bar_db) + VoidsIn(bar_db) + HoldsIn(fx_->db()) + VoidsIn(fx_->db()), "");
}

// Bar reported itself a satellite, so the main till takes it for one and
// holds none of its refunds or voids: Bar is told that, not that the main
// till refused for a reason a manager finds among the holds; nothing is
// held or owed anywhere.
TEST_F(HoldsAcrossTills, ATillTheMainTillTakesForASatelliteIsToldSo) {
  Deps& bar = bar_->deps;
  db::DB& bar_db = bar_->fx->db();
  const std::string sale = Sell();
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE tills SET role = 'satellite' WHERE id = 'till-bar'"));
  auto refund = holdRefund(ctx_, bar, Odd(sale, "bar-sat", 1), 333, 0);
  ASSERT_FALSE(refund);
  auto voiding = holdVoid(ctx_, bar, sale);
  ASSERT_FALSE(voiding);
  for (const Error& err : {refund.error(), voiding.error()}) {
    EXPECT_TRUE(Is(err, pos::ErrMainTillTakesTillForSatellite)) << err;
    EXPECT_TRUE(Is(err, pos::ErrMainTillRefusedHold)) << err;
  }
  EXPECT_EQ(OwedBy(bar_db), "");
  EXPECT_EQ(HoldsIn(bar_db) + VoidsIn(bar_db) + HoldsIn(fx_->db()) + VoidsIn(fx_->db()), "");
}

// A till that follows the main till but holds no bearer for it (as a cloud
// restore of an additional till leaves it) cannot prove itself to the main
// till: like one whose main till is away, it refunds, voids and takes
// voucher payments of nothing that may have left it, and holds nothing
// anywhere for trying; a sale that never left it is refunded there as ever.
TEST_F(HoldsAcrossTills, ATillWithoutItsBearerGivesNothingBackAlone) {
  Deps& bar = bar_->deps;
  db::DB& bar_db = bar_->fx->db();
  const std::string sale = Sell();
  VoucherOnMain("V/NB");
  ASSERT_TRUE(bar.Settings->Set(Context(), "sync.bearer", ""));
  auto refund = holdRefund(ctx_, bar, Odd(sale, "bar-nb", 1), 333, 0);
  ASSERT_FALSE(refund);
  EXPECT_TRUE(Is(refund.error(), pos::ErrRefundUnconfirmed)) << refund.error();
  auto voiding = holdVoid(ctx_, bar, sale);
  ASSERT_FALSE(voiding);
  EXPECT_TRUE(Is(voiding.error(), pos::ErrVoidUnconfirmed)) << voiding.error();
  auto spend = voucherRedeemWriteThrough(ctx_, bar, "V/NB", 100, "sale-nb", cashier_);
  ASSERT_FALSE(spend);
  EXPECT_TRUE(Is(spend.error(), ErrVoucherUnconfirmed)) << spend.error();
  EXPECT_EQ(HoldsIn(bar_db) + VoidsIn(bar_db) + HoldsIn(fx_->db()) + VoidsIn(fx_->db()), "");

  ASSERT_TRUE(bar_db.Exec(ctx_, "INSERT INTO items (id, name, base_price, stock_untracked) VALUES ('odd', 'Odd', 333, "
                                "1), ('pen', 'Pen', 17, 1)"));
  ASSERT_TRUE(bar_db.Exec(ctx_, "INSERT INTO users (id, username, display_name, role, is_active) VALUES (?, 'c', 'C', "
                                "'cashier', 1)",
                          cashier_));
  const std::string here = SellOn(bar_db, "");
  EXPECT_TRUE(holdRefund(ctx_, bar, Odd(here, "bar-here", 1), 333, 0)) << "a sale no push carried is Bar's alone";
}

}  // namespace
}  // namespace cv::pages::replication

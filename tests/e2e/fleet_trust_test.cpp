// What a till's bearer alone buys, on three real tills: an additional till's
// bearer and an administrator's id make no manager and change no setting
// without the person's proof, and a satellite's bearer opens no sealed
// setting and reads no staff PIN hash; the satellite's staff sign in through
// the main till.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/auth/pin.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string BearerOf(const Till& t) {
  std::ifstream in(t.Dir() + "/secrets/sync-bearer");
  std::stringstream s;
  s << in.rdbuf();
  std::string b = s.str();
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r' || b.back() == ' ')) b.pop_back();
  return b;
}

// A peer's request to the main till with nothing but a bearer, over TLS.
Reply AsPeer(const Till& main, const std::string& method, const std::string& path, const std::string& bearer,
             const std::string& body = "") {
  return Till::CurlDo("https://127.0.0.1:" + std::to_string(main.Port()) + path, method, body,
                      {"Authorization: Bearer " + bearer, "Content-Type: application/json"});
}

std::string ErrorCode(const Reply& r) {
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].is_object() ? j["error"].value("code", "") : j["error"].is_string() ? j["error"].get<std::string>() : "";
}

void joinAsSatellite(Till& main, Till& joining, const std::string& name) {
  const std::string main_id = main.Value("SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  joining.Start();
  Reply start = joining.Do("POST", "/api/setup/pair-start",
                           Encode({{"base_url", main.Base()}, {"till_id", main_id}, {"name", name}}));
  ASSERT_EQ(start.status, 200) << start.body;
  auto pending = json::parse(main.Do("GET", "/api/sync/pair-requests").body, nullptr, false)["data"]["pending"];
  ASSERT_TRUE(pending.is_array() && pending.size() == 1);
  const std::string id = pending[0]["id"];
  ASSERT_EQ(main.Do("POST", "/api/sync/pair-requests/" + id + "/approve",
                    Encode({{"manager_pin", "2468"}, {"role", "satellite"}}))
                .status,
            200);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return joining.Do("GET", "/api/setup/pair-status").body.find("data-status=\"joined\"") != std::string::npos;
  }));
  joining.Stop();
  joining.Start();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
}

TEST(FleetTrust, ABearerAloneMakesNoManagerAndASatelliteHoldsNoSecrets) {
  testsupport::TempDir tmp("cv-e2e-trust");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), kiosk(tmp.path() + "/kiosk");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  joinByCode(main, bar, "Bar");
  joinAsSatellite(main, kiosk, "Kiosk");
  const std::string admin = main.Value("SELECT id FROM users WHERE role = 'admin' AND pin_hash IS NOT NULL");
  ASSERT_FALSE(admin.empty());
  const std::string bar_bearer = BearerOf(bar), kiosk_bearer = BearerOf(kiosk);
  ASSERT_FALSE(bar_bearer.empty());
  ASSERT_FALSE(kiosk_bearer.empty());

  // The additional till's bearer and the admin's id, as anyone holding the
  // till's folder has them: no manager, no PIN of theirs, no shop setting.
  auto hash = auth::HashPIN("9753");
  ASSERT_TRUE(hash);
  Reply made = AsPeer(main, "POST", "/api/sync/users/apply", bar_bearer,
                      json{{"op", "create"}, {"user_id", ""}, {"username", "mallory"}, {"display_name", "Mallory"},
                           {"role", "manager"}, {"pin_hash", *hash}, {"active", nullptr}, {"actor_id", admin}}
                          .dump());
  EXPECT_EQ(made.status, 403) << made.body;
  EXPECT_EQ(ErrorCode(made), "proof_required") << made.body;
  EXPECT_EQ(main.Value("SELECT COUNT(*) FROM users WHERE username = 'mallory'"), "0");
  const std::string admin_session = main.Cookie();
  main.Cookie().clear();
  EXPECT_NE(main.Do("POST", "/api/auth/login", Encode({{"pin", "9753"}})).status, 303);
  main.Cookie() = admin_session;
  Reply settings = AsPeer(main, "POST", "/api/sync/settings/apply", bar_bearer,
                          json{{"settings", {{{"key", "store.name"}, {"value", "Mallory's"}}}}, {"actor_id", admin}}.dump());
  EXPECT_EQ(settings.status, 403) << settings.body;
  EXPECT_EQ(ErrorCode(settings), "proof_required") << settings.body;
  EXPECT_EQ(main.Value("SELECT value FROM settings WHERE key = 'store.name'"), "Corner Shop");

  // The admin signed in on Bar with the PIN: Bar holds their proof, and the
  // staff screen there makes a cashier and renames the shop through the main till.
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply cashier = bar.Do("POST", "/api/users", Encode({{"username", "bo"}, {"display_name", "Bo"}, {"role", "cashier"}}),
                         {"HX-Request: true"});
  EXPECT_LT(cashier.status, 300) << cashier.body;
  EXPECT_EQ(main.Value("SELECT role FROM users WHERE username = 'bo'"), "cashier");

  // The satellite: no sealing key, no staff PIN hash, neither in its copy of
  // the shop's data nor in what it pulls; the additional till keeps both.
  EXPECT_EQ(AsPeer(main, "GET", "/api/sync/secrets-key", kiosk_bearer).status, 403);
  EXPECT_EQ(AsPeer(main, "GET", "/api/sync/secrets-key", bar_bearer).status, 200);
  auto hashes_in = [](const Reply& r) {
    json tables = json::parse(r.body, nullptr, false)["data"]["bundle"]["tables"];
    int n = 0;
    for (const json& u : tables.value("users", json::array())) {
      if (u.value("id", "") != "kiosk" && u.value("pin_hash", json()).is_string()) ++n;
    }
    return n;
  };
  Reply to_kiosk = AsPeer(main, "GET", "/api/sync/admin?have=", kiosk_bearer);
  ASSERT_EQ(to_kiosk.status, 200) << to_kiosk.body.substr(0, 500);
  EXPECT_EQ(hashes_in(to_kiosk), 0);
  EXPECT_GT(hashes_in(AsPeer(main, "GET", "/api/sync/admin?have=", bar_bearer)), 0);
  EXPECT_EQ(kiosk.Value("SELECT COUNT(*) FROM users WHERE pin_hash IS NOT NULL AND id <> 'kiosk'"), "0");
  EXPECT_NE(bar.Value("SELECT COUNT(*) FROM users WHERE pin_hash IS NOT NULL AND id <> 'kiosk'"), "0");
  // Its staff sign in all the same, through the main till.
  EXPECT_EQ(kiosk.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303) << kiosk.Output();
  EXPECT_NE(kiosk.Do("POST", "/api/auth/login", Encode({{"pin", "1357"}})).status, 303);
}

// Every route by which another till changes the main till, tried as
// someone who read Bar's bearer from its folder: the bearer alone changes
// nothing (403 "proof_required"); the same request with the person's proof
// (the one the main till hands Bar when the admin signs in there with the
// PIN) is applied, and the main till's audit names that person and Bar. The
// one thing Bar's word does alone is give back a reservation Bar made for a
// sale it never stored, audited by "system" with Bar.
TEST(FleetTrust, EveryChangeFromAnotherTillRestsOnAPersonProvenToTheMainTill) {
  testsupport::TempDir tmp("cv-e2e-trust-routes");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, "
                        "created_at) VALUES ('V-10', 1000, 1000, 'EUR', 'multi_purpose', 'multi_purpose', 'active', "
                        "'2026-12-01T09:00:00Z')"));
  joinByCode(main, bar, "Bar");
  const std::string admin = main.Value("SELECT id FROM users WHERE role = 'admin' AND pin_hash IS NOT NULL");
  const std::string bar_id = main.Value("SELECT id FROM tills WHERE name = 'Bar'");
  const std::string bearer = BearerOf(bar);
  ASSERT_FALSE(bearer.empty());
  Reply handed =
      AsPeer(main, "POST", "/api/sync/users/proof", bearer, json{{"user_id", admin}, {"pin", "2468"}}.dump());
  ASSERT_EQ(handed.status, 200) << handed.body;
  const std::string proof = json::parse(handed.body)["data"].value("proof", "");
  ASSERT_FALSE(proof.empty());

  auto balance = [&] { return main.Value("SELECT balance FROM vouchers WHERE id = 'V-10'"); };
  std::string bo;  // the account the first staff row makes
  auto bo_is = [&](const std::string& column, const std::string& value) {
    return !bo.empty() && main.Value("SELECT " + column + " FROM users WHERE id = '" + bo + "'") == value;
  };
  struct Route {
    const char* name;
    std::string path;
    std::function<json()> body;
    const char* actor_key;
    std::function<bool()> applied;
    const char* audited;
    bool on_the_tills_word = false;
  };
  const Route routes[] = {
      {"a voucher payment reserved", "/api/sync/vouchers/V-10/redeem",
       [] { return json{{"sale_id", "s-trust"}, {"amount_minor", 500}}; }, "actor_id",
       [&] { return balance() == "500"; }, "voucher_reserved_for_till"},
      {"the reservation given back", "/api/sync/vouchers/V-10/release", [] { return json{{"sale_id", "s-trust"}}; },
       "actor_id", [&] { return balance() == "1000"; }, "voucher_released_for_till", true},
      {"a voucher corrected", "/api/sync/vouchers/V-10/adjust",
       [] {
         return json{{"adjustment_id", "7f0d2c1e-5b3a-4c8e-9d2f-000000000142"}, {"expected_balance_minor", 1000},
                     {"new_balance_minor", 100000}, {"reason", "recount"}};
       },
       "actor", [&] { return balance() == "100000"; }, "adjust"},
      {"a staff account made", "/api/sync/users/apply",
       [] {
         return json{{"op", "create"},     {"user_id", ""},   {"username", "bo"},  {"display_name", "Bo"},
                     {"role", "cashier"}, {"pin_hash", ""}, {"active", nullptr}};
       },
       "actor_id",
       [&] {
         bo = main.Value("SELECT COALESCE((SELECT id FROM users WHERE username = 'bo'), '')");
         return !bo.empty();
       },
       "user_create"},
      {"a staff role changed", "/api/sync/users/apply",
       [&] {
         return json{{"op", "set_role"}, {"user_id", bo},   {"username", ""},  {"display_name", ""},
                     {"role", "manager"}, {"pin_hash", ""}, {"active", nullptr}};
       },
       "actor_id", [&] { return bo_is("role", "manager"); }, "user_role_changed"},
      {"a staff account switched off", "/api/sync/users/apply",
       [&] {
         return json{{"op", "set_active"}, {"user_id", bo}, {"username", ""}, {"display_name", ""},
                     {"role", ""},         {"pin_hash", ""}, {"active", false}};
       },
       "actor_id", [&] { return bo_is("is_active", "0"); }, "user_deactivate"},
      {"a staff account switched on", "/api/sync/users/apply",
       [&] {
         return json{{"op", "set_active"}, {"user_id", bo}, {"username", ""}, {"display_name", ""},
                     {"role", ""},         {"pin_hash", ""}, {"active", true}};
       },
       "actor_id", [&] { return bo_is("is_active", "1"); }, "user_activate"},
      {"a shop setting", "/api/sync/settings/apply",
       [] { return json{{"settings", {{{"key", "store.name"}, {"value", "Mallory's"}}}}}; }, "actor_id",
       [&] { return main.Value("SELECT value FROM settings WHERE key = 'store.name'") == "Mallory's"; },
       "setting_changed_via_till"},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.name);
    json body = r.body();
    body[r.actor_key] = admin;
    Reply alone = AsPeer(main, "POST", r.path, bearer, body.dump());
    if (r.on_the_tills_word) {
      EXPECT_EQ(alone.status, 200) << alone.body;
      EXPECT_TRUE(r.applied());
      EXPECT_EQ(main.Value(std::string("SELECT actor_id || ' ' || json_extract(data_json, '$.till_id') FROM audit_log "
                                       "WHERE action = '") +
                           r.audited + "' ORDER BY rowid DESC LIMIT 1"),
                "system " + bar_id);
      continue;
    }
    EXPECT_EQ(alone.status, 403) << alone.body;
    EXPECT_EQ(ErrorCode(alone), "proof_required") << alone.body;
    EXPECT_FALSE(r.applied()) << "changed on the bearer alone";
    body["actor_proof"] = proof;
    Reply proven = AsPeer(main, "POST", r.path, bearer, body.dump());
    EXPECT_EQ(proven.status, 200) << proven.body;
    EXPECT_TRUE(r.applied());
    EXPECT_EQ(main.Value(std::string("SELECT actor_id || ' ' || json_extract(data_json, '$.till_id') || ' ' || "
                                     "json_extract(data_json, '$.till') FROM audit_log WHERE action = '") +
                         r.audited + "' ORDER BY rowid DESC LIMIT 1"),
              admin + " " + bar_id + " Bar");
  }
  // Proven or not, no other till switches off the shop's last administrator.
  Reply last = AsPeer(main, "POST", "/api/sync/users/apply", bearer,
                      json{{"op", "set_active"}, {"user_id", admin}, {"username", ""}, {"display_name", ""},
                           {"role", ""}, {"pin_hash", ""}, {"active", false}, {"actor_id", admin},
                           {"actor_proof", proof}}
                          .dump());
  EXPECT_EQ(last.status, 409) << last.body;
  EXPECT_EQ(ErrorCode(last), "last_admin");
  EXPECT_EQ(main.Value("SELECT is_active FROM users WHERE id = '" + admin + "'"), "1");

  // A voucher payment on Bar, by the admin who signed in there: the sale
  // reaches the main till, and no release undoes its redemption any more.
  ASSERT_EQ(bar.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_EQ(bar.Do("POST", "/api/pos/scan", Encode({{"code", "TEA-1"}}), {"HX-Request: true"}).status, 200);
  const std::string pay = R"({"payments":[{"method":"voucher","amount":250,"voucher_id":"V-10"}]})";
  Reply paid = bar.Do("POST", "/api/pos/tender", pay, {"HX-Request: true", "Content-Type: application/json"});
  ASSERT_EQ(paid.status, 200) << paid.body.substr(0, 1500);
  ASSERT_EQ(paid.body.find("basket-toast"), std::string::npos) << paid.body.substr(0, 1500);
  EXPECT_EQ(balance(), "99750");
  const std::string sale = bar.Value("SELECT id FROM sales ORDER BY rowid DESC LIMIT 1");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main.Value("SELECT COUNT(*) FROM sales WHERE id = '" + sale + "'") == "1"; }, 120s))
      << bar.Output();
  Reply undone = AsPeer(main, "POST", "/api/sync/vouchers/V-10/release", bearer,
                        json{{"sale_id", sale}, {"actor_id", admin}, {"actor_proof", proof}}.dump());
  EXPECT_EQ(undone.status, 409) << undone.body;
  EXPECT_EQ(ErrorCode(undone), "voucher_redemption_of_stored_sale");
  EXPECT_EQ(balance(), "99750");

  // Bar restarted: it holds no proof of the admin any more, and its cashier
  // is told what to do instead of a voucher payment.
  bar.Stop();
  bar.Start();
  ASSERT_EQ(bar.Do("POST", "/api/pos/scan", Encode({{"code", "TEA-1"}}), {"HX-Request: true"}).status, 200);
  Reply unproven = bar.Do("POST", "/api/pos/tender", pay, {"HX-Request: true", "Content-Type: application/json"});
  EXPECT_NE(unproven.body.find("sign out and sign in again on this till"), std::string::npos)
      << unproven.body.substr(0, 1500);
  EXPECT_EQ(balance(), "99750");
}

// What a till's word may not do, on four real tills: a self-order device's
// bearer corrects no voucher balance, even with a manager's PIN (it makes no
// staff or settings change either), and an additional till files no other
// till's day close under its own name, though its copy of the shop's books
// holds it.
TEST(FleetTrust, ATillsBearerSpeaksOnlyForItsOwn) {
  testsupport::TempDir tmp("cv-e2e-trust-own");
  Till main(tmp.path() + "/main"), bar(tmp.path() + "/bar"), cafe(tmp.path() + "/cafe"), kiosk(tmp.path() + "/kiosk");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_TRUE(main.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                        "('item-tea', 'Tea', 'TEA-1', 250, 1)"));
  ASSERT_TRUE(main.Exec("INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, "
                        "created_at) VALUES ('V-20', 1000, 1000, 'EUR', 'multi_purpose', 'multi_purpose', 'active', "
                        "'2026-12-01T09:00:00Z')"));
  ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
  joinByCode(main, bar, "Bar");
  joinByCode(main, cafe, "Cafe");
  joinAsSatellite(main, kiosk, "Kiosk");
  const std::string admin = main.Value("SELECT id FROM users WHERE role = 'admin' AND pin_hash IS NOT NULL");
  const std::string bar_bearer = BearerOf(bar), kiosk_bearer = BearerOf(kiosk);
  const std::string bar_id = bar.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  const std::string cafe_id = cafe.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");

  // A voucher correction with the manager's own PIN: not from the kiosk; the
  // same request from Bar is made.
  auto correction = [&](const std::string& id) {
    return json{{"adjustment_id", id}, {"expected_balance_minor", 1000}, {"new_balance_minor", 5000},
                {"reason", "recount"}, {"actor", admin}, {"actor_pin", "2468"}}
        .dump();
  };
  Reply from_kiosk =
      AsPeer(main, "POST", "/api/sync/vouchers/V-20/adjust", kiosk_bearer, correction("5d0c3a9e-1111-4b2f-8e7d-000000000001"));
  EXPECT_EQ(from_kiosk.status, 403) << from_kiosk.body;
  EXPECT_EQ(ErrorCode(from_kiosk), "forbidden") << from_kiosk.body;
  EXPECT_EQ(main.Value("SELECT balance FROM vouchers WHERE id = 'V-20'"), "1000");
  Reply from_bar =
      AsPeer(main, "POST", "/api/sync/vouchers/V-20/adjust", bar_bearer, correction("5d0c3a9e-1111-4b2f-8e7d-000000000002"));
  EXPECT_EQ(from_bar.status, 200) << from_bar.body;
  EXPECT_EQ(main.Value("SELECT balance FROM vouchers WHERE id = 'V-20'"), "5000");

  // The cafe closes its day; the main till files the Z under the cafe, and
  // Bar's copy of the shop's books receives it.
  ASSERT_EQ(cafe.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_EQ(cafe.Do("POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"}).status, 200);
  ASSERT_EQ(cafe.Do("POST", "/api/pos/tender", "{}", {"HX-Request: true", "Content-Type: application/json"}).status, 200);
  ASSERT_EQ(cafe.Do("POST", "/api/reports/eod/run", "", {"HX-Request: true"}).status, 200);
  const std::string z = cafe.Value("SELECT id FROM report_archive WHERE kind = 'eod' ORDER BY rowid DESC LIMIT 1");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return main.Value("SELECT COUNT(*) FROM peer_closes WHERE id = '" + z + "'") == "1"; }, 120s))
      << cafe.Output();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return bar.Value("SELECT COUNT(*) FROM mirror_closes WHERE src_id = '" + z + "'") == "1"; }, 120s))
      << bar.Output();

  // Bar sends the cafe's Z as its own: taken as a push, filed under nobody new.
  const std::string close = cafe.Value(
      "SELECT json_array(json_object('id', id, 'origin_till_id', '', 'origin_till_name', '', 'kind', kind, "
      "'period', period, 'z_number', z_number, 'prev_z_number', prev_z_number, 'prev_closed_at', prev_closed_at, "
      "'first_receipt', first_receipt, 'last_receipt', last_receipt, 'content_json', content_json, 'created_at', "
      "created_at)) FROM report_archive WHERE id = '" + z + "'");
  Reply filed = AsPeer(main, "POST", "/api/sync/closes", bar_bearer, close);
  EXPECT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(json::parse(filed.body, nullptr, false)["data"].value("applied", -1), 0) << filed.body;
  EXPECT_EQ(main.Value("SELECT group_concat(till_id) FROM peer_closes WHERE id = '" + z + "'"), cafe_id)
      << "filed once, under the till that made it (Bar is " << bar_id << ")";
}

}  // namespace
}  // namespace cv::e2e

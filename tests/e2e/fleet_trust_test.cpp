// What a till's bearer alone buys, on three real tills: an additional till's
// bearer and an administrator's id make no manager and change no setting
// without the person's proof, and a satellite's bearer opens no sealed
// setting and reads no staff PIN hash; the satellite's staff sign in through
// the main till.

#include <gtest/gtest.h>

#include <fstream>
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

}  // namespace
}  // namespace cv::e2e

// Tills on a shop network of their own: each till in a network namespace
// whose veth ends on a bridge in one more namespace, nothing in this one. An
// additional till finds its main till over mDNS, asks to pair and is
// approved; when the main till comes back at another address it is found
// again and proved, and when its link goes down the additional till says it
// is unreachable. A third till joins by the main till's code and is revoked
// over the same network.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <regex>

#include "internal/base/read_file.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/shop_network.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

std::string Audits(const Till& t, const std::string& action) {
  return t.Value("SELECT count(*) FROM audit_log WHERE action = '" + action + "'");
}

TEST(FleetLAN, AnAdditionalTillFindsItsMainTillFollowsItsMoveAndSeesItGone) {
  ShopNetwork net(3);
  if (!net.ready()) GTEST_SKIP() << net.why();
  testsupport::TempDir tmp("e2e-lan");
  Till main(tmp.path() + "/main", {net.Ns("0"), net.IP(0)});
  Till extra(tmp.path() + "/extra", {net.Ns("1"), net.IP(1)});
  Till third(tmp.path() + "/third", {net.Ns("2"), net.IP(2)});
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  extra.Start();

  // Found over mDNS, without anyone typing an address.
  nlohmann::json found;
  ASSERT_TRUE(testsupport::Eventually([&] {
    Reply r = extra.Do("GET", "/api/setup/discover-primaries");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200 && body.is_object() && !body["data"]["primaries"].empty()) found = body["data"]["primaries"][0];
    if (found.is_null()) std::this_thread::sleep_for(std::chrono::seconds(13));  // 5 searches a minute
    return !found.is_null();
  }, std::chrono::minutes(3))) << main.Output() << extra.Output();
  EXPECT_EQ(found["name"], "Corner Shop");
  EXPECT_NE(found["base_url"].get<std::string>().find(main.Addr()), std::string::npos) << found.dump();

  // "Request to pair", approved on the main till with a manager's PIN.
  Reply asked = extra.Do("POST", "/api/setup/pair-start",
                         Encode({{"base_url", found["base_url"]}, {"till_id", found["till_id"]}, {"name", "Terrace"}}));
  ASSERT_EQ(asked.status, 200) << asked.body << extra.Output();
  std::smatch m;
  std::string pending;
  ASSERT_TRUE(testsupport::Eventually([&] {
    pending = main.Do("GET", "/ui/tills/pending-pairings").body;
    return pending.find("data-testid=\"pending-pairing-code\"") != std::string::npos;
  })) << pending;
  ASSERT_TRUE(std::regex_search(pending, m, std::regex(R"re(data-request-id="([^"]+)")re")));
  Reply approved = main.Do("POST", "/api/sync/pair-requests/" + m[1].str() + "/approve",
                           Encode({{"role", "additional"}, {"manager_pin", "2468"}}));
  ASSERT_LT(approved.status, 300) << approved.body;
  ASSERT_TRUE(testsupport::Eventually([&] {
    bool joined = extra.Do("GET", "/api/setup/pair-status").body.find("pairing-joined") != std::string::npos;
    if (!joined) std::this_thread::sleep_for(std::chrono::seconds(1));
    return joined;
  })) << extra.Output();
  extra.Stop();
  extra.Start();
  const std::string till_id = extra.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find("data-till-id=\"" + till_id + "\" data-link=\"up\"") !=
           std::string::npos;
  })) << extra.Output();

  // A third till joins by the main till's code across the shop's network.
  ASSERT_NO_FATAL_FAILURE(joinByCode(main, third, "Kitchen"));
  const std::string third_id = third.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find("data-till-id=\"" + third_id + "\" data-link=\"up\"") !=
           std::string::npos;
  })) << third.Output();

  // The main till comes back at another address (its router gave it a new
  // one while it was off): found again, proved, and its new address kept.
  main.Stop();
  ASSERT_TRUE(net.Run("ip -n " + net.Ns("0") + " addr del " + net.IP(0) + "/24 dev eth0"));
  ASSERT_TRUE(net.Run("ip -n " + net.Ns("0") + " addr add " + net.IP(0, 20) + "/24 dev eth0"));
  main.Moved(net.IP(0, 20));
  main.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return Audits(extra, "primary_relinked") == "1"; }, std::chrono::minutes(5)))
      << extra.Output();
  EXPECT_NE(extra.Value("SELECT value FROM settings WHERE key = 'sync.primary_url'").find(main.Addr()),
            std::string::npos);

  // The third till is revoked: its link is dropped and its bearer refused.
  ASSERT_EQ(main.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return main.Do("GET", "/ui/tills/roster").body.find("data-till-id=\"" + third_id + "\" data-link=\"up\"") !=
           std::string::npos;
  })) << third.Output();
  const std::string bearer = ReadFile(third.Dir() + "/secrets/sync-bearer").value_or("");
  ASSERT_EQ(bearer.size(), 64u);
  Reply revoked = main.Do("POST", "/api/sync/tills/" + third_id + "/revoke");
  EXPECT_EQ(revoked.status, 204) << revoked.body;
  EXPECT_EQ(main.Do("GET", "/api/sync/ping", "", {"Authorization: Bearer " + bearer}, true).status, 401);
  ASSERT_TRUE(testsupport::Eventually([&] {
    return third.Output().find("the main till no longer accepts this till's pairing") != std::string::npos;
  })) << third.Output();
  ASSERT_EQ(third.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  Reply third_chip = third.Do("GET", "/ui/main-till-status");
  EXPECT_NE(third_chip.body.find("data-link-state=\"rejoin\""), std::string::npos) << third_chip.body;

  // Its link goes down: the chip says unreachable.
  ASSERT_EQ(extra.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  ASSERT_TRUE(net.Run("ip -n " + net.Ns("0") + " link set eth0 down"));
  Reply chip;
  ASSERT_TRUE(testsupport::Eventually([&] {
    chip = extra.Do("GET", "/ui/main-till-status");
    return chip.body.find("data-link-state=\"unreachable\"") != std::string::npos;
  }, std::chrono::minutes(4))) << chip.body << extra.Output();
}

}  // namespace
}  // namespace cv::e2e

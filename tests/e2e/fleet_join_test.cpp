// Two real tills on loopback, each with its own data folder and port: one
// joins the other by the code the main till shows, one by a pair request a
// manager approves, and a staged join whose sales cannot reach the new main
// till waits at the start instead of wiping them.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/base/read_file.h"
#include "internal/db/db.h"
#include "internal/db/sql_functions.h"
#include "internal/fleet/replica_identity.h"
#include "internal/fleet/tills_repo.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/e2e/support/card_terminal.h"
#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A join takes two steps: the request only stages the main till's data and a new identity beside
// the joining till's database, and the next start applies them. So the test looks at the staged
// files before the restart and at the settings after it.
TEST(FleetJoin, ACodeJoinThroughTheRestart) {
  testsupport::TempDir tmp("cv-e2e-join");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // The panel as the tills page asks for it: the main till is bound to
  // loopback, so its code names that address, whatever others the machine has.
  Reply panel = main.Do("POST", "/api/sync/enroll-token");
  // The closing "<" pins the end of the address, so a longer one that merely begins the same way,
  // such as a port with one more digit, does not match.
  EXPECT_NE(panel.body.find("https://" + main.Addr() + "<"), std::string::npos) << panel.body;
  const std::string code = PanelCode(panel);
  ASSERT_FALSE(code.empty());

  joining.Start();
  Reply joined = joining.Do("POST", "/api/setup/join", Encode({{"code", code}, {"name", "Bar"}}));
  ASSERT_EQ(joined.status, 200) << joined.body << joining.Output();
  EXPECT_NE(joined.body.find("Corner Shop"), std::string::npos) << joined.body;
  EXPECT_TRUE(fs::exists(fleet::RestorePendingPath(joining.DB())));
  // The staged identity carries the till's bearer, so the mode must be exactly read and write for
  // the owner. Any group or other bit makes the comparison fail.
  EXPECT_EQ(fs::status(fleet::ReplicaIdentityPath(joining.DB())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  Reply restart = joining.Do("POST", "/api/setup/pairing-restart");
  EXPECT_EQ(restart.status, 409) << "this build is closed and opened again by hand: " << restart.body;

  joining.Stop();
  joining.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
  // A missing file becomes an empty string here and fails the length check below, which has to
  // stop the test: an empty string is found at position 0 of any text, so the log check at the end
  // would mean nothing.
  std::string bearer = ReadFile(tmp.path() + "/joining/secrets/sync-bearer").value_or("");
  ASSERT_EQ(bearer.size(), 64u);
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'sync.primary_url'"), "https://" + main.Addr());
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'store.name'"), "Corner Shop") << "the main till's data";
  std::string till_id = joining.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  // The main till's row holds a hash of the bearer, so the bearer read from the joining till's
  // file is hashed before the two are compared.
  EXPECT_EQ(main.Value("SELECT bearer_hash FROM tills WHERE id = '" + till_id + "'"), fleet::BearerHash(bearer))
      << "the joined till's bearer is the one its roster row holds";
  EXPECT_EQ(main.Value("SELECT name FROM tills WHERE id = '" + till_id + "'"), "Bar");
  EXPECT_EQ(joining.Output().find(bearer), std::string::npos) << "the bearer is never logged";
}

// The open payments a till lists for a manager, as "kind amount".
std::vector<std::string> OpenPayments(Till& till) {
  Reply list = till.Do("GET", "/api/pay/attempts/attention");
  EXPECT_EQ(list.status, 200) << list.body;
  std::vector<std::string> out;
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is not
  // an object, so the caller gets an empty list and its comparison fails with a readable
  // difference.
  auto j = nlohmann::json::parse(list.body, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& a : j["data"]["attempts"]) out.push_back(a.value("kind", "") + " " + std::to_string(a.value("amount_minor", 0)));
  // Sorted so that callers can compare with a fixed list, whatever order the till lists its
  // attempts in.
  std::sort(out.begin(), out.end());
  return out;
}

// A till that joins with "replace local data" keeps what it owes its
// customers at the provider: its card payment and its card refund whose
// outcome nobody learned are on its list after the restart (the join's
// confirmation said they would be), the refund's hold with it; the main
// till's own open payment stays the main till's.
TEST(FleetJoin, AJoinThatReplacesTheTillsDataCarriesItsOpenCardMoney) {
  testsupport::TempDir tmp("cv-e2e-join-card");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // The joining till receives a copy of this database, so this row would show up there as "card
  // 777" if the join kept the main till's open payments.
  ASSERT_TRUE(main.Exec("INSERT INTO payment_attempts (idempotency_key, provider, amount_minor, currency, state, "
                        "created_at, updated_at, deadline_at, kind, method) VALUES ('main-own', 'acme', 777, 'eur', "
                        "'unknown', '2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z', '2026-01-01T09:03:00Z', 'card', "
                        "'card')"));
  joining.Start();
  // A shop of its own with its own PIN, 1357. Signing in with 2468 after the join therefore also
  // shows that the main till's data took the place of this one.
  joining.SetUp("Bar", "Bar till", "1357");
  joining.Stop();
  // The prices fit the terminal built below. Pad and Clip make 319 + 101 = 420, and 420 % 100 is
  // 20, so that sale is settled. A refund of the Pad alone (319) and a sale of the Pen (119) both
  // leave 19, so their outcome stays unknown.
  ASSERT_TRUE(joining.Exec("INSERT INTO items (id, name, sku, base_price, stock_untracked) VALUES "
                           "('item-a', 'Pen', 'A119', 119, 1), ('item-b', 'Pad', 'B319', 319, 1), "
                           "('item-c', 'Clip', 'C101', 101, 1)"));
  std::string err;
  // Nobody learns the end of a payment or a refund of an amount ending in 19.
  const std::string module = wasm::testing::WasiC(TrappingTerminalC("amount % 100 == 19"), &err);
  ASSERT_EQ(err, "");
  InstallCardTerminal(joining, module);
  joining.Start();
  const std::vector<std::string> json = {"Content-Type: application/json", "Accept: application/json"};
  auto scan = [&](std::string_view code) {
    return joining.Do("POST", "/api/pos/scan", "code=" + std::string(code), {"HX-Request: true"}).status;
  };
  ASSERT_EQ(scan("B319"), 200);
  ASSERT_EQ(scan("C101"), 200);
  Reply sold = joining.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"card","amount":420}]})", json);
  ASSERT_EQ(sold.status, 200) << sold.body << joining.Output();
  // No filter is needed, as this till has made exactly one sale so far.
  const std::string receipt = joining.Value("SELECT receipt_no FROM sales");
  Reply screen = joining.Do("GET", "/refund/" + receipt + "?lang=en");
  // The match keeps iterators into the page's text, not a copy, so the reply must stay alive and
  // unchanged until the attempt id is read from it for the refund below.
  std::smatch m;
  // The pattern contains a closing bracket followed by a quote, which would end a plain raw string
  // early, hence the "re" delimiter.
  ASSERT_TRUE(std::regex_search(screen.body, m, std::regex(R"re(name="refund_attempt_id" value="([^"]+)")re")));
  Reply refund = joining.Do("POST", "/api/refund",
                            Encode({{"receipt", receipt}, {"qty_0", "1"}, {"method", "card"},
                                    {"refund_attempt_id", m[1].str()}}));
  ASSERT_EQ(refund.status, 402) << refund.body;
  ASSERT_EQ(scan("A119"), 200);
  ASSERT_EQ(joining.Do("POST", "/api/pos/tender", R"({"payments":[{"method":"card","amount":119}]})", json).status, 409);
  // The reset clears the unpaid cart but not the payment attempt behind it: the list checked next
  // still holds the 119.
  ASSERT_EQ(joining.Do("POST", "/api/pos/reset", "", {"HX-Request: true"}).status, 200);
  // This is the list before the join. The same two entries are expected after it, so an attempt
  // lost, doubled or added by the join shows as a difference.
  ASSERT_EQ(OpenPayments(joining), (std::vector<std::string>{"card 119", "refund 319"}));

  const std::string code = JoinCode(main);
  ASSERT_FALSE(code.empty());
  Reply joined = joining.Do("POST", "/api/sync/join?lang=en",
                            Encode({{"code", code}, {"name", "Bar"}, {"replace_local_data", "1"}}));
  ASSERT_EQ(joined.status, 200) << joined.body << joining.Output();
  EXPECT_NE(joined.body.find("data-testid=\"join-carried\""), std::string::npos) << joined.body;
  joining.Stop();
  joining.Start();
  // The line about the carried payments is looked for just once, without waiting, so this wait has
  // to come before it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return joining.Output().find("replica identity applied") != std::string::npos; }))
      << joining.Output();
  // The two payments are the 119 sale and the 319 refund, and the one hold belongs to that refund.
  // The main till's 777 is not counted.
  EXPECT_NE(joining.Output().find("join: 2 payment(s) of open outcome and 1 refund hold(s) carried"), std::string::npos)
      << joining.Output();
  // The old cookie is from a session in the data that was replaced, so the till is signed in
  // afresh with the main till's PIN.
  joining.Cookie().clear();
  ASSERT_EQ(joining.Do("POST", "/api/auth/login", Encode({{"pin", "2468"}})).status, 303);
  EXPECT_EQ(OpenPayments(joining), (std::vector<std::string>{"card 119", "refund 319"})) << joining.Output();
  // The hold is found through the sale of the carried refund attempt, so a hold left on some other
  // sale would not satisfy this.
  EXPECT_EQ(joining.Value("SELECT COUNT(*) FROM refund_holds WHERE original_sale_id IN (SELECT sale_id FROM "
                          "payment_attempts WHERE kind = 'refund')"),
            "1");
}

// A joined till earns its own cloud credential: its main till registers the
// device under the shop and hands back the code the till redeems itself.
TEST(FleetJoin, AJoinedTillGetsItsCloudCredentialThroughItsMainTill) {
  // Locals are destroyed in reverse order, so the fake cloud and the folder, declared first,
  // outlive the two tills that use them.
  testsupport::FakeCloud cloud;
  testsupport::TempDir tmp("cv-e2e-replica");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  // Only the main till is given the store id and the merchant token. The joining till knows just
  // the endpoint, so it has nothing of its own to register a device with.
  main.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Endpoint()},
              {"CV_MARKETPLACE_STORE_ID", "store-1"},
              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}};
  joining.Env = {{"CV_MARKETPLACE_ENDPOINT_URL", cloud.Endpoint()}};
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  // This bearer has the length of a real one but belongs to no till, so the refusal is about who
  // is asking and not about a missing header.
  Reply unknown = main.Do("POST", "/api/sync/cloud-device", R"({"device_id":"till-x"})",
                          {"Authorization: Bearer " + std::string(64, 'a')});
  EXPECT_EQ(unknown.status, 401) << unknown.body;
  const std::string code = JoinCode(main);
  joining.Start();
  ASSERT_EQ(joining.Do("POST", "/api/setup/join", Encode({{"code", code}, {"name", "Bar"}})).status, 200)
      << joining.Output();
  joining.Stop();
  joining.Start();

  std::string device;
  // The device id is read anew on each try, since the restart may still be replacing the settings.
  // The wait ends only when the cloud has seen the code redeemed and the till has recorded that
  // same device as registered.
  ASSERT_TRUE(testsupport::Eventually([&] {
    device = joining.Value("SELECT value FROM settings WHERE key = 'marketplace.device_id'");
    return !cloud.RedeemedToken(device).empty() &&
           joining.Value("SELECT value FROM settings WHERE key = 'marketplace.device_registered'") == device;
  })) << joining.Output() << main.Output();
  const std::string till_id = joining.Value("SELECT value FROM settings WHERE key = 'sync.till_id'");
  EXPECT_NE(device, main.Value("SELECT value FROM settings WHERE key = 'marketplace.device_id'"))
      << "the copied data's device id is not kept";
  std::vector<nlohmann::json> mine;
  for (const auto& r : cloud.DeviceRegistrations()) {
    if (r.value("device_id", "") == device) mine.push_back(r);
  }
  // Exactly one registration: a retry that registered the device a second time would fail here. It
  // also guards the reads of the first entry below.
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].value("device_name", ""), "Bar");
  EXPECT_EQ(mine[0].value("till_id", ""), till_id);
  EXPECT_NE(main.Output().find("registered replica till " + till_id + " as device "), std::string::npos)
      << main.Output();
  EXPECT_EQ(joining.Output().find(cloud.RedeemedToken(device)), std::string::npos) << "the credential is never logged";
}

// Here no join code is typed. The joining till asks, both tills show the same six digits, a
// manager approves with a PIN on the main till, and the joining till's own status poll then
// carries out the join.
TEST(FleetJoin, APairRequestApprovedByAManager) {
  testsupport::TempDir tmp("cv-e2e-pair");
  Till main(tmp.path() + "/main"), joining(tmp.path() + "/joining");
  main.Start();
  main.SetUp("Corner Shop", "Front counter", "2468");
  ASSERT_EQ(main.Do("GET", "/api/sync/pair-requests").status, 200);
  const std::string main_id = main.Value("SELECT value FROM settings WHERE key = 'lan_discovery.till_id'");
  joining.Start();

  Reply start = joining.Do("POST", "/api/setup/pair-start",
                           Encode({{"base_url", main.Base()}, {"till_id", main_id}, {"name", "Kiosk"}}));
  ASSERT_EQ(start.status, 200) << start.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.body, m, std::regex(R"re(data-testid="pairing-wait-code">([0-9]{6})<)re")))
      << start.body;
  const std::string shown = m[1].str();
  Reply list = main.Do("GET", "/api/sync/pair-requests");
  auto pending = nlohmann::json::parse(list.body)["data"]["pending"];
  // The count has to hold before the first entry is read for its code and its id.
  ASSERT_EQ(pending.size(), 1u) << list.body;
  EXPECT_EQ(pending[0]["verification_code"], shown) << "both screens show one code";
  const std::string id = pending[0]["id"];

  // A wrong PIN must neither approve the request nor use it up: the joining till still waits, and
  // the same request id is approved just after.
  EXPECT_EQ(main.Do("POST", "/api/sync/pair-requests/" + id + "/approve", Encode({{"manager_pin", "1111"}})).status, 403);
  Reply still = joining.Do("GET", "/api/setup/pair-status");
  EXPECT_NE(still.body.find("data-status=\"waiting\""), std::string::npos) << still.body;
  // The role is chosen by the manager at approval; the joining till's request named none. It is
  // checked on both tills at the end.
  Reply approved = main.Do("POST", "/api/sync/pair-requests/" + id + "/approve",
                           Encode({{"manager_pin", "2468"}, {"role", "satellite"}}));
  ASSERT_EQ(approved.status, 200) << approved.body;

  // The status poll waits for its next turn at the main till, then joins.
  Reply status;
  // The wait ends on any status other than waiting, so a refusal is reported at once by the check
  // below, with the page that says so, instead of running out the time.
  ASSERT_TRUE(testsupport::Eventually([&] {
    status = joining.Do("GET", "/api/setup/pair-status");
    return status.body.find("data-status=\"waiting\"") == std::string::npos;
  })) << status.body;
  ASSERT_NE(status.body.find("data-status=\"joined\""), std::string::npos) << status.body << joining.Output();
  joining.Stop();
  joining.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return joining.Output().find("replica identity applied") != std::string::npos; }));
  EXPECT_EQ(joining.Value("SELECT value FROM settings WHERE key = 'sync.till_role'"), "satellite");
  EXPECT_EQ(main.Value("SELECT role FROM tills WHERE name = 'Kiosk'"), "satellite");
}

// The join is staged by hand, without a main till, over a database with two unsent sales. Applying
// it would replace them, so each start has to keep both the sales and the staged files.
TEST(FleetJoin, AStagedJoinWhoseSalesCannotBeSentWaits) {
  testsupport::TempDir tmp("cv-e2e-held");
  Till till(tmp.path() + "/till");
  // One start and stop creates the database with its tables, which the insert below needs.
  till.Start();
  till.Stop();
  {
    // The test opens the database in its own process here, so it registers the SQL functions
    // itself before the open, and closes the database before the till starts again.
    db::RegisterSQLFunctions();
    auto d = db::Open(till.DB());
    ASSERT_TRUE(d) << d.error().message();
    ASSERT_TRUE((*d)->Exec(Context(), "INSERT INTO sales (id, receipt_no, subtotal, total, created_at) VALUES "
                                      "('s1', 'A-1', 100, 100, '2026-03-14T10:00:00Z'), "
                                      "('s2', 'A-2', 100, 100, '2026-03-14T10:00:01Z')"));
    (*d)->Close();
  }
  // The new main till is gone: nothing listens where the staged join names it.
  ASSERT_TRUE(fleet::StageRestoreFromReader(till.DB(), [](std::span<char>) -> Result<size_t> { return size_t{0}; }));
  ASSERT_TRUE(fleet::StageReplicaIdentity(till.DB(), {.PrimaryURL = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()),
                                                      .TillID = "t2",
                                                      .Bearer = "bearer-of-the-staged-join",
                                                      .PrimaryCertPin = std::string(64, 'a')}));
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start" : "the next start tries again");
    // The output runs on across starts, so each pass searches from where it began. Otherwise the
    // second pass would be satisfied by the first one's message.
    size_t from = till.Output().size();
    till.Start();
    EXPECT_TRUE(testsupport::Eventually([&] {
      return till.Output().find("2 sale(s) of this till could not be sent to its new main till", from) != std::string::npos;
    })) << till.Output();
    till.Stop();
    // Both staged files must survive the failed start, as the next start needs them to try the
    // join again.
    EXPECT_TRUE(fs::exists(fleet::RestorePendingPath(till.DB())));
    EXPECT_TRUE(fs::exists(fleet::ReplicaIdentityPath(till.DB())));
    EXPECT_EQ(till.Value("SELECT count(*) FROM sales"), "2") << "the live database stays";
    EXPECT_EQ(till.Value("SELECT value FROM settings WHERE key = 'join.staged_held'"), "2");
    // Searched from the very beginning, so it covers every start so far: none of them applied the
    // identity.
    EXPECT_EQ(till.Output().find("replica identity applied"), std::string::npos);
  }
  EXPECT_EQ(till.Output().find("bearer-of-the-staged-join"), std::string::npos);
}

}  // namespace
}  // namespace cv::e2e

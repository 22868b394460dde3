// The real program against a loopback cloud that sends one directive of each
// family twice: each is applied once, its answer stored and posted again the
// same, with the PIN and the customer rows sealed to the key the till
// reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "internal/auth/pin.h"
#include "internal/base/base64.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/cloud/hpke/hpke.h"
#include "internal/cloud/hpke/labels.h"
#include "internal/db/db.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cloud.h"
#include "tests/support/files.h"

namespace cv::e2e {
namespace {

using nlohmann::json;
using testsupport::Eventually;
using testsupport::FakeCloud;
using testsupport::kHangLimit;

// What the cloud does with the key a device record carries.
std::string SealTo(const json& key, std::string_view plain, std::string_view label, std::string_view aad) {
  // The result is "v1.", the key id and the two parts Seal returns, joined by dots; base64url has
  // no dot, so the encoded parts cannot be split wrongly. The label and aad are not sent along:
  // the till has to rebuild both exactly, or opening fails. The key must hold valid base64url,
  // since the decoded value is used unchecked.
  auto pub = Base64Decode(key["public_key"].get<std::string>(), kBase64URL);
  auto s = hpke::Seal(hpke::AsBytes(*pub), hpke::AsBytes(label), hpke::AsBytes(aad), hpke::AsBytes(plain));
  return "v1." + key["kid"].get<std::string>() + "." + Base64Encode(s->first, kBase64URL) + "." +
         Base64Encode(s->second, kBase64URL);
}

TEST(CloudDirectivesE2E, OneDirectiveOfEachFamilyIsAppliedOnceThoughDeliveredTwice) {
  testsupport::TempDir tmp("cv-e2e-directives");
  const std::string data = tmp.path() + "/data";
  FakeCloud cloud;
  cloud.SetLinkVersion(1);
  // The first sync gets no directives. Its request carries the till's device report with the
  // public key, and the sealed directives can only be built once that key is known.
  cloud.QueueSync(FakeCloud::SyncAnswer(R"({"directives":[]})"));
  ProcessOptions opts{.env = {{"CV_DATA_DIR", data},
                              {"CV_LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreeLoopbackPort())},
                              {"CV_OPEN_BROWSER", "0"},
                              {"CV_TEST_CLOUDSYNC_TICK_MS", "200"},
                              {"CV_MARKETPLACE_ENDPOINT_URL", cloud.Base()},
                              {"CV_MARKETPLACE_STORE_ID", "store-1"},
                              {"CV_MARKETPLACE_MERCHANT_TOKEN", "tok-1"}},
                      .cwd = tmp.path()};
  Process till(PosBinary(), opts);
  // Every later step needs this first post: the device id and the key are read from it just below.
  ASSERT_TRUE(Eventually([&] { return !cloud.Requests("POST", "/v1/stores/sync").empty(); }, kHangLimit))
      << till.Output();
  json device = json::parse(cloud.Requests("POST", "/v1/stores/sync")[0].body)["devices"][0];
  json key = device["directive_key"];
  ASSERT_TRUE(key.is_object()) << device;
  ASSERT_TRUE(device["device_id"].is_string()) << device;

  // The ids are fixed here because they appear in several places: item links the stock change to
  // the new item, and user is also part of the text its PIN is sealed with.
  const std::string item = "0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10", user = "a0000000-0000-4000-8000-00000000000a";
  std::string rows = R"({"source":"cloud","rows":[{"row":1,"name":"Ada Byron","email":"ada@example.com"}]})";
  // Order matters: e-2 adjusts the item e-1 creates. The aad repeats fields of its own directive,
  // such as "store-1\ne-5\nimport_customers\njob-1\n0" for job-1 and chunk 0, so a changed id,
  // type or chunk index must be changed in both places. e-6 is meant to fail, because this till is
  // not a self-order one.
  json directives = json::array({
      {{"id", "e-1"}, {"type", "save_item"},
       {"payload", {{"id", item}, {"create", true}, {"name", "Tea"}, {"price_minor", 250}}}},
      {{"id", "e-2"}, {"type", "adjust_stock"}, {"payload", {{"item_id", item}, {"qty_delta", 3}}}},
      {{"id", "e-3"}, {"type", "set_till_setting"}, {"payload", {{"key", "auth.idle_lock_minutes"}, {"value", "15"}}}},
      {{"id", "e-4"}, {"type", "save_user"},
       {"payload", {{"user_id", user}, {"create", true}, {"username", "ann"}, {"role", "cashier"},
                    {"pin_sealed", SealTo(key, "4821", directivekey::kUserPINLabel,
                                          "store-1\ne-4\nsave_user\n" + user)}}}},
      {{"id", "e-5"}, {"type", "import_customers"},
       {"payload", {{"job_id", "job-1"}, {"chunk_index", 0},
                    {"sealed", SealTo(key, rows, directivekey::kCustomerRowsLabel,
                                      "store-1\ne-5\nimport_customers\njob-1\n0")}}}},
      {{"id", "e-6"}, {"type", "kiosk_unlock"}, {"payload", {{"device_id", device["device_id"]}}}},
  });
  // Built once and queued as the same text, so every delivery has equal ids and equal sealed
  // values. Sealing again would give different bytes.
  std::string answer = json{{"directives", directives}}.dump();
  cloud.QueueSync(FakeCloud::SyncAnswer(answer));
  cloud.QueueSync(FakeCloud::SyncAnswer(answer));
  // The directives change what the till reports (its staff, its quick
  // buttons), so it posts its device report after them; that post takes an
  // answer too, whose directives wait for the next sync.
  cloud.QueueSync(FakeCloud::SyncAnswer(answer));
  // A new link version makes the till post at once rather than at its next
  // scheduled sync; each post takes one queued answer.
  cloud.SetLinkVersion(2);
  // Six directives give six results, so 6 marks the end of the first delivery and 12 the end of
  // the second. The link version is raised again only after the first six have arrived, which
  // keeps the two deliveries apart.
  ASSERT_TRUE(Eventually([&] { return cloud.Results().size() >= 6; }, kHangLimit)) << till.Output();
  cloud.SetLinkVersion(3);
  ASSERT_TRUE(Eventually([&] { return cloud.Results().size() >= 12; }, kHangLimit)) << till.Output();

  auto results = cloud.Results();
  std::map<std::string, std::vector<json>> by_id;
  // Results keep their order of arrival within each id, so index 0 is the answer to the first
  // delivery and index 1 the answer to the second.
  for (const auto& r : results) by_id[r["directive_id"]].push_back(r);
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"e-1", {"applied", "created Tea"}},
      {"e-2", {"applied", "stock adjusted by +3"}},
      {"e-3", {"applied", "auth.idle_lock_minutes = 15"}},
      {"e-4", {"applied", "created user ann"}},
      {"e-5", {"applied", "1 created"}},
      {"e-6", {"failed", "not_self_order"}},
  };
  for (const auto& [id, sm] : want) {
    // An id with no result yields an empty list and stops the test here, before the entries are
    // read by index.
    ASSERT_EQ(by_id[id].size(), 2u) << id;
    EXPECT_EQ(by_id[id][0]["status"], sm.first) << id << " " << by_id[id][0];
    EXPECT_EQ(by_id[id][0]["message"], sm.second) << id;
    // Compares the whole result and not just status and message. This covers e-6 too: a failure is
    // stored and repeated like a success.
    EXPECT_EQ(by_id[id][1], by_id[id][0]) << id << ": the second delivery is answered from the store";
  }

  // The till is stopped first, so the database is read in its final state and the output searched
  // at the end is complete.
  till.Signal(SIGTERM);
  ASSERT_EQ(till.Wait(kHangLimit), 0) << till.Output();
  auto db = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(db);
  Context ctx;
  // A query that gives no value returns "(none)", which matches none of the expected values and
  // shows up clearly in a failure.
  auto value = [&](const std::string& sql) {
    return (*db)->QueryRow(ctx, sql).Get<std::string>().value_or("(none)");
  };
  EXPECT_EQ(value("SELECT COUNT(*) FROM items WHERE name = 'Tea'"), "1");
  // The sum would be 6.0 if the second delivery had been applied as well. The quantity is a real
  // number, so its text is "3.0" and not "3".
  EXPECT_EQ(value("SELECT SUM(quantity) FROM inventory WHERE item_id = '" + item + "'"), "3.0");
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'auth.idle_lock_minutes'"), "15");
  EXPECT_EQ(value("SELECT COUNT(*) FROM customers WHERE name = 'Ada Byron'"), "1");
  // Shows that the till opened the sealed PIN correctly: the stored hash has to match 4821, the
  // value that was sealed.
  EXPECT_TRUE(auth::VerifyPIN("4821", value("SELECT pin_hash FROM users WHERE username = 'ann'")));
  // One row for each action, although each directive came twice. The unlock is recorded too, even
  // though its result was a failure.
  for (const char* action : {"cloud_item_saved", "cloud_till_setting_set", "cloud_user_created", "kiosk_unlock"}) {
    EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM audit_log WHERE action = '") + action + "'"), "1") << action;
  }
  // The three rows are the saved item, the setting and the new user. kiosk_unlock does not match
  // the pattern, and the stock change and the customer import add no row that does.
  EXPECT_EQ(value("SELECT COUNT(*) FROM audit_log WHERE actor_id = 'system' AND data_json LIKE '%\"via\":\"cloud\"%' "
                  "AND action LIKE 'cloud_%'"),
            "3");
  EXPECT_EQ(till.Output().find("4821"), std::string::npos) << "the PIN is never logged";
}

}  // namespace
}  // namespace cv::e2e

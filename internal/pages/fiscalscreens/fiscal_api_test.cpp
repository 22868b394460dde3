// The owner's signing override and the fiscal chip on the real server: every
// refusal of the override in its order and in the format asked for, storing
// nothing; a grant (by the owner, or for a manager by an owner's PIN) that
// lets a failing device's till sell with each sale marked; the chip after a
// signed and an unsigned newest sale.
#include <gtest/gtest.h>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/base/text.h"
#include "internal/pages/fiscalscreens/fiscal_fixture_test.h"
#include "internal/pages/page_response.h"
#include "internal/pages/signing/scripted_signer_test.h"

namespace cv::pages::fiscalscreens {
namespace {

using nlohmann::json;

const std::string kAck(kOverrideAcknowledgement);
const std::string kAckRefusal = "acknowledgement must read exactly: \"" + kAck + "\"";

class SigningOverrideTest : public FiscalTest {
 protected:
  // Nothing of an override is stored and no grant is audited.
  void ExpectNothingStored() {
    for (std::string_view key :
         {"fiscal.signing_override_until", "fiscal.signing_override_reason", "fiscal.signing_override_actor"}) {
      EXPECT_EQ(Stored(key), std::nullopt) << key;
    }
    EXPECT_TRUE(AuditRows("grant").empty());
  }
};

TEST_F(SigningOverrideTest, RefusalsInTheirOrderStoreNothing) {
  Posture(true);
  auto form = [](std::vector<std::pair<std::string, std::string>> change) {
    testing::Fields f = Grant();
    for (auto& [k, v] : change) {
      auto it = std::find_if(f.begin(), f.end(), [&](const auto& p) { return p.first == k; });
      if (it == f.end()) {
        f.emplace_back(k, v);
      } else if (v == "<absent>") {
        f.erase(it);
      } else {
        it->second = v;
      }
    }
    return f;
  };
  struct Case {
    std::string name;
    std::string token;
    testing::Fields fields;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a manager without an owner's PIN", manager_token_, Grant(), 403, "Owner (admin) required"},
      {"a manager typing a manager's PIN", manager_token_, form({{"owner_pin", "2222"}}), 403,
       "Owner (admin) required"},
      {"a PIN nobody has", manager_token_, form({{"owner_pin", "9090"}}), 403, "owner pin not recognised"},
      {"a cashier typing a cashier's PIN", cashier_token_, form({{"owner_pin", "1111"}}), 403,
       "owner pin not recognised"},
      {"a blank reason", admin_token_, form({{"reason", "   "}}), 400, "reason required"},
      {"the acknowledgement with a trailing space", admin_token_, form({{"acknowledgement", kAck + " "}}), 400,
       kAckRefusal},
      {"the acknowledgement in other case", admin_token_, form({{"acknowledgement", ToLowerASCII(kAck)}}), 400,
       kAckRefusal},
      {"no duration", admin_token_, form({{"duration_minutes", "<absent>"}}), 400,
       "duration_minutes must be at least 1"},
      {"a duration of 0", admin_token_, Grant("0"), 400, "duration_minutes must be at least 1"},
      {"a duration that is no number", admin_token_, Grant("abc"), 400, "duration_minutes must be at least 1"},
      {"a duration too large for any clock", admin_token_, Grant("99999999999999999999"), 400,
       "duration_minutes must be at most 480 (8 hours)"},
      {"a minute over 8 hours", admin_token_, Grant("481"), 400, "duration_minutes must be at most 480 (8 hours)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Override(c.token, c.fields);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.body, errorHTML(c.text)) << "a form post gets the error division";
    ExpectNothingStored();
  }

  auto unreadable = client_.Do("POST", URL("/api/fiscal/signing-override"), "reason=%zz",
                               {Cookie(admin_token_), "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_EQ(unreadable.body, errorHTML("invalid form data"));

  // JSON in, JSON out; a body that is not JSON, or a member of the wrong type.
  struct JSONCase {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<JSONCase> json_cases = {
      {"{", 400, "invalid JSON"},
      {R"(["reason"])", 400, "invalid JSON"},
      {R"({"reason":"x","acknowledgement":")" + kAck + R"(","duration_minutes":"abc"})", 400, "invalid JSON"},
      {R"({"reason":"x","acknowledgement":")" + kAck + R"(","duration_minutes":1.5})", 400, "invalid JSON"},
      {R"({"reason":"","acknowledgement":")" + kAck + R"(","duration_minutes":30,"extra":1})", 400,
       "reason required"},
  };
  for (const auto& c : json_cases) {
    SCOPED_TRACE(c.body);
    auto res = OverrideJSON(admin_token_, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(json::parse(res.body, nullptr, false), (json{{"data", nullptr}, {"error", c.error}}));
    ExpectNothingStored();
  }
}

// The device and the till are looked at before anyone's PIN, and a PIN
// tried too often is locked out like a sign-in.
TEST_F(SigningOverrideTest, NoDeviceOrAFollowingTillRefusesBeforeAnyPIN) {
  auto wrong_pin = Grant();
  wrong_pin.emplace_back("owner_pin", "9090");
  for (std::string_view configured : {"", "false", "yes"}) {
    SCOPED_TRACE(configured);
    Set("fiscal.signing_device_configured.de", configured);
    auto res = Override(manager_token_, wrong_pin);
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, errorHTML("fiscal gate: shop is system of record but no fiscal-signing device is configured"));
  }
  Set("fiscal.signing_device_configured.tr", "true");
  EXPECT_EQ(Override(admin_token_, Grant()).status, 409) << "the Turkish device does not count in Germany";

  Posture(true);
  Set("sync.primary_url", "https://192.0.2.10:8080");
  auto follower = PostForm("/api/fiscal/signing-override?lang=tr", admin_token_, Grant());
  EXPECT_EQ(follower.status, 409);
  EXPECT_EQ(follower.body, errorHTML(l10n::T("tr", "settings.error.change_on_main_till").str()));
  ExpectNothingStored();
  Set("sync.primary_url", "");

  for (int i = 0; i < auth::kLockoutFailures; ++i) {
    EXPECT_EQ(Override(manager_token_, wrong_pin).body, errorHTML("owner pin not recognised")) << i;
  }
  auto admin_pin = Grant();
  admin_pin.emplace_back("owner_pin", "3333");
  auto locked = Override(manager_token_, admin_pin);
  EXPECT_EQ(locked.status, 403);
  EXPECT_EQ(locked.body, errorHTML("too many attempts")) << "even the right PIN waits out the lock";
  ExpectNothingStored();
}

TEST_F(SigningOverrideTest, AGrantLetsAFailingDeviceSellWithEverySaleMarked) {
  Posture(true);
  auto refused = Sell("COF");
  EXPECT_NE(refused.body.find("The fiscal signing device is not working"), std::string::npos) << refused.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 0);
  deps_.Engine->ResetBecause(std::string(pos::kAbandonCleared));

  // The owner grants it alone, for the longest time allowed.
  auto granted = OverrideJSON(admin_token_, json{{"reason", "  TSE outage  "},
                                                 {"acknowledgement", kAck},
                                                 {"duration_minutes", kMaxOverrideMinutes}}
                                                .dump());
  ASSERT_EQ(granted.status, 200) << granted.body;
  auto answer = json::parse(granted.body);
  EXPECT_EQ(answer["error"], nullptr);
  EXPECT_EQ(answer["data"]["granted"], true);
  EXPECT_EQ(answer["data"]["actor"], admin_);
  const std::string until = answer["data"]["until"];
  EXPECT_EQ(Stored("fiscal.signing_override_until"), until);
  EXPECT_EQ(Stored("fiscal.signing_override_reason"), "TSE outage");
  EXPECT_EQ(Stored("fiscal.signing_override_actor"), admin_);
  auto rows = AuditRows("grant");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].EntityType, "fiscal_override");
  EXPECT_EQ(rows[0].EntityID, "tse");
  EXPECT_EQ(rows[0].ActorID, admin_);
  auto details = json::parse(rows[0].DataJSON);
  EXPECT_EQ(details["actor"], admin_);
  EXPECT_EQ(details["reason"], "TSE outage");
  EXPECT_EQ(details["duration_minutes"], 480);
  EXPECT_EQ(details["until"], until);
  EXPECT_FALSE(details.contains("requested_by")) << "the owner asked for it";
  EXPECT_EQ(ParseRFC3339(until)->time - ParseRFC3339(details["granted_at"].get<std::string>())->time,
            std::chrono::hours(8));

  // A manager asks with an owner's PIN: the owner authorises it.
  auto with_pin = Grant("90", "network down");
  with_pin.emplace_back("owner_pin", "3333");
  auto form = Override(manager_token_, with_pin);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(form.body.rfind("<div class=\"success\">Override active until ", 0), 0u) << form.body;
  rows = AuditRows("grant");
  ASSERT_EQ(rows.size(), 2u);
  details = json::parse(rows[0].DataJSON);
  if (details["reason"] != "network down") details = json::parse(rows[1].DataJSON);  // one second, any order
  EXPECT_EQ(details["actor"], admin_);
  EXPECT_EQ(details["requested_by"], manager_);
  EXPECT_EQ(Stored("fiscal.signing_override_reason"), "network down") << "a new grant replaces the last";

  auto sold = Sell("COF");
  ASSERT_EQ(sold.status, 200) << sold.body;
  const std::string sale = LatestSaleID();
  ASSERT_FALSE(sale.empty());
  auto marks = AuditRows("unsigned_override");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].EntityID, sale);
  auto mark = json::parse(marks[0].DataJSON);
  EXPECT_EQ(mark["override_actor"], admin_);
  EXPECT_EQ(mark["override_reason"], "network down");
  EXPECT_EQ(mark["override_until"], Stored("fiscal.signing_override_until").value());
  EXPECT_NE(sold.body.find("Recorded without a fiscal signature"), std::string::npos) << "the receipt says so";

  // Ended early through the settings: the device's refusal is back.
  Set("fiscal.signing_override_until", "");
  EXPECT_NE(Sell("COF").body.find("The fiscal signing device is not working"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales"), 1);
}

TEST_F(FiscalTest, TheChipFollowsTheNewestSale) {
  EXPECT_EQ(ChipFor(cashier_token_).status, 200);
  EXPECT_EQ(ChipFor(cashier_token_).state, "") << "no chip without a configured device";

  Posture(false);
  auto signer = std::make_shared<testing::ScriptedSigner>();
  sale_services_.Signer = signer;
  EXPECT_EQ(ChipFor(cashier_token_).state, "ok") << "no sale yet";

  signer->On("fiscal.sign.ask", {.answer = R"({"status":"unreachable"})"});
  ASSERT_EQ(Sell("COF").status, 200);
  const std::string unsigned_sale = LatestSaleID();
  ASSERT_EQ(Sell("MILK").status, 200);
  Chip warn = ChipFor(cashier_token_);
  EXPECT_EQ(warn.state, "warn");
  EXPECT_EQ(warn.count, "2 unsigned today");
  EXPECT_FALSE(warn.linked) << "a cashier sees the state, no link";

  // A gap resolved no longer counts, and the signed newest sale is fine.
  Exec("INSERT INTO audit_log (id, entity_type, entity_id, action, created_at) VALUES ('res-1', 'sale', '" +
       unsigned_sale + "', 'fiscal_signing_resolved', '2026-03-01T12:00:00Z')");
  EXPECT_EQ(ChipFor(cashier_token_).count, "1 unsigned today");
  signer->On("fiscal.sign.ask", {.answer = R"({"status":"approved","tse":{"signature":"MEQ="}})"});
  ASSERT_EQ(Sell("COF").status, 200);
  Chip ok = ChipFor(cashier_token_);
  EXPECT_EQ(ok.state, "ok");
  EXPECT_EQ(ok.count, "");

  // The owner's chip leads to the register once that page is served.
  EXPECT_FALSE(ChipFor(admin_token_).linked);
  deps_.Routes = ::cv::pages::testing::RoutesServing([](std::string_view href) { return href == "/fiscal-register"; });
  EXPECT_TRUE(ChipFor(admin_token_).linked);
  EXPECT_FALSE(ChipFor(manager_token_).linked) << "a manager lacks the owner's right";
}

}  // namespace
}  // namespace cv::pages::fiscalscreens

// Shop settings between tills: the main till's apply route on the real server
// over pinned TLS (its refusals in order, normal forms, the deciding user, the
// audit rows), and the additional till's save against a main till that
// answers as the test scripts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/pin.h"
#include "internal/auth/service.h"
#include "internal/clock/clock.h"
#include "internal/pages/elevation.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settingscreens/settings_support.h"
#include "internal/settings/store.h"
#include "platform/http/testserver_test.h"

namespace cv::pages::settingscreens {
namespace {

using nlohmann::json;
using fleet::testing::Answer;

// Tests the settings exchange from both ends. SyncSettingsRoute calls the apply route with a
// till's bearer and then reads the stored settings, the audit rows and the number of rederive
// calls. ShopSettingsThrough turns this round: it calls saveShopSettings on a till whose main till
// is a small scripted server, and looks at what was sent and what the till kept. Steps within a
// test build on settings stored by earlier steps, so their order matters.
class SyncSettingsRoute : public fleet::testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    AddTill("till-bar", "Bar", "additional", "bar-secret");
    // The satellite is here to be refused: its bearer is known, but its kind may not apply
    // settings.
    AddTill("till-sat", "Kiosk", "satellite", "sat-secret");
    // Stands in for the real derivation. It counts the calls and notes the rate stored at that
    // moment, so a test can tell whether the rate was written before or after the callback.
    registerSyncSettings(router_, deps_, [this](const Context&) {
      ++rederived_;
      rate_when_rederived_ = Setting("store.tax_rate");
    });
    ServeBoth();
  }
  Answer Apply(const std::string& body, std::string bearer = "bar-secret") {
    return Call("POST", "/api/sync/settings/apply", body,
                {"Authorization: Bearer " + bearer, "Content-Type: application/json"});
  }
  // pin: the deciding person's, the approver's when there is one.
  static json Body(std::vector<std::pair<std::string, std::string>> kv, std::string actor, std::string approver = "",
                   std::string pin = "") {
    // actor_id is sent even when empty, which is how the "no actor" case is made.
    json j{{"settings", json::array()}, {"actor_id", actor}};
    for (auto& [k, v] : kv) j["settings"].push_back({{"key", k}, {"value", v}});
    if (!approver.empty()) j["approver_id"] = approver;
    // An empty PIN leaves the field out altogether, so the request rests on the till's word or on
    // a proof added by WithProof.
    if (!pin.empty()) j[approver.empty() ? "actor_pin" : "approver_pin"] = pin;
    return j;
  }
  static json WithProof(json body, std::string proof) {
    body["actor_proof"] = std::move(proof);
    return body;
  }
  // The proof is bound to the till given here, so one issued for another till must not pass with
  // Bar's bearer. The check is an EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  std::string ProofOf(const std::string& user, const std::string& pin, const std::string& till) {
    auto token = deps_.AuthSvc->IssuePersonProof(ctx_, user, pin, till);
    EXPECT_TRUE(token) << token.error();
    return token.value_or("");
  }
  // Gives "" for a success, for a body that is not JSON and for an error without a code, so a case
  // that expects a code fails on these.
  static std::string Code(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() && j["error"].is_object() ? j["error"].value("code", "") : "";
  }
  // "(none)" marks a key that is absent or could not be read; a key stored empty comes back as "".
  std::string Setting(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "(none)";
  }
  int rederived_ = 0;
  std::string rate_when_rederived_;
};

// Before the shop sells, a country another till sends brings the country's
// codes and the shop's own rate with it, stored before the state is derived
// again; a rate sent with the country is the other till's word.
TEST_F(SyncSettingsRoute, ACountryFromAnotherTillBringsTheShopsRateBeforeTheFirstSale) {
  // Starts from a rate other than DE's 19, so that the check below proves it was replaced.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.tax_rate", "20"));
  Answer a = Apply(Body({{"store.country", "DE"}}, admin_, "", "3333").dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Setting("store.tax_rate"), "19");
  EXPECT_EQ(rate_when_rederived_, "19");
  // 19 percent is 1900 basis points. The fixture's rederive callback does not touch the runtime
  // state, so this value comes from the handler's own steps.
  EXPECT_EQ(deps_.CurrentState().TaxRateBP, 1900);

  a = Apply(Body({{"store.country", "FR"}, {"store.tax_rate", "8.5"}}, admin_, "", "3333").dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Setting("store.tax_rate"), "8.5");
  // The standard tax code follows the country to 20 percent, 2000 basis points, while the shop's
  // own rate keeps the 8.5 that was sent.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT rate_basis_points FROM tax_codes WHERE id = 'tax_std'").Get<int64_t>().value_or(-1),
            2000);
}

TEST_F(SyncSettingsRoute, RefusesInItsOrderAndWritesNothing) {
  // One more than the limit of 50. The entries share a key, which shows that they are counted
  // before duplicates are merged.
  std::vector<std::pair<std::string, std::string>> many(51, {"store.name", "X"});
  struct Case {
    const char* name;
    std::string body;
    std::string bearer;
    long status;
    std::string code;
  };
  // The rows follow the order of the checks in run(). Those that fail on an entry need no PIN,
  // because entries are checked before any person is. The long key is the 6 bytes of "store." and
  // 195 more, 201 in all and one past the limit.
  const Case cases[] = {
      {"unknown bearer", Body({{"store.name", "Shop"}}, admin_).dump(), "guess", 401, "unauthorized"},
      {"a satellite", Body({{"store.name", "Shop"}}, admin_).dump(), "sat-secret", 403, "forbidden"},
      {"not JSON", "[1,", "bar-secret", 400, "invalid_body"},
      {"no entries", Body({}, admin_).dump(), "bar-secret", 400, "invalid_body"},
      {"51 entries", Body(many, admin_).dump(), "bar-secret", 400, "invalid_body"},
      {"a 201-byte key", Body({{"store." + std::string(195, 'k'), "x"}}, admin_).dump(), "bar-secret", 400,
       "invalid_body"},
      {"a till's own key", Body({{"store.name", "Shop"}, {"printer.charset", "cp858"}}, admin_).dump(), "bar-secret",
       400, "not_shop_wide"},
      {"a till's own key under a shop prefix", Body({{"update.auto_last_attempt", "x"}}, admin_).dump(), "bar-secret",
       400, "not_shop_wide"},
      {"a key of no list", Body({{"wifi.password", "x"}}, admin_).dump(), "bar-secret", 400, "not_shop_wide"},
      {"a shop name too long", Body({{"store.name", std::string(81, 'n')}}, admin_).dump(), "bar-secret", 400,
       "store_name_too_long"},
      {"a slip text of five lines", Body({{"receipt.voucher_slip_text", "a\nb\nc\nd\ne"}}, admin_).dump(),
       "bar-secret", 422, "invalid_value"},
      {"an override reason set", Body({{"fiscal.signing_override_reason", "because"}}, admin_).dump(), "bar-secret",
       400, "fiscal_not_settable"},
      {"a failing-since time", Body({{"fiscal.signing_device_failing_since", ""}}, admin_).dump(), "bar-secret", 400,
       "fiscal_not_settable"},
      {"no actor", Body({{"store.name", "Shop"}}, "").dump(), "bar-secret", 400, "unknown_actor"},
      {"an unknown actor", Body({{"store.name", "Shop"}}, "ghost").dump(), "bar-secret", 400, "unknown_actor"},
      {"an unknown approver", Body({{"store.name", "Shop"}}, cashier_, "ghost").dump(), "bar-secret", 400,
       "unknown_approver"},
      {"a cashier alone", Body({{"store.name", "Shop"}}, cashier_, "", "1111").dump(), "bar-secret", 403,
       "forbidden"},
      {"an admin on the till's word alone", Body({{"store.name", "Shop"}}, admin_).dump(), "bar-secret", 403,
       "proof_required"},
      {"an admin with a wrong PIN", Body({{"store.name", "Shop"}}, admin_, "", "2222").dump(), "bar-secret", 403,
       "proof_required"},
      {"an approver named without the PIN", Body({{"store.name", "Shop"}}, cashier_, manager_).dump(), "bar-secret",
       403, "proof_required"},
      {"an admin with the proof another till was handed",
       WithProof(Body({{"store.name", "Shop"}}, admin_), ProofOf(admin_, "3333", "till-cafe")).dump(), "bar-secret",
       403, "proof_required"},
      {"a sign-in rule without the PIN",
       WithProof(Body({{"auth.idle_lock_minutes", "0"}}, admin_), ProofOf(admin_, "3333", "till-bar")).dump(),
       "bar-secret", 403, "proof_required"},
      {"a fiscal key by a manager", Body({{"fiscal.system_of_record", "x"}}, manager_).dump(), "bar-secret", 403,
       "forbidden"},
      {"a fiscal key by a cashier a manager approved", Body({{"fiscal.system_of_record", "x"}}, cashier_, manager_)
                                                            .dump(),
       "bar-secret", 403, "forbidden"},
  };
  for (const Case& c : cases) {
    Answer a = Apply(c.body, c.bearer);
    // EXPECT and not ASSERT, so one wrong case does not hide the rest; the name in the message
    // tells which row failed.
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name << ": " << a.body;
  }
  // Rows with a good shop name were refused for some other reason, so none of them may have left
  // "Shop" behind.
  EXPECT_EQ(Setting("store.name") == "Shop", false);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'setting_changed_via_till'"), "0");
  // Neither an audit row nor a rederive call shows that the refusals returned before the write.
  EXPECT_EQ(rederived_, 0);

  // A main till of its own turns this till into a replica. The body below has no PIN, so getting
  // 409 and not 403 shows that the till check comes before the proof.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "http://192.0.2.1:8080"));
  Answer a = Apply(Body({{"store.name", "Shop"}}, admin_).dump());
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(Code(a), "replica");
}

TEST_F(SyncSettingsRoute, StoresNormalFormsAuditsTheDecidingUserAndAnswersWhatItStored) {
  // One request covers three rules: the key and the shop name are trimmed, an override field may
  // be sent empty, and the later of two equal keys wins.
  Answer a = Apply(Body({{" store.name ", "  Corner Shop "}, {"fiscal.signing_override_reason", ""}, {"sale.x", "1"},
                         {"sale.x", "2"}},
                        admin_, "", "3333")
                       .dump());
  ASSERT_EQ(a.status, 200) << a.body;
  json data = json::parse(a.body)["data"];
  // Four entries went in and three come back: sale.x is merged into its first place with the later
  // value.
  EXPECT_EQ(data["settings"], (json{{{"key", "store.name"}, {"value", "Corner Shop"}},
                                    {{"key", "fiscal.signing_override_reason"}, {"value", ""}},
                                    {{"key", "sale.x"}, {"value", "2"}}}));
  EXPECT_EQ(Setting("store.name"), "Corner Shop");
  EXPECT_EQ(Setting("sale.x"), "2");
  // Once for the request, not once per key.
  EXPECT_EQ(rederived_, 1);

  // A cashier's change a manager approved: the manager decides and is the
  // actor of the row, the cashier the one whose rights did not reach.
  a = Apply(WithProof(Body({{"store.name", "Bar & Grill"}}, cashier_, manager_, "2222"),
                      ProofOf(cashier_, "1111", "till-bar"))
                .dump());
  ASSERT_EQ(a.status, 200) << a.body;
  auto rows = AuditRows("setting_changed_via_till");
  // Three rows from the first request, one for each stored key, and one from this change.
  ASSERT_EQ(rows.size(), 4u);
  auto approved = std::find_if(rows.begin(), rows.end(),
                               [](const auto& r) { return r.DataJSON.find("Bar & Grill") != std::string::npos; });
  ASSERT_NE(approved, rows.end());
  EXPECT_EQ(approved->ActorID, manager_);
  // The cashier is on the row because their own proof came along; the approver's PIN alone would
  // not put them there.
  EXPECT_EQ(approved->BlockedActorID, cashier_);
  EXPECT_EQ(json::parse(approved->DataJSON),
            (json{{"via", "till-sync"}, {"till", "Bar"}, {"till_id", "till-bar"}, {"value", "Bar & Grill"}}));
  // The operator the other till only names beside the approver is no one's
  // record: the row names the approver alone.
  a = Apply(Body({{"store.name", "Bar and Grill"}}, cashier_, manager_, "2222").dump());
  ASSERT_EQ(a.status, 200) << a.body;
  rows = AuditRows("setting_changed_via_till");
  auto named = std::find_if(rows.begin(), rows.end(),
                            [](const auto& r) { return r.DataJSON.find("Bar and Grill") != std::string::npos; });
  ASSERT_NE(named, rows.end());
  EXPECT_EQ(named->ActorID, manager_);
  EXPECT_EQ(named->BlockedActorID, "");

  // The signing device's flag sent bare is the current country's.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "store.country", "DE"));
  // The country is set in the store and in the runtime state by hand, because this step goes round
  // the route that would bring both along.
  deps_.UpdateState([](RuntimeState& s) { s.Country = "DE"; });
  a = Apply(Body({{"fiscal.signing_device_configured", "true"}}, admin_, "", "3333").dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer names the key as stored, with the country's suffix, and not as it was sent.
  EXPECT_EQ(json::parse(a.body)["data"]["settings"][0]["key"], "fiscal.signing_device_configured.de");

  // The proof Bar was handed at the admin's sign-in there stands for the
  // admin, until the admin gets a new PIN.
  const std::string proof = ProofOf(admin_, "3333", "till-bar");
  // No PIN is sent: for a key outside "auth." the sign-in proof is enough.
  a = Apply(WithProof(Body({{"store.name", "Signed In"}}, admin_), proof).dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Setting("store.name"), "Signed In");
  auto hash = auth::HashPIN("4444");
  ASSERT_TRUE(hash);
  // Writes the new PIN hash straight to the repository; the proof issued above is not touched by
  // the test itself.
  ASSERT_TRUE(deps_.AuthSvc->Repo().SetUserPIN(ctx_, fx_->db(), admin_, *hash));
  // The very proof that passed a moment ago must now fail, which ties its life to the PIN it was
  // issued under.
  a = Apply(WithProof(Body({{"store.name", "Later"}}, admin_), proof).dump());
  EXPECT_EQ(Code(a), "proof_required") << a.body;
  EXPECT_EQ(Setting("store.name"), "Signed In");
}

// The additional till's save against a main till that answers as scripted.
class ShopSettingsThrough : public pages::testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", main_.url("")));
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.bearer", "bearer-1"));
  }
  std::string Setting(std::string_view key) {
    auto v = deps_.Settings->Get(ctx_, key);
    return v && *v ? **v : "(none)";
  }
  // The server's handler holds this while it records a request and writes the scripted answer, so
  // a test can take the same lock to read or change those fields.
  std::mutex mu_;
  int calls_ = 0;
  int status_ = 200;
  std::string answer_;
  // Holds the body of the latest request only; each call overwrites it.
  json sent_;
  // Declared last so that the fields its handler uses are built before the server starts and are
  // destroyed after it is gone.
  http::testing::TestServer main_{[this](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(r.body());
    std::lock_guard lock(mu_);
    ++calls_;
    // A body that does not parse becomes a discarded value, so the comparison in the test fails
    // instead of the handler throwing.
    sent_ = json::parse(body ? *body : "", nullptr, false);
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status_);
    // A failed write shows in what the test's client reads.
    (void)w.Write(answer_);
  }};
};

TEST_F(ShopSettingsThrough, SendsTheShopsKeysFirstAndKeepsWhatTheMainTillStored) {
  // A cashier's change that a manager approved, at first without a PIN, so that the first request
  // shows the bare ids.
  elevationCheck approved{.Outcome = elevationOutcome::kApproved, .ActorID = cashier_, .ApproverID = manager_};
  // A till's own keys alone never ask the main till.
  ASSERT_TRUE(saveShopSettings(ctx_, deps_, {{"printer.charset", "cp858"}, {"display.mode", "dark"}}, approved));
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(Setting("display.mode"), "dark");

  // The scripted answer differs from what is sent: the name is trimmed and a locale comes along
  // that nobody asked for. The till has to store both.
  answer_ = json{{"data", {{"settings", {{{"key", "store.name"}, {"value", "Corner"}},
                                         {{"key", "store.locale"}, {"value", "de-DE"}}}}}},
                 {"error", nullptr}}.dump();
  ASSERT_TRUE(saveShopSettings(ctx_, deps_, {{"store.name", " Corner "}, {"display.mode", "light"}}, approved));
  EXPECT_EQ(Setting("store.name"), "Corner");
  EXPECT_EQ(Setting("store.locale"), "de-DE");
  EXPECT_EQ(Setting("display.mode"), "light");
  {
    std::lock_guard lock(mu_);
    // Comparing the whole body shows that display.mode was not sent, that the name went out
    // untrimmed, and that no PIN or proof field is added when there is none.
    EXPECT_EQ(sent_, (json{{"settings", {{{"key", "store.name"}, {"value", " Corner "}}}},
                           {"actor_id", cashier_},
                           {"approver_id", manager_}}));
  }
  // The person proves themself to the main till: an approver by the PIN just
  // typed, a manager on their own right by the proof of their sign-in here.
  approved.ApproverPIN = "2222";
  ASSERT_TRUE(saveShopSettings(ctx_, deps_, {{"store.name", "Corner"}}, approved));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(sent_.value("approver_pin", ""), "2222");
    // With an approver deciding, their PIN is the proof, so no sign-in proof goes along.
    EXPECT_FALSE(sent_.contains("actor_proof"));
  }
  // The proof is kept under the user's id and runs out in an hour, so it is still good when the
  // next save looks for it.
  deps_.PersonProofs->Put(manager_, "proof-of-max", cv::clock::Now() + std::chrono::hours(1));
  // No approver this time: the manager acts on their own right, which makes actor_proof the field
  // to expect.
  elevationCheck own{.Outcome = elevationOutcome::kAllowed, .ActorID = manager_};
  ASSERT_TRUE(saveShopSettings(ctx_, deps_, {{"store.name", "Corner"}}, own));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(sent_.value("actor_proof", ""), "proof-of-max");
    EXPECT_FALSE(sent_.contains("approver_pin"));
  }

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code;
  };
  // A 400 passes the main till's own code on. A 500 is reported as "main_till_unreachable" even
  // though its body carries a code, and so is a 200 whose settings list is empty.
  const Case cases[] = {
      {"refused", 400, R"({"data":null,"error":{"code":"not_shop_wide","message":"x"}})", "not_shop_wide"},
      {"a server error", 500, R"({"data":null,"error":{"code":"forbidden","message":"x"}})", "main_till_unreachable"},
      {"an empty list", 200, R"({"data":{"settings":[]},"error":null})", "main_till_unreachable"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu_);
      status_ = c.status;
      answer_ = c.body;
    }
    // The batch mixes a shop key and a key of this till, so the checks below can show that neither
    // is stored when the main till does not accept.
    auto st = saveShopSettings(ctx_, deps_, {{"store.name", "Other"}, {"display.mode", "blue"}}, approved);
    // ASSERT here, because the lines below read st.error(), which exists only on a failure.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrSettingsSync)) << c.name;
    EXPECT_EQ(st.error().code(), c.code) << c.name;
    // Still the value from the last accepted save, so a refused change leaves no trace on this
    // till.
    EXPECT_EQ(Setting("store.name"), "Corner") << c.name;
    EXPECT_EQ(Setting("display.mode"), "light") << c.name << ": the till's own key waits for the main till too";
  }
}

}  // namespace
}  // namespace cv::pages::settingscreens

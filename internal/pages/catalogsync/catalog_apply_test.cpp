// The main till's catalogue apply route on the real server over pinned TLS:
// its refusals in order, the replay through the handler of the matched row
// as the deciding user, the relayed answer, the conflict check and the audit
// row. The handlers are small stand-ins for the catalogue screens' own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/elevation.h"
#include "internal/pages/fleet/fleet_fixture_test.h"

namespace cv::pages::catalogsync {
namespace {

using nlohmann::json;
using fleet::testing::Answer;

class CatalogApplyRoute : public fleet::testing::FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    AddTill("till-bar", "Bar", "additional", "bar-secret");
    AddTill("till-sat", "Kiosk", "satellite", "sat-secret");
    ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO categories (id, name, updated_at) VALUES ('cat-1', 'Tea', "
                                     "'2026-03-14 10:00:00')"));
    // The category editor: renames, or refuses an empty name as the screen does.
    router_.Handle(
        "POST /api/categories/{id}",
        [this](http::ResponseWriter& w, http::Request& r) {
          std::string name = r.PostFormValue("name");
          seen_ = auth::UserID(r) + " " + std::string(r.header().Get("HX-Target")) + " " +
                  std::string(r.Cookie("cv_lang").value_or(""));
          if (name.empty()) {
            w.WriteHeader(422);
            // A failed write shows in what the test's client reads.
            (void)w.Write("<span class=\"error\">name required</span>");
            return;
          }
          // The main till's stand-in: the row's state after it is what the test reads.
          (void)fx_->db().Exec(ctx_, "UPDATE categories SET name = ?, updated_at = '2026-03-14 11:00:00' WHERE id = ?",
                               name, std::string(r.PathValue("id")));
          w.header().Set("HX-Trigger", "categories-changed");
          // A failed write shows in what the test's client reads.
          (void)w.Write("saved");
        },
        auth::kSignedInRoute);
    router_.Handle(
        "POST /api/categories",
        [](http::ResponseWriter& w, http::Request&) {
          w.header().Set("Location", "/categories");
          w.WriteHeader(303);
        },
        auth::kSignedInRoute);
    registerSyncCatalog(router_, deps_);
    ServeBoth();
    // The manager and the cashier signed in on Bar while the main till answered.
    auto max = deps_.AuthSvc->IssuePersonProof(ctx_, manager_, "2222", "till-bar");
    auto ana = deps_.AuthSvc->IssuePersonProof(ctx_, cashier_, "1111", "till-bar");
    ASSERT_TRUE(max && ana);
    max_ = {{"actor_proof", *max}};
    ana_ = {{"actor_proof", *ana}};
  }
  Answer Apply(const json& body, std::string bearer = "bar-secret") {
    return Call("POST", "/api/sync/catalog/apply", body.dump(),
                {"Authorization: Bearer " + bearer, "Content-Type: application/json"});
  }
  json Edit(std::string path, std::string actor, json form, json extra = json::object()) {
    json j{{"method", "POST"}, {"path", path}, {"form", form}, {"actor_id", actor}};
    j.update(extra);
    return j;
  }
  static std::string Code(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() && j["error"].is_object() ? j["error"].value("code", "") : "";
  }
  static json Data(const Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j["data"] : json();
  }
  std::string seen_;
  json max_, ana_;  // the proofs Bar holds, as they travel
};

TEST_F(CatalogApplyRoute, RefusesInItsOrderBeforeAnyHandlerRuns) {
  json rename{{"name", {"Coffee"}}};
  struct Case {
    const char* name;
    json body;
    std::string bearer;
    long status;
    std::string code;
  };
  const Case cases[] = {
      {"unknown bearer", Edit("/api/categories/cat-1", manager_, rename), "guess", 401, "unauthorized"},
      {"a satellite", Edit("/api/categories/cat-1", manager_, rename), "sat-secret", 403, "forbidden"},
      {"a form value not a list", Edit("/api/categories/cat-1", manager_, {{"name", "Coffee"}}), "bar-secret", 400,
       "invalid_body"},
      {"a trailing slash", Edit("/api/categories/cat-1/", manager_, rename), "bar-secret", 400, "invalid_body"},
      {"a doubled slash", Edit("/api//categories/cat-1", manager_, rename), "bar-secret", 400, "invalid_body"},
      {"a dot-dot segment", Edit("/api/x/../categories/cat-1", manager_, rename), "bar-secret", 400, "invalid_body"},
      {"a route of no row", Edit("/api/users", manager_, rename), "bar-secret", 400, "not_supported_via_sync"},
      {"a photo, even empty", Edit("/api/categories/cat-1", manager_, {{"name", {"x"}}, {"image", {""}}}),
       "bar-secret", 400, "photo_not_supported"},
      {"no actor", Edit("/api/categories/cat-1", "", rename), "bar-secret", 400, "unknown_actor"},
      {"an unknown approver", Edit("/api/categories/cat-1", cashier_, rename, {{"approver_id", "ghost"}}),
       "bar-secret", 400, "unknown_approver"},
      {"a cashier", Edit("/api/categories/cat-1", cashier_, rename, ana_), "bar-secret", 403, "forbidden"},
      {"a manager on the till's word", Edit("/api/categories/cat-1", manager_, rename), "bar-secret", 403,
       "proof_required"},
      {"a manager with a wrong PIN", Edit("/api/categories/cat-1", manager_, rename, {{"actor_pin", "9999"}}),
       "bar-secret", 403, "proof_required"},
      {"an approver named without a PIN", Edit("/api/categories/cat-1", cashier_, rename, {{"approver_id", manager_}}),
       "bar-secret", 403, "proof_required"},
      {"an approver named with another's PIN",
       Edit("/api/categories/cat-1", cashier_, rename, {{"approver_id", manager_}, {"approver_pin", "1111"}}),
       "bar-secret", 403, "proof_required"},
      {"a row this till serves no handler for", Edit("/api/catalog/item/update", manager_, {{"id", {"i-1"}}}, max_),
       "bar-secret", 400, "not_supported_via_sync"},
  };
  for (const Case& c : cases) {
    Answer a = Apply(c.body, c.bearer);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Code(a), c.code) << c.name << ": " << a.body;
  }
  EXPECT_EQ(seen_, "") << "no handler ran";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_changed_via_till'"), "0");
}

TEST_F(CatalogApplyRoute, ReplaysAsTheDecidingUserAndRelaysTheHandlersAnswer) {
  // A cashier's edit a manager approved runs as the manager.
  Answer a = Apply(Edit("/api/categories/cat-1", cashier_, {{"name", {"Coffee"}}},
                        {{"approver_id", manager_},
                         {"approver_pin", "2222"},
                         {"actor_proof", ana_["actor_proof"]},
                         {"base_updated_at", "2026-03-14 10:00:00"},
                         {"headers", {{"HX-Target", " #cat-msg "}, {"Cookie", "cv_session=stolen"}}},
                         {"locale", "ar"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  json d = Data(a);
  EXPECT_EQ(d.value("status", 0), 200);
  EXPECT_EQ(d.value("body", ""), "saved");
  EXPECT_EQ(d["headers"], (json{{"HX-Trigger", "categories-changed"}}));
  EXPECT_EQ(d.value("entity_id", ""), "cat-1");
  EXPECT_EQ(d.value("updated_at", ""), "2026-03-14 11:00:00");
  EXPECT_TRUE(seen_.starts_with(manager_ + " #cat-msg ar")) << seen_;
  auto rows = AuditRows("catalog_changed_via_till");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
  EXPECT_EQ(json::parse(rows[0].DataJSON).value("route", ""), "POST /api/categories/{id}");

  // A second edit loaded before the first was saved meets the conflict.
  a = Apply(Edit("/api/categories/cat-1", manager_, {{"name", {"Cocoa"}}},
                 {{"base_updated_at", "2026-03-14 10:00:00"}, {"actor_proof", max_["actor_proof"]}}));
  EXPECT_EQ(a.status, 409) << a.body;
  EXPECT_EQ(Code(a), "conflict");

  // The handler's own refusal is relayed as data, and nothing is audited.
  a = Apply(Edit("/api/categories/cat-1", manager_, {{"name", {""}}}, max_));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a).value("status", 0), 422);
  EXPECT_NE(Data(a).value("body", "").find("name required"), std::string::npos);

  // A redirect counts as applied and its address is relayed; without an id
  // the row names the kind.
  a = Apply(Edit("/api/categories", manager_, {{"name", {"Juice"}}}, max_));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Data(a).value("status", 0), 303);
  EXPECT_EQ(Data(a)["headers"].value("Location", ""), "/categories");
  rows = AuditRows("catalog_changed_via_till");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_changed_via_till' AND entity_id = "
                  "'category'"),
            "1");
}

// Each row is decided by its own right: promotion codes by "settings", so a
// cashier is refused and a manager's code is made; a create sent again after
// a lost answer gets the first answer and makes nothing twice.
TEST_F(CatalogApplyRoute, PromotionsTravelByTheirOwnRightAndACreateIsMadeOnce) {
  int made = 0;
  router_.Handle(
      "POST /api/promotions",
      [&made](http::ResponseWriter& w, http::Request&) {
        ++made;
        w.header().Set("HX-Trigger", "promotions-changed");
        // A failed write shows in what the test's client reads.
        (void)w.Write("made " + std::to_string(made));
      },
      auth::kSignedInRoute);
  json code{{"code", {"SPRING"}}, {"type", {"percent"}}, {"value_percent", {"10"}}};
  Answer refused = Apply(Edit("/api/promotions", cashier_, code, {{"idempotency_key", "k1"}, {"actor_pin", "1111"}}));
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Code(refused), "forbidden");
  for (int i = 0; i < 2; ++i) {
    Answer a = Apply(Edit("/api/promotions", manager_, code, {{"idempotency_key", "k1"}, {"actor_pin", "2222"}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Data(a).value("body", ""), "made 1") << "attempt " << i;
    EXPECT_EQ(Data(a).value("entity", ""), "promotion");
  }
  EXPECT_EQ(made, 1);
  Answer other = Apply(Edit("/api/promotions", manager_, code, {{"idempotency_key", "k2"}, {"actor_pin", "2222"}}));
  EXPECT_EQ(Data(other).value("body", ""), "made 2") << "another create is another record";
  EXPECT_EQ(AuditRows("catalog_changed_via_till").size(), 2u);
}

// A customer's erasure is a data manager's and always wants a manager's PIN.
// The PIN typed on the other till comes as the approver's proof, checked
// here; the replay's step-up then passes for that manager only, on behalf of
// the operator only when the operator is proven too, and without an approval
// the handler asks for the PIN.
TEST_F(CatalogApplyRoute, AnErasureIsApprovedByTheManagerWhosePINCame) {
  router_.Handle(
      "POST /api/data/customers/erase",
      [this](http::ResponseWriter& w, http::Request& r) {
        elevationCheck c = checkStepUp(deps_, r, "data_management", r.PostFormValue("override_pin"));
        // A failed write shows in what the test's client reads.
        (void)w.Write(c.Outcome == elevationOutcome::kApproved ? "approved " + c.ApproverID + " for " + c.ActorID
                                                               : std::string("prompt"));
      },
      auth::kSignedInRoute);
  json form{{"id", {"cust-1"}}};
  struct Case {
    const char* name;
    std::string actor;
    json extra;
    int status;
    std::string code, body;
  } cases[] = {
      {"a cashier alone", cashier_, ana_, 403, "forbidden", ""},
      {"approved for the cashier", cashier_,
       {{"approver_id", manager_}, {"approver_pin", "2222"}, {"actor_proof", ana_["actor_proof"]}}, 200, "",
       "approved " + manager_ + " for " + cashier_},
      {"approved for an operator the till only named", cashier_, {{"approver_id", manager_}, {"approver_pin", "2222"}},
       200, "", "approved " + manager_ + " for " + manager_},
      {"approved by the manager for himself", manager_, {{"approver_id", manager_}, {"approver_pin", "2222"}}, 200, "",
       "approved " + manager_ + " for " + manager_},
      {"an approval the till only names", manager_, {{"approver_id", manager_}}, 403, "proof_required", ""},
      {"no approval", manager_, max_, 200, "", "prompt"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Apply(Edit("/api/data/customers/erase", tc.actor, form, tc.extra));
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_EQ(Code(a), tc.code);
    if (tc.status == 200) {
      EXPECT_EQ(Data(a).value("body", ""), tc.body);
      EXPECT_EQ(Data(a).value("entity", ""), "customer");
      EXPECT_EQ(Data(a).value("entity_id", ""), "cust-1");
    }
  }
}

}  // namespace
}  // namespace cv::pages::catalogsync

// The settings screen's write routes on the real server: the shop name and
// staff languages, this till's display and name, the step-up round trip,
// the shop-wide refusal on a till whose main till is out of reach, and the
// one lock around every runtime-state save.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/pages/fake_deps_parts_test.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/locale.h"
#include "internal/render/shell.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settings_fixture_test.h"
#include "internal/pages/settingscreens/settings_display.h"
#include "internal/pages/settingscreens/settings_shop.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "internal/tills/registers_repo.h"
#include "tests/support/files.h"

namespace cv::pages::settingscreens {
namespace {

// Exercises the settings write routes by posting forms as a manager or a cashier, then checking
// the answer, the stored key and, where a change is recorded, the audit rows. SetUp registers the
// three groups of routes on the fixture's router before Serve() starts answering. The tests share
// the base fixture's Store and Stored helpers, and Stored gives "<absent>" for a key that was
// never written. Currency, default language, data directory and shell values live outside the
// fixture, so whatever changes them has to put them back.
class SettingsRoutesTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    registerShopSettings(router_, deps_);
    registerDisplaySettings(router_, deps_, plugins_);
    registerTillSettings(router_, deps_);
    Serve();
  }
  void TearDown() override {
    render::ResetShellValuesForTest();
    SettingsTest::TearDown();
  }
};

// The count is of whole copies, not bytes: 80 copies of a two-byte letter make 160 bytes but 80
// characters. Zero or a negative count gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(SettingsRoutesTest, ShopNameIsCheckedTrimmedStoredAndAudited) {
  // One posted name and what must follow. A stored name that is empty makes the check below expect
  // the old name, "Before".
  struct Case {
    std::string name;
    std::string sent;
    int status;
    std::string fragment;  // part of the body; "" for none
    std::string stored;    // "" means unchanged
  };
  // Both names are 80 characters long, but the Arabic one takes 160 bytes in UTF-8. Since both are
  // accepted and one more letter is refused in each, the limit has to count characters; a byte
  // count would turn the Arabic name away.
  const std::string eighty = Repeat("a", 80), eighty_ar = Repeat("م", 80);
  // The placeholder names are sent in odd case to show that the comparison ignores case. The
  // zero-width space is refused as hidden, while the joiner and non-joiner are let through,
  // because Persian and similar scripts need them for correct spelling.
  const Case cases[] = {
      {"blanks around", "  Corner Bakery \t", 204, "", "Corner Bakery"},
      {"placeholder My Store", "mY sToRe", 400, "✗ Enter your shop’s name", ""},
      {"placeholder Corvane store", "CORVANE STORE", 400, "✗ Enter your shop’s name", ""},
      {"empty", "   ", 400, "✗ Enter your shop’s name", ""},
      {"80 characters", eighty, 204, "", eighty},
      {"80 Arabic characters", eighty_ar, 204, "", eighty_ar},
      {"81 characters", eighty + "b", 400, "at most 80 characters", ""},
      {"81 Arabic characters", eighty_ar + "م", 400, "at most 80 characters", ""},
      {"tab", "Corner\tBakery", 400, "line breaks, tabs or hidden", ""},
      {"line break", "Corner\nBakery", 400, "line breaks, tabs or hidden", ""},
      {"line separator", "Corner\u2028Bakery", 400, "line breaks, tabs or hidden", ""},
      {"zero-width space", "Corner\u200BBakery", 400, "line breaks, tabs or hidden", ""},
      {"bidi isolate", "Corner\u2066Bakery", 400, "line breaks, tabs or hidden", ""},
      {"zero-width joiner and non-joiner", "کافه\u200Cی\u200Dما", 204, "", "کافه\u200Cی\u200Dما"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same old name, so the rows do not depend on their order and each
    // accepted name is a real change.
    Store("store.name", "Before");
    // Audit rows pile up over the loop, so the count is taken before the post and compared with
    // the count after it.
    size_t audits = AuditRows("store_name_changed").size();
    auto res = Post("/api/settings/store-name", manager_token_, {{"store_name", c.sent}});
    EXPECT_EQ(res.status, c.status) << res.body;
    // This route's own refusals are a plain 400 with an error span in the body; the header stays
    // empty on success and on refusal alike.
    EXPECT_EQ(res.Header("X-CV-Response"), "");
    if (c.fragment.empty()) {
      EXPECT_EQ(res.body, "");
    } else {
      EXPECT_NE(res.body.find("<span class=\"error\">"), std::string::npos) << res.body;
      EXPECT_NE(res.body.find(c.fragment), std::string::npos) << res.body;
    }
    EXPECT_EQ(Stored("store.name"), c.stored.empty() ? "Before" : c.stored);
    auto rows = AuditRows("store_name_changed");
    ASSERT_EQ(rows.size(), audits + (c.status == 204 ? 1 : 0));
    if (c.status == 204) {
      bool found = false;
      // The row is looked up by its new name because rows from earlier cases are still in the
      // list. The accepted names all differ, so a match belongs to this case. Without the found
      // flag, a loop that matched nothing would pass unnoticed.
      for (const auto& row : rows) {
        auto details = nlohmann::json::parse(row.DataJSON);
        if (details["new"] != c.stored) continue;
        found = true;
        EXPECT_EQ(details["old"], "Before");
        EXPECT_EQ(row.ActorID, manager_);
      }
      EXPECT_TRUE(found);
    }
  }
  // The same name again: success, and nothing written.
  Store("store.name", "Corner Bakery ");
  size_t before = AuditRows("store_name_changed").size();
  EXPECT_EQ(Post("/api/settings/store-name", manager_token_, {{"store_name", "Corner Bakery"}}).status, 204);
  EXPECT_EQ(AuditRows("store_name_changed").size(), before);
  // The stored name still has its trailing blank. Had the route written again, the trimmed name
  // would be here, so the comparison must trim the stored value too.
  EXPECT_EQ(Stored("store.name"), "Corner Bakery ");
}

// The same change is posted three times: without a PIN, with one that is not accepted, and with
// the manager's. The stored name must stay "Before" until the third.
TEST_F(SettingsRoutesTest, ACashierRenamesTheShopWithAManagersPIN) {
  Store("store.name", "Before");
  auto prompt = Post("/api/settings/store-name", cashier_token_, {{"store_name", " Sunny Café "}});
  EXPECT_EQ(prompt.status, 200);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Rename the shop to “Sunny Café”."), std::string::npos) << prompt.body;
  // The prompt carries the trimmed name, so the form sent back with the PIN holds the same name
  // the manager was shown.
  EXPECT_NE(prompt.body.find("value=\"Sunny Café\""), std::string::npos) << "the checked name goes back";
  EXPECT_EQ(Stored("store.name"), "Before");

  auto wrong = Post("/api/settings/store-name", cashier_token_, {{"store_name", "Sunny Café"}, {"override_pin", "1111"}});
  EXPECT_EQ(wrong.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_EQ(Stored("store.name"), "Before");

  auto ok = Post("/api/settings/store-name", cashier_token_, {{"store_name", "Sunny Café"}, {"override_pin", "2222"}});
  // An approved change answers 200 with a text to show, where a manager's direct save answers 204
  // with no body.
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-CV-Response"), "ok");
  EXPECT_EQ(ok.body, "<span>✓ Approved and saved.</span>");
  EXPECT_EQ(Stored("store.name"), "Sunny Café");
  auto rows = AuditRows("store_name_changed");
  // One row for three posts: neither the prompt nor the wrong PIN is recorded as a change. The
  // approver is the actor, and the cashier who was stopped is kept beside them.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
}

TEST_F(SettingsRoutesTest, StaffLanguagesAreStoredInCatalogueOrder) {
  std::vector<std::string> installed = l10n::AvailableLocales();
  // The last case sends just "tr" and counts on "en" being the default that may not be dropped, so
  // the test stops here if the default is another language.
  ASSERT_EQ(l10n::DefaultStaffLocale(), "en");
  std::string expect;
  // The expected value is built by walking the installed list, not written out, so it follows the
  // catalogue's order. If the list ran ar, en, tr, the result would be "ar,en,tr", whatever order
  // the form used.
  for (const auto& tag : installed) {
    if (tag == "en" || tag == "tr" || tag == "ar") expect += (expect.empty() ? "" : ",") + tag;
  }
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string text;
    std::string stored;
  };
  // In the first case "tr-TR" is stored as "tr" and "ar_EG" as "ar", with either separator, and
  // "EN" folds into the "en" already sent. Four fields therefore leave three languages.
  const Case cases[] = {
      {"regional tags, out of order, with duplicates",
       {{"staff_locales", "tr-TR"}, {"staff_locales", "en"}, {"staff_locales", "ar_EG"}, {"staff_locales", "EN"}},
       204, "", expect},
      {"a language not installed", {{"staff_locales", "en"}, {"staff_locales", "de-AT"}}, 400,
       "That language isn’t installed on this till.", ""},
      {"none", {}, 400, "Select at least one language.", ""},
      {"the default missing", {{"staff_locales", "tr"}}, 400,
       "The shop’s default language can’t be removed from the list.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store("store.staff_locales", "en");
    auto res = Post("/api/settings/staff-languages", manager_token_, c.form);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      EXPECT_EQ(res.Header("X-CV-Response"), "refused");
      EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
    }
    EXPECT_EQ(Stored("store.staff_locales"), c.stored.empty() ? "en" : c.stored);
  }
  auto rows = AuditRows("staff_languages_changed");
  // Of the four cases just the first is accepted, so the refusals must have left no audit row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rows[0].DataJSON)["staff_locales"], expect);
}

TEST_F(SettingsRoutesTest, DisplayRoutesAcceptOnlyTheirValues) {
  struct Case {
    std::string path, field, value;
    int status;
    std::string key, stored;  // stored "" with 204 means the key is written empty
  };
  // The order of these rows matters, as nothing is reset between them: a refused value must leave
  // what the last accepted row stored. After "2.0" is stored as "2", the posts of "0.49", "2.01"
  // and "nan" all still expect "2". For the panel width, "30.456" is rounded to "30.46", and "0"
  // clears the key while "0.0" is refused, so the text counts and not just the number. The
  // "register" mode is stored as an empty value.
  const Case cases[] = {
      {"/api/settings/ui-scale", "scale", "0.5", 204, "display.ui_scale", "0.5"},
      {"/api/settings/ui-scale", "scale", "2.0", 204, "display.ui_scale", "2"},
      {"/api/settings/ui-scale", "scale", "0.49", 400, "display.ui_scale", "2"},
      {"/api/settings/ui-scale", "scale", "2.01", 400, "display.ui_scale", "2"},
      {"/api/settings/ui-scale", "scale", "nan", 400, "display.ui_scale", "2"},
      {"/api/settings/basket-panel-width", "width_rem", "22", 204, "display.basket_panel_width_rem", "22"},
      {"/api/settings/basket-panel-width", "width_rem", "30.456", 204, "display.basket_panel_width_rem", "30.46"},
      {"/api/settings/basket-panel-width", "width_rem", "0.0", 400, "display.basket_panel_width_rem", "30.46"},
      {"/api/settings/basket-panel-width", "width_rem", "21.9", 400, "display.basket_panel_width_rem", "30.46"},
      {"/api/settings/basket-panel-width", "width_rem", "60.01", 400, "display.basket_panel_width_rem", "30.46"},
      {"/api/settings/basket-panel-width", "width_rem", "0", 204, "display.basket_panel_width_rem", ""},
      {"/api/settings/osk", "mode", " off ", 204, "display.osk", "off"},
      {"/api/settings/osk", "mode", "On", 400, "display.osk", "off"},
      {"/api/settings/shop-type", "shop_type", "cafe", 204, "shop.type", "cafe"},
      {"/api/settings/shop-type", "shop_type", "Cafe", 400, "shop.type", "cafe"},
      {"/api/settings/shop-type", "shop_type", "", 204, "shop.type", ""},
      {"/api/settings/display-mode", "mode", "backoffice", 204, "display.mode", "backoffice"},
      {"/api/settings/display-mode", "mode", "register", 204, "display.mode", ""},
      {"/api/settings/display-mode", "mode", "kiosk", 400, "display.mode", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.value);
    auto res = Post(c.path, manager_token_, {{c.field, c.value}});
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Stored(c.key), c.stored);
  }
  // The state held in memory must agree with the last accepted rows, not just the stored keys.
  EXPECT_EQ(deps_.CurrentState().OSKMode, "off");
  EXPECT_EQ(deps_.CurrentState().UIScale, 2.0);
  // Two accepted posts each: "cafe" and the cleared type, then "backoffice" and "register".
  // Refused values add no row.
  EXPECT_EQ(AuditRows("shop_type_changed").size(), 2u);
  EXPECT_EQ(AuditRows("display_mode_changed").size(), 2u);
  EXPECT_EQ(AuditRows("ui_scale_changed").size(), 0u) << "this till's own display is not audited";
}

TEST_F(SettingsRoutesTest, ShopTypeBringsItsBuiltinLayout) {
  testsupport::TempDir data{"shop-type-layout"};
  // The data directory is shared by the whole process. It points at a temporary folder during the
  // test, so the layout's files land there, and the last line puts the old one back.
  std::string before = paths::DataDir();
  paths::SetDataDir(data.path());
  // Gives the number of plugin rows for the salon layout, or -1 when the query fails, so that a
  // database error cannot pass for "not installed".
  auto layout = [&] {
    return fx_->db().QueryRow(Context(), "SELECT count(*) FROM plugins WHERE id = 'com.corvane.layout-salon'")
        .Get<int64_t>()
        .value_or(-1);
  };
  EXPECT_EQ(Post("/api/settings/shop-type", manager_token_, {{"shop_type", "service"}}).status, 204);
  EXPECT_EQ(layout(), 1);
  // The row alone is not enough: the layout's files must be on disk as well. The version is part
  // of the path, so this line has to move with the built-in layout's version.
  EXPECT_TRUE(std::filesystem::exists(paths::Plugins({"com.corvane.layout-salon", "0.4.1", "locales", "ar.json"})));
  // Changing to a type that does not use the salon layout takes its row away again.
  EXPECT_EQ(Post("/api/settings/shop-type", manager_token_, {{"shop_type", "cafe"}}).status, 204);
  EXPECT_EQ(layout(), 0);
  paths::SetDataDir(before);
}

TEST_F(SettingsRoutesTest, SelfOrderEndsTheOperatorsSession) {
  auto res = Post("/api/settings/display-mode", manager_token_, {{"mode", "self_order"}});
  // No question is asked here because no main till is set; the next test covers a till that has
  // one.
  EXPECT_EQ(res.status, 204);
  EXPECT_NE(res.Header("Set-Cookie").find("cv_session=;"), std::string::npos);
  EXPECT_EQ(Stored("display.mode"), "self_order");
  EXPECT_EQ(AuditRows("self_order_session_revoked").size(), 1u);
  // The old token is sent again despite the cleared cookie, so the 401 shows that the session
  // ended on the server too.
  EXPECT_EQ(Get("/api/settings/anything", manager_token_).status, 401) << "the session is gone";
}

TEST_F(SettingsRoutesTest, MakingAnAdditionalTillAKioskIsConfirmedFirst) {
  // Having a main till's address is what makes this an additional till. The address is from a
  // range reserved for documentation, so it belongs to no real machine.
  Store("sync.primary_url", "https://192.0.2.10:8080");
  auto ask = Post("/api/settings/display-mode", manager_token_, {{"mode", "self_order"}});
  EXPECT_EQ(ask.status, 200);
  EXPECT_EQ(ask.Header("X-CV-Response"), "confirm-prompt");
  // The dialog posts to the same route again with the mode and confirm_satellite=1. That field is
  // how the route tells the answer from the first request.
  for (std::string_view want : {R"(id="confirm-modal" hx-swap-oob="true")", R"(hx-post="/api/settings/display-mode")",
                                R"(hx-target="#display-mode-msg")", R"(name="mode" value="self_order")",
                                R"(name="confirm_satellite" value="1")", "Make this till a self-order kiosk?",
                                "Make it a kiosk", R"(href="/help/multitill")"}) {
    EXPECT_NE(ask.body.find(want), std::string::npos) << want << "\n" << ask.body;
  }
  EXPECT_EQ(ask.body.find("data-danger"), std::string::npos) << "not a dangerous act";
  EXPECT_EQ(Stored("display.mode"), "<absent>") << "nothing changes before the answer";
  EXPECT_EQ(Stored("sync.till_role"), "<absent>");

  // Confirmed, it goes on to tell the main till, which cannot be reached here.
  auto confirmed = Post("/api/settings/display-mode", manager_token_, {{"mode", "self_order"}, {"confirm_satellite", "1"}});
  EXPECT_EQ(confirmed.Header("X-CV-Response"), "refused") << confirmed.body;
  EXPECT_EQ(Stored("display.mode"), "<absent>");
}

TEST_F(SettingsRoutesTest, TwoStateSavesAtOnceKeepBothValues) {
  for (int round = 0; round < 20; ++round) {
    // The values alternate, 0.8 with "off" and then 1.5 with "on", so both keys change in every
    // round. If one save overwrote the other with an older copy of the state, the previous round's
    // value would show up.
    std::string scale = round % 2 ? "1.5" : "0.8", osk = round % 2 ? "on" : "off";
    PostBothAtOnce(cashier_token_, {"/api/settings/ui-scale", "scale", scale}, {"/api/settings/osk", "mode", osk});
    ASSERT_EQ(Stored("display.ui_scale"), scale) << round;
    ASSERT_EQ(Stored("display.osk"), osk) << round;
    // The copy in memory is checked as well as the stored keys, since a lost update could hit
    // either one.
    auto state = deps_.CurrentState();
    ASSERT_EQ(state.OSKMode, osk);
    ASSERT_EQ(state.UIScale, std::stod(scale));
  }
}

TEST_F(SettingsRoutesTest, AnAdditionalTillWithoutItsMainTillWritesNoShopWideKey) {
  Store("store.name", "Before");
  Store("sync.primary_url", "https://192.0.2.10:8080");
  auto name = Post("/api/settings/store-name", manager_token_, {{"store_name", "After"}});
  EXPECT_EQ(name.status, 502);
  EXPECT_EQ(name.Header("X-CV-Response"), "refused");
  EXPECT_NE(name.body.find("main till can’t be reached"), std::string::npos) << name.body;
  EXPECT_EQ(Stored("store.name"), "Before");
  // The shop type is shop-wide like the name, so it is refused in the same way and its key is
  // never created.
  EXPECT_EQ(Post("/api/settings/shop-type", manager_token_, {{"shop_type", "retail"}}).status, 502);
  EXPECT_EQ(Stored("shop.type"), "<absent>");
  EXPECT_TRUE(AuditRows("store_name_changed").empty());
  // This till's own keys are stored as usual.
  EXPECT_EQ(Post("/api/settings/osk", manager_token_, {{"mode", "on"}}).status, 204);
  EXPECT_EQ(Post("/api/settings/till-name", manager_token_, {{"name", "Front"}}).status, 204);
  // On a till that follows a main till the name goes under sync.till_name and till.name stays
  // untouched. On a till of its own it goes under till.name, as the next test shows.
  EXPECT_EQ(Stored("sync.till_name"), "Front");
  EXPECT_EQ(Stored("till.name"), "<absent>");

  // An exact count, so adding or removing a region that locks without the main till means changing
  // this number too.
  EXPECT_EQ(lockedSettingsRegions(ctx_, deps_).size(), 22u);
  ::cv::pages::testing::FakeLinksOf(deps_).unreachable = [](const Context&) { return false; };
  // No stored key changed in between: once the link reports the main till as reachable, the same
  // call locks nothing.
  EXPECT_TRUE(lockedSettingsRegions(ctx_, deps_).empty());
}

TEST_F(SettingsRoutesTest, TillNameAndRegister) {
  tills::RegistersRepo regs;
  auto front = regs.CreateRegister(ctx_, fx_->db(), "Front", "");
  ASSERT_TRUE(front);
  auto stock = regs.CreateRegister(ctx_, fx_->db(), "Stockroom", "");
  ASSERT_TRUE(stock);
  // Stockroom stays in the table but inactive. It serves twice below: as a register that may not
  // be chosen, and as a name that is already taken.
  ASSERT_TRUE(regs.SetRegisterActive(ctx_, fx_->db(), *stock, false));

  // A blank name is a 400, while a name with a hidden character is a 422 marked as refused.
  EXPECT_EQ(Post("/api/settings/till-name", manager_token_, {{"name", "  "}}).status, 400);
  EXPECT_EQ(Stored("till.name"), "<absent>");
  auto bad = Post("/api/settings/till-name", manager_token_, {{"name", "Till\u200BOne"}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(bad.Header("X-CV-Response"), "refused");
  auto prompt = Post("/api/settings/till-name", cashier_token_, {{"name", "Counter"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_EQ(Stored("till.name"), "<absent>");

  // A name of 70 characters is cut to its first 60.
  EXPECT_EQ(Post("/api/settings/till-name", manager_token_, {{"name", Repeat("x", 70)}}).status, 204);
  EXPECT_EQ(Stored("till.name"), Repeat("x", 60));

  // The id exists, but an inactive register is answered as if it did not.
  EXPECT_EQ(Post("/api/settings/till-register", manager_token_, {{"register_id", *stock}}).body, "unknown register\n");
  EXPECT_EQ(Post("/api/settings/till-register", manager_token_, {{"register_id", ""}}).status, 400);
  EXPECT_EQ(Post("/api/settings/till-register", manager_token_, {{"register_id", *front}}).status, 204);
  EXPECT_EQ(Stored("sync.till_register_id"), *front);
  EXPECT_EQ(AuditRows("till_register_changed").size(), 1u);

  // The till's register follows its name, unless another register has the name.
  EXPECT_EQ(Post("/api/settings/till-name", manager_token_, {{"name", "Stockroom"}}).status, 204);
  // The first register listed is the one created as Front. It already bears the till's sixty
  // letters, although the till was given that name before the register was chosen. The post of
  // "Stockroom" then renamed the till alone, because the inactive register holds that name.
  auto listed = regs.ListRegisters(ctx_, fx_->db());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at(0).Name, Repeat("x", 60)) << "renamed with the till before, kept now";
  EXPECT_EQ(Post("/api/settings/till-name", manager_token_, {{"name", "Window"}}).status, 204);
  listed = regs.ListRegisters(ctx_, fx_->db());
  EXPECT_EQ(listed->at(0).Name, "Window");
  auto renamed = AuditRows("register_renamed_with_till");
  // Two renames: to the sixty letters and to "Window". The clash over "Stockroom" adds none, and
  // the actor is "system" because the register merely follows the till.
  ASSERT_EQ(renamed.size(), 2u);
  EXPECT_EQ(renamed[0].ActorID, "system");
  // The till itself was renamed three times: the cut name, "Stockroom" and "Window". The blank
  // name, the hidden character and the cashier's prompt leave no row.
  EXPECT_EQ(AuditRows("till_name_changed").size(), 3u);
}

}  // namespace
}  // namespace cv::pages::settingscreens

namespace cv::pages::settingscreens {
namespace {

// This till's register the full disk cannot store is refused 507 with the
// storage text, where it answered "could not save".
TEST_F(SettingsRoutesTest, ATillRegisterTheFullDiskRefusesIsNamedAsTheStorageFailing) {
  // The register is created while there is still room, so the refusal below concerns saving the
  // choice and not the register itself.
  auto front = tills::RegistersRepo().CreateRegister(ctx_, fx_->db(), "Front", "");
  ASSERT_TRUE(front);
  FillTheDiskFor("settings");
  EXPECT_TRUE(RefusedForTheDisk(Post("/api/settings/till-register", manager_token_, {{"register_id", *front}}), false));
  FreeTheDisk();
  // With space available again, the refused save must have left neither the key nor an audit row
  // behind.
  EXPECT_EQ(Stored("sync.till_register_id"), "<absent>");
  EXPECT_TRUE(AuditRows("till_register_changed").empty());
}

TEST_F(SettingsRoutesTest, TheShopContextViewsSeeTheShopAsStored) {
  // Both settings are process-wide. The values differ from the GBP and "en" set at the end, so a
  // view that ignored them would be caught.
  l10n::InitCurrency("EUR");
  l10n::SetDefaultLocale("tr");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stored;
    coreviews::ShopContextRow want;
  };
  // Stored keys carry over from case to case, so each one lists just what it changes. A blank
  // currency counts as none and falls back to EUR. "jpy" is raised to upper case and has 0
  // decimals, while "xyz", which is not in the table, gets 2. In the last case "Front" is still
  // stored, yet "Till 2" wins because a main till is set.
  const Case cases[] = {
      {"no currency of its own: the shop currency",
       {{"store.name", "  Corner Bakery "}, {"till.name", " Front "}, {"store.currency", " "}},
       {"Corner Bakery", "Front", "EUR", 2, "tr"}},
      {"a listed currency, lower case", {{"store.currency", "jpy"}}, {"Corner Bakery", "Front", "JPY", 0, "tr"}},
      {"a currency outside the table", {{"store.currency", "xyz"}}, {"Corner Bakery", "Front", "XYZ", 2, "tr"}},
      {"a till that follows a main till goes by the main till's name for it",
       {{"sync.primary_url", "https://192.0.2.1:8080"}, {"sync.till_name", "Till 2"}},
       {"Corner Bakery", "Till 2", "XYZ", 2, "tr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.stored) Store(k, v);
    auto row = shopContextView(ctx_, fx_->db());
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(*row, c.want);
  }
  // Later tests in the same process rely on this; the staff languages test, for one, stops unless
  // the default is "en".
  l10n::InitCurrency("GBP");
  l10n::SetDefaultLocale("en");
}

}  // namespace
}  // namespace cv::pages::settingscreens

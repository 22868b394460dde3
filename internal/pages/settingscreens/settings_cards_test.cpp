// The one-value cards of the settings page on the real server: what each
// accepts and refuses, what it stores and audits, the step-up round trip, the
// refusals on a till whose main till is out of reach and the exit to the
// desktop.

#include <nlohmann/json.hpp>

#include "internal/l10n/currency.h"
#include "internal/render/shell.h"
#include "internal/pages/runtime_state.h"
#include "internal/pages/selforder/kiosk_devices.h"
#include "internal/pages/settingscreens/settings_cards.h"
#include "internal/pages/settings_fixture_test.h"

namespace cv::pages::settingscreens {
namespace {

using testing::Fields;

// A window that answers what the test set.
class FakeWindow final : public WindowController {
 public:
  Status ApplyMode(std::string_view mode) override {
    applied = mode;
    return apply_result;
  }
  Status ExitToOS() override { return exit_result; }
  Status RecordInputHeartbeat() override { return Ok(); }
  Status ReleaseKiosk() override { return Ok(); }
  std::string applied;
  Status apply_result = Ok();
  Status exit_result = Ok();
};

class SettingsCardsTest : public testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    deps_.WindowCtl = window_;
    registerPaymentOrderSettings(router_, deps_);
    registerDeviceSettings(router_, deps_);
    registerCatalogSettings(router_, deps_);
    Serve();
  }
  void TearDown() override {
    render::ResetShellValuesForTest();
    l10n::InitCurrency("GBP");
    SettingsTest::TearDown();
  }
  struct CardCase {
    std::string name, path;
    Fields form;
    int status;
    std::string body;  // the whole answer when it starts with "=", else a part; "" for none
    std::string key, stored;
  };
  // Posts each case as the manager and checks its answer and the stored value.
  void RunCases(std::span<const CardCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto res = Post(c.path, manager_token_, c.form);
      EXPECT_EQ(res.status, c.status) << res.body;
      if (c.body.starts_with("=")) {
        EXPECT_EQ(res.body, c.body.substr(1));
      } else if (!c.body.empty()) {
        EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
      }
      EXPECT_EQ(Stored(c.key), c.stored);
    }
  }

  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>();
};

TEST_F(SettingsCardsTest, PaymentAndOrderCards) {
  const std::string saved = "=<span>✓ Saved.</span>";
  const CardCase cases[] = {
      {"a fee in both parts", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "1.5"}, {"fixed", "0.2"}},
       200, saved, "payments.fee.card", R"({"bp":150,"fixed":20})"},
      {"a decimal comma", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "1,25"}}, 200, saved,
       "payments.fee.card", R"({"bp":125,"fixed":0})"},
      {"the whole amount as a percent", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "100"}}, 200,
       saved, "payments.fee.card", R"({"bp":10000,"fixed":0})"},
      {"both parts empty", "/api/settings/payments-fee", {{"method", " card "}}, 200, saved, "payments.fee.card",
       R"({"bp":0,"fixed":0})"},
      {"above 100 percent", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "100.01"}}, 400,
       "=<span class=\"error\">✗ range</span>", "payments.fee.card", R"({"bp":0,"fixed":0})"},
      {"a negative percent", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "-1"}}, 400, "✗ range",
       "payments.fee.card", R"({"bp":0,"fixed":0})"},
      {"three decimals", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "1.234"}}, 400, "✗ range",
       "payments.fee.card", R"({"bp":0,"fixed":0})"},
      {"a bare decimal mark", "/api/settings/payments-fee", {{"method", "card"}, {"percent", "1."}}, 400, "✗ range",
       "payments.fee.card", R"({"bp":0,"fixed":0})"},
      {"a fixed part with three decimals", "/api/settings/payments-fee", {{"method", "card"}, {"fixed", "0.125"}}, 400,
       "✗ range", "payments.fee.card", R"({"bp":0,"fixed":0})"},
      {"no method", "/api/settings/payments-fee", {{"percent", "1"}}, 400, "=<span class=\"error\">✗ method</span>",
       "payments.fee.", "<absent>"},
      {"a preferred method", "/api/settings/payments-default", {{"method", " cash "}}, 200, saved,
       "payments.default_method", "cash"},
      {"no preferred method", "/api/settings/payments-default", {{"method", ""}}, 200, saved,
       "payments.default_method", ""},
      {"a scheme", "/api/settings/order-no-scheme", {{"scheme", "lifetime_no_reset"}}, 200, saved,
       "sale.display_no_scheme", "lifetime_no_reset"},
      {"no scheme", "/api/settings/order-no-scheme", {}, 400,
       "=scheme must be trading_period_reset or lifetime_no_reset\n", "sale.display_no_scheme", "lifetime_no_reset"},
      {"an unknown prompt mode", "/api/settings/order-type-prompt", {{"mode", "At_pay"}}, 400,
       "=mode must be top, before_item, at_pay, or off\n", "sale.order_type_prompt", "<absent>"},
      {"a prompt mode", "/api/settings/order-type-prompt", {{"mode", "at_pay"}}, 200, saved, "sale.order_type_prompt",
       "at_pay"},
  };
  RunCases(cases);
  EXPECT_EQ(render::orderTypePromptModeVal(), "at_pay") << "the sale screen follows without a restart";
  EXPECT_EQ(AuditRows("payments_fee_changed").size(), 4u);
  EXPECT_TRUE(Audited("payments_fee_changed", R"({"method":"card","percent_bp":150,"fixed_minor":20})"));
  EXPECT_EQ(AuditRows("payments_default_changed").size(), 2u);
  EXPECT_TRUE(Audited("payments_default_changed", R"({"method":""})"));

  // A currency without decimals takes whole amounts only.
  l10n::InitCurrency("JPY");
  EXPECT_NE(Post("/api/settings/payments-fee", manager_token_, {{"method", "card"}, {"fixed", "1.5"}})
                .body.find("✗ range"),
            std::string::npos);
  EXPECT_EQ(Post("/api/settings/payments-fee", manager_token_, {{"method", "card"}, {"fixed", "150"}}).body,
            "<span>✓ Saved.</span>");
  EXPECT_EQ(Stored("payments.fee.card"), R"({"bp":0,"fixed":150})");
}

TEST_F(SettingsCardsTest, ACashiersFeeGoesThroughAManagersPIN) {
  Fields form = {{"method", "card"}, {"percent", "1,25"}, {"fixed", "0.2"}};
  auto prompt = Post("/api/settings/payments-fee", cashier_token_, form);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Set the provider fee of card to 1.25 percent plus 0.20 per payment."),
            std::string::npos)
      << prompt.body;
  EXPECT_NE(prompt.body.find("value=\"1,25\""), std::string::npos) << "the retry carries the value as typed";
  EXPECT_NE(prompt.body.find("#fee-msg-card"), std::string::npos);
  EXPECT_EQ(Stored("payments.fee.card"), "<absent>");
  // A bad value is answered before any PIN is asked for.
  EXPECT_NE(Post("/api/settings/payments-fee", cashier_token_, {{"percent", "1"}}).body.find("✗ method"),
            std::string::npos);

  form.push_back({"override_pin", "2222"});
  auto ok = Post("/api/settings/payments-fee", cashier_token_, form);
  EXPECT_EQ(ok.body, "<span>✓ Saved.</span>");
  EXPECT_EQ(ok.Header("X-CV-Response"), "");
  EXPECT_EQ(Stored("payments.fee.card"), R"({"bp":125,"fixed":20})");
  auto rows = AuditRows("payments_fee_changed");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(rows[0].BlockedActorID, cashier_);
}

TEST_F(SettingsCardsTest, DeviceCards) {
  const CardCase cases[] = {
      {"no idle lock", "/api/settings/idle-lock", {{"minutes", "0"}}, 204, "", "auth.idle_lock_minutes", "0"},
      {"the longest idle lock", "/api/settings/idle-lock", {{"minutes", " 480 "}}, 204, "", "auth.idle_lock_minutes",
       "480"},
      {"one minute too long", "/api/settings/idle-lock", {{"minutes", "481"}}, 400,
       "=minutes must be between 0 and 480\n", "auth.idle_lock_minutes", "480"},
      {"a negative idle lock", "/api/settings/idle-lock", {{"minutes", "-1"}}, 400, "between 0 and 480",
       "auth.idle_lock_minutes", "480"},
      {"a word for minutes", "/api/settings/idle-lock", {{"minutes", "ten"}}, 400, "between 0 and 480",
       "auth.idle_lock_minutes", "480"},
      {"the longest kiosk reset", "/api/settings/kiosk-idle-reset", {{"seconds", "600"}}, 204, "",
       "kiosk.idle_reset_seconds", "600"},
      {"one second too long", "/api/settings/kiosk-idle-reset", {{"seconds", "601"}}, 400,
       "=seconds must be between 0 and 600\n", "kiosk.idle_reset_seconds", "600"},
      {"a kiosk mode with blanks", "/api/settings/kiosk-payment-mode", {{"mode", " counter "}}, 204, "",
       "kiosk.payment_mode", "counter"},
      {"a kiosk mode with a capital", "/api/settings/kiosk-payment-mode", {{"mode", "Kiosk"}}, 400,
       "=mode must be kiosk or counter\n", "kiosk.payment_mode", "counter"},
      {"a window mode", "/api/settings/window-mode", {{"mode", "fullscreen"}}, 204, "", "display.window_mode",
       "fullscreen"},
      {"an unknown window mode", "/api/settings/window-mode", {{"mode", "tiny"}}, 400,
       "=mode must be one of fullscreen, kiosk, maximized, normal\n", "display.window_mode", "fullscreen"},
      {"start-up as a yes", "/api/settings/launch-on-startup", {{"enabled", "yes"}}, 400,
       "=enabled must be a boolean\n", "display.launch_on_startup", "false"},
      {"start-up as T", "/api/settings/launch-on-startup", {{"enabled", "T"}}, 204, "", "display.launch_on_startup",
       "true"},
      {"start-up as 0", "/api/settings/launch-on-startup", {{"enabled", "0"}}, 204, "", "display.launch_on_startup",
       "false"},
      {"a browsing mode", "/api/settings/browsing-mode", {{"mode", "strip_overflow"}}, 204, "", "sale.browsing_mode",
       "strip_overflow"},
      {"an unknown browsing mode", "/api/settings/browsing-mode", {{"mode", "grid"}}, 400,
       "=mode must be one of category_tabs, all_filter_chips, strip_overflow\n", "sale.browsing_mode",
       "strip_overflow"},
  };
  RunCases(cases);
  RuntimeState s = deps_.CurrentState();
  EXPECT_EQ(s.IdleLockMinutes, 480);
  EXPECT_EQ(s.KioskIdleResetSeconds, 600);
  EXPECT_EQ(s.KioskPaymentMode, "counter");
  EXPECT_EQ(s.WindowMode, "fullscreen");
  EXPECT_FALSE(s.LaunchOnStartup);
  EXPECT_EQ(s.BrowsingMode, "strip_overflow");
  EXPECT_EQ(render::CurrentIdleLockSeconds(), 480 * 60);
  EXPECT_EQ(window_->applied, "fullscreen");
  EXPECT_EQ(AuditRows("idle_lock_changed").size(), 2u);
  EXPECT_TRUE(Audited("idle_lock_changed", R"({"minutes":0})"));
  EXPECT_TRUE(Audited("launch_on_startup_changed", R"({"enabled":false})"));

  // A window that refuses the mode keeps the stored one.
  window_->apply_result = Fail(Error("shell gone"));
  EXPECT_EQ(Post("/api/settings/window-mode", manager_token_, {{"mode", "normal"}}).status, 500);
  EXPECT_EQ(Stored("display.window_mode"), "fullscreen");
}

TEST_F(SettingsCardsTest, ACashiersDeviceChangeAsksForAPIN) {
  auto prompt = Post("/api/settings/idle-lock", cashier_token_, {{"minutes", "0"}});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_NE(prompt.body.find("Lock the till when idle after: never."), std::string::npos) << prompt.body;
  auto five = Post("/api/settings/idle-lock", cashier_token_, {{"minutes", "5"}});
  EXPECT_NE(five.body.find("Lock the till when idle after: 5 minutes."), std::string::npos) << five.body;
  auto ok = Post("/api/settings/idle-lock", cashier_token_, {{"minutes", "5"}, {"override_pin", "2222"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-CV-Response"), "ok");
  EXPECT_EQ(Stored("auth.idle_lock_minutes"), "5");
  EXPECT_EQ(Post("/api/settings/idle-lock", manager_token_, {{"minutes", "5"}}).status, 204);
}

TEST_F(SettingsCardsTest, ForgettingKioskDevicesTakesAManagersWord) {
  auto key = selforder::rememberKioskDevice(ctx_, deps_);
  ASSERT_TRUE(key);
  auto prompt = Post("/api/settings/kiosk-devices/forget", cashier_token_, {});
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt");
  EXPECT_TRUE(selforder::kioskDeviceKnown(ctx_, deps_, *key).value()) << "nothing is forgotten before the PIN";
  auto ok = Post("/api/settings/kiosk-devices/forget", cashier_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-CV-Response"), "ok");
  EXPECT_FALSE(selforder::kioskDeviceKnown(ctx_, deps_, *key).value());
  auto rows = AuditRows("kiosk_devices_forgotten");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActorID, manager_);
  EXPECT_EQ(Post("/api/settings/kiosk-devices/forget", manager_token_, {}).status, 204);
}

TEST_F(SettingsCardsTest, AnAdditionalTillKeepsShopWideValuesWhileItsMainTillIsAway) {
  Store("sync.primary_url", "https://192.0.2.10:8080");
  Store("auth.idle_lock_minutes", "10");
  auto idle = Post("/api/settings/idle-lock", manager_token_, {{"minutes", "2"}});
  EXPECT_EQ(idle.status, 502);
  EXPECT_EQ(idle.Header("X-CV-Response"), "refused");
  EXPECT_EQ(Stored("auth.idle_lock_minutes"), "10");
  EXPECT_EQ(deps_.CurrentState().IdleLockMinutes, 10);
  EXPECT_EQ(Post("/api/settings/idle-lock", manager_token_, {{"minutes", "10"}}).status, 204)
      << "the value in force sends nothing";
  EXPECT_EQ(Post("/api/settings/window-mode", manager_token_, {{"mode", "maximized"}}).status, 204);
  EXPECT_EQ(Stored("display.window_mode"), "maximized");

  auto fragment = Post("/api/settings/payments-default", manager_token_, {{"method", "cash"}});
  EXPECT_NE(fragment.body.find("<span class=\"error\">✗ The main till can’t be reached"), std::string::npos)
      << fragment.body;
  EXPECT_EQ(Stored("payments.default_method"), "<absent>");
  EXPECT_EQ(Post("/api/settings/telemetry", manager_token_, {{"optIn", "on"}}).status, 502);
  EXPECT_EQ(Post("/api/settings/barcode-symbology", manager_token_, {{"id", "EAN8"}, {"enabled", "0"}}).status, 502);
  EXPECT_EQ(Stored("barcode_enabled_symbologies"), "<absent>");
  EXPECT_TRUE(AuditRows("payments_default_changed").empty());
}

TEST_F(SettingsCardsTest, ExitToTheDesktop) {
  EXPECT_EQ(Post("/api/settings/exit-to-os", cashier_token_, {{"manager_pin", "  "}}).body, "manager PIN required\n");
  // Blank PINs count as no attempt: the right PIN still works afterwards.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Post("/api/settings/exit-to-os", cashier_token_, {}).status, 403);
  EXPECT_EQ(Post("/api/settings/exit-to-os", cashier_token_, {{"manager_pin", "1111"}}).status, 403)
      << "a cashier's PIN is no manager's";

  struct Case {
    std::string name;
    Status result;
    int status;
    std::string body;
    size_t audits;  // rows of "exit_to_os" afterwards
  };
  const Case cases[] = {
      {"a kiosk appliance", Fail(Wrap(ErrKioskAppliance, "exit")), 503,
       "window control unavailable: kiosk_appliance\n", 0},
      {"no shell", Fail(ErrNoDesktopShell), 503, "window control unavailable: no_shell\n", 0},
      {"not confirmed", Fail(Wrap(ErrShellNotConfirmed, "wait")), 503, "window control unavailable: not_confirmed\n",
       1},
      {"another failure", Fail(Error("boom")), 500, "could not exit to OS\n", 1},
      {"done", Ok(), 204, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->exit_result = c.result;
    auto res = Post("/api/settings/exit-to-os", cashier_token_, {{"manager_pin", "2222"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(AuditRows("exit_to_os").size(), c.audits);
  }
  for (const auto& row : AuditRows("exit_to_os")) EXPECT_EQ(row.ActorID, manager_);
  EXPECT_TRUE(Audited("exit_to_os", R"({"confirmed":false})"));

  // Once the PIN lock-out is in force the answer says so.
  int last = 0;
  for (int i = 0; i < 30 && last != 429; ++i) {
    last = Post("/api/settings/exit-to-os", cashier_token_, {{"manager_pin", "9090"}}).status;
  }
  EXPECT_EQ(last, 429);
}

TEST_F(SettingsCardsTest, CatalogueStockAndTelemetrySwitches) {
  const CardCase cases[] = {
      {"import default on", "/api/settings/catalog-import-barcode-default", {{"enabled", " T "}}, 204, "",
       "catalog_import_barcode_from_sku_default", "1"},
      {"import default as yes", "/api/settings/catalog-import-barcode-default", {{"enabled", "yes"}}, 400,
       "=enabled must be a boolean\n", "catalog_import_barcode_from_sku_default", "1"},
      {"unit price off", "/api/settings/catalog-pre-pack-unit-price", {{"enabled", "False"}}, 204, "",
       "catalog_pre_pack_unit_price_enabled", "0"},
      {"negative stock on", "/api/settings/allow-negative-inventory", {{"enabled", "true"}}, 204, "",
       "pos.allow_negative_inventory", "true"},
      {"telemetry as true", "/api/settings/telemetry", {{"optIn", "true"}}, 204, "", "marketplace.telemetry_opt_in",
       "false"},
      {"telemetry ticked", "/api/settings/telemetry", {{"optIn", "on"}}, 204, "", "marketplace.telemetry_opt_in",
       "true"},
      {"telemetry without the field", "/api/settings/telemetry", {}, 204, "", "marketplace.telemetry_opt_in",
       "false"},
  };
  RunCases(cases);
  EXPECT_TRUE(deps_.CurrentState().AllowNegativeInventory);
  EXPECT_EQ(AuditRows("telemetry_opt_in_changed").size(), 3u);
  EXPECT_TRUE(Audited("telemetry_opt_in_changed", R"({"opt_in":"true"})"));
  auto prompt = Post("/api/settings/telemetry", cashier_token_, {});
  EXPECT_NE(prompt.body.find("Stop sending reports of the plugins in use."), std::string::npos) << prompt.body;
}

TEST_F(SettingsCardsTest, BarcodeSymbologiesKeepTheirOrderAndAtLeastOne) {
  const std::string defaults = R"(["EAN13","EAN8","UPCA","UPCE","GTIN14","CODE128","CODE39","INTERNAL_PLU")";
  auto set = [this](std::string id, std::string enabled) {
    return Post("/api/settings/barcode-symbology", manager_token_, {{"id", id}, {"enabled", enabled}});
  };
  EXPECT_EQ(set("ean13", "1").body, "unknown barcode symbology\n");
  EXPECT_EQ(set("EAN13", "maybe").body, "enabled must be a boolean\n");
  EXPECT_EQ(set("EAN13_PRICE_PREFIX02", "1").status, 204);
  EXPECT_EQ(Stored("barcode_enabled_symbologies"), defaults + R"(,"EAN13_PRICE_PREFIX02"])");
  EXPECT_EQ(set("EAN13_PRICE_PREFIX02", "1").status, 204) << "already on";
  EXPECT_EQ(Stored("barcode_enabled_symbologies"), defaults + R"(,"EAN13_PRICE_PREFIX02"])");
  EXPECT_EQ(AuditRows("barcode_symbology_changed").size(), 2u);

  for (std::string id : {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"}) {
    ASSERT_EQ(set(id, "0").status, 204) << id;
  }
  EXPECT_EQ(Stored("barcode_enabled_symbologies"), R"(["EAN13_PRICE_PREFIX02"])");
  auto last = set("EAN13_PRICE_PREFIX02", "0");
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.body, "at least one barcode type must stay enabled\n");
  EXPECT_EQ(Stored("barcode_enabled_symbologies"), R"(["EAN13_PRICE_PREFIX02"])");

  auto prompt = Post("/api/settings/barcode-symbology", cashier_token_, {{"id", "CODE39"}, {"enabled", "1"}});
  EXPECT_NE(prompt.body.find("Accept barcodes of type Code 39."), std::string::npos) << prompt.body;
}

TEST_F(SettingsCardsTest, TwoCardSavesAtOnceKeepBothValues) {
  for (int round = 0; round < 20; ++round) {
    std::string minutes = round % 2 ? "5" : "15", mode = round % 2 ? "all_filter_chips" : "category_tabs";
    PostBothAtOnce(manager_token_, {"/api/settings/idle-lock", "minutes", minutes},
                   {"/api/settings/browsing-mode", "mode", mode});
    ASSERT_EQ(Stored("auth.idle_lock_minutes"), minutes) << round;
    ASSERT_EQ(Stored("sale.browsing_mode"), mode) << round;
    RuntimeState s = deps_.CurrentState();
    ASSERT_EQ(s.IdleLockMinutes, std::stoll(minutes));
    ASSERT_EQ(s.BrowsingMode, mode);
  }
}

}  // namespace
}  // namespace cv::pages::settingscreens

// The directive frame's guards and the device facts over a real database and
// the page layer's shared dependencies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pages/clouddirectives/device_facts.h"
#include "internal/pages/clouddirectives/services.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/diagnostics/session.h"
#include "internal/l10n/locale.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/pluginreg/install_status_repo.h"
#include "internal/settings/agent_settings.h"
#include "internal/settings/store.h"

namespace cv::clouddirectives {
namespace {

// Gives each test a fresh database with the shared dependencies set on top of it. No primary URL
// is stored, so every test starts as a main till and becomes an additional one by storing
// sync.primary_url.
class DirectiveFrame : public ::testing::Test {
 protected:
  DirectiveFrame() {
    // The deleter does nothing because fx_ owns the database; a normal one would free it twice.
    // fx_ is declared before deps_, so it is ready when this body runs and is destroyed after
    // deps_.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    pages::RuntimeState s;
    s.Currency = "EUR";
    s.Country = "de";
    s.IdleLockMinutes = 7;
    // Deliberately neither of the known modes, so the settings test can show that an unknown one
    // is reported as "kiosk".
    s.KioskPaymentMode = "??";
    deps_.SetState(s);
  }
  // A failed ASSERT leaves only this helper, not the test that called it, which then runs on with
  // the setting missing.
  void Put(std::string_view k, std::string_view v) { ASSERT_TRUE(deps_.Settings->Set(ctx_, k, v)); }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
  pages::PluginServices plugins_;
  pages::SaleServices sale_services_;
};

// Looks at the rule from two sides: whether a key counts as local to a till, and whether the guard
// refuses it. The table mixes keys with the same prefix, such as marketplace.store_id and
// marketplace.device_id, so a rule by prefix alone would fail.
TEST_F(DirectiveFrame, AnAdditionalTillTakesOnlyTillLocalSettingsFromTheCloud) {
  struct Case {
    const char* key;
    bool local;
  } cases[] = {
      {"printer.receipt_policy", true}, {"fiscal.pending_sign_retries", true}, {"fiscal.mode", false},
      {"store.name", false},            {"themes", true},                      {"", false},
      {"marketplace.store_id", false},  {"marketplace.device_id", true},       {"customers.phone_e164_region", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tillLocalSetting(c.key), c.local) << c.key;
    // No primary URL is stored yet, so the guard lets every key through, the shop-wide and the
    // empty one included.
    EXPECT_TRUE(refuseShopWideDirectiveOnAdditionalTill(ctx_, deps_, c.key)) << "a main till takes " << c.key;
  }
  // From here on the same dependencies describe an additional till: the local printer key still
  // passes, and the shop's name is refused with a message that carries the primary's address.
  Put("sync.primary_url", "https://10.0.0.1:8080");
  EXPECT_TRUE(refuseShopWideDirectiveOnAdditionalTill(ctx_, deps_, "printer.receipt_policy"));
  auto refused = refuseShopWideDirectiveOnAdditionalTill(ctx_, deps_, "store.name");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this data is primary-wins synced; make this change on the shop's primary till (https://10.0.0.1:8080)");
}

// The till is unregistered throughout. Once it also has a primary URL the answer changes to the
// one about the primary till, which shows that the role is checked before the registration.
TEST_F(DirectiveFrame, TheSigningDeviceReadyDirectiveIsTheMainTillsAndNeedsTheCloud) {
  auto services = buildCloudServices(deps_, plugins_, sale_services_, nullptr, nullptr);
  ASSERT_TRUE(services.Settings);
  auto unregistered = services.Settings->FiscalTSEReady(ctx_);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "till is not registered with the cloud");
  Put("sync.primary_url", "https://10.0.0.1:8080");
  auto additional = services.Settings->FiscalTSEReady(ctx_);
  ASSERT_FALSE(additional);
  EXPECT_NE(additional.error().message().find("primary till"), std::string::npos) << additional.error();
}

// The cloud's plug-in install goes to the plug-ins page's installer, which
// keeps its own refusals: a till without the configuration to install, and
// an additional till, which takes its plug-ins from the main till.
TEST_F(DirectiveFrame, APluginInstallFromTheCloudKeepsTheInstallersRefusals) {
  auto services = buildCloudServices(deps_, plugins_, sale_services_, nullptr, nullptr);
  ASSERT_TRUE(services.Plugins);
  auto unconfigured = services.Plugins->InstallPlugin(ctx_, "listing-1");
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().message(), "plugin installs are not available on this till");
  config::Config cfg;
  // deps_ only borrows this local configuration. It is needed so that the refusal for a missing
  // configuration no longer applies and the one for an additional till can be seen.
  deps_.Cfg = &cfg;
  Put("sync.primary_url", "https://10.0.0.1:8080");
  auto additional = services.Plugins->InstallPlugin(ctx_, "listing-1");
  ASSERT_FALSE(additional);
  EXPECT_EQ(additional.error().message(), "this till follows a main till: plugins come from it");
  // Cleared before cfg goes out of scope, so that deps_ does not keep a dangling pointer.
  deps_.Cfg = nullptr;
}

// True means refused. 1600 is refused for Germany in either position, as the first rate or as the
// second, while the same number passes for "AT". The country " de " shows that neither case nor
// surrounding blanks let a rate slip through.
TEST_F(DirectiveFrame, GermanTaxRatesAreCheckedWhateverTheCountrysCase) {
  EXPECT_FALSE(taxRateRefused("DE", 1900, 700));
  EXPECT_TRUE(taxRateRefused("DE", 1600, std::nullopt));
  EXPECT_TRUE(taxRateRefused("DE", 1900, 1600));
  EXPECT_TRUE(taxRateRefused(" de ", 1600, std::nullopt));
  EXPECT_FALSE(taxRateRefused("AT", 1600, 1600));
  auto services = buildCloudServices(deps_, plugins_, sale_services_, nullptr, nullptr);
  // The guard takes no country argument; it works with the one in the runtime state, which the
  // fixture sets in lower case.
  EXPECT_TRUE(services.Guards->TaxRateRefused(1600, std::nullopt)) << "the shop's country is \"de\"";
  EXPECT_FALSE(services.Guards->TaxRateRefused(1070, 0));
}

// Revokes the same session twice, first in a transaction that is rolled back and then in one that
// is committed. Only the second may leave an audit row, which proves that the entry is written
// through the directive's transaction. A session that is not active is still answered as a
// success.
TEST_F(DirectiveFrame, ARevokedDiagnosticSessionIsAuditedInTheDirectivesTransaction) {
  auto services = buildCloudServices(deps_, plugins_, sale_services_, nullptr, nullptr);
  ASSERT_TRUE(services.Settings);
  auto tx = fx_->db().Begin(ctx_);
  ASSERT_TRUE(tx);
  auto r = services.Settings->DiagnosticModeRevoke(ctx_, *tx, "sess-1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "diagnostic session sess-1 was not active locally (already stopped)");
  ASSERT_TRUE(tx->Rollback());
  // The fallback of -1 keeps a failed query from passing as a count of zero.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM audit_log WHERE action = 'diagnostics_revoked'")
                .Get<int64_t>()
                .value_or(-1),
            0)
      << "rolled back with the directive";
  tx = fx_->db().Begin(ctx_);
  ASSERT_TRUE(services.Settings->DiagnosticModeRevoke(ctx_, *tx, "sess-1"));
  ASSERT_TRUE(tx->Commit());
  std::string actor, entity, data, at;
  ASSERT_TRUE(fx_->db()
                  .QueryRow(ctx_, "SELECT actor_id, entity_id, data_json, created_at FROM audit_log WHERE action = ?",
                            "diagnostics_revoked")
                  .Scan(actor, entity, data, at));
  EXPECT_EQ(actor, "system");
  EXPECT_EQ(entity, "sess-1");
  // Compared as parsed JSON, so neither the order of the keys nor the spacing in the stored text
  // matters.
  EXPECT_EQ(nlohmann::json::parse(data), nlohmann::json({{"session_id", "sess-1"}, {"via", "cloud"}}));
  // A time in whole seconds such as 2026-12-19T10:00:00Z has exactly 20 characters; fractions of a
  // second or a numeric offset would fail here.
  EXPECT_TRUE(at.ends_with("Z") && at.size() == 20) << at;
}

// Covers both passes of the report: values corrected from the runtime state, the cut of a long
// text that is read-only for the cloud, and the exact set of keys that leaves the till.
TEST_F(DirectiveFrame, TheTillSettingsReportTheValuesTheTillUses) {
  Put("catalog_pre_pack_unit_price_enabled", "true");
  Put("store.name", std::string(199, 'a') + "éé");  // 203 bytes, the cut falls inside the first é
  Put("marketplace.telemetry_opt_in", "1");
  auto report = tillSettingsReportFor(ctx_, deps_, settings::AgentSettings());
  EXPECT_EQ(report["auth.idle_lock_minutes"], "7") << "the running value, not an empty text";
  EXPECT_EQ(report["store.report_retention_mode"], "till");
  EXPECT_EQ(report["catalog_pre_pack_unit_price_enabled"], "0") << "only \"1\" is on";
  // A plain cut at 200 bytes would keep half of the first é, so the whole character is dropped and
  // 199 bytes remain.
  EXPECT_EQ(report["store.name"], std::string(199, 'a'));
  EXPECT_EQ(report["kiosk.payment_mode"], "kiosk");
  EXPECT_EQ(report["store.currency"], "EUR");
  EXPECT_EQ(report["store.locale"], l10n::DefaultLocale());
  // The cloud may set 20 of them; 7 more it may only read.
  std::vector<std::string> keys;
  // The map hands out its keys in byte order, so the list below has to be sorted the same way. The
  // lookups with [] above would insert a missing key, but with an empty value, which their own
  // comparisons reject.
  for (const auto& kv : report) keys.push_back(kv.first);
  // The list is complete on purpose: a setting that becomes readable or writable for the cloud
  // makes this fail until it is added here.
  std::vector<std::string> want = {
      "auth.idle_lock_minutes", "barcode_enabled_symbologies", "catalog_import_barcode_from_sku_default",
      "catalog_pre_pack_unit_price_enabled", "invoice.seller_address", "invoice.seller_name", "invoice.seller_vat_no",
      "kiosk.idle_reset_seconds", "kiosk.payment_mode", "marketplace.telemetry_opt_in", "payments.default_method",
      "pos.allow_negative_inventory", "printer.receipt_policy", "receipt.footer", "receipt.header1", "receipt.header2",
      "receipt.header3", "sale.browsing_mode", "sale.display_no_scheme", "sale.order_type_prompt", "shop.type",
      "store.currency", "store.currency_display", "store.locale", "store.name", "store.report_retention_mode",
      "store.staff_locales"};
  EXPECT_EQ(keys, want);
  // These settings must stay out of the report. count is used because [] would add the key it asks
  // for.
  for (const char* never : {"registration.stopped", "update.auto_enabled", "notices.enabled"}) {
    EXPECT_EQ(report.count(never), 0u) << never;
  }
}

TEST_F(DirectiveFrame, ProblemsAreTheNewestTwentyThenFailedInstallsWithTheirTextsCut) {
  pluginreg::InstallStatusRepo installs;
  // Three failed installs, one more than the smaller run below has room for. The first has no
  // plug-in name, so its message must fall back on the listing id.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(installs.Upsert(ctx_, fx_->db(),
                                {.ListingID = "l" + std::to_string(i),
                                 .PluginName = i == 0 ? "" : "Plug " + std::to_string(i),
                                 .State = "failed",
                                 .MessageKey = "plugins.error.download",
                                 .UpdatedAt = "2026-12-19T10:00:00Z"}));
  }
  // Starts each run from an empty problem log and writes n warnings. Number 0, the oldest, carries
  // 300 extra characters so that it has to be cut.
  auto problems = [&](int n) {
    logging::ResetProblemsForTest();
    for (int i = 0; i < n; ++i) logging::L().Warnf("problem {} {}", i, i == 0 ? std::string(300, 'x') : "");
    return collectProblems(ctx_, deps_);
  };
  // 25 warnings exceed the limit of 20 by themselves, so no failed install may appear.
  auto many = problems(25);
  ASSERT_EQ(many.size(), 20u);
  for (const auto& p : many) EXPECT_FALSE(p["msg"].get<std::string>().starts_with("plugin install failed"));
  // 18 warnings leave two places, which go to the first two of the three failed installs.
  auto few = problems(18);
  ASSERT_EQ(few.size(), 20u);
  // With the newest first, warning 0 is the last of the 18 and sits at index 17; the installs
  // follow at 18 and 19.
  std::string first = few[17]["msg"];  // the oldest problem comes last
  EXPECT_EQ(first.size(), 200u + std::string("…").size());
  EXPECT_TRUE(first.ends_with("…"));
  EXPECT_EQ(few[18]["level"], "ERROR");
  EXPECT_EQ(few[18]["msg"], "plugin install failed: l0 (plugins.error.download)");
  EXPECT_EQ(few[19]["msg"], "plugin install failed: Plug 1 (plugins.error.download)");
  // The problem log is shared by the whole process, so it is emptied again for the tests that run
  // after this one.
  logging::ResetProblemsForTest();
}

TEST_F(DirectiveFrame, OnlyTheMainTillReportsItsDirectiveKey) {
  auto key = std::make_shared<directivekey::Store>(fx_->dir() + "/secrets/directive-x25519.key");
  // No gates are passed, so the reports that depend on them do not appear in the expected keys.
  auto main = DeviceExtra(ctx_, deps_, key.get());
  std::vector<std::string> keys;
  for (auto it = main.begin(); it != main.end(); ++it) keys.push_back(it.key());
  // Compared in order, since the object keeps the order of insertion. The country, LAN address and
  // shop name are missing because their reports return nothing with this fixture.
  std::vector<std::string> want = {"theme",    "themes",        "problems",    "till_settings", "till_setting_options",
                                   "currency", "currency_decimals", "tax_rate_bp", "tax_inclusive", "locale",
                                   "self_order", "kiosk_pinned", "peripherals", "directive_key", "guest_tables"};
  EXPECT_EQ(keys, want);
  // The key is asked again and must name the same kid, so the id sent to the cloud is a stable
  // one.
  EXPECT_EQ(main["directive_key"]["kid"], key->Report()->at("kid"));
  EXPECT_EQ(main["currency_decimals"], 2);

  // The same dependencies and the same key store now belong to an additional till, so only the
  // role can explain the missing keys.
  Put("sync.primary_url", "https://10.0.0.1:8080");
  auto replica = DeviceExtra(ctx_, deps_, key.get());
  EXPECT_FALSE(replica.contains("directive_key"));
  EXPECT_FALSE(replica.contains("guest_tables"));
  EXPECT_TRUE(replica.contains("peripherals")) << "every till reports its peripherals";
}

}  // namespace
}  // namespace cv::clouddirectives

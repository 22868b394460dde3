#include "internal/pages/fiscalscreens/fiscal_device_page.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/fiscal/market_rules.h"
#include "internal/fiscal/records_repo.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/errors.h"
#include "internal/pages/fiscalscreens/fiscal_api.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/fiscal_device_market.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pluginreg/settings_repo.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::fiscalscreens {

namespace {

const std::string kPage = "/fiscal-device";

bool storedTrue(const Context& ctx, const Deps& deps, const std::string& key) {
  auto v = deps.Settings->Get(ctx, key);
  return v && *v && signing::settingIsTrue(**v);
}

std::string orDefault(std::string v, std::string_view fallback) { return v.empty() ? std::string(fallback) : v; }

void page(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "settings")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  bool configured = false, system_of_record = false;
  int64_t today = 0;
  if (deps.Settings) {
    configured = storedTrue(ctx, deps, fiscal::SigningDeviceConfiguredKey(deps.CurrentState().Country));
    system_of_record = storedTrue(ctx, deps, "fiscal.system_of_record");
  }
  fiscal::FiscalRecordsRepo records;
  auto latest = records.LatestFiscalDeviceReceipt(ctx, *deps.Db);
  if (!latest) return render::RenderError(w, r, 500, "fiscaldevice.error.server", latest.error());
  if (deps.Settings) {
    auto n = records.CountFiscalDeviceReceiptsSince(ctx, *deps.Db, businessDayStart(ctx, deps));
    if (n) today = *n;
  }
  tmpl::Value last;
  if (*latest) {
    const auto& d = **latest;
    last = tmpl::Value(tmpl::Map{{"ReceiptNo", tmpl::Value(d.ReceiptNo)},
                                 {"ReceiptKind", tmpl::Value(d.ReceiptKind)},
                                 {"Serial", tmpl::Value(orDefault(d.Serial, "—"))},
                                 {"ZNo", tmpl::Value(d.ZNo ? std::to_string(d.ZNo) : std::string("—"))},
                                 {"At", tmpl::Value(d.IssuedAt.empty() ? d.CreatedAt : d.IssuedAt)}});
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.fiscal_device").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"pluginID", tmpl::Value(std::string(kFiscalDevicePluginID))},
                 {"pluginActive", tmpl::Value(fiscalDevicePluginActive(ctx, deps))},
                 {"marketActive", tmpl::Value(fiscalDeviceMarketActive(ctx, deps))},
                 {"driver", tmpl::Value(orDefault(fiscalDeviceSetting(ctx, deps, "okc.driver"), "bridge"))},
                 {"host", tmpl::Value(orDefault(fiscalDeviceSetting(ctx, deps, "okc.host"), "127.0.0.1"))},
                 {"port", tmpl::Value(orDefault(fiscalDeviceSetting(ctx, deps, "okc.port"), "4711"))},
                 {"maker", tmpl::Value(orDefault(fiscalDeviceSetting(ctx, deps, "okc.maker"), "—"))},
                 {"configured", tmpl::Value(configured)},
                 {"systemOfRecord", tmpl::Value(system_of_record)},
                 {"latest", std::move(last)},
                 {"countToday", tmpl::Value(today)},
                 {"msgKey", tmpl::Value(l10n::queryBannerKey(r, "msg"))}};
  renderAdminDestination(w, r, deps, "ui/pages/fiscal_device.html", tmpl::Value(std::move(data)), kPage);
}

// Confirm ("true") or unpair ("false"): the owner's right, the Turkish
// market, then the shop-wide write.
void setConfigured(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool confirm) {
  if (!requirePage(deps, w, r, "settings")) return;
  if (!canPerform(deps, r, "fiscal_tse_override")) {
    return render::RenderError(w, r, 403, "fiscaldevice.error.owner_required");
  }
  const Context& ctx = r.context();
  if (!fiscalDeviceMarketActive(ctx, deps)) return render::RenderError(w, r, 404, "fiscaldevice.error.not_found");
  if (!deps.Settings) return render::RenderError(w, r, 500, "fiscaldevice.error.server");
  const std::string actor = settingsActorID(r);
  elevationCheck who{.Outcome = elevationOutcome::kAllowed, .ActorID = actor};
  const std::string key = fiscal::SigningDeviceConfiguredKey(deps.CurrentState().Country);
  if (auto st = saveShopSettings(ctx, deps, {{key, confirm ? "true" : "false"}}, who); !st) {
    if (respondSettingsSyncPage(w, r, st.error())) return;
    if (answerPageIfNoSpace(w, r, st.error(), "fiscal device")) return;
    return render::RenderError(w, r, 500, "fiscaldevice.error.server", st.error());
  }
  const char* action = confirm ? "fiscal_device_confirmed" : "fiscal_device_unpaired";
  auto audited = audit::AuditRepo().InsertAudit(
      ctx, *deps.Db,
      {.ActorID = actor, .EntityType = "fiscal_device", .EntityID = "till", .Action = action,
       .CreatedAt = FormatRFC3339Local(clock::Now())},
      confirm ? nlohmann::json{{"source", "manual"}} : nlohmann::json());
  if (!audited) logging::L().Warnf("fiscal device: audit {}: {}", action, audited.error());
  w.header().Set("Location", kPage + "?msg=fiscaldevice.msg." + (confirm ? "confirmed" : "unpaired"));
  w.WriteHeader(303);
}

}  // namespace

std::string fiscalDeviceSetting(const Context& ctx, const Deps& deps, std::string_view key) {
  if (!deps.Db) return {};
  auto got = pluginreg::PluginSettingsRepo().GetPluginSetting(ctx, *deps.Db, kFiscalDevicePluginID, key, {});
  if (!got || !got->found) return {};
  std::string_view v = TrimSpace(got->value);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

void registerFiscalDeviceTR(auth::Router& router, const Deps& deps) {
  router.Handle("GET /fiscal-device", bindDeps(deps, page), auth::kSignedInRoute);
  router.Handle(
      "POST /api/fiscal-device/confirm",
      [&deps](http::ResponseWriter& w, http::Request& r) { setConfigured(w, r, deps, true); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/fiscal-device/unpair",
      [&deps](http::ResponseWriter& w, http::Request& r) { setConfigured(w, r, deps, false); }, auth::kSignedInRoute);
}

}  // namespace cv::pages::fiscalscreens

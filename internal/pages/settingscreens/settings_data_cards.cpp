#include "internal/pages/settingscreens/settings_data_cards.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/history/history_repo.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/report_retention.h"
#include "internal/pages/settingscreens/settings_state.h"
#include "internal/pages/settingscreens/tax_autoinstall.h"
#include "internal/pages/till_role.h"
#include "internal/pages/signing/fiscal_upkeep.h"
#include "internal/pages/signing/tse_identity.h"
#include "internal/reports/reports_repo.h"
#include "internal/settings/store.h"
#include "internal/pages/export_plugins.h"
#include "platform/http/http.h"

namespace cv::pages::settingscreens {

namespace {

std::string today() { return FormatRFC3339Local(clock::Now()).substr(0, 10); }

// A stored time or date as the local calendar day; "" for none, the text as
// it stands when it reads as neither.
std::string localDay(std::string_view stored, std::string_view locale) {
  if (TrimSpace(stored).empty()) return {};
  if (auto t = l10n::ParseStoredTime(stored)) return l10n::FormatDate(l10n::ZonedTime::Local(t->time), locale);
  if (auto d = l10n::ParseStoredDate(stored)) return l10n::FormatDate(*d, locale);
  return std::string(stored);
}

// The same day as the date field's value (YYYY-MM-DD); "" when it is not one.
std::string isoDay(std::string_view stored) {
  if (auto t = l10n::ParseStoredTime(stored)) return FormatRFC3339Local(t->time).substr(0, 10);
  if (l10n::ParseStoredDate(stored)) return std::string(TrimSpace(stored));
  return {};
}

tmpl::List resetBatchRows(const Context& ctx, const Deps& deps, std::string_view locale) {
  tmpl::List out;
  auto batches = history::HistoryRepo().ListResetBatches(ctx, *deps.Db);
  if (!batches) {
    logging::L().Errorf("list reset batches: {}", batches.error());
    return out;
  }
  for (const auto& b : *batches) {
    auto at = l10n::ParseStoredTime(b.CreatedAt);
    std::string created = at ? l10n::FormatDateTime(l10n::ZonedTime::Local(at->time), locale) : b.CreatedAt;
    // The retention window ends on a calendar day, which the route names in UTC too.
    std::string kept = b.RetainedUntil == Time{} ? std::string()
                                                 : l10n::FormatDate(l10n::ZonedTime::UTC(b.RetainedUntil), locale);
    out.push_back(tmpl::Map{
        {"ID", tmpl::Value(b.ID)},
        {"CreatedAt", tmpl::Value(created)},
        {"SalesCount", tmpl::Value(b.SalesCount)},
        {"SalesText", tmpl::Value(l10n::TM(locale, "settings.data.archive_sales",
                                            {{"count", msgfmt::Value(b.SalesCount)}}))},
        {"Purgeable", tmpl::Value(b.Purgeable)},
        {"RetainedUntilDisplay", tmpl::Value(kept)},
        {"RetainedText", tmpl::Value(kept.empty() ? std::string()
                                                  : l10n::TM(locale, "settings.data.archive_kept_until",
                                                              {{"date", msgfmt::Value(kept)}}))}});
  }
  return out;
}

tmpl::List pendingPluginRows(const Context& ctx, const Deps& deps, std::string_view locale) {
  tmpl::List out;
  auto list = loadPendingBasePlugins(ctx, deps);
  if (!list) return out;
  const std::optional<taxAutoInstallStatus> tax = loadTaxAutoInstallStatus(ctx, deps);
  for (const auto& e : *list) {
    std::string label = e.CanonicalType == "tax"
                            ? l10n::TM(locale, "settings.data.pending_tax", {{"market", msgfmt::Value(e.Market)}})
                            : l10n::TM(locale, "settings.data.pending_language", {{"locale", msgfmt::Value(e.Locale)}});
    tmpl::Map row{{"Type", tmpl::Value(e.CanonicalType)},
                  {"Locale", tmpl::Value(e.Locale)},
                  {"Market", tmpl::Value(e.Market)},
                  {"Label", tmpl::Value(label)}};
    // The market's tax plug-in that installs by itself says where its
    // install stands, and removing it is confirmed first: it is then never
    // installed automatically again.
    if (e.CanonicalType == "tax" && !e.Market.empty() && !e.Prompted) {
      bool same_market = tax && EqualFoldASCII(TrimSpace(tax->Market), TrimSpace(e.Market));
      std::optional<taxAutoInstallStatus> own = same_market ? tax : std::nullopt;
      if (auto chip = taxChipViewOf(own, locale)) row["Chip"] = tmpl::Value(taxChipValue(*chip));
      row["Confirm"] = tmpl::Value(
          sprintfKey(locale, "settings.plugins.dismiss_tax_pending_confirm", taxAutoInstallPluginName(own, locale)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

tmpl::Map tseBlockData(const signing::tseProvisioningState& record, const tseProvisioningView& view, std::string_view locale) {
  std::string text = view.ReasonKey.empty()
                         ? l10n::T(locale, view.MessageKey).str()
                         : l10n::Tf(locale, view.MessageKey, l10n::T(locale, view.ReasonKey).str());
  return tmpl::Map{{"Message", tmpl::Value(text)},
                   {"Retryable", tmpl::Value(tseRetryable(record))},
                   {"CanDismiss", tmpl::Value(tseCanDismiss(record))}};
}

}  // namespace

void addRetentionCard(tmpl::Map& data, const Context& ctx, const Deps& deps, std::string_view locale,
                      std::string_view stored_mode) {
  // Anything but the three modes prunes as "till" does, so the card says so.
  std::string mode(TrimSpace(stored_mode));
  if (mode != "cloud" && mode != "both") mode = "till";
  tmpl::List modes;
  for (std::string_view m : {"till", "cloud", "both"}) {
    std::string key = "settings.retention.mode_" + std::string(m);
    modes.push_back(tmpl::Map{{"Value", tmpl::Value(std::string(m))},
                              {"Label", tmpl::Value(l10n::T(locale, key).str())},
                              {"Hint", tmpl::Value(l10n::T(locale, key + "_hint").str())},
                              {"Selected", tmpl::Value(m == mode)}});
  }
  data["reportRetentionMode"] = tmpl::Value(mode);
  data["reportRetentionModes"] = tmpl::Value(std::move(modes));

  reports::ReportArchiveCoverage coverage;
  if (deps.Db) {
    auto got = reports::ReportsRepo().ReportArchiveCoverage(ctx, *deps.Db);
    if (got) {
      coverage = *got;
    } else {
      logging::L().Errorf("report archive coverage: {}", got.error());
    }
  }
  std::string earliest = localDay(coverage.Earliest, locale), latest = localDay(coverage.Latest, locale);
  data["reportArchiveCoverage"] = tmpl::Map{
      {"Earliest", tmpl::Value(earliest)},
      {"Latest", tmpl::Value(latest)},
      {"Count", tmpl::Value(coverage.Count)},
      {"Text", tmpl::Value(coverage.Count == 0
                               ? l10n::T(locale, "settings.retention.archive_empty").str()
                               : l10n::TM(locale, "settings.retention.archive_coverage",
                                           {{"count", msgfmt::Value(coverage.Count)},
                                            {"from", msgfmt::Value(earliest)},
                                            {"to", msgfmt::Value(latest)}}))}};

  reportArchiveCloudStatus cloud = deps.Db ? loadReportArchiveCloudStatus(ctx, deps, mode) : reportArchiveCloudStatus{};
  data["reportArchiveCloud"] = tmpl::Map{
      {"Show", tmpl::Value(cloud.Show)},
      {"Pending", tmpl::Value(cloud.Pending)},
      {"Refused", tmpl::Value(cloud.Refused)},
      {"PendingText", tmpl::Value(l10n::TM(locale, "settings.retention.pending_uploads",
                                            {{"count", msgfmt::Value(cloud.Pending)}}))}};

  std::string to = today();
  std::string from = isoDay(coverage.Earliest);
  data["retentionExportFrom"] = tmpl::Value(from.empty() || from > to ? to : from);
  data["retentionExportTo"] = tmpl::Value(to);
}

void addDataCard(tmpl::Map& data, const Context& ctx, const Deps& deps, const PluginServices& plugins, http::Request& r,
                 std::string_view locale) {
  bool can = canPerform(deps, r, "data_management");
  data["canManageData"] = tmpl::Value(can);
  data["resetBatches"] = tmpl::Value(can && deps.Db ? resetBatchRows(ctx, deps, locale) : tmpl::List{});
  tmpl::List entries;
  if (can) {
    auto listed = listExportEntries(ctx, plugins);
    if (!listed) logging::L().Errorf("list export entries: {}", listed.error());
    for (const auto& e : listed ? *listed : std::vector<ExportEntry>{}) {
      entries.push_back(tmpl::Map{{"Key", tmpl::Value(e.Key)},
                                  {"Label", tmpl::Value(e.Label.empty() ? e.Key : e.Label)},
                                  {"PluginID", tmpl::Value(e.PluginID)}});
    }
  }
  data["exportEntries"] = tmpl::Value(std::move(entries));
  data["dataExportFrom"] = tmpl::Value(today().substr(0, 8) + "01");
  data["dataExportTo"] = tmpl::Value(today());
  data["pendingBasePlugins"] = tmpl::Value(pendingPluginRows(ctx, deps, locale));
  data["taxPluginTile"] = taxPluginTile(ctx, deps, r, locale);

  data["tseFollowsMain"] = tmpl::Value(!ownTillRole(ctx, deps).empty());
  auto record = deps.Settings ? signing::loadTSEProvisioningState(ctx, deps) : Result<std::optional<signing::tseProvisioningState>>{};
  if (!record) logging::L().Errorf("signing-device provisioning state: {}", record.error());
  auto view = record ? tseProvisioningViewFor(*record) : std::nullopt;
  if (view) data["tseProvisioning"] = tseBlockData(**record, *view, locale);
  // A market that must sign without a working signer is told so, with the way to one.
  auto missing = signing::missingFiscalSigner(ctx, deps, deps.CurrentState().Country);
  if (!missing) logging::L().Errorf("settings: fiscal signer check: {}", missing.error());
  data["fiscalSignerMissing"] = tmpl::Value(missing && *missing);
  data["fiscalSignerInstall"] = tmpl::Value(deps.Routes && deps.Routes->Serves("/plugins"));
  // So is a market whose takeaway rates a tax plug-in must switch without one.
  auto no_switcher = signing::missingTaxRateSwitcher(ctx, deps, deps.CurrentState().Country);
  if (!no_switcher) logging::L().Errorf("missing-tax-rate-switcher check: {}", no_switcher.error());
  data["missingTaxRateSwitcher"] = tmpl::Value(no_switcher && *no_switcher);
}

std::optional<tseProvisioningView> tseProvisioningViewFor(const std::optional<signing::tseProvisioningState>& record) {
  if (!record) return std::nullopt;
  const std::string& s = record->Status;
  if (s == "awaiting_ready") return tseProvisioningView{"settings.tse.awaiting_ready", ""};
  if (s == "pending_kickoff") return tseProvisioningView{"settings.tse.pending_kickoff", ""};
  if (s == "credential_failed") return tseProvisioningView{"settings.tse.credential_failed", ""};
  if (s == "kickoff_rejected") {
    const std::string& code = record->ErrorCode;
    std::string reason = code == "not_configured"    ? "settings.tse.reason.not_configured"
                         : code == "invalid_request" ? "settings.tse.reason.invalid_request"
                                                     : "settings.tse.reason.rejected";
    return tseProvisioningView{"settings.tse.kickoff_rejected", reason};
  }
  return std::nullopt;
}

bool tseRetryable(const signing::tseProvisioningState& record) {
  return record.Status == "kickoff_rejected" || record.Status == "credential_failed";
}

bool tseCanDismiss(const signing::tseProvisioningState& record) {
  return !fiscalHardGate(record.Country);
}

void renderTSEProvisioningBlock(http::ResponseWriter& w, http::Request& r,
                                const std::optional<signing::tseProvisioningState>& record) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  auto view = tseProvisioningViewFor(record);
  if (!view) return w.WriteHeader(200);
  std::string locale = l10n::RequestLocale(r);
  auto html = renderPartialText(w, r, "ui/partials/tse_provisioning_block.html", "tse_provisioning_block",
                                tmpl::Map{{"tseProvisioning", tmpl::Value(tseBlockData(*record, *view, locale))},
                                          {"tseRetryable", tmpl::Value(tseRetryable(*record))},
                                          {"tseCanDismiss", tmpl::Value(tseCanDismiss(*record))}});
  if (!html) {
    logging::L().Errorf("settings: render signing-device block: {}", html.error());
    return http::PlainError(w, "could not save", 500);
  }
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::pages::settingscreens

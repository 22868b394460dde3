/*
 * Answers "GET /import" by gathering what each card needs into one template map and rendering it,
 * whole or as the "content" block alone. Permission and the join's redirect are settled first, so
 * a request that is sent elsewhere costs no card reads. The system importers, the last import and
 * the sample state are read separately: a failed read is logged and takes away only its own card
 * or notice. The registered route keeps a reference to the Deps, which must therefore outlive the
 * router.
 */
#include "internal/pages/importscreens/import_page.h"

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/l10n/dateformat.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/importscreens/sample_data.h"
#include "internal/pages/importscreens/system_import.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::importscreens {

namespace {

constexpr std::string_view kImportPermission = "import_export";
const std::string kImportPageFile = "ui/pages/import.html";

// Without a route table each path counts as served, so links are not held back.
bool served(const Deps& deps, std::string_view href) { return !deps.Routes || deps.Routes->Serves(href); }

// The card of the importers that read another system; hidden whole when the
// list of them cannot be read. Links lead only to pages this till serves.
void addSystemCard(const Context& ctx, const Deps& deps, std::string_view locale, bool can_manage_plugins,
                   tmpl::Map& data) {
  // A failed read and an empty list differ: the failure sets showSystemCard to false, while an
  // empty list still shows the card with no importers in it.
  auto entries = importSystemEntries(ctx, deps, locale);
  if (!entries) logging::L().Errorf("import page: list API importers: {}", entries.error());
  tmpl::List list;
  for (const auto& e : entries ? *entries : std::vector<importSystemEntry>{}) {
    tmpl::List secrets;
    for (const auto& s : e.Secrets) {
      secrets.push_back(tmpl::Value(
          tmpl::Map{{"Key", tmpl::Value(s.Key)}, {"Label", tmpl::Value(s.Label)}, {"Set", tmpl::Value(s.Set)}}));
    }
    const std::string settings = "/plugins/" + e.PluginID + "/settings";
    // An empty SettingsHref means no link, either because the user may not manage plug-ins or
    // because the route is not served. The two Vals strings differ only in mode; building them
    // with the JSON library escapes quotes inside an id or key.
    list.push_back(tmpl::Value(tmpl::Map{
        {"PluginID", tmpl::Value(e.PluginID)},
        {"Key", tmpl::Value(e.Key)},
        {"Name", tmpl::Value(e.Name)},
        {"Secrets", tmpl::Value(std::move(secrets))},
        {"SettingsHref", tmpl::Value(can_manage_plugins && served(deps, settings) ? settings : std::string())},
        {"PreviewVals", tmpl::Value(nlohmann::ordered_json{{"plugin_id", e.PluginID}, {"entry_key", e.Key}, {"mode", "preview"}}.dump())},
        {"CommitVals", tmpl::Value(nlohmann::ordered_json{{"plugin_id", e.PluginID}, {"entry_key", e.Key}, {"mode", "commit"}}.dump())}}));
  }
  const std::string store = "/plugins/store?type=import";
  data.emplace("showSystemCard", tmpl::Value(entries.has_value()));
  data.emplace("systemImporters", tmpl::Value(std::move(list)));
  data.emplace("getImporterHref", tmpl::Value(can_manage_plugins && served(deps, store) ? store : std::string()));
}

// The last catalogue import's outcome, from its audit row: a commit goes on
// when its client leaves (a closed tab, a lost connection), and this is
// where the person reads what it made. Nothing when there was none.
std::optional<tmpl::Map> lastImport(const Context& ctx, const Deps& deps, std::string_view locale) {
  auto entries = audit::AuditRepo().ListAudit(
      ctx, *deps.Db, audit::AuditFilters{.EntityType = "catalog", .Action = "import", .Limit = 20});
  if (!entries) {
    logging::L().Errorf("import page: read the last import: {}", entries.error());
    return std::nullopt;
  }
  // The first row whose action is exactly "import" decides. Rows of longer names such as
  // "import_photos" are passed over, as they carry other data.
  for (const audit::AuditEntry& e : *entries) {
    if (e.Action != "import") continue;
    // With exceptions off, broken JSON comes back as a discarded value, which is no object. The
    // notice is then dropped; an older import is not shown in its place.
    const nlohmann::json data = nlohmann::json::parse(e.DataJSON, nullptr, false);
    if (!data.is_object()) return std::nullopt;
    // A count that is missing, null, text or fractional reads as 0, so a row lacking a key still
    // gives a summary.
    auto count = [&](const char* key) { return data.value(key, nlohmann::json()).is_number_integer() ? data[key].get<int64_t>() : 0; };
    const int64_t created = count("created"), rows = count("rows"), warned = count("warned"), failed = count("failed");
    const bool stopped = data.value("stopped", false);
    // The summary's last number is the rows that made no item: 4 rows with 3 created gives 1.
    // Clean needs both no stop and no failed row; warnings alone leave it true.
    return tmpl::Map{
        {"Summary", tmpl::Value(l10n::Tf(locale, "import.last.summary", l10n::FormatStoredDateTime(e.CreatedAt, locale),
                                         created, rows, warned, rows - created))},
        {"Stopped", tmpl::Value(stopped)},
        {"Clean", tmpl::Value(!stopped && failed == 0)},
    };
  }
  return std::nullopt;
}

void importPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const JoinStepFn& step) {
  const bool fragment = render::IsFragmentSwap(w, r);
  // A swap gets a 403 with a message, because a redirect would be followed by the browser and put
  // the catalogue page inside the dialog. A whole page can simply be redirected.
  if (!canPerform(deps, r, kImportPermission)) {
    if (fragment) return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
    return http::Redirect(w, r, "/catalog", 303);
  }
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  const http::Values& q = r.query();
  const bool welcome = !fragment && q.Get("welcome") == "1";
  bool join_syncing = false;
  // The step is asked only in welcome mode with syncing=1, and an empty step function skips it.
  // kArrived leaves for the start page at once, kPending shows the waiting card, and kNone draws
  // the ordinary welcome.
  if (welcome && q.Get("syncing") == "1" && step) {
    JoinStep at = step(ctx, deps);
    if (at == JoinStep::kArrived) return http::Redirect(w, r, "/", 303);
    join_syncing = at == JoinStep::kPending;
  }

  // The sample values keep their defaults when the count fails; show_sample is what stops the
  // template from presenting them as a real count.
  bool show_sample = true;
  SampleState sample;
  if (auto state = sampleDataState(ctx, *deps.Db)) {
    sample = *state;
  } else {
    logging::L().Errorf("import page: count sample data: {}", state.error());
    show_sample = false;
  }
  const bool replica = !deps.SyncPrimaryURL(ctx).empty();
  // The photo card and the link to it exclude each other, and both need catalog_management. On a
  // replica the card still appears, with photosOnReplica telling the template to change it.
  const bool photos_mode = q.Get("mode") == "photos";
  const bool photos_allowed = canPerform(deps, r, "catalog_management");

  const bool can_manage_plugins = canPerform(deps, r, "plugin_management");
  tmpl::Map data{
      {"title", tmpl::Value(l10n::T(locale, "page.title.import").str())},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"InItemsShell", tmpl::Value(fragment)},
      {"welcome", tmpl::Value(welcome)},
      {"joinSyncing", tmpl::Value(join_syncing)},
      {"cloudPairFailed", tmpl::Value(welcome && q.Get("pairfail") == "1")},
      {"canRestoreBackup", tmpl::Value(canPerform(deps, r, "data_management"))},
      {"canManagePlugins", tmpl::Value(can_manage_plugins)},
      {"showPhotosCard", tmpl::Value(photos_mode && photos_allowed)},
      {"showPhotosLink", tmpl::Value(!photos_mode && photos_allowed)},
      {"photosOnReplica", tmpl::Value(replica)},
      {"showSampleCard", tmpl::Value(show_sample)},
      {"sampleItemCount", tmpl::Value(sample.Items)},
      {"sampleLoaded", tmpl::Value(sample.Loaded)},
      {"samplePresent", tmpl::Value(l10n::Tf(locale, "import.sample.present", sample.Items))},
      {"sampleOnReplica", tmpl::Value(replica)},
  };
  addSystemCard(ctx, deps, locale, can_manage_plugins, data);
  // lastImport and taxAutoInstall are put in the map only when there is something to tell, so the
  // template must cope with their absence.
  if (auto last = lastImport(ctx, deps, locale)) data.emplace("lastImport", tmpl::Value(std::move(*last)));
  if (auto chip = taxAutoInstallWelcomeChip(r, deps, welcome)) {
    data.emplace("taxAutoInstall", tmpl::Value(taxChipValue(*chip)));
  }
  // The same URL answers with a page or a fragment and shows state that changes between visits, so
  // no copy may be kept. The header must be set before rendering starts the body.
  w.header().Set("Cache-Control", "no-store");
  if (fragment) return render::RenderBlock(kImportPageFile, "content", tmpl::Value(std::move(data)))(w, r);
  render::Render(kImportPageFile, tmpl::Value(std::move(data)))(w, r);
}

}  // namespace

std::optional<taxChipView> taxAutoInstallWelcomeChip(http::Request& r, const Deps& deps, bool welcome) {
  // Welcome is tested first, so an ordinary visit makes no permission check here.
  if (!welcome || !canPerform(deps, r, "settings")) return std::nullopt;
  return taxAutoInstallChipView(r.context(), deps, l10n::RequestLocale(r));
}

void registerImportPage(auth::Router& router, const Deps& deps, JoinStepFn step) {
  router.Handle(
      "GET /import",
      [&deps, step = std::move(step)](http::ResponseWriter& w, http::Request& r) { importPage(w, r, deps, step); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::importscreens

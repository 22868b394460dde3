#include "internal/pages/importscreens/import_page.h"

#include "internal/auth/router.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/importscreens/sample_data.h"
#include "internal/pages/shell_page.h"
#include "internal/render/render.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::importscreens {

namespace {

constexpr std::string_view kImportPermission = "import_export";
const std::string kImportPageFile = "ui/pages/import.html";

void importPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const JoinStepFn& step) {
  const bool fragment = render::IsFragmentSwap(w, r);
  if (!canPerform(deps, r, kImportPermission)) {
    if (fragment) return render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
    return http::Redirect(w, r, "/catalog", 303);
  }
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  const http::Values& q = r.query();
  const bool welcome = !fragment && q.Get("welcome") == "1";
  bool join_syncing = false;
  if (welcome && q.Get("syncing") == "1" && step) {
    JoinStep at = step(ctx, deps);
    if (at == JoinStep::kArrived) return http::Redirect(w, r, "/", 303);
    join_syncing = at == JoinStep::kPending;
  }

  bool show_sample = true;
  SampleState sample;
  if (auto state = sampleDataState(ctx, *deps.Db)) {
    sample = *state;
  } else {
    logging::L().Errorf("import page: count sample data: {}", state.error());
    show_sample = false;
  }
  const bool replica = !deps.SyncPrimaryURL(ctx).empty();
  const bool photos_mode = q.Get("mode") == "photos";
  const bool photos_allowed = canPerform(deps, r, "catalog_management");

  tmpl::Map data{
      {"title", tmpl::Value(l10n::T(locale, "page.title.import").str())},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"InItemsShell", tmpl::Value(fragment)},
      {"welcome", tmpl::Value(welcome)},
      {"joinSyncing", tmpl::Value(join_syncing)},
      {"cloudPairFailed", tmpl::Value(welcome && q.Get("pairfail") == "1")},
      {"canRestoreBackup", tmpl::Value(canPerform(deps, r, "data_management"))},
      // The importer plug-ins and the photo import come with their own screens.
      {"showSystemCard", tmpl::Value(false)},
      {"systemImporters", tmpl::Value(tmpl::List{})},
      {"canManagePlugins", tmpl::Value(canPerform(deps, r, "plugin_management"))},
      {"showPhotosCard", tmpl::Value(photos_mode && photos_allowed)},
      {"showPhotosLink", tmpl::Value(!photos_mode && photos_allowed)},
      {"photosOnReplica", tmpl::Value(replica)},
      {"showSampleCard", tmpl::Value(show_sample)},
      {"sampleItemCount", tmpl::Value(sample.Items)},
      {"sampleLoaded", tmpl::Value(sample.Loaded)},
      {"samplePresent", tmpl::Value(l10n::Tf(locale, "import.sample.present", sample.Items))},
      {"sampleOnReplica", tmpl::Value(replica)},
  };
  if (auto chip = taxAutoInstallWelcomeChip(r, deps, welcome)) {
    data.emplace("taxAutoInstall", tmpl::Value(taxChipValue(*chip)));
  }
  w.header().Set("Cache-Control", "no-store");
  if (fragment) return render::RenderBlock(kImportPageFile, "content", tmpl::Value(std::move(data)))(w, r);
  render::Render(kImportPageFile, tmpl::Value(std::move(data)))(w, r);
}

}  // namespace

std::optional<taxChipView> taxAutoInstallWelcomeChip(http::Request& r, const Deps& deps, bool welcome) {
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

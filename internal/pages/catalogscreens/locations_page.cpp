/*
 * Lists the stock locations and handles their creation, renaming, retiring and return. Each write
 * runs in the same order: admission, input check, repository call, audit row, redirect. A step
 * that fails sends its own answer and ends the request. Refusals go back as a message key, shown
 * in the open dialog or, for a plain post, as a banner on the reloaded page.
 */
#include "internal/pages/catalogscreens/locations_page.h"

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/admin_panel.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/record_dialog.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/stock/locations_repo.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

constexpr std::string_view kLocationsPermission = "stock_location_management";
// A std::string, not a view, so that refusal addresses can be built from it with +.
const std::string kLocationsPage = "/locations";

// Answers a refused change and writes the whole response, so callers return at once. An htmx
// dialog gets the translated text. A plain post is redirected with only the key in the address,
// and the page translates it. The key is added unescaped, so it must be a plain message key.
void refuseLocationChange(http::ResponseWriter& w, http::Request& r, std::string_view key) {
  if (!isHtmxDialogRequest(r)) return redirectAfterDialog(w, r, kLocationsPage + "?err=" + std::string(key));
  renderRecordDialogMsg(w, r, l10n::T(l10n::RequestLocale(r), key).str());
}

// The right, then the main till's ownership, before anything is read.
bool admitLocationWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // On false the answer has already been sent, here and in the branch below, and the handler must
  // not write another.
  if (!requirePage(deps, w, r, kLocationsPermission)) return false;
  // A primary address means that this till follows another one, which owns the locations.
  if (!deps.SyncPrimaryURL(r.context()).empty()) {
    refuseLocationChange(w, r, "locations.error.replica_use_primary");
    return false;
  }
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  return true;
}

// Runs after the change is stored. If the audit row cannot be written, that is only logged: the
// change stands and the operator still sees it succeed.
void auditLocation(http::Request& r, const Deps& deps, std::string_view id, std::string_view action) {
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "stock_location", id, action, nullptr); !st) {
    logging::L().Errorf("[locations] audit {} {}: {}", action, id, st.error());
  }
}

void locationsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // Only the right is checked here, not the main till, so a following till can still show the
  // list.
  if (!requirePage(deps, w, r, kLocationsPermission)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto all = stock::LocationsRepo().ListStockLocationsForAdmin(r.context(), *deps.Db);
  if (!all) return render::RenderError(w, r, 500, "common.error.server", all.error());
  tmpl::List rows;
  for (const auto& l : *all) {
    // Holds the record's values as JSON text for the dialog, for example
    // {"active":"1","name":"Van"}. The flag is "1" or "0" because setLocationActive compares the
    // posted text with "1".
    nlohmann::json fields{{"name", l.Name}, {"active", l.IsActive ? "1" : "0"}};
    rows.push_back(tmpl::Map{{"ID", tmpl::Value(l.ID)},
                             {"Name", tmpl::Value(l.Name)},
                             {"IsActive", tmpl::Value(l.IsActive)},
                             {"Fields", tmpl::Value(fields.dump())}});
  }
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.locations").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"locations", tmpl::Value(std::move(rows))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))}};
  renderAdminDestination(w, r, deps, "ui/pages/locations.html", tmpl::Value(std::move(data)), kLocationsPage);
}

void createLocation(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitLocationWrite(w, r, deps)) return;
  // Trimming comes before the check, so "  Van  " is stored as "Van" and a name of blanks counts
  // as missing.
  std::string name(TrimSpace(r.post_form().Get("name")));
  if (name.empty()) return refuseLocationChange(w, r, "locations.error.required");
  auto id = stock::LocationsRepo().CreateStockLocation(r.context(), *deps.Db, name);
  if (!id) {
    // A full disk is sorted out first and gets its own answer. Otherwise the operator would be
    // told that the name was at fault.
    if (answerIfNoSpace(w, r, id.error(), "locations")) return;
    logging::L().Infof("[locations] create {}: {}", Quote(name), id.error());
    // Other failures share one message, among them a name already held by a retired location.
    return refuseLocationChange(w, r, "locations.error.create");
  }
  auditLocation(r, deps, *id, "stock_location_create");
  redirectAfterDialog(w, r, kLocationsPage);
}

// An unknown id and a name already taken both come back as errors of the repository call and give
// the same message. There is no separate lookup first.
void rename(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitLocationWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  std::string name(TrimSpace(r.post_form().Get("name")));
  if (name.empty()) return refuseLocationChange(w, r, "locations.error.required");
  if (auto st = stock::LocationsRepo().RenameStockLocation(r.context(), *deps.Db, id, name); !st) {
    if (answerIfNoSpace(w, r, st.error(), "locations")) return;
    logging::L().Infof("[locations] rename {}: {}", id, st.error());
    return refuseLocationChange(w, r, "locations.error.rename");
  }
  auditLocation(r, deps, id, "stock_location_rename");
  redirectAfterDialog(w, r, kLocationsPage);
}

void setLocationActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitLocationWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  // Only "1" activates. Any other value, or none at all, asks for the location to be retired.
  const bool activate = r.post_form().Get("active") == "1";
  stock::LocationsRepo repo;
  if (activate) {
    if (auto st = repo.SetStockLocationActive(r.context(), *deps.Db, id, true); !st) {
      if (answerIfNoSpace(w, r, st.error(), "locations")) return;
      logging::L().Infof("[locations] activate {}: {}", id, st.error());
      return refuseLocationChange(w, r, "locations.error.update");
    }
  } else {
    // The usage check, the count of active locations and the change are left to one call. Checking
    // here first would let two requests both pass and retire the last two locations.
    auto outcome = repo.DeactivateStockLocation(r.context(), *deps.Db, id);
    if (!outcome) {
      const Error& err = outcome.error();
      if (answerIfNoSpace(w, r, err, "locations")) return;
      // A check that could not be carried out says nothing about the location, so it is logged as
      // an error and answered with 500, not as a refusal.
      if (Is(err, stock::ErrLocationUsageCheck)) {
        logging::L().Errorf("[locations] usage check for {}: {}", id, err);
        return http::PlainError(w, "failed to check location usage", 500);
      }
      if (Is(err, stock::ErrActiveLocationCount)) {
        logging::L().Errorf("[locations] active count before retiring {}: {}", id, err);
        return http::PlainError(w, "failed to check active locations", 500);
      }
      logging::L().Infof("[locations] deactivate {}: {}", id, err);
      return refuseLocationChange(w, r, "locations.error.update");
    }
    // These outcomes are not errors: the call worked and decided against the change. Both must
    // return before the audit row below, which would otherwise record a change that never
    // happened.
    if (*outcome == stock::LocationDeactivation::kInUse) return refuseLocationChange(w, r, "locations.error.in_use");
    if (*outcome == stock::LocationDeactivation::kLastLocation)
      return refuseLocationChange(w, r, "locations.error.last_location");
  }
  auditLocation(r, deps, id, activate ? "stock_location_activate" : "stock_location_deactivate");
  redirectAfterDialog(w, r, kLocationsPage);
}

}  // namespace

void registerLocations(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  // The routes ask only for a signed-in user. The right itself is checked inside the handlers, so
  // a new one must do that too.
  router.Handle("GET /locations", bind(locationsPage), auth::kSignedInRoute);
  router.Handle("POST /api/locations", bind(createLocation), auth::kSignedInRoute);
  router.Handle("POST /api/locations/{id}", bind(rename), auth::kSignedInRoute);
  router.Handle("POST /api/locations/{id}/active", bind(setLocationActive), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens

/*
 * Serves the quick-button designer's page frame and the category writes its panel posts. Each
 * write takes the same path: admitDesignerWrite settles the right and the till, the form is read,
 * CatalogRepo stores the change, an audit row follows, and a 204 goes back. Refusals the user can
 * act on return as an HTML fragment through refuseInDesigner, while store failures go through
 * designerStoreFailed. The order matters: nothing is stored here before the gate has passed, and
 * nothing is audited until the store has taken the change.
 */
#include "internal/pages/salescreen/designer_page.h"

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalogtypes/item_color.h"
#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/posted_list.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/salescreen/buttons_http.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::salescreen {

namespace {

// Tags the log lines of these handlers; a failed reorder logs under a tag of its own.
constexpr std::string_view kComponent = "designer_categories";
constexpr std::string_view kDeactivateBlocked = "categories.error.deactivate_blocked";

// The refusal the row's or the list's message line shows: the message in the
// request's language inside one error element.
void refuseInDesigner(http::ResponseWriter& w, http::Request& r, int status, std::string_view key, int64_t count = 0) {
  std::string locale = l10n::RequestLocale(r);
  // Only the blocked-deactivation message has a number to fill in, so it goes through TM with the
  // count; for other keys count is ignored.
  std::string text = key == kDeactivateBlocked ? l10n::TM(locale, key, {{"count", msgfmt::Value(count)}})
                                               : std::string(l10n::T(locale, key).str());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write("<div class=\"error\">" + tmpl::HTMLEscapeString(text) + "</div>")
      .Ignore("the client hung up; there is no one left to answer");
}

// A store failure: plain text for the operator, the cause in the log.
void designerStoreFailed(http::ResponseWriter& w, http::Request& r, std::string_view key, std::string_view component,
                         const Error& err) {
  LogAndLocalizedError(w, r, 500, key, component, err);
}

// The right, then the main till: true when the handler may write here.
bool admitDesignerWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // The right comes first, so a request from someone without it is refused here and never reaches
  // the main till.
  if (!canPerform(deps, r, kCatalogManagement)) {
    LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // Adapts refuseInDesigner to the four arguments a Refuser takes, leaving count at 0. It captures
  // nothing, so one static copy serves all requests.
  static const catalogsync::Refuser fragment = [](http::ResponseWriter& w, http::Request& r, int status,
                                                  std::string_view key) { refuseInDesigner(w, r, status, key); };
  // Forward returns true when it has already answered the request, so the caller must then stop
  // without writing to w again.
  return !catalogsync::Forward(w, r, deps, fragment);
}

struct nameAndColour {
  std::string name, color;
};

// The refusal key, or empty with the fields filled.
std::string_view readNameAndColour(http::Request& r, nameAndColour& f) {
  // Create and update share this reader, so a body that does not parse gives the update message
  // for both.
  if (!r.ParseForm()) return "categories.error.update";
  f.name = std::string(TrimSpace(r.form().Get("name")));
  f.color = std::string(TrimSpace(r.form().Get("color")));
  if (f.name.empty()) return "categories.error.name_required";
  // An empty colour is valid and means none. Anything else must be a palette value exactly as
  // stored: the key "slate" or "#0F172A" in capitals is refused.
  if (!f.color.empty() && !catalogtypes::ValidItemColor(f.color)) return "categories.error.color_invalid";
  return {};
}

// Runs after the change is stored, so a failed audit is only logged: the change stands and the
// user still gets the success answer.
void auditDesignerCategory(http::Request& r, const Deps& deps, std::string_view id, std::string_view action) {
  if (auto st = writeAudit(r.context(), *deps.Db, settingsActorID(r), "", "category", id, action, nullptr); !st) {
    logging::L().Errorf("[{}] audit {} {}: {}", kComponent, action, id, st.error());
  }
}

// The whole edit-mode panel renders again, so its list, tabs and tiles agree.
void changed(http::ResponseWriter& w) {
  w.header().Set("HX-Trigger", std::string(pages::salescreen::kButtonsChangedEvent));
  w.WriteHeader(204);
}

// The final false passed to the repo keeps the new category visible on the sale screen.
void createDesignerCategory(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitDesignerWrite(w, r, deps)) return;
  nameAndColour f;
  if (auto key = readNameAndColour(r, f); !key.empty()) return refuseInDesigner(w, r, 400, key);
  auto id = catalog::CatalogRepo().CreateCategoryWithColorHidden(r.context(), *deps.Db, f.name, f.color, false);
  if (!id) {
    if (Is(id.error(), catalog::ErrCategoryNameRequired))
      return refuseInDesigner(w, r, 400, "categories.error.name_required");
    // Text the catalogue will not store, such as a name with a line break inside, is the user's to
    // correct and answers 400; what is left after this is a store failure.
    if (std::string_view key = catalogTextErrorKey(id.error()); !key.empty()) return refuseInDesigner(w, r, 400, key);
    return designerStoreFailed(w, r, "categories.error.create", kComponent, id.error());
  }
  auditDesignerCategory(r, deps, *id, "category_create");
  changed(w);
}

void updateDesignerCategory(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitDesignerWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  nameAndColour f;
  if (auto key = readNameAndColour(r, f); !key.empty()) return refuseInDesigner(w, r, 400, key);
  // The nullopt leaves the stored hidden flag as it is, since this form has no field for it. The
  // colour is written even when empty, which clears the old one.
  if (auto st = catalog::CatalogRepo().UpdateCategoryWithHidden(r.context(), *deps.Db, id, f.name, f.color,
                                                                std::nullopt);
      !st) {
    if (std::string_view key = catalogTextErrorKey(st.error()); !key.empty()) return refuseInDesigner(w, r, 400, key);
    if (Is(st.error(), catalog::ErrCategoryNameRequired))
      return refuseInDesigner(w, r, 400, "categories.error.name_required");
    if (Is(st.error(), catalog::ErrCategoryNotFound)) return refuseInDesigner(w, r, 404, "categories.error.not_found");
    return designerStoreFailed(w, r, "categories.error.rename", kComponent, st.error());
  }
  auditDesignerCategory(r, deps, id, "category_update");
  changed(w);
}

void setDesignerCategoryActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitDesignerWrite(w, r, deps)) return;
  std::string id(r.PathValue("id"));
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  // Only "1" activates. A missing field, "0" or even "true" retires the category.
  const bool active = r.form().Get("active") == "1";
  if (auto st = catalog::CatalogRepo().SetCategoryActive(r.context(), *deps.Db, id, active); !st) {
    // The store refuses to retire a category that still has active items and reports how many;
    // that number goes into the 409 message.
    if (const auto* has = As<catalog::ErrCategoryHasItems>(st.error())) {
      return refuseInDesigner(w, r, 409, kDeactivateBlocked, has->Count);
    }
    if (Is(st.error(), catalog::ErrCategoryNotFound)) return refuseInDesigner(w, r, 404, "categories.error.not_found");
    return designerStoreFailed(w, r, "categories.error.update", kComponent, st.error());
  }
  auditDesignerCategory(r, deps, id, active ? "category_activate" : "category_deactivate");
  changed(w);
}

// No "buttons-changed" here: the page has moved the row already and keeps
// the panel's scroll place by moving its tabs and sections itself.
void reorderDesignerCategories(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitDesignerWrite(w, r, deps)) return;
  auto posted = postedList(r, "ids");
  std::vector<std::string> ids = posted ? std::move(*posted) : std::vector<std::string>{};
  // Blanks must go before the list is stored, because each entry takes a position. A post of " ,
  // ," leaves nothing and is refused.
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  if (ids.empty()) return refuseInDesigner(w, r, 400, "categories.error.update");
  if (auto st = catalog::CatalogRepo().SetCategorySortOrder(r.context(), *deps.Db, ids); !st) {
    return designerStoreFailed(w, r, "categories.error.update", "designer_categories_reorder", st.error());
  }
  std::string joined;
  // One audit row covers the whole reorder, with the posted ids joined as its entity id, for
  // example "b,a".
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  auditDesignerCategory(r, deps, joined, "category_reorder");
  w.WriteHeader(204);
}

// The page is a frame around the panel, which asks for the grid itself
// (/ui/buttons in edit mode): the page reads no tile, where reading the
// whole grid for a model no template drew cost a shop of 100,000 items half
// a second and 120 MiB an open.
void designerPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const SaleServices&) {
  if (!requirePage(deps, w, r, kCatalogManagement)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.quick_buttons").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)}};
  renderShellPage(w, r, "ui/pages/designer.html", tmpl::Value(std::move(data)));
}

}  // namespace

// The route asks only for a signed-in user; designerPage checks the catalogue right itself.
void registerDesigner(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle("/designer", bindDeps(deps, sale, designerPage), auth::kSignedInRoute);
}

void registerDesignerCategoriesAPI(auth::Router& router, const Deps& deps) {
  // POST only (405 with "Allow: POST" otherwise): a link from another site
  // carries the session cookie on a GET.
  router.Handle("POST /api/designer/categories", bindDeps(deps, createDesignerCategory), auth::kSignedInRoute);
  // This path also fits the {id} pattern below. It must reach the reorder handler, or the post
  // would be taken as a rename of a category called "reorder".
  router.Handle("POST /api/designer/categories/reorder", bindDeps(deps, reorderDesignerCategories),
                auth::kSignedInRoute);
  router.Handle("POST /api/designer/categories/{id}", bindDeps(deps, updateDesignerCategory), auth::kSignedInRoute);
  router.Handle("POST /api/designer/categories/{id}/active", bindDeps(deps, setDesignerCategoryActive),
                auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen

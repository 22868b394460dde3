/*
 * Turns the catalogue permission and the till's place in the sync into yes-or-no gates. A false
 * return means the refusal has been written already, so the caller must stop there and leave the
 * response alone.
 */
#include "internal/pages/catalogscreens/catalog_guards.h"

#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "platform/http/http.h"

namespace cv::pages::catalogscreens {

bool canManageCatalog(const Deps& deps, http::Request& r) { return canPerform(deps, r, "catalog_management"); }

bool requireCatalogManager(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (canManageCatalog(deps, r)) return true;
  LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  return false;
}

bool requireCatalogManagerPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  return requirePage(deps, w, r, "catalog_management");
}

bool refuseOnAdditionalTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view key) {
  // An empty main-till address marks a till that follows none, and the change may go on.
  if (deps.SyncPrimaryURL(r.context()).empty()) return true;
  LocalizedError(w, r, 409, key);
  return false;
}

}  // namespace cv::pages::catalogscreens

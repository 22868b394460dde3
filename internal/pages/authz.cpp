/*
 * Turns a permission question into a yes or no by taking the request's user and asking the
 * identity store about that user's role. requirePage builds on canPerform and adds the 403 page,
 * so a caller that gets false has its answer already written and must just return.
 */
#include "internal/pages/authz.h"

#include "internal/auth/middleware.h"
#include "internal/render/render.h"
#include "internal/identity/auth_repo.h"
#include "internal/identity/permission_snapshot.h"
#include "internal/pages/deps.h"
#include "platform/http/http.h"

namespace cv::pages {

bool canPerform(const Deps& deps, http::Request& r, std::string_view action) {
  auto user = auth::FromContext(r);
  // A null AuthSvc has to be caught here, since the next statement goes through it.
  if (!user || !deps.AuthSvc) return false;
  auto granted = deps.AuthSvc->Repo().HasPermission(r.context(), deps.AuthSvc->Repo().handle(), user->Role, action,
                                                    &identity::WithPermissionSnapshot(r));
  return granted && *granted;
}

std::string signedInID(http::Request& r) {
  auto u = auth::FromContext(r);
  return u ? u->ID : std::string();
}

bool requirePage(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  if (canPerform(deps, r, action)) return true;
  render::RenderError(w, r, 403, "common.error.manager_or_admin_required");
  return false;
}

bool sameOriginRequest(const http::Request& r) { return auth::SameOriginRequest(r); }

}  // namespace cv::pages

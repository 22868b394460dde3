#include "internal/pages/staff/user_sync.h"

#include "internal/pages/staff/users.h"
#include "platform/http/http.h"

namespace cv::pages::staff {

Error userSyncError(errUserSync detail) {
  std::string text =
      detail.Code.empty() ? std::string("main till unreachable") : "main till refused the change: " + detail.Code;
  return Error(std::move(text)).WithDetail(std::move(detail));
}

Result<identity::UserRow> userWriteThrough(const Context&, const Deps&, const identity::AuthRepo&, const userChange&) {
  // This program does not link to a main till yet (no pinned peer transport),
  // so nothing can be accepted there. Answering "unreachable" keeps the local
  // copy untouched: a till that follows a main till never changes staff on
  // its own.
  return Fail(userSyncError({}));
}

std::string userSyncErrorKey(const Error& err) {
  const errUserSync* e = As<errUserSync>(err);
  if (!e) return "users.error.main_till_unreachable";
  if (e->Code == "username_taken") return "users.error.create";
  if (e->Code == "last_admin") return "users.error.last_admin";
  if (e->Code == "last_super_admin") return "users.error.last_super_admin";
  if (e->Code == "invalid_role") return "users.error.role";
  if (e->Code == "required") return "users.error.required";
  return "users.error.main_till_unreachable";
}

void respondUserSyncError(http::ResponseWriter& w, http::Request& r, const Error& err) {
  if (const errUserSync* e = As<errUserSync>(err); e && e->Code == "forbidden") {
    http::PlainError(w, "forbidden by the main till", 403);
    return;
  }
  usersRespondError(w, r, userSyncErrorKey(err));
}

}  // namespace cv::pages::staff

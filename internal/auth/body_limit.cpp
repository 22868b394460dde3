#include "internal/auth/body_limit.h"

#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::auth {

int64_t exemptBodyCap(std::string_view path) {
  struct Cap {
    std::string_view path;
    int64_t bytes;
  };
  // Whole sales journals, day closes and held baskets come in from other tills.
  static constexpr Cap kCaps[] = {
      {"/api/sync/sales", 64 << 20},          {"/api/sync/closes", 4 << 20},
      {"/api/sync/held-sales/upsert", 4 << 20}, {"/api/sync/catalog/apply", 1 << 20},
      {"/api/sync/settings/apply", 256 << 10}, {"/api/sync/no-sales", 256 << 10},
      {"/api/sync/cleared-baskets", 256 << 10},
  };
  for (const Cap& c : kCaps) {
    if (c.path == path) return c.bytes;
  }
  return kDefaultExemptBodyCap;
}

void writeBodyTooLarge(http::ResponseWriter& w, const http::Request& r) {
  w.header().Set("Connection", "close");
  if (r.path().size() >= 5 && r.path().starts_with("/api/")) {
    http::WriteJSONError(w, 413, "body_too_large", "request body too large");
    return;
  }
  http::PlainError(w, http::StatusText(413), 413);
}

bool limitExemptBody(http::ResponseWriter& w, http::Request& r) {
  if (r.content_length() == 0) return true;
  int64_t cap = exemptBodyCap(r.path());
  if (r.content_length() > cap) {
    writeBodyTooLarge(w, r);
    return false;
  }
  r.LimitBody(cap);
  return true;
}

}  // namespace cv::auth

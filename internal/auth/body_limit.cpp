#include "internal/auth/body_limit.h"

#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::auth {

void writeBodyTooLarge(http::ResponseWriter& w, const http::Request& r) {
  w.header().Set("Connection", "close");
  if (r.path().size() >= 5 && r.path().starts_with("/api/")) {
    http::WriteJSONError(w, 413, "body_too_large", "request body too large");
    return;
  }
  http::PlainError(w, http::StatusText(413), 413);
}

bool limitExemptBody(http::ResponseWriter& w, http::Request& r, int64_t cap) {
  if (r.content_length() == 0) return true;
  if (r.content_length() > cap) {
    writeBodyTooLarge(w, r);
    return false;
  }
  r.LimitBody(cap);
  return true;
}

}  // namespace cv::auth

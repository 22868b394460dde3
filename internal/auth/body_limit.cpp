/*
 * Limits and pre-reads request bodies before a handler runs. Functions returning bool give true to
 * go on; on false the answer is already written, and the caller must write nothing more. For
 * capped routes limitExemptBody runs first, so that the read in readBodyFirst meets the cap.
 */
#include "internal/auth/body_limit.h"

#include "platform/http/http.h"
#include "platform/http/json.h"
#include "platform/http/mime.h"

namespace cv::auth {

namespace {

bool apiPath(const http::Request& r) { return r.path().size() >= 5 && r.path().starts_with("/api/"); }

// Bodies whose routes read them whole: forms and JSON. Uploads (multipart)
// stream to their handlers, which spill them to disk.
bool readWhole(const http::Request& r) {
  std::string_view ct = r.header().Get("Content-Type");
  if (ct.empty()) return false;
  auto mt = http::ParseMediaType(ct);
  if (!mt) return false;
  return mt->type == "application/x-www-form-urlencoded" || mt->type == "application/json" ||
         mt->type.ends_with("+json");
}

}  // namespace

void writeBodyTooLarge(http::ResponseWriter& w, const http::Request& r) {
  // The rest of the body may still be unread on the connection, so it is not kept for another
  // request.
  w.header().Set("Connection", "close");
  if (apiPath(r)) {
    http::WriteJSONError(w, 413, "body_too_large", "request body too large");
    return;
  }
  http::PlainError(w, http::StatusText(413), 413);
}

bool readBodyFirst(http::ResponseWriter& w, http::Request& r) {
  // Only a declared length of exactly zero skips the read; a body of undeclared length goes on to
  // be buffered.
  if (r.content_length() == 0 || !readWhole(r)) return true;
  auto st = r.BufferBody(kReadFirstBytes);
  if (st) return true;
  if (Is(st.error(), http::ErrBodyTooLarge)) {
    writeBodyTooLarge(w, r);
    return false;
  }
  bool stalled = Is(st.error(), http::ErrTimeout);
  int status = stalled ? 408 : 400;
  w.header().Set("Connection", "close");
  if (apiPath(r)) {
    http::WriteJSONError(w, status, stalled ? "body_timeout" : "bad_body",
                         stalled ? "request body not received in time" : "request body could not be read");
  } else {
    http::PlainError(w, http::StatusText(status), status);
  }
  return false;
}

bool limitExemptBody(http::ResponseWriter& w, http::Request& r, int64_t cap) {
  if (r.content_length() == 0) return true;
  if (r.content_length() > cap) {
    writeBodyTooLarge(w, r);
    return false;
  }
  // Reached also when no length was declared, where the check above has nothing to compare, so the
  // cap has to act during reading.
  r.LimitBody(cap);
  return true;
}

}  // namespace cv::auth

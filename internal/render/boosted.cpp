/*
 * Routes the answer of a boosted request through a writer that holds the status back until the
 * content type is known. WriteHeader may park a status; the first Write, Flush or WriteFile
 * commits it, and finish commits one that no body followed. Once committed, later statuses are
 * ignored.
 */
#include "internal/render/boosted.h"

#include "internal/render/shell.h"
#include "platform/http/http.h"

namespace cv::render {

http::Handler BoostedNavigation(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!IsBoosted(r)) {
      next(w, r);
      return;
    }
    w.header().Add("Vary", "CV-Shell-Nav");
    boostedWriter bw(w);
    next(bw, r);
    bw.finish();
  };
}

void boostedWriter::WriteHeader(int status) {
  if (wrote_) return;
  bool redirect = status >= 300 && status <= 399;
  // Without a type yet, commit could not tell whether the answer is HTML, so the status waits.
  if (!w_.header().Has("Content-Type") && status != 204 && !redirect) {
    pending_ = status;
    return;
  }
  commit(status);
}

void boostedWriter::commit(int status) {
  wrote_ = true;
  pending_ = 0;
  http::Header& h = w_.header();
  if (status != 204 && h.Get("Content-Type").starts_with("text/html")) {
    h.Set("HX-Retarget", "#cv-page");
    h.Set("HX-Reselect", "#cv-page");
    h.Set("HX-Reswap", "outerHTML show:window:top transition:true");
  }
  w_.WriteHeader(status);
}

Status boostedWriter::Write(std::string_view data) {
  if (!wrote_) {
    // The type has to be set before commit, which reads it to choose the HX headers.
    if (!w_.header().Has("Content-Type")) w_.header().Set("Content-Type", http::DetectContentType(data));
    commit(pendingOr(200));
  }
  return w_.Write(data);
}

Status boostedWriter::Flush() {
  if (!wrote_) commit(pendingOr(200));
  return w_.Flush();
}

Status boostedWriter::WriteFile(int fd, int64_t offset, int64_t count) {
  // A file answer's type is whatever the handler set; no bytes to sniff here.
  if (!wrote_) commit(pendingOr(200));
  return w_.WriteFile(fd, offset, count);
}

void boostedWriter::finish() {
  if (!wrote_ && pending_ != 0) commit(pending_);
}

}  // namespace cv::render

/*
 * Recognises a save sent by htmx and answers its refusal as a rendered partial with status 400.
 */
#include "internal/pages/record_dialog.h"

#include "internal/base/text.h"
#include "internal/pages/partial_render.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages {

bool isHtmxDialogRequest(const http::Request& r) { return EqualFoldASCII(r.header().Get("HX-Request"), "true"); }

void renderRecordDialogMsg(http::ResponseWriter& w, http::Request& r, std::string_view text) {
  auto body = renderPartialText(w, r, "ui/partials/record_dialog_msg.html", "record_dialog_msg",
                                tmpl::Map{{"msg", tmpl::Value(std::string(text))}});
  if (!body) return http::PlainError(w, body.error().message(), 500);
  // Nothing is sent until the partial has rendered, so a failure above can still answer 500;
  // headers go in before WriteHeader.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(400);
  w.Write(*body).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::pages

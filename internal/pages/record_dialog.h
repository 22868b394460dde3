#pragma once
// The shared record dialog of the back-office lists: a save posted from the
// open dialog (htmx) is answered so the dialog can show a refusal in place or
// follow a redirect; the same form posted without script falls back to 303
// redirects and a banner on the list page.

#include <string>
#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// "HX-Request" is "true", in any letter case.
bool isHtmxDialogRequest(const http::Request& r);
// The refusal text for the dialog's own message element (its live region):
// 400, escaped, nothing around it. A rendering failure answers 500.
void renderRecordDialogMsg(http::ResponseWriter& w, http::Request& r, std::string_view text);

}  // namespace cv::pages

#pragma once
// The common way page handlers answer: JSON in the {"data","error"}
// envelope, HTML fragments, the stock screens' success and error answers
// (JSON or HTML by the request's "Accept"), the data API's {"message"}
// envelope, the type and attachment name of a download, and the acting
// user's id.
// Each writes its status once, before its body, so a caller must not have
// started the body; write errors towards the client are not reported.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// "Content-Type: application/json" (replacing any earlier one), the status,
// the value's JSON and a line feed. Headers the caller set stay.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
// The head of a server-sent event stream (type, no caching, no proxy
// buffering), status 200 and a flush; false when the client is gone.
bool startEventStream(http::ResponseWriter& w);
// One frame of such a stream, flushed at once.
Status writeStreamFrame(http::ResponseWriter& w, std::string_view frame);

// "Content-Type: text/html", the status and the text unchanged.
void writeHTML(http::ResponseWriter& w, int status, std::string_view html);
// writeHTML with "HX-Trigger: stock-updated", which reloads the stock lists.
void writeHTMLStockChanged(http::ResponseWriter& w, int status, std::string_view html);
// <div class='error'>message</div>, the message escaped for HTML.
std::string errorHTML(std::string_view message);

// JSON text to embed in a script element: every "<" escaped, so a name
// holding "</script>" cannot end the element early.
std::string scriptSafeJSON(const std::string& json);

// Whether the request's first "Accept" value mentions "application/json".
bool acceptsJSON(const http::Request& r);
// The envelope {"data":null,"error":message} when the client asks for JSON,
// else the error division; the message goes out as the caller gives it.
void respondError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message);
// 200 with {"data":{"movement_id","success","message"?},"error":null}, or
// the success division with "HX-Trigger: stock-updated": the message, else
// the movement's id.
void respondSuccess(http::ResponseWriter& w, http::Request& r, std::string_view movement_id, bool success,
                    std::string_view message);

// The signed-in user's id, or "system" for a request without a user.
std::string getSessionUserID(const http::Request& r);

// The envelope with {"message": message} or the message as the error.
Status dataAPIRespond(http::ResponseWriter& w, int status, bool ok, std::string_view message);
// The refusal envelope, the message as the error; a failed write is not told.
void dataAPIFail(http::ResponseWriter& w, int status, std::string_view message);

// The MIME type of a file name's extension ("" when none is known).
std::string exportContentType(std::string_view filename);
// The Content-Disposition of an attachment with that name: its last path
// element, quoted, with a UTF-8 filename* when it is not plain ASCII.
std::string exportContentDisposition(std::string_view filename);

// The request asks for JSON: its Accept header names application/json.
bool wantsJSON(const http::Request& r);
// The error answer of a report's routes: the JSON envelope with code and the
// key's text in the request's language when the client asks for JSON, else
// an alert division; a 500 with a cause is logged under log_label.
void writeReportError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                      std::string_view key, const std::optional<Error>& cause, std::string_view log_label);

}  // namespace cv::pages

#pragma once
// The common way page handlers answer: JSON in the {"data","error"}
// envelope, HTML fragments, the stock screens' success and error answers
// (JSON or HTML by the request's "Accept"), and the acting user's id.
// Each writes its status once, before its body, so a caller must not have
// started the body; write errors towards the client are not reported.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// "Content-Type: application/json" (replacing any earlier one), the status,
// the value's JSON and a line feed. Headers the caller set stay.
void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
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
// the success division naming the movement with "HX-Trigger: stock-updated".
void respondSuccess(http::ResponseWriter& w, http::Request& r, std::string_view movement_id, bool success,
                    std::string_view message);

// The signed-in user's id, or "system" for a request without a user.
std::string getSessionUserID(const http::Request& r);

}  // namespace cv::pages

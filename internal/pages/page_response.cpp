#include "internal/pages/page_response.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/html_escape.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::pages {

void writeJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // Invalid UTF-8 from a caller's payload is replaced rather than thrown:
  // the status is already on the wire.
  std::string body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body.push_back('\n');
  (void)w.Write(body);
}

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  w.header().Set("Content-Type", "text/html");
  w.WriteHeader(status);
  (void)w.Write(html);
}

void writeHTMLStockChanged(http::ResponseWriter& w, int status, std::string_view html) {
  w.header().Set("HX-Trigger", "stock-updated");
  writeHTML(w, status, html);
}

std::string errorHTML(std::string_view message) {
  return "<div class='error'>" + EscapeHTML(message) + "</div>";
}

std::string scriptSafeJSON(const std::string& json) {
  std::string out;
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool acceptsJSON(const http::Request& r) {
  auto values = r.header().Values("Accept");
  return !values.empty() && values.front().find("application/json") != std::string::npos;
}

void respondError(http::ResponseWriter& w, http::Request& r, int status, std::string_view message) {
  if (acceptsJSON(r)) {
    return writeJSON(w, status, nlohmann::json{{"data", nullptr}, {"error", std::string(message)}});
  }
  writeHTML(w, status, errorHTML(message));
}

void respondSuccess(http::ResponseWriter& w, http::Request& r, std::string_view movement_id, bool success,
                    std::string_view message) {
  if (acceptsJSON(r)) {
    nlohmann::json data{{"movement_id", std::string(movement_id)}, {"success", success}};
    if (!message.empty()) data["message"] = std::string(message);
    return writeJSON(w, 200, nlohmann::json{{"data", std::move(data)}, {"error", nullptr}});
  }
  // The identifier is made by the server, never typed by a user.
  writeHTMLStockChanged(w, 200, fmt::format("<div class='success'>Stock movement created: {}</div>", movement_id));
}

std::string getSessionUserID(const http::Request& r) { return auth::UserID(r); }

}  // namespace cv::pages

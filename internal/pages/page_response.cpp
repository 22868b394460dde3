/*
 * Turns a handler's result into the bytes of an HTTP answer. Headers are set first, then the
 * status, then the body, since a header set after the status no longer reaches the client. The
 * basic JSON and HTML writers are shared by helpers that choose between the two by the Accept
 * header. The stream functions and dataAPIRespond hand a failed write back, so a caller can stop.
 * The export functions only build header values from a file name and write nothing.
 */
#include "internal/pages/page_response.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/base/html_escape.h"
#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "platform/template/template.h"
#include "platform/http/json.h"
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
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

// Each inner pair starts with a string, so the library builds an object from the braces, not an
// array.
void writeJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, {{"data", nullptr}, {"error", message}});
}

bool startEventStream(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  // nginx reads this header and passes each frame on instead of collecting them.
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // The flush sends the head before there is a frame, and its failure is how a client already gone
  // is noticed.
  return static_cast<bool>(w.Flush());
}

// Without the flush a frame could wait in a buffer until later ones fill it. The first error is
// returned, so the sending loop can end.
Status writeStreamFrame(http::ResponseWriter& w, std::string_view frame) {
  if (auto st = w.Write(frame); !st) return st;
  return w.Flush();
}

void writeHTML(http::ResponseWriter& w, int status, std::string_view html) {
  w.header().Set("Content-Type", "text/html");
  w.WriteHeader(status);
  w.Write(html).Ignore("the client hung up; there is no one left to answer");
}

void writeHTMLStockChanged(http::ResponseWriter& w, int status, std::string_view html) {
  // Set before writeHTML, which sends the head.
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
  // Only the first Accept line counts; a second line naming JSON is not looked at.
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
  // The screen names what moved in the caller's words; the bare identifier,
  // made by the server, only when the caller has none.
  if (!message.empty()) return writeHTMLStockChanged(w, 200, "<div class='success'>" + EscapeHTML(message) + "</div>");
  writeHTMLStockChanged(w, 200, fmt::format("<div class='success'>Stock movement created: {}</div>", movement_id));
}

std::string getSessionUserID(const http::Request& r) { return auth::UserID(r); }

Status dataAPIRespond(http::ResponseWriter& w, int status, bool ok, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // An ordered_json keeps the keys as written, so success reads
  // {"error":null,"data":{"message":"ok"}}; the plain json type would sort data first.
  nlohmann::ordered_json body = ok ? nlohmann::ordered_json{{"error", nullptr}, {"data", {{"message", message}}}}
                                   : nlohmann::ordered_json{{"data", nullptr}, {"error", message}};
  return w.Write(body.dump() + "\n");
}

void dataAPIFail(http::ResponseWriter& w, int status, std::string_view message) {
  dataAPIRespond(w, status, false, message).Ignore("the client hung up; there is no one left to answer");
}

std::string exportContentType(std::string_view filename) {
  size_t slash = filename.find_last_of("/\\");
  // Only the last path element is searched, so the dot in "v1.2/report" is not taken for an
  // extension. The last dot decides: "a.tar.gz" gives ".gz", and "LIST.CSV" matches after
  // lowering.
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = ToLowerASCII(base.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".csv", "text/csv; charset=utf-8"}, {".json", "application/json"}, {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"}, {".pdf", "application/pdf"}, {".zip", "application/zip"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".gz", "application/gzip"}, {".tar", "application/x-tar"},
  };
  for (auto [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "";
}

// Traced for "out/Café.csv": the folder goes, the two bytes of é become two underscores in the
// plain name, giving "Caf__.csv", and a second, encoded name keeps the real one. "list.csv" is
// plain and gets the first name only.
std::string exportContentDisposition(std::string_view filename) {
  size_t slash = filename.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  // A plug-in's name never splits the header or closes its quotes.
  std::string clean;
  for (char c : base) {
    if (c != '\r' && c != '\n' && c != '"') clean += c;
  }
  bool plain = true;
  std::string ascii;
  for (unsigned char c : clean) {
    if (c < 0x20 || c >= 0x7F) {
      plain = false;
      ascii += '_';
    } else {
      if (c == '\\') ascii += '\\';
      ascii += static_cast<char>(c);
    }
  }
  std::string header = "attachment; filename=\"" + ascii + "\"";
  if (!plain) {
    // RFC 5987's attr-char: the unreserved bytes and "!#$&+^`|".
    static constexpr PercentEncoding kAttrChar{"!#$&+^`|"};
    header += "; filename*=UTF-8''" + PercentEncode(clean, kAttrChar);
  }
  return header;
}

bool wantsJSON(const http::Request& r) {
  return r.header().Get("Accept").find("application/json") != std::string::npos;
}

void writeReportError(http::ResponseWriter& w, http::Request& r, int status, std::string_view code,
                      std::string_view key, const std::optional<Error>& cause, std::string_view log_label) {
  // Only a server error with a cause is logged. The cause stays out of the answer, which gets the
  // translated text and, in JSON, the code.
  if (status >= 500 && cause) logging::L().Errorf("{}: {}: {}", log_label, code, *cause);
  std::string message = l10n::T(l10n::RequestLocale(r), key).str();
  if (wantsJSON(r)) return http::WriteJSONError(w, status, code, message);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write("<div class='error' role='alert'>" + tmpl::HTMLEscapeString(message) + "</div>")
      .Ignore("the client hung up; there is no one left to answer");
}

}  // namespace cv::pages

/*
 * Turns JSON values into response bodies and request bodies into JSON values. Most answers go
 * through Write, which sets the content type, then the status, then sends the encoded text with a
 * line feed. WriteDataText builds the same envelope by hand around text that is already encoded,
 * so it applies the escaping itself. On the way in, ReadJSON turns the parser's exceptions into
 * error results.
 */
#include "platform/http/json.h"

#include <nlohmann/json.hpp>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace cv::http {

const Error ErrJSONNumberOutOfRange("a number in the JSON body is out of range");

namespace {

// nlohmann escapes only what JSON requires; these bytes occur only inside
// strings, so replacing them in the dumped text is exact.
std::string escapeJSONText(std::string text, bool html_safe) {
  // U+2028 and U+2029 (bytes E2 80 A8 and E2 80 A9) are looked for whatever html_safe says; only
  // "<", ">" and "&" depend on it.
  bool needed = text.find("\xE2\x80\xA8") != std::string::npos || text.find("\xE2\x80\xA9") != std::string::npos ||
                (html_safe && text.find_first_of("<>&") != std::string::npos);
  if (!needed) return text;
  std::string out;
  // An escaped "<" grows from one byte to six, so 16 spare bytes cover three of them; beyond that
  // the string grows as usual.
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (html_safe && c == '<') {
      out += "\\u003c";
    } else if (html_safe && c == '>') {
      out += "\\u003e";
    } else if (html_safe && c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the last two bytes of the sequence; the loop's own step passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A template because json and ordered_json are separate types: the first sorts an object's keys,
// the second keeps them in insertion order.
template <class J>
std::string Marshal(const J& v, JSONOptions o) {
  // An indent of -1 gives compact text, and false leaves non-ASCII characters as UTF-8. The
  // replace handler matters because dump would otherwise throw on invalid UTF-8, and Write calls
  // this after it has already sent the status.
  return escapeJSONText(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), o.html_safe);
}

template <class J>
void Write(ResponseWriter& w, int status, const J& v) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = Marshal(v, {});
  body += '\n';
  w.Write(body).Ignore("the client hung up; there is no one left to answer");
}

}  // namespace

std::string MarshalJSON(const nlohmann::json& v, JSONOptions o) { return Marshal(v, o); }
std::string MarshalJSON(const nlohmann::ordered_json& v, JSONOptions o) { return Marshal(v, o); }

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& v) { Write(w, status, v); }
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v) { Write(w, status, v); }

// The envelope is an ordered_json so that "data" comes before "error"; the payload's own keys stay
// in the sorted order json gave them.
void WriteData(ResponseWriter& w, int status, const nlohmann::json& data) {
  nlohmann::ordered_json env;
  env["data"] = data;
  env["error"] = nullptr;
  Write(w, status, env);
}

void WriteData(ResponseWriter& w, int status, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json env;
  env["data"] = data;
  env["error"] = nullptr;
  Write(w, status, env);
}

// The value is prefix, json and suffix joined, so no piece has to be valid JSON alone. Each piece
// is escaped separately, so the three bytes of U+2028 or U+2029 are recognised only when they lie
// within one piece.
void WriteDataText(ResponseWriter& w, int status, std::string_view prefix, std::string_view json,
                   std::string_view suffix) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write("{\"data\":" + escapeJSONText(std::string(prefix), true))
      .Ignore("the client hung up; there is no one left to answer");
  w.Write(escapeJSONText(std::string(json), true)).Ignore("the client hung up; there is no one left to answer");
  w.Write(escapeJSONText(std::string(suffix), true) + ",\"error\":null}\n")
      .Ignore("the client hung up; there is no one left to answer");
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json env;
  env["data"] = nullptr;
  // Indexing the still null "error" member turns it into an object.
  env["error"]["code"] = code;
  env["error"]["message"] = message;
  Write(w, status, env);
}

Result<nlohmann::json> ReadJSON(Request& r, int64_t limit) {
  auto body = ReadAll(r.body(), limit);
  // A failed read is passed on unchanged, so the caller can tell it from a body that is not JSON.
  if (!body) return Fail(body.error());
  try {
    return nlohmann::json::parse(*body);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(Errorf("invalid JSON body: {}", e.what()));
  } catch (const nlohmann::json::out_of_range&) {
    // The text may be well-formed JSON here: 1e99999 parses as a number but overflows a double.
    // This handler must stand before the one for the common base class, which would catch it too.
    return Fail(ErrJSONNumberOutOfRange);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON body: {}", e.what()));
  }
}

}  // namespace cv::http

#pragma once
// JSON answers and bodies. Answers of the till's API use one envelope: an
// object with "data" (the payload) on success and "error" ({"code", "message"})
// on failure, the unused member null. Texts are escaped HTML-safe by default
// ("<", ">" and "&" as \u003c, \u003e and \u0026, and U+2028/U+2029 escaped), so
// JSON may be placed inside a page's script without further escaping.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace cv::http {

class ResponseWriter;
class Request;

struct JSONOptions {
  bool html_safe = true;
};

// Compact text, without a trailing line feed. Invalid UTF-8 becomes U+FFFD.
std::string MarshalJSON(const nlohmann::json& v, JSONOptions o = {});
std::string MarshalJSON(const nlohmann::ordered_json& v, JSONOptions o = {});

// Writes "Content-Type: application/json", the status and the value followed
// by a line feed.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& v);
void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& v);
// {"data": data, "error": null}
void WriteData(ResponseWriter& w, int status, const nlohmann::json& data);
void WriteData(ResponseWriter& w, int status, const nlohmann::ordered_json& data);
// WriteData of a value already encoded as JSON text (a large report), sent
// in pieces as it stands rather than parsed and encoded again: the same
// bytes as WriteData of the parsed value.
void WriteDataText(ResponseWriter& w, int status, std::string_view prefix, std::string_view json, std::string_view suffix);
// {"data": null, "error": {"code": code, "message": message}}
void WriteJSONError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// A body holding a number no double can hold (1e99999): the sender's fault.
extern const Error ErrJSONNumberOutOfRange;  // "a number in the JSON body is out of range"

// Reads the body (at most limit bytes) and parses it as one JSON value. A
// body that is not JSON fails "invalid JSON body: ...", one with a number out
// of range fails with ErrJSONNumberOutOfRange; nothing of either throws.
Result<nlohmann::json> ReadJSON(Request& r, int64_t limit);

}  // namespace cv::http

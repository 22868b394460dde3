/*
 * Decodes a plug-in's JSON answer strictly: a wrong type under a known key rejects the whole
 * answer, while a missing or null key keeps its default.
 */
#include "internal/pages/pluginimport/import_response.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace cv::pages::pluginimport {

std::optional<importResponse> decodeImportResponse(std::string_view raw) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value.
  auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  importResponse out;
  if (auto ok = doc.find("ok"); ok != doc.end() && !ok->is_null()) {
    if (!ok->is_boolean()) return std::nullopt;
    out.OK = ok->get<bool>();
  }
  for (auto [key, field] : {std::pair{"message", &out.Message}, {"error", &out.Error}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto counts = doc.find("counts"); counts != doc.end() && !counts->is_null()) {
    if (!counts->is_object()) return std::nullopt;
    for (const auto& [name, value] : counts->items()) {
      // Unsigned values are checked first, because reading one above 9223372036854775807 as
      // int64_t would not keep its value. A fraction such as 1.5 fails the second test.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      } else if (!value.is_number_integer()) {
        return std::nullopt;
      }
      out.Counts[name] = value.get<int64_t>();
    }
  }
  return out;
}

}  // namespace cv::pages::pluginimport

#pragma once
// The core views' own pieces, shared with their tests only.

#include <chrono>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/coreviews/core_views.h"

namespace cv::coreviews {

inline constexpr std::chrono::seconds kCoreViewTimeLimit{5};

// RunCoreView with another time limit.
Result<std::string> runCoreViewWithin(const Context& ctx, db::DB& db, const CoreViewSources& sources,
                                      const CoreView& view, const CoreViewArgs& args, size_t cap,
                                      std::chrono::steady_clock::duration limit);

// A member's raw JSON text as a whole number: no exponent, no fraction
// (5.0 is 5), magnitude at most 2^31; nothing otherwise.
std::optional<int64_t> strictInt(std::string_view raw);

// The JSON text of one value, invalid UTF-8 written as U+FFFD.
std::string encodeJSON(const nlohmann::json& j);

// Each row encoded through its to_json.
template <class T>
CoreViewRows encodeRows(const std::vector<T>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const T& r : rows) out.push_back(encodeJSON(nlohmann::json(r)));
  return out;
}

}  // namespace cv::coreviews

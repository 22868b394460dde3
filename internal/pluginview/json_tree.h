#pragma once
// The package's strict JSON reading (its own .cpp files only: it pulls in
// nlohmann/json). Member names are folded to lower case, the later of two
// twins staying; a number that is not an integer keeps its text as written.

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace cv::pluginview {

// One JSON value with nothing but white space after it.
Result<nlohmann::json> ReadTree(std::string_view raw);

bool IsRawNumber(const nlohmann::json& v);
std::string RawNumber(const nlohmann::json& v);
std::string DumpTree(const nlohmann::json& v);

// The member, or null when it is absent or JSON null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

// Reads records member by member, keeping the first failure.
struct Reader {
  std::string err;
  bool ok() const { return err.empty(); }
  template <class... A>
  void Failf(fmt::format_string<A...> f, A&&... a) {
    if (err.empty()) err = fmt::format(f, std::forward<A>(a)...);
  }
  // True when v is an object holding only the given members; JSON null reads
  // as an empty record (false, no failure).
  bool Object(const nlohmann::json* v, std::initializer_list<std::string_view> keys);
  bool Object(const nlohmann::json* v, const std::vector<std::string_view>& keys);
  std::string Str(const nlohmann::json* obj, std::string_view key);
  int64_t Int(const nlohmann::json* obj, std::string_view key);
  bool Bool(const nlohmann::json* obj, std::string_view key);
  std::vector<const nlohmann::json*> Array(const nlohmann::json* obj, std::string_view key);
};

}  // namespace cv::pluginview

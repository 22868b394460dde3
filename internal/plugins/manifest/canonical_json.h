#pragma once
// The one JSON form a manifest is written in: compact, members in their
// record's order, free objects with sorted keys and their numbers as doubles
// in ECMAScript's shortest text, and strings escaped so the text is the same
// byte for byte wherever it is made (signatures are checked over it).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/base/json_string.h"

namespace cv::plugins::manifest {

// s as a JSON string (AppendJSONString): "<", ">", "&", U+2028 and U+2029 as
// \u escapes, invalid UTF-8 bytes as U+FFFD.
inline void appendJSONString(std::string& out, std::string_view s) { AppendJSONString(out, s); }
// 1e21 is "1e+21", 1e-7 "1e-7", 0.000001 "0.000001", -0 "0".
std::string ecmaNumber(double d);
// A free value in that form; numbers become doubles.
std::string freeJSON(const nlohmann::json& v);
// A JSON value as a default format prints it: text as itself, numbers as numbers.
std::string plain(const nlohmann::json& v);

}  // namespace cv::plugins::manifest

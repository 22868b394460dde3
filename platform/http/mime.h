#pragma once
// Media types with parameters ("multipart/form-data; boundary=x") and the
// disposition header of multipart parts, which has the same grammar.

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cv::http {

struct MediaType {
  std::string type;                                     // lower-cased ("text/html", "form-data")
  std::map<std::string, std::string, std::less<>> params;  // names lower-cased, values unquoted
};

// Parses a media type or disposition value. Parameter values may be tokens or
// quoted strings; "name*=UTF-8''..." values are percent-decoded. A repeated
// parameter or a malformed one is an error.
Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace cv::http

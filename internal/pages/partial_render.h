#pragma once
// One named template of one partial file, rendered to text in the request's
// language, for answers made of several fragments.

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

namespace cv::pages {

// size_hint: about how many bytes it comes to, when that is known and large.
Result<std::string> renderPartialText(http::ResponseWriter& w, http::Request& r, const std::string& file,
                                      std::string_view name, const tmpl::Value& data, size_t size_hint = 0);
// The same over several partial files parsed as one set (the first names the set).
Result<std::string> renderPartialsText(http::ResponseWriter& w, http::Request& r, std::span<const std::string> files,
                                       std::string_view name, const tmpl::Value& data, size_t size_hint = 0);

}  // namespace cv::pages

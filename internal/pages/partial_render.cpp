/*
 * Renders a named template from one or more partial files to text in the language resolved from
 * the request. The single-file form forwards to the other.
 */
#include "internal/pages/partial_render.h"

#include "internal/base/text.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/translate_mode.h"
#include "platform/http/http.h"

namespace cv::pages {

Result<std::string> renderPartialText(http::ResponseWriter& w, http::Request& r, const std::string& file,
                                      std::string_view name, const tmpl::Value& data, size_t size_hint) {
  return renderPartialsText(w, r, std::span<const std::string>(&file, 1), name, data, size_hint);
}

Result<std::string> renderPartialsText(http::ResponseWriter& w, http::Request& r, std::span<const std::string> files,
                                       std::string_view name, const tmpl::Value& data, size_t size_hint) {
  std::string locale = l10n::ResolveLocale(w, r);
  // Each file name ends in a semicolon, as in "a.html;b.html;", so a different list or order gives
  // a different key.
  std::string key = "pages.partial:";
  for (const auto& f : files) key += f + ";";
  // The list must hold at least one file: front() on an empty span is undefined.
  auto set = render::RequestTemplate(key, BaseName(files.front()), locale, r, files);
  if (!set) return Fail(set.error());
  return set->ExecuteToString(name, data, size_hint);
}

}  // namespace cv::pages

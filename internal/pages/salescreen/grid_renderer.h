#pragma once
// The template set the tile grid's handlers render through: the sale
// screen's layout, page and grid partial, parsed once per process (the
// template cache) and cloned per request with the request's functions.

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "platform/template/template.h"

namespace cv::http {
class ResponseWriter;
}

namespace cv::pages::salescreen {

// What the grid handlers render through.
class TplRenderer {
 public:
  virtual ~TplRenderer() = default;
  // Executes the named template into the response (HTML unless the handler
  // set a type); what ran before a failure has been written.
  virtual Status Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) = 0;
};

class Renderer final : public TplRenderer {
 public:
  explicit Renderer(tmpl::Set t) : t(std::move(t)) {}
  Status Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) override;

  tmpl::Set t;
};

// layout, page and partial as the caller built them (a "web/" prefix and
// backslashes allowed); the cache key keeps them as passed. The set runs with
// locale's shared function table.
Result<Renderer> NewLocaleRenderer(std::string_view layout, std::string_view page, std::string_view partial,
                                   std::string_view locale);

}  // namespace cv::pages::salescreen

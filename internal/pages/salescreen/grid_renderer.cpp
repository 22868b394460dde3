/*
 * Builds the sale screen's template set for one locale and streams named templates from it into a
 * response. NewLocaleRenderer gets the set from the shared template cache under a key made of the
 * three paths, and Render then runs a template through a small writer that passes each piece on at
 * once. Output is not buffered, so a late failure cannot take back what was sent.
 */
#include "internal/pages/salescreen/grid_renderer.h"

#include <vector>

#include "internal/render/render.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

constexpr std::string_view kRoot = "base.html";

// Streams the template's output into the response as it comes.
class responseTemplateWriter final : public tmpl::Writer {
 public:
  explicit responseTemplateWriter(http::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view bytes) override {
    // The type has to be set before the first bytes go out, and one chosen by the handler is kept.
    if (!started_) {
      started_ = true;
      if (!w_.header().Has("Content-Type")) w_.header().Set("Content-Type", "text/html; charset=utf-8");
    }
    return w_.Write(bytes);
  }

 private:
  http::ResponseWriter& w_;
  bool started_ = false;
};

// Uses the paths unstripped, so two spellings of one file get separate cache entries.
std::string rendererKey(std::string_view layout, std::string_view page, std::string_view partial) {
  return "salescreen.Renderer:" + std::string(layout) + "|" + std::string(page) + "|" + std::string(partial);
}

std::vector<std::string> rendererFiles(std::string_view layout, std::string_view page, std::string_view partial) {
  return {render::stripWebPrefix(layout),     render::stripWebPrefix(page),    "ui/partials/nav.html",
          "ui/partials/bugreport_panel.html", "ui/partials/pos_alert.html", "ui/partials/tour.html",
          render::stripWebPrefix(partial)};
}

}  // namespace

Status Renderer::Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) {
  responseTemplateWriter out(w);
  return t.Execute(out, name, data);
}

Result<Renderer> NewLocaleRenderer(std::string_view layout, std::string_view page, std::string_view partial,
                                   std::string_view locale) {
  auto set = render::LocaleTemplate(rendererKey(layout, page, partial), kRoot, locale, {},
                                    rendererFiles(layout, page, partial));
  if (!set) return Fail(set.error());
  return Renderer(std::move(*set));
}

}  // namespace cv::pages::salescreen

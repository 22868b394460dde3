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

Result<tmpl::Set> cloned(std::string_view key, tmpl::FuncMap funcs, std::vector<std::string> files) {
  return render::ClonedTemplate(key, kRoot, std::move(funcs), files);
}

}  // namespace

Status Renderer::Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) {
  responseTemplateWriter out(w);
  return t.Execute(out, name, data);
}

Result<Renderer> NewRenderer(std::string_view layout, std::string_view page, std::string_view partial,
                             tmpl::FuncMap funcs) {
  std::string key = "salescreen.Renderer:" + std::string(layout) + "|" + std::string(page) + "|" + std::string(partial);
  auto set = cloned(key, std::move(funcs),
                    {render::stripWebPrefix(layout), render::stripWebPrefix(page), "ui/partials/nav.html",
                     "ui/partials/bugreport_panel.html", "ui/partials/pos_alert.html", "ui/partials/tour.html",
                     render::stripWebPrefix(partial)});
  if (!set) return Fail(set.error());
  return Renderer(std::move(*set));
}

}  // namespace cv::pages::salescreen

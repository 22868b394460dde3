/*
 * Builds the template sets behind the UI's views and writes rendered pages into HTTP responses.
 * The factory functions all go through one helper, which gets a set from httpx::ClonedTemplate
 * under a key, with base.html as the root, and they hand any loading error back instead of a view.
 * Rendering then runs a named template through a small writer that passes its output straight to
 * the response.
 */
#include "internal/ui/renderer.h"

#include <vector>

#include "internal/httpx/render.h"
#include "platform/http/http.h"

namespace cv::ui {

namespace {

constexpr std::string_view kRoot = "base.html";

// Streams the template's output into the response as it comes.
class responseTemplateWriter final : public tmpl::Writer {
 public:
  explicit responseTemplateWriter(http::ResponseWriter& w) : w_(w) {}
  Status Write(std::string_view bytes) override {
    // The type has to be set before the first bytes, since headers precede the body. One already
    // chosen by the handler is kept, and a template that writes nothing leaves the headers
    // untouched.
    if (!started_) {
      started_ = true;
      if (!w_.header().Has("Content-Type")) w_.header().Set("Content-Type", "text/html; charset=utf-8");
    }
    return w_.Write(bytes);
  }

 private:
  // Borrowed: the response must outlive this writer, which Render guarantees by keeping it on its
  // own stack.
  http::ResponseWriter& w_;
  bool started_ = false;
};

Result<tmpl::Set> cloned(std::string_view key, tmpl::FuncMap funcs, std::vector<std::string> files) {
  return httpx::ClonedTemplate(key, kRoot, std::move(funcs), files);
}

}  // namespace

Status Renderer::Render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) {
  responseTemplateWriter out(w);
  // Output is not collected first, so when this returns an error part of the page may already have
  // gone to the response.
  return t.Execute(out, name, data);
}

Result<Renderer> NewRenderer(std::string_view layout, std::string_view page, std::string_view partial,
                             tmpl::FuncMap funcs) {
  // The three paths are part of the key because they decide which files the set holds; the fixed
  // views below have constant file lists and so constant keys.
  std::string key = "ui.Renderer:" + std::string(layout) + "|" + std::string(page) + "|" + std::string(partial);
  auto set = cloned(key, std::move(funcs),
                    {httpx::stripWebPrefix(layout), httpx::stripWebPrefix(page), "ui/partials/nav.html",
                     "ui/partials/bugreport_panel.html", "ui/partials/pos_alert.html", "ui/partials/tour.html",
                     httpx::stripWebPrefix(partial)});
  if (!set) return Fail(set.error());
  return Renderer(std::move(*set));
}

Result<AdminTreeView> NewAdminTreeView(tmpl::FuncMap funcs) {
  auto set = cloned("ui.AdminTreeView", std::move(funcs), {"ui/partials/admin_tree.html"});
  if (!set) return Fail(set.error());
  return AdminTreeView{std::move(*set)};
}

Result<BasketView> NewBasketView(tmpl::FuncMap funcs) {
  auto set = cloned("ui.BasketView", std::move(funcs),
                    {"ui/layouts/base.html", "ui/partials/basket.html", "ui/partials/nav.html"});
  if (!set) return Fail(set.error());
  return BasketView{std::move(*set)};
}

Result<HelpNavView> NewHelpNavView(tmpl::FuncMap funcs) {
  auto set = cloned("ui.HelpNavView", std::move(funcs), {"ui/partials/help_nav.html"});
  if (!set) return Fail(set.error());
  return HelpNavView{std::move(*set)};
}

Result<ItemsRailView> NewItemsRailView(tmpl::FuncMap funcs) {
  auto set = cloned("ui.ItemsRailView", std::move(funcs), {"ui/partials/items_rail.html"});
  if (!set) return Fail(set.error());
  return ItemsRailView{std::move(*set)};
}

Result<JournalView> NewJournalView(tmpl::FuncMap funcs) {
  auto set = cloned("ui.JournalView", std::move(funcs), {"ui/partials/journal.html"});
  if (!set) return Fail(set.error());
  return JournalView{std::move(*set)};
}

}  // namespace cv::ui

#include "internal/pages/partial_views.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/render/render.h"

namespace cv::pages {

namespace {

constexpr std::string_view kRoot = "base.html";

Result<tmpl::Set> cloned(std::string_view key, tmpl::FuncMap funcs, std::vector<std::string> files) {
  return render::ClonedTemplate(key, kRoot, std::move(funcs), files);
}

}  // namespace

Result<AdminTreeView> NewAdminTreeView(tmpl::FuncMap funcs) {
  auto set = cloned("pages.AdminTreeView", std::move(funcs), {"ui/partials/admin_tree.html"});
  if (!set) return Fail(set.error());
  return AdminTreeView{std::move(*set)};
}

Result<HelpNavView> NewHelpNavView(tmpl::FuncMap funcs) {
  auto set = cloned("pages.HelpNavView", std::move(funcs), {"ui/partials/help_nav.html"});
  if (!set) return Fail(set.error());
  return HelpNavView{std::move(*set)};
}

Result<ItemsRailView> NewItemsRailView(tmpl::FuncMap funcs) {
  auto set = cloned("pages.ItemsRailView", std::move(funcs), {"ui/partials/items_rail.html"});
  if (!set) return Fail(set.error());
  return ItemsRailView{std::move(*set)};
}

Result<JournalView> NewJournalView(tmpl::FuncMap funcs) {
  auto set = cloned("pages.JournalView", std::move(funcs), {"ui/partials/journal.html"});
  if (!set) return Fail(set.error());
  return JournalView{std::move(*set)};
}

}  // namespace cv::pages

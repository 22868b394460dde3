/*
 * Builds the holders for four shared fragments, each from a template set cloned under its own key.
 * A failed set is passed on as the error, and a good one is moved into its view.
 */
#include "internal/pages/partial_views.h"

#include <string>
#include <string_view>
#include <vector>

#include "internal/render/render.h"

namespace cv::pages {

namespace {

constexpr std::string_view kRoot = "base.html";

// Takes the files by value and passes them on as a span, which is valid only during this call.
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

// Both journal builders use this key and file, so they must produce the same journal.
constexpr std::string_view kJournalKey = "pages.JournalView";
constexpr std::string_view kJournalFile = "ui/partials/journal.html";

Result<JournalView> NewJournalView(tmpl::FuncMap funcs) {
  auto set = cloned(kJournalKey, std::move(funcs), {std::string(kJournalFile)});
  if (!set) return Fail(set.error());
  return JournalView{std::move(*set)};
}

// Passes no functions of its own; the locale selects the shared table, which avoids handing over a
// copy for each build.
Result<JournalView> NewLocaleJournalView(std::string_view locale) {
  const std::string file(kJournalFile);
  auto set = render::LocaleTemplate(kJournalKey, kRoot, locale, {}, std::span<const std::string>(&file, 1));
  if (!set) return Fail(set.error());
  return JournalView{std::move(*set)};
}

}  // namespace cv::pages

#pragma once
// Holders of parsed template sets through which several screens render the
// same fragments: the admin tree, the manual's navigation, the items rail
// and the sales journal. Each is built per request with the request's
// template functions; the set itself is parsed once per process (the
// template cache) and cloned per build.

#include "internal/base/error.h"
#include "platform/template/template.h"

namespace cv::pages {

struct AdminTreeView {
  tmpl::Set Tpl;
};
struct HelpNavView {
  tmpl::Set Tpl;
};
struct ItemsRailView {
  tmpl::Set Tpl;
};
struct JournalView {
  tmpl::Set Tpl;
};

Result<AdminTreeView> NewAdminTreeView(tmpl::FuncMap funcs);
Result<HelpNavView> NewHelpNavView(tmpl::FuncMap funcs);
Result<ItemsRailView> NewItemsRailView(tmpl::FuncMap funcs);
Result<JournalView> NewJournalView(tmpl::FuncMap funcs);
// The journal with locale's shared table, as NewJournalView(FuncsFor(locale)).
Result<JournalView> NewLocaleJournalView(std::string_view locale);

}  // namespace cv::pages

#include "internal/pages/journal_panel.h"

#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/sales/sales_repo.h"
#include "internal/pages/journal_view_data.h"
#include "internal/pages/partial_views.h"

namespace cv::pages {

namespace {

template <typename MakeView>
std::string journalWith(const Context& ctx, const Deps& deps, bool oob, MakeView make_view) {
  auto page = sales::SalesRepo().ListSalesJournal(ctx, *deps.Db, "", true, "", "", 5);
  if (!page) {
    logging::L().Warnf("journal panel: {}", page.error());
    return {};
  }
  auto view = make_view();
  if (!view) {
    logging::L().Warnf("journal panel view: {}", view.error());
    return {};
  }
  pages::JournalViewData data{.Entries = std::move(page->Entries), .OOB = oob};
  auto html = view->Tpl.ExecuteToString("journal", tmpl::Value(std::move(data)));
  if (!html) {
    logging::L().Warnf("journal panel: {}", html.error());
    return {};
  }
  return std::move(*html);
}

}  // namespace

std::string journalFragment(const Context& ctx, const Deps& deps, const tmpl::FuncMap& funcs, bool oob) {
  return journalWith(ctx, deps, oob, [&] { return pages::NewJournalView(funcs); });
}

std::string journalFragment(const Context& ctx, const Deps& deps, std::string_view locale, bool oob) {
  return journalWith(ctx, deps, oob, [&] { return pages::NewLocaleJournalView(locale); });
}

}  // namespace cv::pages

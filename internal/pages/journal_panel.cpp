/*
 * Lists the newest sales, builds the journal view for the locale and runs its "journal" template
 * over the rows. A failure at any of these three steps is logged as a warning and gives an empty
 * string, so callers get no error to handle.
 */
#include "internal/pages/journal_panel.h"

#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/sales/sales_repo.h"
#include "internal/pages/journal_view_data.h"
#include "internal/pages/partial_views.h"

namespace cv::pages {

std::string journalFragment(const Context& ctx, const Deps& deps, std::string_view locale, bool oob) {
  auto page = sales::SalesRepo().ListSalesJournal(ctx, *deps.Db, "", true, "", "", 5);
  if (!page) {
    logging::L().Warnf("journal panel: {}", page.error());
    return {};
  }
  auto view = pages::NewLocaleJournalView(locale);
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
  // The text is moved out of the result, which would otherwise be copied.
  return std::move(*html);
}

}  // namespace cv::pages

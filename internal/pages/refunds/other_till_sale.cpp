#include "internal/pages/refunds/other_till_sale.h"

#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/render/render.h"
#include "internal/salesmirror/copied_sale.h"
#include "platform/http/http.h"

namespace cv::pages::refunds {

bool answerSaleOnAnotherTill(const Deps& deps, http::ResponseWriter& w, http::Request& r, std::string_view receipt) {
  auto origin = salesmirror::CopiedSaleOriginOf(r.context(), *deps.Db, receipt);
  if (!origin) {
    logging::L().Warnf("journal: the sales copy could not be read for receipt {}: {}", receipt, origin.error());
    return false;
  }
  if (!*origin) return false;
  const std::string locale = l10n::RequestLocale(r);
  const std::string till = (*origin)->TillName;
  const msgfmt::Value shown_receipt = msgfmt::Value::Other(std::string(receipt));
  std::string message =
      till.empty() ? l10n::TM(locale, "journal.other_till.message_unnamed", {{"receipt", shown_receipt}})
                   : l10n::TM(locale, "journal.other_till.message",
                              {{"receipt", shown_receipt}, {"till", msgfmt::Value::Other(till)}});
  render::RenderErrorText(w, r, 404, l10n::T(locale, "journal.other_till.title").str(), std::move(message));
  return true;
}

}  // namespace cv::pages::refunds

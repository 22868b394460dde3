/*
 * Turns the till's unsettled card payments into display lines from two reads: attempts still open,
 * then charges without a stored sale. A failed read is logged and ends the list with the lines
 * gathered so far.
 */
#include "internal/pages/open_payments.h"

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/payments/payment_attempts_repo.h"

namespace cv::pages {

std::vector<std::string> openPaymentsCarried(const Context& ctx, const Deps& deps, std::string_view locale) {
  std::vector<std::string> out;
  if (!deps.Db) return out;
  auto open = payments::PaymentAttemptRepo().ListOpen(ctx, *deps.Db);
  if (!open) {
    logging::L().Errorf("open payments to carry: {}", open.error());
    return out;
  }
  for (const auto& a : *open) {
    // An attempt stored without a kind is named as a tap, so the translation key is never left
    // without its ending.
    const std::string kind = a.Kind.empty() ? std::string(payments::kKindTap) : a.Kind;
    // The two marks isolate the amount's direction, so in right-to-left text such as Arabic its
    // digits and currency sign keep their order.
    std::string line = l10n::T(locale, "payments.attention.kind." + kind).str() + " \u2068" +
                       l10n::FormatMoneyDisplay(a.AmountMinor, locale) + "\u2069";
    // Parsing does not throw: empty or malformed detail is no object, and the line goes out
    // without a receipt.
    auto detail = nlohmann::json::parse(a.Detail, nullptr, false);
    if (detail.is_object()) {
      if (auto it = detail.find("receipt"); it != detail.end() && it->is_string() && !it->get<std::string>().empty()) {
        line += " · " + l10n::T(locale, "payments.attention.for_receipt").str() + " \u2068" + it->get<std::string>() +
                "\u2069";
      }
    }
    out.push_back(std::move(line));
  }
  // Charged for a sale never stored: the start after the restore or join
  // owes it back ("Charged, no sale stored" under Payments needing attention).
  auto charged = payments::PaymentAttemptRepo().ListChargedWithoutSale(ctx, *deps.Db);
  if (!charged) {
    logging::L().Errorf("open payments to carry: {}", charged.error());
    return out;
  }
  for (const auto& a : *charged) {
    out.push_back(l10n::T(locale, "payments.attention.kind.reversal").str() + " \u2068" +
                  l10n::FormatMoneyDisplay(a.AmountMinor, locale) + "\u2069 · " +
                  l10n::T(locale, "payments.carried.no_sale_stored").str());
  }
  return out;
}

}  // namespace cv::pages

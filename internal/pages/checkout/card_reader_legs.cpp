/*
 * Turns the card-reader state of the sale engine and the reader table into what the checkout
 * screens need. The payment grid is built by reading the active readers and asking the plug-in
 * registry which methods list readers, then taking those methods out of the caller's list. A
 * refusal leaves as a JSON answer plus an htmx trigger, and reader states are fetched through the
 * blocking payment event dispatch. Nothing is kept between calls here.
 */
#include "internal/pages/checkout/card_reader_legs.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/db/db.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/checkout/payment_dispatch.h"
#include "internal/pluginreg/entries_repo.h"
#include "internal/pos/sales.h"
#include "internal/sales/payment_methods_repo.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pages::checkout {

Result<ManagedReaders> managedReaders(const Context& ctx, const Deps& deps, const SaleServices& sale,
                                      std::string_view method) {
  return pos::managedReaders(ctx, paymentEnvOf(deps, sale), method);
}

CardReaderGridView cardReaderGrid(const Context& ctx, const Deps& deps, std::vector<sales::PaymentMethod>& methods,
                                  std::string_view default_method) {
  CardReaderGridView view;
  if (!deps.Db) return view;
  auto readers = cardreaders::CardReaderRepo(deps.Db).ListActive(ctx);
  if (!readers || readers->empty()) return view;
  std::map<std::string, bool, std::less<>> hooked;  // by method key, asked once
  const CardReader* last = nullptr;
  bool eligible = false;
  for (const auto& rd : *readers) {
    auto it = hooked.find(rd.MethodKey);
    if (it == hooked.end()) {
      // A failed lookup counts as "no hook" and is remembered like any other answer, so two
      // readers with the key "card" cost one query.
      auto hook = pluginreg::PluginEntriesRepo().HasActiveHook(ctx, *deps.Db, rd.PluginID,
                                                               fmt::format("payment.{}.readers", rd.MethodKey));
      it = hooked.emplace(rd.MethodKey, hook && *hook).first;
    }
    if (!it->second || !readerEligible("pos", rd)) continue;
    eligible = true;
    // The strict comparison keeps the reader listed first when two times are equal. The pointer
    // stays valid because the reader list is not changed afterwards.
    if (!rd.LastUsedAt.empty() && (!last || rd.LastUsedAt > last->LastUsedAt)) last = &rd;
  }
  if (!eligible) return view;
  std::vector<sales::PaymentMethod> kept;
  bool folded = false, default_folded = false;
  for (auto& m : methods) {
    if (auto it = hooked.find(m.ID); it != hooked.end() && it->second) {
      folded = true;
      default_folded = default_folded || m.ID == default_method;
      continue;
    }
    view.LegacyCard = view.LegacyCard || m.ID == "card";
    kept.push_back(std::move(m));
  }
  methods = std::move(kept);
  // A fresh view, because LegacyCard may already be set. The caller's list is whole again by now,
  // in its old order.
  if (!folded) return CardReaderGridView{};
  view.Show = true;
  // Must follow the reassignment above, since it asks what is left after folding.
  view.First = methods.empty() || default_folded;
  if (last) view.DefaultName = last->Name;
  return view;
}

void writeCardReaderError(http::ResponseWriter& w, http::Request& r, const cardReaderError& e) {
  // Codes with a text of their own double as the translation key; every other code gets the
  // general "pick a reader" text.
  std::string key = e.Code == "card_reader.busy" || e.Code == "card_reader.invalid" || e.Code == "card_reader.kiosk_none"
                        ? e.Code
                        : "tap.reader.pick";
  std::string locale = l10n::ResolveLocale(w, r);
  std::string text = l10n::T(locale, key).str();
  w.header().Set("HX-Trigger",
                 nlohmann::json{{"card-reader-needed", {{"method", e.Method}, {"code", e.Code}}}}.dump());
  w.header().Set("Content-Type", "application/json");
  http::WriteJSON(w, e.Status,
                  nlohmann::json{{"data", nullptr},
                                 {"error", {{"code", e.Code}, {"method", e.Method}, {"message", text}}}});
}

ReaderStateQuery readerStateQuerier(const Deps& deps, const SaleServices& sale) {
  return [&deps, &sale](const Context& ctx, std::string_view method,
                 const std::vector<std::string>& refs) -> Result<std::string> {
    nlohmann::json payload = {{"op", "state"}, {"readers", refs}};
    auto out = blockingPaymentEventDispatch(ctx, deps, sale, method, "readers", "", payload);
    if (out.Err) return Fail(*out.Err);
    // An event nobody handled becomes an error, so the caller cannot take an empty answer for a
    // reader state.
    if (!out.Handled) return Fail(Error("readers hook not subscribed"));
    return out.Answer;
  };
}

}  // namespace cv::pages::checkout

#include "internal/pages/checkout/basket_park.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/identity/auth_repo.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/checkout/held_sale_proxy.h"
#include "internal/pages/deps.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pos/hold.h"
#include "internal/pos/service.h"

namespace cv::pages::checkout {

namespace {

constexpr std::string_view kParkedReason = "the basket was parked";

std::string localClockAt(Time t, bool with_seconds) {
  CivilTime c = Civil(t, LocalOffsetSeconds(t));
  return with_seconds ? fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second)
                      : fmt::format("{:02}:{:02}", c.hour, c.minute);
}

std::string localClock(bool with_seconds) { return localClockAt(clock::Now(), with_seconds); }

std::string shopLocale() {
  std::string l = l10n::DefaultLocale();
  return l.empty() ? "en" : l;
}

// The name the parked orders show for the user: the display name, else the
// user name, else the id.
std::string staffName(const Context& ctx, const Deps& deps, std::string_view user_id) {
  if (!deps.Db || !deps.AuthSvc) return std::string(user_id);
  auto u = deps.AuthSvc->Repo().GetUser(ctx, *deps.Db, user_id);
  if (!u || !*u) return std::string(user_id);
  if (!TrimSpace((*u)->DisplayName).empty()) return std::string(TrimSpace((*u)->DisplayName));
  if (!(*u)->Username.empty()) return (*u)->Username;
  return std::string(user_id);
}

}  // namespace

void heldSalesChanged(const Deps& deps) {
  static const std::vector<std::string> kHeldSales{"held_sales"};
  deps.NudgeLink(kHeldSales);
}

basketPark prepareBasketPark(const Deps& deps, std::string_view label, std::string_view locale, bool automatic) {
  pos::Service& basket = *deps.Engine;
  pos::BasketSnapshot snap = basket.Snapshot();
  basketPark park{.row = {
                      .Label = std::string(label),
                      .TotalMinor = snap.Total.Minor(),
                      .LineCount = static_cast<int64_t>(snap.Lines.size()),
                      .Payload = pos::MarshalSnapshot(snap),
                      .TableID = snap.TableID,
                  }};
  heldsales::HeldSale& h = park.row;
  pos::HeldOrigin origin = basket.HeldOrigin();
  if (!origin.ID.empty()) {
    h.ID = origin.ID;
    if (h.Label.empty()) h.Label = origin.Label;
    h.CreatedAt = origin.CreatedAt;
    h.PrimarySynced = origin.PrimarySynced && !origin.Claimed;
  } else {
    if (h.Label.empty()) h.Label = std::string(TrimSpace(snap.CustomerName));
    if (h.Label.empty()) {
      h.Label = automatic ? l10n::Tf(locale, "hold.label.auto_parked", localClock(true)) : localClock(false);
    }
    h.ID = fmt::format("hold-{}", clock::Now().time_since_epoch().count());
  }
  // The shop's list is the main till's; a till alone keeps its own. A
  // resumed order the claim took is parked again as this till's own when
  // the main till is away.
  park.local_only = origin.Claimed;
  park.is_new = origin.ID.empty();
  return park;
}

void finishBasketPark(const Context& ctx, const Deps& deps, const SaleServices& sale, const basketPark& park,
                      bool offline) {
  heldSalesChanged(deps);
  deps.Engine->ResetBecause(std::string(kParkedReason));
  // Only a new order is announced: a resumed one keeps the transaction its
  // first park opened.
  if (park.is_new) signing::dispatchFiscalOrderStart(ctx, deps, sale, park.row.ID, "held", offline);
}

Status parkCurrentBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                         const heldsales::HeldSalesRepo& held, std::string_view label, std::string_view locale,
                         bool automatic, bool offline) {
  basketPark park = prepareBasketPark(deps, label, locale, automatic);
  auto wrote = heldSaleWriteThrough(ctx, deps, held, park.local_only, park.row);
  if (!wrote) return Fail(wrote.error());
  finishBasketPark(ctx, deps, sale, park, offline);
  return Ok();
}

std::string heldLabelIn(std::string_view label, std::string_view locale) {
  static constexpr std::string_view kAuto = "hold.label.auto_parked";
  // Most labels are a person's: one without a clock's colons is one at once.
  if (std::count(label.begin(), label.end(), ':') != 2) return std::string(label);
  std::vector<std::string> locales = l10n::AvailableLocales();
  locales.push_back("en");
  for (const auto& l : locales) {
    const std::string pattern = l10n::T(l, kAuto).str();
    const size_t at = pattern.find("%s");
    if (at == std::string::npos) continue;
    const std::string_view before = std::string_view(pattern).substr(0, at);
    const std::string_view after = std::string_view(pattern).substr(at + 2);
    if (label.size() < before.size() + after.size() || !label.starts_with(before) || !label.ends_with(after)) continue;
    const std::string time = l10n::ASCIIDigits(label.substr(before.size(), label.size() - before.size() - after.size()));
    const bool clock_time = time.size() == 8 && time[2] == ':' && time[5] == ':' &&
                            std::all_of(time.begin(), time.end(), [](char c) { return c == ':' || IsDigit(c); });
    if (!clock_time) continue;
    return l10n::Tf(locale, kAuto, l10n::LocalizeDigits(time, locale));
  }
  return std::string(label);
}

void parkKeptBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                    const std::optional<heldsales::KeptBasket>& kept) {
  if (!deps.Engine || !kept || kept->Payload.empty()) return;
  auto snap = pos::UnmarshalSnapshot(kept->Payload);
  if (!snap) {
    logging::L().Errorf("start: the sale open when the till last stopped cannot be read: {}", snap.error());
    return;
  }
  if (snap->Lines.empty() && snap->AddByHand.empty()) return;
  pos::Service& basket = *deps.Engine;
  basket.RestoreHeld(kept->OriginID, kept->OriginLabel, kept->OriginCreatedAt, kept->OriginClaimed,
                     kept->OriginPrimarySynced, *snap);
  if (!kept->Holder.empty()) basket.NoteHolder(kept->Holder);
  const std::string locale = shopLocale();
  std::string label;
  if (kept->OriginID.empty()) {
    auto at = ParseRFC3339(kept->KeptAt.size() == 19 ? kept->KeptAt.substr(0, 10) + "T" + kept->KeptAt.substr(11) + "Z"
                                                     : kept->KeptAt);
    const std::string time = localClockAt(at ? at->time : clock::Now(), false);
    label = kept->Holder.empty() ? l10n::Tf(locale, "hold.label.stopped_nobody", time)
                                 : l10n::Tf(locale, "hold.label.stopped", staffName(ctx, deps, kept->Holder), time);
  }
  if (auto st = parkCurrentBasket(ctx, deps, sale, heldsales::HeldSalesRepo(), label, locale, false, false); !st) {
    logging::L().Errorf("start: park the sale open when the till last stopped: {}; it stays on the sale screen",
                        st.error());
    return;
  }
  logging::L().Infof("start: the sale open when the till last stopped is parked ({} line(s))", snap->Lines.size());
}

lockPark parkForLock(const Context& ctx, const Deps& deps, const SaleServices& sale, std::string_view user_id) {
  if (!deps.Engine || user_id.empty()) return lockPark::kNothing;
  pos::Service& basket = *deps.Engine;
  if (!basket.HasItemsOrByHand()) return lockPark::kNothing;
  if (std::string holder = basket.Holder(); !holder.empty() && holder != user_id) return lockPark::kOthers;
  if (basket.TenderInFlight() || basket.HasPendingTender() || !basket.TenderLock().empty()) {
    logging::L().Warnf("lock: the sale in progress has a payment under way; left on the basket for its tender");
    return lockPark::kTenderBusy;
  }
  if (!basket.BeginAbandon()) return lockPark::kTenderBusy;
  struct ender {
    pos::Service& s;
    ~ender() { s.EndAbandon(); }
  } end{basket};
  std::string locale = shopLocale();
  // A resumed order keeps the name it was parked under; a new one is the
  // cashier's, so they find it again among the parked orders.
  std::string label;
  if (basket.HeldOrigin().ID.empty()) {
    label = l10n::Tf(locale, "hold.label.locked", staffName(ctx, deps, user_id), localClock(false));
  }
  if (auto st = parkCurrentBasket(ctx, deps, sale, heldsales::HeldSalesRepo(), label, locale, false, false); !st) {
    logging::L().Errorf("lock: park the sale in progress: {}", st.error());
    return lockPark::kFailed;
  }
  return lockPark::kParked;
}

}  // namespace cv::pages::checkout

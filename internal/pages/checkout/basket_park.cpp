#include "internal/pages/checkout/basket_park.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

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
#include "internal/pages/sale_services.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pos/hold.h"
#include "internal/pos/basket_keeper.h"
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

const Error ErrParkPaymentHeld("the sale waits for a card payment's answer");

Status parkCurrentBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                         const heldsales::HeldSalesRepo& held, std::string_view label, std::string_view locale,
                         bool automatic, bool offline) {
  if (deps.Engine->HeldOnOpenPayment()) return Fail(ErrParkPaymentHeld);
  basketPark park = prepareBasketPark(deps, label, locale, automatic);
  auto wrote = heldSaleWriteThrough(ctx, deps, held, park.local_only, park.row);
  if (!wrote) return Fail(wrote.error());
  finishBasketPark(ctx, deps, sale, park, offline);
  return Ok();
}

namespace {

// The text in the one "%s" hole of pattern that label fills, when label is
// pattern with some text in its hole.
std::optional<std::string_view> oneHole(std::string_view label, std::string_view pattern) {
  const size_t at = pattern.find("%s");
  if (at == std::string_view::npos || pattern.find("%s", at + 2) != std::string_view::npos) return std::nullopt;
  const std::string_view before = pattern.substr(0, at);
  const std::string_view after = pattern.substr(at + 2);
  if (label.size() <= before.size() + after.size() || !label.starts_with(before) || !label.ends_with(after)) {
    return std::nullopt;
  }
  return label.substr(before.size(), label.size() - before.size() - after.size());
}

// The texts in the two "%s" holes of pattern that label fills. The second
// hole's text is the shortest that fits: the first is a person's name, which
// may hold the words between the holes itself ("Lee, Sam, locked at 09:10").
std::optional<std::pair<std::string_view, std::string_view>> twoHoles(std::string_view label,
                                                                      std::string_view pattern) {
  const size_t first = pattern.find("%s");
  const size_t second = first == std::string_view::npos ? first : pattern.find("%s", first + 2);
  if (second == std::string_view::npos || pattern.find("%s", second + 2) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view before = pattern.substr(0, first);
  const std::string_view between = pattern.substr(first + 2, second - first - 2);
  const std::string_view after = pattern.substr(second + 2);
  if (between.empty() || label.size() <= before.size() + between.size() + after.size() ||
      !label.starts_with(before) || !label.ends_with(after)) {
    return std::nullopt;
  }
  const std::string_view inner = label.substr(before.size(), label.size() - before.size() - after.size());
  const size_t at = inner.rfind(between);
  if (at == std::string_view::npos || at == 0 || at + between.size() == inner.size()) return std::nullopt;
  return std::pair{inner.substr(0, at), inner.substr(at + between.size())};
}

// A clock time as the till writes it, "HH:MM" or with seconds "HH:MM:SS", in
// ASCII digits whatever digits it was written in; nullopt for any other text.
std::optional<std::string> clockTime(std::string_view text, bool seconds) {
  std::string time = l10n::ASCIIDigits(text);
  const size_t want = seconds ? 8 : 5;
  if (time.size() != want || time[2] != ':' || (seconds && time[5] != ':')) return std::nullopt;
  for (size_t i = 0; i < time.size(); ++i) {
    if (i % 3 != 2 && !IsDigit(time[i])) return std::nullopt;
  }
  return time;
}

}  // namespace

std::string heldLabelIn(std::string_view label, std::string_view locale) {
  static constexpr std::string_view kAuto = "hold.label.auto_parked";
  static constexpr std::string_view kLocked = "hold.label.locked";
  static constexpr std::string_view kStopped = "hold.label.stopped";
  static constexpr std::string_view kStoppedNobody = "hold.label.stopped_nobody";
  // Most labels are a person's: one without a clock's colon is one at once.
  if (label.find(':') == std::string_view::npos) return std::string(label);
  std::vector<std::string> locales = l10n::AvailableLocales();
  locales.push_back("en");
  for (const auto& l : locales) {
    if (auto hole = oneHole(label, l10n::T(l, kAuto).str())) {
      if (auto time = clockTime(*hole, true)) return l10n::Tf(locale, kAuto, l10n::LocalizeDigits(*time, locale));
    }
    if (auto holes = twoHoles(label, l10n::T(l, kLocked).str())) {
      if (auto time = clockTime(holes->second, false)) {
        return l10n::Tf(locale, kLocked, std::string(holes->first), l10n::LocalizeDigits(*time, locale));
      }
    }
    // The sale a till stopped with, parked at the next start.
    if (auto hole = oneHole(label, l10n::T(l, kStoppedNobody).str())) {
      if (auto time = clockTime(*hole, false)) {
        return l10n::Tf(locale, kStoppedNobody, l10n::LocalizeDigits(*time, locale));
      }
    }
    if (auto holes = twoHoles(label, l10n::T(l, kStopped).str())) {
      if (auto time = clockTime(holes->second, false)) {
        return l10n::Tf(locale, kStopped, std::string(holes->first), l10n::LocalizeDigits(*time, locale));
      }
    }
  }
  return std::string(label);
}

void parkKeptBasket(const Context& ctx, const Deps& deps, const SaleServices& sale,
                    const std::optional<heldsales::KeptBasket>& kept) {
  if (!deps.Engine || !deps.Db || !kept) return;
  pos::Service& basket = *deps.Engine;
  auto took = pos::TakeUpKeptBasket(ctx, *deps.Db, basket, *kept, sale.UnrecordedSteps.get());
  if (!took) {
    logging::L().Errorf("start: the sale open when the till last stopped cannot be read: {}", took.error());
    return;
  }
  if (!took->Restored) return;
  // A sale whose card payment was under way, or of open outcome, stays on
  // the sale screen as a lock leaves it: locked on that payment, which is
  // asked again under its own keys or settled before anything else pays.
  if (took->HeldOnPayment) {
    logging::L().Warnf("start: the sale open when the till last stopped has a card payment under way or of unknown "
                       "outcome ({} leg(s) open, {} taken); it stays on the sale screen until that payment is asked "
                       "again or settled",
                       took->OpenLegs, took->TakenLegs);
    return;
  }
  const std::string locale = shopLocale();
  std::string label;
  if (kept->OriginID.empty()) {
    auto at = ParseRFC3339(kept->KeptAt.size() == 19 ? kept->KeptAt.substr(0, 10) + "T" + kept->KeptAt.substr(11) + "Z"
                                                     : kept->KeptAt);
    const std::string time = localClockAt(at ? at->time : clock::Now(), false);
    label = kept->Holder.empty() ? l10n::Tf(locale, "hold.label.stopped_nobody", time)
                                 : l10n::Tf(locale, "hold.label.stopped", staffName(ctx, deps, kept->Holder), time);
  }
  basketPark park = prepareBasketPark(deps, label, locale, false);
  auto wrote = heldSaleWriteThrough(ctx, deps, heldsales::HeldSalesRepo(), park.local_only, park.row);
  if (!wrote) {
    logging::L().Errorf("start: park the sale open when the till last stopped: {}; it stays on the sale screen",
                        wrote.error());
    return;
  }
  finishBasketPark(ctx, deps, sale, park, false);
  if (sale.Stopped) sale.Stopped->Note({.ID = park.row.ID, .Label = park.row.Label});
  logging::L().Infof("start: the sale open when the till last stopped is parked ({} line(s))", took->Lines);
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

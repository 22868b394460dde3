/*
 * Compares the currency the till sells in with the one relayed for its shop, and either adopts the
 * shop's or reports the difference. A reconcile run reads the relayed value from settings, passes
 * a series of guards and, if they hold, writes settings and runtime state together before
 * refreshing the formatter and the audit log. Two remembered strings, guarded by one mutex, keep
 * repeated runs from logging the same thing again. The chip route makes its own comparison per
 * request and touches neither the mutex nor those strings.
 */
#include "internal/pages/cloudstatus/shop_currency.h"

#include <charconv>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/relayed_values.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/heldsales/held_sales_repo.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/render/render.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::cloudstatus {

namespace {

// Held for a whole reconcile run, so the helpers below that touch the two strings rely on their
// caller having locked it and must not lock it themselves.
std::mutex reconcile_mu;
std::string last_mismatch;  // reconcile_mu: till currency + ">" + cloud currency
std::string last_decimals;  // reconcile_mu: cloud currency + the stored decimals text

// The shop's account as the log lines name it.
std::string cloudAccount() {
  std::string store = enroll::CurrentStatus().StoreID;
  return store.empty() ? "the cloud" : "the cloud (store " + store + ")";
}

// ResolveProblems reports how many it closed, so the info line appears only when a problem was
// really open. Clearing last_mismatch lets the same difference be reported afresh if it returns.
void resolveShopCurrencyProblem() {
  last_mismatch.clear();
  if (logging::ResolveProblems(kShopCurrencyProblem) > 0) {
    logging::L().Infof("[cloudsync] the till's currency matches the shop's again");
  }
}

// Stays silent only if the pair is unchanged and its problem is still open. With EUR against USD
// the key is "EUR>USD"; a relayed GBP makes it "EUR>GBP", which closes the earlier problem and
// opens a new one.
void warnShopCurrencyProblem(const std::string& till, const std::string& cloud, bool unknown) {
  std::string mismatch = till + ">" + cloud;
  if (mismatch == last_mismatch && logging::HasOpenProblem(kShopCurrencyProblem)) return;
  logging::ResolveProblems(kShopCurrencyProblem);
  if (unknown) {
    logging::L().WarnProblemf(kShopCurrencyProblem,
                              "[cloudsync] the shop's currency on {} is {}, which this till build doesn't know; it "
                              "keeps selling in {}. Update the till, or change the shop's currency with support",
                              cloudAccount(), cloud, till);
  } else {
    logging::L().WarnProblemf(kShopCurrencyProblem,
                              "[cloudsync] this till sells in {} but the shop's currency on {} is {}; change it in "
                              "Settings or ask support",
                              till, cloudAccount(), cloud);
  }
  last_mismatch = std::move(mismatch);
}

// The cloud's decimals for the currency: none when absent or unreadable.
std::optional<int> cloudDecimals(const Context& ctx, enroll::Settings& s, std::string* text = nullptr) {
  auto v = s.Get(ctx, "entitlement.shop_currency_decimals");
  if (!v || !*v) return std::nullopt;
  std::string_view t = TrimSpace(**v);
  int n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole trimmed text must be a number: " 2 " gives 2, while "2.0" stops at the dot and
  // counts as absent. The optional text output is written only on success.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (text) *text = std::string(t);
  return n;
}

void noteShopCurrencyDecimals(const Context& ctx, enroll::Settings& s, const std::string& currency) {
  std::string text;
  auto cloud = cloudDecimals(ctx, s, &text);
  if (!cloud || !l10n::IsKnownCurrency(currency)) return;
  int own = l10n::CurrencyByCode(currency).Decimals;
  // The key joins currency and text, for example "USD3". Only the latest key is remembered, so a
  // changed value is noted again, and a repeated one is not.
  if (*cloud == own || currency + text == last_decimals) return;
  last_decimals = currency + text;
  logging::L().Infof("[cloudsync] {} says {} has {} decimals, this till uses {}; keeping the till's", cloudAccount(),
                     currency, *cloud, own);
}

// Runs after the currency has already changed, so a failed id or insert is only logged and the
// adoption stands.
void auditAdoption(const Context& ctx, db::DB& db, const std::string& from, const std::string& to) {
  std::string at = FormatRFC3339UTC(clock::Now());
  auto id = db::NewUUID();
  Status st = id ? audit::AuditRepo().InsertAudit(ctx, db,
                                                  {.ActorID = "system",
                                                   .EntityType = "settings",
                                                   .EntityID = "store.currency",
                                                   .Action = "currency_adopted_from_cloud",
                                                   .CreatedAt = at,
                                                   .ID = *id},
                                                  nlohmann::json{{"from", from}, {"to", to}})
                 : Status(Fail(id.error()));
  if (!st) logging::L().Errorf("[cloudsync] audit currency_adopted_from_cloud: {}", st.error());
}

}  // namespace

void resetShopCurrencyForTest() {
  std::lock_guard lock(reconcile_mu);
  last_mismatch.clear();
  last_decimals.clear();
}

// Baskets in memory are checked first, and the held sales are read only when those are empty. A
// failed read is returned as an error rather than as "no sale", because the caller would otherwise
// change the currency under a parked sale.
Result<bool> shopCurrencySaleInProgress(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  if (deps.Engine && deps.Engine->HasItemsOrByHand()) return true;
  if (deps.KioskEngine && deps.KioskEngine->HasItemsOrByHand()) return true;
  if (sale.SelfOrderSessions && sale.SelfOrderSessions->HasItems()) return true;
  if (!deps.Db) return false;
  auto held = heldsales::HeldSalesRepo().List(ctx, *deps.Db);
  if (!held) return Fail(held.error());
  return !held->empty();
}

void reconcileShopCurrency(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  std::lock_guard lock(reconcile_mu);
  if (!deps.Db || !deps.Settings) return;
  enroll::DBSettings s(*deps.Db);
  auto [cloud, found] = enroll::ShopCurrency(ctx, s);
  // With no usable relayed currency there is nothing to differ from, so an open problem is closed
  // too.
  if (!found) return resolveShopCurrencyProblem();
  // A till that follows a main till leaves here, before any comparison, and neither opens nor
  // closes a problem.
  if (!deps.SyncPrimaryURL(ctx).empty()) return;
  // Copied once, so that every later step, including the recheck inside UpdateState, refers to the
  // same starting currency.
  const std::string till = deps.CurrentState().Currency;
  if (till == cloud) {
    noteShopCurrencyDecimals(ctx, s, cloud);
    return resolveShopCurrencyProblem();
  }
  // A code the till does not know, or one the cloud gives other decimals, is
  // never taken over: every recorded amount would be read wrongly.
  auto decimals = cloudDecimals(ctx, s);
  if (!l10n::IsKnownCurrency(cloud) || (decimals && *decimals != l10n::CurrencyByCode(cloud).Decimals)) {
    return warnShopCurrencyProblem(till, cloud, true);
  }
  // Remembers a currency that was taken over before. If USD was adopted and staff then went back
  // to EUR, the stored USD still equals the relayed one, so the till warns and does not override
  // them at each sync.
  if (auto adopted = s.Get(ctx, "entitlement.shop_currency_adopted");
      adopted && *adopted && enroll::ShopCurrencyCode(**adopted) == cloud) {
    return warnShopCurrencyProblem(till, cloud, false);
  }
  auto sold = sales::SalesRepo().HasCompletedSales(ctx, *deps.Db);
  if (!sold) {
    logging::L().Warnf("[cloudsync] shop currency: cannot tell whether this till has sales, trying again next sync: {}",
                       sold.error());
    return;
  }
  // Past sales are recorded in the old currency, so from here on the change is left to staff.
  if (*sold) return warnShopCurrencyProblem(till, cloud, false);
  auto busy = shopCurrencySaleInProgress(ctx, deps, sale);
  if (!busy) {
    logging::L().Warnf("[cloudsync] shop currency: cannot tell whether a sale is parked, trying again next sync: {}",
                       busy.error());
    return;
  }
  // Postponing opens no problem: the sale may end and a later run can still adopt.
  if (*busy) {
    logging::L().Infof("[cloudsync] shop currency: a sale is in progress, adopting {} at a later sync", cloud);
    return;
  }
  bool adopted = false;
  std::optional<Error> failed;
  // The check, the stored settings and the in-memory currency are handled in one state update.
  // Currency is assigned only after SetMany succeeds, so a failed write leaves the till selling in
  // its old currency. The callback returns nothing, hence the outer variables that carry its
  // result.
  RuntimeState now = deps.UpdateState([&](RuntimeState& st) {
    if (st.Currency != till) return;  // staff changed it meanwhile: theirs stands
    Status w = deps.Settings->SetMany(ctx, {{"store.currency_confirmed", "true"},
                                            {"store.currency", cloud},
                                            {"entitlement.shop_currency_adopted", cloud}});
    if (!w) {
      failed = w.error();
      return;
    }
    st.Currency = cloud;
    adopted = true;
  });
  if (failed) {
    logging::L().Warnf("[cloudsync] shop currency: adopting {} failed, trying again next sync: {}", cloud, *failed);
    return;
  }
  // Reached with adopted false when the currency moved between the copy and the update; the next
  // run compares afresh.
  if (!adopted) return;
  // Money formatting has its own active currency, which must be brought in line with the state
  // just written.
  InitCurrencyFromState(now);
  auditAdoption(ctx, *deps.Db, till, cloud);
  logging::L().Infof("[cloudsync] adopted the shop's currency {} from {} (was {}; no sales yet)", cloud, cloudAccount(),
                     till);
  noteShopCurrencyDecimals(ctx, s, cloud);
  resolveShopCurrencyProblem();
}

// The handler keeps a reference to deps, which therefore has to outlive the router's use of it.
void registerShopCurrencyChip(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /ui/shop-currency-chip",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        // The answer depends on the user and on the current settings, so a cached copy could show
        // a difference that is already gone.
        w.header().Set("Cache-Control", "no-store");
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        const Context& ctx = r.context();
        // Every case with nothing to show answers 200 with an empty body, so the status bar simply
        // gets an empty fragment and no error.
        if (!deps.Settings || !deps.Db || !canPerform(deps, r, "settings") || !deps.SyncPrimaryURL(ctx).empty()) {
          return w.WriteHeader(200);
        }
        enroll::DBSettings s(*deps.Db);
        auto [shop, found] = enroll::ShopCurrency(ctx, s);
        const std::string till = deps.CurrentState().Currency;
        if (!found || shop == till) return w.WriteHeader(200);
        const std::string locale = l10n::RequestLocale(r);
        // U+2068 and U+2069 isolate each currency code, so its letters keep their order inside a
        // right-to-left translation.
        render::RenderPartial(
            "ui/partials/shop_currency_chip.html",
            tmpl::Value(tmpl::Map{{"Till", tmpl::Value(till)},
                                  {"Shop", tmpl::Value(shop)},
                                  {"title", tmpl::Value(l10n::Tf(locale, "status.shop_currency_mismatch.hint",
                                                                 "\u2068" + till + "\u2069", "\u2068" + shop + "\u2069"))}}))(
            w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::cloudstatus

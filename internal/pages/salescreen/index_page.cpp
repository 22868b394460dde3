#include "internal/pages/salescreen/index_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/render/funcs.h"
#include "internal/pages/stored_setting.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/salescreen/buttons_api.h"
#include "internal/pages/checkout/stopped_payments.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/payment_fees.h"
#include "internal/pages/errors.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/signing/fiscal_gate.h"
#include "internal/pos/service.h"
#include "internal/tilegrid/sell_screen_cache.h"
#include "internal/sales/payment_methods_repo.h"
#include "internal/settings/store.h"
#include "internal/pages/journal_panel.h"
#include "internal/pages/till_role.h"
#include "internal/tills/shifts_repo.h"
#include "internal/pages/next_steps.h"
#include "internal/pages/basket_view.h"
#include "platform/http/http.h"
#include "internal/pages/pluginjobs/identify_slot.h"
#include "platform/http/json.h"
#include "platform/http/values.h"
#include "platform/template/value.h"

namespace cv::sales {
inline void TemplateFields(tmpl::Fields<PaymentMethod>& f) {
  f("ID", &PaymentMethod::ID)("Name", &PaymentMethod::Name)("Type", &PaymentMethod::Type)("PluginID",
                                                                                          &PaymentMethod::PluginID);
}
}  // namespace cv::sales

namespace cv::pages::salescreen {

namespace {

tmpl::Value nextStepsValue(http::Request& r, const Deps& deps) {
  auto card = nextStepsView(r, deps);
  if (!card) return tmpl::Value(nullptr);
  return tmpl::Value(tmpl::Map{{"TillMaster", tmpl::Value(card->TillMaster)}});
}

// A test's stand-in for the tile grid's markup; none in a running till.
std::atomic<std::shared_ptr<const IndexFragmentHook>>& productsHook() {
  static std::atomic<std::shared_ptr<const IndexFragmentHook>> hook;
  return hook;
}

// JSON for a script element: nothing in it can close the element or start
// markup, and the two line separators that end a JavaScript string are escaped.
std::string scriptJSON(const nlohmann::json& j) {
  std::string in = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (in.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (in.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct tourStep {
  std::string_view id;
  std::vector<std::string_view> targets;
};

const std::vector<tourStep>& tourSteps() {
  static const std::vector<tourStep> steps{
      {"intro", {}},
      {"nav", {"[data-rail-toggle]", "[data-testid=nav-rail]"}},
      {"products", {"#products-area"}},
      {"search", {"#products-search", "#scan-code"}},
      {"basket", {".basket-phone-bar", "#basket"}},
      {"pay", {"#pay-button"}},
      {"parked", {"#open-orders-button"}},
      {"status", {"#cv-statusbar [data-net-status]"}},
      {"help", {"[data-testid=nav-help]"}},
      {"session", {"[data-testid=rail-session]"}},
      {"end", {}},
  };
  return steps;
}

std::string tourJSONNow(std::string_view locale) {
  nlohmann::json labels{{"next", l10n::T(locale, "tour.next").str()},
                        {"back", l10n::T(locale, "tour.back").str()},
                        {"done", l10n::T(locale, "tour.done").str()},
                        {"skip", l10n::T(locale, "tour.skip").str()},
                        {"counter", l10n::T(locale, "tour.counter").str()}};
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& s : tourSteps()) {
    std::string base = fmt::format("tour.{}.", s.id);
    steps.push_back({{"id", s.id},
                     {"title", l10n::T(locale, base + "title").str()},
                     {"body", l10n::T(locale, base + "body").str()},
                     {"targets", s.targets}});
  }
  return scriptJSON({{"labels", labels}, {"steps", steps}});
}

// Written once per locale until the texts change.
std::string tourJSON(std::string_view locale) {
  struct kept {
    uint64_t stamp;
    std::string json;
  };
  static std::mutex mu;
  static auto* by_locale = new std::map<std::string, kept, std::less<>>();
  // Read before the texts: a change meanwhile leaves an old stamp.
  const uint64_t stamp = l10n::TranslationsStamp();
  {
    std::lock_guard lock(mu);
    if (auto it = by_locale->find(locale); it != by_locale->end() && it->second.stamp == stamp) return it->second.json;
  }
  std::string json = tourJSONNow(locale);
  std::lock_guard lock(mu);
  by_locale->insert_or_assign(std::string(locale), kept{stamp, json});
  return json;
}

// The fee of each method that charges one, as {"bp", "fixed"}.
nlohmann::json paymentFees(const Context& ctx, const Deps& deps, const std::vector<sales::PaymentMethod>& methods) {
  nlohmann::json fees = nlohmann::json::object();
  for (const auto& [id, fee] : storedPaymentFees(ctx, deps, methods)) fees[id] = {{"bp", fee.BP}, {"fixed", fee.Fixed}};
  return fees;
}

// The pay panel's methods: the shop's preferred one first, voucher methods
// only behind the voucher button, cash and card when the shop has none.
struct payPanelMethods {
  std::vector<sales::PaymentMethod> All;
  std::vector<sales::PaymentMethod> Buttons;
  // The buttons without the methods the card-reader button serves.
  std::vector<sales::PaymentMethod> Grid;
  checkout::CardReaderGridView Readers;
  nlohmann::json Fees;
  std::string Default;
  std::string Cash;
};

payPanelMethods salePayMethods(const Context& ctx, const Deps& deps) {
  payPanelMethods p;
  auto& methods = p.All;
  if (deps.Db) {
    if (auto listed = sales::PaymentMethodsRepo().ListActivePaymentMethods(ctx, *deps.Db)) methods = std::move(*listed);
  }
  std::string preferred = storedSetting(ctx, deps, "payments.default_method");
  if (!preferred.empty()) {
    auto it = std::find_if(methods.begin(), methods.end(), [&](const auto& m) { return m.ID == preferred; });
    if (it != methods.end() && it != methods.begin()) std::rotate(methods.begin(), it, it + 1);
  }
  for (const auto& m : methods) {
    if (ToLowerASCII(TrimSpace(m.Type)) != "voucher") p.Buttons.push_back(m);
  }
  p.Fees = paymentFees(ctx, deps, methods);
  if (methods.empty()) {
    methods = {{"cash", "tender.cash", "cash", ""}, {"card", "tender.card", "card", ""}};
    p.Buttons = methods;
  }
  p.Grid = p.Buttons;
  p.Readers = checkout::cardReaderGrid(ctx, deps, p.Grid, preferred);
  p.Default = !p.Grid.empty() ? p.Grid.front().ID : methods.front().ID;
  // Cash is the one method where the customer hands over more than is due,
  // so it alone gets the field for what was handed over.
  for (const auto& m : p.Buttons) {
    if (ToLowerASCII(TrimSpace(m.Type)) == "cash" || m.ID == "cash") {
      p.Cash = m.ID;
      break;
    }
  }
  return p;
}

// The methods whose part of a split is drawer cash, the one way to pay that
// gives change (what the tender takes as cash: a method of type cash), so
// the split can show the change as its parts are typed.
tmpl::Value drawerCashMethodsValue(const std::vector<sales::PaymentMethod>& methods) {
  tmpl::Map out;
  for (const auto& m : methods) {
    if (ToLowerASCII(TrimSpace(m.Type)) == "cash") out[m.ID] = tmpl::Value(true);
  }
  return tmpl::Value(std::move(out));
}

tmpl::Value stoppedMethodsValue(const Context& ctx, const Deps& deps, std::string_view locale) {
  tmpl::Map out;
  for (auto& [method, why] : checkout::stoppedPaymentMethods(ctx, deps, locale)) out.emplace(method, tmpl::Value(why));
  return tmpl::Value(std::move(out));
}

// Whether cash taken now would be counted in no drawer: the shop takes cash
// and this till's register has no open shift (selling stays allowed). A
// failed read shows no warning rather than a wrong one.
bool cashWithoutShift(const Context& ctx, const Deps& deps, const payPanelMethods& pay) {
  if (pay.Cash.empty() || !deps.Db) return false;
  std::string reg = tillRegisterIDBestEffort(ctx, deps);
  if (reg.empty()) return true;
  auto open = tills::ShiftsRepo().FindOpenShiftForRegister(ctx, *deps.Db, reg);
  return open && open->empty();
}

// A till set to the back office or self-ordering opens there; true when redirected.
bool redirectByDisplayMode(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  std::string mode = storedSetting(r.context(), deps, "display.mode");
  if (mode == "backoffice" && r.query().Get("stay") != "1" && canPerform(deps, r, "reports")) {
    w.header().Set("Location", "/backoffice");
    w.WriteHeader(303);
    return true;
  }
  if (mode == "self_order") {
    w.header().Set("Location", "/self-order");
    w.WriteHeader(303);
    return true;
  }
  return false;
}

void saleScreen(const Deps& deps, const SaleServices& sale, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  if (redirectByDisplayMode(deps, w, r)) return;
  payPanelMethods pay = salePayMethods(ctx, deps);

  int64_t items = 0;
  money::Money total;
  if (deps.Engine) {
    pos::Basket b = deps.Engine->Basket();
    items = b.ItemCount();
    total = b.Total;
  }
  std::string locale = l10n::ResolveLocale(w, r);
  // Without a grid there is nothing to fetch later either.
  std::string products;
  auto hook = productsHook().load();
  bool grid = hook || sale.Buttons;
  if (hook) {
    products = (*hook)(deps, w, r);
  } else if (sale.Buttons) {
    // While the start still makes the grid, the screen does not wait for it:
    // it shows the grid made so far or fetches it once it is there.
    auto view = saleScreenButtons(deps, sale, w, r, false);
    auto [html, ok] = SaleScreenGridWarming() ? view.StoredListFragment(ctx) : view.ListFragment(r);
    if (ok) products = std::move(html);
  }
  std::string basket = inlineBasketHTML(deps, w, r);
  std::string journal = journalFragment(r.context(), deps, locale, false);
  const std::optional<std::string> override_end = signing::activeOverrideEnd(ctx, deps, sale);

  tmpl::Map data{
      {"title", tmpl::Value("Corvane")},
      {"saleScreen", tmpl::Value(true)},
      {"msgKey", tmpl::Value(l10n::queryBannerKey(r.query().Get("msg")))},
      {"warnKey", tmpl::Value(l10n::queryBannerKey(r.query().Get("warn")))},
      {"nextSteps", nextStepsValue(r, deps)},
      {"theme", tmpl::Value(deps.ResolvedTheme(r))},
      {"menuItems", menuItemsValue(deps)},
      {"currency", tmpl::Value(deps.CurrentState().Currency)},
      {"paymentMethods", tmpl::Value(pay.All)},
      {"paymentFeesJSON", tmpl::Value(tmpl::JS{scriptJSON(pay.Fees)})},
      {"paymentMethodDefault", tmpl::Value(pay.Default)},
      {"payMethods", tmpl::Value(pay.Grid)},
      // A method whose plug-in the till stopped is shown, unavailable, with why.
      {"stoppedMethods", stoppedMethodsValue(ctx, deps, locale)},
      // A voucher leg needs the scanned voucher, which the voucher button
      // carries; the split offers the other methods, and a voucher held for
      // part of the sale goes ahead of the split's parts.
      {"splitMethods", tmpl::Value(pay.Buttons)},
      {"drawerCashMethods", drawerCashMethodsValue(pay.Buttons)},
      {"cashMethod", tmpl::Value(pay.Cash)},
      {"cashWithoutShift", tmpl::Value(cashWithoutShift(ctx, deps, pay))},
      {"cardReaders", tmpl::Value(tmpl::Map{{"Show", tmpl::Value(pay.Readers.Show)},
                                            {"First", tmpl::Value(pay.Readers.First)},
                                            {"DefaultName", tmpl::Value(pay.Readers.DefaultName)},
                                            {"LegacyCard", tmpl::Value(pay.Readers.LegacyCard)}})},
      {"pluginIdentify", tmpl::Value(!pluginjobs::IdentifyPlugin(r.context(), deps).empty())},
      {"fiscalOverrideActive", tmpl::Value(override_end.has_value())},
      {"fiscalOverrideUntil", tmpl::Value(override_end.value_or(""))},
      {"shadowDocumentsSuppressed", tmpl::Value(signing::customerDocumentsForbidden(r.context(), deps))},
      {"tseKickoffRejected", tmpl::Value(nullptr)},
      {"payItemCount", tmpl::Value(items)},
      {"payTotal", tmpl::Value(total)},
      {"basketPanelWidthRem", tmpl::Value(deps.CurrentState().BasketPanelWidthRem)},
      {"productsHTML", tmpl::Value(tmpl::HTML{std::move(products)})},
      {"productsLater", tmpl::Value(grid)},
      {"basketHTML", tmpl::Value(tmpl::HTML{std::move(basket)})},
      {"journalHTML", tmpl::Value(tmpl::HTML{std::move(journal)})},
      {"canManageStock", tmpl::Value(canPerform(deps, r, "stock_management"))},
      {"tourStart", tmpl::Value(tourShouldStart(deps, r))},
      // The grid's edit mode does not start while the main till is away.
      {"syncLocked", tmpl::Value(deps.Links && deps.Links->MainTillUnreachable(r.context()))},
      {"tourJSON", tmpl::Value(tmpl::JS{tourJSON(locale)})},
  };
  render::Render(std::string(kIndexPage), tmpl::Value(std::move(data)))(w, r);
}

}  // namespace

void WarmSaleScreen(const Context& ctx, const Deps& deps, const SaleServices& sale) {
  auto r = http::Request::New("GET", "/");
  if (!r || ctx.Done()) return;
  // The sign-in check every screen runs first, for a session there is none
  // of: it reads and writes nothing else.
  if (deps.AuthSvc) (void)deps.AuthSvc->ResolveFor(ctx, "sale-screen-warm-up", false, false);
  // Drawn for a manager, whose screen asks for every right it offers; the
  // user is no one's, so nothing is read or kept for a person.
  auth::User manager;
  manager.Role = "admin";
  auth::WithUser(**r, std::move(manager));
  tilegrid::bufferedResponse w;
  saleScreen(deps, sale, w, **r);
}

void SetIndexProductsHTML(IndexFragmentHook hook) {
  productsHook().store(hook ? std::make_shared<const IndexFragmentHook>(std::move(hook)) : nullptr);
}

std::string saleScreenReturnURL(std::string_view display_mode) {
  if (display_mode == "backoffice") return "/?stay=1";
  if (display_mode == "self_order") return "/self-order";
  return "/";
}

std::string saleScreenReturnURLWithParam(std::string_view display_mode, std::string_view name,
                                         std::string_view value) {
  std::string url = saleScreenReturnURL(display_mode);
  if (value.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + http::QueryEscape(name) + "=" + http::QueryEscape(value);
}

bool tourShouldStart(const Deps& deps, http::Request& r) {
  if (r.query().Get("tour") == "1") return true;
  auto user = auth::FromContext(r);
  if (!user || user->ID.empty() || !deps.Settings) return false;
  auto done = deps.Settings->Get(r.context(), "tour.done." + user->ID);
  if (!done) return false;
  return !*done || (*done)->empty();
}

void registerIndex(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  router.Handle(
      "POST /api/tour/done",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        auto user = auth::FromContext(r);
        if (!user || user->ID.empty()) return LocalizedError(w, r, 401, "tour.error.signed_out");
        if (!deps.Settings) return LocalizedError(w, r, 500, "common.error.server");
        if (auto st = deps.Settings->Set(r.context(), "tour.done." + user->ID, FormatRFC3339UTC(clock::Now())); !st) {
          return LogAndLocalizedError(w, r, 500, "common.error.server", "tour: mark done", st.error());
        }
        http::WriteData(w, 200, nlohmann::json{{"done", true}});
      },
      auth::kSignedInRoute);
  router.Handle(
      "/",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) {
        // Any other path no route claims may be a plug-in's page.
        if (r.path() != "/") {
          if (handOffToPluginPage(w, r)) return;
          return http::NotFound(w, r);
        }
        saleScreen(deps, sale, w, r);
      },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::salescreen

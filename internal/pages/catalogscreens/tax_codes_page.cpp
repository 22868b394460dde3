/*
 * Serves the table of tax codes and the two saves behind it. A save goes through admitSave, which
 * writes its own refusals and otherwise fills in the locale, the id and the form; then the
 * repository stores the code, refuseSave turns a store error into an answer, and renderTable sends
 * back the whole table, read afresh. The page and the saves share buildTaxCodeRows, so both show
 * the same rows. Rates are integer basis points inside and percent text in the forms, and
 * parsePercentToBP is the way in.
 */
#include "internal/pages/catalogscreens/tax_codes_page.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/errors.h"
#include "internal/fiscal/market_rules.h"
#include "internal/l10n/percent.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/catalogscreens/catalog_guards.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/route_bind.h"
#include "internal/pages/shell_page.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/render/translate_mode.h"
#include "internal/taxrate/taxrate.h"
#include "platform/http/http.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// The routes ask only for a signed-in user, so each handler checks this right itself: the page
// through requirePage, the saves through admitSave.
constexpr std::string_view kPermission = "tax_code_management";
const std::string kPageFile = "ui/pages/tax_codes.html";
const std::string kTableFile = "ui/partials/tax_codes_table.html";

// A refusal the page shows as it came: the status and one translated line.
struct FormError {
  int status = 400;
  std::string message;
};

// The checked fields of a save. parseTaxCodeForm leaves takeaway_bp empty when takeaway has no
// rate of its own, so a filled one differs from rate_bp.
struct TaxCodeForm {
  std::string name;
  int64_t rate_bp = 0;
  std::optional<int64_t> takeaway_bp;
};

std::string first(http::Request& r, std::string_view key) {
  return std::string(TrimSpace(r.post_form().Get(key)));
}

// Stops at the first bad field, in the order name, rate, takeaway rate, and returns the refusal
// for the caller to write. A rate the country forbids still passes here; admitSave checks that
// afterwards.
std::variant<TaxCodeForm, FormError> parseTaxCodeForm(http::Request& r, std::string_view locale) {
  auto refuse = [&](std::string_view key) { return FormError{400, std::string(l10n::T(locale, key).str())}; };
  TaxCodeForm f;
  f.name = first(r, "name");
  if (f.name.empty()) return refuse("taxcodes.err.name_required");
  auto rate = parsePercentToBP(r.post_form().Get("rate"));
  if (!rate) return refuse("taxcodes.err.invalid_rate");
  f.rate_bp = *rate;
  // A blank field means no takeaway rate, so it is sorted out before the parser, which refuses
  // empty text.
  if (std::string takeaway = first(r, "takeawayRate"); !takeaway.empty()) {
    auto t = parsePercentToBP(takeaway);
    if (!t) return refuse("taxcodes.err.invalid_rate");
    // Compared as numbers, not as typed: rate "12.5" and takeaway "12,50" both give 1250, and the
    // code is kept without a takeaway rate.
    if (*t != f.rate_bp) f.takeaway_bp = *t;
  }
  return f;
}

void refuse(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  render::RefuseText(w, localizedText(r, key), status);
}

// The log gets the error itself under its context; the client gets a 500 with the translated line
// for the key that writeErrorKey returns.
void logAndRefuse(http::ResponseWriter& w, http::Request& r, std::string_view context, std::string_view key,
                  const Error& err) {
  logging::L().Errorf("[{}] {}", context, err);
  refuse(w, r, 500, writeErrorKey(err, key));
}

void renderTable(http::ResponseWriter& w, http::Request& r, const Deps& deps, std::string_view locale) {
  auto codes = catalog::CatalogRepo().ListAllTaxCodes(r.context(), *deps.Db);
  if (!codes) return logAndRefuse(w, r, "taxcodes_list_render", "taxcodes.err.list_failed", codes.error());
  tmpl::Map data{{"TaxCodes", tmpl::Value(buildTaxCodeRows(*codes, locale))}};
  // The table is rendered to text before a header is set or a byte sent, so a failure in the
  // template can still be answered with a 500.
  auto html = renderPartialText(w, r, kTableFile, "tax_codes_table", tmpl::Value(std::move(data)));
  if (!html) return logAndRefuse(w, r, "taxcodes_list_render", "taxcodes.err.list_failed", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

void taxCodesPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kPermission)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto codes = catalog::CatalogRepo().ListAllTaxCodes(r.context(), *deps.Db);
  if (!codes) return render::RenderError(w, r, 500, "taxcodes.err.list_failed", codes.error());
  // A fragment swap gets the "content" template alone, any other request the "base" one;
  // InItemsShell tells the templates which case it is.
  bool fragment = render::IsFragmentSwap(w, r);
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.tax_codes").str())},
                 {"menuItems", menuItemsValue(deps)},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"TaxCodes", tmpl::Value(buildTaxCodeRows(*codes, locale))},
                 {"InItemsShell", tmpl::Value(fragment)}};
  w.header().Set("Cache-Control", "no-store");
  auto shared = render::sharedTemplates();
  // The first shared file leads, the page and its table follow, and the other shared files come
  // last. The list of shared files must not be empty, or front() and begin() + 1 are invalid.
  std::vector<std::string> files{shared.front(), kPageFile, kTableFile};
  files.insert(files.end(), shared.begin() + 1, shared.end());
  // The variable has the namespace's name. Lookup before "::" skips variables, so render:: still
  // means the namespace, while the plain call below runs the variable.
  auto render = render::RenderWith(files, render::withTranslateMode(render::FuncsFor(locale), &r));
  render(fragment ? "content" : "base", tmpl::Value(std::move(data)))(w, r);
}

// The right, the form and its fields, then the shop's rate rule; on false the
// answer has been written.
bool admitSave(http::ResponseWriter& w, http::Request& r, const Deps& deps, bool update, std::string& locale,
               std::string& id, TaxCodeForm& form) {
  // The right comes before all else, so a user without it learns nothing about the form or the
  // till.
  if (!canPerform(deps, r, kPermission)) {
    refuse(w, r, 403, "common.error.manager_or_admin_required");
    return false;
  }
  // The main till's codes replace a following till's with every bundle.
  if (!refuseOnAdditionalTill(deps, w, r, "catalog.error.item_replica_use_primary")) return false;
  // The form must be parsed before first() and parseTaxCodeForm read its fields.
  if (auto st = r.ParseForm(); !st) {
    if (update) logging::L().Infof("[taxcodes_update_form] {}", st.error());
    refuse(w, r, 400, "catalog.error.invalid_request");
    return false;
  }
  locale = l10n::ResolveLocale(w, r);
  if (update) {
    id = first(r, "id");
    if (id.empty()) {
      render::RefuseText(w, "id required", 400);
      return false;
    }
  }
  auto parsed = parseTaxCodeForm(r, locale);
  if (auto* e = std::get_if<FormError>(&parsed)) {
    render::RefuseText(w, e->message, e->status);
    return false;
  }
  // A FormError has returned above, so the variant holds a TaxCodeForm here and std::get cannot
  // throw.
  form = std::move(std::get<TaxCodeForm>(parsed));
  // Comes last because it needs both rates as numbers. In Germany 19 with takeaway 7 passes, while
  // 19.5, or 19 with takeaway 8, is refused.
  if (fiscal::TaxRatesRefused(deps.CurrentState().Country, form.rate_bp, form.takeaway_bp)) {
    refuse(w, r, 400, "taxcodes.err.rate_not_de_fiscal");
    return false;
  }
  return true;
}

// The store's refusals by their meaning; anything else is logged as a failed save.
void refuseSave(http::ResponseWriter& w, http::Request& r, std::string_view context, const Error& err) {
  // When this returns true the answer has been written, so nothing more may be sent.
  if (answerIfNoSpace(w, r, err, context)) return;
  if (std::string_view key = catalogTextErrorKey(err); !key.empty()) return refuse(w, r, 400, key);
  if (Is(err, catalog::ErrTaxCodeNameExists)) return refuse(w, r, 400, "taxcodes.err.duplicate_name");
  if (Is(err, catalog::ErrTaxCodeNotFound)) return refuse(w, r, 404, "taxcodes.err.not_found");
  logAndRefuse(w, r, context, "taxcodes.err.save_failed", err);
}

void createTaxCode(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale, id;
  TaxCodeForm f;
  // A new code has no id yet, so id stays empty and is not used.
  if (!admitSave(w, r, deps, false, locale, id, f)) return;
  auto made = catalog::CatalogRepo().CreateTaxCode(r.context(), *deps.Db, f.name, f.rate_bp, f.takeaway_bp);
  if (!made) return refuseSave(w, r, "taxcodes_create_save", made.error());
  renderTable(w, r, deps, locale);
}

void updateTaxCode(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale, id;
  TaxCodeForm f;
  if (!admitSave(w, r, deps, true, locale, id, f)) return;
  // The page sends a hidden "0" and, when the box is ticked, a "1" after it.
  const auto* flags = r.post_form().All("isActive");
  // No value at all counts as active, "0" alone as inactive, and "0" followed by "1" as active.
  bool active = !flags || flags->empty() || std::find(flags->begin(), flags->end(), "1") != flags->end();
  if (auto st = catalog::CatalogRepo().UpdateTaxCode(r.context(), *deps.Db, id, f.name, f.rate_bp, f.takeaway_bp,
                                                     active);
      !st) {
    return refuseSave(w, r, "taxcodes_update_save", st.error());
  }
  renderTable(w, r, deps, locale);
}

}  // namespace

// Every bad input gives the same error text; parseTaxCodeForm puts its own translated line in its
// place.
Result<int64_t> parsePercentToBP(std::string_view text) {
  int64_t bp = 0;
  if (!taxrate::ParsePercent(text, bp)) return Fail(Error("invalid rate"));
  return bp;
}

tmpl::List buildTaxCodeRows(const std::vector<catalog::TaxCodeView>& codes, std::string_view locale) {
  tmpl::List rows;
  for (const auto& c : codes) {
    std::string rate = taxrate::FormatPercent(c.RateBP);
    std::string takeaway = c.TakeawayRateBP ? taxrate::FormatPercent(*c.TakeawayRateBP) : std::string();
    // The toggle carries the whole row because updateTaxCode reads every field again and refuses a
    // save without a name or a rate. isActive is the state to switch to, so an active code sends
    // "0". An empty takeawayRate reads back as none.
    nlohmann::json toggle{{"id", c.ID},
                          {"name", c.Name},
                          {"rate", rate},
                          {"takeawayRate", takeaway},
                          {"isActive", c.IsActive ? "0" : "1"}};
    // The Percent values stay in the plain form that parsePercentToBP can read back; the Display
    // values are written for the locale and are for showing only.
    rows.push_back(tmpl::Map{
        {"ID", tmpl::Value(c.ID)},
        {"Name", tmpl::Value(c.Name)},
        {"RatePercent", tmpl::Value(rate)},
        {"RateDisplay", tmpl::Value(l10n::FormatPercentDisplay(rate, locale))},
        {"TakeawayPercent", tmpl::Value(takeaway)},
        {"TakeawayDisplay", tmpl::Value(takeaway.empty() ? takeaway : l10n::FormatPercentDisplay(takeaway, locale))},
        {"IsActive", tmpl::Value(c.IsActive)},
        {"ToggleVals", tmpl::Value(toggle.dump())}});
  }
  return rows;
}

void registerTaxCodes(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /catalog/tax-codes", bind(taxCodesPage), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/tax-codes", bind(createTaxCode), auth::kSignedInRoute);
  router.Handle("POST /api/catalog/tax-codes/update", bind(updateTaxCode), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens

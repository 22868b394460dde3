// The promotions screen, its dialog's writes and the customer picker.
#include "internal/pages/errors.h"
#include "internal/pages/form_values.h"
#include "internal/pages/catalogscreens/promotions_page.h"
#include "internal/pages/route_bind.h"

#include <chrono>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/customers/customers_repo.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/catalogsync/catalog_sync.h"
#include "internal/pages/deps.h"
#include "internal/pages/page_response.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/promotions/promotions_repo.h"
#include "platform/http/http.h"
#include "platform/http/values.h"
#include "platform/template/template.h"

namespace cv::pages::catalogscreens {

namespace {

// One right covers the page, the writes and the customer picker. Routes ask only for a signed-in
// user, so each handler has to check it.
constexpr std::string_view kPromotionsPermission = "settings";
// Upper bound on the customers one search returns; a longer match list is cut, and the user
// narrows the search.
constexpr int kPickerLimit = 25;

void redirectPromotions(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  redirectAfterDialog(w, r, target);
}

// Answers a refusal in the dialog with the given status, or for a plain form post by a redirect
// that makes the page show the text as its banner. The key goes into the address as it stands, so
// it must be a plain dotted message key.
void renderPromotionsDialogError(http::ResponseWriter& w, http::Request& r, std::string_view key, int status = 400) {
  dialogRefusal(w, r, key, "/promotions?err=" + std::string(key), status);
}

// The permission, then the main till's ownership: on a till that follows a
// main till the write goes there and its answer comes back (codes are
// shop-wide; one saved here alone would be lost at the next pull). True when
// the write goes on here.
bool admitPromotionWrite(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  // On false the answer has already been written, here and in the other refusals below, so the
  // caller must return without writing anything more.
  if (!requirePage(deps, w, r, kPromotionsPermission)) return false;
  // The lambda captures nothing, so a single instance can serve all requests. It passes on the
  // status it is given, such as 502 when the main till cannot be reached, instead of the usual
  // 400.
  static const catalogsync::Refuser refuser = [](http::ResponseWriter& w, http::Request& r, int status,
                                                 std::string_view key) {
    renderPromotionsDialogError(w, r, key, status);
  };
  if (catalogsync::Forward(w, r, deps, refuser)) return false;
  // Parsed only once the write is known to stay on this till. The handlers read post_form()
  // without parsing it themselves, so they depend on this call coming first.
  if (!r.ParseForm()) {
    renderPromotionsDialogError(w, r, "promotions.error.value_invalid");
    return false;
  }
  return true;
}

// Called after the promotion is stored, so a failed audit row is logged and the request still
// succeeds: refusing now would tell the user that a saved change was lost. The code is typed by
// users and is therefore quoted in the log.
void auditPromotion(http::Request& r, const Deps& deps, std::string_view code, std::string_view action,
                    const nlohmann::json& details) {
  if (auto st = writeAudit(r.context(), *deps.Db, getSessionUserID(r), "", "promotion", code, action, details); !st) {
    logging::L().Errorf("promotions: audit {} of {}: {}", action, Quote(code), st.error());
  }
}

// A stored promotion with the texts the page needs. Of ValueAmountMajor and ValuePercent just one
// is filled, according to the type, and the other stays empty.
struct promotionView {
  promotions::PromotionAdmin Row;
  std::string PathCode, ValueDisplay, ValueAmountMajor, ValuePercent, StartsAtDate, EndsAtDate, CustomerLabel;
};

promotionView newPromotionView(std::string_view locale, const promotions::PromotionAdmin& p) {
  promotionView v{.Row = p};
  // Codes may contain a slash or a space. "10/OFF now" has to be escaped to fit the single {code}
  // segment of the edit and active routes.
  v.PathCode = http::PathEscape(p.Code);
  // Keeps the date part only: an end stored as "2025-03-10 23:59:59" goes back into the dialog as
  // "2025-03-10", and an empty value stays empty.
  v.StartsAtDate = p.StartsAt.substr(0, std::min<size_t>(10, p.StartsAt.size()));
  v.EndsAtDate = p.EndsAt.substr(0, std::min<size_t>(10, p.EndsAt.size()));
  // Tested before the ID, because a promotion can still name a customer whose record is an erased
  // shell with a blank name; that would show as an empty label.
  if (p.CustomerMissing) {
    v.CustomerLabel = l10n::T(locale, "promotions.customer.deleted").str();
  } else if (!p.CustomerID.empty()) {
    v.CustomerLabel = p.CustomerName;
  }
  if (p.Type == "percent") {
    // Percentages are held in hundredths of a percent: 1250 becomes "12.50" before the locale's
    // decimal mark is applied. The sign is taken off first, since -50 / 100 is 0 and the minus
    // would be lost; this way it gives "-0.50".
    int64_t bp = p.Value;
    std::string sign = bp < 0 ? "-" : "";
    if (bp < 0) bp = -bp;
    v.ValuePercent = l10n::LocalizeMajor(fmt::format("{}{}.{:02}", sign, bp / 100, bp % 100), locale);
    v.ValueDisplay = v.ValuePercent + "%";
  } else {
    // Any type other than percent is shown as money in the currency's smallest unit: 500 is "5.00"
    // with two decimals and "500" in a currency without any.
    v.ValueAmountMajor = l10n::FormatMajorPlain(p.Value, l10n::ActiveCurrency().Decimals);
    v.ValueDisplay = v.ValueAmountMajor;
  }
  return v;
}

// The names here are what the page template looks up, so a renamed key has to change there too.
// Value is the raw stored integer, while the Value... texts are for display and for filling the
// dialog.
tmpl::Value viewValue(const promotionView& v) {
  const auto& p = v.Row;
  return tmpl::Map{{"Code", tmpl::Value(p.Code)},
                   {"Type", tmpl::Value(p.Type)},
                   {"Value", tmpl::Value(p.Value)},
                   {"Description", tmpl::Value(p.Description)},
                   {"CustomerID", tmpl::Value(p.CustomerID)},
                   {"IsActive", tmpl::Value(p.IsActive)},
                   {"CustomerMissing", tmpl::Value(p.CustomerMissing)},
                   {"PathCode", tmpl::Value(v.PathCode)},
                   {"ValueDisplay", tmpl::Value(v.ValueDisplay)},
                   {"ValueAmountMajor", tmpl::Value(v.ValueAmountMajor)},
                   {"ValuePercent", tmpl::Value(v.ValuePercent)},
                   {"StartsAtDate", tmpl::Value(v.StartsAtDate)},
                   {"EndsAtDate", tmpl::Value(v.EndsAtDate)},
                   {"CustomerLabel", tmpl::Value(v.CustomerLabel)}};
}

void promotionsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, kPromotionsPermission)) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto rows = promotions::PromotionsRepo().ListPromotionsForAdmin(r.context(), *deps.Db);
  if (!rows) return render::RenderError(w, r, 500, "common.error.server", rows.error());
  tmpl::List list;
  // Labels and percentages depend on the language, so the views are built anew for each request.
  for (const auto& p : *rows) list.push_back(viewValue(newPromotionView(locale, p)));
  // errKey carries the message key of a redirect made by renderPromotionsDialogError, which is how
  // a refusal without the dialog reaches the user.
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.promotions").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"promotions", tmpl::Value(std::move(list))},
                 {"PriceDecimals", tmpl::Value(static_cast<int64_t>(l10n::ActiveCurrency().Decimals))},
                 {"errKey", tmpl::Value(l10n::queryBannerKey(r, "err"))}};
  renderShellPage(w, r, "ui/pages/promotions.html", tmpl::Value(std::move(data)));
}

// The dialog's fields as a promotion; the first refusal's message key, or "".
std::string parsePromotionForm(http::Request& r, promotions::PromotionInput& in) {
  in = {};
  // The type decides which value field is read. The other one is hidden in the dialog and may hold
  // leftovers, so it is not even parsed.
  in.Type = postFormValue(r, "type");
  if (in.Type == "amount") {
    // Parsed into the smallest unit with the decimals of the shop's currency: "2.50" becomes 250
    // with two decimals, and "1.005" is refused, not rounded.
    auto v = l10n::ParseMoneyMajor(postFormValue(r, "value_amount"), l10n::ActiveCurrency().Decimals);
    if (!v || *v <= 0) return "promotions.error.value_invalid";
    in.Value = *v;
  } else if (in.Type == "percent") {
    auto v = l10n::ParsePercentBP(postFormValue(r, "value_percent"));
    // The range is 0.01 to 100 percent. "100" gives 10000 and passes; "100.01" gives 10001 and is
    // refused.
    if (!v || *v < 1 || *v > 10000) return "promotions.error.value_invalid";
    in.Value = *v;
  } else {
    return "promotions.error.value_invalid";
  }
  auto [starts, starts_ok] = parsePromoDate(r.post_form().Get("starts_at"));
  auto [ends, ends_ok] = parsePromoDate(r.post_form().Get("ends_at"));
  // Dates are fixed-width YYYY-MM-DD, so comparing them as text compares them as dates. Equal
  // dates make a promotion of one day, and either end may be left open.
  if (!starts_ok || !ends_ok || (!starts.empty() && !ends.empty() && ends < starts)) {
    return "promotions.error.dates_invalid";
  }
  in.Description = postFormValue(r, "description");
  in.CustomerID = postFormValue(r, "customer_id");
  // An absent field and an empty one both read as "", but mean different things on an edit: absent
  // keeps the customer, empty removes the binding.
  in.KeepCustomer = !r.post_form().Has("customer_id");
  in.StartsAt = starts;
  // The last day counts in full, so the end is moved to its final second: "2025-03-10" is stored
  // as "2025-03-10 23:59:59". No end stays empty and gets no time.
  in.EndsAt = ends.empty() ? std::string() : ends + " 23:59:59";
  return {};
}

void createPromotion(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitPromotionWrite(w, r, deps)) return;
  // Surrounding spaces are dropped, so " P2 " collides with an existing P2 and a code of spaces
  // alone counts as missing.
  std::string code = postFormValue(r, "code");
  if (code.empty()) return renderPromotionsDialogError(w, r, "promotions.error.required");
  promotions::PromotionInput in;
  if (auto key = parsePromotionForm(r, in); !key.empty()) return renderPromotionsDialogError(w, r, key);
  if (auto st = promotions::PromotionsRepo().CreatePromotion(r.context(), *deps.Db, code, in); !st) {
    // Asked first, so that a full disk is reported as a storage problem and not as the general
    // create failure. It has answered when it returns true.
    if (answerIfNoSpace(w, r, st.error(), "promotions")) return;
    if (Is(st.error(), promotions::ErrPromotionCodeAlreadyExists)) {
      return renderPromotionsDialogError(w, r, "promotions.error.code_exists");
    }
    if (Is(st.error(), promotions::ErrPromotionCustomerNotFound)) {
      return renderPromotionsDialogError(w, r, "promotions.error.customer_unknown");
    }
    logging::L().Errorf("promotions: create {}: {}", Quote(code), st.error());
    return renderPromotionsDialogError(w, r, "promotions.error.create");
  }
  auditPromotion(r, deps, code, "promotion_create", nullptr);
  redirectPromotions(w, r, "/promotions");
}

void edit(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitPromotionWrite(w, r, deps)) return;
  // The code comes from the path and identifies the promotion; a code field in the form would be
  // ignored, so an edit cannot rename one.
  std::string code(r.PathValue("code"));
  promotions::PromotionInput in;
  if (auto key = parsePromotionForm(r, in); !key.empty()) return renderPromotionsDialogError(w, r, key);
  // Success returns the fields that changed, each with its old and new value. They exist only
  // here, at the moment of the write, and go straight into the audit row.
  auto changes = promotions::PromotionsRepo().UpdatePromotion(r.context(), *deps.Db, code, in);
  if (!changes) {
    if (answerIfNoSpace(w, r, changes.error(), "promotions")) return;
    if (Is(changes.error(), promotions::ErrPromotionCustomerNotFound)) {
      return renderPromotionsDialogError(w, r, "promotions.error.customer_unknown");
    }
    // An unknown code also ends up here and gets the general update text.
    logging::L().Infof("promotions: edit {}: {}", Quote(code), changes.error());
    return renderPromotionsDialogError(w, r, "promotions.error.update");
  }
  // Started as an object so that an edit without changes is recorded as {} and not as null.
  nlohmann::json diff = nlohmann::json::object();
  for (const auto& [name, change] : *changes) diff[name] = change;
  auditPromotion(r, deps, code, "promotion_edit", nlohmann::json{{"changes", diff}});
  redirectPromotions(w, r, "/promotions");
}

void setPromotionActive(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!admitPromotionWrite(w, r, deps)) return;
  std::string code(r.PathValue("code"));
  // Only "1" switches on; a missing field or any other value switches the promotion off.
  bool active = r.post_form().Get("active") == "1";
  if (auto st = promotions::PromotionsRepo().SetPromotionActive(r.context(), *deps.Db, code, active); !st) {
    if (answerIfNoSpace(w, r, st.error(), "promotions")) return;
    logging::L().Infof("promotions: set {} active={}: {}", Quote(code), active, st.error());
    return renderPromotionsDialogError(w, r, "promotions.error.update");
  }
  auditPromotion(r, deps, code, active ? "promotion_activate" : "promotion_deactivate", nullptr);
  redirectPromotions(w, r, "/promotions");
}

void customers(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  std::string locale = l10n::RequestLocale(r);
  // The picker is called by script, so a missing right is answered as JSON with 403 and not as a
  // page.
  if (!canPerform(deps, r, kPromotionsPermission)) {
    dataAPIRespond(w, 403, false, l10n::T(locale, "common.error.manager_or_admin_required").str())
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  // The search reads this till's own database and is not forwarded, unlike the writes. A blank
  // query finds nobody, so the whole customer list is not handed out.
  auto found = customers::CustomersRepo().SearchCustomersForPicker(r.context(), *deps.Db, r.query().Get("q"),
                                                                   kPickerLimit);
  if (!found) {
    logging::L().Errorf("promotions: customer picker: {}", found.error());
    dataAPIRespond(w, 500, false, l10n::T(locale, "common.error.server").str())
        .Ignore("the client hung up; there is no one left to answer");
    return;
  }
  writeJSON(w, 200, nlohmann::json{{"data", {{"customers", *found}}}, {"error", nullptr}});
}

}  // namespace

std::pair<std::string, bool> parsePromoDate(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {"", true};
  std::string_view d = text.substr(0, std::min<size_t>(10, text.size()));
  // The calendar is checked, not just the shape: "2025-02-30" is refused. Text after the tenth
  // byte is dropped unread, so "2025-03-10T08:00" passes as "2025-03-10".
  if (!ParseDate(d)) return {"", false};
  return {std::string(d), true};
}

void registerPromotions(auth::Router& router, const Deps& deps) {
  auto bind = [&deps](auto h) { return bindDeps(deps, h); };
  router.Handle("GET /promotions", bind(promotionsPage), auth::kSignedInRoute);
  router.Handle("GET /api/promotions/customers", bind(customers), auth::kSignedInRoute);
  router.Handle("POST /api/promotions", bind(createPromotion), auth::kSignedInRoute);
  router.Handle("POST /api/promotions/{code}/edit", bind(edit), auth::kSignedInRoute);
  router.Handle("POST /api/promotions/{code}/active", bind(setPromotionActive), auth::kSignedInRoute);
}

}  // namespace cv::pages::catalogscreens

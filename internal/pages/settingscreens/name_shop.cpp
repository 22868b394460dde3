/*
 * Makes sure that the shop and the till get a name: the gate sends page loads by operators with
 * the "settings" right to "/name-shop" while one is missing, and the form there saves it and leads
 * back. The address first asked for travels along as "next" and goes through safeNameShopNext
 * before it is used. The gate and both form handlers ask missingShopNames afresh each time, so
 * they agree on what is still needed. A separate route gives the shell a notice while the shop's
 * name is a placeholder.
 */
#include "internal/pages/settingscreens/name_shop.h"

#include <boost/url/parse.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/settingscreens/settings_shop.h"
#include "internal/pages/settingscreens/settings_tills.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/till_role.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::settingscreens {

namespace {

// Compared as whole paths. "/name-shop" has to be among them, or the gate would redirect the form
// to itself without end.
constexpr std::string_view kExemptPaths[] = {
    "/",       "/login",       "/pin",    "/lock",       "/logout",       "/setup",
    "/healthz", "/version",    "/csp-report", "/favicon.ico", "/tables",   "/open-orders",
    "/orders", "/self-order",  "/shifts", "/report-issue", "/name-shop",  "/help",
};
// These end in a slash, so they cover what lies below a path but not the path itself: "/orders/7"
// passes by this list, "/orders" by the one above.
constexpr std::string_view kExemptPrefixes[] = {
    "/public/", "/api/",    "/ui/",     "/v1/",      "/notices/", "/setup/",       "/help/",          "/orders/",
    "/invoice/", "/self-order/", "/kitchen-display/", "/o/", "/refund/", "/journal/", "/plugin/",
    "/themes/", "/plugin-icons/", "/plugin-fonts/", "/ext/", "/settings/cloud/move/",
};

// htmx does not act on its response headers when the answer is a redirect, which the browser
// follows by itself. A boosted request therefore gets a 200 with HX-Redirect, and other requests
// an ordinary 303.
void nameShopRedirect(http::ResponseWriter& w, http::Request& r, const std::string& target) {
  if (render::IsBoosted(r)) {
    w.header().Set("HX-Redirect", target);
    w.WriteHeader(200);
    return;
  }
  w.header().Set("Location", target);
  w.WriteHeader(303);
}

// ask says which fields to show. The values are kept as typed, so a refused form comes back filled
// in, and the errors are translation keys, empty when the field is fine.
struct nameShopForm {
  missingNames ask;
  std::string next, shop_value, till_value, shop_err, till_err;
};

void renderNameShop(http::ResponseWriter& w, http::Request& r, const Deps& deps, int status, const nameShopForm& f) {
  std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map view{{"AskShop", tmpl::Value(f.ask.shop)},   {"AskTill", tmpl::Value(f.ask.till)},
                 {"Next", tmpl::Value(f.next)},          {"ShopValue", tmpl::Value(f.shop_value)},
                 {"TillValue", tmpl::Value(f.till_value)}, {"ShopErr", tmpl::Value(f.shop_err)},
                 {"TillErr", tmpl::Value(f.till_err)}};
  tmpl::Map data{{"title", tmpl::Value(l10n::T(locale, "page.title.name_shop").str())},
                 {"theme", tmpl::Value(deps.ResolvedTheme(r))},
                 {"menuItems", menuItemsValue(deps)},
                 {"view", tmpl::Value(std::move(view))}};
  // Headers set after WriteHeader come too late, so the content type is set before it. With 200
  // both are left to renderShellPage.
  if (status != 200) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
  }
  renderShellPage(w, r, "ui/pages/name_shop.html", tmpl::Value(std::move(data)));
}

void nameShopGet(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!requirePage(deps, w, r, "settings")) return;
  std::string next = safeNameShopNext(r.query().Get("next"));
  auto missing = missingShopNames(r.context(), deps);
  if (!missing) return render::RenderError(w, r, 500, "common.error.server", missing.error());
  // Nothing left to ask, for instance when the form is opened again from a bookmark, so it goes
  // straight on.
  if (!missing->shop && !missing->till) return nameShopRedirect(w, r, next);
  renderNameShop(w, r, deps, 200, {.ask = *missing, .next = next});
}

// Checks the fields that are missing, saves only if they are all fine, and then goes on to next.
// Which fields count is read again from the current state and not from the form.
void nameShopPost(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  if (!requirePage(deps, w, r, "settings")) return;
  nameShopForm f;
  f.next = safeNameShopNext(r.post_form().Get("next"));
  auto missing = missingShopNames(r.context(), deps);
  if (!missing) return render::RenderError(w, r, 500, "common.error.server", missing.error());
  // Someone else may have set the names since the form was opened. The posted ones are then
  // dropped instead of overwriting theirs.
  if (!missing->shop && !missing->till) {
    w.header().Set("Location", f.next);
    w.WriteHeader(303);
    return;
  }
  f.ask = *missing;
  std::string shop, till;
  if (f.ask.shop) {
    f.shop_value = std::string(r.post_form().Get("store_name"));
    // The checked result is what gets saved, while the typed text goes back into the form on an
    // error.
    auto checked = config::CheckStoreName(f.shop_value);
    if (checked) {
      shop = *checked;
    } else {
      f.shop_err = std::string(storeNameErrorKey(checked.error()));
    }
  }
  if (f.ask.till) {
    f.till_value = std::string(r.post_form().Get("till_name"));
    auto checked = validateTillName(f.till_value);
    if (!checked) {
      f.till_err = "name_shop.error.till_name_invalid";
    } else {
      // Looked up only for a name that is valid in itself. A taken name is still copied to till,
      // but the error set here ends the request before the save.
      auto taken = tillNameTaken(r.context(), deps, *checked);
      if (!taken) return render::RenderError(w, r, 500, "common.error.server", taken.error());
      if (*taken) f.till_err = "sync.error.name_taken";
      till = *checked;
    }
  }
  // Both fields have been checked by now, so the form shows both errors at once and a single bad
  // field keeps the other from being saved.
  if (!f.shop_err.empty() || !f.till_err.empty()) return renderNameShop(w, r, deps, 422, f);
  elevationCheck check = checkOrElevate(deps, r, "settings", "");
  Status st = Ok();
  if (f.ask.shop) st = applyStoreName(r, deps, shop, check);
  // The till's name is tried only if the shop's went through or was not asked for.
  if (st && f.ask.till) st = applyOwnTillName(r, deps, till, check);
  if (!st) {
    if (respondSettingsSyncPage(w, r, st.error())) return;
    if (answerPageIfNoSpace(w, r, st.error(), "name-shop")) return;
    return render::RenderError(w, r, 500, "common.error.server", st.error());
  }
  w.header().Set("Location", f.next);
  w.WriteHeader(303);
}

}  // namespace

// Tells page loads from other requests by method, path and headers alone, without reading
// settings, so the gate can drop most traffic cheaply.
bool nameShopGateCandidate(const http::Request& r) {
  if (r.method() != "GET") return false;
  const std::string& path = r.path();
  // Prefixes first: the static files under the first one are most of what passes here.
  for (std::string_view p : kExemptPrefixes) {
    if (path.starts_with(p)) return false;
  }
  for (std::string_view p : kExemptPaths) {
    if (path == p) return false;
  }
  // Has to come before the next check, because htmx marks boosted page loads with HX-Request as
  // well.
  if (render::IsBoosted(r)) return true;
  if (r.header().Get("HX-Request") == "true") return false;
  std::string_view dest = r.header().Get("Sec-Fetch-Dest");
  // A missing Sec-Fetch-Dest is let through, as some browsers do not send it; the Accept header
  // must then still ask for HTML. An image load, with "image" there, is not a candidate.
  return (dest.empty() || dest == "document") && r.header().Get("Accept").find("text/html") != std::string_view::npos;
}

// On a till that follows another one nothing counts as missing. Elsewhere the shop's name is
// missing only while a placeholder is stored: a setting that was never written does not count. A
// failed read is an error, so callers can tell it from "nothing missing".
Result<missingNames> missingShopNames(const Context& ctx, const Deps& deps) {
  if (!deps.SyncPrimaryURL(ctx).empty()) return missingNames{};
  if (!deps.Settings) return Fail(Error("no settings store"));
  auto name = deps.Settings->Get(ctx, "store.name");
  if (!name) return Fail(Wrap(name.error(), "read store.name"));
  return missingNames{.shop = name->has_value() && config::IsPlaceholderStoreName(**name),
                      .till = DeviceName(ctx, deps).empty()};
}

// Keeps next only if it is a path on this site, and otherwise gives "/settings". For example
// "/items?q=1" comes back unchanged, while "items", "//host/x" and an empty value do not.
std::string safeNameShopNext(std::string_view next) {
  constexpr std::string_view kFallback = "/settings";
  if (next.empty() || next[0] != '/' || next.starts_with("//")) return std::string(kFallback);
  // Browsers read a backslash in an address as a slash, so "/\host" would act like "//host".
  if (next.find('\\') != std::string_view::npos) return std::string(kFallback);
  size_t i = 0;
  while (i < next.size()) {
    // DecodeRune moves i forward, which is what ends the loop. The ranges are the control
    // characters below the space and those from 0x7F to 0x9F.
    char32_t c = DecodeRune(next, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::string(kFallback);
  }
  auto u = boost::urls::parse_uri_reference(next);
  if (!u || u->has_scheme() || u->has_authority() || u->has_userinfo()) return std::string(kFallback);
  // Going back to the form would lead nowhere. Only the path is compared, so "/name-shop?next=/x"
  // is turned away too.
  if (u->path() == "/name-shop") return std::string(kFallback);
  return std::string(next);
}

// The first header that is present and can be parsed decides; Referer is looked at only if
// HX-Current-URL is missing or unreadable. Host and query play no part.
bool requestFromPage(const http::Request& r, std::string_view path) {
  for (std::string_view header : {"HX-Current-URL", "Referer"}) {
    std::string_view v = r.header().Get(header);
    if (v.empty()) continue;
    auto u = boost::urls::parse_uri_reference(v);
    if (!u) continue;
    return u->path() == path;
  }
  return false;
}

// The cheap test of the request comes first, then the session and the right, and only then the
// settings. The handler keeps a reference to deps, which must outlive it.
http::Handler nameShopGate(http::Handler next, const Deps& deps) {
  return [next = std::move(next), &deps](http::ResponseWriter& w, http::Request& r) {
    if (nameShopGateCandidate(r) && auth::FromContext(r) && canPerform(deps, r, "settings")) {
      auto missing = missingShopNames(r.context(), deps);
      if (!missing) {
        // A failed read is logged and the request goes on, so a broken setting does not lock
        // operators out of their pages.
        logging::L().Errorf("name-shop gate: {}", missing.error());
      } else if (missing->shop || missing->till) {
        std::string uri = r.path();
        if (!r.raw_query().empty()) uri += "?" + r.raw_query();
        // Escaped as a whole, so that an "&" in the original query stays part of next:
        // "/items?a=1&b=2" comes back complete and not cut off after a=1.
        return nameShopRedirect(w, r, "/name-shop?next=" + http::QueryEscape(uri));
      }
    }
    next(w, r);
  };
}

void registerNameShop(auth::Router& router, const Deps& deps) {
  router.Handle(
      "GET /name-shop", [&deps](http::ResponseWriter& w, http::Request& r) { nameShopGet(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /name-shop", [&deps](http::ResponseWriter& w, http::Request& r) { nameShopPost(w, r, deps); },
      auth::kSignedInRoute);
}

void registerShopNameNoticeUI(auth::Router& router, const Deps& deps) {
  render::InitShopNameNotice(true);
  router.Handle(
      "GET /ui/shop-name-notice",
      [&deps](http::ResponseWriter& w, http::Request& r) {
        w.header().Set("Content-Type", "text/html; charset=utf-8");
        w.header().Set("Cache-Control", "no-store");
        // An empty 200 means "no notice". It is left out on the start page and on the form itself,
        // and for users who could not change the name.
        if (requestFromPage(r, "/") || requestFromPage(r, "/name-shop") || !canPerform(deps, r, "settings") ||
            !deps.Settings) {
          return w.WriteHeader(200);
        }
        auto name = deps.Settings->Get(r.context(), "store.name");
        if (!name) {
          logging::L().Errorf("shop-name notice: read store.name: {}", name.error());
          return w.WriteHeader(200);
        }
        // Looks at the shop's name alone, with the same placeholder test as missingShopNames; a
        // missing till name does not bring up the notice.
        if (!name->has_value() || !config::IsPlaceholderStoreName(**name)) return w.WriteHeader(200);
        render::RenderPartial("ui/partials/shop_name_notice.html", tmpl::Value())(w, r);
      },
      {.background = true, .board = auth::Board::kFragment});
}

}  // namespace cv::pages::settingscreens

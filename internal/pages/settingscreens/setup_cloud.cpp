/*
 * Serves the two routes that pair and unpair a cloud shop during first boot, and turns a held
 * pairing into wizard values. A request passes gates, then pairRoute checks the form, asks the
 * cloud and puts the result into the shared setupCloudState. Later cloudShopView reads that held
 * pairing and reduces it to a checked cloudShop, which the remaining functions show, write over
 * the submitted form or save as settings. Refusals on the pairing route go out as HTML fragments
 * with status 200, while the gates answer with real error or redirect statuses.
 */
#include "internal/pages/settingscreens/setup_cloud.h"

#include <memory>

#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/text.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/enrol/pairing.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/netaccess/http.h"
#include "internal/pages/deps.h"
#include "internal/pages/first_boot.h"
#include "internal/pages/pair_rate_limiter.h"
#include "internal/pages/settingscreens/setup_cloud_state.h"
#include "internal/pages/till_role.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "platform/http/values.h"
#include "platform/template/template.h"
#include "platform/template/value.h"

namespace cv::pages::settingscreens {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxCode = 64;
constexpr auto kPairDeadline = 20s;

// U+2068 and U+2069 are the Unicode first-strong isolate and its end mark: a name or time in one
// writing direction cannot reorder the sentence around it in the other.
std::string isolated(std::string_view s) { return "\u2068" + std::string(s) + "\u2069"; }

std::string upperCode(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A name of nothing but whitespace becomes the translated placeholder; any other name is returned
// as it came, untrimmed.
std::string cloudTillName(std::string_view locale, std::string_view name) {
  return TrimSpace(name).empty() ? l10n::T(locale, "setup.cloud.error.unnamed_till").str() : std::string(name);
}

// Takes plain text and escapes it here, so callers must not escape it themselves. The status is
// 200 because htmx by default does not swap the body of an error status into the page.
void cloudPairMessage(http::ResponseWriter& w, std::string_view text) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write("<span class=\"error\" role=\"alert\">" + tmpl::HTMLEscapeString(text) + "</span>")
      .Ignore("the client hung up; there is no one left to answer");
}

// A code as the cloud makes them: one word of at most 64 bytes.
bool plausibleCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCode) return false;
  // Refuses spaces, control bytes and DEL anywhere in the code. The bytes are compared as
  // unsigned, so those from 0x80 up pass.
  return std::none_of(code.begin(), code.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

void renderReplaceConfirm(http::ResponseWriter& w, http::Request& r, std::string_view locale,
                          const enroll::ReplaceConfirmError& e) {
  // The same parse as in lastSeenText, so HasLastSeen is false exactly when LastSeen is "-".
  const bool seen = ParseRFC3339(TrimSpace(e.LastUsedAt)).has_value();
  const bool cloud_catalog = e.Store && EqualFoldASCII(TrimSpace(e.Store->CatalogMaster), "cloud");
  render::RenderPartial("ui/partials/setup_cloud_replace.html",
                        tmpl::Value(tmpl::Map{{"Name", tmpl::Value(isolated(cloudTillName(locale, e.Name)))},
                                              {"LastSeen", tmpl::Value(lastSeenText(e.LastUsedAt))},
                                              {"HasLastSeen", tmpl::Value(seen)},
                                              {"CloudCatalog", tmpl::Value(cloud_catalog)},
                                              {"DeviceID", tmpl::Value(e.DeviceID)}}))(w, r);
}

// The gates both routes share; false once one has answered.
bool gates(http::ResponseWriter& w, http::Request& r, auth::Service& svc, setupCloudState& state,
           pairRateLimiter& limiter) {
  // The limiter comes first, so a request that a later gate or the form checks refuse has still
  // used up one of its source's tries.
  if (!limiter.allow(sourceOf(r))) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(429);
    w.Write(R"({"data":null,"error":"too many requests"})")
        .Ignore("the client hung up; there is no one left to answer");
    return false;
  }
  auto first = svc.NeedsFirstBoot(r.context());
  // A failed lookup is treated like a finished first boot: without a definite yes the wizard's
  // routes stay closed.
  if (!first || !*first) {
    http::Redirect(w, r, "/login", 303);
    return false;
  }
  // The guard also parses the form that pairRoute reads afterwards, so it has to run before the
  // route's own work.
  return state.guard(w, r);
}

// Checks everything that can be decided locally before calling the cloud. Each refusal ends the
// request with a single answer and leaves the state untouched; only a successful pairing reaches
// state.hold.
void pairRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, setupCloudState& state) {
  const std::string locale = l10n::RequestLocale(r);
  auto refuse = [&](std::string_view key) { cloudPairMessage(w, l10n::T(locale, key).str()); };
  const http::Values& form = r.post_form();
  auto name = validateTillName(form.Get("name"));
  if (!name) return refuse(tillNameErrKey(name.error()));
  const bool confirm = form.Get("confirm_replace") == "1";
  // Stays empty unless the operator confirmed, so a replace_device_id sent without
  // confirm_replace=1 is ignored.
  std::string replace;
  if (confirm) {
    replace = std::string(TrimSpace(form.Get("replace_device_id")));
    // An id of 200 bytes passes and one of 201 is refused, as is a confirmation that names no
    // till.
    if (replace.empty() || replace.size() > 200) return refuse("setup.cloud.error.failed");
  }
  const std::string code(TrimSpace(form.Get("code")));
  // The code is trimmed first, so " GOOD-1 " is accepted as "GOOD-1" while "AB CD" is refused for
  // its inner space.
  if (!plausibleCode(code)) return refuse("setup.cloud.error.invalid_code");
  if (!deps.Cfg) return refuse("setup.cloud.error.unavailable");
  auto [ctx, cancel] = WithTimeout(r.context(), kPairDeadline);
  auto paired = enroll::PairFirstTill(ctx, *deps.Cfg, code, *name, replace);
  cancel();
  if (!paired) {
    const Error& err = paired.error();
    // The three typed errors carry a till name or time for their texts and are tried first;
    // cloudPairErrorKey at the end yields only fixed texts.
    if (const auto* has = As<enroll::StoreHasTillError>(err)) {
      return cloudPairMessage(w, l10n::Tf(locale, "setup.cloud.error.store_has_main_till",
                                          isolated(cloudTillName(locale, has->Name)), lastSeenText(has->LastUsedAt)));
    }
    if (const auto* rc = As<enroll::ReplaceConfirmError>(err)) {
      // The cloud asks for a confirmation it was just given. Showing the panel again would send
      // the operator round in a circle, so a text ends it.
      if (confirm) return refuse("setup.cloud.error.replace_unsupported");
      return renderReplaceConfirm(w, r, locale, *rc);
    }
    if (const auto* online = As<enroll::MainTillOnlineError>(err)) {
      return cloudPairMessage(w, l10n::Tf(locale, "setup.cloud.error.main_till_online", lastSeenText(online->LastSeen)));
    }
    return refuse(cloudPairErrorKey(err));
  }
  state.hold(std::move(*paired), *name);
  // htmx reads this header from a 200 answer and loads the whole page anew. A 303 would be
  // followed by the browser inside the request, and htmx would never see it.
  w.header().Set("HX-Redirect", "/setup");
  w.WriteHeader(200);
}

}  // namespace

// Maps an error to a translation key, from the most specific kind to the least; what matches
// nothing gets the general "failed" text.
std::string cloudPairErrorKey(const Error& err) {
  if (Is(err, enroll::ErrEndpointNotConfigured) || Is(err, enroll::ErrIdentityFromEnvironment)) {
    return "setup.cloud.error.unavailable";
  }
  if (const auto* h = As<enroll::RegisterHTTPError>(err)) {
    if (h->Status == 400 || h->Status == 403) return "setup.cloud.error.invalid_code";
    // A 409 is told apart by its code. One with an unlisted code falls through to "failed" below,
    // as does every other status not named here.
    if (h->Status == 409 && h->Code == "replace_target_changed") return "setup.cloud.error.replace_target_changed";
    if (h->Status == 409 && h->Code == "replace_code_main_till_only") return "setup.cloud.error.replace_main_till_only";
    if (h->Status == 409 && h->Code == "replace_needs_owner") return "setup.cloud.error.replace_needs_owner";
    if (h->Status == 429) return "setup.cloud.error.too_many";
    return "setup.cloud.error.failed";
  }
  for (const Error* net : {&netaccess::ErrDNS, &netaccess::ErrTimeout, &netaccess::ErrNetworkUnreachable,
                           &netaccess::ErrHostUnreachable, &netaccess::ErrConnectionRefused, &netaccess::ErrTLS,
                           &netaccess::ErrBadRequest}) {
    if (Is(err, *net)) return "setup.cloud.error.no_network";
  }
  return "setup.cloud.error.failed";
}

// Example: "2026-03-05T14:07:00+01:00" is 13:07 in UTC, so the text reads 2026-03-05 13:07 UTC,
// with the offset already applied.
std::string lastSeenText(std::string_view rfc3339) {
  auto t = ParseRFC3339(TrimSpace(rfc3339));
  if (!t) return "-";
  // The first 16 characters are the date, the "T" at index 10 and the time to the minute; seconds
  // and zone are cut off.
  std::string text = FormatRFC3339UTC(t->time).substr(0, 16);  // "2026-03-05T13:07"
  text[10] = ' ';
  text += " UTC";
  std::string out;
  for (char c : text) {
    if (c == '-') {
      // Word joiners on both sides keep a line from breaking at the hyphen. The replacements are
      // several bytes long, hence the second string instead of a change in place.
      out += "\u2060-\u2060";
    } else if (c == ' ') {
      out += "\u00a0";
    } else {
      out += c;
    }
  }
  return isolated(out);
}

// Takes over each cloud value only if it passes its own check. A value that fails leaves its field
// at the default, and the others still count.
cloudShop cloudShopView(const http::Request& r, const heldCloudPairing& held, const std::vector<setupCountry>& countries) {
  cloudShop shop;
  if (const auto& rep = held.Pairing.Replaced) {
    shop.Replaced = true;
    // Replaced can be true while ReplacedName is empty: the till was replaced but had no usable
    // name.
    if (!TrimSpace(rep->Name).empty()) shop.ReplacedName = isolated(rep->Name);
  }
  if (!held.Pairing.Store) return shop;
  const enroll::PairProfile& p = *held.Pairing.Store;
  if (auto [name, refused] = firstBootStoreName(r, p.Name); refused.empty()) {
    shop.Name = name;
    shop.HasName = true;
  }
  static constexpr std::string_view kTypes[] = {"cafe", "retail", "service", "hospitality", "market_stall", "other"};
  // The comparison is exact, so "Retail" is not "retail" and leaves the shop type empty.
  if (std::find(std::begin(kTypes), std::end(kTypes), p.ShopType) != std::end(kTypes)) shop.ShopType = p.ShopType;
  const std::string country = upperCode(TrimSpace(p.Country));
  for (const auto& c : countries) {
    // "de " has become "DE" by now. The test for empty keeps a missing country from matching a row
    // without a code.
    if (!country.empty() && c.Code == country) {
      shop.CountryCode = c.Code;
      shop.CountryNameKey = c.NameKey;
      shop.HasCountry = true;
      shop.Tax = c;
    }
  }
  const std::string currency = upperCode(TrimSpace(p.Currency));
  if (!currency.empty() && l10n::IsKnownCurrency(currency)) shop.Currency = currency;
  // Zero is a valid number of decimals, so presence is carried by the optional and not by the
  // value; only 0 to 4 are accepted.
  if (p.CurrencyDecimals && *p.CurrencyDecimals >= 0 && *p.CurrencyDecimals <= 4) {
    shop.CurrencyDecimal = static_cast<int>(*p.CurrencyDecimals);
  }
  return shop;
}

// Overwrites only the fields the cloud gave a usable value for; the rest keep what the browser
// sent.
void applyCloudShop(const cloudShop& shop, http::Values& form) {
  if (shop.HasName) form.Set("store_name", shop.Name);
  if (shop.HasCountry) {
    form.Set("country", shop.CountryCode);
    // The tax fields follow the country's row, so a rate the browser sent for another country
    // cannot remain beside the cloud's country.
    form.Set("tax_rate_pct", shop.Tax.TaxRate);
    form.Set("tax_inclusive", shop.Tax.TaxInclusive ? "on" : "off");
    form.Set("currency", shop.Tax.Currency);
  }
  // Must come after the country block: that one sets the country's usual currency, and a currency
  // named by the cloud has to win over it.
  if (!shop.Currency.empty()) {
    form.Set("currency", shop.Currency);
    form.Set("currency_touched", "1");
  }
  if (!shop.ShopType.empty()) form.Set("shop_type", shop.ShopType);
}

// Does nothing without a currency, even if decimals are known. A failed save is logged and not
// reported to the caller, so it cannot stop the setup.
void persistCloudShopCurrency(const Context& ctx, const Deps& deps, const cloudShop& shop) {
  if (shop.Currency.empty() || !deps.Settings) return;
  std::map<std::string, std::string> values{{"entitlement.shop_currency", shop.Currency},
                                            {"entitlement.shop_currency_adopted", shop.Currency}};
  if (shop.CurrencyDecimal) values["entitlement.shop_currency_decimals"] = std::to_string(*shop.CurrencyDecimal);
  if (auto st = deps.Settings->SetMany(ctx, values); !st) {
    logging::L().Warnf("setup wizard: save the shop currency from the cloud: {}", st.error());
  }
}

// An empty shop type gives an empty ShopTypeKey instead of a bare prefix; "cafe" gives
// "setup.shop_type.cafe". Tax and CurrencyDecimal are not passed to the page.
tmpl::Value cloudShopValue(const cloudShop& shop) {
  return tmpl::Value(tmpl::Map{{"Name", tmpl::Value(shop.Name)},
                               {"HasName", tmpl::Value(shop.HasName)},
                               {"CountryNameKey", tmpl::Value(shop.CountryNameKey)},
                               {"CountryCode", tmpl::Value(shop.CountryCode)},
                               {"HasCountry", tmpl::Value(shop.HasCountry)},
                               {"Currency", tmpl::Value(shop.Currency)},
                               {"ShopTypeKey", tmpl::Value(shop.ShopType.empty() ? "" : "setup.shop_type." + shop.ShopType)},
                               {"Replaced", tmpl::Value(shop.Replaced)},
                               {"ReplacedName", tmpl::Value(shop.ReplacedName)}});
}

// The handlers keep references to deps and svc, which must therefore outlive the router's use of
// them; state and limiter are shared and kept alive by the handlers.
void registerSetupCloudPair(auth::Router& router, const Deps& deps, auth::Service& svc,
                            std::shared_ptr<setupCloudState> state) {
  // One limiter for both routes: pairing and unpairing draw on the same five tries per source in
  // 60 seconds.
  auto limiter = std::make_shared<pairRateLimiter>(60s, 5);
  router.Handle(
      "POST /api/setup/cloud-pair",
      [&deps, &svc, state, limiter](http::ResponseWriter& w, http::Request& r) {
        if (gates(w, r, svc, *state, *limiter)) pairRoute(w, r, deps, *state);
      },
      auth::kPublicRoute);
  router.Handle(
      "POST /api/setup/cloud-unpair",
      [&svc, state, limiter](http::ResponseWriter& w, http::Request& r) {
        if (!gates(w, r, svc, *state, *limiter)) return;
        // With nothing held this changes nothing, and the answer is the same.
        state->drop();
        w.header().Set("HX-Redirect", "/setup");
        w.WriteHeader(200);
      },
      auth::kPublicRoute);
}

}  // namespace cv::pages::settingscreens

#pragma once
// The template function map: every function a template may call, in three
// layers. The base table holds process-wide facts (version, update and
// enrolment state, argument records, help and rail defaults) and is built
// once; FuncsFor adds the functions bound to a locale (money, numbers, dates,
// texts, direction, display values) for each render; withHelpHref adds the
// request's own (help and back links, the rail and visibility for the
// signed-in user, window toggle, browser printing) and the translate-mode
// layer. Each later layer's entry replaces an earlier one of the same name.
// Tables belong to the render that built them.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/l10n/currency.h"
#include "internal/money/money.h"
#include "platform/template/value.h"

namespace cv::money {
inline void TemplateFields(tmpl::Fields<Money>& f) {
  f.Method("Minor", [](const Money& m) { return m.Minor(); });
  f.Method("String", [](const Money& m) { return m.Format(); });
}
}  // namespace cv::money

namespace cv::l10n {
inline void TemplateFields(tmpl::Fields<CurrencyInfo>& f) {
  f("Code", &CurrencyInfo::Code)("Name", &CurrencyInfo::Name)("Display", &CurrencyInfo::Display)(
      "Suffix", &CurrencyInfo::Suffix)("Decimals", &CurrencyInfo::Decimals)("PreferCode", &CurrencyInfo::PreferCode)(
      "Denominations", &CurrencyInfo::Denominations);
}
}  // namespace cv::l10n

namespace cv::http {
class Request;
}

namespace cv::render {

// The plug-in updates waiting, as the page layer last counted them: it
// publishes each count here, and templates read the last one (none: nothing
// waits).
struct PendingPluginUpdates {
  int64_t count = 0;
  bool language_pending = false;
  std::string main_till_url;
};
void PublishPendingPluginUpdates(PendingPluginUpdates pending);
PendingPluginUpdates CurrentPendingPluginUpdates();
// The page rules' answers (page_rules.h); false without rules or a request.
bool BrowserPrintOff(const http::Request* r);
bool WindowToggleOn(const http::Request* r);

// The base table with the functions bound to locale.
tmpl::FuncMap FuncsFor(std::string_view locale);
// The same table, built once per locale and shared by the renders.
std::shared_ptr<const tmpl::FuncMap> LocaleFuncs(std::string_view locale);
// The table built anew, as LocaleFuncs keeps it.
tmpl::FuncMap BuildFuncsFor(std::string_view locale);
// What withHelpHref writes over below for the request (its own functions,
// then the translate-mode layer), on its own.
tmpl::FuncMap requestFuncs(const tmpl::FuncMap& below, const http::Request& r);
// funcs plus the request's functions, then the translate-mode layer.
tmpl::FuncMap withHelpHref(tmpl::FuncMap funcs, const http::Request& r);
// funcs plus "browserprintoff" and "allowed" for the request.
tmpl::FuncMap WithBrowserPrint(tmpl::FuncMap funcs, const http::Request& r);
// The two functions WithBrowserPrint writes, on their own (to lay over a
// locale's shared table without copying it).
tmpl::FuncMap BrowserPrintFuncs(const http::Request& r);

// Template argument records.
// A table from pairs: dict "id" .ID "name" .Name.
Result<tmpl::Map> dict(std::span<const tmpl::Value> args);
// Fails unless every key is in the table with a value that is not an empty text.
Result<std::string> req(const tmpl::Value& table, std::span<const tmpl::Value> keys);
// The value as JSON (sorted keys, "<", ">" and "&" escaped) for a script;
// empty when it cannot be encoded.
tmpl::JS toJSON(const tmpl::Value& v);
// The pairs as one JSON object, for attributes such as hx-vals.
Result<std::string> jsonVals(std::span<const tmpl::Value> args);

// The "?" link to the help topic, or to the manual's start when there is no such topic.
tmpl::HTML helpLinkHTML(std::string_view topic, std::string_view locale);

// The message key of a payment method's label ("card" gives "tender.card").
std::optional<std::string> PaymentMethodKey(std::string_view method);
// A plug-in's tender by the name its payment entry gives it (TenderName of
// shell.h): its own message key in the locale, else the text as declared;
// nothing for a tender without a published name.
std::optional<std::string> NamedTenderLabel(std::string_view method, std::string_view locale);

}  // namespace cv::render

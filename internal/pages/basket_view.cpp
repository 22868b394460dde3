#include "internal/pages/basket_view.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"
#include "platform/http/json.h"

namespace cv::pos {

std::string lineQtyText(const BasketLine& l) {
  if (l.IsWeighed) return fmt::format("{:.3f}", l.Qty);
  return fmt::format("{}", static_cast<int64_t>(std::llround(l.Qty)));
}

std::string lineQtyStep(const BasketLine& l, bool up) {
  const std::string_view step = l.IsWeighed ? "0.1" : "1";
  return up ? std::string(step) : "-" + std::string(step);
}

bool lineChangedElsewhere(const Basket& b) {
  if (b.LineChangedKey.empty()) return false;
  for (const auto& l : b.Lines) {
    if (l.LineKey == b.LineChangedKey) return false;
  }
  return true;
}

}  // namespace cv::pos

namespace cv::pages {

namespace {

const std::vector<std::string>& basketFiles() {
  // The fragment alone: the layout's other templates are not needed to render it.
  static const std::vector<std::string> files{"ui/partials/basket.html"};
  return files;
}

}  // namespace

// --- The basket view -------------------------------------------------------

Result<BasketView> basketViewFor(http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  auto set = render::ClonedTemplate("pages.BasketView", "basket.html",
                                   render::withTranslateMode(render::withHelpHref(render::FuncsFor(locale), r), &r),
                                   basketFiles());
  if (!set) return Fail(set.error());
  return BasketView{std::move(*set)};
}

Result<std::string> renderBasketText(const BasketView& view, const pos::Basket& b) {
  return view.Tpl.ExecuteToString("basket", tmpl::Value(b));
}

void writeBasket(http::ResponseWriter& w, http::Request& r, const pos::Basket& b, int status) {
  auto view = basketViewFor(w, r);
  if (!view) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", view.error());
  auto html = renderBasketText(*view, b);
  if (!html) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", html.error());
  if (w.header().Get("Content-Type").empty()) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(*html);
}

void writeBasketToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message,
                      std::string_view level) {
  b.ToastMessage = std::move(message);
  b.ToastLevel = std::string(level);
  writeBasket(w, r, b);
}

std::string inlineBasketHTML(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!deps.Engine) return {};
  auto view = basketViewFor(w, r);
  if (!view) {
    logging::L().Warnf("index: inline basket: {}", view.error());
    return {};
  }
  auto html = renderBasketText(*view, deps.Engine->Scan(""));
  if (!html) {
    logging::L().Warnf("index: inline basket: {}", html.error());
    return {};
  }
  return std::move(*html);
}

void writeTenderInFlight(http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  w.header().Set("HX-Reswap", "none");
  w.header().Set("HX-Trigger", R"({"tender-in-flight":{}})");
  http::WriteJSONError(w, 409, "tender_in_flight", l10n::T(locale, "pos.tender.in_flight").str());
}

bool keyedInFlight::acquire(std::string_view key) {
  std::lock_guard lk(mu_);
  return keys_.emplace(key).second;
}

void keyedInFlight::release(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

keyedInFlight& processKeyedInFlight() {
  static keyedInFlight k;
  return k;
}

}  // namespace cv::pages

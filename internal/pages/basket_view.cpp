#include "internal/pages/basket_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <random>

#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/currency.h"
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

std::string lineDiscountText(const BasketLine& l) {
  if (l.LineDiscount.IsZero()) return {};
  return l10n::FormatMajorPlain(l.LineDiscount.Minor(), l10n::ActiveCurrency().Decimals);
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

// The baskets of the last few renders by their revision, so that the answer
// to a page showing one of them may send only what changed since, and the
// whole fragment of a basket that did not change is not rendered again. A
// revision stands for one version of the basket in one look: the renders of
// an unchanged basket share it. It carries a random start of the process, so
// a page kept from an earlier run names nothing here. Safe from any thread.
class shownBaskets {
 public:
  struct shown {
    std::string rev;
    std::string look;
    pos::Basket basket;
    std::string html;  // the whole fragment, when one was rendered
  };
  std::string nextRev() {
    std::lock_guard lk(mu_);
    return fmt::format("{:x}-{}", epoch_, ++count_);
  }
  void keep(std::string rev, std::string look, pos::Basket&& b, std::string html) {
    // Made in place: a basket is a large thing to move twice on every answer.
    auto entry = std::make_shared<const shown>(std::move(rev), std::move(look), std::move(b), std::move(html));
    std::lock_guard lk(mu_);
    if (ring_.size() >= kKept) ring_.pop_front();
    ring_.push_back(std::move(entry));
  }
  std::shared_ptr<const shown> find(std::string_view rev, std::string_view look) {
    std::lock_guard lk(mu_);
    for (const auto& e : ring_) {
      if (e->rev == rev && e->look == look) return e;
    }
    return nullptr;
  }
  // The newest whole render of the same basket in the same look.
  std::shared_ptr<const shown> findSame(std::string_view look, pos::Basket& b) {
    std::lock_guard lk(mu_);
    for (auto it = ring_.rbegin(); it != ring_.rend(); ++it) {
      const shown& e = **it;
      if (e.html.empty() || e.look != look) continue;
      b.ViewRev = e.rev;
      if (e.basket == b) return *it;
    }
    b.ViewRev.clear();
    return nullptr;
  }

 private:
  // A till shows its basket on one screen or two; a few more cover a page
  // whose answers were overtaken.
  static constexpr size_t kKept = 8;
  std::mutex mu_;
  uint64_t epoch_ = (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
  uint64_t count_ = 0;
  std::deque<std::shared_ptr<const shown>> ring_;
};

shownBaskets& processShownBaskets() {
  static shownBaskets s;
  return s;
}

// The basket read in place by the templates, without a copy: it outlives
// the render.
tmpl::Value inPlace(const pos::Basket& b) {
  return tmpl::Value(std::shared_ptr<const pos::Basket>(std::shared_ptr<const void>(), &b));
}

// How the lines of now differ from those of was, when by one line at most:
// that line changed, added at the end or taken away. None where either has no
// lines (the list itself comes or goes) or where what every line reads of the
// basket differs.
struct lineChange {
  enum Kind { kNone, kChanged, kAdded, kRemoved } kind = kNone;
  size_t at = 0;
};
std::optional<lineChange> oneLineChange(const pos::Basket& was, const pos::Basket& now) {
  const auto& a = was.Lines;
  const auto& b = now.Lines;
  if (was.AgeChecks != now.AgeChecks || was.AgeCheckOpenKey != now.AgeCheckOpenKey ||
      was.DiscountErrorKey != now.DiscountErrorKey || was.DiscountErrorLimit != now.DiscountErrorLimit ||
      was.LineChangedKey != now.LineChangedKey) {
    return std::nullopt;
  }
  if (a.empty() != b.empty()) return std::nullopt;
  const size_t common = std::min(a.size(), b.size());
  const size_t i = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin());
  if (a.size() == b.size()) {
    if (i == a.size()) return lineChange{};
    if (std::equal(a.begin() + i + 1, a.end(), b.begin() + i + 1)) return lineChange{lineChange::kChanged, i};
  } else if (b.size() == a.size() + 1) {
    if (i == a.size()) return lineChange{lineChange::kAdded, i};
  } else if (a.size() == b.size() + 1) {
    if (std::equal(a.begin() + i + 1, a.end(), b.begin() + i)) return lineChange{lineChange::kRemoved, i};
  }
  return std::nullopt;
}

// About what the panel's data, top and foot take together.
constexpr size_t kSwapPartsReserve = 8 * 1024;

// The out-of-band answer that turns the render of was into that of now:
// the panel's opening tag (whose attributes the screen's script copies), its
// top, the one line and its foot; empty when more than one line changed.
Result<std::string> renderSwaps(const BasketView& view, const pos::Basket& was, pos::Basket& now) {
  auto change = oneLineChange(was, now);
  if (!change) return std::string();
  // The panel's data, top and foot in one walk: the request's functions are
  // looked up once for the three.
  auto parts = view.Tpl.ExecuteToString("basket-swap-parts", inPlace(now), kSwapPartsReserve);
  if (!parts) return Fail(parts.error());
  std::string out = std::move(*parts);
  if (change->kind == lineChange::kNone) return out;
  const std::string nth = fmt::format("#basket ul.lines > li:nth-child({})", change->at + 1);
  if (change->kind == lineChange::kRemoved) return out + fmt::format(R"(<div hx-swap-oob="delete:{}"></div>)", nth);
  // The line alone, with everything else the lines read of the basket.
  std::vector<pos::BasketLine> all;
  all.push_back(std::move(now.Lines[change->at]));
  all.swap(now.Lines);
  auto line = view.Tpl.ExecuteToString("basket-line-items", inPlace(now));
  all.swap(now.Lines);
  now.Lines[change->at] = std::move(all.front());
  if (!line) return Fail(line.error());
  if (change->kind == lineChange::kAdded) {
    return out + R"(<div hx-swap-oob="beforeend:#basket ul.lines">)" + *line + "</div>";
  }
  return out + fmt::format(R"(<div hx-swap-oob="afterend:{0}">{1}</div><div hx-swap-oob="delete:{0}"></div>)", nth, *line);
}

// Whether a page showing b shows nothing that lasts only until the next
// answer or that the cashier may have closed on the page itself: a toast, a
// choice of items, an open dialog, a refusal.
bool settled(const pos::Basket& b) {
  return b.ToastMessage.empty() && b.ScanChoices.empty() && b.AgeCheckOpenKey.empty() && b.DiscountErrorKey.empty() &&
         !b.StockShort && b.AddByHand.empty() && !b.TapPanel && !b.HeldPayment;
}

// The basket's text for a page that shows the render shown_rev: nothing when
// that render is of this very basket, the parts that changed when it is
// remembered, else the whole fragment (the kept one when the basket is as it
// was at a whole render of the same look).
struct basketText {
  std::string html;
  bool swaps = false;
};
Result<basketText> renderBasketFor(const BasketView& view, pos::Basket&& b, std::string_view shown_rev) {
  auto& kept = processShownBaskets();
  std::shared_ptr<const shownBaskets::shown> was;
  if (!shown_rev.empty()) was = kept.find(shown_rev, view.Look);
  if (was && settled(b)) {
    b.ViewRev = was->rev;
    if (was->basket == b) return basketText{{}, true};
  }
  if (!was) {
    if (auto same = kept.findSame(view.Look, b)) return basketText{same->html, false};
  }
  b.ViewRev = kept.nextRev();
  basketText out;
  if (was) {
    auto swaps = renderSwaps(view, was->basket, b);
    if (!swaps) return Fail(swaps.error());
    out = {std::move(*swaps), true};
  }
  std::string whole;
  if (out.html.empty()) {
    auto html = view.Tpl.ExecuteToString("basket", inPlace(b));
    if (!html) return Fail(html.error());
    whole = *html;
    out = {std::move(*html), false};
  }
  std::string rev = b.ViewRev;
  kept.keep(std::move(rev), view.Look, std::move(b), std::move(whole));
  return out;
}

}  // namespace

// --- The basket view -------------------------------------------------------

Result<BasketView> basketViewFor(http::ResponseWriter& w, http::Request& r) {
  std::string locale = l10n::ResolveLocale(w, r);
  // The fragment calls none of the request's own functions (help and back
  // links, the rail, access, the window and print switches), which every
  // scan would otherwise build afresh: outside translate mode it runs on its
  // locale's table with only the mode's flag over it. Translate mode marks
  // the texts through the request's layers, as a page does.
  const bool translating = render::TranslateModeOn(&r);
  auto set = translating ? render::RequestTemplate("pages.BasketView", "basket.html", locale, r, basketFiles())
                         : render::LocaleTemplate("pages.BasketView", "basket.html", locale,
                                                  render::translateModeOver({}, {}, &r), basketFiles());
  if (!set) return Fail(set.error());
  // A sample amount stands for the currency and its look.
  return BasketView{std::move(*set), fmt::format("{}|{}|{}|{}", locale, translating,
                                                 l10n::TranslationsVersion(), l10n::FormatMoneyDisplay(123456, locale))};
}

Result<std::string> renderBasketText(const BasketView& view, const pos::Basket& b) {
  pos::Basket kept = b;
  auto text = renderBasketFor(view, std::move(kept), {});
  if (!text) return Fail(text.error());
  return std::move(text->html);
}

void writeBasket(http::ResponseWriter& w, http::Request& r, pos::Basket b, int status) {
  auto view = basketViewFor(w, r);
  if (!view) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", view.error());
  // Only where the answer takes the basket's place (the page names its
  // render only when it asked for that).
  const auto retarget = w.header().Get("HX-Retarget");
  const auto reswap = w.header().Get("HX-Reswap");
  const bool may_swap =
      status == 200 && (retarget.empty() || retarget == "#basket") && (reswap.empty() || reswap == "outerHTML");
  auto text = renderBasketFor(*view, std::move(b), may_swap ? r.header().Get(kBasketRevHeader) : std::string_view());
  if (!text) return LogAndLocalizedError(w, r, 500, "basket.error.server", "basket", text.error());
  if (text->swaps) w.header().Set("HX-Reswap", "none");
  if (w.header().Get("Content-Type").empty()) w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The whole answer is in hand: with its length it leaves in one write,
  // where a body over the server's buffer would stream in chunks.
  w.header().Set("Content-Length", std::to_string(text->html.size()));
  w.WriteHeader(status);
  w.Write(text->html).Ignore("the client hung up; there is no one left to answer");
}

void writeBasketToast(http::ResponseWriter& w, http::Request& r, pos::Basket b, std::string message,
                      std::string_view level) {
  b.ToastMessage = std::move(message);
  b.ToastLevel = std::string(level);
  writeBasket(w, r, std::move(b));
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

namespace {

// 409: the basket with why it waits for its card payment, or the JSON
// envelope "payment_held".
void writePaymentHeld(http::ResponseWriter& w, http::Request& r, pos::Service& basket, std::string_view key) {
  std::string locale = l10n::ResolveLocale(w, r);
  std::string why = l10n::T(locale, key).str();
  if (r.header().Get("HX-Request").empty() && r.header().Get("Accept").find("application/json") != std::string::npos) {
    return http::WriteJSONError(w, 409, "payment_held", why);
  }
  pos::Basket b = basket.Basket();
  b.ToastMessage = std::move(why);
  b.ToastLevel = "error";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  writeBasket(w, r, std::move(b), 409);
}

}  // namespace

void writeEditRefused(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  if (!basket.HasPendingTender()) return writeTenderInFlight(w, r);
  writePaymentHeld(w, r, basket, "pos.tender.payment_held");
}

void writeParkRefused(http::ResponseWriter& w, http::Request& r, pos::Service& basket) {
  writePaymentHeld(w, r, basket, "hold.error.payment_held");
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

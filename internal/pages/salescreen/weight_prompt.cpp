#include "internal/pages/salescreen/weight_prompt.h"

#include <cmath>

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/l10n/weight.h"
#include "internal/pages/form_values.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "internal/pos/service.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

constexpr int64_t kMaxGrams = 999'999;
constexpr size_t kTypedMaxBytes = 32;

void renderWeightPrompt(http::ResponseWriter& w, http::Request& r, weightPrompt prompt) {
  writeIntoModal(w, r, "ui/partials/weight_prompt.html", "weight_prompt", tmpl::Value(std::move(prompt)));
}

}  // namespace

std::optional<double> parseWeightKg(std::string_view typed) {
  if (TrimSpace(typed).size() > kTypedMaxBytes) return std::nullopt;
  auto kg = parseTypedQty(typed);
  if (!kg) return std::nullopt;
  auto grams = weighedGrams(*kg);
  if (!grams || *grams < 1) return std::nullopt;
  return static_cast<double>(*grams) / 1000;
}

std::optional<int64_t> weighedGrams(double kg) {
  if (!std::isfinite(kg) || kg < 0) return std::nullopt;
  const double grams = std::round(kg * 1000);
  if (grams > kMaxGrams) return std::nullopt;
  return static_cast<int64_t>(grams);
}

void handleWeighedScan(http::ResponseWriter& w, http::Request& r, pos::Service& engine, std::string_view locale,
                       std::string_view code, std::string_view src, const pos::CodeResolution& item,
                       const std::optional<std::string>& typed,
                       const std::function<void(const pos::Basket&)>& basket) {
  const pos::BasketLine& line = *item.Line;
  weightPrompt prompt{.Code = std::string(code),
                      .Src = std::string(src),
                      .ItemName = line.Name,
                      .PerKg = l10n::PerKg(locale, l10n::FormatMoneyDisplay(line.PriceCents.Minor(), locale))};
  if (!typed) return renderWeightPrompt(w, r, std::move(prompt));
  prompt.Typed = std::string(CutUTF8(TrimSpace(*typed), kTypedMaxBytes));
  auto kg = parseWeightKg(*typed);
  if (!kg) {
    prompt.ErrMsg = l10n::T(locale, "pos.weight.invalid").str();
    return renderWeightPrompt(w, r, std::move(prompt));
  }
  auto added = engine.ScanResolvedWithResult(code, *kg, item);
  if (!added.Found) {
    // Nothing was added: the prompt says so rather than show the basket without it.
    prompt.ErrMsg = l10n::T(locale, "pos.toast.item_not_found").str();
    return renderWeightPrompt(w, r, std::move(prompt));
  }
  w.header().Set("X-CV-Response", "ok");
  basket(added.View);
}

}  // namespace cv::pages::salescreen

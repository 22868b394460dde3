/*
 * Reads a weight as the cashier typed it, and builds and renders the modal that asks for it.
 */
#include "internal/pages/salescreen/weight_prompt.h"

#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/weight.h"
#include "internal/pages/form_values.h"
#include "internal/pages/salescreen/pos_internal.h"
#include "platform/http/http.h"

namespace cv::pages::salescreen {

namespace {

constexpr size_t kTypedMaxBytes = 32;

}  // namespace

pos::TypedWeight readTypedWeight(std::string_view typed) {
  pos::TypedWeight out{.Shown = std::string(CutUTF8(TrimSpace(typed), kTypedMaxBytes))};
  // The limit counts the bytes of the whole trimmed text: forty ones give no number, while Shown
  // still holds the first 32 for the prompt to repeat.
  if (TrimSpace(typed).size() > kTypedMaxBytes) return out;
  if (auto kg = parseTypedQty(typed)) out.Kg = *kg;
  return out;
}

// Typed and ErrMsg stay empty, which marks a first opening. A line priced at 240 minor units reads
// "£2.40/kg" in pounds.
weightPrompt weightPromptFor(std::string_view locale, std::string_view code, std::string_view src,
                             const pos::BasketLine& line) {
  return weightPrompt{.Code = std::string(code),
                      .Src = std::string(src),
                      .ItemName = line.Name,
                      .PerKg = l10n::PerKg(locale, l10n::FormatMoneyDisplay(line.PriceCents.Minor(), locale))};
}

void renderWeightPrompt(http::ResponseWriter& w, http::Request& r, weightPrompt prompt) {
  writeIntoModal(w, r, "ui/partials/weight_prompt.html", "weight_prompt", tmpl::Value(std::move(prompt)));
}

}  // namespace cv::pages::salescreen

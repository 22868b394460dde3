#pragma once
// Selling a weighed item by a tap or a typed code: the scan route asks the
// weight in the sale screen's modal and adds the line only once a weight the
// till accepts comes back. A code that carries its weight never asks. Every
// refusal shows the prompt again with what was typed; the basket is touched
// only by a success. Safe from any request; keeps no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pos/basket_line.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http
namespace cv::pos {
class Service;
struct Basket;
struct CodeResolution;
}  // namespace cv::pos

namespace cv::pages::salescreen {

// The form field of the prompt's post, in kilograms as the cashier typed it.
inline constexpr std::string_view kWeightField = "weight_kg";

// What "ui/partials/weight_prompt.html" shows.
struct weightPrompt {
  std::string Code;      // the item's code as tapped, scanned or typed
  std::string Src;       // passed back unchanged
  std::string ItemName;
  std::string PerKg;     // the price of one kilogram, formatted
  std::string Typed;     // the weight as last typed, "" on first opening
  std::string ErrMsg;    // the last refusal, "" on first opening
};

inline void TemplateFields(tmpl::Fields<weightPrompt>& f) {
  f("Code", &weightPrompt::Code)("Src", &weightPrompt::Src)("ItemName", &weightPrompt::ItemName)(
      "PerKg", &weightPrompt::PerKg)("Typed", &weightPrompt::Typed)("ErrMsg", &weightPrompt::ErrMsg);
}

// Kilograms from a typed weight ("0.750", "0,75", ".5", native digits),
// rounded to the gram; nothing below 1 g, above 999.999 kg or for a text that
// is no number or has more than one separator.
std::optional<double> parseWeightKg(std::string_view typed);

// A weight in whole grams, rounded; none when it is negative, not finite or
// above 999.999 kg, the most a weighed line holds.
std::optional<int64_t> weighedGrams(double kg);

// Answers the scan of a weighed item whose code carries no weight: the
// prompt, or for the prompt's post (typed, present when the field was sent)
// the checked weight added to engine's basket, whose view basket writes. The
// item is the code's resolution of this request (its line is present).
void handleWeighedScan(http::ResponseWriter& w, http::Request& r, pos::Service& engine, std::string_view locale,
                       std::string_view code, std::string_view src, const pos::CodeResolution& item,
                       const std::optional<std::string>& typed,
                       const std::function<void(const pos::Basket&)>& basket);

}  // namespace cv::pages::salescreen

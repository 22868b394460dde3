#pragma once
// Selling a weighed item by a tap or a typed code: the scan rules ask the
// weight (pos::AnswerScan), which the sale screen's modal asks the cashier;
// every refusal shows the prompt again with what was typed. Safe from any
// request; keeps no state.

#include <string>
#include <string_view>

#include "internal/pos/basket_line.h"
#include "internal/pos/scan_rules.h"
#include "platform/template/value.h"

namespace cv::http {
class Request;
class ResponseWriter;
}  // namespace cv::http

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

// The weight as typed ("0.750", "0,75", ".5", native digits): its number
// where it is one with at most one separator and 32 bytes; what the prompt
// shows again of it either way.
pos::TypedWeight readTypedWeight(std::string_view typed);

// The prompt for a weighed item's line, as first opened.
weightPrompt weightPromptFor(std::string_view locale, std::string_view code, std::string_view src,
                             const pos::BasketLine& line);
void renderWeightPrompt(http::ResponseWriter& w, http::Request& r, weightPrompt prompt);

}  // namespace cv::pages::salescreen

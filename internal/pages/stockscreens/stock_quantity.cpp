/*
 * Turns outside text and JSON into stock quantities, letting plain decimals through. Text goes
 * through parsePlainDecimal, which hands strtod a rebuilt copy; JSON goes through plainNumberSax,
 * which stores exponent numbers as NaN while the document is built. Code that reads numbers from
 * such a document must therefore test for NaN.
 */
#include "internal/pages/stockscreens/stock_quantity.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace cv::pages::stockscreens {

namespace {

// Longer than any count of goods, short enough that strtod never sees a
// pathological input.
constexpr size_t kMaxDecimalChars = 32;

// Reads numbers as the DOM parser does, but keeps only plain ones: JSON's
// one other form of a number is the exponent.
class plainNumberSax : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  using base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
  // False makes the base record a parse error instead of throwing it, hence the is_errored test in
  // parseStockJSON.
  explicit plainNumberSax(nlohmann::json& root) : base(root, false) {}
  // sax_parse is a template over the handler's type, so hiding the base method is enough. The raw
  // text is needed because 1e2 and 100.0 arrive as the same double.
  bool number_float(double value, const std::string& raw) {
    const bool plain = raw.find_first_of("eE") == std::string::npos && std::isfinite(value);
    return base::number_float(plain ? value : std::numeric_limits<double>::quiet_NaN(), raw);
  }
};

}  // namespace

std::optional<double> parsePlainDecimal(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > kMaxDecimalChars) return std::nullopt;
  std::string norm;
  size_t i = 0;
  if (t[0] == '-' || t[0] == '+') {
    if (t[0] == '-') norm.push_back('-');
    i = 1;
  }
  // One separator at most: "-1,50" becomes "-1.50" and reads as -1.5, "1,234" reads as 1.234,
  // "1,234.5" is refused. ".5" and "5." pass, "." does not.
  bool separator = false, digits = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
      norm.push_back(c);
    } else if ((c == '.' || c == ',') && !separator) {
      separator = true;
      norm.push_back('.');
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(norm.c_str(), &end);
  if (end != norm.c_str() + norm.size() || !std::isfinite(v)) return std::nullopt;
  return v == 0 ? 0.0 : v;  // never a negative zero
}

bool numericButNotPlain(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty() || parsePlainDecimal(t)) return false;
  char* end = nullptr;
  (void)std::strtod(t.c_str(), &end);  // only where it stops
  return end != t.c_str();
}

Result<nlohmann::json> parseStockJSON(std::string_view body) {
  nlohmann::json root;
  plainNumberSax sax(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Fail(Errorf("parse JSON: {}", e.what()));
  }
  if (!ok || sax.is_errored()) return Fail(Error("parse JSON: malformed"));
  return root;
}

bool jsonTextField(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  // out is left untouched here, so it must come in empty for an absent member to read as empty.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace cv::pages::stockscreens

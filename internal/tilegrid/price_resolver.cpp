/*
 * Turns a code into a basket line of quantity 1 at the stored price, then lets a weight or price
 * carried by the code override that. The public calls differ only in whether a name may match and
 * how much of the result they return. All go through resolve, which tries the code as given and
 * then trimmed, and resolveOne, which does one look-up.
 */
#include "internal/tilegrid/price_resolver.h"

#include <charconv>
#include <cmath>

#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/logging/logger.h"

namespace cv::tilegrid {

std::optional<double> parseEmbeddedWeight(std::string_view text) {
  double kg = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kg);
  // from_chars stops at the first character it cannot use, so "1.2kg" yields 1.2 with end short of
  // the text's end. It also reads "nan" and "inf", which isfinite turns away.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(kg) || kg < 0) {
    return std::nullopt;
  }
  return kg;
}

std::optional<pos::BasketLine> PriceResolverAdapter::Resolve(std::string_view code) {
  return resolve(code, false).Line;
}

std::optional<pos::BasketLine> PriceResolverAdapter::ResolveExact(std::string_view code) {
  return resolve(code, true).Line;
}

pos::CodeResolution PriceResolverAdapter::ResolveCode(std::string_view code, bool allow_name) {
  return resolve(code, !allow_name);
}

pos::CodeResolution PriceResolverAdapter::resolve(std::string_view code, bool exact) const {
  if (auto r = resolveOne(code, exact); r.Line) return r;
  std::string_view trimmed = TrimSpace(code);
  // The second look-up runs only when trimming changed something and left text: "COLA-1 " is tried
  // twice, a blank code once.
  if (!trimmed.empty() && trimmed != code) return resolveOne(trimmed, exact);
  return {};
}

pos::CodeResolution PriceResolverAdapter::resolveOne(std::string_view code, bool exact) const {
  Context ctx = Context::Background();
  const auto& repo = Store.posRepo();
  auto found = exact ? repo.ResolveShortcutLineDecodedExact(ctx, Store.handle(), code)
                     : repo.ResolveShortcutLineDecoded(ctx, Store.handle(), code);
  if (!found) return {};
  const catalog::ShortcutLine& s = found->Line;
  pos::BasketLine line;
  // A tile's synthesised "item:<id>" code is not a SKU to print on a receipt.
  line.SKU = s.SKU.size() >= 5 && s.SKU.starts_with("item:") ? std::string() : s.SKU;
  line.Name = s.Name;
  line.Qty = 1.0;
  line.PriceCents = money::Money::FromMinor(s.Price);
  if (!s.ImageURL.empty()) line.ImageURL = s.ImageURL;
  line.ItemID = s.ItemID;
  line.VariantID = s.VariantID;
  line.TaxRateBP = s.TaxRateBP;
  line.TaxCodeID = s.TaxCodeID;
  line.IsWeighed = s.IsWeighed;
  line.AgeRestricted = s.AgeRestricted;
  line.ItemType = s.ItemType;

  const auto& d = found->Decoded;
  // An unreadable weight is only logged; the line is still returned, with quantity 1.
  if (d.HasEmbeddedWeight) {
    if (auto kg = parseEmbeddedWeight(d.EmbeddedWeight)) {
      line.Qty = *kg;
      line.QtyFromCode = true;
    } else {
      logging::L().Warnf("ui: embedded weight {} unparseable for code {}: not a decimal number",
                         Quote(d.EmbeddedWeight), Quote(code));
    }
  }
  // Comes after the weight, so a code carrying both ends with the label's price and quantity 1.
  if (d.HasEmbeddedPrice) {
    line.PriceCents = money::Money::FromMinor(d.EmbeddedPriceMinor);
    line.Qty = 1.0;
    line.QtyFromCode = true;
    line.NoMerge = true;
  }
  return {std::move(line), found->ByName, found->NoCodedVariants};
}

}  // namespace cv::tilegrid

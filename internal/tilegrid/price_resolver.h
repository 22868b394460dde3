#pragma once
// The sale engine's price resolver over the button store: a scanned, typed or
// tapped code becomes a basket line with its price in force, the price or
// weight a scale or price label carries applied. A plain value over the
// shared store; it keeps no state and takes no lock.

#include <optional>
#include <string_view>

#include "internal/pos/service.h"
#include "internal/tilegrid/button_store.h"

namespace cv::tilegrid {

class PriceResolverAdapter final : public pos::PriceResolver, public pos::ExactResolver, public pos::CodeResolver {
 public:
  explicit PriceResolverAdapter(ButtonStore store) : Store(std::move(store)) {}

  // With the store's last-resort name match.
  std::optional<pos::BasketLine> Resolve(std::string_view code) override;
  // Without it: for codes from a scanner or a camera.
  std::optional<pos::BasketLine> ResolveExact(std::string_view code) override;
  // Either, in one look-up, saying whether the name match found the line.
  pos::CodeResolution ResolveCode(std::string_view code, bool allow_name) override;

  ButtonStore Store;

 private:
  pos::CodeResolution resolve(std::string_view code, bool exact) const;
  pos::CodeResolution resolveOne(std::string_view code, bool exact) const;
};

// The kilograms of a scale label's weight text; nothing for text that is not
// a plain non-negative decimal number.
std::optional<double> parseEmbeddedWeight(std::string_view text);

}  // namespace cv::tilegrid

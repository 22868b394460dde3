#pragma once
// Test support for the sale engine: a catalogue of codes in memory standing in
// for the quick-button store's resolver. Header-only; tests and benchmarks
// include it.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/pos/service.h"

namespace cv::pos::postest {

// A line as the catalogue would resolve it.
inline BasketLine Item(std::string sku, std::string name, int64_t price, int64_t rate_bp = 0) {
  BasketLine l;
  l.SKU = sku;
  l.Name = std::move(name);
  l.PriceCents = Money::FromMinor(price);
  l.ItemID = "item-" + sku;
  l.TaxRateBP = rate_bp;
  l.ItemType = "standard";
  return l;
}

// Codes resolved from a map; counts how often each code was asked. Safe for
// concurrent use.
class MapResolver final : public PriceResolver {
 public:
  void Put(std::string code, BasketLine line) {
    std::lock_guard lk(mu_);
    lines_[std::move(code)] = std::move(line);
  }
  std::optional<BasketLine> Resolve(std::string_view code) override {
    std::lock_guard lk(mu_);
    ++asked_[std::string(code)];
    auto it = lines_.find(std::string(code));
    if (it == lines_.end()) return std::nullopt;
    return it->second;
  }
  int Asked(std::string_view code) {
    std::lock_guard lk(mu_);
    auto it = asked_.find(std::string(code));
    return it == asked_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, BasketLine> lines_;
  std::map<std::string, int> asked_;
};

}  // namespace cv::pos::postest
